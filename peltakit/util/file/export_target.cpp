/*
 * Examines the path of an export, without changing anything on disk, and throws when the export
 * must not go there. CheckExportTarget looks at the path itself first: if nothing is there, only
 * its folder is checked; otherwise the kind of file is checked, then its device and inode against
 * the sources. Returning normally means that no ground for refusal was found.
 */
#include "peltakit/util/file/export_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace peltakit::util {
namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Whether `target` names the file `source`, or the same link.
bool NamesSource(const struct stat& target, const std::string& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && SameFile(target, st)) {
        return true;
    }
    // The target was examined with lstat, so when it is a symbolic link only this comparison can
    // match: the stat above yields the file behind the source.
    return ::lstat(source.c_str(), &st) == 0 && SameFile(target, st);
}

void CheckFolder(const std::string& target) {
    const std::filesystem::path path(target);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    struct stat st {};
    // A stat that fails for another reason, such as EACCES, does not count as a missing folder.
    const bool missing =
        ::stat(folder.c_str(), &st) != 0 ? (errno == ENOENT || errno == ENOTDIR) : !S_ISDIR(st.st_mode);
    if (missing) {
        throw ExportFolderMissingError("cannot export to " + Quoted(target) + ": the folder " + Quoted(folder) +
                                       " does not exist");
    }
}

} // namespace

void CheckExportTarget(const std::string& target, std::initializer_list<std::string> sources) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            CheckFolder(target);
        }
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        // A dangling link is fine; a link to anything but a file is not.
        struct stat linked {};
        if (::stat(target.c_str(), &linked) == 0 && !S_ISREG(linked.st_mode)) {
            throw ExportTargetError(Quoted(target) + " is not a regular file");
        }
    } else if (!S_ISREG(st.st_mode)) {
        throw ExportTargetError(Quoted(target) + " is not a regular file");
    }
    for (const std::string& source : sources) {
        if (!source.empty() && NamesSource(st, source)) {
            throw ExportTargetError(Quoted(target) + " is the dataset this request reads");
        }
    }
}

} // namespace peltakit::util
