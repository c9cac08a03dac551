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
#include "many_files.h"
#include "options.h"
#include "pitch_map.h"
#include "progress.h"
#include "shift_stream.h"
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

    if (!options.outDir.empty()) {
        handleSignals();
        return runManyFiles(options);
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
    const Result result = shiftStream(input, output, pitch, options, !options.quiet);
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
    for (const std::string& warning :
         {declaredLengthWarning(options.input, result, input.declaredFrames()),
          inputPeakWarning(options.input, result, input.info().samplerate, input.info().channels)})
        if (!warning.empty())
            std::fprintf(stderr, "sorvane-shift: warning: %s\n", warning.c_str());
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
