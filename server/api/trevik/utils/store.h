#pragma once

/// The working-copy store: the SQLite database inside a Trevik file must be
/// an ordinary file before the engine can open it, so the store writes it
/// once per Trevik file into its folder and keeps the mapping until
/// ClearDatabases (or shutdown). Every open, the first extraction included,
/// runs under one exclusive lock.
///
/// A working copy is named "<file name>.<modification time>.<path digest>.db"
/// after the resolved Trevik file (every symbolic link, "." and ".."
/// resolved), and the map is keyed by that resolved path: two spellings of
/// one file share one copy, and two files never share one name through a
/// lexically cleaned path. The digest keeps two files with the same name and
/// modification second in different folders apart.
///
/// An extraction writes a new file and renames it into place, so a copy
/// that requests have open is never rewritten. The store records the file
/// (device and inode) each extraction left, and reuses a mapped copy only
/// while that very file is still at its path and the dataset's section 0 is
/// the one it was extracted from (same section signature, database uuid,
/// offset and size; a save keeps section 0 byte for byte): a copy another
/// file's extraction replaced, or a file replaced at the same path by
/// another dataset, is extracted again.

#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/errors/api_error.h"

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace server::api::trevik::utils {

/// The Trevik file is missing, unreachable or not a regular file:
/// "file not found: %q".
class FileNotFound : public errors::ApiError {
public:
    explicit FileNotFound(const std::string& path);
    const std::string& Path() const noexcept { return my_path; }

private:
    std::string my_path;
};

/// The store could not open a dataset: "could not open trevik file" or
/// "could not remove database cache".
class ReaderError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

inline constexpr const char* kCouldNotOpen = "could not open trevik file";
inline constexpr const char* kCouldNotRemove = "could not remove database cache";

class sqliteDBStore {
public:
    explicit sqliteDBStore(std::string db_dir) : dbDir(std::move(db_dir)) {}

    /// A new reader on the Trevik file and its working copy (written on the
    /// first open). The caller owns and closes it.
    /// @throws FileNotFound, ReaderError.
    std::unique_ptr<peltakit::trevikfile::ds::Reader> OpenReader(const std::string& trevik_path);

    /// Removes every working copy the store knows (failures ignored) and
    /// forgets them.
    void ClearDatabases();

    /// The working-copy path of a Trevik file.
    /// @throws FileNotFound when the file's status cannot be read or it is
    /// not a regular file.
    std::string calculateSqlitePath(const std::string& trevik_path) const;

    const std::string& Dir() const noexcept { return dbDir; }
    /// Number of mapped copies (for tests).
    std::size_t MappedCount();

private:
    /// One file on one device.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const FileId&) const = default;
    };
    /// A Trevik file as the store keys it.
    struct Source {
        std::string real_path;  ///< every link, "." and ".." resolved
        std::int64_t mtime = 0; ///< whole seconds
    };
    struct Entry {
        std::string copy_path;
        std::string identity; ///< section signature, database uuid, block start and size at extraction
        FileId copy_id;       ///< the file the extraction left at copy_path
        /// Whether copy_path still names the file this entry's extraction wrote.
        bool Holds() const;
    };

    /// The file at `path` itself (a symbolic link is not followed).
    static std::optional<FileId> FileIdOf(const std::string& path);
    /// @throws FileNotFound.
    static Source Resolve(const std::string& trevik_path);
    std::string CopyPathOf(const Source& source) const;
    /// Removes the entry's copy unless another file has taken its name.
    /// @throws peltakit::util::sys::IoError.
    static void RemoveCopy(const Entry& entry);
    /// Removes the file at `copy_path` unless a mapped entry holds it.
    void RemoveUnmappedCopy(const std::string& copy_path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

    std::string dbDir;
    std::map<std::string, Entry> pathMap ABSL_GUARDED_BY(mu); ///< resolved Trevik path to its copy
    std::mutex mu;
};

/// Removes the working copy when it exists; a missing file is no error.
/// @throws peltakit::util::sys::IoError for any other failure.
void removeSqlitePath(const std::string& copy_path);

/// The process-wide store; the first call creates it in `db_dir`, later
/// calls return it and ignore their argument.
sqliteDBStore& SqliteDBStore(const std::string& db_dir = std::string());

/// `text` in double quotes with escapes ("file not found: %q").
std::string Quote(const std::string& text);

} // namespace server::api::trevik::utils
