/*
 * Exercises the two text steps of the output relay without a process or pipe: finding the
 * announced port in a line, and cutting a byte stream into lines. Split plays the relay's part,
 * with one Feed per read and a Finish at the end of the stream, so the expected lists show that
 * read boundaries leave no trace in the lines.
 */
#include "server/vantuproto/output_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::vantuproto {
namespace {

TEST(ParsePortLine, Cases) {
    struct Case {
        std::string line;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"VANTU_PORT:50123", 50123},
        {"xxVANTU_PORT:7yy", 7},
        {"VANTU_PORT:", std::nullopt},
        {"VANTU_PORT:abc", std::nullopt},
        // The leftmost marker decides, even when a later one has digits.
        {"VANTU_PORT: VANTU_PORT:9", std::nullopt},
        {"VANTU_PORT:99999999999999999999", std::nullopt},
        {"port 50123", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParsePortLine(c.line), c.port);
    }
}

std::vector<std::string> Split(const std::vector<std::string>& feeds, std::size_t max_line) {
    LineSplitter splitter(max_line);
    std::vector<std::string> lines;
    const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
    for (const std::string& bytes : feeds) {
        splitter.Feed(bytes, emit);
    }
    splitter.Finish(emit);
    return lines;
}

TEST(LineSplitter, LinesAcrossReadsAndCarriageReturns) {
    EXPECT_EQ(Split({"ab", "c\r\nd\n\nlast\r"}, 8), (std::vector<std::string>{"abc", "d", "", "last"}));
    EXPECT_EQ(Split({"exactly8\n"}, 8), (std::vector<std::string>{"exactly8"}));
}

// An overlong line comes out in pieces and the lines after it still arrive.
TEST(LineSplitter, OverlongLineIsCutNotFatal) {
    EXPECT_EQ(Split({"0123456789abcdefXY\nnext\n"}, 8),
              (std::vector<std::string>{"01234567", "89abcdef", "XY", "next"}));
    // After "4567" exactly 8 bytes are pending, which is not over the limit, so nothing is emitted
    // yet. "89" makes 10 and releases "01234567"; the line feed then ends "89".
    EXPECT_EQ(Split({"0123", "4567", "89", "\nok\n"}, 8), (std::vector<std::string>{"01234567", "89", "ok"}));
}

} // namespace
} // namespace server::vantuproto
