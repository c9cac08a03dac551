// The measures of bench/quality.cpp that do not depend on any shifter: a
// converged sinusoid estimator (frequency, purity), a radix-2 FFT for the
// zero-padded peak search and the spectral distances, and the
// multi-resolution log-spectral distance between an output and its exact
// reference. Everything is in double precision and deterministic.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace sorvane_quality {

constexpr double kTwoPi = 6.283185307179586;

inline double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }
inline double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

// In-place iterative radix-2 FFT (forward, unnormalised); a.size() must be a
// power of two.
inline void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    std::vector<std::complex<double>> w;
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        w.resize(half);
        for (size_t k = 0; k < half; ++k)
            w[k] = std::polar(1.0, -kTwoPi * static_cast<double>(k) / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < half; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + half] * w[k];
                a[i + k] = u + v;
                a[i + k + half] = u - v;
            }
    }
}

// cos and sin of 2 pi f n / rate for n = first, first + 1, ...: a rotation
// recurrence restarted from the exact phase every 256 samples, so that the
// phase error stays below 1e-13 rad over any window.
class Oscillator {
public:
    Oscillator(double f, double rate, size_t first) : f_(f), rate_(rate), n_(first)
    {
        const double w = kTwoPi * f / rate;
        dc_ = std::cos(w);
        ds_ = std::sin(w);
        restart();
    }
    double c() const { return c_; }
    double s() const { return s_; }
    void next()
    {
        ++n_;
        if (++step_ == 256) {
            restart();
            return;
        }
        const double nc = c_ * dc_ - s_ * ds_;
        s_ = s_ * dc_ + c_ * ds_;
        c_ = nc;
    }

private:
    void restart()
    {
        // The phase in turns, reduced before it is scaled, keeps its precision
        // however far the window lies from sample 0.
        const double turns = std::fmod(f_ * static_cast<double>(n_) / rate_, 1.0);
        c_ = std::cos(kTwoPi * turns);
        s_ = std::sin(kTwoPi * turns);
        step_ = 0;
    }
    double f_, rate_;
    size_t n_;
    double dc_ = 1.0, ds_ = 0.0, c_ = 1.0, s_ = 0.0;
    int step_ = 0;
};

// Solves A x = b for a symmetric positive definite n x n matrix (Cholesky);
// returns false when the matrix is singular. `a` is overwritten.
inline bool solve(std::vector<double>& a, std::vector<double>& b, size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (size_t k = 0; k < j; ++k)
            d -= a[j * n + k] * a[j * n + k];
        if (d <= 0.0)
            return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (size_t i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (size_t k = 0; k < j; ++k)
                s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        double s = b[i];
        for (size_t k = 0; k < i; ++k)
            s -= a[i * n + k] * b[k];
        b[i] = s / a[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t k = i + 1; k < n; ++k)
            s -= a[k * n + i] * b[k];
        b[i] = s / a[i * n + i];
    }
    return true;
}

// A window of a signal: y[first .. first + count - 1], at `rate` Hz.
struct Window {
    const std::vector<double>& y;
    size_t first;
    size_t count;
    double rate;
};

// Energy of the least-squares fit of one sinusoid (cosine and sine at f)
// to the window of `y`.
inline double singleFitEnergy(const Window& w, double f)
{
    Oscillator o(f, w.rate, w.first);
    double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
    for (size_t i = 0; i < w.count; ++i) {
        const double c = o.c(), s = o.s(), v = w.y[w.first + i];
        cc += c * c;
        ss += s * s;
        cs += c * s;
        yc += v * c;
        ys += v * s;
        o.next();
    }
    const double det = cc * ss - cs * cs;
    if (det <= 0.0)
        return 0.0;
    const double a = (yc * ss - ys * cs) / det;
    const double b = (ys * cc - yc * cs) / det;
    return a * yc + b * ys;
}

struct JointFit {
    std::vector<double> coef;  // cosine and sine amplitude of each frequency
    double fitted = 0.0;       // energy of the fitted sinusoids
    double residual = 0.0;     // energy of what they leave, summed sample by sample
};

