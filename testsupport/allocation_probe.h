#pragma once

/// Watches the program's allocations through operator new, for tests that
/// check a decoder allocates what its input really holds rather than what a
/// size field claims. Link the testsupport_allocation_probe library, which
/// replaces the global operator new and delete of the test program.

#include <cstddef>
#include <limits>

namespace testsupport {

/// While alive: records the largest single allocation and the most bytes held
/// at once, and makes any allocation above `limit` bytes throw
/// std::bad_alloc at once (so a test of a claimed size fails fast instead of
/// filling memory). One at a time.
class AllocationProbe {
public:
    explicit AllocationProbe(std::size_t limit = std::numeric_limits<std::size_t>::max());
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;
    ~AllocationProbe();

    /// The largest allocation asked for since the probe began, refused ones included.
    std::size_t largest() const noexcept;
    /// The most bytes held at once since the probe began, above what was held
    /// when it began (as the allocator rounds them).
    std::size_t peakHeld() const noexcept;
};

} // namespace testsupport
