/*
 * Keeps one extracted database file per resolved dataset path and hands out readers on it. An open
 * resolves the path, tries the mapped copy, and on any mismatch drops that entry and extracts
 * afresh. An entry counts as usable only while the file at its copy path has the recorded device
 * and inode and the dataset yields the recorded identity. The mutex guards the map and is held for
 * a whole open, so the checks, the removal and the extraction cannot interleave with another open
 * or a clear.
 */
#include "server/api/trevik/utils/store.h"

#include "peltakit/nimbal/quote_string.h"
#include "server/api/utils/path_utils.h"
#include "server/logging/log.h"
#include "peltakit/util/sys/io_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace server::api::trevik::utils {

namespace ds = peltakit::trevikfile::ds;

namespace {

/// FNV-1a over the resolved path, as 16 hexadecimal digits.
std::string PathDigest(const std::string& path) {
    std::uint64_t h = 1469598103934665603ULL;
    // Unsigned bytes keep values above 127 from being sign-extended into the upper bits of the
    // hash.
    for (const unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Sixteen digits and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

/// What the working copy was extracted from: the signature of section 0
/// (which a save copies unchanged) and the database block's place and size.
std::string DatabaseIdentity(ds::Reader& reader) {
    // The parts are joined as signature:uuid:start:size; without a database block the signature
    // alone is the identity, and it is empty when there are no headers either.
    const auto& headers = reader.File().Headers();
    std::string identity = headers.empty() ? std::string() : headers.front().Timestamp;
    const auto section = reader.File().GetImmutableSection();
    if (section.Databases.empty()) {
        return identity;
    }
    const auto& db = section.Databases.front();
    return identity + ":" + db.Uuid + ":" + std::to_string(db.Database.Start) + ":" +
           std::to_string(db.Database.ArraySize);
}

// For cleanup that must not fail its caller: errors are logged, where removeSqlitePath throws
// them.
void RemoveQuietly(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logging::Printf("cannot remove working copy {}: {}", path,
                        std::error_code(errno, std::generic_category()).message());
    }
}

} // namespace

std::string Quote(const std::string& text) { return peltakit::nimbal::QuoteString(text); }

FileNotFound::FileNotFound(const std::string& path)
    : errors::ApiError("file not found: " + Quote(path)), my_path(path) {}

void removeSqlitePath(const std::string& copy_path) {
    if (::unlink(copy_path.c_str()) != 0 && errno != ENOENT) {
        throw peltakit::util::sys::IoError("remove", copy_path, errno);
    }
}

sqliteDBStore::Source sqliteDBStore::Resolve(const std::string& trevik_path) {
    struct stat st {};
    if (::stat(trevik_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw FileNotFound(trevik_path);
    }
    // realpath allocates the result, which is why it is released with free once it has been copied
    // into the Source.
    char* real = ::realpath(trevik_path.c_str(), nullptr);
    if (real == nullptr) {
        throw FileNotFound(trevik_path);
    }
    Source source{real, st.st_mtim.tv_sec};
    std::free(real);
    return source;
}

std::string sqliteDBStore::CopyPathOf(const Source& source) const {
    // A file run.trevik with modification time 1700000000 gives run.trevik.1700000000.<16
    // digits>.db, so a changed modification second leads to a different copy name.
    const std::string name = api::utils::BaseName(source.real_path) + "." + std::to_string(source.mtime) + "." +
                             PathDigest(source.real_path) + ".db";
    return api::utils::JoinPath(dbDir, name);
}

std::string sqliteDBStore::calculateSqlitePath(const std::string& trevik_path) const {
    return CopyPathOf(Resolve(trevik_path));
}

std::optional<sqliteDBStore::FileId> sqliteDBStore::FileIdOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// A missing copy yields no id, and an empty optional never equals a FileId, so the answer is then
// false.
bool sqliteDBStore::Entry::Holds() const { return FileIdOf(copy_path) == copy_id; }

void sqliteDBStore::RemoveCopy(const Entry& entry) {
    if (entry.Holds()) {
        removeSqlitePath(entry.copy_path);
    }
}

void sqliteDBStore::RemoveUnmappedCopy(const std::string& copy_path) {
    const std::optional<FileId> id = FileIdOf(copy_path);
    if (!id) {
        return;
    }
    // Entries are compared by file id, not by path: a stale entry may still carry this path though
    // its own file is gone, and that must not protect the file now there.
    for (const auto& [path, entry] : pathMap) {
        if (entry.copy_id == *id) {
            return;
        }
    }
    RemoveQuietly(copy_path);
}

// Reuse is tried first. Every way of failing it that does not throw out of here falls through to
// the removal of the old entry and then to the extraction, so the map holds no entry for this
// dataset while a new copy is being written.
std::unique_ptr<ds::Reader> sqliteDBStore::OpenReader(const std::string& trevik_path) {
    std::lock_guard<std::mutex> lock(mu);
    const Source source = Resolve(trevik_path);
    const std::string copy_path = CopyPathOf(source);
    if (auto it = pathMap.find(source.real_path); it != pathMap.end()) {
        if (it->second.Holds()) {
            try {
                std::unique_ptr<ds::Reader> reader =
                    ds::NewReaderWithExistingSqliteFile(trevik_path, it->second.copy_path);
                // The copy may be intact while the dataset at the same path has changed, so the
                // identity is recomputed from the file as it is now.
                if (DatabaseIdentity(*reader) == it->second.identity) {
                    return reader;
                }
                logging::Printf("dataset {} was replaced; extracting its database again", trevik_path);
                reader->Close();
            } catch (const peltakit::PeltakitError& e) {
                // The copy is extracted again below; a failure of another
                // kind leaves the entry as it is for the next open.
                logging::Printf("cannot reopen working copy {}: {}", it->second.copy_path, e.what());
            }
        } else {
            // Another dataset's extraction took the copy's name: its file is
            // not this dataset's database.
            logging::Printf("working copy {} was replaced; extracting {} again", it->second.copy_path, trevik_path);
        }
        // Removal precedes the erase: if it fails, the entry stays mapped and the next open meets
        // it again.
        try {
            RemoveCopy(it->second);
        } catch (const peltakit::util::sys::IoError&) {
            throw ReaderError(kCouldNotRemove);
        }
        pathMap.erase(it);
    }
    std::unique_ptr<ds::Reader> reader;
    Entry entry{copy_path, std::string(), FileId{}};
    // A copy that could not be opened is not left behind, whatever the
    // failure; one that another mapped dataset holds is not this extraction's.
    const auto drop_copy = [&] {
        // The reader is null when NewReader itself threw, and set when a later step failed; it is
        // closed before its file is removed.
        if (reader) {
            reader->Close();
        }
        RemoveUnmappedCopy(copy_path);
    };
    try {
        reader = ds::NewReader(trevik_path, copy_path);
        entry.identity = DatabaseIdentity(*reader);
        // Read after the extraction, since the id of the file now at the path is what later opens
        // compare against.
        const std::optional<FileId> id = FileIdOf(copy_path);
        if (!id) {
            throw peltakit::util::sys::IoError("stat", copy_path, errno);
        }
        entry.copy_id = *id;
    } catch (const peltakit::PeltakitError& e) {
        // The dataset's own failures: not a Trevik file, a damaged one, a
        // database that does not extract or open.
        logging::Printf("cannot open trevik file {}: {}", trevik_path, e.what());
        drop_copy();
        // The caller gets a fixed message; the detailed cause goes to the log only.
        throw ReaderError(kCouldNotOpen);
    } catch (...) {
        drop_copy();
        throw;
    }
    // Reached only when the reader is open and both identity and id are recorded, so a failed
    // extraction never leaves a half-filled entry.
    pathMap[source.real_path] = std::move(entry);
    return reader;
}

void sqliteDBStore::ClearDatabases() {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [path, entry] : pathMap) {
        // A path since taken by another file is skipped here; if that file belongs to a mapped
        // entry, it is removed through that entry.
        if (entry.Holds()) {
            RemoveQuietly(entry.copy_path);
        }
    }
    pathMap.clear();
}

std::size_t sqliteDBStore::MappedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return pathMap.size();
}

sqliteDBStore& SqliteDBStore(const std::string& db_dir) {
    // The folder is fixed by whichever call comes first, so the call that passes it must precede
    // those relying on the default argument. Initialisation of a local static is thread-safe.
    static sqliteDBStore store(db_dir);
    return store;
}

} // namespace server::api::trevik::utils
