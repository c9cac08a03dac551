// The WebAssembly dialect of the lane vocabulary (the operations and their
// contract are listed in simd/lanes.h, which alone includes this header):
// the 128-bit SIMD instructions (wasm_simd128.h) for simd::v4, chosen at
// compile time where the module is built with -msimd128; no simd::v8 and no
// floating-point mode hooks (WebAssembly has neither traps nor a flush-to-
// zero mode: every operation is plain IEEE 754, subnormals included, as the
// scalar WebAssembly build computes them).
//
// Each arithmetic operation is the single instruction it names (f32x4.add,
// .sub, .mul, .div, and .neg, which flips the sign bit alone). WebAssembly
// SIMD has no fused multiply-add outside the relaxed instruction set, which
// is never enabled. Where the instruction set has no operation with exactly
// the x86-64 dialect's result in every lane (the truncating conversion,
// which saturates and gives 0 for NaN), the few extra instructions below
// give that result. A module built with this dialect gives the bits of the
// scalar WebAssembly build, which the web tests compare.
#pragma once

#include <wasm_simd128.h>

#include <cstdint>

#define SORVANE_SIMD_V4 1

namespace sorvane {
namespace simd {

namespace v4 {
using V = v128_t;
using M = v128_t;
using I = v128_t;
constexpr uint64_t kWidth = 4;
inline V load(const float* p) { return wasm_v128_load(p); }
inline void store(float* p, V v) { wasm_v128_store(p, v); }
inline V splat(float x) { return wasm_f32x4_splat(x); }
inline V add(V a, V b) { return wasm_f32x4_add(a, b); }
inline V sub(V a, V b) { return wasm_f32x4_sub(a, b); }
inline V mul(V a, V b) { return wasm_f32x4_mul(a, b); }
inline V div(V a, V b) { return wasm_f32x4_div(a, b); }
inline V negate(V a) { return wasm_f32x4_neg(a); }
inline V evens(V a, V b) { return wasm_i32x4_shuffle(a, b, 0, 2, 4, 6); }
inline V odds(V a, V b) { return wasm_i32x4_shuffle(a, b, 1, 3, 5, 7); }
inline V reversed(V a) { return wasm_i32x4_shuffle(a, a, 3, 2, 1, 0); }
inline void storeInterleaved(float* p, V re, V im)
{
    wasm_v128_store(p, wasm_i32x4_shuffle(re, im, 0, 4, 1, 5));
    wasm_v128_store(p + 4, wasm_i32x4_shuffle(re, im, 2, 6, 3, 7));
}
inline void transpose(V& r0, V& r1, V& r2, V& r3)
{
    const V t0 = wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5);  // r0[0] r1[0] r0[1] r1[1]
    const V t1 = wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7);  // r0[2] r1[2] r0[3] r1[3]
    const V t2 = wasm_i32x4_shuffle(r2, r3, 0, 4, 1, 5);
    const V t3 = wasm_i32x4_shuffle(r2, r3, 2, 6, 3, 7);
    r0 = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
    r1 = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
    r2 = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
    r3 = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
}
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    V r0 = wasm_v128_load(p);
    V r1 = wasm_v128_load(p + 4);
    V r2 = wasm_v128_load(p + 8);
    V r3 = wasm_v128_load(p + 12);
    transpose(r0, r1, r2, r3);
    x0 = r0;
    x1 = r1;
    x2 = r2;
    x3 = r3;
}

// (WebAssembly comparisons raise nothing: it has no floating-point flags.)
inline M greater(V a, V b) { return wasm_f32x4_gt(a, b); }
inline V select(M m, V a, V b) { return wasm_v128_bitselect(a, b, m); }
inline V onlyWhere(M m, V a) { return wasm_v128_and(m, a); }
inline M nonFinite(V a)
{
    const v128_t exponent = wasm_i32x4_splat(0x7F800000);
    return wasm_i32x4_eq(wasm_v128_and(a, exponent), exponent);
}
inline M either(M a, M b) { return wasm_v128_or(a, b); }
inline M noLanes() { return wasm_i32x4_splat(0); }
inline bool any(M m) { return wasm_v128_any_true(m); }

