// The synthesis half of the spectral pass: every output bin gets its
// magnitude from the input energy at its source position and its phase from
// a prediction over time (rotation and resampling) refined across frequency
// (phase locking with the loudest channel leading).
#include <cmath>
#include <cstddef>

#include "engine/shift_engine.h"
#include "engine/spectral_math.h"
#include "simd/hints.h"

namespace sorvane {

namespace {

struct Complex {
    float re;
    float im;
};

Complex multiply(Complex x, Complex w) { return Complex{x.re * w.re - x.im * w.im, x.im * w.re + x.re * w.im}; }

// x * conj(w)
Complex multiplyConjugate(Complex x, Complex w)
{
    return Complex{x.re * w.re + x.im * w.im, x.im * w.re - x.re * w.im};
}

Complex conjugate(Complex x) { return Complex{x.re, -x.im}; }

Complex add(Complex x, Complex y) { return Complex{x.re + y.re, x.im + y.im}; }

Complex scale(Complex x, float s) { return Complex{x.re * s, x.im * s}; }

float norm(Complex x) { return x.re * x.re + x.im * x.im; }

float lerp(float lower, float upper, float a) { return (upper - lower) * a + lower; }

Complex lerp(Complex lower, Complex upper, float a)
{
    return Complex{lerp(lower.re, upper.re, a), lerp(lower.im, upper.im, a)};
}

// Linear interpolation of a per-bin quantity (a float or a Complex, as
// read(j) gives it) at a fractional bin position; bins outside 0 .. B-1 read
// as zero, each neighbour tested on its own.
template <typename Read>
auto interpolate(Read read, int32_t binCount, float x) -> decltype(read(0))
{
    using Value = decltype(read(0));
    const int32_t j = saturateToInt32(std::floor(x));
    const float a = x - static_cast<float>(j);
    const Value lower = (j >= 0 && j < binCount) ? read(j) : Value{};
    const Value upper = (j >= -1 && j < binCount - 1) ? read(j + 1) : Value{};
    return lerp(lower, upper, a);
}

// Readers of one channel's row for interpolate: the current or previous
// values of the records, or an interleaved (re, im) table.
auto currentOf(const BinState* row)
{
    return [row](int32_t j) { return Complex{row[j].currentRe, row[j].currentIm}; };
}

auto previousOf(const BinState* row)
{
    return [row](int32_t j) { return Complex{row[j].previousRe, row[j].previousIm}; };
}

auto pairOf(const float* pairs)
{
    return [pairs](int32_t j) { return Complex{pairs[2 * j], pairs[2 * j + 1]}; };
}

Complex outputOf(const BinState& state) { return Complex{state.outputRe, state.outputIm}; }

void setOutput(BinState& state, Complex value)
{
    state.outputRe = value.re;
    state.outputIm = value.im;
}

Complex valueOf(const SourceBin& source) { return Complex{source.re, source.im}; }

// The output value of a bin from its phase prediction: the prediction scaled
// to magnitude sqrt(energy), or, where it has cancelled to (almost) nothing,
// the fallback value scaled likewise.
SORVANE_ALWAYS_INLINE inline Complex withMagnitude(Complex prediction, Complex fallback, float energy)
{
    float n = norm(prediction);
    // A branch, not a select: it is almost never taken, and a select would
    // put the fallback's arithmetic on the phase locking's dependency chain.
    if (SORVANE_UNLIKELY(n <= kNegligiblePrediction)) {
        prediction = fallback;
        n = norm(fallback) + kDivisionGuard;
    }
    return scale(prediction, std::sqrt(energy / n));
}

// A channel that does not lead a bin follows the leader's output with the
// phase difference the input shows between the two channels' source values.
SORVANE_ALWAYS_INLINE inline Complex followLeader(Complex led, Complex leaderSource, const SourceBin& other)
{
    const Complex w = valueOf(other);
    return withMagnitude(multiply(led, multiplyConjugate(w, leaderSource)), w, other.energy);
}

// The resampled output of a bin: its phase memory advanced by the input's
// phase advance z * conj(y) at the source position, over the larger of the
// new and old source energies.
SORVANE_ALWAYS_INLINE inline Complex advancedOutput(Complex output, Complex z, Complex y, float energy, float oldEnergy)
{
    const Complex turned = multiply(output, multiplyConjugate(z, y));
    const float n = (energy > oldEnergy ? energy : oldEnergy) + kDivisionGuard;
    return Complex{turned.re / n, turned.im / n};
}

}  // namespace

void ShiftEngine::rotateChannel(int32_t channel) { rotateBins(channel, 0, bins); }

void ShiftEngine::buildRotationTurns()
{
    // Advance every bin by its nominal phase step over one interval,
    // 2*pi*H*(k + 1/2)/N, by a running complex rotation: the bins lie half a
    // bin above the integer frequencies. The running rotation depends on N
    // and H alone, so its values are tabulated once, exactly as the
    // recurrence produces them, instead of being re-derived in every step.
    const float n = static_cast<float>(stft.fftSize);
    const float h = static_cast<float>(stft.interval);
    const float theta0 = h * (0.5f / n) * kTwoPiFloat;
    const float delta = ((1.5f / n) - (0.5f / n)) * h * kTwoPiFloat;
    float cs = std::cos(theta0);
    float sn = std::sin(theta0);
    const float cd = std::cos(delta);
    const float sd = std::sin(delta);

    rotationTurns.resize(static_cast<size_t>(bins));
    for (int32_t k = 0; k < bins; ++k) {
        rotationTurns[static_cast<size_t>(k)] = ComplexBin{cs, sn};
        const float nextCs = cs * cd - sn * sd;
        const float nextSn = sn * cd + cs * sd;
        cs = nextCs;
        sn = nextSn;
    }
}

void ShiftEngine::rotateBins(int32_t channel, int32_t first, int32_t end)
{
    BinState* row = binStates.data() + static_cast<size_t>(channel) * static_cast<size_t>(bins);
    const ComplexBin* turns = rotationTurns.data();
    for (int32_t k = first; k < end; ++k)
        turnBin(row[k], turns[k]);
}

void ShiftEngine::resampleChannel(int32_t channel)
{
    const size_t offset = static_cast<size_t>(channel) * static_cast<size_t>(bins);
    BinState* row = binStates.data() + offset;
    SourceBin* sources = sourceBins.data() + offset;
    const auto energyAt = [row](int32_t k) { return row[k].energy; };

    for (int32_t i = 0; i < bins; ++i) {
        const MapEntry entry = frequencyMap[static_cast<size_t>(i)];
        const float oldEnergy = sources[i].energy;
        // A gain that is zero, negative or not a number silences the bin.
        const float energy = entry.gain > 0.0f ? interpolate(energyAt, bins, entry.sourcePosition) * entry.gain : 0.0f;
        sources[i].energy = energy;
        const Complex z = interpolate(currentOf(row), bins, entry.sourcePosition);
        sources[i].re = z.re;
        sources[i].im = z.im;
        // The input's phase advance at the source position, measured against
        // the nominal advance already applied by the rotation.
        const Complex y = interpolate(previousOf(row), bins, entry.sourcePosition);
        setOutput(row[i], advancedOutput(outputOf(row[i]), z, y, energy, oldEnergy));
    }
}

void ShiftEngine::lockPhases(int32_t first, int32_t end)
{
    const int32_t overlap = overlapBins();
    const float overlapFloat = static_cast<float>(overlap);
    const auto binCount = static_cast<size_t>(bins);

    for (int32_t i = first; i < end; ++i) {
        const auto bin = static_cast<size_t>(i);
        // The loudest channel leads; ties go to the lowest channel number.
        size_t lead = 0;
        for (size_t c = 1; c < static_cast<size_t>(channels); ++c)
            if (sourceBins[c * binCount + bin].energy > sourceBins[lead * binCount + bin].energy)
                lead = c;

        BinState* row = binStates.data() + lead * binCount;
        const SourceBin* sources = sourceBins.data() + lead * binCount;
        const Complex z = valueOf(sources[bin]);
        const float energy = sources[bin].energy;
        const float d = frequencyMap[bin].sourcePosition;

        // Each neighbour contributes its phase plus the input's phase
        // difference between the two source positions, weighted by the
        // magnitudes involved. Lower neighbours already hold this step's final
        // values, upper ones the values left by the resampling.
        Complex acc{0.0f, 0.0f};
        if (i >= 1) {
            const float u = stepDistance();
            const Complex x1 = interpolate(currentOf(row), bins, d - u);
            acc = add(acc, multiply(outputOf(row[bin - 1]), multiplyConjugate(z, x1)));
            if (i >= overlap) {
                const Complex x2 = interpolate(currentOf(row), bins, d - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[bin - static_cast<size_t>(overlap)]), multiplyConjugate(z, x2)));
            }
        }
        if (i <= bins - 2) {
            const float u = stepDistance();
            const Complex z1 = valueOf(sources[bin + 1]);
            const Complex x3 = interpolate(currentOf(row), bins, frequencyMap[bin + 1].sourcePosition - u);
            acc = add(acc, multiply(outputOf(row[bin + 1]), conjugate(multiplyConjugate(z1, x3))));
            if (i < bins - overlap) {
                const size_t far = bin + static_cast<size_t>(overlap);
                const Complex zv = valueOf(sources[far]);
                const Complex x4 =
                    interpolate(currentOf(row), bins, frequencyMap[far].sourcePosition - overlapFloat * u);
                acc = add(acc, multiply(outputOf(row[far]), conjugate(multiplyConjugate(zv, x4))));
            }
        }

