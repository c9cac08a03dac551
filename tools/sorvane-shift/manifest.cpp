/*
 * Writes and reads manifest rows, one flat JSON object per line, and computes the SHA-256 values
 * and seeded pitch draws. manifestLine() builds a line from a row, and parseManifestLine()
 * reverses it by running FlatObject over the text with a callback that fills a fresh row.
 * readFinishedRows() applies the lines in file order to a map keyed by output, so later lines
 * override earlier ones. fileSha256() and drawnSemitones() do not touch the manifest; both rest on
 * OpenSSL's SHA-256 and throw Failure when they cannot deliver a result.
 */
#include "manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "failure.h"

namespace shift {

namespace {

// Escaping newlines along with the other control characters keeps a row on one line even when a
// file name contains a line break.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the "below
        // 0x20" test without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Backslash, u, four digits and the terminator take 7 bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;  // UTF-8 (and any other byte) passes as it is
        }
    }
    return out + "\"";
}

// The shortest %g form that reads back to 'value'.
std::string jsonNumber(double value)
{
    char text[40];
    // 17 significant digits are enough for any finite double to read back exactly, and most inputs
    // stop sooner: 2.5 fails as "2" and stops at two digits, while 10 is written as "1e+01".
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// A reader of the flat objects manifestLine() writes.
class FlatObject {
public:
    // Keeps a reference, so the text must outlive the reader. at_ moves only forward, which makes
    // an object good for one read().
    explicit FlatObject(const std::string& text) : text_(text) {}

    // Calls field(name, string value, is_string) for each member; false on
    // anything malformed.
    template <class Field>
    bool read(Field field)
    {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        if (take('}'))
            return atEnd();
        for (;;) {
            std::string name, value;
            skipSpace();
            if (!readString(name))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            // The first character decides the kind of value. A nested object or array starts with
            // a character readBare() does not take, so it comes back empty and the line is
            // refused.
            bool isString = at_ < text_.size() && text_[at_] == '"';
            if (isString ? !readString(value) : !readBare(value))
                return false;
            // Runs before the rest of the line is checked, so a caller must discard what it
            // collected if read() then returns false.
            field(name, value, isString);
            skipSpace();
            if (take('}'))
                return atEnd();
            // A trailing comma is refused too: the next round finds no quote to open a name.
            if (!take(','))
                return false;
        }
    }

private:
    bool take(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void skipSpace()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }
    bool atEnd()
    {
        // Text after the closing brace makes the line malformed.
        skipSpace();
        return at_ == text_.size();
    }
    bool readBare(std::string& value)
    {
        const size_t start = at_;
        // Takes any run of the characters found in numbers, true, false and null, without checking
        // their order; parseWhole() tests the numeric members afterwards.
        while (at_ < text_.size() && std::string("+-.0123456789eEtruefalsn").find(text_[at_]) != std::string::npos)
            ++at_;
        value = text_.substr(start, at_ - start);
        return !value.empty();
    }
    bool readString(std::string& value)
    {
        if (!take('"'))
            return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (at_ >= text_.size())
                return false;
            const char e = text_[at_++];
            switch (e) {
            case '"':
                value += '"';
                break;
            case '\\':
                value += '\\';
                break;
            case '/':
                value += '/';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'u': {
                // Only the control characters manifestLine() escapes.
                if (at_ + 4 > text_.size())
                    return false;
                const unsigned long code = std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16);
                // Codes from 0x80 up would need several bytes in UTF-8, but one byte is appended
                // here, so they are refused.
                if (code >= 0x80)
                    return false;
                value += static_cast<char>(code);
                at_ += 4;
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote, as in a line cut off while being written.
        return false;
    }

    const std::string& text_;
    size_t at_ = 0;
};

// Accepts a finite number that fills the whole text. "1.5e" fails because strtod stops at the e,
// and "1e999" fails through errno, which strtod sets but does not clear. The empty test is needed
// because strtod on "" also leaves end at the terminator.
bool parseWhole(const std::string& text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && errno == 0 && std::isfinite(value);
}

}  // namespace

std::string manifestLine(const ManifestRow& row)
{
    std::string line = "{\"input\":" + jsonString(row.input) + ",\"output\":" + jsonString(row.output);
    line += ",\"semitones\":" + jsonNumber(row.semitones);
    // A row that failed still records its stream data if the rate was already known.
    if (row.status == "ok" || row.rate > 0) {
        line += ",\"frames\":" + std::to_string(row.frames) + ",\"rate\":" + std::to_string(row.rate) +
                ",\"channels\":" + std::to_string(row.channels);
    }
    if (!row.sha256.empty())
        line += ",\"sha256\":" + jsonString(row.sha256);
    line += ",\"status\":" + jsonString(row.status);
    if (!row.error.empty())
        line += ",\"error\":" + jsonString(row.error);
    return line + "}";
}

// Fills a local row and copies it at the end, so the caller's row is unchanged when the line is
// refused. Unknown member names are ignored, and a repeated name keeps its last value.
bool parseManifestLine(const std::string& line, ManifestRow& row)
{
    ManifestRow parsed;
    bool good = true, haveSemitones = false;
    FlatObject object(line);
    const bool read = object.read([&](const std::string& name, const std::string& value, bool isString) {
        double number = 0.0;
        if (name == "input" || name == "output" || name == "sha256" || name == "status" || name == "error") {
            if (!isString)
                good = false;
            (name == "input"    ? parsed.input
             : name == "output" ? parsed.output
             : name == "sha256" ? parsed.sha256
             : name == "status" ? parsed.status
                                : parsed.error) = value;
        } else if (name == "semitones" || name == "frames" || name == "rate" || name == "channels") {
            if (isString || !parseWhole(value, number)) {
                good = false;
                // Leaves just the callback; read() goes on through the line, and good carries the
                // refusal to the final test.
                return;
            }
            if (name == "semitones") {
                parsed.semitones = number;
                haveSemitones = true;
            } else if (name == "frames") {
                parsed.frames = static_cast<int64_t>(number);
            } else if (name == "rate") {
                parsed.rate = static_cast<int>(number);
            } else {
                parsed.channels = static_cast<int>(number);
            }
        }
    });
    // Output, status and semitones are required; the other members may be absent.
    if (!read || !good || !haveSemitones || parsed.output.empty() || parsed.status.empty())
        return false;
    row = parsed;
    return true;
}

std::map<std::string, ManifestRow> readFinishedRows(const std::string& path)
{
    std::map<std::string, ManifestRow> rows;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A manifest that does not exist yet means nothing is finished, which is no error.
        if (errno == ENOENT)
            return rows;
        throw Failure("cannot read the manifest " + quoted(path) + ": " + systemError(errno));
    }
    std::string line;
    while (std::getline(in, line)) {
        ManifestRow row;
        // A damaged line is skipped, so it does not stop the rows around it from counting.
        if (!parseManifestLine(line, row))
            continue;
        // The last readable line for an output decides: "ok" followed by a failure removes it from
        // the map, and a later "ok" puts it back.
        if (row.status == "ok")
            rows[row.output] = row;
        else
            rows.erase(row.output);
    }
    // getline() stops both at the end of the file and on a read error; bad() tells them apart, so
    // a partial map is not returned as complete.
    if (in.bad())
        throw Failure("cannot read the manifest " + quoted(path) + ": " + systemError(errno));
    return rows;
}

