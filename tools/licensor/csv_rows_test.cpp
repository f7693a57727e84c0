/*
 * Checks ReadCsvRows on small literal texts: the accepted forms by their full rows, the refused
 * ones by their exact message.
 */
#include "tools/licensor/csv_rows.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace tools::licensor {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(ReadCsvRows, Fields) {
    EXPECT_EQ(ReadCsvRows("a,b,c\nd,e,f\n"), (Rows{{"a", "b", "c"}, {"d", "e", "f"}}));
    // Covers "\r\n" line ends, a skipped empty line, an empty middle field and a last row without
    // a line end.
    EXPECT_EQ(ReadCsvRows("a,b,c\r\n\r\nd,,f"), (Rows{{"a", "b", "c"}, {"d", "", "f"}}));
    EXPECT_EQ(ReadCsvRows("\"x, y\",\"say \"\"hi\"\"\",\"two\nlines\"\n"),
              (Rows{{"x, y", "say \"hi\"", "two\nlines"}}));
    EXPECT_EQ(ReadCsvRows(""), Rows{});
}

TEST(ReadCsvRows, Errors) {
    testsupport::expect_error_exact<CsvError>([] { ReadCsvRows("a,b,c\nd,e\n"); },
                                              "record on line 2: wrong number of fields");
    testsupport::expect_error_exact<CsvError>([] { ReadCsvRows("a,\"b\nc"); },
                                              "record on line 1: extraneous or missing \" in quoted-field");
    testsupport::expect_error_exact<CsvError>([] { ReadCsvRows("a,b\"c\n"); },
                                              "record on line 1: bare \" in non-quoted-field");
}

} // namespace
} // namespace tools::licensor
