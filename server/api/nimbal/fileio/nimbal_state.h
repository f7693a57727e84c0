#pragma once

/// The state document of one dataset file, built from its own reader.

#include "server/api/nimbal/fileio/state_records.h"

#include <string>

namespace server::api::nimbal::fileio {

/// Builds the state document of the dataset at `path` (already absolute).
/// A pure read: the reader it opens is closed on every way out; only the
/// process-wide caches of the dataset (peak index, gene query, search
/// indices) are warmed.
/// @throws peltakit::util::sys::IoError when the file's status cannot be
/// read; the reader's opening errors; the first failing step's error.
NimbalState GetNimbalState(const std::string& path);

} // namespace server::api::nimbal::fileio
