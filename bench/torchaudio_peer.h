// torchaudio.functional.pitch_shift as a peer of the sound quality
// benchmark: a child process runs bench/torchaudio_shift.py --serve, which
// checks itself against torchaudio before it answers (it exits instead of
// sending its ready mark when the check fails), and shifts each whole signal
// sent to it. torchaudio works offline on the whole signal and returns it
// aligned with the input and as long, so the peer declares no latency.
//
// The exchange, little-endian on the child's stdin and stdout: int32
// semitones, int32 sample rate, int64 frames, the float32 samples; the
// answer is as many float32 samples. Closing the child's stdin ends it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorvane_bench {

class TorchaudioPeer {
public:
    // Starts `python script --serve` (no shell; `python` is looked up on
    // PATH when it has no slash) and waits for the child's ready mark.
    TorchaudioPeer(const std::string& python, const std::string& script)
    {
        // A child that dies makes writes to it fail instead of ending this
        // program, so that the failure is reported.
        signal(SIGPIPE, SIG_IGN);
        // The samples go in this machine's byte order to a helper on the same
        // machine, which reads them as little-endian.
        const uint32_t one = 1;
        unsigned char low = 0;
        std::memcpy(&low, &one, 1);
        if (low != 1)
            throw std::runtime_error("torchaudio peer: needs a little-endian machine");
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0)
            throw std::runtime_error("torchaudio peer: pipe failed");
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            throw std::runtime_error("torchaudio peer: pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::string serve = "--serve";
        std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), &serve[0],
                                nullptr};
        const int spawned = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("torchaudio peer: cannot start " + python + ": " + std::strerror(spawned));
        }
        char ready[4];
        if (!readAll(ready, sizeof ready) || std::memcmp(ready, "RDY1", 4) != 0) {
            finish();
            throw std::runtime_error("torchaudio peer: " + script +
                                     " did not get ready (its check failed or torch is missing: see its messages "
                                     "above)");
        }
    }
    TorchaudioPeer(const TorchaudioPeer&) = delete;
    TorchaudioPeer& operator=(const TorchaudioPeer&) = delete;
    ~TorchaudioPeer() { finish(); }

    // `input` shifted by a whole number of semitones (torchaudio takes no
    // other), as long as the input and aligned with it.
    std::vector<double> shift(double semitones, int32_t rate, const std::vector<float>& input)
    {
        if (semitones != std::nearbyint(semitones))
            throw std::runtime_error("torchaudio peer: pitch_shift takes whole semitones only");
        unsigned char head[16];
        const auto steps = static_cast<int32_t>(semitones);
        const auto frames = static_cast<int64_t>(input.size());
        putLittle(head, static_cast<uint32_t>(steps), 4);
        putLittle(head + 4, static_cast<uint32_t>(rate), 4);
        putLittle(head + 8, static_cast<uint64_t>(frames), 8);
        std::vector<float> got(input.size());
        static_assert(sizeof(float) == 4, "float32 samples");
        if (!writeAll(head, sizeof head) || !writeAll(input.data(), input.size() * sizeof(float)) ||
            !readAll(got.data(), got.size() * sizeof(float)))
            throw std::runtime_error("torchaudio peer: the helper stopped answering (see its messages above)");
        return std::vector<double>(got.begin(), got.end());
    }

private:
    static void putLittle(unsigned char* to, uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            to[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    // Closing the child's stdin ends it; its exit is then waited for.
    void finish()
    {
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
        in_ = out_ = -1;
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    bool writeAll(const void* data, size_t size)
    {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = write(in_, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool readAll(void* data, size_t size)
    {
        auto* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = read(out_, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace sorvane_bench
