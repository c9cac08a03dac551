// Fuzz target over the whole C interface.
//
// The input bytes choose a sample rate and channel count for pc_create, then
// a sequence of pc_process calls: frame counts (0, 1, the chunk boundaries
// 2047 / 2048 / 2049, long blocks, negative values), semitones (NaN,
// infinities, huge, tiny, -0.0, the 1e-5 threshold), bypass and level values
// (NaN, infinities, out of range, subnormal), null pointers, in-place
// processing, and sample content (silence, tones from full scale down to
// subnormal, -140 dBFS noise, raw bit patterns including NaN, infinities,
// subnormals and 1e38, and bytes taken straight from the input).
//
// Checked on every call, with an abort on the first violation:
//  - the status is the one the interface promises for those arguments:
//    -1 for a null handle, input or output, a negative frame count, or
//    non-finite semitones or level; 0 otherwise (memory never runs out here);
//  - with status 0, every output sample is finite and within -1 .. 1, and
//    the input block was not modified (unless processed in place);
//  - with status -1 nothing was written, and the instance is unchanged: it
//    stays identical, member by member and buffer by buffer, to a twin
//    instance that received only the successful calls, and every successful
//    call gives bit-identical output on both.
// pc_create must return null exactly for invalid arguments, and pc_latency
// must be floor(0.16 * rate). Sanitizers report any memory error, leak or
// undefined behaviour on the way.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/pc_instance.h"
#include "sorvane.h"
#include "support/engine_state.h"

