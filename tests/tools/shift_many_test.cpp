// The many-file mode of sorvane-shift: every output is byte for byte what a
// single-file run with the file's pitch writes, whatever the job count; the
// pitch drawn per file is the documented formula; the manifest describes
// each output; --resume redoes exactly what is missing or changed; a file
// that fails stops nothing else; a signal leaves no temporary file of any
// job behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace shift_test {
namespace {

// The manifest's lines by output; each line's fields as text (strings
// without their quotes; the tool's names and messages hold no escapes here).
std::map<std::string, std::map<std::string, std::string>> manifestByOutput(const fs::path& path)
{
    // A second line for the same output replaces the first, so the tests see the latest record. A
    // line with no output field is filed under the empty name.
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream text(readBytes(path));
    std::string line;
    while (std::getline(text, line)) {
        std::map<std::string, std::string> row;
        // Walks one JSON line from quote to quote. In {"input":"a.wav","rate":16000} it starts at
        // the quote at 1, finds the name's closing quote and colon at 7, takes "input", then reads
        // the value from 9. The search resumes behind that value.
        for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at)) {
            const size_t nameEnd = line.find("\":", at + 1);
            // A line cut off inside a name has no closing quote and colon left. The fields read
            // before the cut are kept, so the row exists but lacks the later ones, and at() on one
            // of those throws.
            if (nameEnd == std::string::npos)
                break;
            const std::string name = line.substr(at + 1, nameEnd - at - 1);
            size_t value = nameEnd + 2;
            size_t end = 0;
            if (line[value] == '"') {
                end = line.find('"', value + 1);
                row[name] = line.substr(value + 1, end - value - 1);
                // Steps past the value's closing quote. Without it the next search would find that
                // quote again and take it for the start of a name.
                ++end;
            } else {
                // Numbers are kept as their exact text, up to the comma or brace that ends them,
                // so that tests can compare digits and pass them back to the tool unchanged.
                end = line.find_first_of(",}", value);
                row[name] = line.substr(value, end - value);
            }
            at = end;
        }
        rows[row["output"]] = row;
    }
    return rows;
}

// Hashes with the system's sha256sum, independently of the tool's own digest. The path stands in
// single quotes in a shell command, so it must not hold one itself. The result goes through a
// ".sum" file beside the input, removed after reading.
std::string sha256Of(const fs::path& path)
{
    const fs::path sums = path.string() + ".sum";
    const std::string command = "sha256sum '" + path.string() + "' > '" + sums.string() + "'";
    // The text returned here cannot equal a digest, so a missing or failing sha256sum shows as a
    // mismatch in the caller's comparison.
    if (std::system(command.c_str()) != 0)
        return "sha256sum failed";
    const std::string line = readBytes(sums);
    fs::remove(sums);
    // The output line is the digest, then the file name; a SHA-256 digest is 64 hex digits.
    return line.substr(0, 64);
}

// Five inputs of different shapes, rates and formats in 'dir'.
std::vector<std::string> writeInputs(const TempFolder& dir)
{
    writeAudio(dir / "a.wav", noise(16000, 1, 0.7));
    // The number of frequencies sets the channel count, so this file is stereo and d.flac, with
    // one frequency, is mono.
    writeAudio(dir / "b.wav", sine(44100, {440.0, 660.0}, 0.5));
    Audio pcm = noise(22050, 2, 0.4);
    pcm.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeAudio(dir / "c.wav", pcm);
    Audio flac = sine(48000, {300.0}, 0.6);
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    writeAudio(dir / "d.flac", flac);
    writeAudio(dir / "e.wav", noise(8000, 1, 0.05));  // shorter than the latency
    // The names are relative because the tests run the tool with 'dir' as its working directory.
    // The manifest's "input" field is expected to repeat them in this form.
    return {"a.wav", "b.wav", "c.wav", "d.flac", "e.wav"};
}

