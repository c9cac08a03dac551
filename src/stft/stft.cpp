// STFT geometry: the transform-size rule, configuration (the only place the
// layer allocates) and the reset that starts the rings in a steady state.
#include "stft/stft.h"

#include <algorithm>

namespace sorvane {

uint64_t chooseFftSize(uint64_t blockLength)
{
    // Work in quarters of the block: N = 4 * c * q keeps N / 2 even, so the
    // half-size complex transform always has a power-of-two part.
    const uint64_t b = (((blockLength + 1) / 2) + 1) / 2;  // ceil(blockLength / 4)

    // Up to b = 16, c is the power of two not below b and q = 1. Beyond, c
    // starts at 16 and doubles only while q = ceil(b / c) would exceed 8, so
    // large blocks take their size from the finer steps 5, 6, 8 between
    // powers of two instead of a whole doubling.
    uint64_t c = 1;
    while (c < b) {
        c *= 2;
        if (c >= 16) {
            break;
        }
    }
    while (8 * c < b) {
        c *= 2;
    }

    uint64_t q = (b + c - 1) / c;  // ceil(b / c), 1 .. 8
    // N / 2 = 2 * c * q; a factor 7 has no radix pass, so round 7 up to 8.
    if (q == 7) {
        q = 8;
    }
    return 4 * c * q;
}

void Stft::configure(uint64_t inChannelCount, uint64_t outChannelCount, uint64_t blockSize, uint64_t extraInput)
{
    inChannels = inChannelCount;
    outChannels = outChannelCount;
    blockLength = blockSize;

    fftSize = chooseFftSize(blockLength);
    fft.resize(fftSize);

    inputRingLength = blockLength + extraInput;
    binCount = fftSize / 2;

    // assign() rather than resize(): every entry starts at 0 even if the
    // record is configured a second time.
    inputRing.assign(inputRingLength * inChannels, 0.0f);
    outputRing.assign(blockLength * outChannels, 0.0f);
    windowSumRing.assign(blockLength, 0.0f);
    spectra.assign(std::max(inChannels, outChannels) * binCount, ComplexBin{0.0f, 0.0f});
    timeBuffer.assign(fftSize, 0.0f);
    analysisWindow.assign(blockLength, 0.0f);
    synthesisWindow.assign(blockLength, 0.0f);
}

void Stft::reset(float windowSumScale)
{
    // The ring is silent, so the start only fixes where the history lies:
    // one block in, the block analysed after a first feed of k samples reads
    // entries k .. blockLength + k - 1 without wrapping.
    inputPos = blockLength;
    outputPos = 0;

    std::fill(inputRing.begin(), inputRing.end(), 0.0f);
    std::fill(outputRing.begin(), outputRing.end(), 0.0f);
    std::fill(spectra.begin(), spectra.end(), ComplexBin{0.0f, 0.0f});
    std::fill(windowSumRing.begin(), windowSumRing.end(), 0.0f);

    // One block's window products at position 0 ...
    accumulateWindowSum();

    // ... folded so that entry i also holds what blocks started 1, 2, ...
    // intervals before position 0 would have left there. Running downward
    // lets each entry pick up the already-folded total one interval later.
    if (blockLength > interval) {
        for (uint64_t i = blockLength - interval; i-- > 0;) {
            windowSumRing[i] = windowSumRing[i + interval] + windowSumRing[i];
        }
    }

    // Those earlier blocks never happened: they contribute silence to the
    // output ring and only a weighted share of their window sums. Without the
    // share, the first output samples would be divided by the tail products
    // of the one or two real blocks present (down to about 1e-10 * fftSize),
    // and anything there that does not cancel, as after a spectral change,
    // would be amplified enormously. The weight (the engine passes 0.1)
    // bounds that gain; the floor keeps every division positive.
    for (float& sum : windowSumRing) {
        sum = sum * windowSumScale + kClearedWindowSum;
    }

    // The first real block is synthesised at outputPos = interval. Positions
    // 0 .. interval - 1 are read last in the ring's first cycle, by when every
    // block covering them is a real one; a prefill there would count those
    // blocks twice, so they start cleared.
    advanceOutput(interval);
}

}  // namespace sorvane
