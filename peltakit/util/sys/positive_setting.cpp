/*
 * Reads a size limit from an environment variable, falling back when it is unset or empty and
 * throwing on anything but a whole number in range.
 */
#include "peltakit/util/sys/positive_setting.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace peltakit::util::sys {

std::size_t PositiveSetting(const char* name, std::size_t fallback, std::string_view unit, std::size_t most) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    const std::string_view text(value);
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars skips no spaces and takes no sign here, and it reports overflow. It stops at the
    // first other character, so "12x" is caught by the end check.
    if (error != std::errc() || end != text.data() + text.size() || number == 0 || number > most) {
        std::string message = std::string(name) + " must be a positive whole number";
        if (!unit.empty()) {
            message += " of " + std::string(unit);
        }
        if (most != std::numeric_limits<std::size_t>::max()) {
            message += " up to " + std::to_string(most);
        }
        throw std::invalid_argument(message);
    }
    return number;
}

} // namespace peltakit::util::sys
