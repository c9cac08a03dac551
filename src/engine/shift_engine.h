// Private header of the pitch engine: the engine record, its geometry and
// configuration, the block driver and the spectral pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "stft/stft.h"

namespace sorvane {

// Per channel and bin. Current, previous and energy refer to an input bin;
// output to an output bin. The output value is the synthesis' phase memory.
struct BinState {
    float currentRe;
    float currentIm;
    float previousRe;
    float previousIm;
    float outputRe;
    float outputIm;
    float energy;
};

struct PeakPoint {
    float sourceBin;  // energy-weighted centre of a peak run, in input bins
    float targetBin;  // where the map moves it, in output bins
};

struct MapEntry {
    float sourcePosition;  // fractional input bin that output bin i receives
    float gain;            // d sourcePosition / d i
};

struct SourceBin {
    float energy;
    float re;
    float im;
};

// The most frames the library hands the block driver in one call, and the
// length of the exported layer's chunk buffers.
inline constexpr int32_t kChunkFrames = 2048;

// Block length and interval of the stream at a sample rate: 0.16 s and
// 0.01 s, each floored on its own.
struct StreamGeometry {
    int32_t blockLength;
    int32_t interval;
};

// One channel's part of passScratch: the rotated previous values
// (interleaved pairs), the energies, and the neighbour products
// z * conj(x) at the near and far distances (split).
struct PassTables {
    float* previous;
    float* energy;
    float* nearRe;
    float* nearIm;
    float* farRe;
    float* farIm;
};

// What a reset forgets (see ShiftEngine::resetStepState): the step grid, the
// switches of the current step and the mark of a step done ahead.
struct StepState {
    uint64_t framesSinceStep = ~uint64_t{0};  // all bits set: a step is due
    uint8_t freshAnalysis = 0;
    uint8_t previousAnalysed = 0;
    uint8_t mappingActive = 0;
    float timeRatio = 0.0f;
    // aheadReady: the step at input position aheadPosition was analysed,
    // with its curve, inside the last step (see ShiftEngine::workAhead).
    uint8_t aheadReady = 0;
    int32_t aheadPosition = -1;
};

// Everything processing changes in the engine, apart from the STFT's own
// rings and positions: one record, so that a copy of an engine's stream
// state is one assignment and a comparison one function that names every
// member (tests/support/engine_state.h), and a member added here can be
// missed by neither. Tables are sized by configure and keep their size.
struct StreamState {
    StepState step;
    uint64_t silentSamples = 0;
    uint8_t signalSeen = 1;
    float pitchRatio = 1.0f;
    int32_t stepInputPos = -1;
    std::vector<BinState> binStates;
    std::vector<PeakPoint> peakPoints;
    std::vector<float> rawEnergy;
    std::vector<float> smoothedEnergy;
    std::vector<MapEntry> frequencyMap;
    std::vector<SourceBin> sourceBins;
    std::mt19937 random;
    uint64_t spectralSliceCount = 0;
    float smootherState = 0.0f;
    // Working tables of the fused resampling and phase locking,
    // kPassScratchPerBin floats per channel and bin (see PassTables).
    std::vector<float> passScratch;
    // The work done ahead (see ShiftEngine::workAhead): the spectra of the
    // step at step.aheadPosition and the smoother's final state on its curve.
    float aheadSmootherState = 0.0f;
    std::vector<ComplexBin> aheadSpectra;
};

// What computeEnergies and loadCurrentWithEnergies do with rawEnergy: sum
// every channel's energies into it, or leave it as it is.
enum class RawEnergy : uint8_t { Summed, Untouched };

// Whether loadCurrentBin also writes the energies' compact copy (the fused
// pass's PassTables::energy).
enum class CompactEnergies : uint8_t { Written, Skipped };

// Whether the fused phase locking runs the next step's smoothing sweeps
// beside its own loop (work done ahead) or runs alone.
enum class NextCurve : uint8_t { SmoothedAlongside, NotPrepared };

// The engine is its configuration (the STFT, the channel and bin counts,
// the tabulated rotation) plus its StreamState, whose members it reads and
// writes as its own.
class ShiftEngine : public StreamState {
public:
    // The geometry the library configures for a sample rate, the one place
    // it is derived.
    static StreamGeometry geometryFor(int32_t sampleRate)
    {
        return StreamGeometry{static_cast<int32_t>(static_cast<double>(sampleRate) * 0.16),
                              static_cast<int32_t>(static_cast<double>(sampleRate) * 0.01)};
    }

    ShiftEngine();
    ShiftEngine(const ShiftEngine&) = delete;
    ShiftEngine& operator=(const ShiftEngine&) = delete;

    // Sizes every table for the stream and marks a step as due. The library
    // calls it once, right after construction, with geometryFor(rate); a
    // later call re-sizes everything but leaves the driver's counters
    // (stepInputPos, the silence count) as they are. Allocates; throws
    // std::bad_alloc / std::length_error.
    void configure(int32_t channelCount, int32_t blockLength, int32_t interval);

    // Delay in frames from input to output: blockLength - analysisPeak +
    // synthesisPeak (equal to the block length with the engine's windows).
    int32_t latency() const;

    // The block driver: turns one chunk of planar input into as many frames
    // of planar output. One list entry per channel. Allocates nothing.
    void process(const float* const* inputs, int32_t inputFrames, float* const* outputs, int32_t outputFrames);

    // Runs slice `slice` of the current step's spectral pass; an index at or
    // beyond spectralSliceCount does nothing.
    void processSpectrum(uint64_t slice);

