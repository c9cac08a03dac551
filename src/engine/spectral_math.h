// Small helpers shared by the block driver and the two halves of the
// spectral pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/shift_engine.h"

// The engine's vector paths use SSE2 (the x86-64 baseline); each is
// bit-identical to the scalar code beside it, which every other target runs.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define SORVANE_ENGINE_SSE 1
#else
#define SORVANE_ENGINE_SSE 0
#endif

namespace sorvane {

// Float to signed 32-bit, saturating: finite values inside the range convert
// exactly as a plain cast would; NaN gives 0 and out-of-range values the
// nearest limit, so that bin bounds and interpolation indices stay defined
// even for spectra that overflowed.
inline int32_t saturateToInt32(float x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// Whether x is an infinity or a NaN (every exponent bit set), as a bit test
// that compiles to straight-line code.
inline uint32_t isNonFinite(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
}

// rotateChannel's products for one bin: its output and previous values each
// multiplied by the turn, term by term.
inline void turnBin(BinState& state, ComplexBin turn)
{
    const float outRe = state.outputRe * turn.re - state.outputIm * turn.im;
    const float outIm = state.outputIm * turn.re + state.outputRe * turn.im;
    const float prevRe = state.previousRe * turn.re - state.previousIm * turn.im;
    const float prevIm = state.previousIm * turn.re + state.previousRe * turn.im;
    state.outputRe = outRe;
    state.outputIm = outIm;
    state.previousRe = prevRe;
    state.previousIm = prevIm;
}

#if SORVANE_ENGINE_SSE
// Two adjacent floats (a re, im pair, at any float alignment) into the low
// half of a vector, and the low or high half of a vector back into such a
// pair. These intrinsics are builtins that make no access of a wider type,
// so unaligned pairs are well defined.
inline __m128 loadPair(const float* p)
{
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
}

inline void storePair(float* p, __m128 v)
{
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
}

inline void storePairHigh(float* p, __m128 v)
{
    _mm_storeh_pi(reinterpret_cast<__m64*>(p), v);
}
#endif

}  // namespace sorvane
