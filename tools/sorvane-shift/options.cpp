/*
 * Turns the command line into an Options value, or throws a Failure with the usage exit status at
 * the first thing wrong. parseOptions() lets getopt_long() walk argv and converts each value as it
 * comes, through helpers that check its form and often its range. Rules that involve several
 * options wait until the loop has ended, because options may come in any order. Whether --out-dir
 * was given then decides between the many-file checks and the plain INPUT and OUTPUT pair. getopt
 * keeps its state in globals (optind, optarg, optopt), so two parses must not run at the same
 * time.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "failure.h"
#include "sorvane.h"

namespace shift {

// Checks the whole text against the accepted form first and converts only then. 'value' is written
// only when the result is kNumber, so a caller's default survives a refusal.
NumberText parseNumber(const std::string& text, double& value)
{
    // Plain decimal only: an optional sign, digits with an optional
    // fraction, an optional exponent. strtod() alone would also take
    // leading white space, hexadecimal ("0x3"), "inf" and "nan".
    size_t at = 0;
    // Moves 'at' past a run of digits and returns how many there were, which may be none.
    const auto digits = [&] {
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    // Digits on both sides of the point are counted together, so "5." and ".5" are numbers, while
    // "." and "-" have a count of 0 and are not.
    size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0)
        return NumberText::kNotANumber;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
        if (digits() == 0)
            return NumberText::kNotANumber;
    }
    // Anything left over makes the whole text invalid: for "3dB" the scan stops at 1 of 3
    // characters.
    if (at != text.size())
        return NumberText::kNotANumber;
    const double parsed = std::strtod(text.c_str(), nullptr);
    // Too small for a double is as good as zero; too large is out of range.
    if (!std::isfinite(parsed))
        return NumberText::kOutOfRange;
    value = parsed;
    return NumberText::kNumber;
}

namespace {

// Gives the number or throws, with separate messages for text that is no number ("abc") and for
// one too large for a double ("1e999"). Limits that belong to one option are left to the caller.
double numberOption(const char* what, const char* text)
{
    double value = 0.0;
    switch (parseNumber(text, value)) {
    case NumberText::kNumber:
        return value;
    case NumberText::kOutOfRange:
        throw Failure("the " + std::string(what) + " value " + quoted(text) + " is out of range", kExitUsage);
    case NumberText::kNotANumber:
        break;
    }
    throw Failure("the " + std::string(what) + " value " + quoted(text) + " is not a number", kExitUsage);
}

// The value of an option that names a file or folder ('kind'); an empty
// one is refused, as it would otherwise mean "not given" without a word.
const char* nameOption(const char* option, const char* kind, const char* text)
{
    if (*text == '\0')
        throw Failure("the option '" + std::string(option) + "' needs a " + kind + " name, not an empty one",
                      kExitUsage);
    return text;
}

// A whole number from 1 to 'max' ('subject' and 'wholeNumber' word the
// message, as "the job count" and "a whole number").
int countOption(const char* what, const char* text, const char* subject, const char* wholeNumber, int max)
{
    // Going through numberOption() means "1e3" is accepted as 1000, while "2.5" fails the floor
    // test and "0" the lower limit.
    const double value = numberOption(what, text);
    if (value != std::floor(value) || value < 1 || value > max)
        throw Failure(std::string(subject) + " " + quoted(text) + " must be " + wholeNumber + " from 1 to " +
                          std::to_string(max),
                      kExitUsage);
    // The value is whole and within 1 to max here, so the conversion to int loses nothing.
    return static_cast<int>(value);
}

std::string formatNumber(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The long option that 'word' ("--name" or "--name=value", the name
// possibly abbreviated) stands for, or null.
const option* longOptionFor(const option* longOptions, const char* word)
{
    // The tests run from left to right, so word[1] is read only after word[0] proved to be '-',
    // which makes an empty word acceptable.
    if (!word || word[0] != '-' || word[1] != '-')
        return nullptr;
    // Cuts off the dashes and any value: "--seed=5" leaves "seed". Without an '=' find() gives
    // npos, and substr() then keeps everything.
    const std::string name = std::string(word + 2).substr(0, std::string(word + 2).find('='));
    const option* found = nullptr;
    for (const option* o = longOptions; o->name; ++o) {
        // An exact name has to win over a prefix, because "semitones" is also the start of
        // "semitones-range". Among several prefix matches the last in the table is returned, so
        // the callers compare its val with optopt before relying on it.
        if (name == o->name)
            return o;
        if (!name.empty() && std::string(o->name).compare(0, name.size(), name) == 0)
            found = o;
    }
    return found;
}

// How the user spelled the option getopt has just complained about. getopt
// reorders argv and leaves optind past a finished word only, so argv[optind
// - 1] names it only when it is the long option whose value is in optopt.
std::string optionName(const option* longOptions, const char* word)
{
    // For "--jobs" without a value optopt is 'j' and the word's entry has the same val, so the
    // user sees "--jobs". For "-qj" the word is no long option, and the message names "-j".
    const option* o = longOptionFor(longOptions, word);
    if (o && o->val == optopt)
        return "--" + std::string(o->name);
    return "-" + std::string(1, static_cast<char>(optopt));
}

// Shared by both modes. The pitch arrives with the cents already added, so the limit applies to
// the sum: -p 12 with -c 50 is 12.5 semitones and is refused, although each part alone would pass.
void checkPitchAndLevel(Options& options, double semitones, double level)
{
    options.semitones = semitones;
    if (std::fabs(options.semitones) > SORVANE_MAX_SEMITONES)
        throw Failure("the pitch change of " + formatNumber(options.semitones) + " semitones is outside the range " +
                          symmetricRangeText(SORVANE_MAX_SEMITONES),
                      kExitUsage);
    if (level < 0.0 || level > 1.0)
        throw Failure("the level " + formatNumber(level) + " is outside the range 0 to 1", kExitUsage);
    // The level is checked as a double and narrowed to float only afterwards, so the message shows
    // the number as it was given.
    options.level = static_cast<float>(level);
}

// The operands and the combinations of the many-file mode.
Options finishManyFileOptions(Options& options, int argc, char** argv, double semitones, bool pitchGiven,
                              bool seedGiven, double level)
{
    // getopt_long() has moved the operands behind the options by now, so they are argv[optind] up
    // to the end, in their given order.
    for (int i = optind; i < argc; ++i)
        options.inputs.push_back(argv[i]);
    // Exactly one source of files must be named; this check and the next refuse both at once and
    // neither.
    if (!options.recursiveDir.empty() && !options.inputs.empty())
        throw Failure("--recursive takes its files from the folder, not from INPUT operands", kExitUsage);
    if (options.recursiveDir.empty() && options.inputs.empty())
        throw Failure("--out-dir needs INPUT files or --recursive FOLDER (see sorvane-shift --help)", kExitUsage);
    // The test is on whether -p or -c was given, not on its value, so even "-p 0" is refused
    // beside a range.
    if (options.drawPitch && pitchGiven)
        throw Failure("-p and -c cannot be combined with --semitones-range", kExitUsage);
    if (options.drawPitch && !options.pitchMapPath.empty())
        throw Failure("--pitch-map cannot be combined with --semitones-range", kExitUsage);
    // Without a range nothing is drawn and a seed would have no effect, so it is refused instead
    // of being passed over.
    if (seedGiven && !options.drawPitch)
        throw Failure("--seed needs --semitones-range", kExitUsage);
    if (options.resume && options.manifestPath.empty())
        throw Failure("--resume needs --manifest: the manifest tells which files are done", kExitUsage);
    // With a range the fixed pitch is still its default 0 here, and the drawn limits were already
    // checked when --semitones-range was parsed.
    checkPitchAndLevel(options, semitones, level);
    return options;
}

}  // namespace

// The limit is given as a positive number: 12 becomes "-12 to 12".
std::string symmetricRangeText(double limit) { return formatNumber(-limit) + " to " + formatNumber(limit); }

// Values are kept in locals until the loop ends, because semitones and cents are added and may
// come in either order. For a repeated value option the last one counts: "-p 1 -p 2 -c 50" gives
// 2.5. A bad value throws at once, even if --help follows it.
Options parseOptions(int argc, char** argv)
{
    // Options without a short letter get codes from 1000 up, clear of the character codes that
    // stand for short options and of the ':' and '?' getopt returns for errors.
    enum { kPitchMap = 1000, kBlock, kKeepLatency, kOutDir, kRecursive, kRange, kSeed, kManifest, kResume, kDryRun };
    static const option longOptions[] = {
        {"semitones", required_argument, nullptr, 'p'},
        {"cents", required_argument, nullptr, 'c'},
        {"level", required_argument, nullptr, 'l'},
        {"pitch-map", required_argument, nullptr, kPitchMap},
        {"block", required_argument, nullptr, kBlock},
        {"keep-latency", no_argument, nullptr, kKeepLatency},
        {"out-dir", required_argument, nullptr, kOutDir},
        {"recursive", required_argument, nullptr, kRecursive},
        {"jobs", required_argument, nullptr, 'j'},
        {"semitones-range", required_argument, nullptr, kRange},
        {"seed", required_argument, nullptr, kSeed},
        {"manifest", required_argument, nullptr, kManifest},
        {"resume", no_argument, nullptr, kResume},
        {"dry-run", no_argument, nullptr, kDryRun},
        {"force", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    double semitones = 0.0;
    double cents = 0.0;
    double level = 1.0;
    bool pitchGiven = false;  // -p or -c
    bool seedGiven = false;
    std::vector<std::string> manyFileOptions;  // given, for the message when --out-dir is not
    opterr = 0;                                // getopt's own messages are replaced by ours below
    // getopt keeps its position between calls; starting again at 1 makes the scan begin with the
    // first argument after the program name.
    optind = 1;
    for (;;) {
        // The leading ':' in the short option string makes getopt return ':' for a missing value
        // instead of the '?' it gives for other errors, so the two get their own messages below.
        const int c = getopt_long(argc, argv, ":p:c:l:j:fqhV", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'p':
            semitones = numberOption("semitones", optarg);
            pitchGiven = true;
            break;
        case 'c':
            cents = numberOption("cents", optarg);
            pitchGiven = true;
            break;
        case 'l':
            level = numberOption("level", optarg);
            break;
        case kPitchMap:
            options.pitchMapPath = nameOption("--pitch-map", "file", optarg);
            break;
        case kBlock:
            // The block size is valid in both modes, so unlike -j it is not noted in
            // manyFileOptions.
            options.blockFrames =
                countOption("block", optarg, "the block size", "a whole number of frames", kMaxBlockFrames);
            break;
        case kKeepLatency:
            options.keepLatency = true;
            break;
        case kOutDir:
            options.outDir = nameOption("--out-dir", "folder", optarg);
            break;
        case kRecursive:
            options.recursiveDir = nameOption("--recursive", "folder", optarg);
            manyFileOptions.push_back("--recursive");
            break;
        case 'j':
            options.jobs = countOption("jobs", optarg, "the job count", "a whole number", kMaxJobs);
            manyFileOptions.push_back("-j");
            break;
        case kRange: {
            const std::string text = optarg;
            // The search starts at 1 because LOW needs at least one character: ":4" finds no colon
            // and is refused. "-4:4" splits at 2 into -4 and 4, and in "1:2:3" the second part
            // "2:3" is not a number.
            const size_t colon = text.find(':', 1);
            double low = 0.0, high = 0.0;
            // The npos test must come first: it ends the condition before colon is used to cut the
            // text.
            if (colon == std::string::npos || parseNumber(text.substr(0, colon), low) != NumberText::kNumber ||
                parseNumber(text.substr(colon + 1), high) != NumberText::kNumber)
                throw Failure("the semitones range " + quoted(text) + " is not LOW:HIGH, e.g. -4:4", kExitUsage);
            // Equal ends are allowed, and each file then gets that one pitch. Both ends are tested
            // against the limit, so any pitch between them is within it as well.
            if (low > high || std::fabs(low) > SORVANE_MAX_SEMITONES || std::fabs(high) > SORVANE_MAX_SEMITONES)
                throw Failure("the semitones range " + quoted(text) + " must go from low to high within " +
                                  symmetricRangeText(SORVANE_MAX_SEMITONES),
                              kExitUsage);
            options.drawPitch = true;
            options.rangeLow = low;
            options.rangeHigh = high;
            manyFileOptions.push_back("--semitones-range");
            break;
        }
        case kSeed: {
            const std::string text = optarg;
            // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE
            // would otherwise be taken for this call's.
            errno = 0;
            char* end = nullptr;
            const unsigned long long seed = std::strtoull(text.c_str(), &end, 10);
            // strtoull() alone would skip leading blanks, accept a sign (turning "-1" into
            // 18446744073709551615) and stop quietly at the first other character. Allowing digits
            // only rules these out, and ERANGE catches 18446744073709551616 and above.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno == ERANGE)
                throw Failure("the seed " + quoted(text) + " must be a whole number from 0 to 18446744073709551615",
                              kExitUsage);
            options.seed = seed;
            seedGiven = true;
            manyFileOptions.push_back("--seed");
            break;
        }
        case kManifest:
            options.manifestPath = nameOption("--manifest", "file", optarg);
            manyFileOptions.push_back("--manifest");
            break;
        case kResume:
            options.resume = true;
            manyFileOptions.push_back("--resume");
            break;
        case kDryRun:
            options.dryRun = true;
            manyFileOptions.push_back("--dry-run");
            break;
        case 'f':
            options.force = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            options.showHelp = true;
            break;
        case 'V':
            options.showVersion = true;
            break;
        case ':':
            // A value can only be missing at the end of the command line, where the word before
            // optind is the option itself.
            throw Failure("the option " + quoted(optionName(longOptions, argv[optind - 1])) + " needs a value",
                          kExitUsage);
        default: {
            // Reached for '?', which covers three cases told apart below: an unknown or ambiguous
            // long option, a long option given a value it does not take, and an unknown short
            // letter.
            const char* word = argv[optind - 1];
            if (optopt == 0)  // an unknown long option
                throw Failure("unknown option " + quoted(std::string(word).substr(0, std::string(word).find('='))) +
                                  " (see sorvane-shift --help)",
                              kExitUsage);
            // For "--quiet=yes" optopt is 'q' and matches the word's entry. An unknown letter
            // inside a group such as "-xq" leaves optind on that group, so 'word' may be an
            // earlier argument; the comparison with optopt keeps that one from being blamed.
            const option* o = longOptionFor(longOptions, word);
            if (o && o->val == optopt)
                throw Failure("the option " + quoted("--" + std::string(o->name)) + " takes no value", kExitUsage);
            throw Failure("unknown option " + quoted("-" + std::string(1, static_cast<char>(optopt))) +
                              " (see sorvane-shift --help)",
                          kExitUsage);
        }
        }
    }
    // Help and version need no operands, so they leave before the checks on files and
    // combinations.
    if (options.showHelp || options.showVersion)
        return options;

    const int operands = argc - optind;
    // Naming an output folder is what selects the many-file mode; the number of INPUTs does not
    // matter, and even a single one goes through it.
    if (!options.outDir.empty())
        return finishManyFileOptions(options, argc, argv, semitones + cents / 100.0, pitchGiven, seedGiven, level);
    // Names the first such option on the command line: "-j 4 --seed 1 in.wav out.wav" complains
    // about "-j".
    if (!manyFileOptions.empty())
        throw Failure("the option " + quoted(manyFileOptions.front()) + " needs --out-dir (see sorvane-shift --help)",
                      kExitUsage);
    if (operands != 2)
        throw Failure(operands < 2 ? "needs an INPUT and an OUTPUT file (see sorvane-shift --help)"
                                   : "takes exactly one INPUT and one OUTPUT file (see sorvane-shift --help)",
                      kExitUsage);
    options.input = argv[optind];
    options.output = argv[optind + 1];

    // The same sum as in the many-file branch, 100 cents to the semitone: -p 1 and -c -25 give
    // 0.75.
    checkPitchAndLevel(options, semitones + cents / 100.0, level);
    return options;
}

// Returns a string literal, which lives as long as the program and must not be freed. Its limits
// are written out by hand, so a change to kMaxJobs, kMaxBlockFrames, SORVANE_MAX_SEMITONES or the
// option table has to be repeated in this text. As a raw string it is shown exactly as laid out
// here, line breaks and indentation included.
const char* helpText()
{
    return R"(Usage: sorvane-shift [options] INPUT OUTPUT
       sorvane-shift [options] --out-dir FOLDER INPUT...
       sorvane-shift [options] --out-dir FOLDER --recursive IN_FOLDER

Shifts the pitch of an audio file by up to an octave up or down while its
duration stays the same.

Options:
  -p, --semitones N     pitch change in semitones, fractional allowed,
                        -12 .. 12 (default 0)
  -c, --cents N         added to the semitones, in cents (default 0)
  -l, --level X         output level, 0 .. 1 (default 1)
      --pitch-map FILE  time-varying pitch (see "Pitch map" below)
      --block N         host block size in frames, 1 .. 65536 (default 1024)
      --keep-latency    do not compensate the latency: write the raw stream,
                        as a real-time host hears it
  -f, --force           replace OUTPUT even when it is read-only for this user
  -q, --quiet           no progress display and no summary line (warnings
                        are still shown)
  -h, --help            show this help and exit
  -V, --version         show the version and exit

Many files: with --out-dir, each INPUT is written under its own name into
FOLDER (made when missing), or with --recursive every audio file below
IN_FOLDER (by extension: .wav .flac .ogg .mp3 .aiff and the others
libsndfile reads; hidden files and folders left out) keeping its place in
the tree. The options above apply to every file, and:
      --out-dir FOLDER  where the outputs go
      --recursive IN_FOLDER
                        take the audio files below IN_FOLDER
  -j, --jobs N          files processed at once, 1 .. 256 (default: one per
                        usable CPU)
      --semitones-range LOW:HIGH
                        a pitch drawn per file, uniform in LOW .. HIGH,
                        instead of -p and -c; the same for a file on every
                        run and machine with the same --seed
      --seed S          the draw's seed, a whole number (default 0)
      --manifest FILE   one JSON line per file: input, output, semitones,
                        frames, rate, channels, sha256 (of the output),
                        status ("ok" or "failed", with "error")
      --resume          skip the files whose manifest line is "ok" for the
                        same input and pitch and whose output still has the
                        SHA-256 recorded; add lines for the others
      --dry-run         print each file's manifest line with the status
                        "planned" (input, output, semitones) on stdout and
                        write nothing
The pitch drawn for a file is LOW + (HIGH - LOW) * u, u being the first 8
bytes of SHA-256("SEED:NAME") as a big-endian number, shifted right by 11
bits and times 2^-53; NAME is the output's path below FOLDER. A file that
fails is reported in one line and the others go on; the run ends with a
summary of the failures and exit status 1. Each output is written safely as
a single file is. Progress shows the files done and the speed.

Timing: the Sorvane library delays what it outputs by a fixed latency of
0.16 s (7056 frames at 44100 Hz, 7680 at 48000 Hz). sorvane-shift removes
it: the first latency frames of output are dropped and the end is flushed
with silence, so OUTPUT has exactly INPUT's length and lines up with it
sample for sample. With --keep-latency OUTPUT still has INPUT's length but
starts with the latency's worth of silence and ends that much early.

Pitch map: a text file with one point per line, "SECONDS SEMITONES", for
example "2.5 -3". Times are seconds from the start of INPUT (OUTPUT lines up
with it) and must not decrease; two points at the same time make a jump.
The pitch is interpolated linearly between points and held before the first
point and after the last; -p and -c are added to it, and every point plus
that offset must lie in -12 .. 12. Blank lines and everything after a '#'
are ignored. A line may be up to 4096 bytes long and a map may hold up to
1000000 points. The pitch is handed to the library once per block
(--block), as a real-time host turning a knob would, timed so that each
change is heard at its own time in OUTPUT. With --keep-latency the map is
played like a host's automation instead: each point is handed over at its
time in the stream and comes out of the library later, as it would live.

Formats: INPUT may be any file libsndfile reads (WAV, AIFF, FLAC, Ogg
Vorbis, MP3, ...), mono or stereo, at 8000 to 192000 Hz. OUTPUT's format
follows its extension (.wav .aif .aiff .flac .ogg .opus .mp3 .caf .au .w64
.rf64), otherwise it is INPUT's; the sample format (16-bit, 24-bit, float,
...) is kept wherever OUTPUT's format allows it, and the summary line says
when it is not. A WAV OUTPUT that would pass 4 GiB is written as RF64, and
an AIFF OUTPUT that could not hold the result is refused. Opus takes only
8000, 12000, 16000, 24000 and 48000 Hz, MP3 only its standard rates from
8000 to 48000 Hz; nothing is resampled.
OUTPUT is written to a temporary file beside it (beside the file its
symbolic links lead to) and renamed into place only when it is complete and
on disk; it may not be INPUT itself or the pitch map, and an OUTPUT that
is read-only for this user is replaced only with --force. The temporary
file of a run that was killed (kill -9) is removed by the next run to the
same OUTPUT.

Progress is shown on stderr when it is a terminal; a summary line with the
length, the latency and the speed follows unless -q is given. A warning
follows when INPUT exceeds full scale (with its peak and where it is, and
whether it is loud enough, beyond 1e9, to silence stretches of OUTPUT), when
samples beyond full scale were clipped to -1 .. 1, or when INPUT holds
fewer or more frames than its header declares (in any format, read from a
pipe too). MP3 files are read to the end of their stream, whatever length
their first frames suggest.

Exit status: 0 on success, 1 when a file cannot be read, written or
processed, 2 when the command line is wrong.
)";
}

}  // namespace shift
