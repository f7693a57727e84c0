#pragma once

/// The state document of one dataset file, built from its own reader.

#include "server/api/nimbal/fileio/state_records.h"

#include <string>

namespace server::api::nimbal::fileio {

/// Builds the state document of the dataset at `path` (already absolute).
/// A pure read; only the process-wide caches of the dataset (peak index,
/// gene query, search indices) are warmed. The largest lists (the barcodes
/// and the two-row projections of the dataset's analyses) are left in the
/// dataset as StoredBlocks, read when the document is written; the reader
/// stays open as long as the state holds them, and is closed on every other
/// way out.
/// @throws peltakit::util::sys::IoError when the file's status cannot be
/// read; the reader's opening errors; the first failing step's error.
NimbalState GetNimbalState(const std::string& path);

} // namespace server::api::nimbal::fileio
