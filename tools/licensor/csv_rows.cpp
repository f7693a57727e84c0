/*
 * Splits comma-separated text into rows in a single pass with one index. The outer loop handles
 * one row per turn and the inner loop one field per turn, with separate branches for quoted and
 * bare fields; both branches stop at the delimiter, which the code after them consumes. The line
 * counter serves only the error messages, and the first error discards all rows.
 */
#include "tools/licensor/csv_rows.h"

namespace tools::licensor {

namespace {

std::string LineText(std::size_t line) { return "record on line " + std::to_string(line); }

} // namespace

std::vector<std::vector<std::string>> ReadCsvRows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        // Skip empty lines.
        if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            i += text[i] == '\n' ? 1 : 2;
            ++line;
            continue;
        }
        // Remembers where the row starts, because a quoted field may contain line ends and move
        // `line` on. Errors name this first line.
        const std::size_t row_line = line;
        std::vector<std::string> row;
        std::string field;
        bool row_done = false;
        while (!row_done) {
            field.clear();
            if (i < text.size() && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= text.size()) {
                        throw CsvError(LineText(row_line) + ": extraneous or missing \" in quoted-field");
                    }
                    const char c = text[i++];
                    if (c == '"') {
                        // Inside quotes, two quotes in a row give one and the field goes on; a
                        // single quote closes it. So "say ""hi""" reads as say "hi".
                        if (i < text.size() && text[i] == '"') {
                            field.push_back('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') {
                        ++line;
                    }
                    field.push_back(c);
                }
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    throw CsvError(LineText(row_line) + ": extraneous or missing \" in quoted-field");
                }
            } else {
                // A "\r" ends a bare field only when "\n" follows; otherwise it is kept as data.
                while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
                       !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                    if (text[i] == '"') {
                        throw CsvError(LineText(row_line) + ": bare \" in non-quoted-field");
                    }
                    field.push_back(text[i++]);
                }
            }
            row.push_back(field);
            // After a comma another field always follows, even at the end of the text: "a," gives
            // "a" and an empty field.
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == '\r') {
                ++i;
            }
            if (i < text.size() && text[i] == '\n') {
                ++i;
                ++line;
            }
            row_done = true;
        }
        // The first row sets the width for all later ones.
        if (!rows.empty() && row.size() != rows.front().size()) {
            throw CsvError(LineText(row_line) + ": wrong number of fields");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace tools::licensor
