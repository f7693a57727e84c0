#pragma once

#include <cstddef>
#include <string>

namespace server::api::nimbal::utils {

/// Whether both paths name one existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

/// `path` with every symbolic link resolved; `path` itself when it cannot be
/// resolved (whatever then opens it reports why).
std::string ResolvedPath(const std::string& path);

/// Holds the save lock of one dataset file: one mutex per file, keyed by its
/// canonical path (so that "./x" and a symbolic link share it). The
/// registry keeps a file's mutex only while a save holds or waits for it,
/// so paths named once (missing files included) leave nothing behind.
class SaveLock {
public:
    explicit SaveLock(const std::string& path);
    ~SaveLock();
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    /// Number of files whose mutex the registry holds (for tests).
    static std::size_t RegistrySize();

    /// A registry entry (defined with the registry).
    struct Slot;

private:
    std::string my_key;
    Slot* my_slot;
};

} // namespace server::api::nimbal::utils