// Takes 'a' by value, so the caller's list is unchanged and can serve as the common start of
// several command lines.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the same draw with one job and with four, compares the two sets of outputs, then repeats
// each file alone at the pitch its manifest row gives. Equal bytes therefore tie together the
// scheduling, the draw and what the manifest says.
TEST(ManyFiles, OutputsEqualSingleRunsAtEveryJobCount)
{
    TempFolder dir;
    const std::vector<std::string> inputs = writeInputs(dir);
    const std::vector<std::string> draw = {"-q", "--semitones-range", "-4:4", "--seed", "9"};
    for (const char* jobs : {"1", "4"}) {
        // The job count goes into the folder and manifest names, giving out1 and out4, so that the
        // second run does not overwrite the first and both can be compared below.
        const std::string out = std::string("out") + jobs;
        RunResult run = runTool(
            concat(concat(draw, {"-j", jobs, "--out-dir", out, "--manifest", out + ".jsonl"}), inputs), dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    const auto rows = manifestByOutput(dir / "out1.jsonl");
    // Stops here if a row is missing or two outputs share one, before at() below would throw on an
    // absent key.
    ASSERT_EQ(rows.size(), inputs.size());
    for (const std::string& name : inputs) {
        SCOPED_TRACE(name);
        const auto& row = rows.at("out1/" + name);
        EXPECT_EQ(row.at("input"), name);
        EXPECT_EQ(row.at("status"), "ok");
        EXPECT_EQ(row.at("sha256"), sha256Of(dir / "out1" / name));
        const Audio in = readAudio(dir / name);
        EXPECT_EQ(row.at("frames"), std::to_string(in.frames()));
        EXPECT_EQ(row.at("rate"), std::to_string(in.rate));
        EXPECT_EQ(row.at("channels"), std::to_string(in.channels));
        // The same bytes at any job count, and as a single run writes them
        // with the pitch the manifest names.
        EXPECT_EQ(readBytes(dir / "out4" / name), readBytes(dir / "out1" / name));
        // The pitch is handed over as the manifest's text, not parsed and printed again. The
        // written digits must therefore carry the full value: a rounded one would be a slightly
        // different pitch and could change the output bytes.
        RunResult single = runTool({"-q", "-p", row.at("semitones"), name, "single-" + name}, dir.path());
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(readBytes(dir / ("single-" + name)), readBytes(dir / "out1" / name));
    }
    // Compares sizes, not bytes, because the output paths differ: "out1/" in one manifest and
    // "out4/" in the other, which are equally long. The check also does not depend on the order of
    // the lines.
    EXPECT_EQ(readBytes(dir / "out4.jsonl").size(), readBytes(dir / "out1.jsonl").size());
}

// A pitch map with an offset applies to every file as it does to one.
TEST(ManyFiles, PitchMapAppliesToEveryFile)
{
    TempFolder dir;
    const std::vector<std::string> inputs = {"a.wav", "b.wav"};
    writeAudio(dir / "a.wav", noise(16000, 1, 0.8));
    writeAudio(dir / "b.wav", sine(44100, {440.0, 550.0}, 0.6));
    writeText(dir / "map.txt", "0 -2\n0.3 4\n");
    // Two jobs for two files, so both may be in work at once with the same map and offset. Each
    // result must still match that file's own run below.
    RunResult run =
        runTool(concat({"-q", "-j", "2", "--pitch-map", "map.txt", "-p", "1", "--out-dir", "out"}, inputs), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& name : inputs) {
        RunResult single = runTool({"-q", "--pitch-map", "map.txt", "-p", "1", name, "single-" + name}, dir.path());
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(readBytes(dir / "out" / name), readBytes(dir / ("single-" + name))) << name;
    }
}

// The draw is the formula --help gives: these values come from computing
// it elsewhere (Python's hashlib), so a change to the formula, its message
// or its arithmetic shows.
TEST(ManyFiles, DrawnPitchIsTheDocumentedFormula)
{
    TempFolder dir;
    fs::create_directories(dir / "in" / "sub");
    writeAudio(dir / "in" / "c0.wav", noise(16000, 1, 0.1));
    writeAudio(dir / "in" / "sub" / "c1.wav", noise(16000, 1, 0.1));
    RunResult run = runTool({"-q", "--recursive", "in", "--out-dir", "out", "--semitones-range", "-4:4", "--seed", "5",
                             "--manifest", "m.jsonl"},
                            dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = manifestByOutput(dir / "m.jsonl");
    // Compared as text, so the number of digits printed is pinned along with the value. Both files
    // share the seed and the range, yet their pitches differ.
    EXPECT_EQ(rows.at("out/c0.wav").at("semitones"), "-0.8580520088622263");
    EXPECT_EQ(rows.at("out/sub/c1.wav").at("semitones"), "0.01087685299076746");

    // --dry-run plans the same names and pitches and writes nothing.
    RunResult plan = runTool({"--dry-run", "--recursive", "in", "--out-dir", "planned", "--semitones-range", "-4:4",
                              "--seed", "5", "--manifest", "p.jsonl"},
                             dir.path());
    ASSERT_EQ(plan.status, 0) << plan.err;
    // The whole of stdout is compared, which also fixes the order of the files and of the fields.
    // The output folder is "planned" here and "out" above while the pitches are the same, so the
    // folder's name has no part in the draw.
    EXPECT_EQ(plan.out,
              "{\"input\":\"in/c0.wav\",\"output\":\"planned/c0.wav\",\"semitones\":-0.8580520088622263,"
              "\"status\":\"planned\"}\n"
              "{\"input\":\"in/sub/c1.wav\",\"output\":\"planned/sub/c1.wav\",\"semitones\":0.01087685299076746,"
              "\"status\":\"planned\"}\n");
    EXPECT_FALSE(fs::exists(dir / "planned"));
    // The manifest was named on the command line, yet a dry run must not create it: --resume reads
    // that file to learn what is done.
    EXPECT_FALSE(fs::exists(dir / "p.jsonl"));
}

// Covers nesting, an upper-case extension, a hidden folder, a hidden file, a text file and an
// output folder inside the input tree, then lists what the output folder holds. Nothing is
// filtered out of that list except non-regular entries, so a leftover temporary file would fail
// the test too.
TEST(ManyFiles, RecursiveKeepsTheTreeAndTakesOnlyAudio)
{
    TempFolder dir;
    for (const char* folder : {"in/x/y", "in/.hidden", "in/out"})
        fs::create_directories(dir / folder);
    for (const char* name :
         {"in/top.wav", "in/x/mid.WAV", "in/x/y/deep.flac", "in/.hidden/no.wav", "in/.dot.wav", "in/out/old.wav"})
        writeAudio(dir / name, noise(16000, 1, 0.05));
    writeText(dir / "in" / "notes.txt", "not audio");
    RunResult run = runTool({"-q", "-p", "1", "--recursive", "in", "--out-dir", "in/out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "in" / "out"))
        if (entry.is_regular_file())
            written.push_back(fs::relative(entry.path(), dir / "in" / "out").generic_string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(written.begin(), written.end());
    // The output folder inside the tree is not read as input.
    EXPECT_EQ(written, (std::vector<std::string>{"old.wav", "top.wav", "x/mid.WAV", "x/y/deep.flac"}));
}

// The many-file mode gives each file the warnings a single run gives it:
// an input beyond full scale with its peak and where it is, and a file
// shorter than its header declares.
TEST(ManyFiles, WarningsNameTheirFile)
{
    TempFolder dir;
    Audio loud = sine(16000, {440.0}, 0.5, 0.3);
    // With one channel the sample index is the frame number: 4000 / 16000 Hz = 0.250 s, as the
    // warning must say. The sine itself reaches 0.3, so this sample is the peak.
    loud.samples[4000] = 2.5f;
    writeAudio(dir / "loud.wav", loud);
    Audio whole = sine(16000, {440.0}, 1.0);
    whole.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeAudio(dir / "whole.wav", whole);
    const std::string bytes = readBytes(dir / "whole.wav");
    // Mono 16-bit samples take 2 bytes a frame, so 2 * 8000 bytes are 8000 of the 16000 frames.
    // The header is left alone and still declares 16000.
    writeText(dir / "cut.wav", bytes.substr(0, bytes.size() - 2 * 8000));  // the last half second gone
    const RunResult run =
        runTool({"-q", "-j", "2", "--out-dir", "out", "--manifest", "m.jsonl", "loud.wav", "cut.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Searched for rather than compared with the whole of stderr, because with two jobs the two
    // files' warnings may come in either order.
    EXPECT_NE(run.err.find("sorvane-shift: warning: 'loud.wav' exceeds full scale: its peak, 2.5, is at 0.250 s "
                           "(frame 4000)\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("sorvane-shift: warning: 'cut.wav' ends after 8000 of the 16000 frames its header "
                           "declares\n"),
              std::string::npos)
        << run.err;
}

// An output that would be the pitch map is refused, as in a single run, and
// the map is left as it was.
TEST(ManyFiles, AnOutputThatIsThePitchMapIsRefused)
{
    TempFolder dir;
    writeAudio(dir / "a.wav", sine(16000, {440.0}, 0.3));
    fs::create_directory(dir / "out");
    writeText(dir / "out" / "a.wav", "0 1\n");  // the map, under the name the output would take
    const RunResult run = runTool({"-q", "--pitch-map", "out/a.wav", "--out-dir", "out", "a.wav"}, dir.path());
    // Status 1 is a file that could not be done; a command line that is wrong in itself gives 2,
    // as ManyFileUsage expects.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("sorvane-shift: OUTPUT 'out/a.wav' is the same file as the pitch map 'out/a.wav'; write "
                           "to another file\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readBytes(dir / "out" / "a.wav"), "0 1\n");
}

TEST(ManyFiles, AFailingFileStopsNothingElse)
{
    TempFolder dir;
    const std::vector<std::string> inputs = writeInputs(dir);
    writeText(dir / "broken.wav", "RIFF, but not a WAV file");
    // The two bad files come before the five good ones, so the good ones are still to be handled
    // when the failures arise.
    RunResult run = runTool(
        concat({"-q", "-p", "2", "-j", "3", "--out-dir", "out", "--manifest", "m.jsonl", "broken.wav", "missing.wav"},
               inputs),
        dir.path());
    EXPECT_EQ(run.status, 1);
    for (const std::string& name : inputs)
        EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "out" / "broken.wav"));
    EXPECT_NE(run.err.find("sorvane-shift: cannot read 'broken.wav': "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("sorvane-shift: cannot open 'missing.wav': "), std::string::npos) << run.err;
    // The failed files are expected in command-line order, which need not be the order in which
    // three jobs finish. The count of 7 is the five inputs and the two bad names.
    const std::string summary = "sorvane-shift: 2 of 7 files failed: 'broken.wav', 'missing.wav'\n";
    // Guards the subtraction below: sizes are unsigned, so a shorter stderr would wrap to a huge
    // offset and substr would throw.
    ASSERT_GE(run.err.size(), summary.size());
    EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary);
    const auto rows = manifestByOutput(dir / "m.jsonl");
    EXPECT_EQ(rows.at("out/broken.wav").at("status"), "failed");
    EXPECT_NE(rows.at("out/broken.wav").at("error").find("cannot read 'broken.wav'"), std::string::npos);
    EXPECT_EQ(rows.at("out/a.wav").at("status"), "ok");
    // Temporary files carry ".sorvane-" in their names and sit beside the outputs. None may
    // remain, not even for the file that failed.
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(entry.path().filename().string().find(".sorvane-"), std::string::npos) << entry.path();
}

TEST(ManyFiles, ResumeRedoesOnlyWhatIsMissingOrChanged)
{
    TempFolder dir;
    const std::vector<std::string> inputs = writeInputs(dir);
    // The -q must stay first, since the resumed run drops it by erasing the first element.
    const std::vector<std::string> args =
        concat({"-q", "--semitones-range", "-3:3", "--seed", "4", "--out-dir", "out", "--manifest", "m.jsonl"}, inputs);
    ASSERT_EQ(runTool(args, dir.path()).status, 0);
    const std::map<std::string, std::string> first = [&] {
        std::map<std::string, std::string> bytes;
        for (const std::string& name : inputs)
            bytes[name] = readBytes(dir / "out" / name);
        return bytes;
    }();
    // a.wav gone, b.wav changed, c.wav's manifest line cut short as a killed
    // run leaves it; d.flac and e.wav are done.
    fs::remove(dir / "out" / "a.wav");
    writeText(dir / "out" / "b.wav", "changed");
    std::string manifest = readBytes(dir / "m.jsonl");
    const size_t c = manifest.find("{\"input\":\"c.wav\"");
    ASSERT_NE(c, std::string::npos);
    const size_t cEnd = manifest.find('\n', c);
    // Takes c.wav's line out of its place and puts its first 40 characters at the end. In the
    // field order the dry run prints, these hold the input and output names and stop two
    // characters into the next field, so the line names a file without saying that it is done.
    manifest = manifest.substr(0, c) + manifest.substr(cEnd + 1) + manifest.substr(c, 40);  // no line end
    writeText(dir / "m.jsonl", manifest);
    // The inode is remembered because a redone d.flac would have the same bytes as before; a new
    // inode shows that the file was replaced.
    struct stat before {};
    ASSERT_EQ(stat((dir / "out" / "d.flac").c_str(), &before), 0);

    std::vector<std::string> resume = args;
    resume.erase(resume.begin());  // not quiet: the summary counts the skipped files
    resume.push_back("--resume");
    RunResult run = runTool(resume, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // The three are a.wav, b.wav and c.wav. c.wav's output is intact, but without a complete
    // manifest line it counts as not done.
    EXPECT_NE(run.err.find("wrote 3 files into 'out'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; 2 files were already done"), std::string::npos) << run.err;
    for (const std::string& name : inputs)
        EXPECT_EQ(readBytes(dir / "out" / name), first.at(name)) << name;
    struct stat after {};
    ASSERT_EQ(stat((dir / "out" / "d.flac").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a finished output was written again";
    const auto rows = manifestByOutput(dir / "m.jsonl");
    for (const std::string& name : inputs)
        EXPECT_EQ(rows.at("out/" + name).at("status"), "ok") << name;

    // Another pitch is other work: nothing is skipped.
    std::vector<std::string> reseeded = resume;
    // find compares whole strings, so it stops at the seed's "4" and not at a longer argument
    // containing that digit. --resume stays in the list, and the five outputs and their manifest
    // lines from the old seed are all still there, yet none may be reused.
    reseeded[std::find(reseeded.begin(), reseeded.end(), "4") - reseeded.begin()] = "5";
    run = runTool(reseeded, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("wrote 5 files into 'out'"), std::string::npos) << run.err;
}

// One refused command line. 'name' becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores. 'message' is the whole error text without the program's
// prefix and the line end.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase; otherwise a failure prints the parameter as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ManyFileUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ManyFileUsage, IsRefusedBeforeAnyWork)
{
    const UsageCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "a.wav", noise(16000, 1, 0.1));
    fs::create_directories(dir / "sub");
    // Shares its base name with the file above. INPUT operands are written under the output folder
    // by base name alone, so both would become out/a.wav.
    writeAudio(dir / "sub" / "a.wav", noise(16000, 1, 0.1));
    RunResult run = runTool(c.args, dir.path());
    EXPECT_EQ(run.status, 2);
    // Compares the whole of stderr, so a second message or a warning fails the case as well.
    EXPECT_EQ(run.err, std::string("sorvane-shift: ") + c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Where a value is wrong it is wrong in one way: '4:-4' has both bounds within -12 to 12 but in
// the wrong order, and '4' has no colon. The seed's upper limit is the largest unsigned 64-bit
// number. The last case names b.wav, which does not exist, so the option must be refused before
// the inputs are looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManyFileUsage,
    ::testing::Values(UsageCase{"same_name_twice",
                                {"--out-dir", "out", "a.wav", "sub/a.wav"},
                                "the INPUTs 'a.wav' and 'sub/a.wav' would both be written to 'out/a.wav'"},
                      UsageCase{"no_inputs",
                                {"--out-dir", "out"},
                                "--out-dir needs INPUT files or --recursive FOLDER (see "
                                "sorvane-shift --help)"},
                      UsageCase{"recursive_and_inputs",
                                {"--out-dir", "out", "--recursive", "sub", "a.wav"},
                                "--recursive takes its files from the folder, not from INPUT operands"},
                      UsageCase{"range_and_pitch",
                                {"--out-dir", "out", "-p", "1", "--semitones-range", "-1:1", "a.wav"},
                                "-p and -c cannot be combined with --semitones-range"},
                      UsageCase{
                          "seed_alone", {"--out-dir", "out", "--seed", "3", "a.wav"}, "--seed needs --semitones-range"},
                      UsageCase{"resume_alone",
                                {"--out-dir", "out", "--resume", "a.wav"},
                                "--resume needs --manifest: the manifest tells which files are done"},
                      UsageCase{"range_reversed",
                                {"--out-dir", "out", "--semitones-range", "4:-4", "a.wav"},
                                "the semitones range '4:-4' must go from low to high within -12 to 12"},
                      UsageCase{"range_not_a_pair",
                                {"--out-dir", "out", "--semitones-range", "4", "a.wav"},
                                "the semitones range '4' is not LOW:HIGH, e.g. -4:4"},
                      UsageCase{"seed_negative",
                                {"--out-dir", "out", "--semitones-range", "0:1", "--seed", "-1", "a.wav"},
                                "the seed '-1' must be a whole number from 0 to 18446744073709551615"},
                      UsageCase{"no_jobs",
                                {"--out-dir", "out", "-j", "0", "a.wav"},
                                "the job count '0' must be a whole number from 1 to 256"},
                      UsageCase{"manifest_without_out_dir",
                                {"--manifest", "m.jsonl", "a.wav", "b.wav"},
                                "the option '--manifest' needs --out-dir (see sorvane-shift --help)"}),
    CaseName());

// Three jobs each stalled halfway through an input that is a pipe, so that
// three temporary files exist at once: SIGTERM removes every one of them,
// and no output appears.
TEST(ManyFiles, SignalRemovesEveryJobsTemporaryFile)
{
    TempFolder dir;
    const std::vector<std::string> names = {"p.wav", "q.wav", "r.wav"};
    const std::string bytes = [&] {
        writeAudio(dir / "source.wav", noise(44100, 1, 2.0));
        return readBytes(dir / "source.wav");
    }();
    for (const std::string& name : names)
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    // As many jobs as pipes: with fewer, the stalled jobs would never get to the remaining pipe
    // and its temporary file would not appear.
    ToolProcess tool(concat({"-q", "-p", "3", "-j", "3", "--out-dir", "out"}, names), dir.path());
    std::vector<int> pipes;
    for (const std::string& name : names) {
        const int pipe = openPipeWhenRead(dir / name);
        ASSERT_GE(pipe, 0) << "no job opened " << name;
        ASSERT_EQ(write(pipe, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        // The write ends stay open until the tool has exited. Closing one would give its job an
        // end of file, and the job would finish with a short output instead of staying stalled.
        pipes.push_back(pipe);
    }
    auto temporaries = [&] {
        size_t count = 0;
        // The output folder may not exist yet when the first poll comes, and iterating over a
        // missing folder throws.
        if (fs::exists(dir / "out"))
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                count += entry.path().filename().string().find(".sorvane-") != std::string::npos;
        return count;
    };
    // Polls every 10 ms up to 500 times, about 5 seconds, because the jobs create their files in
    // their own time.
    for (int tries = 0; temporaries() < names.size() && tries < 500; ++tries)
        usleep(10000);
    // Without this the test could pass with nothing to remove.
    ASSERT_EQ(temporaries(), names.size());
    tool.signal(SIGTERM);
    const RunResult run = tool.wait();
    for (int pipe : pipes)
        close(pipe);
    // The shell's convention for death by a signal: 128 + 15 = 143.
    EXPECT_EQ(run.status, 128 + SIGTERM);
    // An empty folder means neither temporary files nor finished outputs. The folder itself has to
    // remain, since is_empty throws on a missing path.
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "left: " << temporaries() << " temporary files";
}

}  // namespace
}  // namespace shift_test
