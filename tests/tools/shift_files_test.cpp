// Files in and out of sorvane-shift: formats and sample formats, stereo,
// every refusal with its message, and what is left on disk afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace shift_test {
namespace {

// Runs the sorvane-shift tool as a child process on small generated files and checks its exit
// status, its stderr and what the folder holds afterwards. Most suites are tables: a row gives the
// arguments or file names and the expected result, and one parameterised test builds the inputs in
// a TempFolder, runs the tool there with runTool and compares. Tests that must act while the tool
// is still running, to look at a half-written file or to feed a pipe, use ToolProcess instead. The
// comparisons of folder listings catch stray temporary files as well as unwanted outputs.
struct FormatCase {
    const char* name;
    int inputFormat;
    const char* inputName;
    const char* outputName;
    int expectedFormat;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public ::testing::TestWithParam<FormatCase> {};

// The output's extension picks the container, otherwise the input's is
// kept; the sample format is the input's wherever the container holds it.
TEST_P(Formats, ContainerAndSampleFormat)
{
    const FormatCase& c = GetParam();
    TempFolder dir;
    Audio in = sine(44100, {440.0}, 0.5);
    in.format = c.inputFormat;
    writeAudio(dir / c.inputName, in);
    // The file names are relative, so they resolve only because the tool is run with the test
    // folder as its working directory.
    const RunResult run = runTool({"-q", "-p", "3", c.inputName, c.outputName}, dir.path());
    // An ASSERT, because without a successful run there is no output worth reading; the tool's
    // stderr is printed to show why it failed.
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / c.outputName);
    // The masks keep the container and the sample format and drop the byte-order flags libsndfile
    // can also report, which these rows do not test.
    EXPECT_EQ(out.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.expectedFormat) << std::hex << out.format;
    // Half a second at 44100 Hz is 22050 frames, which is no multiple of MP3's 1152-frame blocks
    // (19 blocks hold 21888, 20 hold 23040). Padding left in by a codec would therefore show here.
    EXPECT_EQ(out.frames(), in.frames());
}

// A libsndfile format is one integer with the container and the sample format in separate bit
// fields, so the two are combined with OR. These constants serve both tables below, as input
// formats and as expected results.
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kFlac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kFlac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
constexpr int kAiff24 = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
constexpr int kVorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// The container and the sample format are decided separately: 24-bit FLAC to out.wav gives WAV
// with PCM_24, not WAV's more usual 16 bits. Float to FLAC has to change, since FLAC stores
// integers only, and 24 bits loses least. OUT.AIF also covers an upper-case name and the short
// form of the extension, and out.data an extension that names no format.
INSTANTIATE_TEST_SUITE_P(
    Files, Formats,
    ::testing::Values(
        FormatCase{"wav_16_bit", kWav16, "in.wav", "out.wav", kWav16},
        FormatCase{"wav_float", kWavFloat, "in.wav", "out.wav", kWavFloat},
        FormatCase{"flac_16_bit", kFlac16, "in.flac", "out.flac", kFlac16},
        FormatCase{"flac_24_bit", kFlac24, "in.flac", "out.flac", kFlac24},
        FormatCase{"aiff_24_bit", kAiff24, "in.aiff", "OUT.AIF", kAiff24},
        FormatCase{"ogg_vorbis", kVorbis, "in.ogg", "out.ogg", kVorbis},
        FormatCase{"wav_to_flac_by_extension", kWav16, "in.wav", "out.flac", kFlac16},
        FormatCase{"float_to_flac_nearest_depth", kWavFloat, "in.wav", "out.flac", kFlac24},
        FormatCase{"flac_to_wav_keeps_depth", kFlac24, "in.flac", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        FormatCase{"unknown_extension_keeps_input_format", kFlac16, "in.flac", "out.data", kFlac16},
        // libsndfile's format check accepts MP3 inside WAV, but
        // the encoder refuses it: PCM is the fallback.
        FormatCase{"mp3_to_wav_as_16_bit", kMp3, "in.mp3", "out.wav", kWav16},
        FormatCase{"mp3_to_aiff_as_16_bit", kMp3, "in.mp3", "out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        FormatCase{"wav_to_mp3_by_extension", kWav16, "in.wav", "out.mp3", kMp3},
        FormatCase{"float_to_aiff_stays_float", kWavFloat, "in.wav", "out.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT}),
    CaseName());

struct NoteCase {
    const char* name;
    int inputFormat;
    const char* inputName;
    const char* outputName;
    const char* wrote;  // how the summary line starts
};

// Prints the row's name in failure messages, as for FormatCase.
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class FormatNotes : public ::testing::TestWithParam<NoteCase> {};

// The summary line says when the sample format could not be kept, and why;
// it says nothing when it was kept or when the extension named the codec.
TEST_P(FormatNotes, SummarySaysWhenTheSampleFormatChanges)
{
    const NoteCase& c = GetParam();
    TempFolder dir;
    Audio in = sine(44100, {440.0}, 0.3);
    in.format = c.inputFormat;
    writeAudio(dir / c.inputName, in);
    // There is no -q here, unlike in the other format test, because the summary line on stderr is
    // what is being tested.
    const RunResult run = runTool({c.inputName, c.outputName}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // rfind with position 0 can match only at the start, so this is a "starts with" test; what
    // follows the bracket is left open. The colon comes straight after the row's text, so for the
    // row "kept" any note between 'out.wav' and ": 13230 frames (" fails the test. 13230 is 0.3 s
    // at 44100 Hz.
    EXPECT_EQ(run.err.rfind(std::string("sorvane-shift: wrote ") + c.wrote + ": 13230 frames (", 0), 0u) << run.err;
}

// The last row does change the sample format, from 16-bit PCM to Vorbis, but .ogg asked for that,
// so no note is expected. The two rows with a note differ from it in that their container could
// not take the input's format.
INSTANTIATE_TEST_SUITE_P(
    Files, FormatNotes,
    ::testing::Values(NoteCase{"mp3_to_wav", kMp3, "in.mp3", "out.wav",
                               "'out.wav' (Signed 16 bit PCM: WAV cannot hold the input's MPEG Layer III)"},
                      NoteCase{"float_to_flac", kWavFloat, "in.wav", "out.flac",
                               "'out.flac' (Signed 24 bit PCM: FLAC cannot hold the input's 32 bit float)"},
                      NoteCase{"kept", kFlac24, "in.flac", "out.wav", "'out.wav'"},
                      NoteCase{"codec_named_by_extension", kWav16, "in.wav", "out.ogg", "'out.ogg'"}),
    CaseName());

// Stereo stays stereo with left and right kept apart and in place.
TEST(Stereo, ChannelsStaySeparate)
{
    TempFolder dir;
    // One frequency is given per channel: 440 Hz on the left, 550 Hz on the right. Different tones
    // are what make swapped or mixed channels visible.
    writeAudio(dir / "in.wav", sine(48000, {440.0, 550.0}, 1.0));
    const RunResult run = runTool({"-q", "-p", "7", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    ASSERT_EQ(out.channels, 2);
    // Seven semitones multiply a frequency by about 1.498, so 440 Hz becomes about 659.3 Hz and
    // 550 Hz about 824.1 Hz. They stay some 165 Hz apart, far more than the 1 Hz tolerance, so
    // swapped channels cannot pass.
    const double ratio = std::pow(2.0, 7.0 / 12.0);
    EXPECT_NEAR(frequencyAt(out.channel(0), 48000, 0.5, 0.4), 440.0 * ratio, 1.0);
    EXPECT_NEAR(frequencyAt(out.channel(1), 48000, 0.5, 0.4), 550.0 * ratio, 1.0);
    // Neither channel leaks into the other.
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<float> signal = out.channel(ch);
        // Each channel is measured at its own shifted tone and at the other channel's shifted
        // tone.
        const double own = amplitudeAt(signal, 48000, (ch == 0 ? 440.0 : 550.0) * ratio, 0.5, 0.4);
        const double other = amplitudeAt(signal, 48000, (ch == 0 ? 550.0 : 440.0) * ratio, 0.5, 0.4);
        // The floor of 0.3 shows that the channel's own tone is really there. The leak is then
        // judged relative to it: below a hundredth, which is 40 dB down.
        EXPECT_GT(own, 0.3) << "channel " << ch;
        EXPECT_LT(other, 0.01 * own) << "channel " << ch;
    }
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    // Looked for anywhere in the line, so a row may give only a part of it, as rate_above_192000
    // does by starting at "at 192001 Hz".
    const char* message;  // what stderr says after "sorvane-shift: "
    // In this table 2 marks a command line that is wrong in itself (options, values, number of
    // files), and 1 a failure that depends on the files, including the contents of a pitch map.
    int status;
    const char* mapText;  // written to map.txt when not null
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<ErrorCase> {};

// Every refusal is one plain line naming the file or value and the reason,
// ends with a non-zero status and leaves nothing behind: no output, no
// temporary file.
TEST_P(Refusals, ExplainAndLeaveNoOutput)
{
    const ErrorCase& c = GetParam();
    TempFolder dir;
    // Every row gets the same set of files, whether it uses them or not, so a row only has to name
    // the one it needs.
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.2));
    Audio threeChannels = sine(44100, {440.0, 440.0, 440.0}, 0.1);
    writeAudio(dir / "three.wav", threeChannels);
    // 7999 and 192001 Hz are each one step outside the supported range of 8000 to 192000 Hz, so
    // they test the limits themselves.
    writeAudio(dir / "slow.wav", sine(7999, {440.0}, 0.1));
    writeAudio(dir / "fast.wav", sine(192001, {440.0}, 0.1));
    // 96000 Hz is a rate the tool accepts but MP3 does not, which makes the output format the only
    // reason for refusal.
    writeAudio(dir / "high.wav", sine(96000, {440.0}, 0.1));
    // A symbolic link may point to a name that does not exist yet, so the two links can be made
    // one after the other and end up pointing at each other.
    fs::create_symlink("loop2.wav", dir / "loop1.wav");
    fs::create_symlink("loop1.wav", dir / "loop2.wav");
    writeText(dir / "notes.txt", "not audio\n");
    fs::create_directory(dir / "folder");
    if (c.mapText)
        writeText(dir / "map.txt", c.mapText);
    // Taken after all the inputs are in place, map.txt included, so that any later difference
    // comes from the tool.
    const std::vector<std::string> before = dir.names();

    const RunResult run = runTool(c.args, dir.path());
    EXPECT_EQ(run.status, c.status);
    const std::string prefix = "sorvane-shift: ";
    // The line must begin with the tool's name; the row's message is then searched for separately.
    EXPECT_EQ(run.err.compare(0, prefix.size(), prefix), 0) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Exactly one line end means exactly one line: neither a usage text nor a second message may
    // follow the reason.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(dir.names(), before);
    // The listing compares names only and would not notice an overwritten map. Reading it back
    // matters most in the rows where OUTPUT is the pitch map itself.
    if (c.mapText) {
        EXPECT_EQ(readBytes(dir / "map.txt"), c.mapText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Refusals,
    ::testing::Values(
        ErrorCase{"missing_input",
                  {"missing.wav", "out.wav"},
                  "cannot open 'missing.wav': no such file or directory",
                  1,
                  nullptr},
        ErrorCase{"input_is_a_folder", {"folder", "out.wav"}, "cannot open 'folder': is a directory", 1, nullptr},
        ErrorCase{"input_not_audio", {"notes.txt", "out.wav"}, "cannot read 'notes.txt': ", 1, nullptr},
        ErrorCase{"three_channels",
                  {"three.wav", "out.wav"},
                  "'three.wav' has 3 channels at 44100 Hz; sorvane-shift supports mono and stereo at 8000 to "
                  "192000 Hz",
                  1,
                  nullptr},
        ErrorCase{"rate_below_8000",
                  {"slow.wav", "out.wav"},
                  "'slow.wav' has 1 channel at 7999 Hz; sorvane-shift supports mono and stereo at 8000 to 192000 Hz",
                  1,
                  nullptr},
        ErrorCase{"rate_above_192000",
                  {"fast.wav", "out.wav"},
                  "at 192001 Hz; sorvane-shift supports mono and stereo at 8000 to 192000 Hz",
                  1,
                  nullptr},
        ErrorCase{"semitones_not_a_number",
                  {"-p", "seven", "in.wav", "out.wav"},
                  "the semitones value 'seven' is not a number",
                  2,
                  nullptr},
        ErrorCase{"semitones_with_unit",
                  {"--semitones=7st", "in.wav", "out.wav"},
                  "the semitones value '7st' is not a number",
                  2,
                  nullptr},
        ErrorCase{"cents_nan", {"-c", "nan", "in.wav", "out.wav"}, "the cents value 'nan' is not a number", 2, nullptr},
        ErrorCase{"semitones_hexadecimal",
                  {"-p", "0x3", "in.wav", "out.wav"},
                  "the semitones value '0x3' is not a number",
                  2,
                  nullptr},
        ErrorCase{"semitones_leading_space",
                  {"-p", " 3", "in.wav", "out.wav"},
                  "the semitones value ' 3' is not a number",
                  2,
                  nullptr},
        ErrorCase{"semitones_trailing_space",
                  {"-p", "3 ", "in.wav", "out.wav"},
                  "the semitones value '3 ' is not a number",
                  2,
                  nullptr},
        ErrorCase{"semitones_beyond_a_double",
                  {"-p", "1e400", "in.wav", "out.wav"},
                  "the semitones value '1e400' is out of range",
                  2,
                  nullptr},
        ErrorCase{"level_beyond_a_double",
                  {"-l", "-1e400", "in.wav", "out.wav"},
                  "the level value '-1e400' is out of range",
                  2,
                  nullptr},
        ErrorCase{"block_hexadecimal",
                  {"--block", "0x100", "in.wav", "out.wav"},
                  "the block value '0x100' is not a number",
                  2,
                  nullptr},
        ErrorCase{"pitch_map_hexadecimal",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 1: expected \"SECONDS SEMITONES\" (two numbers), found '0 0x3'",
                  1,
                  "0 0x3\n"},
        ErrorCase{"pitch_map_beyond_a_double",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 2: the number '1e999' is out of range",
                  1,
                  "0 0\n1e999 1\n"},
        ErrorCase{"level_not_a_number",
                  {"-l", "loud", "in.wav", "out.wav"},
                  "the level value 'loud' is not a number",
                  2,
                  nullptr},
        ErrorCase{"pitch_beyond_an_octave",
                  {"-p", "12", "-c", "1", "in.wav", "out.wav"},
                  "the pitch change of 12.01 semitones is outside the range -12 to 12",
                  2,
                  nullptr},
        ErrorCase{"level_above_one",
                  {"-l", "1.5", "in.wav", "out.wav"},
                  "the level 1.5 is outside the range 0 to 1",
                  2,
                  nullptr},
        ErrorCase{"block_zero",
                  {"--block", "0", "in.wav", "out.wav"},
                  "the block size '0' must be a whole number of frames from 1 to 65536",
                  2,
                  nullptr},
        ErrorCase{"option_without_value", {"in.wav", "out.wav", "-p"}, "the option '-p' needs a value", 2, nullptr},
        ErrorCase{"unknown_option", {"in.wav", "--speed=3", "out.wav"}, "unknown option '--speed'", 2, nullptr},
        ErrorCase{"flag_given_a_value",
                  {"--keep-latency=yes", "in.wav", "out.wav"},
                  "the option '--keep-latency' takes no value",
                  2,
                  nullptr},
        ErrorCase{"no_output_named", {"in.wav"}, "needs an INPUT and an OUTPUT file", 2, nullptr},
        ErrorCase{"three_files_named",
                  {"in.wav", "a.wav", "b.wav"},
                  "takes exactly one INPUT and one OUTPUT file",
                  2,
                  nullptr},
        ErrorCase{"output_folder_missing",
                  {"in.wav", "no/such/out.wav"},
                  "cannot write 'no/such/out.wav': no such file or directory",
                  1,
                  nullptr},
        ErrorCase{"output_is_a_folder", {"in.wav", "folder"}, "cannot write 'folder': is a directory", 1, nullptr},
        ErrorCase{"output_inside_a_file",
                  {"in.wav", "in.wav/out.wav"},
                  "cannot write 'in.wav/out.wav': not a directory",
                  1,
                  nullptr},
        ErrorCase{"opus_refuses_44100",
                  {"in.wav", "out.opus"},
                  "cannot write 'out.opus': Opus takes only 8000, 12000, 16000, 24000 and 48000 Hz, not 44100 Hz, "
                  "and sorvane-shift does not resample; .ogg (Vorbis), .mp3, .flac and .wav take 44100 Hz",
                  1,
                  nullptr},
        ErrorCase{"mp3_refuses_96000",
                  {"high.wav", "out.mp3"},
                  "cannot write 'out.mp3': MPEG Layer III takes only 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
                  "44100 and 48000 Hz, not 96000 Hz, and sorvane-shift does not resample; .ogg (Vorbis), .flac and "
                  ".wav take 96000 Hz",
                  1,
                  nullptr},
        ErrorCase{"output_link_loop",
                  {"in.wav", "loop1.wav"},
                  "cannot write 'loop1.wav': its symbolic links form a loop",
                  1,
                  nullptr},
        ErrorCase{"pitch_map_empty_name",
                  {"--pitch-map", "", "in.wav", "out.wav"},
                  "the option '--pitch-map' needs a file name, not an empty one",
                  2,
                  nullptr},
        ErrorCase{"pitch_map_missing",
                  {"--pitch-map", "none.txt", "in.wav", "out.wav"},
                  "cannot open the pitch map 'none.txt': no such file or directory",
                  1,
                  nullptr},
        ErrorCase{"pitch_map_word",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 3: expected \"SECONDS SEMITONES\" (two numbers), found '1.0 three'",
                  1,
                  "0 0\n# comment\n1.0 three\n"},
        ErrorCase{"pitch_map_three_fields",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 2: expected",
                  1,
                  "\n0 1 2\n"},
        ErrorCase{"pitch_map_time_goes_back",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 3: the time 1 is earlier than the line before",
                  1,
                  "0 0\n2 1\n1 1\n"},
        ErrorCase{"pitch_map_negative_time",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 1: the time -0.5 is negative",
                  1,
                  "-0.5 0\n"},
        ErrorCase{"pitch_map_beyond_an_octave",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt', line 2: the pitch change of 13 semitones is outside the range -12 to 12",
                  1,
                  "0 0\n1 13\n"},
        ErrorCase{"pitch_map_offset_beyond_an_octave",
                  {"-p", "5", "--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "line 1: the pitch change of 8 semitones plus the offset from -p/-c is outside",
                  1,
                  "0 8\n"},
        ErrorCase{"output_is_the_pitch_map",
                  {"--pitch-map", "map.txt", "in.wav", "map.txt"},
                  "OUTPUT 'map.txt' is the same file as the pitch map 'map.txt'; write to another file",
                  1,
                  "0 1\n"},
        ErrorCase{"output_is_the_pitch_map_in_another_spelling",
                  {"--pitch-map", "map.txt", "in.wav", "./folder/../map.txt"},
                  "OUTPUT './folder/../map.txt' is the same file as the pitch map 'map.txt'; write to another file",
                  1,
                  "0 1\n"},
        ErrorCase{"pitch_map_without_points",
                  {"--pitch-map", "map.txt", "in.wav", "out.wav"},
                  "the pitch map 'map.txt' has no points",
                  1,
                  "# nothing here\n\n"}),
    CaseName());

struct MapLimitCase {
    const char* name;
    // A std::string, not a literal, because the rows build texts of up to 20 million bytes.
    std::string mapText;
    // Compared as the whole of stderr, not searched for as in ErrorCase, so that a message that
    // grows with the bad line fails.
    const char* message;  // what stderr says after "sorvane-shift: ", or null for success
};

void PrintTo(const MapLimitCase& c, std::ostream* os) { *os << c.name; }

class PitchMapLimits : public ::testing::TestWithParam<MapLimitCase> {};

// Joins `times` copies of the line. The size is known beforehand, so one reservation replaces the
// regrowing that a million appends would cause.
std::string repeated(const std::string& line, size_t times)
{
    std::string text;
    text.reserve(line.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += line;
    return text;
}

// The pitch map is read within fixed bounds, so a wrong file (one with no
// line ends, a binary file, a device) fails soon with a short message
// naming the line and the limit instead of taking memory without end. A
// map exactly at the limits is read; a bad line is quoted by a short prefix.
TEST_P(PitchMapLimits, BoundedReadAndShortMessages)
{
    const MapLimitCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(8000, {440.0}, 0.2));
    writeText(dir / "map.txt", c.mapText);
    const RunResult run = runTool({"-q", "--pitch-map", "map.txt", "in.wav", "out.wav"}, dir.path());
    // A null message marks a map that lies exactly at a limit and has to be read; the output is
    // then checked for its 1600 frames, 0.2 s at 8000 Hz.
    if (!c.message) {
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 200);
        EXPECT_EQ(readAudio(dir / "out.wav").frames(), 1600);
        return;
    }
    EXPECT_EQ(run.status, 1);
    // The cut to 300 characters keeps a failure report readable if the tool ever quotes a huge
    // line. It cannot hide extra output: the expected texts are shorter than 300, so anything
    // longer still compares unequal.
    EXPECT_EQ(run.err.substr(0, 300), std::string("sorvane-shift: ") + c.message + "\n");
    // Only the two inputs remain, so the refused run left neither out.wav nor a temporary file.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "map.txt"}));
}

// Line lengths do not count the line end: "0 0 #" and 4091 dashes make exactly 4096 bytes and are
// read, while "#" and 4096 dashes make 4097 and are refused, even though it is only a comment. The
// point limit is tested the same way, with 1000000 and 1000001 points. Those points all lie at
// time 0, so the accepted row also shows that equal times are allowed; only going back is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Maps, PitchMapLimits,
    ::testing::Values(
        MapLimitCase{"no_line_end", std::string(20000000, '1'),
                     "the pitch map 'map.txt', line 1 is longer than 4096 bytes, the longest a line may be"},
        MapLimitCase{"long_comment_line", "0 0\n#" + std::string(4096, '-') + "\n1 1\n",
                     "the pitch map 'map.txt', line 2 is longer than 4096 bytes, the longest a line may be"},
        MapLimitCase{"longest_line", "0 0 #" + std::string(4091, '-') + "\n", nullptr},
        MapLimitCase{"bad_line_quoted_short", "0 0\n1 " + std::string(3000, 'x') + "\n",
                     "the pitch map 'map.txt', line 2: expected \"SECONDS SEMITONES\" (two numbers), found "
                     "'1 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
        MapLimitCase{"most_points", repeated("0 1\n", 1000000), nullptr},
        MapLimitCase{"too_many_points", repeated("0 1\n", 1000001),
                     "the pitch map 'map.txt', line 1000001: the map has more than 1000000 points, the most it may "
                     "hold"}),
    CaseName());

struct EmptyCase {
    const char* name;
    const char* output;
    int format;           // of the empty file written, or 0 when refused
    const char* refusal;  // the message after "cannot write 'OUTPUT': ", when refused
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyInput : public ::testing::TestWithParam<EmptyCase> {};

// An input without frames gives a valid empty file wherever the format can
// be empty (FLAC too, whose encoder alone writes nothing), and is refused,
// with the earlier output kept, where it cannot (MP3, Opus).
TEST_P(EmptyInput, ValidEmptyFileOrRefusal)
{
    const EmptyCase& c = GetParam();
    TempFolder dir;
    // The samples are left empty, so the rate and the channel count have to be set by hand; they
    // are checked again in the output.
    Audio in;
    in.rate = 48000;
    in.channels = 2;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    writeAudio(dir / "in.wav", in);
    // An earlier file under the output's name lets one setup serve both outcomes: a refusal must
    // keep it, and a success must replace it with something readable as audio.
    writeText(dir / c.output, "the earlier output");

    const RunResult run = runTool({"-q", "-p", "3", "in.wav", c.output}, dir.path());
    // Checked before the two outcomes part, since neither may leave a temporary file behind.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", c.output}));
    if (c.format == 0) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("sorvane-shift: cannot write '") + c.output + "': " + c.refusal + "\n");
        EXPECT_EQ(readBytes(dir / c.output), "the earlier output");
        return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio out = readAudio(dir / c.output);
    // The whole format is compared here, without masks, so byte-order flags count too. The FLAC
    // and WAV rows expect PCM_24 because that is the input's sample format.
    EXPECT_EQ(out.format, c.format);
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.frames(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EmptyInput,
    ::testing::Values(
        EmptyCase{"flac", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, nullptr},
        EmptyCase{"ogg_vorbis", "out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, nullptr},
        EmptyCase{"wav", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, nullptr},
        EmptyCase{"mp3", "out.mp3", 0,
                  "the input holds no audio, and an MP3 file cannot be empty (WAV, FLAC and Ogg Vorbis files can)"},
        EmptyCase{"opus", "out.opus", 0,
                  "the input holds no audio, and an Opus file cannot be empty (WAV, FLAC and Ogg Vorbis files can)"}),
    CaseName());

// A W64 file of 'frames' of stereo float at 192 kHz that is sparse: its
// header declares them all, its samples are a hole the file system makes
// no room for.
void writeSparseW64(const fs::path& path, int64_t frames)
{
    // A short real file is written first, so that libsndfile produces the header and only its two
    // sizes need changing.
    Audio one = sine(192000, {440.0, 440.0}, 0.01);
    one.format = SF_FORMAT_W64 | SF_FORMAT_FLOAT;
    writeAudio(path, one);
    std::string bytes = readBytes(path);
    // A W64 chunk starts with a 16-byte identifier, here beginning with the letters "data",
    // followed by an 8-byte size. The size is therefore at data + 16 and the first sample at data
    // + 24.
    const size_t data = bytes.find("data");
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_NE(data, std::string::npos);
    // Stores a 64-bit value low byte first, the byte order of W64 sizes, whatever the order of the
    // machine.
    const auto put64 = [&](size_t at, uint64_t value) {
        for (int i = 0; i < 8; ++i)
            bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // One frame is two channels of 4-byte floats, 8 bytes. 2800 s at 192000 Hz is 537600000
    // frames, or 4300800000 bytes.
    const uint64_t sampleBytes = static_cast<uint64_t>(frames) * 8;
    // Cuts off the real samples right after the chunk header, so nothing but the header is written
    // as actual data.
    bytes.resize(data + 24);
    // W64 sizes include the header they belong to: the data chunk counts its own 24 bytes, and the
    // size at offset 16 covers the whole file.
    put64(data + 16, 24 + sampleBytes);
    put64(16, data + 24 + sampleBytes);
    writeText(path, bytes);
    // Growing the file after writing the header adds bytes that read as zero. The length now
    // agrees with both sizes in the header, and the audio is silence.
    fs::resize_file(path, data + 24 + sampleBytes);
}

// 2800 s of 192 kHz stereo float: 4.3 GB of samples.
constexpr int64_t kBeyondFourGiB = 2800LL * 192000;

// AIFF output that cannot hold the result is refused before anything is
// written, naming formats that can hold it; the earlier output stays.
TEST(LargeOutput, AiffThatCannotHoldItIsRefusedUpFront)
{
    TempFolder dir;
    writeSparseW64(dir / "in.w64", kBeyondFourGiB);
    writeText(dir / "out.aiff", "the earlier output");
    ChildSetup setup;
    setup.maxFileBytes = 64L * 1024 * 1024;  // a run that went ahead fails soon
    const RunResult run = runTool({"-q", "in.w64", "out.aiff"}, dir.path(), setup);
    EXPECT_EQ(run.status, 1);
    // The samples take 4300800000 bytes as float, only about 5.8 MB more than the 4294967296 of 4
    // GiB, so the refusal is tested close to the limit.
    EXPECT_EQ(run.err, "sorvane-shift: cannot write 'out.aiff': 537600000 frames would pass the 4 GiB an AIFF file can "
                       "hold; .w64, .caf and .rf64 files can hold more\n");
    EXPECT_EQ(readBytes(dir / "out.aiff"), "the earlier output");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.w64", "out.aiff"}));
}

// WAV output that would pass 4 GiB is written as RF64 from its first
// bytes, instead of a WAV whose sizes wrap around. (The run is stopped once
// the header is there.)
TEST(LargeOutput, WavBeyondFourGiBIsWrittenAsRf64)
{
    TempFolder dir;
    writeSparseW64(dir / "in.w64", kBeyondFourGiB);
    ChildSetup setup;
    // Bounds the disk space used if the run gets far before it is stopped.
    setup.maxFileBytes = 64L * 1024 * 1024;
    // Started without waiting for its end, because the header has to be read while the tool is
    // still writing.
    ToolProcess tool({"-q", "in.w64", "out.wav"}, dir.path(), setup);
    std::string head;
    // Looks up to 500 times with 10 ms between, so about five seconds at the least before giving
    // up. The temporary file can exist before its first bytes are written, hence the test for four
    // bytes and not merely for the name.
    for (int tries = 0; head.size() < 4 && tries < 500; ++tries) {
        // Until the run is complete the output sits in the same folder under a name starting with
        // ".out.wav.", so that is the file to read, not out.wav.
        for (const std::string& name : dir.names())
            if (name.rfind(".out.wav.", 0) == 0)
                head = readBytes(dir / name).substr(0, 4);
        if (head.size() < 4)
            usleep(10000);
    }
    tool.signal(SIGTERM);
    // The result is not examined, as a stopped run is expected to fail. If no header turned up in
    // time, head is still short and the comparison below fails.
    tool.wait();
    EXPECT_EQ(head, "RF64");
}

// A WAV output of unknown length (the input is a pipe) is RF64 only if it
// must be: small, it ends up a WAV file.
TEST(LargeOutput, WavOfUnknownLengthIsPlainWavWhenSmall)
{
    TempFolder dir;
    // The lambda is called on the spot, only to change the format of the generated audio before it
    // is written.
    writeAudio(dir / "whole.w64", [] {
        Audio a = sine(48000, {440.0}, 0.5);
        a.format = SF_FORMAT_W64 | SF_FORMAT_PCM_16;
        return a;
    }());
    const std::string bytes = readBytes(dir / "whole.w64");
    ASSERT_EQ(mkfifo((dir / "in.w64").c_str(), 0644), 0);
    // The tool has to be started before the pipe is opened for writing, since a named pipe needs a
    // reader at its other end.
    ToolProcess tool({"-q", "-p", "2", "in.w64", "out.wav"}, dir.path());
    const int pipe = openPipeWhenRead(dir / "in.w64");
    ASSERT_GE(pipe, 0);
    // The whole file must go through; a short write would give the tool a truncated input and make
    // the later checks meaningless.
    ASSERT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the only writing end is what gives the tool its end of file. Without it the tool
    // would wait for more input and the wait below would not return.
    close(pipe);
    const RunResult run = tool.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    // The first four bytes tell the two kinds apart: "RIFF" for plain WAV, "RF64" for the large
    // form.
    EXPECT_EQ(readBytes(dir / "out.wav").substr(0, 4), "RIFF");
    const Audio out = readAudio(dir / "out.wav");
    // libsndfile's downgrade writes the extensible WAV header.
    EXPECT_EQ(out.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    EXPECT_EQ(out.frames(), 24000);
}

struct SameFileCase {
    const char* name;
    const char* output;  // relative to the test folder; "@" stands for its absolute path
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

// OUTPUT naming INPUT in any spelling is refused and INPUT is untouched.
TEST_P(SameFile, IsRefusedAndInputUntouched)
{
    const SameFileCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.2));
    // The folder must exist for "./sub/../in.wav" to resolve, because the system looks up each
    // part of a path.
    fs::create_directory(dir / "sub");
    fs::create_symlink("in.wav", dir / "link.wav");
    // A hard link is a second name for the same file with no path to follow, so only comparing the
    // files' identity can reveal it, not comparing resolved names.
    fs::create_hard_link(dir / "in.wav", dir / "hard.wav");
    const std::string bytes = readBytes(dir / "in.wav");
    const std::vector<std::string> before = dir.names();

    std::string output = c.output;
    // The folder's absolute path is known only at run time, so the table writes "@/in.wav" and the
    // "@" is replaced here.
    if (output[0] == '@')
        output = dir.path().string() + output.substr(1);
    const RunResult run = runTool({"-p", "3", "in.wav", output}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The message must quote OUTPUT as it was typed, not in its resolved form, so that the user
    // recognises it.
    EXPECT_NE(run.err.find("sorvane-shift: OUTPUT '" + output + "' is the same file as INPUT 'in.wav'"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readBytes(dir / "in.wav"), bytes);
    EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameFile,
                         ::testing::Values(SameFileCase{"same_name", "in.wav"},
                                           SameFileCase{"through_a_folder", "./sub/../in.wav"},
                                           SameFileCase{"absolute", "@/in.wav"},
                                           SameFileCase{"symbolic_link", "link.wav"},
                                           SameFileCase{"hard_link", "hard.wav"}),
                         CaseName());

// An existing OUTPUT survives a failed run byte for byte; a successful run
// replaces it, keeping its permissions, and writes through a symbolic link
// to the file it points to.
TEST(ExistingOutput, ReplacedOnlyOnSuccess)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    writeText(dir / "out.wav", "previous contents");
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so
    // permissions that were not carried over would show.
    chmod((dir / "out.wav").c_str(), 0640);
    // The second line is not a valid point, which makes the first run fail while out.wav already
    // exists.
    writeText(dir / "map.txt", "0 1\nbad\n");

    RunResult run = runTool({"--pitch-map", "map.txt", "in.wav", "out.wav"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(readBytes(dir / "out.wav"), "previous contents");

    run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readAudio(dir / "out.wav").frames(), 13230);
    struct stat status {};
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    fs::create_symlink("out.wav", dir / "link.wav");
    run = runTool({"-q", "-p", "-2", "in.wav", "link.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // is_symlink looks at the link itself, so this fails if the run put a regular file in the
    // link's place instead of writing to its target.
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(readAudio(dir / "link.wav").frames(), 13230);
    // After one failed and two successful runs only the files made by this test remain.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "link.wav", "map.txt", "out.wav"}));
}

}  // namespace
}  // namespace shift_test
