// Audio files through libsndfile: the input, the choice of output format, and
// an output that appears under its name only once it is complete.
#ifndef SORVANE_SHIFT_SOUND_FILES_H
#define SORVANE_SHIFT_SOUND_FILES_H

#include <sndfile.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace shift {

class InputFile {
public:
    // Opens 'path' for reading. Throws Failure for a missing or unreadable
    // file and for one libsndfile does not recognise.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Throws Failure unless the library takes the stream's channel count and
    // sample rate: mono or stereo at 8000 .. 192000 Hz.
    void requireSupportedStream() const;

    // Reads up to 'frames' interleaved frames; returns how many were read,
    // 0 at the end. Throws Failure on a read error.
    sf_count_t read(float* buffer, sf_count_t frames);

    const SF_INFO& info() const { return info_; }
    const std::string& path() const { return path_; }
    SNDFILE* handle() const { return file_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    // The frame count the file declares, -1 when it does not say (a header
    // that leaves it open, an MP3 file without a length tag, an Ogg stream
    // whose end cannot be found). WAV, RF64, W64, AIFF and AU headers are
    // read by the tool itself, since libsndfile shortens what they declare
    // to what a truncated file holds; for other formats and for pipes it is
    // the length libsndfile reads from the header.
    int64_t declaredFrames() const { return declaredFrames_; }

private:
    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int64_t declaredFrames_ = -1;
    // An MP3 file is read through a pipe fed by this thread (see the
    // constructor); feedError_ is a failed read's errno.
    std::thread feeder_;
    std::atomic<int> feedError_{0};
};

// Throws Failure when 'output' names the same file as 'input' (by device and
// inode when it exists, otherwise by resolved path), or is a directory.
// Opens nothing.
void refuseSameFile(const InputFile& input, const std::string& output);
// The same for another file the run reads, 'what' naming it in the message
// ("the pitch map").
void refuseSameFile(const std::string& read, const std::string& what, const std::string& output);

struct OutputFormat {
    int format = 0;
    // RF64 written as a plain WAV file when it turns out small enough: set
    // for a WAV output whose size is unknown before the end.
    bool downgradeRf64 = false;
    // Empty, or why the sample format differs from the input's, e.g.
    // "Signed 16 bit PCM: WAV cannot hold the input's MPEG Layer III".
    std::string note;
};

// The libsndfile format for 'outputPath' given the input's format: the
// extension's container (and codec, for .ogg .opus .mp3) when it names one,
// otherwise the input's container; with the input's sample format when
// libsndfile can write it there, else the nearest one it can (float input
// stays float where the container holds float, otherwise 24- or 16-bit).
// Throws Failure when no format fits; for a rate the codec does not take,
// the message lists the rates it does and formats that take this one.
OutputFormat chooseOutputFormat(const std::string& outputPath, const SF_INFO& input);

// Fits 'format' to the output's size, 'frames' long (-1 when unknown):
// a WAV output that may pass the 4 GiB its 32-bit sizes can count becomes
// RF64 (downgraded to WAV at the end when it turns out small enough, so an
// output of unknown length is WAV unless it must not be). Throws Failure
// for AIFF output that cannot hold 'frames', naming formats that can.
void fitOutputSize(OutputFormat& format, const std::string& outputPath, int channels, int64_t frames);

// Human-readable name of a format, e.g. "WAV, 16-bit".
std::string describeFormat(int format);

class OutputFile {
public:
    // Creates a temporary file beside 'path' (beside the file at the end of
    // its symbolic links, which need not exist yet) and opens it for
    // writing. Throws Failure naming 'path' when that is not possible: a
    // loop of links, a folder that cannot be written, or an existing file
    // this user may not write, unless 'force'. A device such as /dev/null
    // is written directly. Temporary files for 'path' that killed runs on
    // this host left behind are removed first.
    OutputFile(const std::string& path, int format, int rate, int channels, SNDFILE* copyStringsFrom, bool force,
               bool downgradeRf64 = false);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Throws Failure when the samples cannot be written, including a write
    // error an encoder would otherwise pass over (a full disk), and before
    // an AIFF or WAV file would pass the size its header can count.
    void write(const float* buffer, sf_count_t frames);

    // Finishes the file, makes it durable (fsync) and checks that every
    // byte the encoder produced is in it; only then renames it into place.
    // With no frames written, a FLAC file is a valid empty stream and MP3
    // or Opus output, which cannot be empty, fails.
    // Throws Failure when any step fails; the temporary file is removed then
    // and an earlier file under the name is left as it was.
    void commit();

    const std::string& path() const { return path_; }

    // What the temporary file's descriptor has seen; libsndfile writes
    // through it, so no write error can go unseen.
    struct Sink {
        int fd = -1;
        int error = 0;       // the first failed write's errno, 0 when none
        sf_count_t end = 0;  // end of the furthest byte written
    };

private:
    void discard();
    [[noreturn]] void fail(int error);

    std::string path_;    // as the user gave it, for messages
    std::string target_;  // where the finished file goes
    std::string temp_;    // empty when writing directly
    int slot_ = -1;       // its slot for the signal handler, -1 when none
    SNDFILE* file_ = nullptr;
    Sink sink_;
    int directFd_ = -1;  // the device written directly, or -1
    int format_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    sf_count_t framesWritten_ = 0;
    int64_t maxFrames_ = -1;  // the most frames the container's sizes can count, -1 for no limit
    bool committed_ = false;
};

// How many outputs may be open at once with their temporary files removed
// by a signal (the many-file mode's most jobs).
constexpr int kMaxOpenOutputs = 256;

// Removes the temporary files of the outputs being written, if any; safe to
// call from a signal handler.
void removeTemporaryFileFromSignal();

}  // namespace shift

#endif