inline void floorSplit(V x, I& j, V& a)
{
    // The saturating truncation gives 0 for NaN and the nearest int32 out of
    // range; x86 gives INT32_MIN for both, which is put in those lanes here,
    // so that every lane is what the x86 dialect gives. Then one below for
    // negative non-integers, where the comparison mask is -1; a lane below
    // -2^31 wraps to INT32_MAX.
    const M inRange = wasm_v128_and(wasm_f32x4_ge(x, wasm_f32x4_splat(-2147483648.0f)),
                                    wasm_f32x4_lt(x, wasm_f32x4_splat(2147483648.0f)));
    I t = wasm_v128_bitselect(wasm_i32x4_trunc_sat_f32x4(x), wasm_i32x4_splat(INT32_MIN), inRange);
    t = wasm_i32x4_add(t, wasm_f32x4_gt(wasm_f32x4_convert_i32x4(t), x));
    j = t;
    a = wasm_f32x4_sub(x, wasm_f32x4_convert_i32x4(t));
}
inline bool allWithin(I j, int32_t lo, int32_t hi)
{
    const v128_t outside = wasm_v128_or(wasm_i32x4_lt(j, wasm_i32x4_splat(lo)), wasm_i32x4_gt(j, wasm_i32x4_splat(hi)));
    return !wasm_v128_any_true(outside);
}
inline void storeInts(int32_t* p, I j) { wasm_v128_store(p, j); }

// The 64-bit loads and stores touch exactly the 2 floats named, at any
// float alignment.
inline V loadPair(const float* p) { return wasm_v128_load64_zero(p); }
inline V loadPairTwice(const float* p) { return wasm_v128_load64_splat(p); }
inline void storePair(float* p, V v) { wasm_v128_store64_lane(p, v, 0); }
inline void storePairHigh(float* p, V v) { wasm_v128_store64_lane(p, v, 1); }
inline void loadPairColumns(const float* p0, const float* p1, const float* p2, const float* p3, V& first, V& second)
{
    const V pairs01 = wasm_v128_load64_lane(p1, loadPair(p0), 1);  // p0[0] p0[1] p1[0] p1[1]
    const V pairs23 = wasm_v128_load64_lane(p3, loadPair(p2), 1);
    first = wasm_i32x4_shuffle(pairs01, pairs23, 0, 2, 4, 6);
    second = wasm_i32x4_shuffle(pairs01, pairs23, 1, 3, 5, 7);
}
inline void storePairColumns(float* p0, float* p1, float* p2, float* p3, V first, V second)
{
    const V low = wasm_i32x4_shuffle(first, second, 0, 4, 1, 5);   // pairs 0, 1
    const V high = wasm_i32x4_shuffle(first, second, 2, 6, 3, 7);  // pairs 2, 3
    // In the order the x86 dialect stores them, for overlapping pointers.
    storePair(p0, low);
    storePairHigh(p1, low);
    storePair(p2, high);
    storePairHigh(p3, high);
}
// The 12 floats as three vectors s0 s1 s2 = (a0 b0 c0 a1 | b1 c1 a2 b2 |
// c2 a3 b3 c3).
inline void loadTriples(const float* p, V& x0, V& x1, V& x2)
{
    const V s0 = wasm_v128_load(p);
    const V s1 = wasm_v128_load(p + 4);
    const V s2 = wasm_v128_load(p + 8);
    const V ab01 = wasm_i32x4_shuffle(s0, s1, 0, 1, 3, 4);  // a0 b0 a1 b1
    x0 = wasm_i32x4_shuffle(ab01, wasm_i32x4_shuffle(s1, s2, 2, 5, 2, 5), 0, 2, 4, 5);
    x1 = wasm_i32x4_shuffle(ab01, wasm_i32x4_shuffle(s1, s2, 3, 6, 3, 6), 1, 3, 4, 5);
    x2 = wasm_i32x4_shuffle(wasm_i32x4_shuffle(s0, s1, 2, 5, 2, 5), wasm_i32x4_shuffle(s2, s2, 0, 3, 0, 3), 0, 1, 4, 5);
}
inline void storeTriples(float* p, V x0, V x1, V x2)
{
    // a0 b0 c0 a1 | b1 c1 a2 b2 | c2 a3 b3 c3
    const V ab = wasm_i32x4_shuffle(x0, x1, 0, 4, 1, 5);      // a0 b0 a1 b1
    const V abHigh = wasm_i32x4_shuffle(x0, x1, 2, 6, 3, 7);  // a2 b2 a3 b3
    wasm_v128_store(p, wasm_i32x4_shuffle(ab, x2, 0, 1, 4, 2));
    wasm_v128_store(p + 4, wasm_i32x4_shuffle(wasm_i32x4_shuffle(ab, x2, 3, 5, 3, 5), abHigh, 0, 1, 4, 5));
    wasm_v128_store(p + 8, wasm_i32x4_shuffle(x2, abHigh, 2, 6, 7, 3));
}
inline V swapInPairs(V a) { return wasm_i32x4_shuffle(a, a, 1, 0, 3, 2); }
inline V negateEvenLanes(V a)
{
    const v128_t signs = wasm_i32x4_make(INT32_MIN, 0, INT32_MIN, 0);
    return wasm_v128_xor(a, signs);
}
}  // namespace v4

}  // namespace simd
}  // namespace sorvane
