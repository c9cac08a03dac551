// Test helper for the lv2apply checks: writes sine WAV files and measures the
// files lv2apply produces.
//
//   wav_probe gen OUT RATE SECONDS AMPLITUDE FREQ [FREQ]
//       32-bit float WAV, one channel per FREQ.
//   wav_probe freq FILE CHANNEL START_FRAME END_FRAME BASE_HZ SEMITONES CENTS MIN_RMS
//       Strongest frequency and RMS of CHANNEL in [START_FRAME, END_FRAME);
//       fails unless the frequency is within CENTS of BASE_HZ moved by
//       SEMITONES and the RMS is at least MIN_RMS.
//   wav_probe delay IN OUT DELAY GAIN TOLERANCE
//       Fails unless OUT has IN's shape, its first DELAY frames are within
//       TOLERANCE of 0 and OUT[n + DELAY] is within TOLERANCE of GAIN * IN[n],
//       on every channel.
//
// Prints what it measured; exit status 0 is pass, 1 is fail, 2 is misuse.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Audio {
    int rate = 0;
    int channels = 0;
    long frames = 0;
    std::vector<float> samples;  // interleaved

    float at(long frame, int channel) const
    {
        return samples[static_cast<size_t>(frame) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    }
};

bool readWav(const char* path, Audio& audio)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.frames = static_cast<long>(info.frames);
    audio.samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0f);
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) {
        std::fprintf(stderr, "short read from %s\n", path);
        return false;
    }
    return true;
}

int generate(int argc, char** argv)
{
    if (argc < 7 || argc > 8)
        return 2;
    const int rate = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const double amplitude = std::atof(argv[5]);
    std::vector<double> freqs;
    for (int i = 6; i < argc; ++i)
        freqs.push_back(std::atof(argv[i]));
    const int channels = static_cast<int>(freqs.size());
    const auto frames = static_cast<long>(std::lround(seconds * rate));

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(argv[2], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (long n = 0; n < frames; ++n) {
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<size_t>(n * channels + c)] = static_cast<float>(
                amplitude * std::sin(2.0 * kPi * freqs[static_cast<size_t>(c)] * static_cast<double>(n) / rate));
        }
    }
    const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    sf_close(file);
    return ok ? 0 : 1;
}

// Magnitude of the Hann-windowed spectrum of x at frequency f (Hz).
double magnitudeAt(const std::vector<double>& x, double f, int rate)
{
    const double w = 2.0 * kPi * f / rate;
    const double cw = std::cos(w), sw = std::sin(w);
    double c = 1.0, s = 0.0, re = 0.0, im = 0.0;  // (c, s) = e^{-i w n} by recurrence
    for (double v : x) {
        re += v * c;
        im -= v * s;
        const double nc = c * cw - s * sw;
        s = s * cw + c * sw;
        c = nc;
    }
    return std::hypot(re, im);
}

// Frequency of the strongest spectral peak below 0.45 * rate. A half-bin
// grid over a 4096-sample excerpt finds the peak's neighbourhood cheaply; a
// half-bin grid of the whole excerpt within one coarse step each side finds
// its main lobe (a Hann main lobe is 4 bins wide, so half-bin steps cannot
// miss it), and golden-section search refines inside that lobe.
double strongestFrequency(const std::vector<double>& x, int rate)
{
    auto peakOnGrid = [rate](const std::vector<double>& v, double from, double to, double step) {
        double best = from, bestMag = -1.0;
        for (double f = from; f <= to; f += step) {
            const double m = magnitudeAt(v, f, rate);
            if (m > bestMag) {
                bestMag = m;
                best = f;
            }
        }
        return best;
    };
    const size_t shortLength = std::min<size_t>(x.size(), 4096);
    std::vector<double> excerpt(shortLength);
    const size_t offset = (x.size() - shortLength) / 2;  // the middle, where the window is high
    for (size_t i = 0; i < shortLength; ++i)
        excerpt[i] = x[offset + i];
    const double coarseStep = 0.5 * rate / static_cast<double>(shortLength);
    const double coarse = peakOnGrid(excerpt, 20.0, 0.45 * rate, coarseStep);

    const double step = 0.5 * rate / static_cast<double>(x.size());
    const double fine = peakOnGrid(x, std::max(1.0, coarse - 2.0 * coarseStep), coarse + 2.0 * coarseStep, step);

    double lo = fine - step, hi = fine + step;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double ma = magnitudeAt(x, a, rate), mb = magnitudeAt(x, b, rate);
    while (hi - lo > 1e-4) {
        if (ma > mb) {
            hi = b;
            b = a;
            mb = ma;
            a = hi - g * (hi - lo);
            ma = magnitudeAt(x, a, rate);
        } else {
            lo = a;
            a = b;
            ma = mb;
            b = lo + g * (hi - lo);
            mb = magnitudeAt(x, b, rate);
        }
    }
    return (lo + hi) / 2.0;
}

