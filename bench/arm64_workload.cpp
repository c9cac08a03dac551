// The workload bench/arm64_instructions.sh counts instructions of under
// qemu-aarch64: SECONDS of 48 kHz stereo music-like input (three harmonic
// tones and a little noise) streamed through one instance at +7 semitones
// in host blocks of 512 frames, with the engine's vector width forced to
// WIDTH (0: every scalar form; 4: the NEON forms, the default on aarch64).
//
//   sorvane_arm64_workload WIDTH SECONDS [baseline]
//
// Prints the 64-bit FNV-1a hash of the output bits, so the script can check
// that both widths produced the same output, and the number of frames.
// "baseline" does everything but the pc_process calls (the input, the
// instance, the hash of a silent output), so that the script can subtract
// what is not processing.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/pc_instance.h"
#include "sorvane.h"

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "baseline") == 0)) {
        std::fprintf(stderr, "usage: sorvane_arm64_workload WIDTH SECONDS [baseline]\n");
        return 2;
    }
    const bool process = argc == 3;
    const int width = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    constexpr int32_t kRate = 48000;
    constexpr int32_t kChannels = 2;
    constexpr int32_t kBlock = 512;
    const auto frames = static_cast<int64_t>(seconds * kRate);
    if ((width != 0 && width != 4) || frames <= 0) {
        std::fprintf(stderr, "sorvane_arm64_workload: WIDTH is 0 or 4 and SECONDS is positive\n");
        return 2;
    }

    std::vector<float> input(static_cast<size_t>(frames * kChannels));
    uint64_t noise = 0x9E3779B97F4A7C15ull;
    for (int64_t n = 0; n < frames; ++n)
        for (int32_t c = 0; c < kChannels; ++c) {
            const double t = static_cast<double>(n) / kRate;
            double v = 0.0;
            for (const double f : {220.0, 277.18, 329.63})
                for (int h = 1; h <= 4; ++h)
                    v += 0.1 / h * std::sin(6.283185307179586 * f * h * t + c);
            noise = noise * 6364136223846793005ull + 1442695040888963407ull;
            v += 0.01 * (static_cast<double>(noise >> 11) / 9007199254740992.0 - 0.5);
            input[static_cast<size_t>(n * kChannels + c)] = static_cast<float>(v);
        }

    PcInstance* instance = pc_create(kRate, kChannels);
    if (!instance) {
        std::fprintf(stderr, "sorvane_arm64_workload: pc_create failed\n");
        return 1;
    }
    instance->engine.setVectorWidth(static_cast<uint32_t>(width));
    std::vector<float> output(input.size());
    for (int64_t at = 0; process && at < frames; at += kBlock) {
        const auto n = static_cast<int32_t>(frames - at < kBlock ? frames - at : kBlock);
        if (pc_process(instance, &input[static_cast<size_t>(at * kChannels)],
                       &output[static_cast<size_t>(at * kChannels)], n, 7.0, 0, 1.0f) != 0) {
            std::fprintf(stderr, "sorvane_arm64_workload: pc_process failed\n");
            return 1;
        }
    }
    pc_destroy(instance);

    uint64_t hash = 0xCBF29CE484222325ull;
    for (const float y : output) {
        uint32_t bits;
        std::memcpy(&bits, &y, sizeof bits);
        for (int k = 0; k < 4; ++k) {
            hash ^= (bits >> (8 * k)) & 0xFFu;
            hash *= 0x100000001B3ull;
        }
    }
    std::printf("hash %016llx frames %lld\n", static_cast<unsigned long long>(hash), static_cast<long long>(frames));
    return 0;
}