    // Configuration, in declaration order (the stream state is the base
    // record). Tests read and set both directly.
    Stft stft;
    std::vector<float> inputScratch;
    int32_t channels = 0;
    int32_t bins = 0;
    // rotateChannel's turn for every bin, e^(i*theta(k)) as its running
    // rotation produces it, tabulated at configuration.
    std::vector<ComplexBin> rotationTurns;
    // Floats per channel and bin of passScratch (see PassTables).
    static constexpr size_t kPassScratchPerBin = 7;

    // The STFT's overlap, N / H in single precision, and its nearest whole
    // number: the bin distance whose nominal phase advance per interval is
    // closest to a whole turn.
    float overlapRatio() const { return static_cast<float>(stft.fftSize) / static_cast<float>(stft.interval); }
    int32_t overlapBins() const { return static_cast<int32_t>(std::round(overlapRatio())); }

    // The energy smoother's coefficient: its pole follows the overlap so that
    // the curve spans about one main lobe.
    float smoothingCoefficient() const { return 1.0f / (0.5f * overlapRatio() + 1.0f); }

    // step.timeRatio, at least 0.5 (a NaN ratio counts as 0.5): the step
    // distance whenever it is 2 or less, so that nothing is drawn.
    float boundedTimeRatio() const { return step.timeRatio > 0.5f ? step.timeRatio : 0.5f; }

    // The slice groups of one step's pass, in processSpectrum's order: with a
    // fresh analysis one rotation slice per channel; with the map active the
    // curve (energies, two smoothing slices, peaks); the map; one resampling
    // slice per channel; the phase locking in eight bin ranges; with a fresh
    // analysis the keep-current slice.
    static constexpr uint64_t kCurveSlices = 4;
    static constexpr uint64_t kMapSlices = 1;
    static constexpr uint64_t kLockSlices = 8;
    static constexpr uint64_t kKeepSlices = 1;

    // Vector width of the transforms and of the spectral pass, capped at
    // what the processor runs: 0 runs every scalar form, 4 the simd::v4
    // forms, 8 also the simd::v8 transforms (the pass's vector forms are 4
    // lanes wide). Every width gives the same bits; the library runs the
    // widest, tests force the others. Call after configure.
    void setVectorWidth(uint32_t width) { stft.fft.setVectorWidth(width); }
    // Whether the pass runs its 4-lane forms (where the target has them).
    bool vectorPass() const { return stft.fft.vectorWidth() >= 4; }

    // Spectral pass pieces, public so that tests can drive them on
    // constructed tables.
    void computeEnergies(RawEnergy raw);
    void smoothEnergies();
    void findPeaks();
    void buildFrequencyMap();
    void identityMap();
    void rotateChannel(int32_t channel);
    void resampleChannel(int32_t channel);
    void lockPhases(int32_t first, int32_t end);
    // The step distance of the phase locking's next neighbour term (draws
    // from the generator when timeRatio is above 2).
    float drawStepDistance();
    void keepCurrentAsPrevious();

    // The whole pass of one step, with the same results as processSpectrum
    // for every slice in order, but arranged for speed (see the definition).
    // With a fresh analysis the step's current values are still only in the
    // STFT's spectra and the pass copies them into binStates itself; at the
    // end it has copied the output values into the spectra for synthesis.
    // Returns whether all of them and every source energy are finite.
    bool runSpectralPass();

    // When one call holds two steps, the second step's analysis and its
    // four smoothing sweeps depend only on input already present, and run
    // inside the first step's phase locking (two independent dependency
    // chains side by side). step.aheadReady: aheadSpectra holds the analysis
    // of the step at input position step.aheadPosition, rawEnergy its energies,
    // smoothedEnergy its finished curve and aheadSmootherState the
    // smoother's final state; the compact energy tables hold its per-channel
    // energies. The results are those of running the step on its own.
    // workAhead = false turns this off (tests compare the two).
    bool workAhead = true;

private:
    PassTables passTables(int32_t channel)
    {
        const auto stride = static_cast<size_t>(bins);
        float* base = passScratch.data() + static_cast<size_t>(channel) * kPassScratchPerBin * stride;
        return PassTables{
            base, base + 2 * stride, base + 3 * stride, base + 4 * stride, base + 5 * stride, base + 6 * stride};
    }

    void buildRotationTurns();
    void rotateBins(int32_t channel, int32_t first, int32_t end);
    float loadCurrentBin(size_t bin, CompactEnergies compact);
    void loadCurrentWithEnergies(RawEnergy raw);
    void smoothWithSideWork();
    float sweepLoadingCurrent(float state, float coefficient);
    float sweepRotating(float state, float coefficient);
    float sweepKeepingPrevious(float state, float coefficient);
    float sweepFindingPeaks(float state, float coefficient);
    bool canFuseResampleAndLock() const;
    void prepareCompactTables();
    bool resampleAndLockPhases();
    // The fused phase locking over every bin; returns whether every output
    // value it publishes into the spectra is finite.
    bool lockPhasesFused(NextCurve nextCurve);
    bool publishOutputs();
    NextCurve prepareAhead();
    void aheadSideWork();
    // Forgets the step state (step = StepState{}): a step is due at the next
    // frame, the per-step switches are clear, no work done ahead is pending,
    // and the phase memory (every BinState field) is zero. Configuration and
    // the silence bypass both start from here.
    void resetStepState();
    void feedInput(const float* const* inputs, int32_t& fed, int32_t position);
    void runStep(const float* const* inputs, int32_t& fed, int32_t position, int32_t nextPosition);
    void setStepSwitches(int32_t advance);
    void analyseStep(int32_t position);
    void planAhead(const float* const* inputs, int32_t& fed, int32_t position, int32_t nextPosition);

    // The step planned ahead during the current step (-1: none), with the
    // call's input and feed position, set by runStep for prepareAhead.
    int32_t aheadTarget = -1;
    const float* const* aheadInputs = nullptr;
    int32_t* aheadFed = nullptr;
};

}  // namespace sorvane
