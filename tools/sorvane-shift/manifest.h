// The many-file mode's record of its work: one JSON line per file, the
// SHA-256 of each output, and the pitch drawn for each file.
#ifndef SORVANE_SHIFT_MANIFEST_H
#define SORVANE_SHIFT_MANIFEST_H

#include <cstdint>
#include <map>
#include <string>

namespace shift {

// One line of the manifest. status is "ok" or "failed"; a failed line has
// 'error' and only the fields known when it failed.
struct ManifestRow {
    std::string input;
    std::string output;
    double semitones = 0.0;
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    std::string sha256;
    std::string status;
    std::string error;
};

// The row as one line of JSON without the line end, e.g.
// {"input":"a.wav","output":"out/a.wav","semitones":-1.25,"frames":32000,
//  "rate":16000,"channels":1,"sha256":"9f86...","status":"ok"}
// Numbers are written so that they read back to the same double.
std::string manifestLine(const ManifestRow& row);

// Parses a line manifestLine() wrote; false for anything else (a line cut
// short by a killed run, another program's JSON).
bool parseManifestLine(const std::string& line, ManifestRow& row);

// The rows of the manifest at 'path' with status "ok", by output path; the
// last line for an output wins. A missing file gives none; an unreadable
// one throws Failure.
std::map<std::string, ManifestRow> readFinishedRows(const std::string& path);

// The SHA-256 of the file at 'path' in lower-case hex. Throws Failure when
// it cannot be read.
std::string fileSha256(const std::string& path);

// The pitch drawn for the file whose output is 'key' (its path below the
// output folder, '/' between folders): low + (high - low) * u, where u is
// the first 8 bytes of SHA-256("SEED:KEY"), big-endian, shifted right by 11
// and times 2^-53: uniform in [low, high), the same for a file on any
// machine, in any order and with any number of jobs.
double drawnSemitones(uint64_t seed, const std::string& key, double low, double high);

}  // namespace shift

#endif
