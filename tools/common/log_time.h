#pragma once

#include <string>

namespace tools::common {

/// The local date and time as "2006/01/02 15:04:05 ", the prefix of the
/// tools' error lines.
std::string LogTimePrefix();

/// The current year of the local clock.
int CurrentLocalYear();

} // namespace tools::common
