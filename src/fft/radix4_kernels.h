// Vector forms of the power-of-two engine's passes, written once over a
// small set of lane-wise operations and instantiated per instruction set by
// including this file with
//   SORVANE_KERNEL_NAMESPACE  the namespace to define them in,
//   SORVANE_KERNEL_TARGET     a function attribute enabling the instruction
//                             set (empty for the x86-64 baseline, SSE2),
//   SORVANE_KERNEL_WIDE       1 for 8-lane AVX vectors, 0 for 4-lane SSE.
//
// Every lane performs exactly the scalar pass's operations on one element:
// the same products, sums and differences in the same order, each rounded
// to single precision as the scalar instruction does (there is no fused
// multiply-add: the instruction sets used have none, and the library is
// built without contraction). The results are therefore bit-identical to
// the scalar passes; only the number of elements per instruction changes.
//
// Private to src/fft; not a header of its own right (no include guard).

namespace SORVANE_KERNEL_NAMESPACE {

#if SORVANE_KERNEL_WIDE
using V = __m256;
constexpr uint64_t kWidth = 8;
SORVANE_KERNEL_TARGET inline V load(const float* p) { return _mm256_loadu_ps(p); }
SORVANE_KERNEL_TARGET inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
SORVANE_KERNEL_TARGET inline V splat(float x) { return _mm256_set1_ps(x); }
SORVANE_KERNEL_TARGET inline V add(V a, V b) { return _mm256_add_ps(a, b); }
SORVANE_KERNEL_TARGET inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
SORVANE_KERNEL_TARGET inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
// Lane l of the result: element q of the 4-float row p + 4 * l, for q = 0..3
// (rows of the 8 groups g .. g+7 starting at p).
SORVANE_KERNEL_TARGET inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
{
    const V m0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 0)), _mm_loadu_ps(p + 16), 1);
    const V m1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 20), 1);
    const V m2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 24), 1);
    const V m3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 12)), _mm_loadu_ps(p + 28), 1);
    const V t0 = _mm256_unpacklo_ps(m0, m1);
    const V t1 = _mm256_unpackhi_ps(m0, m1);
    const V t2 = _mm256_unpacklo_ps(m2, m3);
    const V t3 = _mm256_unpackhi_ps(m2, m3);
    x0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    x1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    x2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    x3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
#else
using V = __m128;
constexpr uint64_t kWidth = 4;
SORVANE_KERNEL_TARGET inline V load(const float* p) { return _mm_loadu_ps(p); }
SORVANE_KERNEL_TARGET inline void store(float* p, V v) { _mm_storeu_ps(p, v); }
SORVANE_KERNEL_TARGET inline V splat(float x) { return _mm_set1_ps(x); }
SORVANE_KERNEL_TARGET inline V add(V a, V b) { return _mm_add_ps(a, b); }
SORVANE_KERNEL_TARGET inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
SORVANE_KERNEL_TARGET inline V mul(V a, V b) { return _mm_mul_ps(a, b); }
SORVANE_KERNEL_TARGET inline void loadTransposed(const float* p, V& x0, V& x1, V& x2, V& x3)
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
#endif

// The radix-4 butterfly on lanes, with twiddle vectors (w1 .. w3, already
// conjugated for the inverse) and the outputs in the order of the scalar
// pass.
template <bool Inverse>
SORVANE_KERNEL_TARGET inline void butterfly(V x0re, V x0im, V x1re, V x1im, V x2re, V x2im, V x3re, V x3im,
                                            V w1re, V w1im, V w2re, V w2im, V w3re, V w3im, V out[8])
{
    const V y1re = sub(mul(x1re, w1re), mul(x1im, w1im));
    const V y1im = add(mul(x1im, w1re), mul(x1re, w1im));
    const V y2re = sub(mul(x2re, w2re), mul(x2im, w2im));
    const V y2im = add(mul(x2im, w2re), mul(x2re, w2im));
    const V y3re = sub(mul(x3re, w3re), mul(x3im, w3im));
    const V y3im = add(mul(x3im, w3re), mul(x3re, w3im));

    const V are = add(x0re, y2re);
    const V aim = add(x0im, y2im);
    const V bre = sub(x0re, y2re);
    const V bim = sub(x0im, y2im);
    const V cre = add(y1re, y3re);
    const V cim = add(y1im, y3im);
    const V dre = sub(y1re, y3re);
    const V dim = sub(y1im, y3im);

    out[0] = add(are, cre);  // position g
    out[1] = add(aim, cim);
    out[4] = sub(are, cre);  // position g + 2Q
    out[5] = sub(aim, cim);
    if (Inverse) {
        out[2] = sub(bre, dim);  // g + Q: b + i*d
        out[3] = add(bim, dre);
        out[6] = add(bre, dim);  // g + 3Q: b - i*d
        out[7] = sub(bim, dre);
    } else {
        out[2] = add(bre, dim);  // g + Q: b - i*d
        out[3] = sub(bim, dre);
        out[6] = sub(bre, dim);  // g + 3Q: b + i*d
        out[7] = add(bim, dre);
    }
}

