#pragma once

/// The key of the per-dataset caches: the file a reader has open, told
/// apart from a file later put at the same path.

#include "peltakit/peltaio/pelta_reader.h"

#include <string>

namespace server::autocomplete {

/// The reader's path with the device, inode, size and modification time of
/// the file it has open: a dataset replaced at the same path, or changed in
/// place, gets a key of its own.
/// @throws peltakit::peltaio::PeltaIoError when the open file cannot be examined.
std::string DatasetKey(const peltakit::peltaio::PeltaReader& reader);

} // namespace server::autocomplete
