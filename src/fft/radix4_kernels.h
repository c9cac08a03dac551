// The power-of-two engine's passes, written once over the lane operations of
// simd/lanes.h. Included once per lane namespace, inside it, with
// SORVANE_KERNEL_TARGET defined as the function attribute that enables the
// namespace's instruction set (empty for the scalar and v4 forms). Every
// width computes the bits of the 1-lane form.
//
// Private to src/fft; not a header of its own right (no include guard).

// The radix-4 butterfly on lanes, with the twiddles w1 .. w3 (already
// conjugated for the inverse). Outputs, real then imaginary: position g,
// g + Q, g + 2Q, g + 3Q of the pass.
template <bool Inverse>
SORVANE_KERNEL_TARGET inline void butterfly(V x0re, V x0im, V x1re, V x1im, V x2re, V x2im, V x3re, V x3im, V w1re,
                                            V w1im, V w2re, V w2im, V w3re, V w3im, V out[8])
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

    out[0] = add(are, cre);
    out[1] = add(aim, cim);
    out[4] = sub(are, cre);
    out[5] = sub(aim, cim);
    // b - i*d = (b.re + d.im, b.im - d.re); b + i*d = (b.re - d.im, b.im + d.re).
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

// Stores the butterfly's outputs at out + base, the four quarters `quarter`
// floats apart.
SORVANE_KERNEL_TARGET inline void storeQuarters(float* outRe, float* outIm, uint64_t base, uint64_t quarter,
                                                const V o[8])
{
    store(outRe + base, o[0]);
    store(outIm + base, o[1]);
    store(outRe + base + quarter, o[2]);
    store(outIm + base + quarter, o[3]);
    store(outRe + base + 2 * quarter, o[4]);
    store(outIm + base + 2 * quarter, o[5]);
    store(outRe + base + 3 * quarter, o[6]);
    store(outIm + base + 3 * quarter, o[7]);
}

// Length-L radix-4 pass over s interleaved sequences, s a multiple of
// kWidth: combines the quarter-length transforms at in[s*(4g + q) + j] into
// the length-L transform at out[s*(g + q*L/4) + j]. The forward twiddle of
// quarter q in group g, exp(-2*pi*i*q*g/L), is entry q*g*(m/L) of the
// engine's table of exp(-2*pi*i*k/m); the largest index read,
// 3*(L/4 - 1)*(m/L), stays below its floor(3m/4) entries. Vectorised along
// j, the group's twiddles broadcast to every lane.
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
        // Negating the imaginary part gives exactly the conjugate product.
        const V w1re = splat(t1.re);
        const V w1im = splat(Inverse ? -t1.im : t1.im);
        const V w2re = splat(t2.re);
        const V w2im = splat(Inverse ? -t2.im : t2.im);
        const V w3re = splat(t3.re);
        const V w3im = splat(Inverse ? -t3.im : t3.im);
        const uint64_t in0 = s * (4 * g);
        for (uint64_t j = 0; j < s; j += kWidth) {
            V o[8];
            butterfly<Inverse>(load(inRe + in0 + j), load(inIm + in0 + j), load(inRe + in0 + s + j),
                               load(inIm + in0 + s + j), load(inRe + in0 + 2 * s + j), load(inIm + in0 + 2 * s + j),
                               load(inRe + in0 + 3 * s + j), load(inIm + in0 + 3 * s + j), w1re, w1im, w2re, w2im, w3re,
                               w3im, o);
            storeQuarters(outRe, outIm, s * g + j, s * quarter, o);
        }
    }
}

// The last pass (L = m, s = 1), vectorised across groups: the four inputs
// of group g are adjacent (in[4g + q]), so kWidth groups are loaded as rows
// and transposed. The twiddles come from the per-group tables w (w1re,
// w1im, w2re, w2im, w3re, w3im, m/4 entries each: twiddles[g], [2g], [3g]).
// Requires m/4 to be a multiple of kWidth.
template <bool Inverse>
SORVANE_KERNEL_TARGET void radix4Last(const float* w, uint64_t m, const float* inRe, const float* inIm, float* outRe,
                                      float* outIm)
{
    const uint64_t quarter = m / 4;
    for (uint64_t g = 0; g < quarter; g += kWidth) {
        V x0re, x1re, x2re, x3re, x0im, x1im, x2im, x3im;
        loadTransposed(inRe + 4 * g, x0re, x1re, x2re, x3re);
        loadTransposed(inIm + 4 * g, x0im, x1im, x2im, x3im);
        // The conjugate's imaginary part: the sign flipped, exactly what
        // the strided pass's negation does.
        const V w1im = load(w + quarter + g);
        const V w2im = load(w + 3 * quarter + g);
        const V w3im = load(w + 5 * quarter + g);
        V o[8];
        butterfly<Inverse>(x0re, x0im, x1re, x1im, x2re, x2im, x3re, x3im, load(w + g), Inverse ? negate(w1im) : w1im,
                           load(w + 2 * quarter + g), Inverse ? negate(w2im) : w2im, load(w + 4 * quarter + g),
                           Inverse ? negate(w3im) : w3im, o);
        storeQuarters(outRe, outIm, g, quarter, o);
    }
}

// Radix-2 first pass (no twiddles, its own inverse) over s sequences, s a
// multiple of kWidth.
SORVANE_KERNEL_TARGET inline void radix2(uint64_t s, const float* inRe, const float* inIm, float* outRe, float* outIm)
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
