// The 64-bit ARM dialect of the lane vocabulary (the operations and their
// contract are listed in simd/lanes.h, which alone includes this header):
// Advanced SIMD (NEON), which every AArch64 processor has, for simd::v4,
// chosen at compile time with no run-time check; no simd::v8 (NEON
// registers hold 4 floats); FPCR and FPSR for the floating-point mode hooks
// of simd/float_modes.h.
//
// Each arithmetic operation is the single IEEE instruction it names (FADD,
// FSUB, FMUL, FDIV). The fused multiply-adds NEON has are never asked for,
// and the library is built without contraction, so the compiler does not
// form them from a multiply and an add either. Where NEON has no operation
// with exactly the x86-64 dialect's result in every lane (the truncating
// conversion, whose NaN and out-of-range lanes differ), the few extra
// instructions below give that result.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#define SORVANE_SIMD_V4 1
#define SORVANE_SIMD_FLOAT_MODES 1

namespace sorvane {
namespace simd {

namespace v4 {
using V = float32x4_t;
using M = uint32x4_t;
using I = int32x4_t;
constexpr uint64_t kWidth = 4;
inline V load(const float* p) { return vld1q_f32(p); }
inline void store(float* p, V v) { vst1q_f32(p, v); }
inline V splat(float x) { return vdupq_n_f32(x); }
inline V add(V a, V b) { return vaddq_f32(a, b); }
inline V sub(V a, V b) { return vsubq_f32(a, b); }
inline V mul(V a, V b) { return vmulq_f32(a, b); }
inline V div(V a, V b) { return vdivq_f32(a, b); }
// The sign bit flipped by an integer XOR, so that no floating-point
// instruction sees the value (NaNs pass unchanged whatever FPCR.DN says).
inline V negate(V a) { return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), vdupq_n_u32(0x80000000u))); }
inline V evens(V a, V b) { return vuzp1q_f32(a, b); }
inline V odds(V a, V b) { return vuzp2q_f32(a, b); }
inline V reversed(V a)
{
    const V swapped = vrev64q_f32(a);  // a1 a0 a3 a2
    return vextq_f32(swapped, swapped, 2);
}
inline void storeInterleaved(float* p, V re, V im)
{
    float32x4x2_t pairs;
    pairs.val[0] = re;
    pairs.val[1] = im;
    vst2q_f32(p, pairs);
}
inline void transpose(V& r0, V& r1, V& r2, V& r3)
{
    const V t0 = vtrn1q_f32(r0, r1);  // r0[0] r1[0] r0[2] r1[2]
    const V t1 = vtrn2q_f32(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
    const V t2 = vtrn1q_f32(r2, r3);
    const V t3 = vtrn2q_f32(r2, r3);
    r0 = vcombine_f32(vget_low_f32(t0), vget_low_f32(t2));
    r1 = vcombine_f32(vget_low_f32(t1), vget_low_f32(t3));
    r2 = vcombine_f32(vget_high_f32(t0), vget_high_f32(t2));
    r3 = vcombine_f32(vget_high_f32(t1), vget_high_f32(t3));
}
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    const float32x4x4_t columns = vld4q_f32(p);
    x0 = columns.val[0];
    x1 = columns.val[1];
    x2 = columns.val[2];
    x3 = columns.val[3];
}

// (FCMGT raises the invalid flag for NaN operands, as x86's comparison
// does; the entry points keep it masked.)
inline M greater(V a, V b) { return vcgtq_f32(a, b); }
inline V select(M m, V a, V b) { return vbslq_f32(m, a, b); }
inline V onlyWhere(M m, V a) { return vreinterpretq_f32_u32(vandq_u32(m, vreinterpretq_u32_f32(a))); }
inline M nonFinite(V a)
{
    const uint32x4_t exponent = vdupq_n_u32(0x7F800000u);
    return vceqq_u32(vandq_u32(vreinterpretq_u32_f32(a), exponent), exponent);
}
inline M either(M a, M b) { return vorrq_u32(a, b); }
inline M noLanes() { return vdupq_n_u32(0); }
inline bool any(M m) { return vmaxvq_u32(m) != 0; }

