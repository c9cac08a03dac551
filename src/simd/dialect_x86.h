// The x86-64 dialect of the lane vocabulary (the operations and their
// contract are listed in simd/lanes.h, which alone includes this header):
// SSE2, the baseline of every x86-64 processor, for simd::v4; AVX for
// simd::v8, built where GCC keeps the stack aligned for spilled AVX
// registers (not on Windows) and run only where the processor and the
// operating system support it; the MXCSR register for the floating-point
// mode hooks of simd/float_modes.h.
//
// SSE2 and AVX have no fused multiply-add, and the library is built without
// contraction, so each operation below is the single IEEE operation it names.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define SORVANE_SIMD_V4 1
#if !defined(_WIN32)
#  define SORVANE_SIMD_V8 1
#  define SORVANE_SIMD_V8_TARGET __attribute__((target("avx")))
#endif
#define SORVANE_SIMD_FLOAT_MODES 1

namespace sorvane {
namespace simd {

namespace v4 {
using V = __m128;
using M = __m128;
using I = __m128i;
constexpr uint64_t kWidth = 4;
inline V load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, V v) { _mm_storeu_ps(p, v); }
inline V splat(float x) { return _mm_set1_ps(x); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
inline V div(V a, V b) { return _mm_div_ps(a, b); }
inline V negate(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
inline V evens(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline V odds(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
inline V reversed(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline void storeInterleaved(float* p, V re, V im)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}
inline void transpose(V& r0, V& r1, V& r2, V& r3) { _MM_TRANSPOSE4_PS(r0, r1, r2, r3); }
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    V r0 = _mm_loadu_ps(p + 0);
    V r1 = _mm_loadu_ps(p + 4);
    V r2 = _mm_loadu_ps(p + 8);
    V r3 = _mm_loadu_ps(p + 12);
    transpose(r0, r1, r2, r3);
    x0 = r0;
    x1 = r1;
    x2 = r2;
    x3 = r3;
}

// (_mm_cmpgt_ps is a signalling comparison: it raises the invalid flag for
// NaN operands, which the entry points keep masked.)
inline M greater(V a, V b) { return _mm_cmpgt_ps(a, b); }
inline V select(M m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
inline V onlyWhere(M m, V a) { return _mm_and_ps(m, a); }
inline M nonFinite(V a)
{
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(a), exponent), exponent));
}
inline M either(M a, M b) { return _mm_or_ps(a, b); }
inline M noLanes() { return _mm_setzero_ps(); }
inline bool any(M m) { return _mm_movemask_ps(m) != 0; }

inline void floorSplit(V x, I& j, V& a)
{
    // Toward zero, 0x80000000 (INT32_MIN) for NaN and out-of-range lanes;
    // then one below for negative non-integers, where the comparison mask
    // is -1. A lane below -2^31 wraps to INT32_MAX.
    I t = _mm_cvttps_epi32(x);
    t = _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), x)));
    j = t;
    a = _mm_sub_ps(x, _mm_cvtepi32_ps(t));
}
inline bool allWithin(I j, int32_t lo, int32_t hi)
{
    const __m128i low = _mm_cmplt_epi32(j, _mm_set1_epi32(lo));
    const __m128i high = _mm_cmpgt_epi32(j, _mm_set1_epi32(hi));
    return _mm_movemask_epi8(_mm_or_si128(low, high)) == 0;
}
inline void storeInts(int32_t* p, I j) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), j); }

