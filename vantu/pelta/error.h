#pragma once

// Errors of the analysis server's dataset reader. Every failure of a read is
// an `Error` (the one general error value callers catch and whose text they
// pass on); the subclasses let callers and tests tell the kinds apart:
//
//   IoError              opening, stat or reading the file failed
//     UnexpectedEofError   the file or a compressed stream ended before the
//                          bytes a read needs
//   DecodeError          compressed data or UTF-8 text that cannot be decoded
//   JsonError            a JSON document that does not fit the record read
//                        from it; the text ends with " at line L column C"
//   PeltaFormatError     a block a record reader needs is absent, or decodes
//                        to another element type
//
// Plain `Error` carries the reader's fixed message texts ("Unhandled
// compression type: 3", "Encountered a bad Nimbal file -- ...") and the
// checks of sizes, offsets and indices read from a file.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vantu::pelta {

/// Base of every error of the dataset reader.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

/// A failing system call on the dataset file; the text names the path and
/// the system's reason.
class IoError : public Error {
public:
    using Error::Error;
};

/// The data ended before a read had all the bytes it needs. The text starts
/// with "unexpected end of file".
class UnexpectedEofError : public IoError {
public:
    explicit UnexpectedEofError(const std::string& detail) : IoError("unexpected end of file: " + detail) {}
};

/// Compressed data (gzip, BGZF) or a text field that cannot be decoded.
class DecodeError : public Error {
public:
    using Error::Error;
};

/// A JSON document that is malformed or does not fit the record read from
/// it. The text is the reason followed by " at line L column C".
class JsonError : public Error {
public:
    JsonError(const std::string& reason, std::size_t line, std::size_t column)
        : Error(reason + " at line " + std::to_string(line) + " column " + std::to_string(column)), my_line(line),
          my_column(column) {}

    /// One-based line at which reading stopped.
    std::size_t line() const noexcept { return my_line; }
    /// Column (bytes into the line) at which reading stopped.
    std::size_t column() const noexcept { return my_column; }

private:
    std::size_t my_line;
    std::size_t my_column;
};

/// A record reader could not use one of the record's blocks. `field()` is
/// the reader's own lower-case name of the block ("csr_pointers").
class PeltaFormatError : public Error {
public:
    enum class Variant { UnexpectedFieldFormat, MissingField };

    /// The block decodes to another element type than the reader expects.
    static PeltaFormatError unexpected_field_format(std::string field) {
        return PeltaFormatError(Variant::UnexpectedFieldFormat, std::move(field));
    }
    /// The record has no descriptor for the block.
    static PeltaFormatError missing_field(std::string field) {
        return PeltaFormatError(Variant::MissingField, std::move(field));
    }

    Variant variant() const noexcept { return my_variant; }
    const std::string& field() const noexcept { return my_field; }

    /// The variant name and its member, e.g. `MissingField { field: "csr_values" }`.
    std::string debug_string() const {
        return std::string(my_variant == Variant::MissingField ? "MissingField" : "UnexpectedFieldFormat") +
               " { field: \"" + my_field + "\" }";
    }

private:
    PeltaFormatError(Variant variant, std::string field)
        : Error(
              (variant == Variant::MissingField ? "Expected but missing field: " : "Unexpected member structure for ") +
              field),
          my_variant(variant), my_field(std::move(field)) {}

    Variant my_variant;
    std::string my_field;
};

} // namespace vantu::pelta
