// Input side of the STFT: the input ring and the analysis step (window,
// rotate to the window's peak, forward half-bin transform).
#include <algorithm>
#include <cstddef>

#include "stft/stft.h"

namespace sorvane {

void Stft::writeInput(uint64_t channel, uint64_t offset, uint64_t count, const float* samples)
{
    const uint64_t L = inputRingLength;
    float* row = inputRing.data() + channel * L;
    const uint64_t p = (inputPos + offset) % L;
    const uint64_t first = std::min(L - p, count);
    std::copy(samples, samples + first, row + p);
    std::copy(samples + first, samples + count, row);
}

void Stft::analyse(uint64_t channel, uint64_t offset)
{
    const uint64_t L = inputRingLength;
    const uint64_t B = blockLength;
    const uint64_t N = fftSize;
    const uint64_t A = analysisPeak;
    const float* w = analysisWindow.data();
    const float* row = inputRing.data() + channel * L;

    // The newest sample of the block is offset + 1 entries before inputPos.
    // With B + offset <= L, adding 2L first keeps the difference positive: a
    // wrapped unsigned value would not reduce correctly modulo L.
    const uint64_t start = (inputPos + 2 * L - B - offset) % L;

    // Rotate left by A so that the window's peak is time 0. A component
    // centred in the window then has nearly the same phase in neighbouring
    // bins, instead of one that turns by 2 pi A / N per bin, and synthesis
    // puts time 0 back at its own peak. Samples before the peak belong at
    // negative times: the half-bin transform treats index n + N as the
    // negated sample at n, so they go to the end of the buffer negated, which
    // places them at time i - A exactly.
    //
    // The block is read in at most two contiguous runs of the ring, split
    // where it wraps past the ring's end: the same products, without a
    // modulo per sample.
    float* out = timeBuffer.data();
    uint64_t i = 0;
    while (i < B) {
        const uint64_t entry = (start + i) % L;
        // Up to the ring's end, and up to the peak for the negated part.
        const uint64_t limit = i < A ? A : B;
        const uint64_t run = std::min(limit - i, L - entry);
        const float* x = row + entry;
        if (i < A) {
            float* dst = out + (N - A + i);
            for (uint64_t k = 0; k < run; ++k)
                dst[k] = -w[i + k] * x[k];
        } else {
            float* dst = out + (i - A);
            for (uint64_t k = 0; k < run; ++k)
                dst[k] = w[i + k] * x[k];
        }
        i += run;
    }
    // Zero padding from the block's last sample up to its first (wrapped) one.
    std::fill(timeBuffer.begin() + static_cast<std::ptrdiff_t>(B - A),
              timeBuffer.begin() + static_cast<std::ptrdiff_t>(N - A), 0.0f);

    ComplexBin* spectrum = spectra.data() + channel * binCount;
    const uint64_t steps = fft.stepCount();
    for (uint64_t step = 0; step < steps; ++step) {
        fft.forward(step, timeBuffer.data(), spectrum);
    }
}

}  // namespace sorvane
