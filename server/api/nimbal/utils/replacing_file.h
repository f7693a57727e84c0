#pragma once

#include <sys/types.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace server::api::nimbal::utils {

/// Writes a new version of a file without touching the old one until the
/// new one is complete. The content goes to a uniquely named scratch file in
/// the target's folder (so the final rename never crosses file systems);
/// Commit() renames it over the target. When the writer is destroyed without
/// a successful Commit() (an error midway), the scratch file is removed and
/// the old file at the target stays as it was.
///
/// The scratch file is created with permission bits `mode` (0666 unless
/// given) less the process's mask, as a newly created export would be.
///
/// The target is checked first (peltakit::util::CheckExportTarget): one
/// that is not a regular file, or that is one of the dataset files `sources`
/// the request reads, is refused before anything is created.
class ReplacingFile {
public:
    /// Creates the scratch file beside `target`.
    /// @throws peltakit::util::ExportTargetError (409) for a target that is
    /// not a regular file or is a source; ExportFolderMissingError when the
    /// target's folder does not exist; std::runtime_error "cannot create file
    /// %s: %s" (target, system error) otherwise.
    explicit ReplacingFile(std::string target, std::initializer_list<std::string> sources = {}, mode_t mode = 0666);
    ~ReplacingFile();

    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    /// The stream onto the scratch file (binary, truncated).
    std::ofstream& Stream() noexcept { return my_stream; }
    /// The scratch file's path, for writers that open the file themselves
    /// (close Stream() first with CloseStream()).
    const std::string& ScratchPath() const noexcept { return my_scratch; }
    const std::string& Target() const noexcept { return my_target; }

    /// Closes the stream; throws when it failed. Idempotent.
    /// @throws std::runtime_error "cannot write file %s" (target).
    void CloseStream();

    /// Closes the stream and renames the scratch file over the target.
    /// @throws std::runtime_error "cannot write file %s" or
    /// "cannot replace file %s: %s".
    void Commit();
    /// As Commit(), with the content flushed to the disk before the rename,
    /// so that the replaced file is complete even after a power loss.
    /// @throws as Commit(); std::runtime_error "sync file %s: %s".
    void CommitSynced();

private:
    std::string my_target;
    std::string my_scratch;
    std::ofstream my_stream;
    bool my_stream_closed = false;
    bool my_committed = false;
};

} // namespace server::api::nimbal::utils
