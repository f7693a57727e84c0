#pragma once

#include "peltakit/error/peltakit_error.h"

// Records of an Axon Text File: tab-separated fields with CSV quoting.
//   - a field that begins with a double quote runs to the closing quote,
//     which must be followed by a tab or the line end; a doubled quote
//     inside stands for one, and the field may span lines;
//   - a quote inside an unquoted field, or a lone quote inside a quoted one,
//     is a read error (AtfReadError);
//   - a carriage return before a line feed is dropped, empty lines are
//     skipped, leading spaces are kept; records may have any field count.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::gpr {

/// The text is not readable as tab-separated records; not client-facing.
class AtfReadError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

/// Reads records one at a time from text held in memory.
class AtfReader {
public:
    /// The view is stored: `text` must outlive the reader.
    explicit AtfReader(std::string_view text) noexcept : my_text(text) {}

    /// Reads the next record into `fields`; false at the end of the text.
    /// @throws AtfReadError on a quoting fault.
    bool Next(std::vector<std::string>& fields);

private:
    [[noreturn]] void Fail(const char* reason) const;

    std::string_view my_text;
    std::size_t my_pos = 0;
    std::size_t my_line = 1;
};

/// `text` quoted as a double-quoted string with backslash escapes, as the
/// layout readers' messages print names.
std::string QuoteText(std::string_view text);

/// `text` without leading and trailing ASCII or Unicode white space.
std::string_view TrimSpace(std::string_view text) noexcept;

/// The pieces of `text` between occurrences of `separator` (one piece when
/// it does not occur; an empty text gives one empty piece).
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

/// The whole text as a decimal integer (optional sign, no white space).
/// @throws NumberFormatError.
long long ParseInteger(std::string_view text);
/// The whole text as a decimal number rounded once, straight to the nearest
/// 32-bit float. @throws NumberFormatError.
float ParseFloat32(std::string_view text);
/// The same as ParseInteger without throwing; false when it does not convert.
bool TryParseInteger(std::string_view text, long long& out) noexcept;

} // namespace peltakit::gpr
