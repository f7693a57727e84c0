#pragma once

// The fingerprint stored in alignment files to recognise a source image:
// the dataset library's sampled file checksum (MurmurHash3 x64 128-bit over
// the whole file below 128 KiB, else over three 16 KiB samples, with the
// file size folded in; 32 lower-case hex digits).

#include <string>

namespace peltakit::imaging {

/// @throws std::runtime_error for open, size and read failures.
std::string GetChecksum(const std::string& path);

} // namespace peltakit::imaging