        // A prediction that cancels to (almost) nothing falls back to the
        // phase of the bin's own interpolated input value.
        const Complex led = withMagnitude(acc, z, energy);
        setOutput(row[bin], led);

        // The other channels follow the leader.
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
            if (c != lead)
                setOutput(binStates[c * binCount + bin], followLeader(led, z, sourceBins[c * binCount + bin]));
        }
    }
}

namespace {

#if SORVANE_SIMD_V4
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
#endif

#if SORVANE_SIMD_V4
// The vector resampling reads and writes the tables' records in place.
static_assert(sizeof(SourceBin) == 3 * sizeof(float), "SourceBin is three packed floats");
static_assert(offsetof(BinState, outputIm) == offsetof(BinState, outputRe) + sizeof(float),
              "the output pair is adjacent");
#endif

// Whether every part of values[0 .. count - 1] is finite.
bool allFinite(const ComplexBin* values, size_t count, [[maybe_unused]] bool vectorLanes)
{
    const float* parts = &values[0].re;
    const size_t partCount = 2 * count;
    size_t k = 0;
    uint32_t bad = 0;
#if SORVANE_SIMD_V4
    lanes::M badLanes = lanes::noLanes();
    for (const size_t vectorEnd = vectorLanes ? partCount : 0; k + 4 <= vectorEnd; k += 4)
        badLanes = lanes::either(badLanes, lanes::nonFinite(lanes::load(parts + k)));
    bad = static_cast<uint32_t>(lanes::any(badLanes));
#endif
    for (; k < partCount; ++k)
        bad |= isNonFinite(parts[k]);
    return bad == 0;
}

// One channel's tables as the fused resampling reads and writes them: the
// records, the source bins, the analysed spectrum row (interleaved) and the
// compact tables.
struct FusedRow {
    BinState* states;
    SourceBin* sources;
    const float* current;
    PassTables tables;
};

// resampleChannel's body for bin k of one channel, reading the current values
// from the spectrum row and the previous values and energies from the compact
// tables, plus the bin's near and far products z * conj(x); any position
// (outside bins read as zero). Returns whether the new energy is not finite.
SORVANE_ALWAYS_INLINE inline uint32_t resampleBin(const FusedRow& r, MapEntry entry, int32_t k, int32_t binCount,
                                                  float u, float farDistance)
{
    SourceBin& source = r.sources[k];
    const float* energies = r.tables.energy;
    const float oldEnergy = source.energy;
    const float energy =
        entry.gain > 0.0f
            ? interpolate([energies](int32_t b) { return energies[b]; }, binCount, entry.sourcePosition) * entry.gain
            : 0.0f;
    source.energy = energy;
    const Complex z = interpolate(pairOf(r.current), binCount, entry.sourcePosition);
    source.re = z.re;
    source.im = z.im;
    const Complex y = interpolate(pairOf(r.tables.previous), binCount, entry.sourcePosition);
    setOutput(r.states[k], advancedOutput(outputOf(r.states[k]), z, y, energy, oldEnergy));
    const Complex pNear = multiplyConjugate(z, interpolate(pairOf(r.current), binCount, entry.sourcePosition - u));
    const Complex pFar =
        multiplyConjugate(z, interpolate(pairOf(r.current), binCount, entry.sourcePosition - farDistance));
    r.tables.nearRe[k] = pNear.re;
    r.tables.nearIm[k] = pNear.im;
    r.tables.farRe[k] = pFar.re;
    r.tables.farIm[k] = pFar.im;
    return isNonFinite(energy);
}

#if SORVANE_SIMD_V4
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

}  // namespace

