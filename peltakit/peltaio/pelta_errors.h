#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace peltakit::peltaio {

/// The first section of a container does not verify against the section
/// signing key (or its header chain is not one this system wrote). Carries
/// header 0's "mode". The server answers it with 401 "File format unknown.".
class FileSequenceError : public std::runtime_error {
public:
    explicit FileSequenceError(std::int64_t mode)
        : std::runtime_error("FileSequenceError: " + std::to_string(mode)), my_mode(mode) {}
    std::int64_t mode() const noexcept { return my_mode; }

private:
    std::int64_t my_mode;
};

/// A block or record whose kind, compression or layout this system does not
/// know. The text is "Unrecognized format error: " followed by the message.
class UnrecognizedFormatError : public std::runtime_error {
public:
    explicit UnrecognizedFormatError(const std::string& message)
        : std::runtime_error("Unrecognized format error: " + message), my_message(message) {}
    /// The message without the "Unrecognized format error: " prefix.
    const std::string& message() const noexcept { return my_message; }

private:
    std::string my_message;
};

/// A dataset older than the oldest version a component accepts. The server
/// answers it with 415 and its text.
class OldFileVersionError : public std::runtime_error {
public:
    OldFileVersionError(const std::string& format_version, const std::string& required_format_version)
        : std::runtime_error("This file is from version " + format_version +
                             ".  This program will only run on version " + required_format_version +
                             " or later."),
          my_format_version(format_version), my_required_format_version(required_format_version) {}
    const std::string& format_version() const noexcept { return my_format_version; }
    const std::string& required_format_version() const noexcept { return my_required_format_version; }

private:
    std::string my_format_version;
    std::string my_required_format_version;
};

} // namespace peltakit::peltaio
