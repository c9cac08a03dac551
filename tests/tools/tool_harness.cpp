/*
 * Makes audio fixtures, runs the command-line tool in a child process and measures the audio it
 * leaves behind. A test writes a synthesised signal into a temporary folder, starts the tool with
 * that folder as its working directory, reads the result back and asks for a frequency, an
 * amplitude or a peak position. Audio is held interleaved in one float vector, while the
 * measurements expect a single channel. The child's output is captured in files read after it has
 * ended; the terminal variant reads it through a pseudo-terminal as it arrives. Unusable fixtures
 * throw, but the tool's own failures come back as a status.
 */
#include "tool_harness.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sorvane.h"

namespace shift_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The pointers lead into 'words', which must outlive the result and stay unmodified until execv.
// The closing null is what execv needs to find the end of the list.
std::vector<char*> argvFor(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Follows the shell convention, so a test can tell a signal from an ordinary exit: a child killed
// by SIGKILL (9) gives 137.
int statusOf(int wait)
{
    if (WIFEXITED(wait))
        return WEXITSTATUS(wait);
    if (WIFSIGNALED(wait))
        return 128 + WTERMSIG(wait);
    return -1;
}

// Magnitude of the Hann-windowed transform of 'x' at 'hz'.
double magnitudeAt(const std::vector<double>& x, int rate, double hz)
{
    // Turning a unit vector by a fixed step replaces a sine and cosine per sample. Rounding slowly
    // changes its length, hence the correction every 1024 samples. No window is applied here: 'x'
    // must already carry it.
    const std::complex<double> step = std::polar(1.0, -2.0 * kPi * hz / rate);
    std::complex<double> rotor(1.0, 0.0);
    std::complex<double> sum(0.0, 0.0);
    for (size_t n = 0; n < x.size(); ++n) {
        sum += x[n] * rotor;
        rotor *= step;
        if ((n & 1023) == 1023)
            rotor /= std::abs(rotor);  // keeps the rotor on the unit circle
    }
    return std::abs(sum);
}

// The Hann-windowed stretch of 'signal' around 'centreSeconds'.
std::vector<double> windowed(const std::vector<float>& signal, int rate, double centreSeconds, double windowSeconds)
{
    // At 44100 Hz, a 0.5 s window centred on 0.75 s has 22050 samples and starts at 33075 - 11025
    // = 22050. A window that overruns either end throws instead of being padded, since padding
    // would distort the measurement.
    const auto length = static_cast<int64_t>(windowSeconds * rate);
    const auto first = static_cast<int64_t>(centreSeconds * rate) - length / 2;
    if (first < 0 || first + length > static_cast<int64_t>(signal.size()))
        throw std::runtime_error("measurement window outside the signal");
    std::vector<double> x(static_cast<size_t>(length));
    for (int64_t n = 0; n < length; ++n) {
        // The half-sample offset makes the window symmetric about its middle.
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / length);
        x[static_cast<size_t>(n)] = w * signal[static_cast<size_t>(first + n)];
    }
    return x;
}

}  // namespace

std::vector<float> Audio::channel(int c) const
{
    std::vector<float> out(static_cast<size_t>(frames()));
    for (int64_t f = 0; f < frames(); ++f)
        out[static_cast<size_t>(f)] = at(f, c);
    return out;
}