// These builtins make no access of a wider type, so pairs at any float
// alignment are well defined.
inline V loadPair(const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); }
inline V loadPairTwice(const float* p)
{
    const V pair = loadPair(p);
    return _mm_movelh_ps(pair, pair);
}
inline void storePair(float* p, V v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
inline void storePairHigh(float* p, V v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), v); }
inline void loadPairColumns(const float* p0, const float* p1, const float* p2, const float* p3, V& first, V& second)
{
    const V lanes01 = _mm_unpacklo_ps(loadPair(p0), loadPair(p1));  // p0[0] p1[0] p0[1] p1[1]
    const V lanes23 = _mm_unpacklo_ps(loadPair(p2), loadPair(p3));
    first = _mm_movelh_ps(lanes01, lanes23);
    second = _mm_movehl_ps(lanes23, lanes01);
}
inline void storePairColumns(float* p0, float* p1, float* p2, float* p3, V first, V second)
{
    const V low = _mm_unpacklo_ps(first, second);   // pairs 0, 1
    const V high = _mm_unpackhi_ps(first, second);  // pairs 2, 3
    storePair(p0, low);
    storePairHigh(p1, low);
    storePair(p2, high);
    storePairHigh(p3, high);
}
// The 12 floats as three vectors s0 s1 s2 = (a0 b0 c0 a1 | b1 c1 a2 b2 |
// c2 a3 b3 c3).
inline void loadTriples(const float* p, V& x0, V& x1, V& x2)
{
    const V s0 = _mm_loadu_ps(p);
    const V s1 = _mm_loadu_ps(p + 4);
    const V s2 = _mm_loadu_ps(p + 8);
    x0 = _mm_shuffle_ps(_mm_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 2, 3, 0)),
                        _mm_shuffle_ps(s1, s2, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
    x1 = _mm_shuffle_ps(_mm_shuffle_ps(s0, s1, _MM_SHUFFLE(0, 0, 1, 1)),
                        _mm_shuffle_ps(s1, s2, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    x2 = _mm_shuffle_ps(_mm_shuffle_ps(s0, s1, _MM_SHUFFLE(1, 1, 2, 2)),
                        _mm_shuffle_ps(s2, s2, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
}
inline void storeTriples(float* p, V x0, V x1, V x2)
{
    const V ab = _mm_unpacklo_ps(x0, x1);      // a0 b0 a1 b1
    const V ca = _mm_unpacklo_ps(x2, x0);      // c0 a0 c1 a1
    const V bc = _mm_unpacklo_ps(x1, x2);      // b0 c0 b1 c1
    const V abHigh = _mm_unpackhi_ps(x0, x1);  // a2 b2 a3 b3
    const V caHigh = _mm_unpackhi_ps(x2, x0);  // c2 a2 c3 a3
    const V bcHigh = _mm_unpackhi_ps(x1, x2);  // b2 c2 b3 c3
    _mm_storeu_ps(p, _mm_shuffle_ps(ab, ca, _MM_SHUFFLE(3, 0, 1, 0)));
    _mm_storeu_ps(p + 4, _mm_shuffle_ps(bc, abHigh, _MM_SHUFFLE(1, 0, 3, 2)));
    _mm_storeu_ps(p + 8, _mm_shuffle_ps(caHigh, bcHigh, _MM_SHUFFLE(3, 2, 3, 0)));
}
inline V swapInPairs(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
inline V negateEvenLanes(V a)
{
    const __m128 signs =
        _mm_castsi128_ps(_mm_setr_epi32(static_cast<int32_t>(0x80000000u), 0, static_cast<int32_t>(0x80000000u), 0));
    return _mm_xor_ps(a, signs);
}
}  // namespace v4

#if SORVANE_SIMD_V8
// Whether the processor and the operating system run AVX instructions.
inline bool v8Supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}

namespace v8 {
using V = __m256;
constexpr uint64_t kWidth = 8;
SORVANE_SIMD_V8_TARGET inline V load(const float* p) { return _mm256_loadu_ps(p); }
SORVANE_SIMD_V8_TARGET inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
SORVANE_SIMD_V8_TARGET inline V splat(float x) { return _mm256_set1_ps(x); }
SORVANE_SIMD_V8_TARGET inline V add(V a, V b) { return _mm256_add_ps(a, b); }
SORVANE_SIMD_V8_TARGET inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
SORVANE_SIMD_V8_TARGET inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
SORVANE_SIMD_V8_TARGET inline V negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
SORVANE_SIMD_V8_TARGET inline V evens(V a, V b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(2, 0, 2, 0));
}
SORVANE_SIMD_V8_TARGET inline V odds(V a, V b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(3, 1, 3, 1));
}
SORVANE_SIMD_V8_TARGET inline V reversed(V a)
{
    const V swapped = _mm256_permute2f128_ps(a, a, 0x01);
    return _mm256_shuffle_ps(swapped, swapped, _MM_SHUFFLE(0, 1, 2, 3));
}
SORVANE_SIMD_V8_TARGET inline void storeInterleaved(float* p, V re, V im)
{
    const V low = _mm256_unpacklo_ps(re, im);   // pairs 0, 1 | 4, 5
    const V high = _mm256_unpackhi_ps(re, im);  // pairs 2, 3 | 6, 7
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
}
// Lanes 0..3 = p[0..3], lanes 4..7 = p[16..19].
SORVANE_SIMD_V8_TARGET inline V rowPair(const float* p)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
}
// Lanes 0..3 = lo, lanes 4..7 = hi.
SORVANE_SIMD_V8_TARGET inline V splatPair(float lo, float hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(lo)), _mm_set1_ps(hi), 1);
}
SORVANE_SIMD_V8_TARGET inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    const V m0 = rowPair(p + 0);
    const V m1 = rowPair(p + 4);
    const V m2 = rowPair(p + 8);
    const V m3 = rowPair(p + 12);
    const V t0 = _mm256_unpacklo_ps(m0, m1);
    const V t1 = _mm256_unpackhi_ps(m0, m1);
    const V t2 = _mm256_unpacklo_ps(m2, m3);
    const V t3 = _mm256_unpackhi_ps(m2, m3);
    x0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    x1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    x2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    x3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
}  // namespace v8
#endif

// The floating-point mode hooks (see simd/float_modes.h): MXCSR holds the
// SSE unit's control bits and its sticky exception flags in one word. The
// x87 unit is left alone: nothing the library runs on x86-64 uses it.
namespace modes {
using Word = uint32_t;
inline Word read() { return _mm_getcsr(); }
inline void write(Word word) { _mm_setcsr(word); }
// Every exception (invalid, denormal operand, divide by zero, overflow,
// underflow, inexact) masked, the rest as in word.
inline Word withExceptionsMasked(Word word) { return word | 0x1F80u; }
// Subnormal results flushed to zero and subnormal operands read as zero.
inline Word withSubnormalsFlushed(Word word) { return word | 0x8040u; }
}  // namespace modes

}  // namespace simd
}  // namespace sorvane
