// What the sorvane-shift tests share: audio files made and read through
// libsndfile, runs of the built tool, and measurements of its output.
#ifndef SORVANE_TESTS_TOOL_HARNESS_H
#define SORVANE_TESTS_TOOL_HARNESS_H

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace shift_test {

namespace fs = std::filesystem;

// Interleaved float samples with their stream shape and file format.
struct Audio {
    int rate = 44100;
    int channels = 1;
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size()) / channels; }
    float at(int64_t frame, int channel = 0) const { return samples[static_cast<size_t>(frame * channels + channel)]; }
    std::vector<float> channel(int c) const;
};

// 'seconds' of a sine per channel (frequencies[c]) at 'amplitude'.
Audio sine(int rate, const std::vector<double>& frequencies, double seconds, double amplitude = 0.5);
// Silence with a one-sample click of 'amplitude' at frame 'at' in every channel.
Audio click(int rate, int channels, int64_t frames, int64_t at, float amplitude = 0.8f);

// 'seconds' of white noise in every channel, the same on every run: audio no
// encoder can make small.
Audio noise(int rate, int channels, double seconds, float amplitude = 0.3f);

void writeAudio(const fs::path& path, const Audio& audio);
Audio readAudio(const fs::path& path);
void writeText(const fs::path& path, const std::string& text);
std::string readBytes(const fs::path& path);
// The writing end of the named pipe 'fifo', opened once a reader (the tool)
// has opened it, for up to 5 s, and made blocking; -1 if none did.
int openPipeWhenRead(const fs::path& fifo);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long maxResidentKb = 0;
};

// How the tool's process starts, beyond its arguments: a file size limit
// (`ulimit -f`, in bytes; 0 for none), signals ignored from the start, as
// nohup or a shell's background job leaves them, and, for a test run as
// root, another user to run as (user and group ids; -1 for this one).
struct ChildSetup {
    long maxFileBytes = 0;
    std::vector<int> ignoredSignals;
    long user = -1;
};

// In a forked child: drops every group and becomes 'user' (its uid, and the
// gid of the same number); false when the system refuses.
bool becomeUser(long user);

// The tool as another user can run it. The build tree may sit in a folder
// only its owner can enter (a checkout in /root), so when 'user' cannot run
// 'tool' where it is, 'program' is a copy of the tool and of 'library' in a
// temporary folder anyone can enter, removed with this record. 'program' is
// empty, with 'reason' set, when no such copy can be made.
struct ReachableTool {
    fs::path program;
    fs::path folder;
    std::string reason;
    ReachableTool() = default;
    ReachableTool(const ReachableTool&) = delete;
    ReachableTool& operator=(const ReachableTool&) = delete;
    ReachableTool(ReachableTool&& other) noexcept
        : program(std::move(other.program)), folder(std::move(other.folder)), reason(std::move(other.reason))
    {
        other.folder.clear();
    }
    ~ReachableTool();
};
ReachableTool reachableCopy(const fs::path& tool, const fs::path& library, long user);
// The built tool as 'user' runs it (made once per test program).
const ReachableTool& toolFor(long user);

// Runs sorvane-shift with 'args' in folder 'cwd', stdin empty, stdout and
// stderr captured (not a terminal).
RunResult runTool(const std::vector<std::string>& args, const fs::path& cwd, const ChildSetup& setup = {});
// A run of the tool that the test can act on while it goes; stdout and
// stderr are captured as by runTool(). The destructor kills a run that was
// not waited for.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const fs::path& cwd, const ChildSetup& setup = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    void signal(int number);
    RunResult wait();

private:
    pid_t pid_ = -1;
    fs::path outPath_;
    fs::path errPath_;
};
// The same with stderr on a pseudo-terminal; its output lands in 'err'.
RunResult runToolOnTerminal(const std::vector<std::string>& args, const fs::path& cwd);

// Frequency in Hz of the strongest partial of 'signal' in a Hann window
// 'windowSeconds' long centred at 'centreSeconds', searched in lo .. hi Hz.
double frequencyAt(const std::vector<float>& signal, int rate, double centreSeconds, double windowSeconds,
                   double lo = 50.0, double hi = 5000.0);
// Amplitude of the partial at 'hz' in the same kind of window.
double amplitudeAt(const std::vector<float>& signal, int rate, double hz, double centreSeconds, double windowSeconds);
double semitonesBetween(double from, double to);

// Index of the sample of largest magnitude.
int64_t peakIndex(const std::vector<float>& signal);

// The library's latency for a stream, from the library itself.
int32_t latencyFor(int rate, int channels);

// Names parameterised tests after the 'name' member of their case.
struct CaseName {
    template <class Param>
    std::string operator()(const Param& param) const
    {
        return param.param.name;
    }
};

// A fresh empty folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Names of everything in the folder, sorted, hidden files included.
    std::vector<std::string> names() const;

private:
    fs::path path_;
};

}  // namespace shift_test

#endif
