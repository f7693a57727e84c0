#include "server/api/trevik/utils/store.h"

#include "peltakit/nimbal/quote_string.h"
#include "server/api/utils/path_utils.h"
#include "server/logging/log.h"
#include "peltakit/util/sys/io_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace server::api::trevik::utils {

namespace ds = peltakit::trevikfile::ds;

namespace {

/// FNV-1a over the cleaned path, as 16 hexadecimal digits.
std::string PathDigest(const std::string& path) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

/// What the working copy was extracted from: the signature of section 0
/// (which a save copies unchanged) and the database block's place and size.
std::string DatabaseIdentity(ds::Reader& reader) {
    const auto& headers = reader.File().Headers();
    std::string identity = headers.empty() ? std::string() : headers.front().Timestamp;
    const auto section = reader.File().GetImmutableSection();
    if (section.Databases.empty()) return identity;
    const auto& db = section.Databases.front();
    return identity + ":" + db.Uuid + ":" + std::to_string(db.Database.Start) + ":" +
           std::to_string(db.Database.ArraySize);
}

void RemoveQuietly(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logging::Printf("cannot remove working copy {}: {}", path, std::error_code(errno, std::generic_category()).message());
    }
}

} // namespace

std::string Quote(const std::string& text) { return peltakit::nimbal::QuoteString(text); }

FileNotFound::FileNotFound(const std::string& path)
    : std::runtime_error("file not found: " + Quote(path)), my_path(path) {}

void removeSqlitePath(const std::string& copy_path) {
    if (::unlink(copy_path.c_str()) != 0 && errno != ENOENT) {
        throw peltakit::util::sys::IoError("remove", copy_path, errno);
    }
}

std::string sqliteDBStore::calculateSqlitePath(const std::string& trevik_path) const {
    struct stat st {};
    if (::stat(trevik_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw FileNotFound(trevik_path);
    }
    const std::string cleaned = api::utils::CleanPath(trevik_path);
    const std::string name = api::utils::BaseName(cleaned) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
                             PathDigest(cleaned) + ".db";
    return api::utils::JoinPath(dbDir, name);
}

std::unique_ptr<ds::Reader> sqliteDBStore::OpenReader(const std::string& trevik_path) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string copy_path = calculateSqlitePath(trevik_path);
    if (auto it = pathMap.find(trevik_path); it != pathMap.end()) {
        std::unique_ptr<ds::Reader> reader;
        try {
            reader = ds::NewReaderWithExistingSqliteFile(trevik_path, it->second.copy_path);
            if (DatabaseIdentity(*reader) == it->second.identity) return reader;
            logging::Printf("dataset {} was replaced; extracting its database again", trevik_path);
            reader->Close();
        } catch (const std::exception& e) {
            logging::Printf("cannot reopen working copy {}: {}", it->second.copy_path, e.what());
        }
        try {
            removeSqlitePath(it->second.copy_path);
        } catch (const std::exception&) {
            throw ReaderError(kCouldNotRemove);
        }
        pathMap.erase(it);
    }
    std::unique_ptr<ds::Reader> reader;
    std::string identity;
    try {
        reader = ds::NewReader(trevik_path, copy_path);
        identity = DatabaseIdentity(*reader);
    } catch (const std::exception& e) {
        logging::Printf("cannot open trevik file {}: {}", trevik_path, e.what());
        if (reader) reader->Close();
        // A copy written in part is never left behind.
        RemoveQuietly(copy_path);
        throw ReaderError(kCouldNotOpen);
    }
    pathMap[trevik_path] = Entry{copy_path, identity};
    return reader;
}

void sqliteDBStore::ClearDatabases() {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [path, entry] : pathMap) RemoveQuietly(entry.copy_path);
    pathMap.clear();
}

std::size_t sqliteDBStore::MappedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return pathMap.size();
}

sqliteDBStore& SqliteDBStore(const std::string& db_dir) {
    static sqliteDBStore store(db_dir);
    return store;
}

} // namespace server::api::trevik::utils