// Each frequency becomes one channel, so the list's size sets the channel count. Rounding the
// length recovers a frame count that a caller divided by the rate, where truncation could lose a
// frame. Zero seconds gives an audio with no samples but a valid rate and channel count.
Audio sine(int rate, const std::vector<double>& frequencies, double seconds, double amplitude)
{
    Audio audio;
    audio.rate = rate;
    audio.channels = static_cast<int>(frequencies.size());
    const auto frames = static_cast<int64_t>(std::llround(seconds * rate));
    audio.samples.resize(static_cast<size_t>(frames * audio.channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < audio.channels; ++c)
            audio.samples[static_cast<size_t>(f * audio.channels + c)] = static_cast<float>(
                amplitude * std::sin(2.0 * kPi * frequencies[static_cast<size_t>(c)] * static_cast<double>(f) / rate));
    return audio;
}

// 'at' must lie in [0, frames): it is used as an index without a check.
Audio click(int rate, int channels, int64_t frames, int64_t at, float amplitude)
{
    Audio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.assign(static_cast<size_t>(frames * channels), 0.0f);
    for (int c = 0; c < channels; ++c)
        audio.samples[static_cast<size_t>(at * channels + c)] = amplitude;
    return audio;
}

// The fixed starting state makes every run produce the same signal. The top 24 bits of the state,
// which a float holds exactly, map 0..16777215 to -1 up to just below 1 before scaling. Channels
// take successive values, so they differ from one another.
Audio noise(int rate, int channels, double seconds, float amplitude)
{
    Audio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.resize(static_cast<size_t>(std::llround(seconds * rate) * channels));
    uint32_t state = 12345u;
    for (float& sample : audio.samples) {
        state = state * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return audio;
}

void writeAudio(const fs::path& path, const Audio& audio)
{
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = audio.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write fixture " + path.string() + ": " + sf_strerror(nullptr));
    // Without clipping, a float beyond the range of an integer format could wrap round to the
    // opposite sign when converted.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (sf_writef_float(file, audio.samples.data(), audio.frames()) != audio.frames())
        throw std::runtime_error("short write of fixture " + path.string());
    sf_close(file);
}

Audio readAudio(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    Audio audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    std::vector<float> block(4096 * static_cast<size_t>(info.channels));
    // Reads until nothing more comes instead of relying on the frame count in the header. 'got'
    // counts frames, so it is multiplied by the channels to get samples.
    for (sf_count_t got; (got = sf_readf_float(file, block.data(), 4096)) > 0;)
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    sf_close(file);
    return audio;
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened yields an empty string, not an error.
std::string readBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

int openPipeWhenRead(const fs::path& fifo)
{
    // Opening for writing without blocking fails until there is a reader, so
    // a tool that never opens its input fails the test instead of hanging it.
    int pipe = -1;
    // 500 tries 10 ms apart give the reader about five seconds; after that the caller gets -1.
    // Otherwise the caller owns the descriptor and must close it.
    for (int tries = 0; pipe < 0 && tries < 500; ++tries) {
        pipe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (pipe < 0)
            usleep(10000);
    }
    // Clears O_NONBLOCK, so that later writes wait when the pipe is full instead of failing.
    if (pipe >= 0)
        fcntl(pipe, F_SETFL, 0);
    return pipe;
}

RunResult runTool(const std::vector<std::string>& args, const fs::path& cwd, const ChildSetup& setup)
{
    return ToolProcess(args, cwd, setup).wait();
}

// The order matters: once setuid has given up root, the groups could no longer be changed. The
// change cannot be undone, so call this only in a forked child. The same number serves as user and
// group.
bool becomeUser(long user)
{
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(user)) == 0 && setuid(static_cast<uid_t>(user)) == 0;
}

// The check runs in a child so that the test process keeps its own identity. It also covers the
// folders leading to the program, since access fails if one of them cannot be entered. A failed
// fork or change of user counts as no.
bool canRunAs(const fs::path& program, long user)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!becomeUser(user))
            _exit(2);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ReachableTool reachableCopy(const fs::path& tool, const fs::path& library, long user)
{
    ReachableTool copy;
    if (canRunAs(tool, user)) {
        copy.program = tool;
        return copy;
    }
    // mkdtemp replaces the X's in place and creates a folder only its owner can enter, which is
    // why the permissions are widened once the copies are in.
    std::string pattern = (fs::temp_directory_path() / "sorvane-shift-tool-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return copy;
    copy.folder = pattern;
    std::error_code error;
    fs::copy_file(tool, copy.folder / tool.filename(), error);
    if (!error)
        fs::copy_file(library, copy.folder / library.filename(), error);
    if (!error)
        fs::permissions(copy.folder,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        error);
    // Asked again for the copy, because a parent of the temporary folder may still shut the user
    // out.
    if (!error && canRunAs(copy.folder / tool.filename(), user))
        copy.program = copy.folder / tool.filename();
    else
        copy.reason = "no folder that user " + std::to_string(user) + " can enter could hold a copy of the tool";
    return copy;
}

ReachableTool::~ReachableTool()
{
    // 'folder' is empty when the tool is used where it was built, so only a copy is ever deleted.
    if (!folder.empty()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

const ReachableTool& toolFor(long user)
{
    static const ReachableTool copy = reachableCopy(SORVANE_SHIFT_TOOL, SORVANE_LIBRARY, user);
    return copy;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const fs::path& cwd, const ChildSetup& setup)
    // Captured output goes beside the test folder, not into it.
    : outPath_(cwd.parent_path() / (cwd.filename().string() + ".stdout")),
      errPath_(cwd.parent_path() / (cwd.filename().string() + ".stderr"))
{
    // Resolved before the fork, so that a missing program throws in the test instead of failing in
    // the child. A negative user means the child keeps the current one.
    const fs::path program = setup.user >= 0 ? toolFor(setup.user).program : fs::path(SORVANE_SHIFT_TOOL);
    if (program.empty())
        throw std::runtime_error(toolFor(setup.user).reason);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = argvFor(words);
    pid_ = fork();
    if (pid_ == 0) {
        // The files are opened and the folder entered before any change of user, who may have no
        // right to do either. Opening them before chdir also keeps relative paths tied to the
        // parent's working directory. Status 126 marks a failed setup, 127 a failed exec.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The limit also applies to the captured stdout and stderr. Going past it raises SIGXFSZ,
        // which kills the tool unless that signal is among the ignored ones; then the write fails
        // instead.
        if (setup.maxFileBytes > 0) {
            const rlimit limit{static_cast<rlim_t>(setup.maxFileBytes), static_cast<rlim_t>(setup.maxFileBytes)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (setup.user >= 0 && !becomeUser(setup.user))
            _exit(126);
        // A copy of the tool finds its library beside it; the build tree's
        // run path may name a folder this user cannot enter.
        if (program.parent_path() != fs::path(SORVANE_SHIFT_TOOL).parent_path())
            setenv("LD_LIBRARY_PATH", program.parent_path().c_str(), 1);
        // The tool starts with the default dispositions whatever this test
        // inherited (a background job ignores SIGINT), except those asked
        // for; ignored signals stay ignored across exec.
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ})
            std::signal(number, SIG_DFL);
        // A signal that dumps core leaves no core file in the test folder.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // Must come after the loop that restores the defaults, which would otherwise undo it.
        for (int number : setup.ignoredSignals)
            std::signal(number, SIG_IGN);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

ToolProcess::~ToolProcess()
{
    // Only a child that was never waited for is still here. It is killed and reaped before its
    // output files go, so neither a process nor a zombie outlives the test.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        fs::remove(outPath_);
        fs::remove(errPath_);
    }
}

void ToolProcess::signal(int number)
{
    // After wait() the id is -1, and kill(-1, ...) would signal every process the test is allowed
    // to reach.
    if (pid_ > 0)
        kill(pid_, number);
}

// Blocks until the tool ends, and only then reads the files, so the output is complete. Call it
// once per process: it resets the id to -1, which also keeps the destructor from killing an
// unrelated process that has been given the old id.
RunResult ToolProcess::wait()
{
    RunResult result;
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    result.status = statusOf(status);
    result.maxResidentKb = usage.ru_maxrss;
    result.out = readBytes(outPath_);
    result.err = readBytes(errPath_);
    fs::remove(outPath_);
    fs::remove(errPath_);
    return result;
}

// Lets a test see what the tool prints when stderr is a terminal. That text lands in 'err', while
// 'out' stays empty because stdout goes to /dev/null.
RunResult runToolOnTerminal(const std::vector<std::string>& args, const fs::path& cwd)
{
    std::vector<std::string> words{SORVANE_SHIFT_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = argvFor(words);

    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        // Only stderr stays on the terminal.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    char buffer[4096];
    // Drained before waitpid: a tool that filled the terminal's buffer would block, and waiting
    // for it first would never end.
    for (;;) {
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO once the child has closed the terminal
        result.err.append(buffer, static_cast<size_t>(got));
    }
    int wait = 0;
    waitpid(child, &wait, 0);
    close(terminal);
    result.status = statusOf(wait);
    return result;
}

// A sine of amplitude A puts half of it at +hz, and the window halves it again, so N samples give
// A * N / 4. With A = 0.9 and N = 22050 that is 4961.25, and dividing by 5512.5 returns 0.9.
double amplitudeAt(const std::vector<float>& signal, int rate, double hz, double centreSeconds, double windowSeconds)
{
    const std::vector<double> x = windowed(signal, rate, centreSeconds, windowSeconds);
    // A Hann window sums to half its length.
    return magnitudeAt(x, rate, hz) / (0.25 * static_cast<double>(x.size()));
}

double frequencyAt(const std::vector<float>& signal, int rate, double centreSeconds, double windowSeconds, double lo,
                   double hi)
{
    const std::vector<double> x = windowed(signal, rate, centreSeconds, windowSeconds);
    const auto length = static_cast<double>(x.size());
    // Scan in half-bin steps, then narrow the peak by golden-section search.
    const double bin = static_cast<double>(rate) / length;
    double best = lo;
    // Starting below zero lets the first candidate win even in silence, so a silent signal gives a
    // value near 'lo' instead of an error.
    double bestMagnitude = -1.0;
    for (double hz = lo; hz <= hi; hz += bin / 2) {
        const double m = magnitudeAt(x, rate, hz);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = hz;
        }
    }
    // The neighbouring scan points were no stronger, so the peak lies within half a bin either
    // side. A 0.5 s window at 44100 Hz has 2 Hz bins; 40 rounds, each keeping about 0.618 of the
    // bracket, shrink 2 Hz to roughly 1e-8 Hz.
    double a = best - bin / 2;
    double b = best + bin / 2;
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int i = 0; i < 40; ++i) {
        const double c = b - ratio * (b - a);
        const double d = a + ratio * (b - a);
        if (magnitudeAt(x, rate, c) > magnitudeAt(x, rate, d))
            b = d;
        else
            a = c;
    }
    return 0.5 * (a + b);
}

double semitonesBetween(double from, double to) { return 12.0 * std::log2(to / from); }

// Compares absolute values, so a negative peak counts too, and the first of equal peaks wins. An
// empty signal gives 0, which is not a valid index into it.
int64_t peakIndex(const std::vector<float>& signal)
{
    const auto it =
        std::max_element(signal.begin(), signal.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    return it - signal.begin();
}

// Asks the library through a short-lived instance, so expected positions follow its actual latency
// at this rate and channel count.
int32_t latencyFor(int rate, int channels)
{
    PcInstance* instance = pc_create(rate, channels);
    const int32_t latency = pc_latency(instance);
    pc_destroy(instance);
    return latency;
}

TempFolder::TempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "sorvane-shift-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // Removal errors are dropped, because an exception leaving a destructor would end the whole
    // test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::names() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace shift_test
