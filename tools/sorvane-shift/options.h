// Command-line options of sorvane-shift.
#ifndef SORVANE_SHIFT_OPTIONS_H
#define SORVANE_SHIFT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace shift {

struct Options {
    double semitones = 0.0;    // -p plus -c / 100, checked to lie in -12 .. 12
    float level = 1.0f;        // 0 .. 1
    std::string pitchMapPath;  // empty: constant pitch
    int blockFrames = 1024;    // 1 .. kMaxBlockFrames
    bool keepLatency = false;
    bool force = false;  // replace an OUTPUT this user may not write
    bool quiet = false;
    bool showHelp = false;
    bool showVersion = false;
    std::string input;
    std::string output;

    // The many-file mode, on when outDir is set: the INPUTs (or every
    // audio file under recursiveDir) are written into outDir.
    std::string outDir;
    std::vector<std::string> inputs;
    std::string recursiveDir;
    int jobs = 0;  // 0: one per usable CPU
    // --semitones-range LOW:HIGH --seed SEED: a pitch drawn per file.
    bool drawPitch = false;
    double rangeLow = 0.0;
    double rangeHigh = 0.0;
    uint64_t seed = 0;
    std::string manifestPath;
    bool resume = false;
    bool dryRun = false;  // print the plan as manifest lines, write nothing
};

constexpr int kMaxBlockFrames = 65536;
constexpr int kMaxJobs = 256;  // sound_files.h's kMaxOpenOutputs

// The range -limit .. limit as the messages write it: "-12 to 12".
std::string symmetricRangeText(double limit);

// Parses argv. Throws Failure (status kExitUsage) with a plain message for
// anything wrong. With --help or --version the operands are not required.
Options parseOptions(int argc, char** argv);

enum class NumberText { kNumber, kNotANumber, kOutOfRange };

// Parses a whole string as a plain decimal number ("3", "-0.5", ".25",
// "1e-3"): no white space, no hexadecimal, no "inf" or "nan". A number too
// large for a double is kOutOfRange; 'value' is set only for kNumber.
NumberText parseNumber(const std::string& text, double& value);

const char* helpText();

}  // namespace shift

#endif
