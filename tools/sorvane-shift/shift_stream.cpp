#include "shift_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "progress.h"
#include "sorvane.h"

namespace shift {

namespace {

struct InstanceDeleter {
    void operator()(PcInstance* instance) const { pc_destroy(instance); }
};

// Counts the output samples that were clipped to full scale. The library
// keeps every output sample within -1 .. 1, so a clipped sample comes out
// as exactly -1 or 1; one whose dry input sample (the input 'latency'
// frames earlier in the stream) is itself exactly at full scale passed
// through unclipped. (A shifted sample clipped where the dry input happens
// to be exactly that full-scale value is missed, which is as rare as it
// sounds.) The input of the last 'latency' frames is kept for that; that
// of the block in hand is read where it is.
class ClipCounter {
public:
    ClipCounter(int32_t latency, int channels)
        : latency_(latency), channels_(channels), recent_(static_cast<size_t>(latency) * channels, 0.0f)
    {}

    // After the block at stream position 'position' was processed from
    // 'input' into 'output': counts in the frames from 'first' on, the ones
    // written, and files the block's input away.
    void count(const float* input, const float* output, int64_t frames, int64_t first, int64_t position)
    {
        for (int64_t f = first; f < frames; ++f) {
            for (int c = 0; c < channels_; ++c) {
                const float y = output[f * channels_ + c];
                if (y != 1.0f && y != -1.0f)
                    continue;
                const int64_t dry = position + f - latency_;
                const float x = dry < 0           ? 0.0f
                                : dry >= position ? input[(dry - position) * channels_ + c]
                                                  : recent_[static_cast<size_t>((dry % latency_) * channels_ + c)];
                if (x != y)
                    ++clipped_;
            }
        }
        for (int64_t f = std::max<int64_t>(0, frames - latency_); f < frames && latency_ > 0; ++f) {
            const int64_t slot = (position + f) % latency_;
            for (int c = 0; c < channels_; ++c)
                recent_[static_cast<size_t>(slot * channels_ + c)] = input[f * channels_ + c];
        }
    }

