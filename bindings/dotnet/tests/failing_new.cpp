// Test-only allocation failure for the C# tests: preloaded into mono
// (LD_PRELOAD), this operator new takes the place of the C++ runtime's for
// every library in the process, so libsorvane's pc_create sees it without
// any change to the shipped library. Disarmed it allocates with malloc;
// armed, every allocation fails as it would when memory runs out.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> failing{false};
}

extern "C" __attribute__((visibility("default"))) void sorvane_test_fail_allocations(int on) { failing.store(on != 0); }

__attribute__((visibility("default"))) void* operator new(std::size_t size)
{
    void* p = failing.load() ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

__attribute__((visibility("default"))) void operator delete(void* p) noexcept { std::free(p); }

__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
