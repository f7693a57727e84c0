#pragma once

/// The working-copy store: the SQLite database inside a Trevik file must be
/// an ordinary file before the engine can open it, so the store writes it
/// once per Trevik file into its folder and keeps the mapping until
/// ClearDatabases (or shutdown). Every open, the first extraction included,
/// runs under one exclusive lock.
///
/// A working copy is named "<file name>.<modification time>.<path digest>.db":
/// the digest of the cleaned Trevik path keeps two files with the same name
/// and modification second in different folders apart. A mapped copy is
/// reused only while the file's section 0 is the one it was extracted from
/// (same section signature, database uuid, offset and size; a save keeps
/// section 0 byte for byte); a file replaced at the same path by another
/// dataset is extracted again.

#include "peltakit/trevikfile/ds/reader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace server::api::trevik::utils {

/// The Trevik file is missing, unreachable or not a regular file:
/// "file not found: %q".
class FileNotFound : public std::runtime_error {
public:
    explicit FileNotFound(const std::string& path);
    const std::string& Path() const noexcept { return my_path; }

private:
    std::string my_path;
};

/// The store could not open a dataset: "could not open trevik file" or
/// "could not remove database cache".
class ReaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    struct Entry {
        std::string copy_path;
        std::string identity; ///< database uuid, block start and size at extraction
    };

    std::string dbDir;
    std::map<std::string, Entry> pathMap;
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
