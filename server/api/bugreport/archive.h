#pragma once

#include <string>
#include <vector>

namespace server::api::bugreport {

/// Packs `paths` into "<app_path>/bugreports/<name>.tar.gz" and returns that
/// path. Every member is stored under its base name with mode 0600, its
/// modification time and exactly the size it had when it was looked at; a
/// path whose status cannot be read is left out. The gzip header names the
/// ".tar.gz" file. The intermediate ".tar" is removed.
///
/// `name` must be a plain file name (checked by the caller).
/// @throws peltakit::util::sys::IoError with the failing step's message (also logged):
/// "Could not create bug report directory: %s\n", "Could not open tarfile for
/// writing: %s", "Could not write tar header: %s\n", "Could not open file for
/// tar: %s\n", "Could not embed file in tar: %s\n", "Could not read back
/// tarfile for gzipping: %s\n", "Could not create gzip file: %s\n", "Could not
/// write gzip file: %s\n". Files written so far stay.
std::string CreateBugReportArchive(const std::string& name, const std::vector<std::string>& paths,
                                   const std::string& app_path);

/// Compresses the file at `source_fd` into `dest_fd` as one gzip member at the
/// default level, with `original_name` in the header.
/// @throws peltakit::util::sys::IoError on a read or write failure;
/// std::runtime_error on a compression failure.
void GzipInto(int source_fd, int dest_fd, const std::string& original_name);

} // namespace server::api::bugreport
