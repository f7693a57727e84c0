/*
 * Turns regular files into tar blocks on a descriptor. For each member the caller runs WriteHeader
 * and then CopyContent with the same size, and Finish once after the last member. The header
 * states the size before any content is read, so CopyContent has to produce exactly that many
 * bytes whatever the source does. Headers, content and padding go out through WriteAll, which
 * deals with partial and interrupted writes; when it throws, the archive is left incomplete.
 */
#include "server/api/bugreport/tar_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace server::api::bugreport {
namespace {

// ustar header block (offsets in bytes):
//   0 name[100]  100 mode[8]  108 uid[8]  116 gid[8]  124 size[12]  136 mtime[12]
// 148 chksum[8]  156 typeflag  157 linkname[100]  257 magic "ustar\0"  263 version "00"
// 265 uname[32]  297 gname[32]  329 devmajor[8]  337 devminor[8]  345 prefix[155]  500 pad[12]
constexpr std::size_t kNameOffset = 0, kNameSize = 100;
constexpr std::size_t kModeOffset = 100, kUidOffset = 108, kGidOffset = 116, kIdSize = 8;
constexpr std::size_t kSizeOffset = 124, kMtimeOffset = 136, kNumberSize = 12;
constexpr std::size_t kChecksumOffset = 148, kChecksumSize = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kMagicOffset = 257, kVersionOffset = 263;
constexpr std::size_t kDevMajorOffset = 329, kDevMinorOffset = 337;
// The largest value an 11-digit octal field holds: 8 GiB - 1.
constexpr std::uint64_t kMaxOctal11 = (std::uint64_t{1} << 33) - 1;

// Writes `value` as zero-padded octal in `width - 1` digits and a NUL.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
    // With width 8 and value 0600 the field becomes "0000600" and a NUL.
    std::memset(field, '0', width - 1);
    field[width - 1] = '\0';
    // Digits are filled in from the right. Digits that do not fit are dropped silently, so the
    // value must fit the field; WriteBlock clamps size and time for that reason.
    for (std::size_t i = width - 1; i-- > 0 && value != 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

bool IsASCII(std::string_view text) {
    // The cast matters where char is signed, since bytes from 0x80 up would be negative there. A
    // NUL counts as not ASCII because it would end the name early in the header field.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
    // Everything but the length digits: a blank, the key, "=", the value and the newline.
    const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = rest + 1;
    // Repeats until the number agrees with its own digit count. With rest = 98 it tries 99, which
    // needs 2 + 98 = 100, then 100, which needs 3 + 98 = 101, and 101 holds.
    while (std::to_string(length).size() + rest != length) {
        length = std::to_string(length).size() + rest;
    }
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

} // namespace

void TarWriter::WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(my_fd, data, size);
        // Interrupted before anything was written: data and size are unchanged, so the same bytes
        // are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO; // a write of nothing sets no errno
            throw TarWriteError(std::string("tar write: ") + std::strerror(error), "write", "the archive", error);
        }
        // write() may take only part of the bytes; the loop goes on with the remainder.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TarWriter::Pad(std::uint64_t size) {
    static const std::array<char, kBlockSize> zeros{};
    // For a size of 10 this adds 502 zeros; a multiple of 512, including 0, adds none.
    const std::size_t rest = static_cast<std::size_t>(size % kBlockSize);
    if (rest != 0) {
        WriteAll(zeros.data(), kBlockSize - rest);
    }
}

void TarWriter::WriteBlock(std::string_view name, char type, std::uint32_t mode, std::int64_t mtime,
                           std::uint64_t size) {
    // Starting from zeros terminates short names and leaves the fields not set below (link name,
    // owner names, prefix) empty.
    std::array<char, kBlockSize> block{};
    // A name of exactly 100 bytes fills the field without a NUL, which ustar permits. A longer one
    // is cut here, and its full form travels in the pax record.
    std::memcpy(block.data() + kNameOffset, name.data(), std::min(name.size(), kNameSize));
    PutOctal(block.data() + kModeOffset, kIdSize, mode);
    PutOctal(block.data() + kUidOffset, kIdSize, 0);
    PutOctal(block.data() + kGidOffset, kIdSize, 0);
    // A larger size is stored as the field's maximum; the pax "size" record from WriteHeader holds
    // the real one.
    PutOctal(block.data() + kSizeOffset, kNumberSize, std::min(size, kMaxOctal11));
    // Times before the epoch become 0, as a negative number would turn into a huge one when made
    // unsigned.
    PutOctal(block.data() + kMtimeOffset, kNumberSize,
             static_cast<std::uint64_t>(std::clamp<std::int64_t>(mtime, 0, static_cast<std::int64_t>(kMaxOctal11))));
    block[kTypeOffset] = type;
    std::memcpy(block.data() + kMagicOffset, "ustar\0", 6);
    std::memcpy(block.data() + kVersionOffset, "00", 2);
    PutOctal(block.data() + kDevMajorOffset, kIdSize, 0);
    PutOctal(block.data() + kDevMinorOffset, kIdSize, 0);
    // The checksum is taken with its own field as blanks: six octal digits, NUL, blank.
    std::memset(block.data() + kChecksumOffset, ' ', kChecksumSize);
    std::uint32_t sum = 0;
    for (const char c : block) {
        // Bytes are summed as unsigned. The sum is at most 512 * 255 = 130560, octal 377000, so
        // six digits suffice.
        sum += static_cast<unsigned char>(c);
    }
    PutOctal(block.data() + kChecksumOffset, 7, sum);
    block[kChecksumOffset + 7] = ' ';
    WriteAll(block.data(), block.size());
}

void TarWriter::WriteHeader(std::string_view name, std::uint32_t mode, std::int64_t mtime, std::uint64_t size) {
    std::string records;
    if (name.size() > kNameSize || !IsASCII(name)) {
        records += PaxRecord("path", name);
    }
    if (size > kMaxOctal11) {
        records += PaxRecord("size", std::to_string(size));
    }
    // The extended header applies to the member that follows it, so its block, records and padding
    // must come before the ordinary header.
    if (!records.empty()) {
        // The prefix is 13 bytes long, so 87 bytes of the name bring the whole to at most 100.
        std::string pax_name = "PaxHeaders.0/" + std::string(name.substr(0, kNameSize - 13));
        WriteBlock(pax_name, 'x', 0644, mtime, records.size());
        WriteAll(records.data(), records.size());
        Pad(records.size());
    }
    WriteBlock(name, '0', mode, mtime, size);
}

std::uint64_t TarWriter::CopyContent(int source_fd, std::uint64_t size) {
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint64_t left = size;
    while (left > 0) {
        // Asking for no more than is left keeps bytes appended to the source later out of the
        // archive.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const ssize_t n = ::read(source_fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            throw TarWriteError(std::string("read: ") + std::strerror(error), "read", "a member", error);
        }
        if (n == 0) {
            break;
        }
        WriteAll(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    // Kept now because the loop below counts left down to 0. A declared size of 16 with a source
    // of 10 bytes returns 6.
    const std::uint64_t filled = left;
    // The buffer still holds content from earlier reads, which would otherwise end up in the
    // filler.
    std::fill(buffer.begin(), buffer.end(), '\0');
    while (left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        WriteAll(buffer.data(), chunk);
        left -= chunk;
    }
    // The padding follows the declared size, which is what was written, not the number of bytes
    // the source supplied.
    Pad(size);
    return filled;
}

void TarWriter::Finish() {
    static const std::array<char, 2 * kBlockSize> zeros{};
    WriteAll(zeros.data(), zeros.size());
}

} // namespace server::api::bugreport
