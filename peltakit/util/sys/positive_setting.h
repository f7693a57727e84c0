#pragma once

/// Limits that a user may need to raise, read from the environment.

#include <cstddef>
#include <limits>
#include <string_view>

namespace peltakit::util::sys {

/// The environment variable `name` as a positive whole number up to `most`;
/// `fallback` when it is unset or empty. Read on every call.
/// @throws std::invalid_argument "<name> must be a positive whole number",
/// followed by " of <unit>" when a unit is given and " up to <most>" when
/// there is a bound, for any other value.
std::size_t PositiveSetting(const char* name, std::size_t fallback, std::string_view unit = {},
                            std::size_t most = std::numeric_limits<std::size_t>::max());

} // namespace peltakit::util::sys
