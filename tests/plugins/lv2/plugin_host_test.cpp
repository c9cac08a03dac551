// Drives the built sorvane.lv2 module the way an LV2 host does: dlopen, the
// descriptor table, instantiate, connect_port, activate, run, deactivate,
// cleanup. Covers what lv2apply cannot vary: the rates instantiate accepts,
// the latency port value, block sizes and in-place buffers, control
// clamping, reset on re-activation and allocation in run().
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ports.h"

#ifndef SORVANE_LV2_NO_ALLOCATION_COUNT
// Every allocation in the process, the dlopened module's included, goes
// through these replacements, which count while g_counting is set and forward
// to glibc's allocator. noexcept matches glibc's declarations.
extern "C" {
// glibc's own entry points. Forwarding to these rather than to the public names keeps the
// replacements from calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
// Both have constant initializers, so they hold their values before any allocation made during
// program start-up reaches countAllocation().
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void countAllocation()
{
    // Relaxed order is enough, since the counter is a bare tally and publishes no other data to
    // the thread that reads it.
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) noexcept
{
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept
{
    countAllocation();
    return __libc_calloc(count, size);
}
// Counts one allocation per call, even when the block shrinks or stays where it is.
void* realloc(void* pointer, size_t size) noexcept
{
    countAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) noexcept
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
// Reports failure through the return value and leaves *result untouched, as callers of
// posix_memalign expect.
int posix_memalign(void** result, size_t alignment, size_t size) noexcept
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *result = p;
    return 0;
}
// Frees are not counted, so a count of zero speaks for allocations only. The replacement still has
// to exist, so that blocks go back to the allocator that handed them out.
void free(void* pointer) noexcept { __libc_free(pointer); }
}
#endif

namespace {

using sorvane_lv2::kVariants;
using sorvane_lv2::Role;
using sorvane_lv2::Variant;

using Channels = std::vector<std::vector<float>>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;
constexpr int32_t kLatency44100 = 7056;  // floor(0.16 * 44100)

// Gives the module's descriptor at index. Null means either that the index is past the table's end
// or that loading failed; only a loading failure records a test failure.
const LV2_Descriptor* descriptorAt(uint32_t index)
{
    // Loaded on the first call and never closed, so descriptors stay valid for the whole process.
    // RTLD_NOW resolves functions here, so an undefined one fails the load and not a later run().
    static void* module = dlopen(SORVANE_LV2_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        ADD_FAILURE() << "dlopen " << SORVANE_LV2_MODULE << ": " << dlerror();
        return nullptr;
    }
    using Entry = const LV2_Descriptor* (*)(uint32_t);
    auto entry = reinterpret_cast<Entry>(dlsym(module, "lv2_descriptor"));
    if (!entry) {
        ADD_FAILURE() << "lv2_descriptor not exported";
        return nullptr;
    }
    return entry(index);
}

// Tests fill this with bare braces, so the order semitones, level, enabled must stay: {3.7f, 0.8f,
// 1.0f} is +3.7 semitones at level 0.8, switched on.
struct Controls {
    float semitones = 0.0f;
    float level = 1.0f;
    float enabled = 1.0f;
};

// One plugin instance with its control ports connected to members.
class Host {
public:
    // The same number indexes kVariants and the module's descriptor table, so both must list the
    // plugins in the same order.
    Host(size_t variant, double rate) : variant_(kVariants[variant])
    {
        descriptor_ = descriptorAt(static_cast<uint32_t>(variant));
        // The bundle path does not exist and no features are passed, so an instance that comes up
        // here depends on neither.
        if (descriptor_)
            handle_ = descriptor_->instantiate(descriptor_, rate, "/nonexistent/", nullptr);
        // A refused rate leaves handle_ null and the ports unconnected. The caller must then check
        // valid() before anything that reaches the descriptor; the destructor copes with it.
        if (!handle_)
            return;
        // Control and latency ports are bound once to the addresses of members, so a test changes
        // a control by assigning to controls before the next run().
        for (uint32_t i = 0; i < variant_.portCount; ++i) {
            switch (variant_.ports[i].role) {
            case Role::Semitones:
                descriptor_->connect_port(handle_, i, &controls.semitones);
                break;
            case Role::Level:
                descriptor_->connect_port(handle_, i, &controls.level);
                break;
            case Role::Enabled:
                descriptor_->connect_port(handle_, i, &controls.enabled);
                break;
            case Role::Latency:
                descriptor_->connect_port(handle_, i, &latency);
                break;
            // Audio ports are left alone here because their addresses change with each block;
            // runBlock() connects them.
            default:
                break;
            }
        }
        descriptor_->activate(handle_);
    }
    ~Host()
    {
        if (handle_) {
            descriptor_->deactivate(handle_);
            descriptor_->cleanup(handle_);
        }
    }
    // A copy would clean up the same handle twice, and its ports would still point into the first
    // Host.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool valid() const { return handle_ != nullptr; }
    int channels() const { return variant_.channels; }

