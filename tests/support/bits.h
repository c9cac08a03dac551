// Bit-for-bit comparisons shared by the suites, the fuzzer and the
// benchmarks' self-checks: equal bits, not equal values, so that NaN
// payloads, signed zeros and subnormals count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace sorvane::testing {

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

// A 64-bit FNV-1a hash of float bit patterns, byte by byte from the low
// byte: the fold of the recorded output hashes.
class BitHash {
public:
    void add(float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int k = 0; k < 4; ++k) {
            hash_ ^= (bits >> (8 * k)) & 0xFFu;
            hash_ *= 0x100000001B3ull;
        }
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 0xCBF29CE484222325ull;
};

}  // namespace sorvane::testing