    int64_t clipped() const { return clipped_; }

private:
    int32_t latency_;
    int channels_;
    std::vector<float> recent_;
    int64_t clipped_ = 0;
};

}  // namespace

Result shiftStream(InputFile& input, OutputFile& output, const PitchMap& pitch, const Options& options,
                   bool showProgress)
{
    const SF_INFO& info = input.info();
    const int channels = info.channels;
    const int rate = info.samplerate;
    std::unique_ptr<PcInstance, InstanceDeleter> shifter(pc_create(rate, channels));
    if (!shifter)
        throw Failure("cannot start the pitch shifter for " + quoted(input.path()) + " (out of memory)");
    const int32_t latency = pc_latency(shifter.get());
    // Frames of the library's output that are not written: its latency,
    // unless the raw stream is wanted.
    const int64_t skip = options.keepLatency ? 0 : latency;

    const auto block = static_cast<size_t>(options.blockFrames);
    std::vector<float> buffer(block * static_cast<size_t>(channels));
    std::vector<float> shifted(buffer.size());
    ClipCounter clips(latency, channels);
    // A stream of unknown length (a pipe) reports SF_COUNT_MAX frames.
    Progress progress(showProgress, info.frames == SF_COUNT_MAX ? 0 : info.frames, rate);

    double peak = 0.0;        // the largest finite input magnitude so far
    int64_t peakAt = -1;      // its first sample, counted over all channels
    int64_t fed = 0;          // frames handed to the library so far
    int64_t inputFrames = 0;  // frames read from the file
    int64_t flushed = 0;      // frames of silence fed after the end
    bool atEnd = false;
    for (;;) {
        int64_t frames = 0;
        if (!atEnd) {
            frames = input.read(buffer.data(), static_cast<sf_count_t>(block));
            for (int64_t i = 0; i < frames * channels; ++i) {
                const double magnitude = std::fabs(static_cast<double>(buffer[static_cast<size_t>(i)]));
                if (magnitude > peak && std::isfinite(magnitude)) {
                    peak = magnitude;
                    peakAt = inputFrames * channels + i;
                }
            }
            inputFrames += frames;
            atEnd = frames == 0;
        }
        if (atEnd) {
            // After the end, 'skip' frames of silence push out what the
            // latency still holds.
            frames = std::min<int64_t>(static_cast<int64_t>(block), skip - flushed);
            if (frames <= 0)
                break;
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            flushed += frames;
        }

        // The pitch for this block, taken at its middle. With --keep-latency
        // the map is followed on the raw stream's time line, as a host's
        // automation would be. Otherwise it is followed on the output's,
        // half a latency ahead: the library works in overlapping frames as
        // long as its latency, and a pitch handed over now applies to the
        // frames begun from now on, whose centre reaches the output half a
        // latency after the position being written. Looking ahead by that
        // much puts each change of the map at its own time in OUTPUT.
        const int64_t lookAhead = options.keepLatency ? 0 : latency / 2;
        const double middle = static_cast<double>(fed - skip + lookAhead) + 0.5 * static_cast<double>(frames);
        const double semitones = pitch.at(middle / rate);
        const int32_t status = pc_process(shifter.get(), buffer.data(), shifted.data(), static_cast<int32_t>(frames),
                                          semitones, 0, options.level);
        if (status != SORVANE_OK)
            throw Failure("the pitch shifter failed while processing " + quoted(input.path()) + " (" +
                          (status == SORVANE_ERROR_ENGINE ? std::string("its engine failed inside")
                                                          : "error " + std::to_string(status)) +
                          ")");

        // Write what lies past the first 'skip' frames of the stream.
        const int64_t drop = std::min<int64_t>(frames, std::max<int64_t>(0, skip - fed));
        clips.count(buffer.data(), shifted.data(), frames, drop, fed);
        if (frames > drop)
            output.write(shifted.data() + drop * channels, frames - drop);
        fed += frames;
        progress.update(inputFrames);
    }
    progress.finish();
    Result result;
    result.frames = inputFrames;
    result.latency = latency;
    result.seconds = progress.elapsedSeconds();
    result.clipped = clips.clipped();
    result.inputPeak = peak;
    result.peakFrame = peakAt < 0 ? -1 : peakAt / channels;
    result.peakChannel = peakAt < 0 ? 0 : static_cast<int>(peakAt % channels);
    return result;
}

std::string inputPeakWarning(const std::string& inputPath, const Result& result, int rate, int channels)
{
    if (result.inputPeak <= 1.0)
        return std::string();
    char text[160];
    std::snprintf(text, sizeof text, "%s exceeds full scale: its peak, %.4g, is at %.3f s (frame %lld%s)",
                  quoted(inputPath).c_str(), result.inputPeak, static_cast<double>(result.peakFrame) / rate,
                  static_cast<long long>(result.peakFrame),
                  channels == 1             ? ""
                  : result.peakChannel == 0 ? ", left"
                                            : ", right");
    std::string warning = text;
    if (result.inputPeak > SORVANE_INPUT_LIMIT) {
        std::snprintf(text, sizeof text, "%g", SORVANE_INPUT_LIMIT);
        warning += std::string("; beyond ") + text +
                   " the library's spectral sums can overflow, so stretches of the output may have been silenced";
    }
    return warning;
}

std::string declaredLengthWarning(const std::string& inputPath, const Result& result, int64_t declared)
{
    if (declared > result.frames)
        return quoted(inputPath) + " ends after " + std::to_string(result.frames) + " of the " +
               std::to_string(declared) + " frames its header declares";
    if (declared >= 0 && declared < result.frames)
        return quoted(inputPath) + " holds " + std::to_string(result.frames) + " frames, more than the " +
               std::to_string(declared) + " its header declares";
    return std::string();
}

}  // namespace shift
