#pragma once

#include "peltakit/error/peltakit_error.h"

#include "peltakit/codec/codec_error.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace peltakit::peltaio {

/// The first section of a container does not verify against the section
/// signing key (or its header chain is not one this system wrote). Carries
/// header 0's "mode". The server answers it with 401 "File format unknown.".
class FileSequenceError : public peltakit::PeltakitError {
public:
    explicit FileSequenceError(std::int64_t mode)
        : peltakit::PeltakitError("FileSequenceError: " + std::to_string(mode)), my_mode(mode) {}
    std::int64_t mode() const noexcept { return my_mode; }

private:
    std::int64_t my_mode;
};

/// A block or record whose kind, compression or layout this system does not
/// know. The text is "Unrecognized format error: " followed by the message.
class UnrecognizedFormatError : public peltakit::PeltakitError {
public:
    explicit UnrecognizedFormatError(const std::string& message)
        : peltakit::PeltakitError("Unrecognized format error: " + message), my_message(message) {}
    /// The message without the "Unrecognized format error: " prefix.
    const std::string& message() const noexcept { return my_message; }

private:
    std::string my_message;
};

/// A dataset older than the oldest version a component accepts. The server
/// answers it with 415 and its text.
class OldFileVersionError : public peltakit::PeltakitError {
public:
    OldFileVersionError(const std::string& format_version, const std::string& required_format_version)
        : peltakit::PeltakitError("This file is from version " + format_version +
                                  ".  This program will only run on version " + required_format_version + " or later."),
          my_format_version(format_version), my_required_format_version(required_format_version) {}
    const std::string& format_version() const noexcept { return my_format_version; }
    const std::string& required_format_version() const noexcept { return my_required_format_version; }

private:
    std::string my_format_version;
    std::string my_required_format_version;
};

/// A failure with one of the container's fixed texts: an operation used the
/// wrong way ("raw copy start after end", "Seek: invalid whence",
/// "not implemented -- subclass must impl", "Header longer than allocated
/// space", ...). The text is the message itself.
class PeltaError : public peltakit::PeltakitError {
public:
    explicit PeltaError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A system call on a container file failed. The text is
/// "<operation> <path>: <reason>", the reason from errno.
class PeltaIoError : public peltakit::PeltakitError {
public:
    PeltaIoError(const std::string& operation, const std::string& path, int error_number);
    PeltaIoError(const std::string& operation, const std::string& path, const std::string& reason);
    /// errno of the failed call; 0 when the failure did not come from one.
    int error_number() const noexcept { return my_error_number; }

private:
    int my_error_number;
};

/// The file ended before what an operation needed: a header text with no
/// terminating NUL byte, a copy that runs past the end. The text starts with
/// "unexpected end of file: ".
class EndOfFileError : public peltakit::PeltakitError {
public:
    explicit EndOfFileError(const std::string& detail, std::int64_t count = 0)
        : peltakit::PeltakitError("unexpected end of file: " + detail), my_count(count) {}
    /// Bytes the operation had delivered when the file ended.
    std::int64_t count() const noexcept { return my_count; }

private:
    std::int64_t my_count;
};

/// Block data shorter than its descriptor says ("unexpected end of data: ..."),
/// whether raw, gzip or BGZF. The same type the codecs throw.
using UnexpectedEndOfDataError = codec::TruncatedDataError;

/// A block descriptor, BGZF index or range that cannot be right: negative or
/// overflowing sizes, ranges outside the block or the file, index entries
/// that point nowhere. Everything read from a file is checked before use and
/// fails with this rather than reading out of bounds.
class InvalidBlockError : public peltakit::PeltakitError {
public:
    explicit InvalidBlockError(const std::string& message) : peltakit::PeltakitError("invalid block: " + message) {}
};

/// Text read from a container that is not the JSON it must be: a header, a
/// block descriptor, a section head, a JSON-object block. The text says what
/// was being read and why it failed.
class PeltaFormatError : public peltakit::PeltakitError {
public:
    explicit PeltaFormatError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A container cannot be written: "Pelta Write Error: Cannot write to %s:\n%s"
/// with the output path and the message.
class PeltaWriteError : public peltakit::PeltakitError {
public:
    PeltaWriteError(const std::string& path, const std::string& message)
        : peltakit::PeltakitError("Pelta Write Error: Cannot write to " + path + ":\n" + message), my_path(path),
          my_message(message) {}
    const std::string& path() const noexcept { return my_path; }
    const std::string& message() const noexcept { return my_message; }

private:
    std::string my_path;
    std::string my_message;
};

/// A block of a record cannot be written: "Pelta Block Write Error: Cannot
/// write %s:%s block (uuid %s):\n%s" with the record name, the block name,
/// the record UUID and the message. Raised by record writers.
class BlockWriteError : public peltakit::PeltakitError {
public:
    BlockWriteError(const std::string& name, const std::string& uuid, const std::string& block,
                    const std::string& message)
        : peltakit::PeltakitError("Pelta Block Write Error: Cannot write " + name + ":" + block + " block (uuid " +
                                  uuid + "):\n" + message),
          my_name(name), my_uuid(uuid), my_block(block), my_message(message) {}
    const std::string& name() const noexcept { return my_name; }
    const std::string& uuid() const noexcept { return my_uuid; }
    const std::string& block() const noexcept { return my_block; }
    const std::string& message() const noexcept { return my_message; }

private:
    std::string my_name;
    std::string my_uuid;
    std::string my_block;
    std::string my_message;
};

} // namespace peltakit::peltaio