bool ShiftEngine::canFuseResampleAndLock() const
{
    // A step without a fresh analysis has step.timeRatio = interval > 2 and never
    // qualifies anyway; the fused pass relies on the fresh spectra.
    const float m = boundedTimeRatio();
    const int32_t overlap = overlapBins();
    return step.freshAnalysis && !(m > 2.0f) && overlap >= 1 && channels >= 1 && channels <= 2 && bins >= 1 &&
           passScratch.size() >= kPassScratchPerBin * static_cast<size_t>(channels) * static_cast<size_t>(bins);
}

void ShiftEngine::prepareCompactTables()
{
    const auto stride = static_cast<size_t>(bins);
    for (int32_t c = 0; c < channels; ++c) {
        const BinState* row = binStates.data() + static_cast<size_t>(c) * stride;
        const PassTables tables = passTables(c);
        for (size_t k = 0; k < stride; ++k) {
            tables.previous[2 * k] = row[k].previousRe;
            tables.previous[2 * k + 1] = row[k].previousIm;
            tables.energy[k] = row[k].energy;
        }
    }
}

// resampleChannel for every channel, then lockPhases over all bins, with
// identical results, where canFuseResampleAndLock holds (the step distance u
// is the same for every bin). The current values come from the spectrum rows
// and the previous values and energies from their compact copies, so
// keepCurrentAsPrevious may already have run.
// - With u constant, the value bin i interpolates for its upper neighbour is
//   the one bin i + 1 interpolates for its lower one (likewise at the overlap
//   distance): the products z * conj(x) are formed once per bin, near and
//   far, and the upper neighbour uses them conjugated.
// - The resampling of each bin is independent, so it runs first, four bins
//   per vector where every position lies inside the spectrum; the phase
//   locking, one dependency chain from bin to bin, then runs alone and
//   publishes each bin into the spectrum row as it finishes.
bool ShiftEngine::resampleAndLockPhases()
{
    const float u = boundedTimeRatio();
    const float farDistance = static_cast<float>(overlapBins()) * u;
    const int32_t binCount = bins;
    const int32_t channelCount = channels;
    const auto stride = static_cast<size_t>(binCount);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    const auto fusedRow = [&](int32_t c) {
        const auto channel = static_cast<size_t>(c);
        return FusedRow{binStates.data() + channel * stride, sourceBins.data() + channel * stride,
                        &stft.spectra[channel * spectrumStride].re, passTables(c)};
    };
    const FusedRow rows[2] = {fusedRow(0), fusedRow(channelCount - 1)};

    // Whether any new source energy is not finite (the driver's check).
    uint32_t nonFiniteEnergies = 0;
    int32_t k = 0;
#if SORVANE_SIMD_V4
    lanes::M nonFiniteLanes = lanes::noLanes();
    for (const int32_t vectorEnd = vectorPass() ? binCount : 0; k + 4 <= vectorEnd; k += 4) {
        const float* entries = reinterpret_cast<const float*>(frequencyMap.data() + k);
        const lanes::V e0 = lanes::load(entries);
        const lanes::V e1 = lanes::load(entries + 4);
        const lanes::V position = lanes::evens(e0, e1);
        const lanes::V gain = lanes::odds(e0, e1);
        const LaneSplit at = splitLanes(position);
        const LaneSplit near = splitLanes(lanes::sub(position, lanes::splat(u)));
        const LaneSplit far = splitLanes(lanes::sub(position, lanes::splat(farDistance)));
        if (inside(at, binCount) && inside(near, binCount) && inside(far, binCount)) {
            for (int32_t c = 0; c < channelCount; ++c)
                resampleFourBins(rows[c], k, at, near, far, gain, nonFiniteLanes);
        } else {
            for (int32_t c = 0; c < channelCount; ++c)
                for (int32_t b = k; b < k + 4; ++b)
                    nonFiniteEnergies |=
                        resampleBin(rows[c], frequencyMap[static_cast<size_t>(b)], b, binCount, u, farDistance);
        }
    }
    nonFiniteEnergies |= static_cast<uint32_t>(lanes::any(nonFiniteLanes));
#endif
    for (; k < binCount; ++k)
        for (int32_t c = 0; c < channelCount; ++c)
            nonFiniteEnergies |=
                resampleBin(rows[c], frequencyMap[static_cast<size_t>(k)], k, binCount, u, farDistance);

    // Everything this step reads from the analysis side (the spectra's
    // current values, the compact energies and previous values, the curve)
    // has been read by now: the next step's analysis and curve may start.
    const bool smoothAhead = prepareAhead();
    return lockPhasesFused(nonFiniteEnergies == 0, smoothAhead);
}

