#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include "peltakit/nimbal/quote_string.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace peltakit::trevikfile::sqlite {

namespace {

void requireRegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw SqlError("stat " + path + ": " + std::generic_category().message(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw SqlError(nimbal::QuoteString(path) + " is not a regular file");
    }
}

} // namespace

std::unique_ptr<TrevikDBInfo> TrevikDBInfo::OpenTrevikDBInfo(const std::string& path) {
    requireRegularFile(path);
    return std::unique_ptr<TrevikDBInfo>(new TrevikDBInfo(Database::Open(path, true), path));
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
