#include "sound_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "sorvane.h"

namespace shift {

namespace {

// libsndfile's message for the last failed open or operation on 'file'.
std::string libsndfileError(SNDFILE* file) { return plainReason(sf_strerror(file)); }

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string leafOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// realpath() of 'path' when it exists; for a name that does not exist yet,
// the resolved folder joined with the name. Empty when neither resolves.
std::string resolvedPath(const std::string& path)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer))
        return buffer;
    if (realpath(parentOf(path).c_str(), buffer)) {
        std::string folder = buffer;
        return (folder == "/" ? "" : folder) + "/" + leafOf(path);
    }
    return std::string();
}

std::string lowerExtension(const std::string& path)
{
    const std::string leaf = leafOf(path);
    const auto dot = leaf.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return std::string();
    std::string extension = leaf.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension;
}

// Containers picked by the output's extension; 'codec' is set for
// extensions that also imply the encoding.
struct ExtensionFormat {
    const char* extension;
    int container;
    int codec;
};

const ExtensionFormat kExtensions[] = {
    {"wav", SF_FORMAT_WAV, 0},
    {"wave", SF_FORMAT_WAV, 0},
    {"aif", SF_FORMAT_AIFF, 0},
    {"aiff", SF_FORMAT_AIFF, 0},
    {"aifc", SF_FORMAT_AIFF, 0},
    {"flac", SF_FORMAT_FLAC, 0},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {"caf", SF_FORMAT_CAF, 0},
    {"au", SF_FORMAT_AU, 0},
    {"snd", SF_FORMAT_AU, 0},
    {"w64", SF_FORMAT_W64, 0},
    {"rf64", SF_FORMAT_RF64, 0},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

// Writes nothing anywhere: the sink libsndfile writes to when the tool asks
// whether a format can be written at all.
struct NullSink {
    sf_count_t position = 0;
    sf_count_t length = 0;
};

sf_count_t nullLength(void* user) { return static_cast<NullSink*>(user)->length; }

sf_count_t nullSeek(sf_count_t offset, int whence, void* user)
{
    auto* sink = static_cast<NullSink*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? sink->position : sink->length;
    sink->position = base + offset;
    return sink->position;
}

sf_count_t nullRead(void*, sf_count_t, void*) { return 0; }

sf_count_t nullWrite(const void*, sf_count_t count, void* user)
{
    auto* sink = static_cast<NullSink*>(user);
    sink->position += count;
    if (sink->position > sink->length)
        sink->length = sink->position;
    return count;
}

sf_count_t nullTell(void* user) { return static_cast<NullSink*>(user)->position; }

// Whether libsndfile can write 'format' at this shape: sf_format_check()
// accepts some pairs the encoders then refuse (MP3 inside WAV, Opus at
// 44100 Hz), so the encoder is opened for real, on a sink that keeps nothing.
bool canWrite(int format, int channels, int rate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    if (sf_format_check(&info) == 0)
        return false;
    SF_VIRTUAL_IO io = {nullLength, nullSeek, nullRead, nullWrite, nullTell};
    NullSink sink;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (!file)
        return false;
    sf_close(file);
    return true;
}

std::string subtypeName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "its sample format";
}

// "a, b and c".
std::string listOf(const std::vector<std::string>& words)
{
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

// The message for a codec that refuses the input's rate: the rates it takes
// and the formats that take this one. Empty when the rate is not the reason.
std::string rateRefusal(const std::string& outputPath, int format, int channels, int rate)
{
    static const int kCommonRates[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                       44100, 48000, 88200, 96000, 176400, 192000};
    std::vector<std::string> taken;
    for (int candidate : kCommonRates)
        if (canWrite(format, channels, candidate))
            taken.push_back(std::to_string(candidate));
    if (taken.empty())
        return std::string();
    struct Alternative {
        const char* name;
        int format;
    };
    static const Alternative kAlternatives[] = {
        {".ogg (Vorbis)", SF_FORMAT_OGG | SF_FORMAT_VORBIS}, {".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},           {".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    };
    std::vector<std::string> alternatives;
    for (const Alternative& alternative : kAlternatives)
        if (alternative.format != format && canWrite(alternative.format, channels, rate))
            alternatives.push_back(alternative.name);
    std::string message = "cannot write " + quoted(outputPath) + ": " + subtypeName(format) + " takes only " +
                          listOf(taken) + " Hz, not " + std::to_string(rate) +
                          " Hz, and sorvane-shift does not resample";
    if (!alternatives.empty())
        message += "; " + listOf(alternatives) + (alternatives.size() == 1 ? " takes " : " take ") +
                   std::to_string(rate) + " Hz";
    return message;
}

// Sample formats to try, nearest to the input's first, when the output
// container cannot hold the input's own.
std::vector<int> fallbackCodecs(int inputCodec)
{
    switch (inputCodec) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_VORBIS};
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
        return {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, SF_FORMAT_VORBIS};
    default:
        return {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT, SF_FORMAT_VORBIS};
    }
}

