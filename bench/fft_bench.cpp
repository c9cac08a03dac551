// Transform speed: Sorvane's ComplexFft at every complex size the STFT runs,
// and its HalfBinRealFft at three real sizes, each beside FFTW (single
// precision, FFTW_MEASURE plans made outside the timed loop) and KissFFT.
//
// One iteration is a forward and an inverse transform, so items_per_second
// counts transforms: ns per transform = 1e9 / items_per_second (CPU time).
//
// The complex FFTW plans use the split-complex guru interface, the layout
// ComplexFft works in; FFTW's interleaved plan is measured too for reference.
// The real transforms are FFTW's r2c / c2r and KissFFT's kiss_fftr pair.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "fft/fft.h"
#include "shifters.h"

#if SORVANE_BENCH_HAVE_FFTW
#  include <fftw3.h>
#endif
#if SORVANE_BENCH_HAVE_KISSFFT
#  include <kiss_fft.h>
#  include <kiss_fftr.h>
#endif

namespace {

bool gQuick = false;

std::vector<float> randomFloats(size_t n, uint64_t stream)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(sorvane_bench::noise(i, stream));
    return v;
}

void countTransforms(benchmark::State& state) { state.SetItemsProcessed(2 * state.iterations()); }

// Split arrays of n complex values are laid out as n real parts, kGap unused
// floats, n imaginary parts, for Sorvane and FFTW alike (the gap of the
// library's own work buffers): with the halves exactly a power of two apart,
// large transforms of either library lose time to cache-set conflicts that
// say nothing about the transform.
constexpr size_t kGap = sorvane::fft::kSplitGap;

void BM_SorvaneComplex(benchmark::State& state)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    sorvane::ComplexFft plan;
    plan.resize(n);
    std::vector<float> in = randomFloats(2 * n + kGap, 1);
    std::vector<float> freq(2 * n + kGap);
    std::vector<float> back(2 * n + kGap);
    const uint64_t im = n + kGap;
    for (auto _ : state) {
        for (const sorvane::FftStep& step : plan.steps)
            plan.forward(step, in.data(), in.data() + im, freq.data(), freq.data() + im);
        for (const sorvane::FftStep& step : plan.steps)
            plan.inverse(step, freq.data(), freq.data() + im, back.data(), back.data() + im);
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    countTransforms(state);
}

void BM_SorvaneHalfBinReal(benchmark::State& state)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    sorvane::HalfBinRealFft fft;
    fft.resize(n);
    std::vector<float> in = randomFloats(n, 2);
    std::vector<sorvane::ComplexBin> spectrum(n / 2);
    std::vector<float> back(n);
    const uint64_t steps = fft.stepCount();
    for (auto _ : state) {
        for (uint64_t s = 0; s < steps; ++s)
            fft.forward(s, in.data(), spectrum.data());
        for (uint64_t s = 0; s < steps; ++s)
            fft.inverse(s, spectrum.data(), back.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    countTransforms(state);
}

#if SORVANE_BENCH_HAVE_FFTW
unsigned planFlags() { return gQuick ? FFTW_ESTIMATE : FFTW_MEASURE; }

struct FftwBuffer {
    float* data;
    explicit FftwBuffer(size_t n) : data(static_cast<float*>(fftwf_malloc(n * sizeof(float)))) {}
    ~FftwBuffer() { fftwf_free(data); }
};

// Times one forward and one inverse execution per iteration (the inverse
// writes `result`), then frees both plans.
void timePlans(benchmark::State& state, fftwf_plan forward, fftwf_plan inverse, float* result)
{
    for (auto _ : state) {
        fftwf_execute(forward);
        fftwf_execute(inverse);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    countTransforms(state);
}

void BM_FftwComplexSplit(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    const size_t size = 2 * static_cast<size_t>(n) + kGap;
    const size_t im = static_cast<size_t>(n) + kGap;
    FftwBuffer in(size), freq(size), back(size);
    fftwf_iodim dim{n, 1, 1};
    // Forward on (re, im); the inverse is the forward transform with the real
    // and imaginary arrays swapped on both sides.
    fftwf_plan forward =
        fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, in.data, in.data + im, freq.data, freq.data + im, planFlags());
    fftwf_plan inverse = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, freq.data + im, freq.data, back.data + im,
                                                   back.data, planFlags());
    const std::vector<float> init = randomFloats(size, 1);
    std::memcpy(in.data, init.data(), init.size() * sizeof(float));
    timePlans(state, forward, inverse, back.data);
}

