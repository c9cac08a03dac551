// Benchmark support: the generated test material and one streaming interface
// over Sorvane and the peer pitch shifters (Rubber Band R3 and R2 in
// real-time mode, SoundTouch), so that every shifter is driven the same way:
// interleaved float blocks in, whatever output is ready out.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvane.h"

#if SORVANE_BENCH_HAVE_RUBBERBAND
#  include <rubberband/RubberBandStretcher.h>
#endif
#if SORVANE_BENCH_HAVE_SOUNDTOUCH
#  include <soundtouch/SoundTouch.h>
#endif

namespace sorvane_bench {

constexpr double kTwoPi = 6.283185307179586;

// Deterministic white noise in [-1, 1) from an index and a stream number.
inline double noise(uint64_t index, uint64_t stream)
{
    uint64_t x = index * 0x9E3779B97F4A7C15ull + (stream + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// How one piece of music-like material differs from the default: every
// frequency times `transpose`, a note every `note` seconds, the chord
// sequence started `barOffset` chords later, and the noise streams of the
// hi-hat and of the noise floor (the floor of channel c uses
// floorStream + c).
struct MusicVariant {
    double transpose = 1.0;
    double note = 0.5;
    int barOffset = 0;
    uint64_t hatStream = 99;
    uint64_t floorStream = 0;
};

// Music-like material: a bass line and a three-note chord of harmonic tones
// that change every note (half a second by default), with decaying note
// envelopes, a light hi-hat of filtered noise bursts on the eighths, and a
// little stereo spread. About -14 dBFS RMS, peaks below 0.7.
inline std::vector<float> musicLike(int32_t rate, int32_t channels, double seconds,
                                    const MusicVariant& variant = MusicVariant{})
{
    const auto frames = static_cast<int64_t>(seconds * rate);
    std::vector<float> out(static_cast<size_t>(frames * channels));
    const double chords[4][3] = {
        {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
    const double bass[4] = {65.41, 55.00, 87.31, 98.00};
    const double transpose = variant.transpose;
    const double note = variant.note;
    double hat = 0.0;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int bar = (static_cast<int>(t / note) + variant.barOffset) % 4;
        const double sinceNote = std::fmod(t, note);
        const double env = std::exp(-3.0 * sinceNote) * std::min(1.0, sinceNote * 200.0);
        const double eighth = std::fmod(t, note / 4);
        const double hatNoise = noise(static_cast<uint64_t>(i), variant.hatStream);
        hat = 0.6 * hat + 0.4 * hatNoise;
        const double hatEnv = std::exp(-eighth * 80.0) * 0.05;
        for (int32_t c = 0; c < channels; ++c) {
            double v = 0.0;
            for (int n = 0; n < 3; ++n) {
                const double f = chords[bar][n] * transpose * (1.0 + 0.001 * c);
                for (int h = 1; h <= 8 && f * h < 0.45 * rate; ++h)
                    v += (0.06 / h) * std::sin(kTwoPi * f * h * t + 0.5 * n + 0.3 * h * c);
            }
            for (int h = 1; h <= 6; ++h)
                v += (0.12 / (h * h)) * std::sin(kTwoPi * bass[bar] * transpose * h * t);
            v = v * env + hatEnv * (hatNoise - hat) +
                0.002 * noise(static_cast<uint64_t>(i), variant.floorStream + static_cast<uint64_t>(c));
            out[static_cast<size_t>(i * channels + c)] = static_cast<float>(v);
        }
    }
    return out;
}

// Host blocks cut from a piece of material, looped: each next() returns the
// following `block` frames, starting over when fewer than that remain.
class LoopedBlocks {
public:
    LoopedBlocks(const std::vector<float>& samples, int32_t channels, int32_t block)
        : samples_(samples), channels_(channels), block_(block),
          frames_(static_cast<int64_t>(samples.size()) / channels)
    {}
    const float* next()
    {
        if (pos_ + block_ > frames_)
            pos_ = 0;
        const float* p = samples_.data() + pos_ * channels_;
        pos_ += block_;
        return p;
    }

private:
    const std::vector<float>& samples_;
    int32_t channels_;
    int32_t block_;
    int64_t frames_;
    int64_t pos_ = 0;
};

// One streaming pitch shifter. process() takes `frames` interleaved frames
// and appends every output frame that is ready to `out` (which it resizes);
// latency() is the delay, in frames, from an input frame to the output frame
// that carries it, counting output as appended.
class Shifter {
public:
    virtual ~Shifter() = default;
    virtual void process(const float* in, int32_t frames, std::vector<float>& out) = 0;
    virtual int64_t latency() const = 0;
    // Frames of silence the shifter wants before the material (0 for most).
    virtual int64_t startPad() const { return 0; }
};

class SorvaneShifter : public Shifter {
public:
    SorvaneShifter(int32_t rate, int32_t channels, double semitones)
        : instance_(pc_create(rate, channels)), channels_(channels), semitones_(semitones)
    {}
    ~SorvaneShifter() override { pc_destroy(instance_); }
    bool valid() const { return instance_ != nullptr; }
    void process(const float* in, int32_t frames, std::vector<float>& out) override
    {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(frames) * static_cast<size_t>(channels_));
        pc_process(instance_, in, out.data() + at, frames, semitones_, 0, 1.0f);
    }
    // Direct call for timing loops: writes exactly `frames` frames.
    void processInto(const float* in, float* out, int32_t frames)
    {
        pc_process(instance_, in, out, frames, semitones_, 0, 1.0f);
    }
    int64_t latency() const override { return pc_latency(instance_); }

private:
    PcInstance* instance_;
    int32_t channels_;
    double semitones_;
};

#if SORVANE_BENCH_HAVE_RUBBERBAND
// Rubber Band in real-time mode, one thread, R3 ("finer") or R2 ("faster").
// Its planar interface is fed through de-interleaving buffers sized once.
class RubberBandShifter : public Shifter {
public:
    RubberBandShifter(int32_t rate, int32_t channels, double semitones, bool r3, int32_t maxBlock)
        : channels_(channels), stretcher_(static_cast<size_t>(rate), static_cast<size_t>(channels),
                                          RubberBand::RubberBandStretcher::OptionProcessRealTime |
                                              RubberBand::RubberBandStretcher::OptionThreadingNever |
                                              (r3 ? RubberBand::RubberBandStretcher::OptionEngineFiner
                                                  : RubberBand::RubberBandStretcher::OptionEngineFaster),
                                          1.0, std::pow(2.0, semitones / 12.0))
    {
        stretcher_.setMaxProcessSize(static_cast<size_t>(maxBlock));
        planarIn_.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(maxBlock)));
        planarOut_.assign(static_cast<size_t>(channels), std::vector<float>(kOutChunk));
        for (int32_t c = 0; c < channels; ++c) {
            inPtr_[c] = planarIn_[static_cast<size_t>(c)].data();
            outPtr_[c] = planarOut_[static_cast<size_t>(c)].data();
        }
    }
    void process(const float* in, int32_t frames, std::vector<float>& out) override
    {
        for (int32_t i = 0; i < frames; ++i)
            for (int32_t c = 0; c < channels_; ++c)
                planarIn_[static_cast<size_t>(c)][static_cast<size_t>(i)] = in[i * channels_ + c];
        stretcher_.process(inPtr_, static_cast<size_t>(frames), false);
        for (;;) {
            const int available = stretcher_.available();
            if (available <= 0)
                break;
            const size_t n = stretcher_.retrieve(outPtr_, std::min<size_t>(kOutChunk, static_cast<size_t>(available)));
            const size_t at = out.size();
            out.resize(at + n * static_cast<size_t>(channels_));
            for (size_t i = 0; i < n; ++i)
                for (int32_t c = 0; c < channels_; ++c)
                    out[at + i * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
                        planarOut_[static_cast<size_t>(c)][i];
        }
    }
    int64_t latency() const override { return static_cast<int64_t>(stretcher_.getStartDelay()); }
    int64_t startPad() const override { return static_cast<int64_t>(stretcher_.getPreferredStartPad()); }

private:
    static constexpr size_t kOutChunk = 4096;
    int32_t channels_;
    RubberBand::RubberBandStretcher stretcher_;
    std::vector<std::vector<float>> planarIn_;
    std::vector<std::vector<float>> planarOut_;
    const float* inPtr_[2] = {nullptr, nullptr};
    float* outPtr_[2] = {nullptr, nullptr};
};
#endif

#if SORVANE_BENCH_HAVE_SOUNDTOUCH
// SoundTouch with its default settings; it takes interleaved floats directly.
class SoundTouchShifter : public Shifter {
public:
    SoundTouchShifter(int32_t rate, int32_t channels, double semitones) : channels_(channels)
    {
        touch_.setSampleRate(static_cast<unsigned>(rate));
        touch_.setChannels(static_cast<unsigned>(channels));
        touch_.setPitchSemiTones(semitones);
        buffer_.resize(4096 * static_cast<size_t>(channels));
    }
    void process(const float* in, int32_t frames, std::vector<float>& out) override
    {
        touch_.putSamples(in, static_cast<unsigned>(frames));
        for (;;) {
            const unsigned n = touch_.receiveSamples(buffer_.data(), 4096);
            if (n == 0)
                break;
            out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n) * channels_);
        }
    }
    // SoundTouch drops nothing at the start: the first output frame it
    // delivers belongs to the first input frame.
    int64_t latency() const override { return 0; }

private:
    int32_t channels_;
    soundtouch::SoundTouch touch_;
    std::vector<float> buffer_;
};
#endif

