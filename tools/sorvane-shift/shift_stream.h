// One file through one instance: the stream that every run of the tool,
// single or many-file, writes its outputs with.
#ifndef SORVANE_SHIFT_SHIFT_STREAM_H
#define SORVANE_SHIFT_SHIFT_STREAM_H

#include <cstdint>
#include <string>

#include "options.h"
#include "pitch_map.h"
#include "sound_files.h"

namespace shift {

struct Result {
    int64_t frames = 0;
    int32_t latency = 0;
    double seconds = 0.0;
    int64_t clipped = 0;  // output samples clipped to full scale
    // The input's largest finite sample magnitude and where it first
    // occurs (frame and channel from 0; -1 for an empty input).
    double inputPeak = 0.0;
    int64_t peakFrame = -1;
    int peakChannel = 0;
};

// The warning (without the "sorvane-shift: warning: " prefix) for an input
// that exceeds full scale: its peak and where it is, and, beyond the
// library's SORVANE_INPUT_LIMIT, that stretches of the output may have
// been silenced. Empty when the input stays within -1 .. 1.
std::string inputPeakWarning(const std::string& inputPath, const Result& result, int rate, int channels);

// The warning (without the prefix) for an input whose header declares
// 'declared' frames (-1 when it declares none) where 'result' read another
// number. Empty when they agree.
std::string declaredLengthWarning(const std::string& inputPath, const Result& result, int64_t declared);

// Streams 'input' through a new instance into 'output' in blocks of
// options.blockFrames, the latency removed unless options.keepLatency, at
// options.level, following 'pitch'. The progress bar is drawn when
// 'showProgress' (and stderr is a terminal). Throws Failure when the
// library cannot be started or fails, or a read or write fails.
Result shiftStream(InputFile& input, OutputFile& output, const PitchMap& pitch, const Options& options,
                   bool showProgress);

}  // namespace shift

#endif
