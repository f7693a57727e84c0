#pragma once

// The memory a request may make an analysis take: at most the machine's
// physical memory. Work whose estimate is larger is refused up front with a
// text, instead of failing hours later or taking the machine down.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessik {

/// Bytes of physical memory of this machine.
std::uint64_t machine_memory_bytes();

/// The refusal text when `bytes` (an estimate, so a double: it may exceed
/// every integer type) is more than `available`, else none:
/// "{what} needs about {N} GiB of memory, more than the {M} GiB of this machine".
std::optional<std::string> memory_problem(std::string_view what, double bytes, std::uint64_t available);

/// Throws QueryError with memory_problem()'s text when `bytes` is more than
/// the machine's memory.
void check_memory(std::string_view what, double bytes);

} // namespace tessik