bool ShiftEngine::prepareAhead()
{
    if (aheadTarget < 0)
        return false;
    feedInput(aheadInputs, *aheadFed, aheadTarget);
    // analyse writes the spectra rows: into the spare set, which the next
    // step swaps in. This step's own rows stay where the phase locking
    // publishes its results.
    std::swap(stft.spectra, aheadSpectra);
    for (uint64_t c = 0; c < static_cast<uint64_t>(channels); ++c)
        stft.analyse(c, 0);
    std::swap(stft.spectra, aheadSpectra);
    // loadCurrentBin's energies and their sum, and the curve's start.
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    const PassTables tables[2] = {passTables(0), passTables(channels - 1)};
    size_t k = 0;
#if SORVANE_SIMD_V4
    // Four bins at a time: each lane forms the scalar loop's energy and sum.
    for (const size_t vectorEnd = vectorPass() ? static_cast<size_t>(bins) : 0; k + 4 <= vectorEnd; k += 4) {
        lanes::V sum = lanes::splat(0.0f);
        for (int32_t c = 0; c < channels; ++c) {
            const float* parts = &aheadSpectra[static_cast<size_t>(c) * spectrumStride + k].re;
            const lanes::V v0 = lanes::load(parts);
            const lanes::V v1 = lanes::load(parts + 4);
            const lanes::V re = lanes::evens(v0, v1);
            const lanes::V im = lanes::odds(v0, v1);
            const lanes::V energy = lanes::add(lanes::mul(re, re), lanes::mul(im, im));
            lanes::store(tables[c].energy + k, energy);
            sum = lanes::add(sum, energy);
        }
        lanes::store(rawEnergy.data() + k, sum);
        lanes::store(smoothedEnergy.data() + k, sum);
    }
#endif
    for (; k < static_cast<size_t>(bins); ++k) {
        float sum = 0.0f;
        for (int32_t c = 0; c < channels; ++c) {
            const ComplexBin value = aheadSpectra[static_cast<size_t>(c) * spectrumStride + k];
            const float energy = value.re * value.re + value.im * value.im;
            tables[c].energy[k] = energy;
            sum = sum + energy;
        }
        rawEnergy[k] = sum;
        smoothedEnergy[k] = sum;
    }
    step.aheadPosition = aheadTarget;
    aheadTarget = -1;
    return true;
}

