#pragma once

#include <string>

namespace peltakit::nimbal {

/// A random version 4 UUID in its canonical lower-case text form
/// (36 characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
/// @throws std::runtime_error when the system random source fails.
std::string NewUUIDv4();

} // namespace peltakit::nimbal
