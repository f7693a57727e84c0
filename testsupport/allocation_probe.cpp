#include "testsupport/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_on{false};
std::atomic<std::size_t> g_limit{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_largest{0};

void* Allocate(std::size_t size) {
    if (g_on.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
        if (size > g_limit.load(std::memory_order_relaxed)) {
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The pairs of the replaced operator new: malloc'd storage is released by free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace testsupport {

AllocationProbe::AllocationProbe(std::size_t limit) {
    g_largest = 0;
    g_limit = limit;
    g_on = true;
}

AllocationProbe::~AllocationProbe() {
    g_on = false;
    g_limit = std::numeric_limits<std::size_t>::max();
}

std::size_t AllocationProbe::largest() const noexcept { return g_largest.load(); }

} // namespace testsupport
