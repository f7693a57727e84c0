/*
 * Collects files into a tar in the application's bugreports folder, compresses it and returns the
 * path of the .tar.gz. CreateBugReportArchive writes the tar through TarWriter, closes it, opens
 * it again for reading and passes it to GzipInto, which streams it through zlib in fixed-size
 * buffers. The plain tar is removed only once the compressed file has been closed without an
 * error. The failures it checks for are logged and thrown as IoError by Raise, except that a path
 * stat cannot find is skipped and a tar that cannot be removed is only logged.
 */
#include "server/api/bugreport/archive.h"

#include "server/api/bugreport/tar_writer.h"
#include "peltakit/util/sys/unique_fd.h"
#include "server/logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace server::api::bugreport {

using peltakit::util::sys::IoError;
using peltakit::util::sys::UniqueFd;
namespace {

// Frees zlib's state on every way out of GzipInto, exceptions included. `ready` is set only after
// deflateInit2 has succeeded, so deflateEnd never sees a stream that was not set up. zlib keeps a
// pointer back to the z_stream, so the object must not be copied or moved once it is ready.
struct DeflateStream {
    z_stream stream{};
    bool ready = false;
    ~DeflateStream() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

/// Logs `message` and throws it as the failure of `operation` on `path`;
/// the caller takes `error_number` before anything can change errno.
[[noreturn]] void Raise(const std::string& message, const std::string& operation, const std::string& path,
                        int error_number) {
    logging::Print(message);
    throw IoError(message, operation, path, error_number);
}

/// The system error behind `error`; EIO for a failure that is not one (a
/// compression error).
int ErrorNumberOf(const std::exception& error) {
    const auto* io = dynamic_cast<const IoError*>(&error);
    return io != nullptr ? io->error_number() : EIO;
}

// write() may take less than it was offered, so the loop goes on with the rest: of 65536 bytes
// with 40000 taken, 25536 remain. A size of 0 writes nothing.
void WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO is reported; treating it as a failure also keeps
            // the loop from spinning without progress.
            throw IoError("write", "the compressed file", n < 0 ? errno : EIO);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

// Compresses from the source's current position to its end. Both descriptors stay open and belong
// to the caller, who also has to check the close of the destination.
void GzipInto(int source_fd, int dest_fd, const std::string& original_name) {
    DeflateStream z;
    // windowBits 15 + 16: a gzip wrapper instead of zlib's own.
    if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    z.ready = true;
    gz_header header{};
    // zlib stores only pointers to the header and the name and reads them when deflate writes the
    // gzip header, so both must outlive that call. The name has to end in a zero byte.
    std::vector<unsigned char> name(original_name.begin(), original_name.end());
    name.push_back(0);
    header.name = name.data();
    header.os = 3; // Unix
    // Allowed only between deflateInit2 and the first deflate call.
    if (deflateSetHeader(&z.stream, &header) != Z_OK) {
        throw std::runtime_error("deflateSetHeader failed");
    }
    std::vector<unsigned char> in(std::size_t{1} << 16);
    std::vector<unsigned char> out(std::size_t{1} << 16);
    int flush = Z_NO_FLUSH;
    do {
        ssize_t n = 0;
        do {
            n = ::read(source_fd, in.data(), in.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            throw IoError("read", "the file to compress", errno);
        }
        // Only a read of 0 bytes means the end; a short read does not. An empty source goes
        // straight to Z_FINISH and still yields a complete gzip file with header and trailer.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.stream.next_in = in.data();
        z.stream.avail_in = static_cast<uInt>(n);
        // A full output buffer means zlib may hold more, so deflate runs again with the same input
        // state. Space left over means the input is used up and, with Z_FINISH, that the trailer
        // is out.
        do {
            z.stream.next_out = out.data();
            z.stream.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z.stream, flush);
            // Z_BUF_ERROR is not a failure here: it comes up when the previous round filled the
            // buffer exactly and nothing was left to write.
            if (rc == Z_STREAM_ERROR) {
                throw std::runtime_error("deflate failed");
            }
            WriteAll(dest_fd, out.data(), out.size() - z.stream.avail_out);
        } while (z.stream.avail_out == 0);
    } while (flush != Z_FINISH);
}

std::string CreateBugReportArchive(const std::string& name, const std::vector<std::string>& paths,
                                   const std::string& app_path) {
    namespace fs = std::filesystem;
    const std::string folder = (fs::path(app_path) / "bugreports").string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // If no error was reported but the path is still not a folder, ec holds no code and ENOTDIR
    // takes its place.
    if (ec || !fs::is_directory(folder)) {
        Raise("Could not create bug report directory: " + folder + "\n", "create", folder, ec ? ec.value() : ENOTDIR);
    }

    const std::string tar_path = folder + "/" + name + ".tar";
    UniqueFd tar(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!tar.ok()) {
        Raise("Could not open tarfile for writing: " + tar_path, "create", tar_path, errno);
    }
    TarWriter writer(tar.get());
    for (const std::string& path : paths) {
        struct stat status {};
        // A missing file does not stop the report, whereas one that exists but cannot be opened
        // does.
        if (::stat(path.c_str(), &status) != 0) {
            continue;
        }
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.ok()) {
            Raise("Could not open file for tar: " + path + "\n", "open", path, errno);
        }
        // The tar header carries the size and goes out before the content, so the same number is
        // given to both calls. If a file of 1000 bytes has shrunk to 900 by then, 100 zero bytes
        // keep the entry at its announced length.
        const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
        try {
            writer.WriteHeader(fs::path(path).filename().string(), 0600, status.st_mtim.tv_sec, size);
        } catch (const TarWriteError& e) {
            Raise("Could not write tar header: " + path + "\n", "write", tar_path, e.error_number());
        }
        try {
            const std::uint64_t filled = writer.CopyContent(file.get(), size);
            if (filled != 0) {
                logging::Printf("{} shrank by {} bytes while it was archived; the rest is zeros", path, filled);
            }
        } catch (const TarWriteError& e) {
            // A failed read is blamed on the source file, a failure of any other operation on the
            // tar.
            Raise("Could not embed file in tar: " + path + "\n", e.operation(),
                  e.operation() == "read" ? path : tar_path, e.error_number());
        }
    }
    try {
        writer.Finish();
    } catch (const TarWriteError& e) {
        Raise("Could not write tar header: " + tar_path + "\n", "write", tar_path, e.error_number());
    }
    // Closed by hand because the destructor drops the result, and some write errors show up only
    // at close.
    if (!tar.Close()) {
        Raise("Could not write tar header: " + tar_path + "\n", "close", tar_path, errno);
    }

    UniqueFd tar_in(::open(tar_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!tar_in.ok()) {
        Raise("Could not read back tarfile for gzipping: " + tar_path + "\n", "open", tar_path, errno);
    }
    const std::string gz_path = tar_path + ".gz";
    UniqueFd gz(::open(gz_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!gz.ok()) {
        Raise("Could not create gzip file: " + gz_path + "\n", "create", gz_path, errno);
    }
    try {
        GzipInto(tar_in.get(), gz.get(), fs::path(gz_path).filename().string());
    } catch (const std::exception& e) {
        // GzipInto throws IoError for reads and writes and runtime_error for zlib, hence the
        // common base. Only the error number is kept; the message and path are replaced by those
        // of the gzip file.
        Raise("Could not write gzip file: " + gz_path + "\n", "write", gz_path, ErrorNumberOf(e));
    }
    if (!gz.Close()) {
        Raise("Could not write gzip file: " + gz_path + "\n", "close", gz_path, errno);
    }
    tar_in.Close();
    // The compressed file is complete by now, so a tar left behind does not make the call fail.
    if (::unlink(tar_path.c_str()) != 0) {
        logging::Print("Could not remove tar file: " + tar_path + "\n");
    }
    return gz_path;
}

} // namespace server::api::bugreport