// Radix-4 pass of length L over s sequences, for s a multiple of kWidth:
// vectorised along j, the twiddles of group g broadcast to every lane.
template <bool Inverse>
SORVANE_KERNEL_TARGET void radix4Strided(const ComplexBin* twiddles, uint64_t m, uint64_t L, uint64_t s,
                                         const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    const uint64_t quarter = L / 4;
    const uint64_t r = m / L;
    for (uint64_t g = 0; g < quarter; ++g) {
        const ComplexBin t1 = twiddles[g * r];
        const ComplexBin t2 = twiddles[2 * g * r];
        const ComplexBin t3 = twiddles[3 * g * r];
        const V w1re = splat(t1.re);
        const V w1im = splat(Inverse ? -t1.im : t1.im);
        const V w2re = splat(t2.re);
        const V w2im = splat(Inverse ? -t2.im : t2.im);
        const V w3re = splat(t3.re);
        const V w3im = splat(Inverse ? -t3.im : t3.im);
        const uint64_t in0 = s * (4 * g);
        const uint64_t out0 = s * g;
        const uint64_t outQ = s * quarter;
        for (uint64_t j = 0; j < s; j += kWidth) {
            V o[8];
            butterfly<Inverse>(load(inRe + in0 + j), load(inIm + in0 + j), load(inRe + in0 + s + j),
                               load(inIm + in0 + s + j), load(inRe + in0 + 2 * s + j),
                               load(inIm + in0 + 2 * s + j), load(inRe + in0 + 3 * s + j),
                               load(inIm + in0 + 3 * s + j), w1re, w1im, w2re, w2im, w3re, w3im, o);
            store(outRe + out0 + j, o[0]);
            store(outIm + out0 + j, o[1]);
            store(outRe + out0 + outQ + j, o[2]);
            store(outIm + out0 + outQ + j, o[3]);
            store(outRe + out0 + 2 * outQ + j, o[4]);
            store(outIm + out0 + 2 * outQ + j, o[5]);
            store(outRe + out0 + 3 * outQ + j, o[6]);
            store(outIm + out0 + 3 * outQ + j, o[7]);
        }
    }
}

#if SORVANE_KERNEL_WIDE
// Lanes 0..3 = lo, lanes 4..7 = hi.
SORVANE_KERNEL_TARGET inline V pair(float lo, float hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(lo)), _mm_set1_ps(hi), 1);
}

// Lanes 0..3 = p[0..3], lanes 4..7 = p[16..19].
SORVANE_KERNEL_TARGET inline V rows(const float* p)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
}

// Radix-4 pass with stride s = 4 on 8 lanes: lanes 0..3 hold group g
// (j = 0..3), lanes 4..7 group g + 1, each with its own twiddles. The
// outputs of the two groups are adjacent, so stores stay whole.
template <bool Inverse>
SORVANE_KERNEL_TARGET void radix4Stride4(const ComplexBin* twiddles, uint64_t m, uint64_t L, const float* inRe,
                                         const float* inIm, float* outRe, float* outIm)
{
    const uint64_t quarter = L / 4;
    const uint64_t r = m / L;
    const uint64_t outQ = 4 * quarter;
    for (uint64_t g = 0; g < quarter; g += 2) {
        const ComplexBin a1 = twiddles[g * r];
        const ComplexBin a2 = twiddles[2 * g * r];
        const ComplexBin a3 = twiddles[3 * g * r];
        const ComplexBin b1 = twiddles[(g + 1) * r];
        const ComplexBin b2 = twiddles[2 * (g + 1) * r];
        const ComplexBin b3 = twiddles[3 * (g + 1) * r];
        const V w1re = pair(a1.re, b1.re);
        const V w1im = pair(Inverse ? -a1.im : a1.im, Inverse ? -b1.im : b1.im);
        const V w2re = pair(a2.re, b2.re);
        const V w2im = pair(Inverse ? -a2.im : a2.im, Inverse ? -b2.im : b2.im);
        const V w3re = pair(a3.re, b3.re);
        const V w3im = pair(Inverse ? -a3.im : a3.im, Inverse ? -b3.im : b3.im);
        // Quarter q of group g starts at 4 * (4g + q); of group g + 1, 16 later.
        const float* re = inRe + 16 * g;
        const float* im = inIm + 16 * g;
        V o[8];
        butterfly<Inverse>(rows(re), rows(im), rows(re + 4), rows(im + 4), rows(re + 8), rows(im + 8), rows(re + 12),
                           rows(im + 12), w1re, w1im, w2re, w2im, w3re, w3im, o);
        const uint64_t out0 = 4 * g;
        store(outRe + out0, o[0]);
        store(outIm + out0, o[1]);
        store(outRe + out0 + outQ, o[2]);
        store(outIm + out0 + outQ, o[3]);
        store(outRe + out0 + 2 * outQ, o[4]);
        store(outIm + out0 + 2 * outQ, o[5]);
        store(outRe + out0 + 3 * outQ, o[6]);
        store(outIm + out0 + 3 * outQ, o[7]);
    }
}
#endif

