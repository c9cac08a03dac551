// A pitch that changes with time: points "seconds semitones" read from a
// text file, interpolated linearly between points.
#ifndef SORVANE_SHIFT_PITCH_MAP_H
#define SORVANE_SHIFT_PITCH_MAP_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace shift {

class PitchMap {
public:
    struct Point {
        double seconds;
        double semitones;
    };

    // The longest line a map file may have, and the most points it may
    // hold: far beyond any hand-written or generated map (a point per
    // 1024-frame block at 48 kHz for 5 hours is 844,000 points), and bounds
    // on what a wrong file can cost (16 MB of points).
    static constexpr size_t kMaxLineBytes = 4096;
    static constexpr size_t kMaxPoints = 1000000;

    // A map that is 'semitones' at every time.
    static PitchMap constant(double semitones);

    // Reads the file at 'path'; 'offset' is added to every point and each
    // sum must lie within -maxSemitones .. maxSemitones. Throws Failure
    // naming the file, and the line for a malformed or out-of-range point,
    // a line over kMaxLineBytes or a point past kMaxPoints; a bad line is
    // quoted by its first 40 characters at most.
    static PitchMap load(const std::string& path, double offset, double maxSemitones);
    static PitchMap parse(std::istream& text, const std::string& name, double offset, double maxSemitones);

    // The pitch at time 'seconds': held before the first point and after the
    // last, linear in between. At a jump (two points with one time) the
    // later point wins from that time on.
    double at(double seconds) const;

    const std::vector<Point>& points() const { return points_; }

private:
    std::vector<Point> points_;
};

}  // namespace shift

#endif
