#pragma once

#include <mutex>
#include <string>

namespace server::api::nimbal::utils {

/// Whether both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

/// One mutex per dataset file, keyed by its canonical path (so that "./x"
/// and a symbolic link share it), kept for the life of the process so that
/// it outlives the file swaps of the saves it serialises.
std::mutex& SaveLockFor(const std::string& path);

} // namespace server::api::nimbal::utils
