// Bit-for-bit comparisons shared by the suites, the fuzzer and the
// benchmarks' self-checks: equal bits, not equal values, so that NaN
// payloads, signed zeros and subnormals count.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sorvane::testing {

// 2 pi in double precision, for the test signals and references.
constexpr double kTwoPi = 6.283185307179586476925286766559;

// n values from a and b, byte for byte.
template <typename T>
bool sameBits(const T* a, const T* b, size_t n)
{
    static_assert(std::is_trivially_copyable_v<T>, "compared as bytes");
    return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

// Two tables of plain records (floats, complex pairs, records of floats),
// byte for byte, sizes included.
template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && sameBits(a.data(), b.data(), a.size());
}

// One plain value, byte for byte.
template <typename T>
bool sameBits(const T& a, const T& b)
{
    return sameBits(&a, &b, 1);
}

}  // namespace sorvane::testing