// The last pass (L = m, s = 1), vectorised across groups: the four inputs
// of group g are adjacent (in[4g + q]), so kWidth groups are loaded as
// rows and transposed; the twiddles come from the per-group tables w
// (w1re, w1im, w2re, w2im, w3re, w3im, each m/4 entries, the values of
// twiddles[g], [2g], [3g]). Requires m/4 to be a multiple of kWidth.
template <bool Inverse>
SORVANE_KERNEL_TARGET void radix4Last(const float* w, uint64_t m, const float* inRe, const float* inIm,
                                      float* outRe, float* outIm)
{
    const uint64_t quarter = m / 4;
    const float* w1re = w;
    const float* w1im = w + quarter;
    const float* w2re = w + 2 * quarter;
    const float* w2im = w + 3 * quarter;
    const float* w3re = w + 4 * quarter;
    const float* w3im = w + 5 * quarter;
    for (uint64_t g = 0; g < quarter; g += kWidth) {
        V x0re, x1re, x2re, x3re, x0im, x1im, x2im, x3im;
        loadTransposed(inRe + 4 * g, x0re, x1re, x2re, x3re);
        loadTransposed(inIm + 4 * g, x0im, x1im, x2im, x3im);
        // The conjugate's imaginary part: the sign bit flipped, exactly what
        // the scalar pass's negation does.
        V v1im = load(w1im + g);
        V v2im = load(w2im + g);
        V v3im = load(w3im + g);
        if (Inverse) {
            const V sign = splat(-0.0f);
#if SORVANE_KERNEL_WIDE
            v1im = _mm256_xor_ps(v1im, sign);
            v2im = _mm256_xor_ps(v2im, sign);
            v3im = _mm256_xor_ps(v3im, sign);
#else
            v1im = _mm_xor_ps(v1im, sign);
            v2im = _mm_xor_ps(v2im, sign);
            v3im = _mm_xor_ps(v3im, sign);
#endif
        }
        V o[8];
        butterfly<Inverse>(x0re, x0im, x1re, x1im, x2re, x2im, x3re, x3im, load(w1re + g), v1im, load(w2re + g),
                           v2im, load(w3re + g), v3im, o);
        store(outRe + g, o[0]);
        store(outIm + g, o[1]);
        store(outRe + quarter + g, o[2]);
        store(outIm + quarter + g, o[3]);
        store(outRe + 2 * quarter + g, o[4]);
        store(outIm + 2 * quarter + g, o[5]);
        store(outRe + 3 * quarter + g, o[6]);
        store(outIm + 3 * quarter + g, o[7]);
    }
}

// Radix-2 first pass (no twiddles) over s sequences, s a multiple of kWidth.
SORVANE_KERNEL_TARGET inline void radix2(uint64_t s, const float* inRe, const float* inIm, float* outRe,
                                         float* outIm)
{
    for (uint64_t j = 0; j < s; j += kWidth) {
        const V x0re = load(inRe + j);
        const V x0im = load(inIm + j);
        const V x1re = load(inRe + j + s);
        const V x1im = load(inIm + j + s);
        store(outRe + j, add(x0re, x1re));
        store(outIm + j, add(x0im, x1im));
        store(outRe + j + s, sub(x0re, x1re));
        store(outIm + j + s, sub(x0im, x1im));
    }
}

}  // namespace SORVANE_KERNEL_NAMESPACE
