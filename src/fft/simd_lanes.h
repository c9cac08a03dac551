// Lane types of the vector kernels and the platform guard they sit behind.
//
// SORVANE_SIMD_X86 is 1 on x86-64 with GCC or Clang, where SSE2 (4 floats)
// is the baseline instruction set, and 0 elsewhere; SORVANE_SIMD_AVX is 1
// where 8-float AVX kernels may also be built (not on Windows, where GCC
// does not keep the stack aligned for spilled AVX registers). AVX code is
// compiled with SORVANE_SIMD_AVX_TARGET and only run after
// simd::avxSupported() has said yes.
//
// Each namespace simd::scalar (1 lane), simd::sse (4) and simd::avx (8)
// offers the same small set of operations on its type V. A kernel written
// once over these operations and compiled for each namespace performs, in
// every lane, the same single-precision operations in the same order as the
// 1-lane form; nothing here fuses or reorders arithmetic (the instruction
// sets used have no fused multiply-add, and the library is built without
// contraction), so every width gives the same bits. The shuffles only move
// values.
#pragma once

#include <cstdint>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#  define SORVANE_SIMD_X86 1
#  include <immintrin.h>
#  if !defined(_WIN32)
#    define SORVANE_SIMD_AVX 1
#    define SORVANE_SIMD_AVX_TARGET __attribute__((target("avx")))
#  else
#    define SORVANE_SIMD_AVX 0
#  endif
#else
#  define SORVANE_SIMD_X86 0
#  define SORVANE_SIMD_AVX 0
#endif

namespace sorvane {
namespace simd {

// Whether the processor and the operating system run AVX instructions.
inline bool avxSupported()
{
#if SORVANE_SIMD_AVX
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
#else
    return false;
#endif
}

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
// De-interleaving of the 2 * kWidth floats a, then b: first / second
// members of each pair.
inline V evens(V a, V) { return a; }
inline V odds(V, V b) { return b; }
// The lanes in reverse order.
inline V reversed(V a) { return a; }
// Stores (re[l], im[l]) pairs: 2 * kWidth floats from p.
inline void storeInterleaved(float* p, V re, V im)
{
    p[0] = re;
    p[1] = im;
}
// Lane l of xq: element q of the 4-float row p + 4 * l.
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    x0 = p[0];
    x1 = p[1];
    x2 = p[2];
    x3 = p[3];
}
}  // namespace scalar

#if SORVANE_SIMD_X86
namespace sse {
using V = __m128;
constexpr uint64_t kWidth = 4;
inline V load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, V v) { _mm_storeu_ps(p, v); }
inline V splat(float x) { return _mm_set1_ps(x); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
// Flips the sign bit, as the scalar negation does.
inline V negate(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
inline V evens(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline V odds(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
inline V reversed(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline void storeInterleaved(float* p, V re, V im)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}
// Two adjacent floats (a re, im pair, at any float alignment) into the low
// half of a vector, and the low or high half back into such a pair. These
// builtins make no access of a wider type, so unaligned pairs are well
// defined.
inline V loadPair(const float* p) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)); }
inline void storePair(float* p, V v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
inline void storePairHigh(float* p, V v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), v); }
inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    V r0 = _mm_loadu_ps(p + 0);
    V r1 = _mm_loadu_ps(p + 4);
    V r2 = _mm_loadu_ps(p + 8);
    V r3 = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x0 = r0;
    x1 = r1;
    x2 = r2;
    x3 = r3;
}
}  // namespace sse
#endif

#if SORVANE_SIMD_AVX
namespace avx {
using V = __m256;
constexpr uint64_t kWidth = 8;
SORVANE_SIMD_AVX_TARGET inline V load(const float* p) { return _mm256_loadu_ps(p); }
SORVANE_SIMD_AVX_TARGET inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
SORVANE_SIMD_AVX_TARGET inline V splat(float x) { return _mm256_set1_ps(x); }
SORVANE_SIMD_AVX_TARGET inline V add(V a, V b) { return _mm256_add_ps(a, b); }
SORVANE_SIMD_AVX_TARGET inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
SORVANE_SIMD_AVX_TARGET inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
SORVANE_SIMD_AVX_TARGET inline V negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
SORVANE_SIMD_AVX_TARGET inline V evens(V a, V b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(2, 0, 2, 0));
}
SORVANE_SIMD_AVX_TARGET inline V odds(V a, V b)
{
    return _mm256_shuffle_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31),
                             _MM_SHUFFLE(3, 1, 3, 1));
}
SORVANE_SIMD_AVX_TARGET inline V reversed(V a)
{
    const V swapped = _mm256_permute2f128_ps(a, a, 0x01);
    return _mm256_shuffle_ps(swapped, swapped, _MM_SHUFFLE(0, 1, 2, 3));
}
SORVANE_SIMD_AVX_TARGET inline void storeInterleaved(float* p, V re, V im)
{
    const V low = _mm256_unpacklo_ps(re, im);   // pairs 0, 1 | 4, 5
    const V high = _mm256_unpackhi_ps(re, im);  // pairs 2, 3 | 6, 7
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
}
// Lanes 0..3 = p[0..3], lanes 4..7 = p[16..19].
SORVANE_SIMD_AVX_TARGET inline V rowPair(const float* p)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
}
// Lanes 0..3 = lo, lanes 4..7 = hi.
SORVANE_SIMD_AVX_TARGET inline V splatPair(float lo, float hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(lo)), _mm_set1_ps(hi), 1);
}
SORVANE_SIMD_AVX_TARGET inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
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
}  // namespace avx
#endif

}  // namespace simd
}  // namespace sorvane
