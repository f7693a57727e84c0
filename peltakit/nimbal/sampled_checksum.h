#pragma once

#include "peltakit/error/peltakit_error.h"

/// The sampled file checksum: identifies a linked file (an immune-repertoire
/// dataset, a tissue image) in constant time, whatever its size.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace peltakit::nimbal {

/// Files below this size (128 KiB) are hashed whole.
constexpr std::int64_t kChecksumWholeFileLimit = 131072;
/// Larger files are hashed through three samples of this size (16 KiB): at
/// offset 0, at half the size and at the size minus 16 KiB.
constexpr std::int64_t kChecksumSampleSize = 16384;

/// A file that could not be opened, measured or read: "<operation> <path>:
/// <reason>", the reason from errno (or "unexpected end of file").
class ChecksumIoError : public peltakit::PeltakitError {
public:
    explicit ChecksumIoError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// "could not calculate checksum for file %q: %s" with the path and the
/// cause's text; the cause is kept for inspection.
class FileChecksumIncalculable : public peltakit::PeltakitError {
public:
    FileChecksumIncalculable(std::string path, std::exception_ptr cause, const std::string& cause_text);
    const std::string& Path() const noexcept { return my_path; }
    /// The failure that stopped the checksum.
    const std::exception_ptr& Err() const noexcept { return my_err; }

private:
    std::string my_path;
    std::exception_ptr my_err;
};

/// "checksum mismatch for file %q: expected %q, got %q".
class FileChecksumMismatch : public peltakit::PeltakitError {
public:
    FileChecksumMismatch(std::string path, std::string expected, std::string actual);
    const std::string& Path() const noexcept { return my_path; }
    const std::string& Expected() const noexcept { return my_expected; }
    const std::string& Actual() const noexcept { return my_actual; }

private:
    std::string my_path;
    std::string my_expected;
    std::string my_actual;
};

/// The sampled checksum of the file at `path`, 32 lower-case hexadecimal
/// digits: MurmurHash3 x64 128 (seed 0) of the whole file when it is below
/// 128 KiB, else of its three 16 KiB samples concatenated; h1 then h2 as
/// big-endian bytes, the first of them overwritten by the file size as an
/// unsigned LEB128 number. The file is closed on every path.
/// @throws ChecksumIoError when the file cannot be opened, measured or read.
std::string SampledFileChecksum(const std::string& path);

} // namespace peltakit::nimbal
