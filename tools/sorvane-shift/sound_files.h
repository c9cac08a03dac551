// Audio files through libsndfile: the input, the choice of output format, and
// an output that appears under its name only once it is complete.
#ifndef SORVANE_SHIFT_SOUND_FILES_H
#define SORVANE_SHIFT_SOUND_FILES_H

#include <sndfile.h>

#include <string>

namespace shift {

constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;

class InputFile {
public:
    // Opens 'path' for reading. Throws Failure for a missing or unreadable
    // file and for one libsndfile does not recognise.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Throws Failure unless the stream is mono or stereo at 8000 .. 192000 Hz.
    void requireSupportedStream() const;

    // Reads up to 'frames' interleaved frames; returns how many were read,
    // 0 at the end. Throws Failure on a read error.
    sf_count_t read(float* buffer, sf_count_t frames);

    const SF_INFO& info() const { return info_; }
    const std::string& path() const { return path_; }
    SNDFILE* handle() const { return file_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

private:
    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Throws Failure when 'output' names the same file as 'input' (by device and
// inode when it exists, otherwise by resolved path), or is a directory.
// Opens nothing.
void refuseSameFile(const InputFile& input, const std::string& output);

// The libsndfile format for 'outputPath' given the input's format: the
// extension's container when it names one (otherwise the input's), with the
// input's sample format when that container can hold it, else the nearest
// one it can. Throws Failure when no format fits.
int chooseOutputFormat(const std::string& outputPath, const SF_INFO& input);

// Human-readable name of a format, e.g. "WAV, 16-bit".
std::string describeFormat(int format);

class OutputFile {
public:
    // Creates a temporary file beside 'path' (beside the file a symbolic
    // link points to) and opens it for writing. Throws Failure naming
    // 'path' when that is not possible. A device such as /dev/null is
    // written directly.
    OutputFile(const std::string& path, int format, int rate, int channels, SNDFILE* copyStringsFrom);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const float* buffer, sf_count_t frames);

    // Finishes the file and renames it into place. Throws Failure when that
    // fails; the temporary file is removed then.
    void commit();

    const std::string& path() const { return path_; }

private:
    void discard();

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // where the finished file goes
    std::string temp_;    // empty when writing directly
    SNDFILE* file_ = nullptr;
    bool committed_ = false;
};

// Removes the temporary file of the output being written, if any; safe to
// call from a signal handler.
void removeTemporaryFileFromSignal();

}  // namespace shift

#endif
