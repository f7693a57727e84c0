#pragma once

/// Limits that a user may need to raise, read from the environment.

#include <cstddef>

namespace peltakit::util::sys {

/// The environment variable `name` as a positive whole number; `fallback`
/// when it is unset or empty. Read on every call.
/// @throws std::invalid_argument "<name> must be a positive whole number"
/// for any other value.
std::size_t PositiveSetting(const char* name, std::size_t fallback);

} // namespace peltakit::util::sys