inline void floorSplit(V x, I& j, V& a)
{
    // FCVTZS truncates toward zero like x86's conversion but saturates out
    // of range and gives 0 for NaN; x86 gives INT32_MIN for both, which is
    // put in those lanes here, so that every lane is what the x86 dialect
    // gives. Then one below for negative non-integers, where the comparison
    // mask is -1; a lane below -2^31 wraps to INT32_MAX.
    const M inRange = vandq_u32(vcgeq_f32(x, vdupq_n_f32(-2147483648.0f)), vcltq_f32(x, vdupq_n_f32(2147483648.0f)));
    I t = vbslq_s32(inRange, vcvtq_s32_f32(x), vdupq_n_s32(INT32_MIN));
    t = vaddq_s32(t, vreinterpretq_s32_u32(vcgtq_f32(vcvtq_f32_s32(t), x)));
    j = t;
    a = vsubq_f32(x, vcvtq_f32_s32(t));
}
inline bool allWithin(I j, int32_t lo, int32_t hi)
{
    const uint32x4_t outside = vorrq_u32(vcltq_s32(j, vdupq_n_s32(lo)), vcgtq_s32(j, vdupq_n_s32(hi)));
    return vmaxvq_u32(outside) == 0;
}
inline void storeInts(int32_t* p, I j) { vst1q_s32(p, j); }

// The 64-bit loads and stores touch exactly the 2 floats named, at any
// float alignment.
inline V loadPair(const float* p) { return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)); }
inline V loadPairTwice(const float* p)
{
    const float32x2_t pair = vld1_f32(p);
    return vcombine_f32(pair, pair);
}
inline void storePair(float* p, V v) { vst1_f32(p, vget_low_f32(v)); }
inline void storePairHigh(float* p, V v) { vst1_f32(p, vget_high_f32(v)); }
inline void loadPairColumns(const float* p0, const float* p1, const float* p2, const float* p3, V& first, V& second)
{
    const V pairs02 = vcombine_f32(vld1_f32(p0), vld1_f32(p2));  // p0[0] p0[1] p2[0] p2[1]
    const V pairs13 = vcombine_f32(vld1_f32(p1), vld1_f32(p3));
    first = vtrn1q_f32(pairs02, pairs13);
    second = vtrn2q_f32(pairs02, pairs13);
}
inline void storePairColumns(float* p0, float* p1, float* p2, float* p3, V first, V second)
{
    const V pairs02 = vtrn1q_f32(first, second);  // pairs 0 and 2
    const V pairs13 = vtrn2q_f32(first, second);  // pairs 1 and 3
    // In the order the x86 dialect stores them, for overlapping pointers.
    storePair(p0, pairs02);
    storePair(p1, pairs13);
    storePairHigh(p2, pairs02);
    storePairHigh(p3, pairs13);
}
inline void loadTriples(const float* p, V& x0, V& x1, V& x2)
{
    const float32x4x3_t columns = vld3q_f32(p);
    x0 = columns.val[0];
    x1 = columns.val[1];
    x2 = columns.val[2];
}
inline void storeTriples(float* p, V x0, V x1, V x2)
{
    float32x4x3_t columns;
    columns.val[0] = x0;
    columns.val[1] = x1;
    columns.val[2] = x2;
    vst3q_f32(p, columns);
}
inline V swapInPairs(V a) { return vrev64q_f32(a); }
inline V negateEvenLanes(V a)
{
    const uint32x4_t signs = {0x80000000u, 0, 0x80000000u, 0};
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), signs));
}
}  // namespace v4

// The floating-point mode hooks (see simd/float_modes.h). AArch64 keeps the
// controls in FPCR and the sticky exception flags in FPSR; a Word holds
// both.
namespace modes {
struct Word {
    uint64_t control;
    uint64_t status;
};
inline Word read()
{
    Word word;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(word.control) : : "memory");
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(word.status) : : "memory");
    return word;
}
inline void write(Word word)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(word.control) : "memory");
    __asm__ __volatile__("msr fpsr, %0" : : "r"(word.status) : "memory");
}
// Every trap disabled: invalid operation, divide by zero, overflow,
// underflow, inexact (FPCR bits 8 to 12) and input denormal (bit 15).
inline Word withExceptionsMasked(Word word)
{
    word.control &= ~uint64_t{0x9F00};
    return word;
}
// FPCR.FZ (bit 24): subnormal operands read as zero and subnormal results
// flushed to zero, for single and double precision alike, as MXCSR's two
// bits do on x86-64. Without it the engine's subnormal intermediates would
// round differently from the x86-64 build's, and faint signals would give
// other output bits.
inline Word withSubnormalsFlushed(Word word)
{
    word.control |= uint64_t{1} << 24;
    return word;
}
}  // namespace modes

}  // namespace simd
}  // namespace sorvane
