// Timing and pitch of sorvane-shift's output: its length, its alignment with
// the input, the frequency it comes out at, and the pitch map.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace shift_test {
namespace {

struct LengthCase {
    const char* name;
    int rate;
    int channels;
    int64_t frames;
    std::vector<std::string> args;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class OutputLength : public ::testing::TestWithParam<LengthCase> {};

// The output is exactly as long as the input, including inputs shorter than
// the latency and empty ones, at any block size.
TEST_P(OutputLength, EqualsInputLength)
{
    const LengthCase& c = GetParam();
    TempFolder dir;
    Audio in = sine(c.rate, std::vector<double>(static_cast<size_t>(c.channels), 440.0),
                    static_cast<double>(c.frames) / c.rate);
    writeAudio(dir / "in.wav", in);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "in.wav", "out.wav"});
    const RunResult run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    EXPECT_EQ(out.frames(), c.frames);
    EXPECT_EQ(out.rate, c.rate);
    EXPECT_EQ(out.channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OutputLength,
    ::testing::Values(LengthCase{"mono_44100", 44100, 1, 88200, {"-p", "7"}},
                      LengthCase{"stereo_48000_shorter_than_latency", 48000, 2, 1000, {"-p", "-3"}},
                      LengthCase{"empty", 22050, 1, 0, {"-p", "5"}},
                      LengthCase{"block_of_one_frame", 8000, 1, 12345, {"-p", "2", "--block", "1"}},
                      LengthCase{"block_larger_than_file", 192000, 2, 40000, {"-p", "-12", "--block", "65536"}},
                      LengthCase{"keep_latency", 44100, 2, 30001, {"-p", "4", "--keep-latency"}}),
    CaseName());

struct PitchCase {
    const char* name;
    int rate;
    std::vector<std::string> args;
    double semitones;
};

void PrintTo(const PitchCase& c, std::ostream* os) { *os << c.name; }

class Pitch : public ::testing::TestWithParam<PitchCase> {};

// A 440 Hz sine comes out at 440 * 2^(semitones / 12).
TEST_P(Pitch, SineComesOutAtShiftedFrequency)
{
    const PitchCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(c.rate, {440.0}, 1.5));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "in.wav", "out.wav"});
    const RunResult run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    const double hz = frequencyAt(out.samples, out.rate, 0.75, 0.5);
    // 2 cents: far below any mistake in how -p and -c combine.
    EXPECT_NEAR(semitonesBetween(440.0, hz), c.semitones, 0.02) << hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Shifts, Pitch,
                         ::testing::Values(PitchCase{"up_7", 44100, {"-p", "7"}, 7.0},
                                           PitchCase{"down_12_at_48000", 48000, {"--semitones", "-12"}, -12.0},
                                           PitchCase{"cents_added", 44100, {"-p", "6", "-c", "100"}, 7.0},
                                           PitchCase{"cents_alone_negative", 22050, {"--cents=-250"}, -2.5},
                                           PitchCase{"fractional", 44100, {"-p", "0.5"}, 0.5}),
                         CaseName());

struct ClickCase {
    const char* name;
    int rate;
    int channels;
    std::vector<std::string> args;
    int64_t expectedDelay;  // in units of the latency
    int64_t tolerance;      // frames
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class Alignment : public ::testing::TestWithParam<ClickCase> {};

// A click at frame t of the input is at frame t of the output, in every
// channel; with --keep-latency it is one latency later.
TEST_P(Alignment, ClickStaysInPlace)
{
    const ClickCase& c = GetParam();
    TempFolder dir;
    const int64_t at = c.rate * 3 / 4;
    writeAudio(dir / "in.wav", click(c.rate, c.channels, c.rate * 3 / 2, at));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "in.wav", "out.wav"});
    const RunResult run = runTool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    const int64_t expected = at + c.expectedDelay * latencyFor(c.rate, c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
        const std::vector<float> signal = out.channel(ch);
        EXPECT_NEAR(static_cast<double>(peakIndex(signal)), static_cast<double>(expected),
                    static_cast<double>(c.tolerance))
            << "channel " << ch;
        EXPECT_GT(std::fabs(signal[static_cast<size_t>(peakIndex(signal))]), 0.2f) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, Alignment,
    ::testing::Values(ClickCase{"up_7_mono", 44100, 1, {"-p", "7"}, 0, 3},
                      ClickCase{"up_7_stereo_odd_block", 48000, 2, {"-p", "7", "--block", "333"}, 0, 3},
                      ClickCase{"down_5_large_block", 44100, 1, {"-p", "-5", "--block", "4096"}, 0, 3},
                      ClickCase{"unshifted_exact", 44100, 1, {"-p", "0"}, 0, 0},
                      ClickCase{"keep_latency_up_7", 44100, 1, {"-p", "7", "--keep-latency"}, 1, 3},
                      ClickCase{"keep_latency_unshifted_exact", 32000, 2, {"--keep-latency"}, 1, 0}),
    CaseName());