    // The connections made by the constructor are not repeated, so the controls keep working
    // across the restart.
    void reactivate()
    {
        descriptor_->deactivate(handle_);
        descriptor_->activate(handle_);
    }

    // Runs the whole input through the plugin in blocks whose lengths cycle
    // through `blocks` (0 means everything that is left). In place, each
    // output port shares its buffer with the input port of its channel.
    Channels render(const Channels& input, const std::vector<uint32_t>& blocks, bool inPlace)
    {
        // Needs at least one channel, and all channels as long as the first.
        const size_t frames = input[0].size();
        Channels in = input;
        // The fill of 7 is far above the 0.5 peak of the test sines. An output sample that run()
        // skips stays 7 here but would hold the input when in place, so the two modes would
        // disagree.
        Channels out = inPlace ? Channels{} : Channels(input.size(), std::vector<float>(frames, 7.0f));
        Channels& outRef = inPlace ? in : out;
        size_t done = 0;
        for (size_t b = 0; done < frames; ++b) {
            const uint32_t wanted = blocks[b % blocks.size()];
            // Cuts the last block to what is left. With 20000 frames and blocks {1, 300, 4096},
            // four full cycles cover 17588 frames, then come 1, 300 and a final 2111.
            const auto n = static_cast<uint32_t>(wanted == 0 ? frames - done : std::min<size_t>(wanted, frames - done));
            runBlock(in, outRef, done, n);
            done += n;
        }
        return outRef;
    }

    // run() on [offset, offset + n) of the given buffers.
    void runBlock(Channels& in, Channels& out, size_t offset, uint32_t n)
    {
        // The audio ports must be connected again before every run(), since the start address
        // moves on by offset. In place, in and out are the same object, so both ports of a channel
        // get the same pointer.
        for (uint32_t i = 0; i < variant_.portCount; ++i) {
            const sorvane_lv2::Port& p = variant_.ports[i];
            if (p.role == Role::AudioIn)
                descriptor_->connect_port(handle_, i, in[p.channel].data() + offset);
            else if (p.role == Role::AudioOut)
                descriptor_->connect_port(handle_, i, out[p.channel].data() + offset);
        }
        descriptor_->run(handle_, n);
    }

    // Uses the audio buffers of the last runBlock(). A new Host has none connected, so only n = 0
    // fits there.
    void run(uint32_t n) { descriptor_->run(handle_, n); }

