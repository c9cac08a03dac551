// Output side of the STFT: inverse transform, un-rotation, synthesis window,
// overlap-add into the output ring, and reading through the window sums.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "stft/stft.h"

namespace sorvane {

void Stft::accumulateWindowSum()
{
    const uint64_t B = blockLength;
    const uint64_t O = outputPos;
    // Synthesis index i carries the sample that analysis saw at index i - d:
    // both windows are aligned at their peaks. Where one of them does not
    // exist for a given i, the block contributes nothing there.
    const int32_t d = static_cast<int32_t>(synthesisPeak) - static_cast<int32_t>(analysisPeak);
    const int64_t first = d > 0 ? d : 0;
    const int64_t end = d < 0 ? static_cast<int64_t>(B) + d : static_cast<int64_t>(B);
    // The transform pair returns N times its input; folding N into the sums
    // lets readOutput undo the windows and that scale with one division.
    const float scale = static_cast<float>(fftSize);
    int64_t i = first;
    while (i < end) {
        const uint64_t p = (O + static_cast<uint64_t>(i)) % B;
        const int64_t run = std::min<int64_t>(end - i, static_cast<int64_t>(B - p));
        float* sum = windowSumRing.data() + p;
        const float* ws = synthesisWindow.data() + i;
        const float* wa = analysisWindow.data() + (i - d);
        for (int64_t k = 0; k < run; ++k)
            sum[k] += (ws[k] * wa[k]) * scale;
        i += run;
    }
}

void Stft::synthesise(uint64_t channel)
{
    // The window sums are shared by all channels; count each block once.
    if (channel == 0) {
        accumulateWindowSum();
    }

    const ComplexBin* spectrum = spectra.data() + channel * binCount;
    const uint64_t steps = fft.stepCount();
    for (uint64_t step = 0; step < steps; ++step) {
        fft.inverse(step, spectrum, timeBuffer.data());
    }

    const uint64_t B = blockLength;
    const uint64_t N = fftSize;
    const uint64_t S = synthesisPeak;
    const uint64_t O = outputPos;
    const float* w = synthesisWindow.data();
    float* row = outputRing.data() + channel * B;

    // Sample 0 of the inverse is the synthesis window's peak. By the
    // transform's anti-periodicity the S block positions before the peak come
    // out negated at the end of the buffer (N - S .. N - 1), so they are
    // negated back. Samples B - S .. N - S - 1 are the padding region and are
    // dropped.
    //
    // The ring is covered in at most two contiguous runs per part, split
    // where it wraps: the same multiply-adds without a modulo per sample.
    uint64_t j = 0;
    while (j < B) {
        const uint64_t p = (O + j) % B;
        const uint64_t limit = j < S ? S : B;
        const uint64_t run = std::min(limit - j, B - p);
        float* dst = row + p;
        if (j < S) {
            const float* src = timeBuffer.data() + (N - S + j);
            for (uint64_t k = 0; k < run; ++k)
                dst[k] = -w[j + k] * src[k] + dst[k];
        } else {
            const float* src = timeBuffer.data() + (j - S);
            for (uint64_t k = 0; k < run; ++k)
                dst[k] = w[j + k] * src[k] + dst[k];
        }
        j += run;
    }
}

void Stft::readOutput(uint64_t channel, uint64_t offset, uint64_t count, float* destination) const
{
    const uint64_t B = blockLength;
    const float* row = outputRing.data() + channel * B;
    const float* sums = windowSumRing.data();
    // At most two contiguous runs of the ring (count <= B).
    uint64_t k = 0;
    while (k < count) {
        const uint64_t p = (outputPos + offset + k) % B;
        const uint64_t run = std::min(count - k, B - p);
        for (uint64_t e = 0; e < run; ++e)
            destination[k + e] = row[p + e] / sums[p + e];
        k += run;
    }
}

void Stft::advanceOutput(uint64_t count)
{
    const uint64_t B = blockLength;
    // Once read, a position belongs to the ring's next cycle: every block
    // added from now on that covers it is read there one ring length later,
    // so it restarts from silence and a cleared window sum.
    uint64_t k = 0;
    while (k < count) {
        const uint64_t p = (outputPos + k) % B;
        const uint64_t run = std::min(count - k, B - p);
        for (uint64_t c = 0; c < outChannels; ++c)
            std::fill_n(outputRing.begin() + static_cast<std::ptrdiff_t>(c * B + p), run, 0.0f);
        std::fill_n(windowSumRing.begin() + static_cast<std::ptrdiff_t>(p), run, kClearedWindowSum);
        k += run;
    }
    outputPos = (outputPos + count) % B;
}

}  // namespace sorvane
