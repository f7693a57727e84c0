#pragma once

#include "peltakit/error/peltakit_error.h"

// Comma-separated values as the dataset library reads and writes them.
//
// Reading (Reader, ReadAll):
//   - the separator is a comma; rows may have different numbers of cells;
//   - a row ends at a line feed; a carriage return right before the line
//     feed (or at the very end of the text) belongs to the line end;
//   - empty lines are skipped, so no row is ever empty (a line holding only
//     "," is a row of two empty cells);
//   - a cell that starts with a double quote is quoted: it runs to the next
//     lone double quote, may hold commas and line breaks, and a doubled
//     double quote inside it stands for one (CR LF inside it reads as LF);
//   - the reader is strict: a double quote inside an unquoted cell, any
//     character other than a comma or a line end after a closing quote, and
//     a quoted cell that is never closed all make the text unreadable
//     (CsvError with the line and column of the fault).
//   Cells are taken as they stand: no white space is trimmed. A UTF-8
//   byte-order mark at the very start of the text (as spreadsheet programs
//   write it) is not part of the first cell.
//
// Writing (Writer, AppendRow, FormatRow):
//   - comma separator and a line feed after every row, no byte-order mark;
//   - a cell is quoted when it holds a comma, a double quote, a carriage
//     return or a line feed, when it begins with white space (Unicode), or
//     when it is exactly a backslash and a full stop; inner double quotes are
//     doubled; an empty cell is written as nothing.

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::util::csv {

/// The text is not readable as CSV. The message is
/// "CSV parse error on line %d, column %d: %s"; line and column (both
/// counted from 1, the column in bytes) are those of the offending byte.
class CsvError : public peltakit::PeltakitError {
public:
    CsvError(std::size_t line, std::size_t column, const std::string& reason);
    std::size_t line() const noexcept { return my_line; }
    std::size_t column() const noexcept { return my_column; }

private:
    std::size_t my_line;
    std::size_t my_column;
};

/// Reads rows one at a time from text held in memory.
class Reader {
public:
    /// The view is stored: `text` must outlive the reader.
    explicit Reader(std::string_view text) noexcept;

    /// Reads the next row into `row` (its old contents are replaced). Returns
    /// false, leaving `row` empty, when no row is left. Throws CsvError.
    bool ReadRow(std::vector<std::string>& row);

    /// Line (from 1) on which the row last read starts.
    std::size_t RowLine() const noexcept { return my_row_line; }

private:
    std::string_view my_text;
    std::size_t my_pos = 0;
    std::size_t my_line = 1;       // line of my_pos
    std::size_t my_line_start = 0; // offset of the first byte of that line
    std::size_t my_row_line = 0;
};

/// Every row of `text`. Throws CsvError.
std::vector<std::vector<std::string>> ReadAll(std::string_view text);

/// True when `cell` must be quoted on writing.
bool CellNeedsQuotes(std::string_view cell) noexcept;

/// Appends one row, ended by a line feed, to `out`.
void AppendRow(std::string& out, std::span<const std::string> cells);
void AppendRow(std::string& out, std::span<const std::string_view> cells);
void AppendRow(std::string& out, std::initializer_list<std::string_view> cells);

/// One row as text, ended by a line feed.
std::string FormatRow(std::span<const std::string> cells);
std::string FormatRow(std::initializer_list<std::string_view> cells);

/// Writes rows to a stream through a buffer of `kBufferSize` bytes.
/// Call Flush() at the end: it writes what is left and reports a failed
/// stream. The stream must outlive the writer; rows still buffered when the
/// writer is destroyed without Flush() are lost.
class Writer {
public:
    /// Bytes collected before they are handed to the stream.
    static constexpr std::size_t kBufferSize = 4096;

    explicit Writer(std::ostream& out) : my_out(out) { my_buffer.reserve(2 * kBufferSize); }

    /// Throws std::runtime_error ("CSV write failed") when the stream fails.
    void WriteRow(std::span<const std::string> cells);
    void WriteRow(std::span<const std::string_view> cells);
    void WriteRow(std::initializer_list<std::string_view> cells);

    /// Hands every buffered byte to the stream and flushes it. Throws
    /// std::runtime_error ("CSV write failed") when the stream fails.
    void Flush();

private:
    void Spill(bool force);

    std::ostream& my_out;
    std::string my_buffer;
};

} // namespace peltakit::util::csv
