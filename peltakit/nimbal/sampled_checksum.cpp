/*
 * Computes a short fingerprint of a file by hashing either all its bytes or three fixed-size
 * samples, then writing the file size over the leading digest bytes. SampledFileChecksum opens the
 * path, gives the descriptor to a FileHandle that closes it on every exit, measures it with fstat
 * and pulls the bytes in through ReadAt. Failures to open, measure or read surface as
 * ChecksumIoError.
 */
#include "peltakit/nimbal/sampled_checksum.h"

#include "peltakit/nimbal/murmur3.h"
#include "peltakit/nimbal/quote_string.h"
#include "peltakit/util/file/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace peltakit::nimbal {

namespace {

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a descriptor opened since.
class FileHandle {
public:
    explicit FileHandle(int fd) : my_fd(fd) {}
    ~FileHandle() {
        if (my_fd >= 0) {
            ::close(my_fd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Fd() const noexcept { return my_fd; }

private:
    int my_fd;
};

std::string Reason(int error_number) { return std::strerror(error_number); }

// Fills exactly `count` bytes or throws. pread may deliver fewer bytes than asked, so the loop
// resumes at `done`; a count of 0, as for an empty file, returns without reading.
void ReadAt(const FileHandle& file, const std::string& path, std::uint8_t* out, std::size_t count, off_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(file.Fd(), out + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            // A signal interrupted the call before it transferred anything, so the same range is
            // asked for again.
            if (errno == EINTR) {
                continue;
            }
            throw ChecksumIoError("read " + path + ": " + Reason(errno));
        }
        // The file ended before the range that fstat promised. Without this check `done` would
        // stop advancing and the loop would never finish.
        if (n == 0) {
            throw ChecksumIoError("read " + path + ": unexpected end of file");
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

// The base class is initialised before the members, so `path` is quoted before it is moved from.
FileChecksumIncalculable::FileChecksumIncalculable(std::string path, std::exception_ptr cause,
                                                   const std::string& cause_text)
    : peltakit::PeltakitError("could not calculate checksum for file " + QuoteString(path) + ": " + cause_text),
      my_path(std::move(path)), my_err(std::move(cause)) {}

FileChecksumMismatch::FileChecksumMismatch(std::string path, std::string expected, std::string actual)
    : peltakit::PeltakitError("checksum mismatch for file " + QuoteString(path) + ": expected " +
                              QuoteString(expected) + ", got " + QuoteString(actual)),
      my_path(std::move(path)), my_expected(std::move(expected)), my_actual(std::move(actual)) {}

std::string SampledFileChecksum(const std::string& path) {
    // The path comes from a request: never a FIFO or a device.
    int fd = -1;
    try {
        fd = util::OpenRegularFile(path, "file").Release();
    } catch (const util::RegularFileError& e) {
        throw ChecksumIoError("open " + path + ": " +
                              (e.error_number() != 0 ? Reason(e.error_number()) : "not a regular file"));
    }
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(file.Fd(), &info) != 0) {
        throw ChecksumIoError("stat " + path + ": " + Reason(errno));
    }
    const auto size = static_cast<std::int64_t>(info.st_size);

    std::vector<std::uint8_t> input;
    if (size < kChecksumWholeFileLimit) {
        input.resize(static_cast<std::size_t>(size));
        ReadAt(file, path, input.data(), input.size(), 0);
    } else {
        constexpr auto kSample = static_cast<std::size_t>(kChecksumSampleSize);
        input.resize(3 * kSample);
        ReadAt(file, path, input.data(), kSample, 0);
        // At the smallest sampled size, 131072, the samples start at 0, 65536 and 114688, so they
        // neither overlap nor run past the end.
        ReadAt(file, path, input.data() + kSample, kSample, static_cast<off_t>(size / 2));
        ReadAt(file, path, input.data() + 2 * kSample, kSample, static_cast<off_t>(size - kChecksumSampleSize));
    }

    const auto [h1, h2] = MurmurHash3x64_128(input, 0);
    std::array<std::uint8_t, 16> sum{};
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) {
        sum[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
        sum[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
    }
    // The size as unsigned LEB128 over the first bytes, so files that differ
    // only in length outside the samples still differ.
    std::uint64_t n = static_cast<std::uint64_t>(size);
    std::size_t at = 0;
    // The body runs at least once, so size 0 still writes one zero byte. Size 300 gives 0xac,
    // 0x02, and the text starts with "ac02". A 64-bit value needs at most 10 groups of 7 bits, so
    // at least 6 hash bytes survive.
    do {
        std::uint8_t byte = n & 0x7f;
        n >>= 7;
        if (n != 0) {
            byte |= 0x80;
        }
        sum[at++] = byte;
    } while (n != 0 && at < sum.size());

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t b : sum) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0f]);
    }
    return text;
}

} // namespace peltakit::nimbal
