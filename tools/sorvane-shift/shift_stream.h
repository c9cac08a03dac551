// One file through one instance: the stream that every run of the tool,
// single or many-file, writes its outputs with.
#ifndef SORVANE_SHIFT_SHIFT_STREAM_H
#define SORVANE_SHIFT_SHIFT_STREAM_H

#include <cstdint>

#include "options.h"
#include "pitch_map.h"
#include "sound_files.h"

namespace shift {

struct Result {
    int64_t frames = 0;
    int32_t latency = 0;
    double seconds = 0.0;
    int64_t clipped = 0;  // output samples clipped to full scale
};

// Streams 'input' through a new instance into 'output' in blocks of
// options.blockFrames, the latency removed unless options.keepLatency, at
// options.level, following 'pitch'. The progress bar is drawn when
// 'showProgress' (and stderr is a terminal). Throws Failure when the
// library cannot be started or fails, or a read or write fails.
Result shiftStream(InputFile& input, OutputFile& output, const PitchMap& pitch, const Options& options,
                   bool showProgress);

}  // namespace shift

#endif