// The temporary files being written, for the signal handler: one slot per
// output open at once (the many-file mode writes one per job). A slot's
// path is set before it is marked in use and left alone until it is free
// again, so the handler only ever reads a whole path; the flags are
// lock-free atomics, which a signal handler may read.
struct TemporarySlot {
    std::atomic<int> inUse{0};
    char path[PATH_MAX + 64];
};
TemporarySlot g_temporaries[kMaxOpenOutputs];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");

// The index of a free slot holding 'path', or -1 when every slot is taken
// or the path is too long to keep (the file then goes unremoved by a
// signal, and the next run to the same output removes it).
int claimTemporarySlot(const std::string& path)
{
    static std::mutex claiming;
    const std::lock_guard<std::mutex> lock(claiming);
    if (path.size() >= sizeof g_temporaries[0].path)
        return -1;
    for (int i = 0; i < kMaxOpenOutputs; ++i) {
        if (g_temporaries[i].inUse.load() == 0) {
            std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
            g_temporaries[i].inUse.store(1);
            return i;
        }
    }
    return -1;
}

void releaseTemporarySlot(int& slot)
{
    if (slot >= 0)
        g_temporaries[slot].inUse.store(0);
    slot = -1;
}

uint32_t littleEndian32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t littleEndian64(const unsigned char* p)
{
    return littleEndian32(p) | (static_cast<uint64_t>(littleEndian32(p + 4)) << 32);
}

uint32_t bigEndian32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Reads exactly 'size' bytes at 'offset' of 'fd' with pread(), leaving the
// file offset alone.
bool readAt(int fd, int64_t offset, unsigned char* into, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Writes 'size' bytes of 'data' to 'fd', again after a signal. Returns how
// many went out: fewer only when a write failed, whose errno (EIO for a
// write of nothing) goes to 'error'.
size_t writeFully(int fd, const void* data, size_t size, int& error)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, static_cast<const char*>(data) + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

// Bytes per frame of an AU file's encoding, 0 for one whose frames are not
// whole bytes or that this check does not know.
uint32_t auBytesPerSample(uint32_t encoding)
{
    switch (encoding) {
    case 1:   // u-law
    case 2:   // 8-bit linear
    case 27:  // A-law
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
    case 6:  // float
        return 4;
    case 7:  // double
        return 8;
    default:
        return 0;
    }
}

// The frames the header of the WAV, RF64, W64, AIFF or AU file 'fd'
// declares, -1 when it is none of them or does not say (a size left open
// for streaming, a sample format whose blocks hold several frames). The
// chunks are walked wherever they lie, however large the ones before the
// sample data, and the walk ends at the file's end.
int64_t headerFrames(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return -1;
    const int64_t fileSize = status.st_size;
    unsigned char head[16];
    if (!readAt(fd, 0, head, sizeof head))
        return -1;

    if (std::memcmp(head, ".snd", 4) == 0) {
        unsigned char au[24];
        if (!readAt(fd, 0, au, sizeof au))
            return -1;
        const uint32_t dataSize = bigEndian32(au + 8);
        const uint32_t frameBytes = auBytesPerSample(bigEndian32(au + 12)) * bigEndian32(au + 20);
        if (dataSize == 0xFFFFFFFFu || frameBytes == 0)
            return -1;
        return dataSize / frameBytes;
    }

    const bool riff =
        (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0) &&
        std::memcmp(head + 8, "WAVE", 4) == 0;
    const bool w64 = std::memcmp(head, "riff", 4) == 0;
    const bool aiff = std::memcmp(head, "FORM", 4) == 0 &&
                      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0);
    if (!riff && !w64 && !aiff)
        return -1;
    // W64 chunks have a 16-byte GUID (starting with the name) and a 64-bit
    // size that counts the 24-byte header, aligned to 8 bytes; the others
    // a 4-byte name and a 32-bit size, aligned to 2.
    const int64_t chunkHeader = w64 ? 24 : 8;
    uint32_t blockAlign = 0;
    uint64_t ds64Data = 0;  // RF64: the data size when the data chunk's own says 0xFFFFFFFF
    int64_t at = w64 ? 40 : 12;
    for (int chunks = 0; chunks < 100000 && at + chunkHeader <= fileSize; ++chunks) {
        unsigned char chunk[24 + 28];
        const size_t want = static_cast<size_t>(std::min<int64_t>(chunkHeader + 28, fileSize - at));
        std::memset(chunk, 0, sizeof chunk);
        if (!readAt(fd, at, chunk, want))
            return -1;
        const unsigned char* body = chunk + chunkHeader;
        const uint64_t length = w64    ? littleEndian64(chunk + 16)
                                : riff ? littleEndian32(chunk + 4)
                                       : bigEndian32(chunk + 4);
        const bool complete = want >= static_cast<size_t>(chunkHeader) + 22;
        if (aiff && std::memcmp(chunk, "COMM", 4) == 0)
            return want >= 14 ? bigEndian32(chunk + 10) : -1;
        if ((riff || w64) && std::memcmp(chunk, "fmt ", 4) == 0 && complete) {
            const unsigned tag = body[0] | (body[1] << 8);
            // Only sample formats whose block is one frame.
            if (tag != 1 && tag != 3 && tag != 0xFFFE)
                return -1;
            blockAlign = body[12] | (body[13] << 8);
        }
        if (riff && std::memcmp(chunk, "ds64", 4) == 0 && want >= 8 + 16)
            ds64Data = littleEndian64(body + 8);
        if ((riff || w64) && std::memcmp(chunk, "data", 4) == 0) {
            uint64_t bytes = w64 ? length - std::min<uint64_t>(length, 24) : length;
            if (riff && length == 0xFFFFFFFFu)
                bytes = ds64Data;
            if (blockAlign == 0 || bytes == 0 || bytes == 0xFFFFFFFFu)
                return -1;
            return static_cast<int64_t>(bytes / blockAlign);
        }
        const uint64_t step = w64 ? (length + 7) / 8 * 8 : chunkHeader + length + (length & 1);
        if (step == 0 || step > static_cast<uint64_t>(fileSize))
            return -1;
        at += static_cast<int64_t>(step);
    }
    return -1;
}

}  // namespace

