/*
 * Parses CSV text row by row and formats rows back into CSV, either as strings or through a
 * buffered stream writer. Reader keeps its position and line count between ReadRow calls, so rows
 * come out in text order and errors can name a line and column. On the writing side every row
 * passes through AppendCells and AppendCell, which share one quoting rule. Writer collects rows in
 * a buffer that Spill hands to the stream, so Flush must follow the last row for the remainder to
 * be written.
 */
#include "peltakit/util/csv/csv.h"

#include "peltakit/util/csv/white_space.h"

namespace peltakit::util::csv {

CsvError::CsvError(std::size_t line, std::size_t column, const std::string& reason)
    : peltakit::PeltakitError("CSV parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
                              ": " + reason),
      my_line(line), my_column(column) {}

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
} // namespace

// A leading byte order mark is stepped over; otherwise it would become part of the first cell, or
// make an opening quote there look stray.
Reader::Reader(std::string_view text) noexcept : my_text(text) {
    if (my_text.starts_with(kByteOrderMark)) {
        my_pos = kByteOrderMark.size();
    }
}

// Replaces `row` with the next row's cells and returns false, with `row` empty, once no text is
// left. The work is done on a local index, and my_pos moves on only when the row is complete.
bool Reader::ReadRow(std::vector<std::string>& row) {
    row.clear();
    const std::string_view text = my_text;
    const std::size_t n = text.size();

    // Takes the index of the "\n" itself; the next line starts one past it, and columns are
    // counted from there.
    auto newline_at = [&](std::size_t i) {
        my_line += 1;
        my_line_start = i + 1;
    };
    auto fail = [&](std::size_t at, const std::string& reason) -> void {
        // Columns are counted in bytes and start at 1, so a fault at the first byte of a line is
        // column 1.
        throw CsvError(my_line, at - my_line_start + 1, reason);
    };

    // Skip empty lines: "\n", "\r\n", or a lone "\r" at the very end.
    while (my_pos < n) {
        if (text[my_pos] == '\n') {
            newline_at(my_pos);
            my_pos += 1;
        } else if (text[my_pos] == '\r' && (my_pos + 1 == n || text[my_pos + 1] == '\n')) {
            // Only the "\r" is consumed; a "\n" after it is handled on the next turn, so the line
            // is counted once.
            my_pos += 1;
        } else {
            break;
        }
    }
    if (my_pos >= n) {
        return false;
    }
    // Taken after the blank lines and before any cell is read, because a quoted cell with line
    // breaks moves my_line further.
    my_row_line = my_line;

    std::size_t i = my_pos;
    // Each turn reads one cell. After a comma the loop runs again even at the end of the text, so
    // "a," gives two cells, the second one empty.
    while (true) {
        std::string cell;
        if (i < n && text[i] == '"') {
            // Quoted cell.
            ++i;
            while (true) {
                if (i >= n) {
                    // This throws, so the read of text[i] below is never reached past the end. The
                    // position reported is the end of the text, not the opening quote.
                    fail(i, "quoted cell is not closed");
                }
                const char c = text[i];
                if (c == '"') {
                    // A doubled quote stands for one quote and does not close the cell.
                    if (i + 1 < n && text[i + 1] == '"') {
                        cell.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                // A line end of "\r\n" inside quotes is stored as "\n"; a "\r" on its own falls
                // through and is kept.
                if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
                    cell.push_back('\n');
                    newline_at(i + 1);
                    i += 2;
                    continue;
                }
                // The break belongs to the cell, but the line still has to be counted for later
                // error positions.
                if (c == '\n') {
                    newline_at(i);
                }
                cell.push_back(c);
                ++i;
            }
            // After the closing quote: a separator or the end of the line.
            if (i < n && text[i] != ',' && text[i] != '\n' &&
                !(text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n'))) {
                fail(i, "unexpected character after the closing quote of a quoted cell");
            }
        } else {
            const std::size_t start = i;
            while (i < n && text[i] != ',' && text[i] != '\n') {
                // A quote is accepted only as the first character of a cell, so even a space in
                // front of it leads here.
                if (text[i] == '"') {
                    fail(i, "stray quote in an unquoted cell");
                }
                ++i;
            }
            std::size_t end = i;
            // A carriage return right before the line end is not part of the cell.
            if (end > start && text[end - 1] == '\r' && (i == n || text[i] == '\n')) {
                --end;
            }
            cell.assign(text.substr(start, end - start));
        }
        row.push_back(std::move(cell));

        if (i < n && text[i] == ',') {
            ++i;
            continue;
        }
        // Only a quoted cell can stop at a "\r"; the unquoted scan runs on to a comma, a "\n" or
        // the end.
        if (i < n && text[i] == '\r') {
            ++i; // part of the line end, checked above
        }
        if (i < n && text[i] == '\n') {
            newline_at(i);
            ++i;
        }
        break;
    }
    my_pos = i;
    return true;
}

std::vector<std::vector<std::string>> ReadAll(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    Reader reader(text);
    std::vector<std::string> row;
    while (reader.ReadRow(row)) {
        // Moving from `row` is fine because ReadRow clears it before use. Rows keep their own cell
        // counts; no common width is enforced.
        rows.push_back(std::move(row));
    }
    return rows;
}

bool CellNeedsQuotes(std::string_view cell) noexcept {
    if (cell.empty()) {
        return false;
    }
    // Unquoted, a line of just these two characters can be taken by PostgreSQL's COPY as the end
    // of the data.
    if (cell == "\\.") {
        return true;
    }
    // Left bare, a comma or line break would split the cell and a quote would be rejected by
    // ReadRow.
    if (cell.find_first_of(",\"\r\n") != std::string_view::npos) {
        return true;
    }
    return StartsWithWhiteSpace(cell);
}

namespace {

void AppendCell(std::string& out, std::string_view cell) {
    if (!CellNeedsQuotes(cell)) {
        out.append(cell);
        return;
    }
    out.push_back('"');
    // Quotes inside are doubled, so a"b is written as "a""b".
    for (char c : cell) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

template <class Cells_>
void AppendCells(std::string& out, const Cells_& cells) {
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        AppendCell(out, cell);
    }
    // Rows end in a plain "\n" on every platform, and the strings from FormatRow include it.
    out.push_back('\n');
}

} // namespace

void AppendRow(std::string& out, std::span<const std::string> cells) { AppendCells(out, cells); }
void AppendRow(std::string& out, std::span<const std::string_view> cells) { AppendCells(out, cells); }
void AppendRow(std::string& out, std::initializer_list<std::string_view> cells) { AppendCells(out, cells); }

std::string FormatRow(std::span<const std::string> cells) {
    std::string out;
    AppendCells(out, cells);
    return out;
}

std::string FormatRow(std::initializer_list<std::string_view> cells) {
    std::string out;
    AppendCells(out, cells);
    return out;
}

void Writer::WriteRow(std::span<const std::string> cells) {
    AppendCells(my_buffer, cells);
    // Without force the row may stay in the buffer, so a stream failure can surface at a later row
    // or in Flush.
    Spill(false);
}

void Writer::WriteRow(std::span<const std::string_view> cells) {
    AppendCells(my_buffer, cells);
    Spill(false);
}

void Writer::WriteRow(std::initializer_list<std::string_view> cells) {
    AppendCells(my_buffer, cells);
    Spill(false);
}

void Writer::Flush() {
    // The buffer has to reach the stream before the stream is flushed; the check after that also
    // catches a failure of the flush itself.
    Spill(true);
    my_out.flush();
    if (!my_out) {
        throw std::runtime_error("CSV write failed");
    }
}

void Writer::Spill(bool force) {
    // The size is tested after a whole row was added, so the buffer can grow past kBufferSize by
    // part of a row, and no row is split between two writes.
    if (my_buffer.empty() || (!force && my_buffer.size() < kBufferSize)) {
        return;
    }
    my_out.write(my_buffer.data(), static_cast<std::streamsize>(my_buffer.size()));
    my_buffer.clear();
    if (!my_out) {
        throw std::runtime_error("CSV write failed");
    }
}

} // namespace peltakit::util::csv
