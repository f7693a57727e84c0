/*
 * Refuses work whose estimated size exceeds the physical memory: check_memory measures the machine
 * as page count times page size, and memory_problem, which takes the limit as an argument and so
 * works for any machine size, decides and words the refusal.
 */
#include "tessik/core/memory_budget.h"

#include "tessik/core/error.h"

#include <fmt/format.h>

#include <unistd.h>

namespace tessik {

std::uint64_t machine_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return UINT64_MAX; // unknown: nothing is refused
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::string> memory_problem(std::string_view what, double bytes, std::uint64_t available) {
    // An estimate equal to the limit passes, and so does a NaN estimate, because the comparison is
    // then false.
    if (!(bytes > static_cast<double>(available))) {
        return std::nullopt;
    }
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    return fmt::format("{} needs about {:.1f} GiB of memory, more than the {:.1f} GiB of this machine", what,
                       bytes / kGiB, static_cast<double>(available) / kGiB);
}

void check_memory(std::string_view what, double bytes) {
    if (std::optional<std::string> problem = memory_problem(what, bytes, machine_memory_bytes())) {
        throw QueryError(*problem);
    }
}

} // namespace tessik
