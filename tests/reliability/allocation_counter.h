// Counts every heap allocation of the test process and can make a chosen one
// fail. The executable that links allocation_counter.cpp replaces the global
// operator new and delete (all forms); in builds without a sanitizer it also
// interposes malloc and friends, and under a sanitizer it installs the
// sanitizer's allocation hooks instead, so memory obtained without operator
// new is counted too.
#pragma once

#include <cstdint>

namespace sorvane::testing {

struct AllocationCounts {
    uint64_t news = 0;     // successful operator new calls, every form
    uint64_t deletes = 0;  // operator delete calls on non-null pointers
    uint64_t mallocs = 0;  // C-level allocations (malloc, calloc, realloc, aligned forms)
    uint64_t frees = 0;    // C-level frees of non-null pointers
};

// Totals since the process started.
AllocationCounts allocationCounts();

// The difference between two snapshots.
AllocationCounts operator-(const AllocationCounts& later, const AllocationCounts& earlier);

// True when C-level allocations are observed (always except on platforms
// where neither interposition nor sanitizer hooks are available).
bool countsCLevelAllocations();

// Makes the n-th operator new call from now on (1-based) throw
// std::bad_alloc, or return null for the nothrow forms; the calls before and
// after it succeed. n = 0 disarms. Returns through allocationFailureFired()
// whether the failure has happened since it was armed.
void failOperatorNewCall(uint64_t n);
bool allocationFailureFired();

// Makes std::random_device fail the way it does when the platform has no
// usable random source: construction throws, or reading a value throws.
enum class RandomDeviceFault { none, construction, reading };
void setRandomDeviceFault(RandomDeviceFault fault);
// False where the fault cannot be injected (not libstdc++).
bool canInjectRandomDeviceFaults();

}  // namespace sorvane::testing