void removeTemporaryFileFromSignal()
{
    for (TemporarySlot& slot : g_temporaries)
        if (slot.inUse.load() != 0)
            unlink(slot.path);
}

namespace {

// Copies 'from' into the pipe 'to' until the end or until the reader closes
// the pipe, then closes both; 'error' gets a failed read's errno. Runs on a
// thread of its own, with SIGPIPE blocked there, so a reader that stops
// early ends the copy with EPIPE rather than the process.
void feedPipe(int from, int to, std::atomic<int>* error)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error->store(errno);
        if (got <= 0)
            break;
        int writeError = 0;
        if (writeFully(to, buffer.data(), static_cast<size_t>(got), writeError) < static_cast<size_t>(got))
            break;  // the reader has gone
    }
    close(from);
    close(to);
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure("cannot open " + quoted(path) + ": " + systemError(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        close(fd);
        throw Failure("cannot open " + quoted(path) + ": " + systemError(error));
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    const bool regular = S_ISREG(status.st_mode);
    if (regular)
        declaredFrames_ = headerFrames(fd);
    // libsndfile closes the descriptor itself on sf_close() and on a failed
    // open, so an MP3 file, found only once open, is reopened below from a
    // copy of it.
    const int again = regular ? dup(fd) : -1;
    file_ = sf_open_fd(fd, SFM_READ, &info_, SF_TRUE);
    if (!file_) {
        if (again >= 0)
            close(again);
        throw Failure("cannot read " + quoted(path) + ": " + libsndfileError(nullptr));
    }
    if (again >= 0 && (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // An MP3 file states its length only in an optional tag (Xing or
        // Info); without one libsndfile estimates it from the first frame's
        // bit rate, and on a file it reads no further than that estimate,
        // which a variable bit rate makes far too short. Through a pipe it
        // reads the stream to its end (and still takes the tag's length and
        // gapless trim when there is one).
        sf_close(file_);
        file_ = nullptr;
        int ends[2];
        if (lseek(again, 0, SEEK_SET) != 0 || pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            close(again);
            throw Failure("cannot read " + quoted(path) + ": " + systemError(error));
        }
        feeder_ = std::thread(feedPipe, again, ends[1], &feedError_);
        info_ = SF_INFO{};
        file_ = sf_open_fd(ends[0], SFM_READ, &info_, SF_TRUE);
        if (!file_) {
            const std::string reason = libsndfileError(nullptr);
            feeder_.join();  // the pipe's reader is closed, so the copy ends
            throw Failure("cannot read " + quoted(path) + ": " + reason);
        }
    } else if (again >= 0) {
        close(again);
    }
    // Where the tool cannot read the header itself (other formats, a pipe),
    // the length libsndfile takes from it; SF_COUNT_MAX means none.
    if (declaredFrames_ < 0 && info_.frames != SF_COUNT_MAX && info_.frames > 0)
        declaredFrames_ = info_.frames;
}

InputFile::~InputFile()
{
    if (file_)
        sf_close(file_);
    // The feeder ends once the pipe's reader is closed.
    if (feeder_.joinable())
        feeder_.join();
}

void InputFile::requireSupportedStream() const
{
    static_assert(SORVANE_MIN_CHANNELS == 1 && SORVANE_MAX_CHANNELS == 2,
                  "the message below calls the channel counts mono and stereo");
    if (info_.channels >= SORVANE_MIN_CHANNELS && info_.channels <= SORVANE_MAX_CHANNELS &&
        info_.samplerate >= SORVANE_MIN_SAMPLE_RATE && info_.samplerate <= SORVANE_MAX_SAMPLE_RATE)
        return;
    const std::string channels = info_.channels == 1 ? "1 channel" : std::to_string(info_.channels) + " channels";
    throw Failure(quoted(path_) + " has " + channels + " at " + std::to_string(info_.samplerate) +
                  " Hz; sorvane-shift supports mono and stereo at " + std::to_string(SORVANE_MIN_SAMPLE_RATE) + " to " +
                  std::to_string(SORVANE_MAX_SAMPLE_RATE) + " Hz");
}

sf_count_t InputFile::read(float* buffer, sf_count_t frames)
{
    const sf_count_t got = sf_readf_float(file_, buffer, frames);
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR)
        throw Failure("cannot read " + quoted(path_) + ": " + libsndfileError(file_));
    if (got == 0 && feedError_.load() != 0)
        throw Failure("cannot read " + quoted(path_) + ": " + systemError(feedError_.load()));
    return got;
}

namespace {

void refuseSameFile(const std::string& read, dev_t device, ino_t inode, const std::string& what,
                    const std::string& output)
{
    const std::string message =
        "OUTPUT " + quoted(output) + " is the same file as " + what + " " + quoted(read) + "; write to another file";
    struct stat status {};
    if (stat(output.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            throw Failure("cannot write " + quoted(output) + ": " + systemError(EISDIR));
        if (status.st_dev == device && status.st_ino == inode)
            throw Failure(message);
    }
    const std::string in = resolvedPath(read);
    if (!in.empty() && in == resolvedPath(output))
        throw Failure(message);
}

}  // namespace

void refuseSameFile(const InputFile& input, const std::string& output)
{
    refuseSameFile(input.path(), input.device(), input.inode(), "INPUT", output);
}

void refuseSameFile(const std::string& read, const std::string& what, const std::string& output)
{
    struct stat status {};
    if (stat(read.c_str(), &status) == 0)
        refuseSameFile(read, status.st_dev, status.st_ino, what, output);
}

OutputFormat chooseOutputFormat(const std::string& outputPath, const SF_INFO& input)
{
    const int inputContainer = input.format & SF_FORMAT_TYPEMASK;
    const int inputCodec = input.format & SF_FORMAT_SUBMASK;
    int container = inputContainer;
    int codec = 0;
    const std::string extension = lowerExtension(outputPath);
    for (const ExtensionFormat& known : kExtensions) {
        if (extension == known.extension) {
            container = known.container;
            codec = known.codec;
            break;
        }
    }
    OutputFormat chosen;
    // Same container: the input's exact format, byte order included.
    if (container == inputContainer && (codec == 0 || codec == inputCodec) &&
        canWrite(input.format, input.channels, input.samplerate)) {
        chosen.format = input.format;
        return chosen;
    }

    std::vector<int> codecs;
    if (codec != 0) {
        codecs.push_back(codec);
    } else {
        codecs.push_back(inputCodec);
        for (int fallback : fallbackCodecs(inputCodec))
            codecs.push_back(fallback);
    }
    for (int candidate : codecs) {
        if (canWrite(container | candidate, input.channels, input.samplerate)) {
            chosen.format = container | candidate;
            // A codec the extension names is what the user asked for; any
            // other change of sample format is reported.
            if (codec == 0 && candidate != inputCodec)
                chosen.note = subtypeName(candidate) + ": " + describeFormat(container) + " cannot hold the input's " +
                              subtypeName(inputCodec);
            return chosen;
        }
    }
    if (codec != 0) {
        const std::string refusal = rateRefusal(outputPath, container | codec, input.channels, input.samplerate);
        if (!refusal.empty())
            throw Failure(refusal);
    }
    throw Failure("cannot write " + quoted(outputPath) + ": the " + describeFormat(container) +
                  " format cannot hold this audio");
}

namespace {

// The sizes of WAV and AIFF chunks are 32-bit: the sample data and the
// header (with room for the strings copied from the input) must fit in
// 4 GiB.
constexpr int64_t kThirtyTwoBitBytes = 0xFFFFFFFFll - 1024 * 1024;

// Bytes per frame of the samples of 'format', or 0 for a compressed codec.
int64_t frameBytes(int format, int channels)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return channels;
    case SF_FORMAT_PCM_16:
        return 2 * channels;
    case SF_FORMAT_PCM_24:
        return 3 * channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4 * channels;
    case SF_FORMAT_DOUBLE:
        return 8 * channels;
    default:
        return 0;
    }
}

// The most frames a WAV or AIFF file of 'format' holds, -1 for any other
// container or a compressed codec.
int64_t thirtyTwoBitFrames(int format, int channels)
{
    const int container = format & SF_FORMAT_TYPEMASK;
    const int64_t bytes = frameBytes(format, channels);
    if ((container != SF_FORMAT_WAV && container != SF_FORMAT_AIFF) || bytes == 0)
        return -1;
    return kThirtyTwoBitBytes / bytes;
}

std::string tooLarge(const std::string& outputPath, int format, int64_t frames)
{
    const std::string count = frames >= 0 ? std::to_string(frames) + " frames" : "the output";
    return "cannot write " + quoted(outputPath) + ": " + count + " would pass the 4 GiB " +
           ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF ? "an AIFF" : "a WAV") +
           " file can hold; .w64, .caf and .rf64 files can hold more";
}

}  // namespace