    Controls controls;
    // Starts at a value no latency can have, so a test that reads it sees whether run() wrote the
    // port.
    float latency = -1.0f;

private:
    const Variant& variant_;
    const LV2_Descriptor* descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
};

// A sine per channel, different on each so that a swap would show.
Channels sines(int channels, size_t frames)
{
    Channels x(static_cast<size_t>(channels), std::vector<float>(frames));
    // Two entries, so sines() takes at most two channels.
    const double freqs[2] = {440.0, 330.0};
    const double amps[2] = {0.5, 0.3};
    for (size_t c = 0; c < x.size(); ++c) {
        for (size_t n = 0; n < frames; ++n)
            x[c][n] = static_cast<float>(amps[c] * std::sin(2.0 * kPi * freqs[c] * n / kRate));
    }
    return x;
}

// Walks the shape of a, so b needs at least as many channels and frames.
double maxDifference(const Channels& a, const Channels& b)
{
    double d = 0.0;
    for (size_t c = 0; c < a.size(); ++c) {
        for (size_t n = 0; n < a[c].size(); ++n)
            d = std::max(d, std::fabs(static_cast<double>(a[c][n]) - b[c][n]));
    }
    return d;
}

// The mean covers only the samples from index from onwards, which lets callers leave out the
// latency; from must be less than the length, or the division is by zero.
double rms(const std::vector<float>& x, size_t from)
{
    double e = 0.0;
    for (size_t n = from; n < x.size(); ++n)
        e += static_cast<double>(x[n]) * x[n];
    return std::sqrt(e / static_cast<double>(x.size() - from));
}

// Hosts count the index up until they get null, so the entry after the last plugin must be null.
// The largest index checks the far end of the range as well.
TEST(Lv2Module, ListsTheMonoAndStereoPlugins)
{
    const LV2_Descriptor* mono = descriptorAt(0);
    const LV2_Descriptor* stereo = descriptorAt(1);
    ASSERT_NE(mono, nullptr);
    ASSERT_NE(stereo, nullptr);
    EXPECT_STREQ(mono->URI, "urn:sorvane:pitch-shifter:mono");
    EXPECT_STREQ(stereo->URI, "urn:sorvane:pitch-shifter:stereo");
    EXPECT_EQ(descriptorAt(2), nullptr);
    EXPECT_EQ(descriptorAt(std::numeric_limits<uint32_t>::max()), nullptr);
}

struct RateCase {
    double rate;
    int32_t latency;  // 0: instantiate must fail
};

TEST(Lv2Module, InstantiatesAtTheLibraryRatesAndReportsTheirLatency)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The accepted rates give 0.16 times the rate, such as 0.16 * 8000 = 1280. The refused ones
    // sit 1 Hz outside each limit, or are zero, negative, NaN, infinite or, like 1e300, finite but
    // too large for any integer type.
    const RateCase cases[] = {
        {8000.0, 1280}, {44100.0, 7056}, {48000.0, 7680},   {192000.0, 30720}, {7999.0, 0}, {192001.0, 0},
        {0.0, 0},       {-44100.0, 0},   {std::nan(""), 0}, {inf, 0},          {1e300, 0},
    };
    for (size_t v = 0; v < sorvane_lv2::kVariantCount; ++v) {
        for (const RateCase& c : cases) {
            SCOPED_TRACE(std::string(kVariants[v].uri) + " at " + std::to_string(c.rate));
            Host host(v, c.rate);
            ASSERT_EQ(host.valid(), c.latency != 0);
            if (!host.valid())
                continue;
            host.run(0);  // hosts may run an empty block just to read the latency
            // Whole numbers of this size are exact in float, so plain equality is right.
            EXPECT_EQ(host.latency, static_cast<float>(c.latency));
            EXPECT_LE(c.latency, sorvane_lv2::kMaxLatencyFrames);
        }
    }
}

