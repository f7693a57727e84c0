#pragma once

/// The checks every export makes on the path a request names before it
/// writes there. An export replaces the file at the path (a scratch file
/// renamed over it), so a path that names something other than a file, or
/// the very dataset the request reads, would be destroyed by it.

#include "peltakit/error/client_facing_error.h"
#include "peltakit/error/peltakit_error.h"

#include <initializer_list>
#include <string>

namespace peltakit::util {

/// An export target the export refuses to replace: 409 with the text.
class ExportTargetError : public peltakit::ClientFacingError {
public:
    explicit ExportTargetError(const std::string& message)
        : peltakit::ClientFacingError(409, message, "ExportTargetError: " + message) {}
};

/// The folder an export would write into does not exist. Each export answers
/// it in its own way, so this is no client-facing error.
class ExportFolderMissingError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

/// Checks the path an export is about to replace:
///  - a path that exists and is not a regular file (a folder, FIFO, device,
///    socket, or a symbolic link to one of those) is refused: ExportTargetError
///    "\"<target>\" is not a regular file". A link to a regular file is fine:
///    the export replaces the link, not what it points at;
///  - a path that names one of the dataset files in `sources` (same device
///    and inode, under any name; the same link as a source counts too) is
///    refused: ExportTargetError "\"<target>\" is the dataset this request
///    reads". Empty texts among the sources are skipped (a request that reads
///    no dataset passes none);
///  - a path whose folder does not exist: ExportFolderMissingError
///    "cannot export to \"<target>\": the folder \"<folder>\" does not exist".
/// A path that cannot be examined for another reason (no permission) is left
/// to the export's own creation of the file, which reports it.
void CheckExportTarget(const std::string& target, std::initializer_list<std::string> sources = {});

} // namespace peltakit::util
