// Private header of the STFT layer: input and output rings, Kaiser windows
// normalised for perfect reconstruction at the interval, the analysis step
// (window, rotate to the window's peak, half-bin forward transform) and the
// synthesis step (inverse transform, un-rotate, window, overlap-add, and
// division by the accumulated window sums).
#pragma once

#include <cstdint>
#include <vector>

#include "fft/fft.h"

namespace sorvane {

// Modified Bessel function of the first kind, order zero, by its power
// series; stops once the next term is 1e-4 or less (absolute).
double besselI0(double x);

// Transform size for a block length: 4 * (power of two) * q with q in
// {1, 2, 3, 4, 5, 6, 8}, never smaller than the block.
uint64_t chooseFftSize(uint64_t blockLength);

// A cleared window-sum entry, and the floor of every prefilled one: never 0,
// so every read divides by a positive number; small enough that a position
// no block reached reads as its (zero) ring content.
constexpr float kClearedWindowSum = 1e-30f;

// All counts and ring positions are unsigned 64-bit; rings are circular.
// Channel c of a ring occupies entries c * length .. (c + 1) * length - 1.
struct Stft {
    HalfBinRealFft fft;
    uint64_t inputPos = 0;             // where the next input sample of every channel goes
    std::vector<float> inputRing;      // inChannels * inputRingLength
    uint64_t outputPos = 0;            // next output ring position to read
    std::vector<float> outputRing;     // outChannels * blockLength, overlap-add accumulator
    std::vector<float> windowSumRing;  // blockLength: window products (times fftSize) added per position
    uint64_t inChannels = 0;
    uint64_t outChannels = 0;
    uint64_t inputRingLength = 0;  // blockLength + extraInput
    uint64_t blockLength = 0;
    uint64_t fftSize = 0;
    uint64_t binCount = 0;  // fftSize / 2
    uint64_t interval = 0;  // hop between consecutive blocks
    std::vector<float> analysisWindow;
    std::vector<float> synthesisWindow;
    uint64_t analysisPeak = 0;
    uint64_t synthesisPeak = 0;
    std::vector<ComplexBin> spectra;  // max(inChannels, outChannels) rows of binCount bins
    std::vector<float> timeBuffer;    // fftSize floats of work block

    // Sizes every array and the transform; allocates. Call setInterval and
    // reset afterwards.
    void configure(uint64_t inChannelCount, uint64_t outChannelCount, uint64_t blockSize, uint64_t extraInput);
    // Sets the hop and builds both windows and their peaks. Allocates nothing.
    void setInterval(uint64_t hop);
    // Clears rings, positions and spectra, and prefills the window-sum ring
    // as if silent blocks had preceded, weighted by windowSumScale.
    void reset(float windowSumScale);

    // Stores count samples into channel's input row, offset entries after
    // inputPos. Does not move inputPos. count <= inputRingLength.
    void writeInput(uint64_t channel, uint64_t offset, uint64_t count, const float* samples);
    // Half-bin spectrum of the block whose newest sample lies `offset` samples
    // before the newest written one, with its time origin at the analysis
    // window's peak, into spectra row `channel`.
    void analyse(uint64_t channel, uint64_t offset);

    // Inverse-transforms spectra row `channel`, windows it and adds it into
    // the output ring at outputPos; channel 0 first adds the block's window
    // products into the window-sum ring. Does not move outputPos.
    void synthesise(uint64_t channel);
    void accumulateWindowSum();
    // destination[k] = output ring / window sum at outputPos + offset + k.
    void readOutput(uint64_t channel, uint64_t offset, uint64_t count, float* destination) const;
    // Clears count positions from outputPos on (window sums to kClearedWindowSum) and
    // advances outputPos by count. count <= blockLength.
    void advanceOutput(uint64_t count);
};

}  // namespace sorvane
