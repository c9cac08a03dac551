// The many-file mode: several INPUTs, or a folder tree, into --out-dir on
// parallel jobs, with a manifest and resumable runs.
#ifndef SORVANE_SHIFT_MANY_FILES_H
#define SORVANE_SHIFT_MANY_FILES_H

#include <string>
#include <vector>

#include "options.h"

namespace shift {

// One file of a run: where it is read, its output's path below the output
// folder ('/' between folders; the key its pitch is drawn with) and where
// it is written.
struct PlannedFile {
    std::string input;
    std::string key;
    std::string output;
};

// The files of a run in the order they are taken: the INPUTs as given,
// each written as its own name in the output folder, or every audio file
// below --recursive (by extension; hidden files and folders, and the output
// folder if it lies inside, left out) in sorted order, keeping its place in
// the tree. Throws Failure for two INPUTs of the same name, an unreadable
// folder, or a folder without audio files.
std::vector<PlannedFile> planFiles(const Options& options);

// Runs the mode and returns the exit status: 0 when every file was written
// (or was already done, with --resume), 1 when any failed. One file's
// failure is reported in one line as it happens and does not stop the
// others; a summary of the failures ends the run.
int runManyFiles(const Options& options);

}  // namespace shift

#endif