namespace {

// Lets unique_ptr free the context on every way out of fileSha256(), including the throws.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char* bytes, unsigned int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < count; ++i) {
        // High half first: byte 0x3a gives "3a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string fileSha256(const std::string& path)
{
    // The descriptor is a plain int, so each exit below closes it by hand before throwing or
    // finishing.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure("cannot read " + quoted(path) + " back: " + systemError(errno));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        close(fd);
        throw Failure("cannot compute the SHA-256 of " + quoted(path) + " (out of memory)");
    }
    // Reading in pieces of 65536 bytes keeps memory constant for files of any length.
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived, so it is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first because close() may change errno.
            const int error = errno;
            close(fd);
            throw Failure("cannot read " + quoted(path) + " back: " + systemError(error));
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

// The result depends on the arguments alone, not on earlier draws, so files can be processed in
// any order and keep their pitches.
double drawnSemitones(uint64_t seed, const std::string& key, double low, double high)
{
    // The colon separates the digits: seed 1 with key "2x" gives "1:2x", seed 12 with key "x"
    // gives "12:x".
    const std::string message = std::to_string(seed) + ":" + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Failure("cannot draw the pitch for " + quoted(key) + " (SHA-256 failed)");
    // Puts the first digest byte highest, whatever the machine's byte order.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | digest[i];
    // The top 53 bits fit a double exactly, so u lies from 0 up to but not including 1. If the
    // first byte is 0x80 and the next seven are zero, u is 0.5; with low -2 and high 2 the span is
    // 4, the offset 2 and the result 0.
    const double u = std::ldexp(static_cast<double>(bits >> 11), -53);
    // Three roundings, each exact IEEE arithmetic (no contraction into a
    // fused multiply-add: the tool is built with -ffp-contract=off), which
    // any other implementation of the draw repeats bit for bit.
    const double span = high - low;
    const double offset = span * u;
    return low + offset;
}

}  // namespace shift