namespace {

// A bin's phase prediction in the fused locking, from the leading channel's
// neighbours in the order lower, lower far, upper, upper far: each
// neighbour's output times the stored product z * conj(x) between the two
// source positions (conjugated for the upper ones). lower is bin i - 1's
// final value; the others are read from the row.
SORVANE_ALWAYS_INLINE inline Complex fusedPrediction(const BinState* row, const PassTables& t, Complex lower, int32_t i,
                                                     int32_t binCount, int32_t overlap)
{
    const auto bin = static_cast<size_t>(i);
    Complex acc{0.0f, 0.0f};
    if (i >= 1) {
        acc = add(acc, multiply(lower, Complex{t.nearRe[bin], t.nearIm[bin]}));
        if (i >= overlap)
            acc = add(acc,
                      multiply(outputOf(row[bin - static_cast<size_t>(overlap)]), Complex{t.farRe[bin], t.farIm[bin]}));
    }
    if (i <= binCount - 2) {
        acc = add(acc, multiply(outputOf(row[bin + 1]), conjugate(Complex{t.nearRe[bin + 1], t.nearIm[bin + 1]})));
        if (i < binCount - overlap) {
            const size_t upper = bin + static_cast<size_t>(overlap);
            acc = add(acc, multiply(outputOf(row[upper]), conjugate(Complex{t.farRe[upper], t.farIm[upper]})));
        }
    }
    return acc;
}

// Four smoother steps over curve[first], first -/+ 1, ..., backward or
// forward.
SORVANE_ALWAYS_INLINE inline void smoothFourSteps(float* curve, float& s, float a, int32_t first, bool backward)
{
    if (backward) {
        for (int32_t k = first; k > first - 4; --k)
            smoothStep(s, curve[k], a);
    } else {
        for (int32_t k = first; k < first + 4; ++k)
            smoothStep(s, curve[k], a);
    }
}

}  // namespace

