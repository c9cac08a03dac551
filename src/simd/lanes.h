// The lane vocabulary: the one set of vector operations every vector kernel
// of the library is written in, and the one place where the instruction-set
// dialect that provides them is chosen.
//
// Widths
//   simd::scalar  1 lane, every target: the reference the others reproduce.
//   simd::v4      4 floats, where SORVANE_SIMD_V4 is 1: the target's
//                 baseline vectors, used without a run-time check.
//   simd::v8      8 floats, where SORVANE_SIMD_V8 is 1: an extension the
//                 processor may lack. Its functions carry
//                 SORVANE_SIMD_V8_TARGET and run only after
//                 simd::v8Supported() has said yes.
// A target without a dialect builds simd::scalar alone, SORVANE_SIMD_V4 and
// SORVANE_SIMD_V8 are 0, and every kernel runs its scalar form (the same
// bits, more slowly); the floating-point modes then go through <cfenv>.
//
// Dialects (chosen in the block below, nowhere else)
//   x86-64, GCC or Clang: SSE2 for v4, AVX for v8 (simd/dialect_x86.h).
//   AArch64, GCC or Clang: NEON for v4, no v8 (simd/dialect_neon.h).
//   WebAssembly built with -msimd128: its 128-bit SIMD for v4, no v8
//   (simd/dialect_wasm.h).
// A new dialect is one #elif branch below, guarded by the target's own
// macros, that includes its header simd/dialect_<name>.h. That
// header defines SORVANE_SIMD_V4 as 1 and namespace sorvane::simd::v4 with
// every operation of the list below; v8 and the floating-point mode hooks
// are optional (see simd/float_modes.h for the hooks).
//
// The contract every dialect keeps: bit-exact IEEE 754 single precision
//   - add, sub, mul and div are the correctly rounded IEEE operations,
//     round to nearest even, lane by lane: no fused multiply-add, no
//     reciprocal or square-root estimates, no reassociation, no flushing of
//     subnormals other than what the thread's modes (simd/float_modes.h)
//     also apply to scalar code. A vector kernel then gives, in every lane,
//     the bits the scalar form gives, which is what lets every width share
//     the library's recorded output hashes.
//   - negate flips the sign bit only (as scalar -x does, NaNs and zeros
//     included); the loads, stores and rearrangements only move values,
//     bit for bit, NaN payloads included.
//   - Memory operands need no alignment beyond that of float (int32_t for
//     storeInts), and pair accesses touch exactly the 2 floats named.
//   - Comparisons are false for NaN operands; they may raise the invalid
//     flag, which the library's entry points keep masked.
//
// The operations (V: the float vector, lanes 0 .. kWidth-1; "p" floats in
// memory; every operation exists in every namespace unless marked)
//   kWidth                    number of lanes
//   load(p), store(p, v)      kWidth consecutive floats
//   splat(x)                  x in every lane
//   add, sub, mul, negate     as above
//   evens(a, b), odds(a, b)   the 2 * kWidth floats a then b (interleaved
//                             pairs) split into first / second members
//   reversed(a)               lanes in reverse order
//   storeInterleaved(p, re, im)  p[2l] = re[l], p[2l + 1] = im[l]
//   loadTransposed(p, x0..x3) lane l of xq = p[4l + q]
// v4 only, used by the engine's spectral pass:
//   div(a, b)                 IEEE division
//   M, greater(a, b)          lane masks (all bits set or clear); a > b
//   select(m, a, b)           a where m is set, b elsewhere
//   onlyWhere(m, a)           a where m is set, +0.0f elsewhere
//   nonFinite(a)              mask of the lanes that hold an infinity or NaN
//   either(m1, m2), noLanes(), any(m)  union, empty mask, whether any lane
//   I, floorSplit(x, j, a)    int32 lanes; for lanes with -2^31 <= x < 2^31:
//                             j = floor(x) and a = x - float(j), exactly as
//                             std::floor and one subtraction give them; any
//                             other lane (NaN, infinities, out of range) gets
//                             j = INT32_MIN or INT32_MAX
//   allWithin(j, lo, hi)      whether lo <= j[l] <= hi in every lane
//   storeInts(p, j)           4 int32_t
//   transpose(r0..r3)         the 4 x 4 matrix of rows r0..r3 transposed
//   loadPair(p)               p[0], p[1] in lanes 0, 1; lanes 2, 3 zero
//   loadPairTwice(p)          p[0], p[1], p[0], p[1]
//   storePair(p, v), storePairHigh(p, v)  lanes 0, 1 (or 2, 3) to p[0], p[1]
//   loadPairColumns(p0..p3, first, second)   first[l] = pl[0],
//                                            second[l] = pl[1]
//   storePairColumns(p0..p3, first, second)  the reverse
//   loadTriples(p, x0, x1, x2)   lane l of xq = p[3l + q] (12 floats)
//   storeTriples(p, x0, x1, x2)  the reverse
//   swapInPairs(a)            a1 a0 a3 a2
//   negateEvenLanes(a)        negate lanes 0 and 2, keep 1 and 3
// v8 only (the transforms' AVX forms): rowPair(p), splatPair(lo, hi).
// tests/simd checks each operation of every namespace the build has against
// its definition here, lane by lane and bit by bit.
#pragma once

#include <cstdint>

// SORVANE_SIMD_SCALAR_ONLY, defined for a whole build, leaves every dialect
// out, so that any machine can build and test what a target without one
// runs.
#if defined(SORVANE_SIMD_SCALAR_ONLY)
#elif (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#  include "simd/dialect_x86.h"
#elif defined(__aarch64__) && defined(__ARM_NEON) && (defined(__GNUC__) || defined(__clang__))
#  include "simd/dialect_neon.h"
#elif defined(__wasm__) && defined(__wasm_simd128__)
#  include "simd/dialect_wasm.h"
#endif

#if !defined(SORVANE_SIMD_V4)
#  define SORVANE_SIMD_V4 0
#endif
#if !defined(SORVANE_SIMD_V8)
#  define SORVANE_SIMD_V8 0
#endif

namespace sorvane {
namespace simd {

#if !SORVANE_SIMD_V8
// No 8-lane dialect on this target.
inline bool v8Supported() { return false; }
#endif

// One float per lane: the reference the vector forms reproduce.
namespace scalar {
using V = float;
constexpr uint64_t kWidth = 1;
inline V load(const float* p) { return *p; }
inline void store(float* p, V v) { *p = v; }
inline V splat(float x) { return x; }
inline V add(V a, V b) { return a + b; }
inline V sub(V a, V b) { return a - b; }
inline V mul(V a, V b) { return a * b; }
inline V negate(V a) { return -a; }
inline V evens(V a, V) { return a; }
inline V odds(V, V b) { return b; }
inline V reversed(V a) { return a; }
inline void storeInterleaved(float* p, V re, V im)
{
    p[0] = re;
    p[1] = im;
}
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    x0 = p[0];
    x1 = p[1];
    x2 = p[2];
    x3 = p[3];
}
}  // namespace scalar

}  // namespace simd
}  // namespace sorvane
