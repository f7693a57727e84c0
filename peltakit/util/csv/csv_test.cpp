/*
 * Tests the CSV reader, the writer and the white-space helpers, partly through tables of input and
 * expected result. The reading tests compare parsed rows, the position of a fault and the line on
 * which a row starts. The writing tests check the exact bytes of a row, then send rows through a
 * buffered writer and back through the reader.
 */
#include "peltakit/util/csv/csv.h"
#include "peltakit/util/csv/white_space.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace peltakit::util::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvRead, RowsOfVaryingLength) {
    struct Case {
        std::string_view name, text;
        Rows rows;
    };
    // The byte-order mark stands in a literal of its own because a hex escape takes in every hex
    // digit that follows: the a of the first cell would otherwise join \xBF.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only line ends", "\n\r\n\n", {}},
        {"varying lengths", "a,b,c\nd\n\ne,\n", {{"a", "b", "c"}, {"d"}, {"e", ""}}},
        {"no final line feed", "a,b", {{"a", "b"}}},
        {"crlf line ends", "a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},
        {"final carriage return", "a\r", {{"a"}}},
        {"inner carriage return kept", "a\rb,c", {{"a\rb", "c"}}},
        {"lone comma", ",", {{"", ""}}},
        {"spaces are a cell", "  \n", {{"  "}}},
        {"quoted cells", "\"a,b\",\"say \"\"hi\"\"\",\"\"\n", {{"a,b", "say \"hi\"", ""}}},
        {"quoted line breaks", "\"x\ny\",\"p\r\nq\"\nz", {{"x\ny", "p\nq"}, {"z"}}},
        {"quoted then crlf", "\"a\"\r\nb", {{"a"}, {"b"}}},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "a,b\n",
         {{"a", "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadAll(c.text), c.rows);
    }
}

TEST(CsvRead, StrayQuotesMakeTheTextUnreadable) {
    struct Case {
        std::string_view text, message;
        std::size_t line, column;
    };
    const Case cases[] = {
        {"ab\"c", "stray quote in an unquoted cell", 1, 3},
        {"x\nab, \"c\"", "stray quote in an unquoted cell", 2, 5},
        {"\"ab\"c", "unexpected character after the closing quote", 1, 5},
        {"\"a\nb", "quoted cell is not closed", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ReadAll(c.text);
            ADD_FAILURE() << "no error";
        } catch (const CsvError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
        }
    }
    testsupport::expect_error_exact<CsvError>([] { ReadAll("a\"b"); },
                                              "CSV parse error on line 1, column 2: stray quote in an unquoted cell");
}

TEST(CsvRead, ReportsRowLines) {
    Reader reader("a\n\n\"b\nc\"\nd");
    std::vector<std::string> row;
    std::vector<std::size_t> lines;
    while (reader.ReadRow(row)) {
        lines.push_back(reader.RowLine());
    }
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3, 5}));
    EXPECT_TRUE(row.empty());
}

TEST(CsvWrite, QuotesOnlyWhereNeeded) {
    struct Case {
        std::string_view cell, written;
    };
    // The bytes C2 A0 decode to U+00A0 and E3 80 80 to U+3000, both white space, while C3 A9 is
    // the letter U+00E9.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r", "\"cr\r\""},
        {" lead", "\" lead\""},
        {"\tlead", "\"\tlead\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
        {"\xE3\x80\x80ideographic", "\"\xE3\x80\x80ideographic\""},
        {"trail ", "trail "},
        {"\\.", "\"\\.\""},
        {"\\.x", "\\.x"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(FormatRow({c.cell}), std::string(c.written) + "\n");
    }
    EXPECT_EQ(FormatRow({"a", "", "b"}), "a,,b\n");
}

TEST(CsvWrite, RoundTripsThroughTheReader) {
    const Rows rows = {{"Barcode", "label, with comma"}, {"AAAC-1", "\"quoted\""}, {" x", "multi\nline", ""}};
    std::ostringstream out;
    Writer writer(out);
    for (const auto& row : rows) {
        writer.WriteRow(row);
    }
    // Enough rows to pass the buffer size several times.
    for (int i = 0; i < 2000; ++i) {
        // The temporary string lives until the end of the full expression, so the view of it stays
        // valid throughout the call. The 2000 rows come to 16890 bytes, just over four buffers of
        // 4096.
        writer.WriteRow({"row", std::to_string(i)});
    }
    writer.Flush();
    const Rows back = ReadAll(out.str());
    ASSERT_EQ(back.size(), rows.size() + 2000);
    EXPECT_EQ(Rows(back.begin(), back.begin() + 3), rows);
    EXPECT_EQ(back.back(), (std::vector<std::string>{"row", "1999"}));
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(TrimWhiteSpace(" \t\xC2\xA0"
                             "ab c\xE2\x80\x83\r\n"),
              "ab c");
    EXPECT_EQ(TrimWhiteSpace("   "), "");
    EXPECT_EQ(TrimWhiteSpace("\xC2"), "\xC2");          // a broken sequence is no white space
    // U+200B comes right after U+200A, the end of the white-space range that starts at U+2000.
    EXPECT_FALSE(StartsWithWhiteSpace("\xE2\x80\x8B")); // zero-width space is not white space
}

} // namespace
} // namespace peltakit::util::csv
