// The 4-lane forms of the fused spectral pass, written in the lane
// vocabulary of simd/lanes.h: each performs, lane by lane, the scalar
// operations of the form it stands for, in the same order, so every vector
// width gives the same bits. Private to the fused pass (fused_pass.cpp and
// work_ahead.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/shift_engine.h"
#include "engine/spectral_math.h"
#include "simd/hints.h"
#include "simd/lanes.h"

namespace sorvane {

// One channel's tables as the fused resampling reads and writes them: the
// records, the source bins, the analysed spectrum row (interleaved) and the
// compact tables.
struct FusedRow {
    BinState* states;
    SourceBin* sources;
    const float* current;
    PassTables tables;
};

#if SORVANE_SIMD_V4
// The vector resampling reads and writes the tables' records in place.
static_assert(sizeof(SourceBin) == 3 * sizeof(float), "SourceBin is three packed floats");
static_assert(offsetof(BinState, outputIm) == offsetof(BinState, outputRe) + sizeof(float),
              "the output pair is adjacent");
// aheadSideWork's vector form addresses a record's fields as its floats.
static_assert(offsetof(BinState, currentIm) == 1 * sizeof(float) &&
                  offsetof(BinState, previousRe) == 2 * sizeof(float) &&
                  offsetof(BinState, previousIm) == 3 * sizeof(float) &&
                  offsetof(BinState, outputRe) == 4 * sizeof(float) &&
                  offsetof(BinState, outputIm) == 5 * sizeof(float) && offsetof(BinState, energy) == 6 * sizeof(float),
              "BinState is seven packed floats in declaration order");

namespace lanes = simd::v4;

// Four interpolation positions split like interpolate() splits one:
// j = floor(x) (exactly, for |x| < 2^31; anything else, NaN included, fails
// inside()), a = x - j.
struct LaneSplit {
    lanes::I j;
    lanes::V a;
};

inline LaneSplit splitLanes(lanes::V x)
{
    LaneSplit split;
    lanes::floorSplit(x, split.j, split.a);
    return split;
}

// Whether both neighbours j and j + 1 of every lane are bins (0 .. B-1).
inline bool inside(const LaneSplit& p, int32_t binCount) { return lanes::allWithin(p.j, 0, binCount - 2); }

inline lanes::V lerpLanes(lanes::V lower, lanes::V upper, lanes::V a)
{
    return lanes::add(lanes::mul(lanes::sub(upper, lower), a), lower);
}

struct Pair {
    lanes::V re;
    lanes::V im;
};

// z * conj(x), lane by lane.
inline Pair multiplyConjugateLanes(Pair z, Pair x)
{
    return Pair{lanes::add(lanes::mul(z.re, x.re), lanes::mul(z.im, x.im)),
                lanes::sub(lanes::mul(z.im, x.re), lanes::mul(z.re, x.im))};
}

// The interleaved complex row interpolated at four inside positions: one
// load per lane fetches both neighbours (re_j, im_j, re_j+1, im_j+1).
inline Pair interpolatePairs(const float* row, const LaneSplit& p)
{
    int32_t j[4];
    lanes::storeInts(j, p.j);
    lanes::V r0 = lanes::load(row + 2 * j[0]);
    lanes::V r1 = lanes::load(row + 2 * j[1]);
    lanes::V r2 = lanes::load(row + 2 * j[2]);
    lanes::V r3 = lanes::load(row + 2 * j[3]);
    lanes::transpose(r0, r1, r2, r3);  // lower re, lower im, upper re, upper im
    return Pair{lerpLanes(r0, r2, p.a), lerpLanes(r1, r3, p.a)};
}

// resampleBin for bins k .. k + 3 of one channel at once, every position
// inside the spectrum (at, near and far split from the map's positions),
// each lane doing the scalar operations in the same order. Lanes whose new
// energy is not finite are marked in nonFiniteLanes.
SORVANE_ALWAYS_INLINE inline void resampleFourBins(const FusedRow& r, int32_t k, const LaneSplit& at,
                                                   const LaneSplit& near, const LaneSplit& far, lanes::V gain,
                                                   lanes::M& nonFiniteLanes)
{
    const lanes::M positive = lanes::greater(gain, lanes::splat(0.0f));
    const Pair z = interpolatePairs(r.current, at);
    const Pair y = interpolatePairs(r.tables.previous, at);
    const float* energyRow = r.tables.energy;
    lanes::V lowerEnergy;
    lanes::V upperEnergy;
    {
        int32_t j[4];
        lanes::storeInts(j, at.j);
        // Both neighbours of each lane in one 8-byte load.
        lanes::loadPairColumns(energyRow + j[0], energyRow + j[1], energyRow + j[2], energyRow + j[3], lowerEnergy,
                               upperEnergy);
    }
    // (upper - lower) * a + lower, times the gain where it is
    // positive, else 0 (a NaN gain compares false).
    const lanes::V energy = lanes::onlyWhere(positive, lanes::mul(lerpLanes(lowerEnergy, upperEnergy, at.a), gain));
    // The four source records are 12 consecutive floats
    // (e0 r0 i0 e1 | r1 i1 e2 r2 | i2 e3 r3 i3).
    float* sourceParts = &r.sources[k].energy;
    lanes::V oldEnergy;
    lanes::V oldRe;
    lanes::V oldIm;
    lanes::loadTriples(sourceParts, oldEnergy, oldRe, oldIm);
    const Pair advance = multiplyConjugateLanes(z, y);
    const lanes::M larger = lanes::greater(energy, oldEnergy);
    const lanes::V n = lanes::add(lanes::select(larger, energy, oldEnergy), lanes::splat(kDivisionGuard));
    // Each bin's output pair is adjacent: one 8-byte load per bin.
    lanes::V outRe;
    lanes::V outIm;
    lanes::loadPairColumns(&r.states[k].outputRe, &r.states[k + 1].outputRe, &r.states[k + 2].outputRe,
                           &r.states[k + 3].outputRe, outRe, outIm);
    // multiply(output, advance), then each part divided by n.
    const lanes::V newRe = lanes::div(lanes::sub(lanes::mul(outRe, advance.re), lanes::mul(outIm, advance.im)), n);
    const lanes::V newIm = lanes::div(lanes::add(lanes::mul(outIm, advance.re), lanes::mul(outRe, advance.im)), n);

    nonFiniteLanes = lanes::either(nonFiniteLanes, lanes::nonFinite(energy));
    lanes::storeTriples(sourceParts, energy, z.re, z.im);
    lanes::storePairColumns(&r.states[k].outputRe, &r.states[k + 1].outputRe, &r.states[k + 2].outputRe,
                            &r.states[k + 3].outputRe, newRe, newIm);

    // The neighbour products z * conj(x) at the near and far
    // positions.
    const Pair pNear = multiplyConjugateLanes(z, interpolatePairs(r.current, near));
    const Pair pFar = multiplyConjugateLanes(z, interpolatePairs(r.current, far));
    lanes::store(r.tables.nearRe + k, pNear.re);
    lanes::store(r.tables.nearIm + k, pNear.im);
    lanes::store(r.tables.farRe + k, pFar.re);
    lanes::store(r.tables.farIm + k, pFar.im);
}

#endif

}  // namespace sorvane