void fitOutputSize(OutputFormat& format, const std::string& outputPath, int channels, int64_t frames)
{
    const int container = format.format & SF_FORMAT_TYPEMASK;
    const int64_t most = thirtyTwoBitFrames(format.format, channels);
    if (most < 0 || (frames >= 0 && frames <= most))
        return;
    if (container == SF_FORMAT_AIFF) {
        if (frames >= 0)
            throw Failure(tooLarge(outputPath, format.format, frames));
        return;  // of unknown length: checked while writing
    }
    format.format = SF_FORMAT_RF64 | (format.format & (SF_FORMAT_SUBMASK | SF_FORMAT_ENDMASK));
    format.downgradeRf64 = true;
    if (frames >= 0)
        format.note =
            (format.note.empty() ? std::string() : format.note + "; ") + "RF64: a WAV file cannot hold more than 4 GiB";
}

std::string describeFormat(int format)
{
    std::string text;
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
        text = info.name;
        const auto bracket = text.find(" (");
        if (bracket != std::string::npos)
            text.erase(bracket);
    }
    info = SF_FORMAT_INFO{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (info.format != 0 && sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        text += std::string(text.empty() ? "" : ", ") + info.name;
    return text;
}

namespace {

// libsndfile's I/O for the temporary file: plain system calls on its
// descriptor, with the first failure recorded. Encoders such as the MP3 one
// ignore a failed write; through these callbacks the tool still sees it.
sf_count_t sinkLength(void* user)
{
    struct stat status {};
    return fstat(static_cast<OutputFile::Sink*>(user)->fd, &status) == 0 ? status.st_size : -1;
}

sf_count_t sinkSeek(sf_count_t offset, int whence, void* user)
{
    return lseek(static_cast<OutputFile::Sink*>(user)->fd, offset, whence);
}

sf_count_t sinkRead(void* buffer, sf_count_t count, void* user)
{
    auto* sink = static_cast<OutputFile::Sink*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(sink->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

sf_count_t sinkWrite(const void* buffer, sf_count_t count, void* user)
{
    auto* sink = static_cast<OutputFile::Sink*>(user);
    if (sink->error != 0)
        return 0;
    const sf_count_t done =
        count > 0 ? static_cast<sf_count_t>(writeFully(sink->fd, buffer, static_cast<size_t>(count), sink->error)) : 0;
    const off_t position = lseek(sink->fd, 0, SEEK_CUR);
    if (position > sink->end)
        sink->end = position;
    return done;
}

sf_count_t sinkTell(void* user) { return lseek(static_cast<OutputFile::Sink*>(user)->fd, 0, SEEK_CUR); }

SF_VIRTUAL_IO g_sinkIo = {sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};

// Where writing 'path' really goes. An existing file is replaced where it
// is, at the end of its symbolic links; a device or pipe (/dev/stdout too,
// whose link names no file) is written through the name given. A dangling
// link is followed, however many links lead on, to the file it names, which
// is created, as cp does. Throws Failure for a loop of links.
std::string followLinks(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        char buffer[PATH_MAX];
        if (S_ISREG(status.st_mode) && realpath(path.c_str(), buffer))
            return buffer;
        return path;
    }
    if (errno == ELOOP)
        throw Failure("cannot write " + quoted(path) + ": its symbolic links form a loop");
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return at;
        std::vector<char> link(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(at.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<size_t>(length) >= link.size())
            throw Failure("cannot write " + quoted(path) + ": " + systemError(length < 0 ? errno : ENAMETOOLONG));
        const std::string target(link.data(), static_cast<size_t>(length));
        at = target[0] == '/' ? target : parentOf(at) + "/" + target;
    }
    throw Failure("cannot write " + quoted(path) + ": its symbolic links form a loop");
}

// This host's tag in the temporary files' names: a hash of its name, so that
// on a folder shared between machines a run only ever judges the process
// ids of its own host.
std::string hostTag()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char* c = name; *c; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

// What every temporary file's name for 'target' starts with: ".NAME.sorvane-"
// and this host's tag, with NAME cut short where the whole name (with the
// longest process id and the six random characters) would be longer than
// the folder allows, so that every name the file system takes can be
// written.
std::string temporaryStem(const std::string& target)
{
    const std::string folder = parentOf(target);
    const std::string tag = ".sorvane-" + hostTag() + "-";
    const size_t rest = tag.size() + 10 + 1 + 6;  // a process id of up to 10 digits, "-XXXXXX"
    const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t longest = static_cast<size_t>(limit > 0 ? limit : 255);
    std::string leaf = leafOf(target);
    if (1 + leaf.size() + rest > longest) {
        leaf.resize(longest > 1 + rest ? longest - 1 - rest : 0);
        // Not in the middle of a UTF-8 character.
        while (!leaf.empty() && (static_cast<unsigned char>(leaf.back()) & 0xC0) == 0x80)
            leaf.pop_back();
        if (!leaf.empty() && (static_cast<unsigned char>(leaf.back()) & 0x80) != 0)
            leaf.pop_back();
    }
    return "." + leaf + tag;
}

// The temporary file's name beside 'target': the stem, this process's id
// and six random characters, ".NAME.sorvane-HOST-PID-XXXXXX".
std::string temporaryPattern(const std::string& target)
{
    return parentOf(target) + "/" + temporaryStem(target) + std::to_string(getpid()) + "-XXXXXX";
}

// Removes the temporary files for 'target' that runs on this host left when
// they were killed beyond catching (SIGKILL, a power cut on a local disk):
// those whose process no longer exists. A live run's file, and anything
// that is not a regular file of that name's form, is left alone.
void removeStaleTemporaries(const std::string& target)
{
    const std::string folder = parentOf(target);
    const std::string stem = temporaryStem(target);
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, stem.size(), stem) != 0)
            continue;
        const size_t digits = name.find_first_not_of("0123456789", stem.size());
        if (digits == stem.size() || digits == std::string::npos || digits - stem.size() > 10 || name[digits] != '-' ||
            name.size() != digits + 7)
            continue;
        const long long pid = std::strtoll(name.c_str() + stem.size(), nullptr, 10);
        if (pid <= 0 || pid > INT_MAX || pid == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat status {};
        if (fstatat(dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(dirfd(listing), name.c_str(), 0);
    }
    closedir(listing);
}

}  // namespace

OutputFile::OutputFile(const std::string& path, int format, int rate, int channels, SNDFILE* copyStringsFrom,
                       bool force, bool downgradeRf64)
    : path_(path), target_(followLinks(path))
{
    struct stat status {};
    const bool exists = stat(target_.c_str(), &status) == 0;
    int fd = -1;
    if (exists && !S_ISREG(status.st_mode)) {
        // A device or pipe cannot be renamed over: write into it directly.
        // A device (/dev/null, /dev/full) goes through the recording
        // callbacks like a file, so a failed write is reported with the
        // system's reason whatever the encoder makes of it; a pipe or
        // socket is handed to libsndfile, which writes streams its own way.
        fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failure("cannot write " + quoted(path) + ": " + systemError(errno));
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
            directFd_ = fd;
        else
            sink_.fd = fd;
    } else {
        // A folder this user may not write into is named as the reason,
        // before any advice about the file itself, which --force could not
        // follow there.
        const std::string folder = parentOf(target_);
        struct stat folderStatus {};
        if (stat(folder.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode) &&
            faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
            // The folder as the user spelled it, unless a link led elsewhere.
            const std::string given = parentOf(path);
            const std::string shown = resolvedPath(given) == resolvedPath(folder) ? given : folder;
            throw Failure("cannot write " + quoted(path) + ": " +
                          (shown == "." ? std::string("the current folder") : "the folder " + quoted(shown)) +
                          " is not writable");
        }
        // A file the user may not write is not replaced behind its
        // permissions (as cp refuses it), unless asked to.
        if (exists && !force && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            throw Failure("cannot write " + quoted(path) + ": the file is read-only (--force replaces it)");
        removeStaleTemporaries(target_);
        std::string pattern = temporaryPattern(target_);
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            throw Failure("cannot write " + quoted(path) + ": " + systemError(errno));
        temp_ = name.data();
        sink_.fd = fd;
        slot_ = claimTemporarySlot(temp_);
        // The finished file keeps the owner, group and permissions of the
        // one it replaces, as far as this user may set them (root can keep
        // another user's file theirs), or gets those of a new file.
        mode_t mode = 0;
        if (exists) {
            // Where that is not permitted the group alone, and where not
            // even that, the file is this user's like any new one.
            if (fchown(fd, status.st_uid, status.st_gid) != 0)
                static_cast<void>(fchown(fd, static_cast<uid_t>(-1), status.st_gid));
            mode = status.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd, mode) != 0)
            fail(errno);
    }

    SF_INFO info{};
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    format_ = format;
    rate_ = rate;
    channels_ = channels;
    file_ = directFd_ >= 0 ? sf_open_fd(directFd_, SFM_WRITE, &info, SF_FALSE)
                           : sf_open_virtual(&g_sinkIo, SFM_WRITE, &info, &sink_);
    if (!file_) {
        // A header that could not be written: the system's reason.
        const std::string reason = sink_.error != 0 ? systemError(sink_.error) : libsndfileError(nullptr);
        discard();
        throw Failure("cannot write " + quoted(path) + " as " + describeFormat(format) + ": " + reason);
    }
    // Out-of-range samples saturate instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // No PEAK chunk in float WAV and AIFF: it carries the time of writing,
    // and the same input and pitch are to give the same bytes on every run
    // (the many-file mode's manifest records their SHA-256).
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (downgradeRf64)
        sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    maxFrames_ = thirtyTwoBitFrames(format, channels);
    if (copyStringsFrom) {
        for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind)
            if (const char* text = sf_get_string(copyStringsFrom, kind))
                sf_set_string(file_, kind, text);
    }
}

OutputFile::~OutputFile()
{
    if (!committed_)
        discard();
}

void OutputFile::discard()
{
    if (file_) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (sink_.fd >= 0) {
        close(sink_.fd);
        sink_.fd = -1;
    }
    if (directFd_ >= 0) {
        close(directFd_);
        directFd_ = -1;
    }
    if (!temp_.empty()) {
        releaseTemporarySlot(slot_);
        unlink(temp_.c_str());
        temp_.clear();
    }
}

void OutputFile::fail(int error)
{
    discard();
    throw Failure("cannot write " + quoted(path_) + ": " +
                  (error == EPIPE ? std::string("output closed by its reader") : systemError(error)));
}

namespace {

// Why a direct write (a device or pipe) failed, given the errno the write
// left: a pipe whose reader has gone is named so (SIGPIPE is ignored, so
// the write fails with EPIPE instead of ending the run without a word);
// anything else is libsndfile's reason.
std::string directWriteReason(int error, SNDFILE* file)
{
    if (error == EPIPE)
        return "output closed by its reader";
    return libsndfileError(file);
}

}  // namespace

void OutputFile::write(const float* buffer, sf_count_t frames)
{
    if (maxFrames_ >= 0 && framesWritten_ + frames > maxFrames_) {
        discard();
        throw Failure(tooLarge(path_, format_, -1));
    }
    errno = 0;
    const sf_count_t written = sf_writef_float(file_, buffer, frames);
    framesWritten_ += written;
    const int error = errno;
    if (sink_.error != 0)
        fail(sink_.error);
    // Written directly (a device), a failed write is known to libsndfile
    // alone, and an encoder may not pass it on.
    if (written != frames || sf_error(file_) != SF_ERR_NO_ERROR) {
        const std::string reason = directWriteReason(error, file_);
        discard();
        throw Failure("cannot write " + quoted(path_) + ": " + reason);
    }
}

namespace {

// A FLAC stream that holds no samples: the "fLaC" mark and a STREAMINFO
// block (the only and last metadata block) of 0 samples. libsndfile's
// encoder writes nothing at all until it is given samples.
std::string emptyFlac(int format, int rate, int channels)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    const uint64_t bits = subtype == SF_FORMAT_PCM_S8 ? 8 : subtype == SF_FORMAT_PCM_24 ? 24 : 16;
    std::string bytes = "fLaC";
    bytes += static_cast<char>(0x80);             // last block, type 0 (STREAMINFO)
    bytes += std::string("\0\0\x22", 3);          // 34 bytes long
    bytes += std::string("\x10\x00\x10\x00", 4);  // block sizes 4096 .. 4096
    bytes += std::string(6, '\0');                // frame sizes unknown
    const uint64_t packed = (static_cast<uint64_t>(rate) << 44) | (static_cast<uint64_t>(channels - 1) << 41) |
                            ((bits - 1) << 36);  // 0 samples in the low 36 bits
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes += static_cast<char>((packed >> shift) & 0xFF);
    bytes += std::string(16, '\0');  // MD5 of no samples: not computed
    return bytes;
}

bool writeAll(int fd, const std::string& bytes)
{
    int error = 0;
    return writeFully(fd, bytes.data(), bytes.size(), error) == bytes.size();
}

}  // namespace

