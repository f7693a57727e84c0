/*
 * Replaces the program's global operator new and delete, so that each block's usable size is added
 * to a running count when it is made and taken off when it is released. A probe only sets the
 * shared atomics and switches measuring on; the work is done inside the allocation functions, on
 * whichever thread calls them. As this state is global, a second live probe would overwrite the
 * start count and limit of the first.
 */
#include "testsupport/allocation_probe.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_on{false};
std::atomic<std::size_t> g_limit{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_largest{0};
// Bytes held by operator new's blocks (counted always, so that blocks made
// before a probe began are taken off when they are freed), the count when the
// probe began, and the most held since.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_held_at_start{0};
std::atomic<std::int64_t> g_held_peak{0};

void Hold(void* p) {
    // Release asks malloc_usable_size too, so the amounts added and taken off for a block match.
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
    if (g_on.load(std::memory_order_relaxed)) {
        std::int64_t peak = g_held_peak.load(std::memory_order_relaxed);
        // A failed exchange reloads peak, so the loop ends once this value is stored or another
        // thread has stored one at least as high.
        while (held > peak && !g_held_peak.compare_exchange_weak(peak, held)) {
        }
    }
}

void Release(void* p) {
    if (p != nullptr) {
        g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        std::free(p);
    }
}

void* Allocate(std::size_t size) {
    if (g_on.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
        // With a limit of 1000, a request for 1000 bytes goes on and one for 1001 throws, after it
        // was recorded above.
        if (size > g_limit.load(std::memory_order_relaxed)) {
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null, which would be taken for a failure here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        Hold(p);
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
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
#pragma GCC diagnostic pop

namespace testsupport {

AllocationProbe::AllocationProbe(std::size_t limit) {
    g_largest = 0;
    g_limit = limit;
    g_held_at_start = g_held.load();
    g_held_peak = g_held_at_start.load();
    g_on = true;
}

AllocationProbe::~AllocationProbe() {
    g_on = false;
    g_limit = std::numeric_limits<std::size_t>::max();
}

std::size_t AllocationProbe::largest() const noexcept { return g_largest.load(); }

std::size_t AllocationProbe::peakHeld() const noexcept {
    return static_cast<std::size_t>(std::max<std::int64_t>(g_held_peak.load() - g_held_at_start.load(), 0));
}

} // namespace testsupport
