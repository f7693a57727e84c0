#include "server/api/nimbal/utils/replacing_file.h"

#include "peltakit/util/file/export_target.h"
#include "peltakit/util/sys/io_error.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace server::api::nimbal::utils {
namespace {

// Attempts at a fresh scratch name before giving up; a clash needs another
// file with the same random 64-bit suffix, so one retry is already rare.
constexpr int kNameAttempts = 16;

std::string RandomSuffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

} // namespace

ReplacingFile::ReplacingFile(std::string target, std::initializer_list<std::string> sources, mode_t mode)
    : my_target(std::move(target)) {
    peltakit::util::CheckExportTarget(my_target, sources);
    const std::filesystem::path target_path(my_target);
    const std::string folder = target_path.parent_path().string();
    std::string stem = ".";
    stem += target_path.filename().string();
    stem += ".tmp-";
    int error = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = (folder.empty() ? std::string() : folder + "/") + stem + RandomSuffix();
        // O_EXCL: never write into a file someone else owns. The kernel
        // takes the process's mask off `mode` as it creates the file, so the
        // mask is never read or changed here (other threads may be creating
        // files at the same time).
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            my_scratch = std::move(candidate);
            break;
        }
        error = errno;
        if (error != EEXIST) {
            break;
        }
    }
    if (my_scratch.empty()) {
        throw peltakit::util::sys::IoError("create file", my_target, error);
    }
    my_stream.open(my_scratch, std::ios::binary | std::ios::trunc);
    if (!my_stream) {
        const int open_error = errno;
        ::unlink(my_scratch.c_str());
        throw peltakit::util::sys::IoError("create file", my_target, open_error);
    }
}

ReplacingFile::~ReplacingFile() {
    if (!my_committed) {
        if (my_stream.is_open()) {
            my_stream.close();
        }
        ::unlink(my_scratch.c_str());
    }
}

void ReplacingFile::CloseStream() {
    if (my_stream_closed) {
        return;
    }
    my_stream_closed = true;
    my_stream.flush();
    const bool good = static_cast<bool>(my_stream);
    my_stream.close();
    if (!good || my_stream.fail()) {
        throw std::runtime_error("cannot write file " + my_target);
    }
}

void ReplacingFile::CommitSynced() {
    CloseStream();
    // Any descriptor of the file syncs its data.
    const int fd = ::open(my_scratch.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw peltakit::util::sys::IoError("sync file", my_target, error);
    }
    ::close(fd);
    Commit();
}

void ReplacingFile::Commit() {
    CloseStream();
    if (std::rename(my_scratch.c_str(), my_target.c_str()) != 0) {
        const int error = errno;
        throw peltakit::util::sys::IoError("replace file", my_target, error);
    }
    my_committed = true;
}

} // namespace server::api::nimbal::utils
