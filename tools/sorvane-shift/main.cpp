// sorvane-shift: shifts the pitch of an audio file with the Sorvane library.
//
// The file is streamed through one instance in host-sized blocks, as a
// real-time host would feed it, so memory stays the same for any length.
// The library's fixed latency is removed: the first pc_latency() output
// frames are dropped and the end is flushed with as many frames of silence,
// which makes the output exactly as long as the input and aligned with it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "options.h"
#include "pitch_map.h"
#include "progress.h"
#include "sorvane.h"
#include "sound_files.h"

namespace shift {
namespace {

extern "C" void onSignal(int signal)
{
    removeTemporaryFileFromSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Every signal whose default action ends the process removes the temporary
// file first, then ends the process as that signal would. A signal ignored
// when the tool started stays ignored, as nohup and background jobs expect.
// SIGPIPE is ignored, so that an OUTPUT pipe whose reader has gone is a
// failed write, reported as such; SIGXFSZ (the file size limit of `ulimit
// -f`) too, so that going past the limit is reported and cleaned up like a
// full disk. (SIGKILL cannot be caught: a later run to the same OUTPUT
// removes what a killed run left.)
void handleSignals()
{
    std::vector<int> fatal = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE, SIGUSR1,
                              SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS, SIGIO};
#ifdef SIGSTKFLT
    fatal.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    fatal.push_back(SIGPWR);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        fatal.push_back(signal);
    for (int signal : fatal) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

struct InstanceDeleter {
    void operator()(PcInstance* instance) const { pc_destroy(instance); }
};

// "1 frame", "960000 frames".
std::string frameCount(int64_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// "58x", "3.2x", "0.047x": two significant digits at least, never "0x".
std::string speedText(double times)
{
    int decimals = 0;
    for (double limit = 10.0; times < limit && decimals < 9 && times > 0.0; limit /= 10.0)
        ++decimals;
    char text[48];
    std::snprintf(text, sizeof text, "%.*fx", decimals, times);
    return text;
}

std::string signedNumber(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.4g", value);
    return text;
}

struct Result {
    int64_t frames = 0;
    int32_t latency = 0;
    double seconds = 0.0;
    int64_t clipped = 0;  // output samples clipped to full scale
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

// Streams 'input' through the shifter into 'output'.
Result shiftStream(InputFile& input, OutputFile& output, const PitchMap& pitch, const Options& options)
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
    Progress progress(!options.quiet, info.frames == SF_COUNT_MAX ? 0 : info.frames, rate);

    int64_t fed = 0;          // frames handed to the library so far
    int64_t inputFrames = 0;  // frames read from the file
    int64_t flushed = 0;      // frames of silence fed after the end
    bool atEnd = false;
    for (;;) {
        int64_t frames = 0;
        if (!atEnd) {
            frames = input.read(buffer.data(), static_cast<sf_count_t>(block));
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
        if (status != 0)
            throw Failure("the pitch shifter failed while processing " + quoted(input.path()) + " (error " +
                          std::to_string(status) + ")");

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
    return result;
}

int run(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    if (options.showHelp) {
        std::fputs(helpText(), stdout);
        return kExitOk;
    }
    if (options.showVersion) {
        std::printf("sorvane-shift %s (Sorvane library %s, %s)\n", SORVANE_VERSION_STRING, SORVANE_VERSION_STRING,
                    sf_version_string());
        return kExitOk;
    }

    // Everything that can be checked is checked before OUTPUT is touched.
    InputFile input(options.input);
    refuseSameFile(input, options.output);
    input.requireSupportedStream();
    const PitchMap pitch = options.pitchMapPath.empty()
                               ? PitchMap::constant(options.semitones)
                               : PitchMap::load(options.pitchMapPath, options.semitones, SORVANE_MAX_SEMITONES);
    // Every file the run reads is protected as INPUT is.
    if (!options.pitchMapPath.empty())
        refuseSameFile(options.pitchMapPath, "the pitch map", options.output);
    OutputFormat format = chooseOutputFormat(options.output, input.info());
    // The output is as long as the input; a pipe's length is unknown.
    const int64_t expected =
        input.info().frames == SF_COUNT_MAX ? -1 : std::max<int64_t>(input.info().frames, input.declaredFrames());
    fitOutputSize(format, options.output, input.info().channels, expected);

    handleSignals();
    OutputFile output(options.output, format.format, input.info().samplerate, input.info().channels, input.handle(),
                      options.force, format.downgradeRf64);
    const Result result = shiftStream(input, output, pitch, options);
    output.commit();

    if (!options.quiet) {
        const int rate = input.info().samplerate;
        const std::string what = options.pitchMapPath.empty() ? signedNumber(options.semitones) + " semitones"
                                                              : "pitch map " + quoted(options.pitchMapPath);
        const std::string note = format.note.empty() ? std::string() : " (" + format.note + ")";
        // No speed for an empty input: there is nothing it could measure.
        const std::string speed =
            result.frames > 0 ? ", " + speedText(timesRealTime(result.frames, rate, result.seconds)) + " real time"
                              : std::string();
        std::fprintf(stderr, "sorvane-shift: wrote %s%s: %s (%.1f s, %s %d Hz), %s, latency %d frames (%.1f ms) %s%s\n",
                     quoted(options.output).c_str(), note.c_str(), frameCount(result.frames).c_str(),
                     static_cast<double>(result.frames) / rate, input.info().channels == 1 ? "mono" : "stereo", rate,
                     what.c_str(), static_cast<int>(result.latency), 1000.0 * result.latency / rate,
                     options.keepLatency ? "kept" : "removed", speed.c_str());
    }
    // Warnings come after the summary, and also with -q.
    const int64_t declared = input.declaredFrames();
    if (declared > result.frames)
        std::fprintf(stderr, "sorvane-shift: warning: %s ends after %lld of the %lld frames its header declares\n",
                     quoted(options.input).c_str(), static_cast<long long>(result.frames),
                     static_cast<long long>(declared));
    else if (declared >= 0 && declared < result.frames)
        std::fprintf(stderr, "sorvane-shift: warning: %s holds %lld frames, more than the %lld its header declares\n",
                     quoted(options.input).c_str(), static_cast<long long>(result.frames),
                     static_cast<long long>(declared));
    if (result.clipped > 0)
        std::fprintf(stderr,
                     "sorvane-shift: warning: %lld %s exceeded full scale and %s clipped; lower the input or use "
                     "-l\n",
                     static_cast<long long>(result.clipped), result.clipped == 1 ? "sample" : "samples",
                     result.clipped == 1 ? "was" : "were");
    return kExitOk;
}

}  // namespace
}  // namespace shift

int main(int argc, char** argv)
{
    try {
        return shift::run(argc, argv);
    } catch (const shift::Failure& failure) {
        std::fprintf(stderr, "sorvane-shift: %s\n", failure.what());
        return failure.status();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sorvane-shift: %s\n", error.what());
        return shift::kExitFailure;
    }
}
