#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include "peltakit/nimbal/quote_string.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace peltakit::trevikfile::sqlite {

namespace {

void RequireRegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw SqlError("stat " + path + ": " + std::generic_category().message(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw SqlError(nimbal::QuoteString(path) + " is not a regular file");
    }
}

/// Settings of a reading connection. The working copy is read through a
/// memory map (up to the engine's limit, 2 GiB by default) rather than
/// copied page by page into the connection's cache: a working copy is never
/// truncated or rewritten in place (a new extraction is renamed over it), so
/// the mapping stays valid while the connection is open. The cache, which
/// then mostly holds the temporary B-trees and sorts of GROUP BY, DISTINCT
/// and ORDER BY, may grow to 64 MiB, so that sorting a million clonotypes
/// does not spill to temporary files.
constexpr const char* kReadingSettings = "PRAGMA mmap_size = 2147418112; PRAGMA cache_size = -65536;";

} // namespace

std::unique_ptr<TrevikDBInfo> TrevikDBInfo::OpenTrevikDBInfo(const std::string& path) {
    RequireRegularFile(path);
    std::unique_ptr<Database> db = Database::Open(path, true);
    db->ExecScript(kReadingSettings);
    return std::unique_ptr<TrevikDBInfo>(new TrevikDBInfo(std::move(db), path));
}

std::unique_ptr<TrevikDBInfo> TrevikDBInfo::OpenTrevikDBInfoForWriting(const std::string& path) {
    return std::unique_ptr<TrevikDBInfo>(new TrevikDBInfo(Database::Open(path, false), path));
}

void TrevikDBInfo::Close() noexcept {
    if (my_db) {
        my_db->Close();
    }
}

} // namespace peltakit::trevikfile::sqlite