bool ShiftEngine::lockPhasesFused(bool sourceEnergiesFinite, bool smoothAhead)
{
    const int32_t overlap = overlapBins();
    const int32_t binCount = bins;
    const auto stride = static_cast<size_t>(binCount);
    const int32_t channelCount = channels;
    const PassTables tables[2] = {passTables(0), passTables(channelCount - 1)};

    ComplexBin* spectra = stft.spectra.data();
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    // Bin i - 1's final values (the leader's and the follower's), kept in
    // registers for bin i's lower neighbour term, which would otherwise come
    // back through memory on the dependency chain. The leader seldom changes
    // from one bin to the next, so the choice between them is a branch that
    // predicts well, and the chain waits for the follower's value only where
    // the leader does change.
    Complex lastLed{0.0f, 0.0f};
    Complex lastFollower{0.0f, 0.0f};
    int32_t lastLeader = 0;
    const auto lockBin = [&](int32_t i) SORVANE_ALWAYS_INLINE {
        const auto bin = static_cast<size_t>(i);
        // The loudest channel leads; ties go to the lowest channel number.
        int32_t leader = 0;
        if (channelCount == 2 && sourceBins[stride + bin].energy > sourceBins[bin].energy)
            leader = 1;
        BinState* row = binStates.data() + static_cast<size_t>(leader) * stride;
        const SourceBin& own = sourceBins[static_cast<size_t>(leader) * stride + bin];
        const Complex z{own.re, own.im};
        const float energy = own.energy;
        Complex lower;
        if (SORVANE_LIKELY(leader == lastLeader))
            lower = lastLed;
        else
            lower = lastFollower;
        const Complex acc = fusedPrediction(row, tables[leader], lower, i, binCount, overlap);

        const Complex led = withMagnitude(acc, z, energy);
        setOutput(row[bin], led);
        lastLed = led;
        lastLeader = leader;
        // Bin i is final (no later bin changes it): publish it from the
        // registers.
        spectra[static_cast<size_t>(leader) * spectrumStride + bin] = ComplexBin{led.re, led.im};

        if (channelCount == 2) {
            const int32_t c = 1 - leader;
            const Complex follower = followLeader(led, z, sourceBins[static_cast<size_t>(c) * stride + bin]);
            setOutput(binStates[static_cast<size_t>(c) * stride + bin], follower);
            lastFollower = follower;
            spectra[static_cast<size_t>(c) * spectrumStride + bin] = ComplexBin{follower.re, follower.im};
        }
    };
    if (!smoothAhead) {
        for (int32_t i = 0; i < binCount; ++i)
            lockBin(i);
    } else {
        // The next step's four smoothing sweeps (smoothEnergies twice, from
        // a zero state, on the curve that prepareAhead started), four of
        // their steps beside every bin of this locking: sweep q runs beside
        // the q-th quarter of the bins, backward for q = 0 and 2, forward for
        // q = 1 and 3. The sweeps touch only the curve and their own state.
        const float a = smoothingCoefficient();
        float* curve = smoothedEnergy.data();
        float s = 0.0f;
        const int32_t quarter = binCount / 4;
        for (int32_t q = 0; q < 4; ++q) {
            const int32_t first = q * quarter;
            for (int32_t i = first; i < first + quarter; ++i) {
                lockBin(i);
                const int32_t r = 4 * (i - first);
                smoothFourSteps(curve, s, a, (q & 1) == 0 ? binCount - 1 - r : r, (q & 1) == 0);
            }
        }
        aheadSmootherState = s;
        step.aheadReady = 1;
    }
    // The finiteness checks stay out of the loop above: every instruction
    // there holds the processor's window while the chain is waited on.
    return sourceEnergiesFinite && allFinite(spectra, static_cast<size_t>(channelCount) * spectrumStride, vectorPass());
}