// Without a shift the tool is a lossless copy: the latency is removed to the
// sample and 16-bit samples survive the float round trip. At level 0.5 every
// sample is halved.
TEST(Unshifted, SixteenBitCopyIsExactAndLevelScales)
{
    TempFolder dir;
    Audio in = sine(44100, {440.0, 330.0}, 0.5, 0.9);
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.samples[1000] = 1.0f;  // full scale: clipped to 32767 on both sides
    in.samples[1001] = -1.0f;
    writeAudio(dir / "in.wav", in);
    const Audio written = readAudio(dir / "in.wav");

    ASSERT_EQ(runTool({"-q", "in.wav", "copy.wav"}, dir.path()).status, 0);
    EXPECT_EQ(readAudio(dir / "copy.wav").samples, written.samples);

    ASSERT_EQ(runTool({"-q", "-l", "0.5", "in.wav", "half.wav"}, dir.path()).status, 0);
    const Audio half = readAudio(dir / "half.wav");
    ASSERT_EQ(half.samples.size(), written.samples.size());
    for (size_t i = 0; i < half.samples.size(); ++i)
        ASSERT_NEAR(half.samples[i], 0.5f * written.samples[i], 1.0f / 32768) << "sample " << i;
}

// The map's points hold, ramp and jump at their times in the output: -5
// until 1 s, a ramp to +7 at 2 s, a jump to -3 at 2.5 s. Comments, blank
// lines and CRLF line ends are accepted.
TEST(PitchMap, PitchFollowsTheMapOnTheOutputTimeLine)
{
    TempFolder dir;
    const int rate = 44100;
    writeAudio(dir / "in.wav", sine(rate, {440.0}, 3.2));
    writeText(dir / "map.txt", "# seconds  semitones\n"
                               "0    -5\n"
                               "\n"
                               "1.0  -5   # hold\r\n"
                               "   2.0  7\n"
                               "2.5  7\n"
                               "2.5  -3\n");
    const RunResult run = runTool({"-q", "--pitch-map", "map.txt", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");

    struct Probe {
        double seconds;
        double window;
        double semitones;
        double tolerance;
    };
    const Probe probes[] = {
        {0.5, 0.4, -5.0, 0.03},  {1.5, 0.1, 1.0, 0.15},   // middle of the ramp
        {2.25, 0.2, 7.0, 0.05},  {2.44, 0.04, 7.0, 0.3},  // just before the jump ...
        {2.56, 0.04, -3.0, 0.3},                          // ... and just after it
        {2.9, 0.4, -3.0, 0.03},
    };
    for (const Probe& p : probes) {
        const double hz = frequencyAt(out.samples, rate, p.seconds, p.window);
        EXPECT_NEAR(semitonesBetween(440.0, hz), p.semitones, p.tolerance) << "at " << p.seconds << " s";
    }
}

// -p and -c shift the whole map. The map starts with the UTF-8 byte order
// mark some editors write, which is not part of the first point.
TEST(PitchMap, OffsetIsAddedToTheMap)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 1.5));
    writeText(dir / "map.txt", "\xEF\xBB\xBF"
                               "0 -2\n");
    const RunResult run =
        runTool({"-q", "-p", "4", "-c", "50", "--pitch-map", "map.txt", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    EXPECT_NEAR(semitonesBetween(440.0, frequencyAt(out.samples, 44100, 0.75, 0.5)), 2.5, 0.02);
}

}  // namespace
}  // namespace shift_test
