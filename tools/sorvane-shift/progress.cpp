/*
 * Draws a status line on stderr that overwrites itself, and times the run with a steady clock.
 * update() decides whether a redraw is due and draw() writes it; finish(), which the destructor
 * also runs, wipes the line and stops further updates. The start time is set at construction and
 * left alone after that, so elapsedSeconds() still works after finish().
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace shift {

namespace {

constexpr int kBarWidth = 30;

// Drops the fraction and does not fold minutes into hours: 125.9 gives "2:05" and 3725 gives
// "62:05".
std::string clock(double seconds)
{
    const auto whole = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

double timesRealTime(int64_t frames, int rate, double seconds)
{
    // A run too short for the clock still reports a finite speed.
    return static_cast<double>(frames) / rate / std::max(seconds, 1e-6);
}

Progress::Progress(bool enabled, int64_t totalFrames, int rate)
    : visible_(enabled && isatty(STDERR_FILENO) != 0), total_(totalFrames), rate_(rate),
      start_(std::chrono::steady_clock::now()), lastDraw_(start_)
{}

double Progress::elapsedSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(int64_t framesDone)
{
    if (!visible_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The wait applies only once something has been drawn, so the first call draws at once.
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    draw(framesDone);
}

void Progress::draw(int64_t framesDone)
{
    const double elapsed = elapsedSeconds();
    const double speed = timesRealTime(framesDone, rate_, elapsed);
    if (total_ > 0) {
        // The cap matters when more frames arrive than the total given: past 1.0 the number of
        // dots would go negative and become a huge size_t.
        const double fraction = std::min(1.0, static_cast<double>(framesDone) / static_cast<double>(total_));
        const int filled = static_cast<int>(fraction * kBarWidth);
        const std::string bar =
            std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.');
        std::fprintf(stderr, "\r%3d%% [%s] %s elapsed, %.0fx real time\033[K", static_cast<int>(fraction * 100.0),
                     bar.c_str(), clock(elapsed).c_str(), speed);
    } else {
        std::fprintf(stderr, "\r%s of audio, %s elapsed, %.0fx real time\033[K",
                     clock(static_cast<double>(framesDone) / rate_).c_str(), clock(elapsed).c_str(), speed);
    }
    std::fflush(stderr);
    drawn_ = true;
}

Progress::~Progress() { finish(); }

void Progress::finish()
{
    if (visible_ && drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    drawn_ = false;
    visible_ = false;
}

}  // namespace shift