void BM_FftwComplexInterleaved(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    FftwBuffer in(2 * static_cast<size_t>(n)), freq(2 * static_cast<size_t>(n)), back(2 * static_cast<size_t>(n));
    auto* cin = reinterpret_cast<fftwf_complex*>(in.data);
    auto* cfreq = reinterpret_cast<fftwf_complex*>(freq.data);
    auto* cback = reinterpret_cast<fftwf_complex*>(back.data);
    fftwf_plan forward = fftwf_plan_dft_1d(n, cin, cfreq, FFTW_FORWARD, planFlags());
    fftwf_plan inverse = fftwf_plan_dft_1d(n, cfreq, cback, FFTW_BACKWARD, planFlags());
    const std::vector<float> init = randomFloats(2 * static_cast<size_t>(n), 1);
    std::memcpy(in.data, init.data(), init.size() * sizeof(float));
    timePlans(state, forward, inverse, back.data);
}

void BM_FftwReal(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    FftwBuffer in(static_cast<size_t>(n)), freq(static_cast<size_t>(n) + 2), back(static_cast<size_t>(n));
    auto* cfreq = reinterpret_cast<fftwf_complex*>(freq.data);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, in.data, cfreq, planFlags());
    // c2r may overwrite its input, which the forward transform refills in
    // every iteration.
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, cfreq, back.data, planFlags());
    const std::vector<float> init = randomFloats(static_cast<size_t>(n), 2);
    std::memcpy(in.data, init.data(), init.size() * sizeof(float));
    timePlans(state, forward, inverse, back.data);
}
#endif

#if SORVANE_BENCH_HAVE_KISSFFT
void BM_KissComplex(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    kiss_fft_cfg forward = kiss_fft_alloc(n, 0, nullptr, nullptr);
    kiss_fft_cfg inverse = kiss_fft_alloc(n, 1, nullptr, nullptr);
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(n)), freq(static_cast<size_t>(n)), back(static_cast<size_t>(n));
    const std::vector<float> init = randomFloats(2 * static_cast<size_t>(n), 1);
    for (int i = 0; i < n; ++i)
        in[static_cast<size_t>(i)] = kiss_fft_cpx{init[static_cast<size_t>(i)], init[static_cast<size_t>(n + i)]};
    for (auto _ : state) {
        kiss_fft(forward, in.data(), freq.data());
        kiss_fft(inverse, freq.data(), back.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    kiss_fft_free(forward);
    kiss_fft_free(inverse);
    countTransforms(state);
}

void BM_KissReal(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    kiss_fftr_cfg forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    std::vector<float> in = randomFloats(static_cast<size_t>(n), 2);
    std::vector<kiss_fft_cpx> freq(static_cast<size_t>(n / 2 + 1));
    std::vector<float> back(static_cast<size_t>(n));
    for (auto _ : state) {
        kiss_fftr(forward, in.data(), freq.data());
        kiss_fftri(inverse, freq.data(), back.data());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
    countTransforms(state);
}
#endif

void registerAll()
{
    // Three repetitions (one in the quick mode); bench/report.py shows the
    // fastest, the one least disturbed by the rest of the machine.
    const double minTime = gQuick ? 0.002 : 0.3;
    const int repetitions = gQuick ? 1 : 3;
    const std::vector<int64_t> complexSizes =
        gQuick ? std::vector<int64_t>{640, 4096} : std::vector<int64_t>{640, 1024, 2048, 4096, 8192, 16384};
    const std::vector<int64_t> realSizes =
        gQuick ? std::vector<int64_t>{1280, 8192} : std::vector<int64_t>{1280, 8192, 16384};
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
        bool real;
    };
    const Entry entries[] = {
        {"Complex/Sorvane", BM_SorvaneComplex, false},
#if SORVANE_BENCH_HAVE_FFTW
        {"Complex/FFTW split", BM_FftwComplexSplit, false},
        {"Complex/FFTW interleaved", BM_FftwComplexInterleaved, false},
#endif
#if SORVANE_BENCH_HAVE_KISSFFT
        {"Complex/KissFFT", BM_KissComplex, false},
#endif
        {"Real/Sorvane half-bin", BM_SorvaneHalfBinReal, true},
#if SORVANE_BENCH_HAVE_FFTW
        {"Real/FFTW r2c+c2r", BM_FftwReal, true},
#endif
#if SORVANE_BENCH_HAVE_KISSFFT
        {"Real/KissFFT", BM_KissReal, true},
#endif
    };
    for (const Entry& e : entries)
        for (int64_t n : e.real ? realSizes : complexSizes)
            benchmark::RegisterBenchmark(e.name, e.fn)
                ->Arg(n)
                ->ArgName("n")
                ->MinTime(minTime)
                ->Repetitions(repetitions);
}

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv, gQuick, registerAll); }