// Block partitioning and buffer sharing must not change a single sample.
TEST(Lv2Module, OutputDoesNotDependOnBlockSizesOrInPlaceBuffers)
{
    // Everything at once, single frames, a mix of sizes around 512 and larger, and a block longer
    // than the input, which render() cuts to 44100. The {0} pattern out of place repeats the
    // reference on a second instance.
    const std::vector<std::vector<uint32_t>> patterns = {{0}, {1}, {1, 511, 512, 513, 4096, 3, 2049, 17}, {100000}};
    for (size_t v = 0; v < sorvane_lv2::kVariantCount; ++v) {
        const Channels input = sines(kVariants[v].channels, 44100);
        Host reference(v, kRate);
        reference.controls = {3.7f, 0.8f, 1.0f};
        const Channels expected = reference.render(input, {0}, false);
        // Two silent renders would match as well, so the reference must carry signal after the
        // latency. The input sines at level 0.8 have an RMS of about 0.28 and 0.17, well above
        // 0.05.
        for (size_t c = 0; c < expected.size(); ++c)
            ASSERT_GT(rms(expected[c], kLatency44100), 0.05) << "channel " << c << " is silent";
        for (const auto& pattern : patterns) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(std::string(kVariants[v].uri) + ", first block " + std::to_string(pattern[0]) +
                             (inPlace ? ", in place" : ""));
                Host host(v, kRate);
                host.controls = reference.controls;
                EXPECT_EQ(maxDifference(host.render(input, pattern, inPlace), expected), 0.0);
            }
        }
    }
}

// Switched off, each output channel is its own input channel delayed by the
// latency, exactly (the level ramp from 0 ends long before the latency).
TEST(Lv2Module, DisabledOutputIsEachInputChannelDelayedByTheLatency)
{
    for (size_t v = 0; v < sorvane_lv2::kVariantCount; ++v) {
        SCOPED_TRACE(kVariants[v].uri);
        const Channels input = sines(kVariants[v].channels, 20000);
        Host host(v, kRate);
        // The shift of 7 semitones is set on purpose: any shifted signal leaking into the
        // switched-off output would break the exact match.
        host.controls = {7.0f, 1.0f, 0.0f};
        // render() works on its own copy, so input still holds the unprocessed samples to compare
        // with, even in place.
        const Channels out = host.render(input, {1, 300, 4096}, true);
        for (size_t c = 0; c < out.size(); ++c) {
            for (size_t n = 0; n < out[c].size(); ++n) {
                // Frame 7055 must still be 0, and frame 7056 must be input frame 0.
                const float want = n < kLatency44100 ? 0.0f : input[c][n - kLatency44100];
                ASSERT_EQ(out[c][n], want) << "channel " << c << " frame " << n;
            }
        }
    }
}

struct ClampCase {
    const char* what;
    Controls given;
    Controls sameAs;     // renders identically to `given`
    Controls different;  // renders differently, so the match above means something
};

TEST(Lv2Module, TreatsOutOfRangeControlsAsTheLibraryDoes)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row varies one control and keeps the others equal. The third set of values lies inside
    // the range or on the other side of the switch: 20 must render like 12 and unlike 11.5.
    const ClampCase cases[] = {
        {"semitones above 12", {20.0f, 1, 1}, {12.0f, 1, 1}, {11.5f, 1, 1}},
        {"semitones below -12", {-40.0f, 1, 1}, {-12.0f, 1, 1}, {-11.5f, 1, 1}},
        {"semitones +inf", {inf, 1, 1}, {12.0f, 1, 1}, {11.5f, 1, 1}},
        {"semitones NaN is the default", {nan, 1, 1}, {0.0f, 1, 1}, {1.0f, 1, 1}},
        {"level above 1", {5.0f, 3.0f, 1}, {5.0f, 1.0f, 1}, {5.0f, 0.9f, 1}},
        {"level below 0", {5.0f, -2.0f, 1}, {5.0f, 0.0f, 1}, {5.0f, 0.1f, 1}},
        {"level NaN is the default", {5.0f, nan, 1}, {5.0f, 1.0f, 1}, {5.0f, 0.9f, 1}},
        {"enabled below 0 is off", {5.0f, 1, -1.0f}, {5.0f, 1, 0.0f}, {5.0f, 1, 1.0f}},
        {"enabled above 0 is on", {5.0f, 1, 0.5f}, {5.0f, 1, 1.0f}, {5.0f, 1, 0.0f}},
        {"enabled NaN is the default", {5.0f, 1, nan}, {5.0f, 1, 1.0f}, {5.0f, 1, 0.0f}},
    };
    // Longer than the latency of 7056 frames, which leaves 9328 frames in which differing controls
    // can show.
    const Channels input = sines(1, 16384);
    // Every render gets a new Host, so no state passes from one set of controls to the next.
    auto renderWith = [&input](const Controls& controls) {
        Host host(0, kRate);
        host.controls = controls;
        return host.render(input, {0}, false);
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Channels out = renderWith(c.given);
        EXPECT_EQ(maxDifference(out, renderWith(c.sameAs)), 0.0);
        EXPECT_GT(maxDifference(out, renderWith(c.different)), 1e-3);
    }
}