bool ShiftEngine::publishOutputs()
{
    const auto binCount = static_cast<size_t>(bins);
    const auto spectrumStride = static_cast<size_t>(stft.binCount);
    uint32_t bad = 0;
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        ComplexBin* row = stft.spectra.data() + c * spectrumStride;
        const BinState* state = binStates.data() + c * binCount;
        for (size_t k = 0; k < binCount; ++k)
            row[k] = ComplexBin{state[k].outputRe, state[k].outputIm};
    }
    for (const SourceBin& source : sourceBins)
        bad |= isNonFinite(source.energy);
    return bad == 0 && allFinite(stft.spectra.data(), static_cast<size_t>(channels) * spectrumStride, vectorPass());
}

float ShiftEngine::stepDistance()
{
    // After a discontinuity (step.timeRatio above 2) the distance over which
    // neighbouring phases are related is drawn at random, which keeps the
    // predicted phases from locking into a regular pattern.
    const float m = boundedTimeRatio();
    if (m > 2.0f) {
        const float o = 4.0f - m;
        // The generator's top 24 bits as a float in [0, 1): exact in single
        // precision.
        constexpr float kTwoToMinus24 = 5.96046448e-08f;
        const float r = static_cast<float>(random() >> 8) * kTwoToMinus24;
        return r * (m - o) + o;
    }
    return m;
}

void ShiftEngine::keepCurrentAsPrevious()
{
    for (BinState& state : binStates) {
        state.previousRe = state.currentRe;
        state.previousIm = state.currentIm;
    }
}

}  // namespace sorvane
