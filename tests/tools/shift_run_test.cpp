// How a run of sorvane-shift looks: progress on a terminal only, one summary
// line, --help and --version, and memory that does not grow with the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sorvane.h"
#include "tool_harness.h"

namespace shift_test {
namespace {

// With stderr not a terminal there is no progress bar, only the summary
// line with the frame count, the latency and the speed; -q silences it.
TEST(Reporting, SummaryLineOnlyAndQuietMeansSilent)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.5));
    RunResult run = runTool({"-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("22050 frames"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("latency 7056 frames (160.0 ms) removed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("x real time"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;

    run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

// On a terminal a progress line with percent and speed is drawn and erased
// before the summary; -q draws nothing.
TEST(Reporting, ProgressBarOnTerminal)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.5));
    RunResult run = runToolOnTerminal({"-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("% ["), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\r\033[K"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("sorvane-shift: wrote 'out.wav'"), std::string::npos) << run.err;

    run = runToolOnTerminal({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(Reporting, HelpAndVersion)
{
    TempFolder dir;
    RunResult run = runTool({"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage: sorvane-shift [options] INPUT OUTPUT\n", 0), 0u) << run.out;
    // The help explains the latency the tool removes.
    EXPECT_NE(run.out.find("latency"), std::string::npos);
    for (const char* option : {"--semitones", "--cents", "--level", "--pitch-map", "--block", "--keep-latency",
                               "--quiet", "--version"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    const size_t longest = [&] {
        size_t widest = 0, start = 0;
        for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
            widest = std::max(widest, end - start);
        return widest;
    }();
    EXPECT_LE(longest, 79u) << "help lines fit an 80-column terminal";

    run = runTool({"-V"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("sorvane-shift " SORVANE_VERSION_STRING, 0), 0u) << run.out;
}

// Memory stays flat with the file's length: two minutes of stereo cost no
// more than a second does (whole-file buffering would add 7.7 MB).
TEST(Streaming, MemoryDoesNotGrowWithLength)
{
    TempFolder dir;
    writeAudio(dir / "short.wav", sine(8000, {440.0, 550.0}, 1.0));
    writeAudio(dir / "long.wav", sine(8000, {440.0, 550.0}, 120.0));
    const RunResult shortRun = runTool({"-q", "-p", "3", "short.wav", "a.wav"}, dir.path());
    const RunResult longRun = runTool({"-q", "-p", "3", "long.wav", "b.wav"}, dir.path());
    ASSERT_EQ(shortRun.status, 0);
    ASSERT_EQ(longRun.status, 0);
    EXPECT_LT(longRun.maxResidentKb - shortRun.maxResidentKb, 2000)
        << shortRun.maxResidentKb << " kB vs " << longRun.maxResidentKb << " kB";
}

}  // namespace
}  // namespace shift_test