// After deactivate() and activate() the instance has no memory of earlier
// audio: it renders what a new instance renders.
TEST(Lv2Module, ReactivationStartsWithoutHistory)
{
    for (size_t v = 0; v < sorvane_lv2::kVariantCount; ++v) {
        SCOPED_TRACE(kVariants[v].uri);
        const Channels first = sines(kVariants[v].channels, 30000);
        Channels second = sines(kVariants[v].channels, 20000);
        // Without the reversal, second would be just the first 20000 frames of first.
        for (auto& channel : second)
            std::reverse(channel.begin(), channel.end());

        // Runs both the shifted and the switched-off output. In the latter, old audio left in the
        // delay would come out during the first 7056 frames, where a new instance gives zeros.
        for (float enabled : {1.0f, 0.0f}) {
            Host fresh(v, kRate);
            fresh.controls = {-4.0f, 1.0f, enabled};
            const Channels expected = fresh.render(second, {0}, false);

            Host reused(v, kRate);
            reused.controls = fresh.controls;
            // Only there to fill the instance with audio; the result is dropped.
            reused.render(first, {0}, false);
            reused.reactivate();
            EXPECT_EQ(maxDifference(reused.render(second, {0}, false), expected), 0.0) << "enabled " << enabled;
        }
    }
}

TEST(Lv2Module, RunAllocatesNothing)
{
#ifdef SORVANE_LV2_NO_ALLOCATION_COUNT
    GTEST_SKIP() << "allocation counting is off in sanitizer builds";
#else
    for (size_t v = 0; v < sorvane_lv2::kVariantCount; ++v) {
        SCOPED_TRACE(kVariants[v].uri);
        const size_t frames = 100000;
        // Both buffers are allocated before counting starts, and runBlock() only connects ports
        // and calls run(), so the second count holds nothing of the test's own.
        Channels in = sines(kVariants[v].channels, frames);
        Channels out(in.size(), std::vector<float>(frames));

        g_allocations = 0;
        g_counting = true;
        Host host(v, kRate);
        g_counting = false;
        ASSERT_TRUE(host.valid());
        // Shows the counter sees the module's allocations at all.
        ASSERT_GT(g_allocations.load(), 0);

        // The constructor has already called activate(), so allocations made there fall in the
        // first count and not in this one.
        g_allocations = 0;
        g_counting = true;
        const uint32_t blocks[] = {1, 7, 512, 513, 2048, 40000};
        size_t offset = 0;
        for (size_t b = 0; offset < frames; ++b) {
            // Two full cycles of the six sizes cover 86162 frames; the third ends with its 40000
            // cut to 10757, which makes 18 blocks.
            const auto n = static_cast<uint32_t>(std::min<size_t>(blocks[b % 6], frames - offset));
            // The controls repeat every 3, 4 and 2 blocks, so their combined pattern takes 12
            // blocks, and the 18 blocks run through all of it. Changing them between blocks brings
            // run()'s handling of control changes into the count.
            host.controls.semitones = b % 3 == 0 ? 7.0f : -2.5f;
            host.controls.enabled = b % 4 == 0 ? 0.0f : 1.0f;
            host.controls.level = b % 2 == 0 ? 0.5f : 1.0f;
            host.runBlock(in, out, offset, n);
            offset += n;
        }
        // Counting stops before the check, so that anything the test framework allocates stays out
        // of it.
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
    }
#endif
}

}  // namespace
