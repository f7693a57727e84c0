#pragma once

#include "peltakit/error/peltakit_error.h"
#include "peltakit/util/sys/unique_fd.h"

/// Opening and whole-file reads of the files a user names (datasets,
/// fragments files, tissue images, gene lists, barcode lists, projections,
/// filters, slide layouts, alignment files). The path comes from a request,
/// so only a regular file is opened: a device such as /dev/zero or a FIFO can
/// neither exhaust memory nor keep the request waiting. Whole-file reads are
/// also bounded by a size cap.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace peltakit::util {

/// The most bytes an imported file may hold: 1 GiB.
inline constexpr std::size_t kMaxImportFileBytes = std::size_t{1} << 30;

/// A file that could not be opened or read whole; the text names it.
class RegularFileError : public peltakit::PeltakitError {
public:
    explicit RegularFileError(const std::string& text, int error_number = 0)
        : peltakit::PeltakitError(text), my_error_number(error_number) {}
    /// errno of the failed open or read; 0 when the file opened but is not a
    /// regular file or is too large.
    int error_number() const noexcept { return my_error_number; }

private:
    int my_error_number;
};

/// The regular file at `path` (symbolic links followed), opened read-only
/// and close-on-exec. The open never waits: it is made non-blocking, so a
/// FIFO without a writer is refused at once, and the descriptor is switched
/// back to blocking reads before it is returned. `what` names the file in
/// errors ("image file").
/// @throws RegularFileError "cannot open <what>: <path>" with errno when it
/// cannot be opened; "cannot read <what>: <path> is not a regular file" for
/// directories, devices, FIFOs and sockets.
sys::UniqueFd OpenRegularFile(const std::string& path, std::string_view what);

/// Every byte of the regular file at `path`, which `what` names in errors
/// ("barcode file"), opened with OpenRegularFile.
/// @throws RegularFileError: OpenRegularFile's; "cannot read <what>: <path>
/// holds more than <max_bytes> bytes" beyond the cap; "cannot read <what>:
/// <path>: <reason>" when reading fails.
std::string ReadRegularFile(const std::string& path, std::string_view what,
                            std::size_t max_bytes = kMaxImportFileBytes);

} // namespace peltakit::util