void OutputFile::commit()
{
    // A file of no samples: MP3 and Opus cannot be one (libsndfile writes
    // no MP3 bytes at all, and an Opus stream without audio pages it cannot
    // read back); FLAC gets its empty stream below.
    const int container = format_ & SF_FORMAT_TYPEMASK;
    const int codec = format_ & SF_FORMAT_SUBMASK;
    if (framesWritten_ == 0 && (container == SF_FORMAT_MPEG || codec == SF_FORMAT_OPUS)) {
        discard();
        throw Failure("cannot write " + quoted(path_) + ": the input holds no audio, and " +
                      std::string(container == SF_FORMAT_MPEG ? "an MP3" : "an Opus") +
                      " file cannot be empty (WAV, FLAC and Ogg Vorbis files can)");
    }
    // Finish the file: FLAC, Ogg and MP3 write their last pages and WAV its
    // header here.
    errno = 0;
    sf_write_sync(file_);
    const int failed = sf_error(file_);
    const std::string failure = failed != SF_ERR_NO_ERROR ? directWriteReason(errno, file_) : std::string();
    errno = 0;
    const int closed = sf_close(file_);
    const int closeError = errno;
    file_ = nullptr;
    if (framesWritten_ == 0 && container == SF_FORMAT_FLAC && failed == SF_ERR_NO_ERROR && closed == 0) {
        const int fd = sink_.fd >= 0 ? sink_.fd : directFd_;
        if (!temp_.empty() && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0))
            fail(errno);
        const std::string bytes = emptyFlac(format_, rate_, channels_);
        if (!writeAll(fd, bytes))
            fail(errno);
        if (!temp_.empty())
            sink_.end = static_cast<sf_count_t>(bytes.size());
    }
    if (sink_.error != 0)
        fail(sink_.error);
    if (failed != SF_ERR_NO_ERROR || closed != 0) {
        const std::string reason = failed != SF_ERR_NO_ERROR ? failure
                                   : closeError == EPIPE     ? directWriteReason(closeError, nullptr)
                                                             : plainReason(sf_error_number(closed));
        discard();
        throw Failure("cannot write " + quoted(path_) + ": " + reason);
    }
    if (!temp_.empty()) {
        // Nothing replaces the old file unless the new one is whole and on
        // disk: every byte the encoder produced is in the file, fsync has
        // reported no error, and neither has close.
        struct stat status {};
        if (fstat(sink_.fd, &status) != 0)
            fail(errno);
        if (status.st_size < sink_.end)
            fail(EIO);
        if (fsync(sink_.fd) != 0)
            fail(errno);
        const int fd = sink_.fd;
        sink_.fd = -1;
        if (close(fd) != 0)
            fail(errno);
        if (rename(temp_.c_str(), target_.c_str()) != 0)
            fail(errno);
        releaseTemporarySlot(slot_);
        temp_.clear();
        // The new name is durable too once its folder is synced; a folder
        // that cannot be synced (some file systems) changes nothing above.
        const int folder = open(parentOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
    }
    for (int* device : {&directFd_, &sink_.fd}) {
        const int fd = *device;
        *device = -1;
        if (fd >= 0 && close(fd) != 0)
            fail(errno);
    }
    committed_ = true;
}

}  // namespace shift
