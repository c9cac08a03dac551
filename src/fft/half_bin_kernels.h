// The linear stages of the half-bin real transform, written once over the
// lane operations of simd/lanes.h. Included once per lane namespace,
// inside it, with SORVANE_KERNEL_TARGET defined as the function attribute
// that enables the namespace's instruction set. Every width computes the
// bits of the 1-lane form, which is the transform's reference arithmetic.
//
// Each stage handles whole blocks of kWidth elements from `from` while the
// block ends at or before `end`, and returns where it stopped, so that a
// narrower form can finish the rest. Interleaved arrays (ComplexBin tables,
// spectra, time blocks) are passed as floats.
//
// Private to src/fft; not a header of its own right (no include guard).

struct HalfBinStages {
    // The 2 * kWidth floats from p as pairs: first and second members.
    SORVANE_KERNEL_TARGET static void loadPairs(const float* p, V& first, V& second)
    {
        const V a = load(p);
        const V b = load(p + kWidth);
        first = evens(a, b);
        second = odds(a, b);
    }

    // timeWork[j] = (x[2j] + i*x[2j+1]) * t[j].
    SORVANE_KERNEL_TARGET static uint64_t pack(const float* timeIn, const float* shift, float* timeRe, float* timeIm,
                                               uint64_t from, uint64_t end)
    {
        uint64_t j = from;
        for (; j + kWidth <= end; j += kWidth) {
            V even, odd, tRe, tIm;
            loadPairs(timeIn + 2 * j, even, odd);
            loadPairs(shift + 2 * j, tRe, tIm);
            store(timeRe + j, sub(mul(tRe, even), mul(tIm, odd)));
            store(timeIm + j, add(mul(tRe, odd), mul(tIm, even)));
        }
        return j;
    }

    // Bins k and M-1-k from freqWork[k] and freqWork[M-1-k]: E is the
    // spectrum of the even samples, O i times that of the odd samples, and
    // P = O * w adds the odd samples' phase. Lane l of a block handles
    // k + l and its mirror M-1-k-l; bin k is written before its mirror.
    SORVANE_KERNEL_TARGET static uint64_t fold(const float* freqRe, const float* freqIm, const float* w,
                                               float* spectrum, uint64_t half, uint64_t from, uint64_t end)
    {
        const V halfScale = splat(0.5f);
        uint64_t k = from;
        for (; k + kWidth <= end; k += kWidth) {
            const uint64_t low = half - k - kWidth;  // first mirror of the block, lane kWidth-1
            const V aRe = load(freqRe + k);
            const V aIm = load(freqIm + k);
            const V bRe = reversed(load(freqRe + low));
            const V bIm = reversed(load(freqIm + low));
            V wRe, wIm;
            loadPairs(w + 2 * k, wRe, wIm);
            const V eRe = mul(add(aRe, bRe), halfScale);
            const V eIm = mul(sub(aIm, bIm), halfScale);
            const V oRe = mul(sub(aRe, bRe), halfScale);
            const V oIm = mul(add(aIm, bIm), halfScale);
            const V pRe = sub(mul(oRe, wRe), mul(oIm, wIm));
            const V pIm = add(mul(wRe, oIm), mul(oRe, wIm));
            storeInterleaved(spectrum + 2 * k, add(eRe, pRe), add(pIm, eIm));
            storeInterleaved(spectrum + 2 * low, reversed(sub(eRe, pRe)), reversed(sub(pIm, eIm)));
        }
        return k;
    }

    // The fold undone, times two: from bins P = Y[k] and Q = Y[M-1-k],
    // S = 2E and D = 2P, and D * conj(w) = 2O since |w| = 1.
    SORVANE_KERNEL_TARGET static uint64_t unfold(const float* spectrum, const float* w, float* freqRe, float* freqIm,
                                                 uint64_t half, uint64_t from, uint64_t end)
    {
        uint64_t k = from;
        for (; k + kWidth <= end; k += kWidth) {
            const uint64_t low = half - k - kWidth;
            V pRe, pIm, qRe, qIm, wRe, wIm;
            loadPairs(spectrum + 2 * k, pRe, pIm);
            loadPairs(spectrum + 2 * low, qRe, qIm);
            qRe = reversed(qRe);
            qIm = reversed(qIm);
            loadPairs(w + 2 * k, wRe, wIm);
            const V sRe = add(pRe, qRe);
            const V sIm = sub(pIm, qIm);
            const V dRe = sub(pRe, qRe);
            const V dIm = add(pIm, qIm);
            const V gRe = add(mul(dIm, wIm), mul(dRe, wRe));
            const V gIm = sub(mul(dIm, wRe), mul(dRe, wIm));
            store(freqRe + k, add(gRe, sRe));
            store(freqIm + k, add(gIm, sIm));
            store(freqRe + low, reversed(sub(sRe, gRe)));
            store(freqIm + low, reversed(sub(gIm, sIm)));
        }
        return k;
    }

    // (x[2j], x[2j+1]) = the real and imaginary parts of timeWork[j] * conj(t[j]).
    SORVANE_KERNEL_TARGET static uint64_t unpack(const float* timeRe, const float* timeIm, const float* shift,
                                                 float* timeOut, uint64_t from, uint64_t end)
    {
        uint64_t j = from;
        for (; j + kWidth <= end; j += kWidth) {
            V tRe, tIm;
            loadPairs(shift + 2 * j, tRe, tIm);
            const V uRe = load(timeRe + j);
            const V uIm = load(timeIm + j);
            const V even = add(mul(uRe, tRe), mul(uIm, tIm));
            const V odd = sub(mul(tRe, uIm), mul(uRe, tIm));
            storeInterleaved(timeOut + 2 * j, even, odd);
        }
        return j;
    }
};