// Least-squares fit of sinusoids at all of `freqs` at once.
inline JointFit jointFit(const Window& w, const std::vector<double>& freqs)
{
    const size_t m = freqs.size(), n = 2 * m;
    std::vector<double> ata(n * n, 0.0), atb(n, 0.0), basis(n);
    std::vector<Oscillator> osc;
    for (double f : freqs)
        osc.emplace_back(f, w.rate, w.first);
    for (size_t i = 0; i < w.count; ++i) {
        for (size_t h = 0; h < m; ++h) {
            basis[2 * h] = osc[h].c();
            basis[2 * h + 1] = osc[h].s();
            osc[h].next();
        }
        const double v = w.y[w.first + i];
        for (size_t p = 0; p < n; ++p) {
            atb[p] += basis[p] * v;
            for (size_t q = 0; q <= p; ++q)
                ata[p * n + q] += basis[p] * basis[q];
        }
    }
    for (size_t p = 0; p < n; ++p)
        for (size_t q = p + 1; q < n; ++q)
            ata[p * n + q] = ata[q * n + p];
    JointFit fit;
    fit.coef = atb;
    std::vector<double> factor = ata;
    double total = 0.0;
    for (size_t i = 0; i < w.count; ++i)
        total += w.y[w.first + i] * w.y[w.first + i];
    if (!solve(factor, fit.coef, n)) {
        fit.coef.assign(n, 0.0);
        fit.residual = total;
        return fit;
    }
    for (size_t p = 0; p < n; ++p)
        fit.fitted += fit.coef[p] * atb[p];
    // The residual is summed from the samples rather than taken as total
    // minus fitted, which would lose it to cancellation above ~120 dB.
    osc.clear();
    for (double f : freqs)
        osc.emplace_back(f, w.rate, w.first);
    for (size_t i = 0; i < w.count; ++i) {
        double model = 0.0;
        for (size_t h = 0; h < m; ++h) {
            model += fit.coef[2 * h] * osc[h].c() + fit.coef[2 * h + 1] * osc[h].s();
            osc[h].next();
        }
        const double r = w.y[w.first + i] - model;
        fit.residual += r * r;
    }
    fit.residual = std::max(fit.residual, 1e-300);
    return fit;
}

// Hann-windowed spectrum of the window, zero-padded to at least 16 times its
// length: |X|^2 per bin, and the bin spacing in Hz.
struct PaddedSpectrum {
    std::vector<double> power;
    double binHz = 0.0;
};

inline PaddedSpectrum paddedSpectrum(const Window& w)
{
    size_t n = 1;
    while (n < 16 * w.count)
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < w.count; ++i) {
        const double hann =
            0.5 - 0.5 * std::cos(kTwoPi * (static_cast<double>(i) + 0.5) / static_cast<double>(w.count));
        a[i] = w.y[w.first + i] * hann;
    }
    fft(a);
    PaddedSpectrum s;
    s.binHz = w.rate / static_cast<double>(n);
    s.power.resize(n / 2);
    for (size_t k = 0; k < n / 2; ++k)
        s.power[k] = std::norm(a[k]);
    return s;
}

// The strongest peak of the padded spectrum within +-range cents of
// `target`, refined by a parabola through the log power of its bin and its
// neighbours. Starting the fit here keeps it off the sidelobes.
inline double spectralPeak(const PaddedSpectrum& s, double target, double rangeCents)
{
    const double lo = target * std::pow(2.0, -rangeCents / 1200.0) / s.binHz;
    const double hi = target * std::pow(2.0, rangeCents / 1200.0) / s.binHz;
    size_t a = static_cast<size_t>(std::max(1.0, std::ceil(lo)));
    size_t b = std::min(static_cast<size_t>(std::floor(hi)), s.power.size() - 2);
    size_t best = a;
    for (size_t k = a; k <= b; ++k)
        if (s.power[k] > s.power[best])
            best = k;
    const double l = std::log(std::max(s.power[best - 1], 1e-300));
    const double c = std::log(std::max(s.power[best], 1e-300));
    const double r = std::log(std::max(s.power[best + 1], 1e-300));
    const double d = l - 2.0 * c + r;
    double offset = 0.0;
    if (d < 0.0)
        offset = std::clamp(0.5 * (l - r) / d, -0.5, 0.5);
    return (static_cast<double>(best) + offset) * s.binHz;
}

// The frequency near `start` at which one fitted sinusoid takes the most
// energy from the window: golden-section search over a bracket narrower
// than the fit's main lobe (1/T on each side) until it is 1e-6 cents wide,
// then Newton steps on the fitted energy (symmetric differences 1e-4 Hz
// apart), which settle it where the energy's slope is zero (a clean float32
// sine reads about 154 dB with them, 148 dB without). A fit of length T at a frequency off by df leaves a residual
// of (pi df T)^2 / 3 of the tone's energy, so a purity of 130 dB needs the
// frequency to 1e-7 Hz (over 1.5 s).
inline double refineFrequency(const Window& w, double start)
{
    const double seconds = static_cast<double>(w.count) / w.rate;
    double lo = start - 0.35 / seconds, hi = start + 0.35 / seconds;
    const double tol = start * (std::pow(2.0, 1e-6 / 1200.0) - 1.0);
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double e1 = singleFitEnergy(w, x1), e2 = singleFitEnergy(w, x2);
    while (hi - lo > tol) {
        if (e1 > e2) {
            hi = x2;
            x2 = x1;
            e2 = e1;
            x1 = hi - g * (hi - lo);
            e1 = singleFitEnergy(w, x1);
        } else {
            lo = x1;
            x1 = x2;
            e1 = e2;
            x2 = lo + g * (hi - lo);
            e2 = singleFitEnergy(w, x2);
        }
    }
    double f = 0.5 * (lo + hi);
    const double h = 1e-4;
    for (int step = 0; step < 3; ++step) {
        const double em = singleFitEnergy(w, f - h), e0 = singleFitEnergy(w, f), ep = singleFitEnergy(w, f + h);
        const double curvature = em - 2.0 * e0 + ep;
        if (!(curvature < 0.0))
            break;
        const double move = 0.5 * h * (em - ep) / curvature;
        if (!(std::fabs(move) < h))
            break;
        f += move;
    }
    return f;
}