namespace {

// Total frames of all successful calls of one input: enough to reach the
// silence bypass (two block lengths of silence) at rates up to 48 kHz and to
// cross several chunk boundaries, small enough to keep an execution around a
// tenth of a second under the sanitizers.
constexpr int64_t kFrameBudget = 16384;
constexpr int kMaxCalls = 48;

[[noreturn]] void fail(const char* what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "invariant violated: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <typename T>
    T raw()
    {
        static_assert(sizeof(T) <= sizeof(uint64_t), "up to eight bytes");
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            bits |= static_cast<uint64_t>(byte()) << (8 * i);
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

template <typename T, size_t N>
T pick(const T (&table)[N], uint8_t selector)
{
    return table[selector % N];
}

const double kInfD = std::numeric_limits<double>::infinity();
const double kNanD = std::numeric_limits<double>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

const int32_t kRates[] = {8000,
                          8001,
                          11025,
                          16000,
                          22050,
                          44100,
                          48000,
                          88200,
                          96000,
                          192000,
                          7999,
                          192001,
                          0,
                          -1,
                          -8000,
                          std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()};
const int32_t kChannels[] = {1, 2, 1, 2, 0, 3, -1};
const int32_t kFrames[] = {0,
                           1,
                           2,
                           3,
                           17,
                           480,
                           1023,
                           2047,
                           2048,
                           2049,
                           4095,
                           4096,
                           4097,
                           5000,
                           7680,
                           12000,
                           20000,
                           65536,
                           100000,
                           -1,
                           -2,
                           -2048,
                           std::numeric_limits<int32_t>::min()};
const double kSemitones[] = {0.0,
                             -0.0,
                             1e-5,
                             9.99999e-6,
                             -1e-5,
                             1e-300,
                             4.9e-324,
                             0.5,
                             -0.5,
                             3.0,
                             -7.0,
                             12.0,
                             -12.0,
                             12.000001,
                             20.0,
                             -30.0,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::max(),
                             kNanD,
                             -kNanD,
                             kInfD,
                             -kInfD};
const int32_t kBypass[] = {0, 0, 0, 1, -1, 2, std::numeric_limits<int32_t>::min()};
const float kLevels[] = {1.0f,   1.0f,
                         0.0f,   -0.0f,
                         0.5f,   0.999f,
                         -1.0f,  2.0f,
                         1e38f,  std::numeric_limits<float>::max(),
                         1e-40f, std::numeric_limits<float>::min(),
                         kNan,   -kNan,
                         kInf,   -kInf};
const float kAmplitudes[] = {1.0f, 0.5f, 1e-3f, 1e-7f, 1e-20f, 1e-30f, 1e-40f, 1e-45f, 100.0f, 1e38f};
const float kSpecials[] = {kNan,
                           -kNan,
                           kInf,
                           -kInf,
                           1e38f,
                           -1e38f,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::denorm_min(),
                           -0.0f,
                           1e-40f,
                           1.0f,
                           -1.0f,
                           1.5f};

uint32_t lcg(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state;
}

float fromBits(uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

void fillContent(Bytes& bytes, std::vector<float>& block)
{
    const uint8_t mode = bytes.byte();
    uint32_t state = bytes.raw<uint32_t>();
    const float amplitude = pick(kAmplitudes, static_cast<uint8_t>(mode >> 3));
    const float special = pick(kSpecials, static_cast<uint8_t>(state >> 24));
    const uint32_t spacing = 1 + (state & 0xff);
    const double step = 0.001 + static_cast<double>((state >> 8) & 0xffff) * 1e-5;
    float pattern[16];
    if (mode % 8 == 7)
        for (float& x : pattern)
            x = bytes.raw<float>();
    for (size_t i = 0; i < block.size(); ++i) {
        float x = 0.0f;
        switch (mode % 8) {
        case 0:  // digital silence
            break;
        case 1:  // a tone at any level, full scale down to subnormal
            x = amplitude * static_cast<float>(std::sin(step * static_cast<double>(i)));
            break;
        case 2:  // arbitrary bit patterns
            x = fromBits(lcg(state));
            break;
        case 3:  // a tone with special values sprinkled in
            x = (i % spacing == 0) ? special : 0.5f * static_cast<float>(std::sin(step * static_cast<double>(i)));
            break;
        case 4:  // noise around -140 dBFS, above the silence threshold
            x = (static_cast<float>(lcg(state) >> 8) * (1.0f / 8388608.0f) - 1.0f) * 1.7e-7f;
            break;
        case 5:  // a constant
            x = special;
            break;
        case 6:  // alternating signs at the Nyquist frequency
            x = (i % 2 == 0) ? amplitude : -amplitude;
            break;
        default:  // the input's own bytes
            x = pattern[i % 16];
            break;
        }
        block[i] = x;
    }
}

using sorvane::testing::sameBits;

// Everything a call can change, compared between the instance and its twin:
// the exported layer's ramps and dry line, the engine's whole stream state
// (every member of its record) and the STFT's rings and positions.
void expectTwins(const PcInstance& a, const PcInstance& b)
{
    if (!(a.dryPos == b.dryPos && sameBits(a.wetMix, b.wetMix) && sameBits(a.gain, b.gain) &&
          sameBits(a.dryDelay, b.dryDelay)))
        fail("instance state differs from its twin");
    const sorvane::ShiftEngine& x = a.engine;
    const sorvane::ShiftEngine& y = b.engine;
    const std::string member = sorvane::testing::streamStateDifference(x, y);
    if (!member.empty()) {
        std::fprintf(stderr, "engine member %s differs\n", member.c_str());
        fail("engine state differs from its twin");
    }
    if (!(x.stft.inputPos == y.stft.inputPos && x.stft.outputPos == y.stft.outputPos &&
          sameBits(x.stft.inputRing, y.stft.inputRing) && sameBits(x.stft.outputRing, y.stft.outputRing) &&
          sameBits(x.stft.windowSumRing, y.stft.windowSumRing)))
        fail("STFT state differs from its twin");
}

struct InstanceDeleter {
    void operator()(PcInstance* p) const { pc_destroy(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes bytes(data, size);

    const uint8_t rateSelector = bytes.byte();
    int32_t rate = pick(kRates, rateSelector);
    if (rateSelector >= 0xF0)
        rate = bytes.raw<int32_t>();
    else if (rateSelector >= 0xE0)
        rate = 8000 + static_cast<int32_t>(bytes.raw<uint32_t>() % 184001u);
    const int32_t channels = pick(kChannels, bytes.byte());
    const uint32_t seed = bytes.raw<uint32_t>();

    const bool valid = rate >= 8000 && rate <= 192000 && (channels == 1 || channels == 2);
    PcInstance* const instance = pc_create(rate, channels);
    if ((instance != nullptr) != valid) {
        pc_destroy(instance);
        fail("pc_create result does not match argument validity", rate, channels);
    }
    PcInstance* const twin = valid ? pc_create(rate, channels) : nullptr;
    if (valid && !twin)
        fail("pc_create failed for valid arguments", rate, channels);
    const std::unique_ptr<PcInstance, InstanceDeleter> ownInstance(instance);
    const std::unique_ptr<PcInstance, InstanceDeleter> ownTwin(twin);
    if (pc_latency(nullptr) != 0)
        fail("pc_latency(NULL) is not 0");
    if (instance) {
        instance->engine.random.seed(seed);
        twin->engine.random.seed(seed);
        const auto latency = static_cast<int32_t>(static_cast<double>(rate) * 0.16);
        if (pc_latency(instance) != latency)
            fail("pc_latency is not floor(0.16 * rate)", pc_latency(instance), latency);
    }
    const int32_t stride = valid ? channels : 1;

    std::vector<float> input;
    std::vector<float> pristine;
    std::vector<float> output;
    std::vector<float> twinOutput;
    int64_t budget = kFrameBudget;
    for (int call = 0; call < kMaxCalls && !bytes.empty(); ++call) {
        const uint8_t flags = bytes.byte();
        const bool nullInstance = (flags & 0x1f) == 0x1f;
        const bool nullInput = (flags & 0x1f) == 0x1e;
        const bool nullOutput = (flags & 0x1f) == 0x1d;
        const bool inPlace = (flags & 0x20) != 0;

        const uint8_t frameSelector = bytes.byte();
        int32_t frames = pick(kFrames, frameSelector);
        if (frameSelector == 0xFF)
            frames = bytes.raw<int32_t>();
        else if (frameSelector >= 0xE0)
            frames = bytes.raw<uint16_t>();
        const uint8_t semitoneSelector = bytes.byte();
        double semitones = pick(kSemitones, semitoneSelector);
        if (semitoneSelector >= 0xF0)
            semitones = bytes.raw<double>();
        else if (semitoneSelector >= 0xC0)
            semitones = (static_cast<double>(bytes.byte()) - 128.0) / 8.0;
        const uint8_t bypassSelector = bytes.byte();
        const int32_t bypass = bypassSelector >= 0xF0 ? bytes.raw<int32_t>() : pick(kBypass, bypassSelector);
        const uint8_t levelSelector = bytes.byte();
        const float level = levelSelector >= 0xF0 ? bytes.raw<float>() : pick(kLevels, levelSelector);

        const bool expectInvalid = !instance || nullInstance || nullInput || nullOutput || frames < 0 ||
                                   !std::isfinite(semitones) || !std::isfinite(level);
        // Keep each input affordable; a long block is shortened to what is
        // left of the budget, which still spans many chunks.
        if (!expectInvalid && frames > budget)
            frames = static_cast<int32_t>(budget);
        if (!expectInvalid)
            budget -= frames;
        // A rejected call must not touch the buffers at all, so a huge frame
        // count there gets a short buffer: any access beyond it is a
        // sanitizer report.
        const int32_t bufferFrames = expectInvalid ? std::min(frames, 4096) : frames;
        const size_t samples = bufferFrames > 0 ? static_cast<size_t>(bufferFrames) * static_cast<size_t>(stride) : 0;

        // Buffers always have storage, so that only the null-pointer cases
        // pass null pointers; only the first `samples` entries are used.
        input.assign(samples + 1, 0.0f);
        fillContent(bytes, input);
        pristine = input;
        // A marker (a NaN with a payload) in every output slot shows any
        // sample written by a call that must write nothing.
        const float marker = fromBits(0x7fc0beefu);
        output.assign(samples + 1, marker);
        float* const out = inPlace ? input.data() : output.data();

        const int32_t status = pc_process(nullInstance ? nullptr : instance, nullInput ? nullptr : input.data(),
                                          nullOutput ? nullptr : out, frames, semitones, bypass, level);
        if (status != (expectInvalid ? -1 : 0))
            fail("unexpected status", status, expectInvalid ? -1 : 0);

        if (status == -1) {
            if (!sameBits(input.data(), pristine.data(), samples))
                fail("a rejected call changed the input or wrote in place");
            if (!inPlace)
                for (size_t i = 0; i < samples; ++i)
                    if (std::memcmp(&output[i], &marker, sizeof marker) != 0)
                        fail("a rejected call wrote output", static_cast<long long>(i));
            if (instance)
                expectTwins(*instance, *twin);
            continue;
        }

        for (size_t i = 0; i < samples; ++i) {
            const float y = out[i];
            if (!std::isfinite(y) || y < -1.0f || y > 1.0f)
                fail("output sample not finite or outside -1 .. 1", static_cast<long long>(i));
        }
        if (!inPlace && !sameBits(input.data(), pristine.data(), samples))
            fail("pc_process modified its input");

        twinOutput.assign(samples + 1, marker);
        std::vector<float> twinInput = pristine;
        float* const twinOut = inPlace ? twinInput.data() : twinOutput.data();
        if (pc_process(twin, twinInput.data(), twinOut, frames, semitones, bypass, level) != 0)
            fail("twin call failed");
        if (!sameBits(out, twinOut, samples))
            fail("output differs from the twin's");
    }
    if (instance)
        expectTwins(*instance, *twin);
    return 0;
}