int measureFrequency(int argc, char** argv)
{
    if (argc != 10)
        return 2;
    Audio audio;
    if (!readWav(argv[2], audio))
        return 1;
    const int channel = std::atoi(argv[3]);
    const long start = std::atol(argv[4]);
    const long end = std::atol(argv[5]);
    const double expect = std::atof(argv[6]) * std::exp2(std::atof(argv[7]) / 12.0);
    const double tolerance = std::atof(argv[8]);
    const double minRms = std::atof(argv[9]);
    if (channel < 0 || channel >= audio.channels || start < 0 || end > audio.frames || end - start < 1024) {
        std::fprintf(stderr, "%s: %d channels, %ld frames: channel %d, frames [%ld, %ld) invalid\n", argv[2],
                     audio.channels, audio.frames, channel, start, end);
        return 1;
    }
    const long n = end - start;
    std::vector<double> x(static_cast<size_t>(n));
    double energy = 0.0;
    for (long i = 0; i < n; ++i) {
        const double v = audio.at(start + i, channel);
        energy += v * v;
        x[static_cast<size_t>(i)] = v * (0.5 - 0.5 * std::cos(2.0 * kPi * i / (n - 1)));
    }
    const double rms = std::sqrt(energy / n);
    const double f = strongestFrequency(x, audio.rate);
    const double cents = 1200.0 * std::log2(f / expect);
    const bool ok = std::fabs(cents) <= tolerance && rms >= minRms;
    std::printf("%s channel %d frames [%ld, %ld): %.3f Hz, expected %.3f Hz, off by %.2f cents "
                "(at most %.2f); rms %.4f (at least %.4f): %s\n",
                argv[2], channel, start, end, f, expect, cents, tolerance, rms, minRms, ok ? "ok" : "FAIL");
    return ok ? 0 : 1;
}

int compareDelay(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    Audio in, out;
    if (!readWav(argv[2], in) || !readWav(argv[3], out))
        return 1;
    const long delay = std::atol(argv[4]);
    const double gain = std::atof(argv[5]);
    const double tolerance = std::atof(argv[6]);
    if (in.channels != out.channels || in.frames != out.frames || in.rate != out.rate || delay < 0 ||
        delay >= in.frames) {
        std::fprintf(stderr,
                     "shape mismatch: in %d ch %ld frames %d Hz, out %d ch %ld frames %d "
                     "Hz, delay %ld\n",
                     in.channels, in.frames, in.rate, out.channels, out.frames, out.rate, delay);
        return 1;
    }
    double leadMax = 0.0, errMax = 0.0, inPeak = 0.0;
    long errAt = 0;
    for (int c = 0; c < in.channels; ++c) {
        for (long n = 0; n < delay; ++n)
            leadMax = std::max(leadMax, std::fabs(static_cast<double>(out.at(n, c))));
        for (long n = 0; n + delay < in.frames; ++n) {
            const double e = std::fabs(static_cast<double>(out.at(n + delay, c)) - gain * in.at(n, c));
            inPeak = std::max(inPeak, std::fabs(static_cast<double>(in.at(n, c))));
            if (e > errMax) {
                errMax = e;
                errAt = n;
            }
        }
    }
    const bool ok = leadMax <= tolerance && errMax <= tolerance && inPeak > 0.0;
    std::printf("%s against %s delayed by %ld frames, gain %g: first %ld frames peak %.3g, largest "
                "difference %.3g (input frame %ld), tolerance %.3g: %s\n",
                argv[3], argv[2], delay, gain, delay, leadMax, errMax, errAt, tolerance, ok ? "ok" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (command == "gen")
        rc = generate(argc, argv);
    else if (command == "freq")
        rc = measureFrequency(argc, argv);
    else if (command == "delay")
        rc = compareDelay(argc, argv);
    if (rc == 2)
        std::fprintf(stderr, "usage: see the comment at the top of wav_probe.cpp\n");
    return rc;
}
