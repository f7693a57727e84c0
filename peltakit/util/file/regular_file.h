#pragma once

#include "peltakit/error/peltakit_error.h"

/// Whole-file reads of the files a user names for import (gene lists,
/// barcode lists, projections, filters, slide layouts, alignment files). The
/// path comes from a request, so the read is bounded: only a regular file is
/// read, and only up to a size cap, so that a device such as /dev/zero or a
/// FIFO can neither exhaust memory nor keep the request waiting.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace peltakit::util {

/// The most bytes an imported file may hold: 1 GiB.
inline constexpr std::size_t kMaxImportFileBytes = std::size_t{1} << 30;

/// A file that could not be read whole; the text names it.
class RegularFileError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

/// Every byte of the regular file at `path`, which `what` names in errors
/// ("barcode file"). Opening never waits (a FIFO without a writer is refused
/// at once).
/// @throws RegularFileError "cannot open <what>: <path>" when it cannot be
/// opened; "cannot read <what>: <path> is not a regular file" for
/// directories, devices, FIFOs and sockets; "cannot read <what>: <path>
/// holds more than <max_bytes> bytes" beyond the cap; "cannot read <what>:
/// <path>: <reason>" when reading fails.
std::string ReadRegularFile(const std::string& path, std::string_view what,
                            std::size_t max_bytes = kMaxImportFileBytes);

} // namespace peltakit::util
