// Mixed-radix complex plan: N = m * p with m a power of two and p = 1, 3 or 5.
//
// For p > 1 one decimation-in-time stage of radix p sits on top of the
// power-of-two engine: the input is de-interleaved into p subsequences of
// length m (in `work`), each is transformed straight into its block of the
// output, blocks 1 .. p-1 are multiplied by exp(-2*pi*i*j*k/N), and the radix-p
// butterflies combine the blocks in place. With that ordering the result lands
// in natural order with no reordering pass.

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "fft/fft.h"

namespace sorvane {
namespace {

template <bool Inverse>
void runStep(ComplexFft& plan, const FftStep& step, const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    const uint64_t m = plan.pow2Size;
    const uint64_t n = m * plan.oddFactor;
    float* workRe = plan.work.data();
    float* workIm = workRe + n;

    switch (step.kind) {
    case FftStepKind::WholeTransform:
        if (Inverse) {
            plan.pow2.inverse(inRe, inIm, outRe, outIm);
        } else {
            plan.pow2.forward(inRe, inIm, outRe, outIm);
        }
        break;
    case FftStepKind::SplitBy3:
        splitBy3(inRe, workRe, m);
        splitBy3(inIm, workIm, m);
        break;
    case FftStepKind::SplitBy5:
        splitBy5(inRe, workRe, m);
        splitBy5(inIm, workIm, m);
        break;
    case FftStepKind::FirstSubTransform:
    case FftStepKind::SubTransform: {
        const uint64_t offset = step.kind == FftStepKind::SubTransform ? step.offset : uint64_t{0};
        if (Inverse) {
            plan.pow2.inverse(workRe + offset, workIm + offset, outRe + offset, outIm + offset);
        } else {
            plan.pow2.forward(workRe + offset, workIm + offset, outRe + offset, outIm + offset);
        }
        break;
    }
    case FftStepKind::ApplyTwiddles: {
        const uint64_t count = n - m;
        if (Inverse) {
            multiplyConjugateTwiddles(outRe + m, outIm + m, outRe + m, outIm + m, plan.twiddleRe.data(),
                                      plan.twiddleIm.data(), count);
        } else {
            multiplyTwiddles(outRe + m, outIm + m, outRe + m, outIm + m, plan.twiddleRe.data(), plan.twiddleIm.data(),
                             count);
        }
        break;
    }
    case FftStepKind::Combine3:
        if (Inverse) {
            combine3Inverse(outRe, outIm, m);
        } else {
            combine3Forward(outRe, outIm, m);
        }
        break;
    case FftStepKind::Combine5:
        if (Inverse) {
            combine5Inverse(outRe, outIm, m);
        } else {
            combine5Forward(outRe, outIm, m);
        }
        break;
    }
}

}  // namespace

// Sizes whose odd factor is not 1, 3 or 5 have no plan: they leave the object
// empty (as for N = 0) and throw std::invalid_argument.
void ComplexFft::resize(uint64_t n)
{
    uint64_t m = 1;
    uint64_t p = n;
    steps.clear();
    pow2Size = 1;
    oddFactor = 0;

    if (n == 0) {
        // Same state as a freshly constructed plan, so no table is left sized
        // for a previous N.
        work.clear();
        twiddleRe.clear();
        twiddleIm.clear();
        pow2.resize(0);
        return;
    }
    while (p % 2 == 0) {
        m *= 2;
        p /= 2;
    }
    if (p != 1 && p != 3 && p != 5) {
        resize(0);
        throw std::invalid_argument("ComplexFft: odd factor of the size must be 1, 3 or 5");
    }
    if (n > work.max_size() / 2) {
        throw std::length_error("ComplexFft: size too large");
    }
    pow2Size = m;
    oddFactor = p;

    work.assign(static_cast<std::size_t>(2 * n), 0.0f);
    pow2.resize(m);
    const uint64_t twiddleCount = (p - 1) * m;
    twiddleRe.resize(static_cast<std::size_t>(twiddleCount));
    twiddleIm.resize(static_cast<std::size_t>(twiddleCount));

    for (uint64_t k = 0; k < m; ++k) {
        for (uint64_t j = 1; j < p; ++j) {
            // Formed in double in this order and rounded once to float, so the
            // factors are reproducible to the bit.
            const float angle = static_cast<float>(
                ((static_cast<double>(k) * fft::kMinusTwoPi) / static_cast<double>(m) * static_cast<double>(j)) /
                static_cast<double>(p));
            const std::size_t index = static_cast<std::size_t>((j - 1) * m + k);
            twiddleRe[index] = std::cos(angle);
            twiddleIm[index] = std::sin(angle);
        }
    }

    if (p == 1) {
        steps.push_back(FftStep{FftStepKind::WholeTransform, 0});
        return;
    }
    steps.push_back(FftStep{p == 3 ? FftStepKind::SplitBy3 : FftStepKind::SplitBy5, 0});
    steps.push_back(FftStep{FftStepKind::FirstSubTransform, 0});
    for (uint64_t q = 1; q < p; ++q) {
        steps.push_back(FftStep{FftStepKind::SubTransform, q * m});
    }
    steps.push_back(FftStep{FftStepKind::ApplyTwiddles, 0});
    steps.push_back(FftStep{p == 3 ? FftStepKind::Combine3 : FftStepKind::Combine5, 0});
}

void ComplexFft::forward(const FftStep& step, const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    runStep<false>(*this, step, inRe, inIm, outRe, outIm);
}

void ComplexFft::inverse(const FftStep& step, const float* inRe, const float* inIm, float* outRe, float* outIm)
{
    runStep<true>(*this, step, inRe, inIm, outRe, outIm);
}

}  // namespace sorvane