struct ToneEstimate {
    std::vector<double> freqs;  // each partial's own frequency, Hz
    double purity = 0.0;        // fitted energy over residual energy, dB
};

// Every partial near its target: started at the padded spectrum's peak
// within +-rangeCents, then refined one at a time against the window with
// all the other partials (as last fitted jointly) taken out, in two rounds;
// the purity is that of the joint fit at the refined frequencies.
inline ToneEstimate estimateTone(const Window& w, const std::vector<double>& targets, double rangeCents)
{
    ToneEstimate est;
    const PaddedSpectrum spectrum = paddedSpectrum(w);
    for (double t : targets)
        est.freqs.push_back(spectralPeak(spectrum, t, rangeCents));
    const size_t m = targets.size();
    std::vector<double> rest(w.y.size(), 0.0);
    for (int round = 0; round < 2; ++round) {
        if (m == 1) {
            est.freqs[0] = refineFrequency(w, est.freqs[0]);
            break;
        }
        const JointFit fit = jointFit(w, est.freqs);
        // model[i]: every fitted partial; each partial then sees the window
        // with all the others subtracted.
        std::vector<double> model(w.count, 0.0);
        std::vector<std::vector<double>> own(m, std::vector<double>(w.count));
        for (size_t h = 0; h < m; ++h) {
            Oscillator o(est.freqs[h], w.rate, w.first);
            for (size_t i = 0; i < w.count; ++i) {
                own[h][i] = fit.coef[2 * h] * o.c() + fit.coef[2 * h + 1] * o.s();
                model[i] += own[h][i];
                o.next();
            }
        }
        std::vector<double> next = est.freqs;
        for (size_t h = 0; h < m; ++h) {
            for (size_t i = 0; i < w.count; ++i)
                rest[w.first + i] = w.y[w.first + i] - model[i] + own[h][i];
            next[h] = refineFrequency(Window{rest, w.first, w.count, w.rate}, est.freqs[h]);
        }
        est.freqs = next;
    }
    const JointFit fit = jointFit(w, est.freqs);
    est.purity = db(fit.fitted / fit.residual);
    return est;
}

// Distance between the magnitude STFTs of `out` and its exact reference
// `ref` over [first, first + count), at frame sizes 256, 1024 and 4096
// (Hann, hop of a quarter frame). Per frame the log-spectral distance is
// the RMS over bins of the dB difference, with both powers floored at
// 80 dB below the reference's strongest bin at that resolution; the figure
// is the mean over frames and then over the three resolutions. Spectral
// convergence: || |Y| - |X| || / || |X| || over the whole STFT, averaged over
// the resolutions.
struct SpectralDistance {
    double lsdDb = 0.0;
    double convergence = 0.0;
};

inline SpectralDistance spectralDistance(const std::vector<double>& out, const std::vector<double>& ref, size_t first,
                                         size_t count)
{
    SpectralDistance d;
    const size_t sizes[] = {256, 1024, 4096};
    for (size_t n : sizes) {
        const size_t hop = n / 4;
        std::vector<double> hann(n);
        for (size_t i = 0; i < n; ++i)
            hann[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
        std::vector<std::vector<double>> px, py;
        std::vector<std::complex<double>> a(n), b(n);
        for (size_t at = first; at + n <= first + count; at += hop) {
            for (size_t i = 0; i < n; ++i) {
                a[i] = ref[at + i] * hann[i];
                b[i] = out[at + i] * hann[i];
            }
            fft(a);
            fft(b);
            std::vector<double> x(n / 2 + 1), y(n / 2 + 1);
            for (size_t k = 0; k <= n / 2; ++k) {
                x[k] = std::norm(a[k]);
                y[k] = std::norm(b[k]);
            }
            px.push_back(std::move(x));
            py.push_back(std::move(y));
        }
        double peak = 0.0;
        for (const auto& x : px)
            peak = std::max(peak, *std::max_element(x.begin(), x.end()));
        const double floor = std::max(peak * 1e-8, 1e-300);
        double lsd = 0.0, num = 0.0, den = 0.0;
        size_t frames = 0;
        for (size_t f = 0; f < px.size(); ++f) {
            double sum = 0.0;
            size_t bins = 0;
            for (size_t k = 0; k < px[f].size(); ++k) {
                const double dm = std::sqrt(py[f][k]) - std::sqrt(px[f][k]);
                num += dm * dm;
                den += px[f][k];
                if (std::max(px[f][k], py[f][k]) <= floor)
                    continue;  // silent in both: no information either way
                const double diff = 10.0 * std::log10((py[f][k] + floor) / (px[f][k] + floor));
                sum += diff * diff;
                ++bins;
            }
            if (bins > 0) {
                lsd += std::sqrt(sum / static_cast<double>(bins));
                ++frames;
            }
        }
        d.lsdDb += lsd / static_cast<double>(std::max<size_t>(frames, 1)) / 3.0;
        d.convergence += std::sqrt(num / std::max(den, 1e-300)) / 3.0;
    }
    return d;
}

}  // namespace sorvane_quality
