// Replacement allocation functions for the reliability tests: see
// allocation_counter.h.
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#    define SORVANE_TEST_SANITIZED_HEAP 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define SORVANE_TEST_SANITIZED_HEAP 1
#endif

#if defined(SORVANE_TEST_SANITIZED_HEAP)
// From the sanitizer runtimes' allocator interface (declared here because
// GCC does not install the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#elif defined(__GLIBC__)
#  define SORVANE_TEST_INTERPOSE_MALLOC 1
#endif

#if defined(__GLIBCXX__) && defined(__linux__)
#  include <dlfcn.h>
#  define SORVANE_TEST_RANDOM_DEVICE_FAULTS 1
#endif

namespace {

std::atomic<uint64_t> newCount{0};
std::atomic<uint64_t> deleteCount{0};
std::atomic<uint64_t> mallocCount{0};
std::atomic<uint64_t> freeCount{0};

// Calls left until the armed failure; 0 when disarmed.
std::atomic<uint64_t> callsUntilFailure{0};
std::atomic<bool> failureFired{false};

std::atomic<int> randomDeviceFault{0};

// True when this operator new call is the one armed to fail.
bool shouldFail()
{
    uint64_t left = callsUntilFailure.load(std::memory_order_relaxed);
    while (left != 0) {
        if (callsUntilFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left == 1) {
                failureFired.store(true, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
    }
    return false;
}

void* allocate(std::size_t size, std::size_t alignment)
{
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
        p = std::aligned_alloc(alignment, rounded);
    }
    if (p)
        newCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment)
{
    if (shouldFail())
        throw std::bad_alloc();
    void* p = allocate(size, alignment);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept
{
    if (shouldFail())
        return nullptr;
    return allocate(size, alignment);
}

void release(void* p) noexcept
{
    if (!p)
        return;
    deleteCount.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// ---- operator new and delete, every replaceable form -----------------------

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a)
{
    return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// ---- C-level allocations ----------------------------------------------------

#if defined(SORVANE_TEST_INTERPOSE_MALLOC)
// The executable's definitions take precedence over the C library's for the
// whole process, the shared library under test included; glibc's own
// entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    void* p = __libc_malloc(size);
    if (p)
        mallocCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* calloc(std::size_t count, std::size_t size)
{
    void* p = __libc_calloc(count, size);
    if (p)
        mallocCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* realloc(void* old, std::size_t size)
{
    void* p = __libc_realloc(old, size);
    // Any resize goes through the allocator: counted as one allocation and
    // one free, whether the block moved or not; realloc(p, 0) is a free.
    if (!old && p) {
        mallocCount.fetch_add(1, std::memory_order_relaxed);
    } else if (old && size == 0) {
        freeCount.fetch_add(1, std::memory_order_relaxed);
    } else if (old && p) {
        mallocCount.fetch_add(1, std::memory_order_relaxed);
        freeCount.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void* memalign(std::size_t alignment, std::size_t size)
{
    void* p = __libc_memalign(alignment, size);
    if (p)
        mallocCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    void* p = memalign(alignment, size);
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

void free(void* p)
{
    if (p)
        freeCount.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}  // extern "C"
#elif defined(SORVANE_TEST_SANITIZED_HEAP)
namespace {

void mallocHook(const volatile void*, std::size_t) { mallocCount.fetch_add(1, std::memory_order_relaxed); }
void freeHook(const volatile void* p)
{
    if (p)
        freeCount.fetch_add(1, std::memory_order_relaxed);
}

const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0;

}  // namespace
#endif

// ---- std::random_device ------------------------------------------------------

#if defined(SORVANE_TEST_RANDOM_DEVICE_FAULTS)
// libstdc++ constructs and reads std::random_device through these two
// exported members; the inline constructor and operator() in the library's
// objects bind to the executable's definitions, which forward to the real
// ones unless a fault is set.
namespace {

using Init = void (*)(std::random_device*, const std::string&);
using GetVal = std::random_device::result_type (*)(std::random_device*);

template <typename Function>
Function realMember(const char* mangled)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, mangled));
}

// Resolved before main, so that the look-up's own allocations never fall into
// a test's counting window.
// (A random device built by another static initialiser before these would
// resolve them itself.)
const char* const kInitName = "_ZNSt13random_device7_M_initERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
const char* const kGetValName = "_ZNSt13random_device9_M_getvalEv";
const Init realInit = realMember<Init>(kInitName);
const GetVal realGetVal = realMember<GetVal>(kGetValName);

}  // namespace

void std::random_device::_M_init(const std::string& token)
{
    if (randomDeviceFault.load() == static_cast<int>(sorvane::testing::RandomDeviceFault::construction))
        throw std::runtime_error("random_device: no source (injected)");
    (realInit ? realInit : realMember<Init>(kInitName))(this, token);
}

std::random_device::result_type std::random_device::_M_getval()
{
    if (randomDeviceFault.load() == static_cast<int>(sorvane::testing::RandomDeviceFault::reading))
        throw std::runtime_error("random_device: read failed (injected)");
    return (realGetVal ? realGetVal : realMember<GetVal>(kGetValName))(this);
}
#endif

namespace sorvane::testing {

AllocationCounts allocationCounts()
{
    AllocationCounts counts;
    counts.news = newCount.load(std::memory_order_relaxed);
    counts.deletes = deleteCount.load(std::memory_order_relaxed);
    counts.mallocs = mallocCount.load(std::memory_order_relaxed);
    counts.frees = freeCount.load(std::memory_order_relaxed);
    return counts;
}

AllocationCounts operator-(const AllocationCounts& later, const AllocationCounts& earlier)
{
    return AllocationCounts{later.news - earlier.news, later.deletes - earlier.deletes, later.mallocs - earlier.mallocs,
                            later.frees - earlier.frees};
}

bool countsCLevelAllocations()
{
#if defined(SORVANE_TEST_INTERPOSE_MALLOC)
    return true;
#elif defined(SORVANE_TEST_SANITIZED_HEAP)
    return hooksInstalled;
#else
    return false;
#endif
}

void failOperatorNewCall(uint64_t n)
{
    failureFired.store(false, std::memory_order_relaxed);
    callsUntilFailure.store(n, std::memory_order_relaxed);
}

bool allocationFailureFired() { return failureFired.load(std::memory_order_relaxed); }

void setRandomDeviceFault(RandomDeviceFault fault) { randomDeviceFault.store(static_cast<int>(fault)); }

bool canInjectRandomDeviceFaults()
{
#if defined(SORVANE_TEST_RANDOM_DEVICE_FAULTS)
    return true;
#else
    return false;
#endif
}

}  // namespace sorvane::testing
