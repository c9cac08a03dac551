// How a run of sorvane-shift looks: progress on a terminal only, one summary
// line, --help and --version, and memory that does not grow with the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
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

// A run that fails after the bar was drawn erases it before its message, so
// the message starts a line of its own instead of being glued to the bar.
TEST(Reporting, ErrorAfterProgressStartsItsOwnLine)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "/dev/full is missing";
    TempFolder dir;
    writeAudio(dir / "in.wav", noise(44100, 2, 2.0));
    fs::create_symlink("/dev/full", dir / "out.mp3");
    const RunResult run = runToolOnTerminal({"--block", "256", "-p", "2", "in.wav", "out.mp3"}, dir.path());
    EXPECT_EQ(run.status, 1);
    const std::string message = "sorvane-shift: cannot write 'out.mp3': no space left on device";
    const size_t at = run.err.find(message);
    ASSERT_NE(at, std::string::npos) << run.err;
    ASSERT_NE(run.err.find("% ["), std::string::npos) << "the bar was drawn first: " << run.err;
    const std::string erase = "\r\033[K";
    EXPECT_EQ(run.err.substr(at - std::min(at, erase.size()), erase.size()), erase) << run.err;
}

// The summary counts "1 frame" in the singular, gives a speed with a
// non-zero digit however short the file, and none for an empty one.
TEST(Reporting, TinyFiles)
{
    TempFolder dir;
    writeAudio(dir / "one.wav", sine(44100, {440.0}, 1.0 / 44100));
    RunResult run = runTool({"one.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("sorvane-shift: wrote 'out.wav': 1 frame (0.0 s, mono 44100 Hz)", 0), 0u) << run.err;
    const size_t x = run.err.rfind("x real time");
    ASSERT_NE(x, std::string::npos) << run.err;
    const std::string speed = run.err.substr(run.err.rfind(' ', x) + 1, x - run.err.rfind(' ', x) - 1);
    EXPECT_NE(speed.find_first_of("123456789"), std::string::npos) << run.err;

    writeAudio(dir / "empty.wav", sine(44100, {440.0}, 0.0));
    run = runTool({"empty.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(": 0 frames (0.0 s"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("real time"), std::string::npos) << run.err;
}

enum class Fixture { FloatSine, FullScaleSquare, TruncatedWav, TruncatedAiff };

struct WarningCase {
    const char* name;
    Fixture fixture;
    std::vector<std::string> args;  // before "in.* out.wav"
    bool clipsAtInput;              // the output is the input clipped to -1 .. 1 (delayed with
                                    // --keep-latency), and says so
    const char* warning;            // the expected warning line after "sorvane-shift: warning: ", "" for none
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class Warnings : public ::testing::TestWithParam<WarningCase> {};

// The warning line for an input whose peak exceeds full scale: the peak and
// the first frame and channel that holds it; "" within -1 .. 1.
std::string peakWarning(const std::string& name, const Audio& in)
{
    const int64_t at = peakIndex(in.samples);
    const double peak = std::fabs(in.samples[static_cast<size_t>(at)]);
    if (peak <= 1.0)
        return std::string();
    const int64_t frame = at / in.channels;
    char text[200];
    std::snprintf(text, sizeof text,
                  "sorvane-shift: warning: '%s' exceeds full scale: its peak, %.4g, is at %.3f s "
                  "(frame %lld%s)\n",
                  name.c_str(), peak, static_cast<double>(frame) / in.rate, static_cast<long long>(frame),
                  in.channels == 1        ? ""
                  : at % in.channels == 0 ? ", left"
                                          : ", right");
    return text;
}

// Warnings come after the summary, -q or not: an input beyond full scale
// (its peak and where it is), samples clipped to full scale (counted
// exactly: here at 0 semitones, where the output is the input itself within
// -1 .. 1), and a file shorter than its header says.
TEST_P(Warnings, ClippingAndShortFilesAreReported)
{
    const WarningCase& c = GetParam();
    TempFolder dir;
    Audio in = sine(44100, {440.0, 550.0}, 0.5, 1.5);  // float, peaks at 1.5
    std::string input = "in.wav";
    if (c.fixture == Fixture::FullScaleSquare) {
        for (float& sample : in.samples)
            sample = sample >= 0.0f ? 1.0f : -1.0f;
    }
    if (c.fixture == Fixture::TruncatedWav || c.fixture == Fixture::TruncatedAiff) {
        in = sine(44100, {440.0}, 1.0);
        in.format =
            c.fixture == Fixture::TruncatedWav ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
        input = c.fixture == Fixture::TruncatedWav ? "in.wav" : "in.aiff";
        writeAudio(dir / "whole", in);
        const std::string bytes = readBytes(dir / "whole");
        fs::remove(dir / "whole");
        writeText(dir / input, bytes.substr(0, bytes.size() - 2 * 22050));  // the last half second gone
    } else {
        writeAudio(dir / input, in);
    }

    for (const bool quiet : {false, true}) {
        std::vector<std::string> args = c.args;
        if (quiet)
            args.push_back("-q");
        args.push_back(input);
        args.push_back("out.wav");
        const RunResult run = runTool(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string summaryEnd = quiet ? std::string() : run.err.substr(0, run.err.find('\n') + 1);
        const std::string warnings = run.err.substr(summaryEnd.size());
        std::string expected = peakWarning(input, in);
        if (c.clipsAtInput) {
            // With the latency kept, the output is the input delayed by it
            // and cut to the input's length.
            const bool kept = std::find(c.args.begin(), c.args.end(), "--keep-latency") != c.args.end();
            const size_t delay = kept ? static_cast<size_t>(latencyFor(in.rate, in.channels) * in.channels) : 0;
            std::vector<float> clipped(delay, 0.0f);
            clipped.insert(clipped.end(), in.samples.begin(), in.samples.end() - static_cast<std::ptrdiff_t>(delay));
            int64_t over = 0;
            for (float& sample : clipped) {
                over += std::fabs(sample) > 1.0f;
                sample = std::min(1.0f, std::max(-1.0f, sample));
            }
            ASSERT_GT(over, 0);
            expected += "sorvane-shift: warning: " + std::to_string(over) +
                        " samples exceeded full scale and were clipped; lower the input or use -l\n";
            EXPECT_EQ(readAudio(dir / "out.wav").samples, clipped);
        } else if (*c.warning) {
            expected += std::string("sorvane-shift: warning: ") + c.warning + "\n";
        }
        EXPECT_EQ(warnings, expected) << (quiet ? "with -q" : "without -q");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Warnings,
    ::testing::Values(
        WarningCase{"clipped_at_0_semitones", Fixture::FloatSine, {}, true, ""},
        WarningCase{"clipped_in_blocks_longer_than_the_latency", Fixture::FloatSine, {"--block", "20000"}, true, ""},
        WarningCase{"clipped_with_the_latency_kept", Fixture::FloatSine, {"--keep-latency"}, true, ""},
        WarningCase{"level_keeps_it_in_range", Fixture::FloatSine, {"-l", "0.6"}, false, ""},
        WarningCase{"full_scale_is_not_clipping", Fixture::FullScaleSquare, {}, false, ""},
        WarningCase{"wav_shorter_than_its_header",
                    Fixture::TruncatedWav,
                    {"-p", "2"},
                    false,
                    "'in.wav' ends after 22050 of the 44100 frames its header declares"},
        WarningCase{"aiff_shorter_than_its_header",
                    Fixture::TruncatedAiff,
                    {"-p", "2"},
                    false,
                    "'in.aiff' ends after 22050 of the 44100 frames its header declares"}),
    CaseName());

// Input beyond the library's SORVANE_INPUT_LIMIT (one sample of 3e38 in a
// float file) can silence stretches of the output: the warning says so,
// with the peak and where it is, beside the peak of an ordinary loud file.
TEST(Warnings, InputBeyondTheLibrarysLimitMaySilenceTheOutput)
{
    TempFolder dir;
    Audio in = sine(48000, {440.0}, 2.0, 0.3);
    in.samples[48000] = 3e38f;
    writeAudio(dir / "in.wav", in);
    const RunResult run = runTool({"-q", "-p", "3", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "sorvane-shift: warning: 'in.wav' exceeds full scale: its peak, 3e+38, is at 1.000 s (frame 48000); "
              "beyond 1e+09 the library's spectral sums can overflow, so stretches of the output may have been "
              "silenced\n");
}

enum class Damage { CutShort, Garbled };

struct DeclaredCase {
    const char* name;
    int format;
    const char* input;
    double seconds;
    int junkBytes;  // a chunk of this size before the samples (WAV only)
    Damage damage;
    const char* warning;  // the start of the warning after "sorvane-shift: warning: "
};

void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.name; }

class DeclaredLength : public ::testing::TestWithParam<DeclaredCase> {};

// WAV with a chunk of 'junk' bytes before "data" (RIFF sizes fixed up).
std::string withJunkChunk(const std::string& wav, int junk)
{
    const size_t data = wav.find("data");
    std::string chunk = "JUNK" + std::string(4, '\0') + std::string(static_cast<size_t>(junk), '\0');
    for (int i = 0; i < 4; ++i)
        chunk[4 + i] = static_cast<char>((junk >> (8 * i)) & 0xFF);
    std::string out = wav.substr(0, data) + chunk + wav.substr(data);
    const auto riff = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    return out;
}

// A file that holds fewer frames than it declares is reported, whatever its
// format and wherever its header puts the sample data: cut short (the
// header still declares the whole) or with garbage in the middle of a
// compressed stream (which decodes short).
TEST_P(DeclaredLength, ShortFilesAreReportedInEveryFormat)
{
    const DeclaredCase& c = GetParam();
    TempFolder dir;
    Audio in = noise(48000, 2, c.seconds);
    in.format = c.format;
    writeAudio(dir / "whole", in);
    std::string bytes = readBytes(dir / "whole");
    fs::remove(dir / "whole");
    if (c.junkBytes > 0)
        bytes = withJunkChunk(bytes, c.junkBytes);
    if (c.damage == Damage::CutShort) {
        bytes.resize(bytes.size() / 2);
    } else {
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i)
            bytes[i] = 0x55;
    }
    writeText(dir / c.input, bytes);

    const RunResult run = runTool({"-q", c.input, "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string prefix = std::string("sorvane-shift: warning: ") + c.warning;
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    const std::string declared = " of the " + std::to_string(in.frames()) + " frames its header declares\n";
    EXPECT_EQ(run.err.size() - std::min(run.err.size(), declared.size()), run.err.rfind(declared)) << run.err;
    EXPECT_LT(readAudio(dir / "out.wav").frames(), in.frames());
}

INSTANTIATE_TEST_SUITE_P(Formats, DeclaredLength,
                         ::testing::Values(DeclaredCase{"wav_with_a_large_chunk_before_the_samples",
                                                        SF_FORMAT_WAV | SF_FORMAT_PCM_16, "in.wav", 1.0, 70000,
                                                        Damage::CutShort, "'in.wav' ends after "},
                                           DeclaredCase{"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, "in.rf64", 1.0, 0,
                                                        Damage::CutShort, "'in.rf64' ends after "},
                                           DeclaredCase{"w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, "in.w64", 1.0, 0,
                                                        Damage::CutShort, "'in.w64' ends after "},
                                           DeclaredCase{"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, "in.au", 1.0, 0,
                                                        Damage::CutShort, "'in.au' ends after "},
                                           DeclaredCase{"ogg_vorbis_garbled", SF_FORMAT_OGG | SF_FORMAT_VORBIS,
                                                        "in.ogg", 6.0, 0, Damage::Garbled, "'in.ogg' ends after "},
                                           DeclaredCase{"opus_garbled", SF_FORMAT_OGG | SF_FORMAT_OPUS, "in.opus", 6.0,
                                                        0, Damage::Garbled, "'in.opus' ends after "}),
                         CaseName());

// A WAV read from a pipe and cut mid-stream is reported from the length its
// header declares, as a regular file is.
TEST(DeclaredLengthOfAPipe, CutStreamIsReported)
{
    TempFolder dir;
    Audio in = sine(44100, {440.0}, 1.0);
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeAudio(dir / "whole.wav", in);
    const std::string bytes = readBytes(dir / "whole.wav");
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
    ToolProcess tool({"-q", "in.wav", "out.wav"}, dir.path());
    const int pipe = openPipeWhenRead(dir / "in.wav");
    ASSERT_GE(pipe, 0) << "the tool never opened its input";
    const size_t cut = bytes.size() - 2 * 22050;  // the last half second gone
    ASSERT_EQ(write(pipe, bytes.data(), cut), static_cast<ssize_t>(cut));
    close(pipe);
    const RunResult run = tool.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "sorvane-shift: warning: 'in.wav' ends after 22050 of the 44100 frames its header declares\n");
    EXPECT_EQ(readAudio(dir / "out.wav").frames(), 22050);
}

struct Mp3Case {
    const char* name;
    bool lengthTag;  // keep the Xing/Info frame that states the length
};

void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

class VariableBitRateMp3 : public ::testing::TestWithParam<Mp3Case> {};

// A variable-bit-rate MP3 is read to the end of its stream, with or without
// the tag that states its length (without one, libsndfile's estimate from
// the first frames is a fraction of the length here). With the tag the
// length is exact; without it, the decoder's delay and padding are in it.
TEST_P(VariableBitRateMp3, IsReadToTheEnd)
{
    const Mp3Case& c = GetParam();
    TempFolder dir;
    // A noisy second, then silence: the first frames take the highest bit
    // rate, the rest the lowest.
    Audio in = noise(44100, 1, 20.0, 0.2f);
    std::fill(in.samples.begin() + 44100, in.samples.end(), 0.0f);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE* file = sf_open((dir / "whole.mp3").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    int mode = SF_BITRATE_MODE_VARIABLE;
    sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    ASSERT_EQ(sf_writef_float(file, in.samples.data(), in.frames()), in.frames());
    sf_close(file);
    std::string bytes = readBytes(dir / "whole.mp3");
    // The first frame holds the tag: MPEG-1 Layer III, its length from the
    // bit rate and padding bits of its header.
    ASSERT_GE(bytes.size(), 4u);
    const auto header = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    ASSERT_EQ(header(0), 0xFF);
    const int rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const size_t first = static_cast<size_t>(144 * rates[header(2) >> 4] * 1000 / 44100 + ((header(2) >> 1) & 1));
    const bool tagged = bytes.substr(0, first).find("Xing") != std::string::npos ||
                        bytes.substr(0, first).find("Info") != std::string::npos;
    ASSERT_TRUE(tagged) << "the encoder wrote no length tag";
    if (!c.lengthTag)
        bytes.erase(0, first);
    writeText(dir / "in.mp3", bytes);

    const RunResult run = runTool({"-q", "in.mp3", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const int64_t frames = readAudio(dir / "out.wav").frames();
    if (c.lengthTag) {
        EXPECT_EQ(frames, in.frames());
    } else {
        EXPECT_GE(frames, in.frames());
        EXPECT_LE(frames, in.frames() + 3 * 1152);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, VariableBitRateMp3,
                         ::testing::Values(Mp3Case{"with_its_length_tag", true},
                                           Mp3Case{"without_a_length_tag", false}),
                         CaseName());

TEST(Reporting, HelpAndVersion)
{
    TempFolder dir;
    RunResult run = runTool({"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage: sorvane-shift [options] INPUT OUTPUT\n", 0), 0u) << run.out;
    // The help explains the latency the tool removes.
    EXPECT_NE(run.out.find("latency"), std::string::npos);
    for (const char* option : {"--semitones", "--cents", "--level", "--pitch-map", "--block", "--keep-latency",
                               "--force", "--quiet", "--version"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    // The ranges it states are the library's.
    const auto max = static_cast<int>(SORVANE_MAX_SEMITONES);
    ASSERT_EQ(max, SORVANE_MAX_SEMITONES);
    const std::string ranges[] = {std::to_string(-max) + " .. " + std::to_string(max),
                                  std::to_string(SORVANE_MIN_SAMPLE_RATE) + " to " +
                                      std::to_string(SORVANE_MAX_SAMPLE_RATE) + " Hz"};
    for (const std::string& range : ranges)
        EXPECT_NE(run.out.find(range), std::string::npos) << range;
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
