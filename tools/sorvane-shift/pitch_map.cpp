/*
 * Turns lines of time and pitch pairs into an ordered list of points and answers what the pitch is
 * at a given time. load() opens the file and hands the stream to parse(), which takes one
 * length-limited line at a time from readLine(), checks it and appends a point; constant() needs
 * no text and stores a single point. The lookup in at() relies on at least one point and on times
 * that do not decrease, and parse() throws Failure rather than return a map that breaks either
 * rule.
 */
#include "pitch_map.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "failure.h"
#include "options.h"

namespace shift {

// One point is enough, since at() holds its value both before and after its time. The pitch is not
// checked against a range here.
PitchMap PitchMap::constant(double semitones)
{
    PitchMap map;
    map.points_.push_back({0.0, semitones});
    return map;
}

PitchMap PitchMap::load(const std::string& path, double offset, double maxSemitones)
{
    std::ifstream file(path);
    if (!file)
        throw Failure("cannot open the pitch map " + quoted(path) + ": " + systemError(errno));
    return parse(file, path, offset, maxSemitones);
}

namespace {

// kEnd means nothing was left to read. A last line that lacks its '\n' still comes back as kLine,
// and the call after it gives kEnd.
enum class LineRead { kLine, kEnd, kTooLong };

// Reads the next line of 'text' into 'line', without its '\n'. A line longer
// than 'limit' bytes is not kept: reading stops there, so no input (a file
// with no line ends, /dev/zero) can make the map take more memory than that.
LineRead readLine(std::istream& text, std::string& line, size_t limit)
{
    line.clear();
    std::streambuf* buffer = text.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Reading straight from the stream buffer does not touch the stream's state, so the
            // end has to be recorded by hand.
            text.setstate(std::ios::eofbit);
            return line.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        if (c == '\n')
            return LineRead::kLine;
        // Tested only once a further byte has arrived, so a line of exactly 'limit' bytes passes
        // when '\n' or the end follows it.
        if (line.size() == limit)
            return LineRead::kTooLong;
        line.push_back(static_cast<char>(c));
    }
}

// 'text' quoted for a message, cut to its first few characters.
std::string quotedPrefix(const std::string& text)
{
    constexpr size_t kShown = 40;
    if (text.size() <= kShown)
        return quoted(text);
    // text[end] is the first byte left out. If a two-byte character sits at bytes 39 and 40,
    // text[40] is a continuation byte, so the cut moves back to 39 and drops the character whole.
    size_t end = kShown;
    // Not in the middle of a UTF-8 character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return quoted(text.substr(0, end) + "...");
}

}  // namespace

PitchMap PitchMap::parse(std::istream& text, const std::string& name, double offset, double maxSemitones)
{
    PitchMap map;
    std::string line;
    int64_t number = 0;
    for (;;) {
        const LineRead got = readLine(text, line, kMaxLineBytes);
        if (got == LineRead::kEnd)
            break;
        // Blank and comment lines are counted too, so the number in a message matches the line in
        // the file.
        ++number;
        if (got == LineRead::kTooLong)
            throw Failure("the pitch map " + quoted(name) + ", line " + std::to_string(number) + " is longer than " +
                          std::to_string(kMaxLineBytes) + " bytes, the longest a line may be");
        // Editors on some systems start a UTF-8 file with a byte order mark.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        const std::string where = "the pitch map " + quoted(name) + ", line " + std::to_string(number);
        std::string content = line.substr(0, line.find('#'));
        if (!content.empty() && content.back() == '\r')  // files saved with CRLF line ends
            content.pop_back();

        std::istringstream fields(content);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.empty())
            continue;

        double seconds = 0.0;
        double semitones = 0.0;
        // Any word count but two leaves both results at kNotANumber, so the loop below cannot
        // reach words[1] of a one-word line.
        const NumberText first = words.size() == 2 ? parseNumber(words[0], seconds) : NumberText::kNotANumber;
        const NumberText second = words.size() == 2 ? parseNumber(words[1], semitones) : NumberText::kNotANumber;
        for (size_t i = 0; i < 2; ++i)
            if ((i == 0 ? first : second) == NumberText::kOutOfRange)
                throw Failure(where + ": the number " + quotedPrefix(words[i]) + " is out of range");
        if (first != NumberText::kNumber || second != NumberText::kNumber)
            throw Failure(where + ": expected \"SECONDS SEMITONES\" (two numbers), found " +
                          quotedPrefix(content.substr(content.find_first_not_of(" \t"))));
        if (seconds < 0.0)
            throw Failure(where + ": the time " + words[0] + " is negative");
        // An equal time is let through, as two points at one time make a jump. The binary search
        // in at() depends on this order.
        if (!map.points_.empty() && seconds < map.points_.back().seconds)
            throw Failure(where + ": the time " + words[0] + " is earlier than the line before");
        // With an offset of 2 and a limit of 12, a line giving 10 is stored as 12, while 11 makes
        // 13 and throws.
        const double total = semitones + offset;
        if (std::fabs(total) > maxSemitones) {
            std::string message = where + ": the pitch change of " + words[1];
            if (offset != 0.0)
                message += " semitones plus the offset from -p/-c";
            else
                message += " semitones";
            throw Failure(message + " is outside the range " + symmetricRangeText(maxSemitones));
        }
        // Tested before the append, so exactly kMaxPoints points fit.
        if (map.points_.size() == kMaxPoints)
            throw Failure(where + ": the map has more than " + std::to_string(kMaxPoints) +
                          " points, the most it may hold");
        map.points_.push_back({seconds, total});
    }
    if (text.bad())
        throw Failure("cannot read the pitch map " + quoted(name) + ": " + systemError(errno));
    if (map.points_.empty())
        throw Failure("the pitch map " + quoted(name) + " has no points (lines \"SECONDS SEMITONES\")");
    return map;
}

double PitchMap::at(double seconds) const
{
    // First point strictly after 'seconds': at a jump the later point wins.
    const auto next = std::upper_bound(points_.begin(), points_.end(), seconds,
                                       [](double t, const Point& p) { return t < p.seconds; });
    if (next == points_.begin())
        return points_.front().semitones;
    if (next == points_.end())
        return points_.back().semitones;
    const Point& a = *(next - 1);
    const Point& b = *next;
    // Here a.seconds <= seconds < b.seconds, so the divisor is above zero even beside a jump.
    // Points (0 s, 0) and (2 s, 4) give u = 0.5 and a pitch of 2 at 1 s.
    const double u = (seconds - a.seconds) / (b.seconds - a.seconds);
    return a.semitones + u * (b.semitones - a.semitones);
}

}  // namespace shift