enum class Kind { Sorvane, RubberBandR3, RubberBandR2, SoundTouch };

inline const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Sorvane:
        return "Sorvane";
    case Kind::RubberBandR3:
        return "Rubber Band R3";
    case Kind::RubberBandR2:
        return "Rubber Band R2";
    case Kind::SoundTouch:
        return "SoundTouch";
    }
    return "?";
}

// The shifters this build can run, Sorvane first.
inline std::vector<Kind> availableKinds()
{
    std::vector<Kind> kinds{Kind::Sorvane};
#if SORVANE_BENCH_HAVE_RUBBERBAND
    kinds.push_back(Kind::RubberBandR3);
    kinds.push_back(Kind::RubberBandR2);
#endif
#if SORVANE_BENCH_HAVE_SOUNDTOUCH
    kinds.push_back(Kind::SoundTouch);
#endif
    return kinds;
}

inline std::unique_ptr<Shifter> makeShifter(Kind kind, int32_t rate, int32_t channels, double semitones,
                                            int32_t maxBlock)
{
    (void)maxBlock;
    switch (kind) {
    case Kind::Sorvane:
        return std::make_unique<SorvaneShifter>(rate, channels, semitones);
#if SORVANE_BENCH_HAVE_RUBBERBAND
    case Kind::RubberBandR3:
        return std::make_unique<RubberBandShifter>(rate, channels, semitones, true, maxBlock);
    case Kind::RubberBandR2:
        return std::make_unique<RubberBandShifter>(rate, channels, semitones, false, maxBlock);
#endif
#if SORVANE_BENCH_HAVE_SOUNDTOUCH
    case Kind::SoundTouch:
        return std::make_unique<SoundTouchShifter>(rate, channels, semitones);
#endif
    default:
        return nullptr;
    }
}

}  // namespace sorvane_bench
