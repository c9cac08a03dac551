// The one-line progress bar on stderr and the clock behind the speed figures.
#ifndef SORVANE_SHIFT_PROGRESS_H
#define SORVANE_SHIFT_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace shift {

class Progress {
public:
    // 'totalFrames' <= 0 when the input's length is unknown. The bar is
    // drawn only when 'enabled' and stderr is a terminal.
    Progress(bool enabled, int64_t totalFrames, int rate);
    // Erases the bar, so that a message printed when the run fails starts
    // on a line of its own.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws the bar (at most ten times a second) for 'framesDone'.
    void update(int64_t framesDone);
    // Erases the bar (once).
    void finish();

    double elapsedSeconds() const;

private:
    void draw(int64_t framesDone);

    bool visible_;
    int64_t total_;
    int rate_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
};

// "123x" style speed: seconds of audio per second of processing.
double timesRealTime(int64_t frames, int rate, double seconds);

}  // namespace shift

#endif
