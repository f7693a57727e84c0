#include "peltakit/util/json/json_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace peltakit::util::json {
namespace {

/// A document with arrays long enough to be formatted on several threads,
/// written through `out`.
struct Document {
    std::vector<double> doubles;
    std::vector<std::int16_t> labels;
    std::vector<std::int64_t> counts;
    std::vector<std::uint32_t> nulls;
    std::vector<std::string> names;

    explicit Document(std::size_t n) {
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> real(-1e6, 1e6);
        for (std::size_t i = 0; i < n; ++i) {
            double v = real(rng);
            if (i % 1000 == 7) {
                v = std::numeric_limits<double>::quiet_NaN();
            }
            if (i % 1000 == 9) {
                v = 5e-324;
            }
            doubles.push_back(v);
            labels.push_back(static_cast<std::int16_t>(static_cast<int>(i % 70000) - 35000));
            counts.push_back(static_cast<std::int64_t>(rng()) >> (i % 60));
            nulls.push_back(static_cast<std::uint32_t>(rng()));
            names.push_back("cell-" + std::to_string(i) + (i % 5 == 0 ? "<&>" : ""));
        }
    }

    void Write(JsonStream& out) const {
        out.BeginObject();
        out.Key("doubles");
        out.Doubles(doubles);
        out.Key("labels");
        out.Int16s(labels);
        out.Key("counts");
        out.Int64s(counts);
        out.Key("nulls");
        out.UInt32s(nulls);
        out.Key("names");
        out.Strings(names);
        out.Key("nested");
        out.BeginArray();
        out.Doubles(std::span<const double>(doubles).first(3));
        out.BeginArray();
        out.EndArray();
        out.EndArray();
        out.EndObject();
    }
};

TEST(JsonStream, LargeArraysReadBackExactlyAndPiecesEndBetweenValues) {
    const Document doc(200000);
    // Through a sink in pieces of about 64 KiB: each piece must end after a
    // whole value, and the pieces together must be the document.
    std::string streamed;
    std::size_t pieces = 0;
    JsonStream sinked(
        [&](std::string_view piece) {
            ++pieces;
            EXPECT_FALSE(piece.empty());
            const char last = piece.back();
            EXPECT_TRUE(last == ',' || last == ']' || last == '}' || last == '[' || last == '"' ||
                        (last >= '0' && last <= '9') || last == 'l')
                << "piece ends in '" << last << "'";
            streamed.append(piece);
            return true;
        },
        std::size_t{1} << 16);
    doc.Write(sinked);
    sinked.Flush();
    EXPECT_TRUE(sinked.Text().empty());
    EXPECT_GT(pieces, 20u);

    JsonStream whole;
    doc.Write(whole);
    EXPECT_EQ(streamed, whole.Text());

    // An independent reader: every number reads back as the same value.
    const nlohmann::json j = nlohmann::json::parse(streamed);
    ASSERT_EQ(j["doubles"].size(), doc.doubles.size());
    for (std::size_t i = 0; i < doc.doubles.size(); ++i) {
        if (std::isnan(doc.doubles[i])) {
            ASSERT_TRUE(j["doubles"][i].is_null()) << i;
        } else {
            ASSERT_EQ(j["doubles"][i].get<double>(), doc.doubles[i]) << i;
        }
        ASSERT_EQ(j["labels"][i].get<std::int16_t>(), doc.labels[i]) << i;
        ASSERT_EQ(j["counts"][i].get<std::int64_t>(), doc.counts[i]) << i;
        ASSERT_EQ(j["nulls"][i].get<std::uint32_t>(), doc.nulls[i]) << i;
        ASSERT_EQ(j["names"][i].get<std::string>(), doc.names[i]) << i;
    }
    EXPECT_EQ(j["nested"].dump(),
              "[[" + j["doubles"][0].dump() + "," + j["doubles"][1].dump() + "," + j["doubles"][2].dump() + "],[]]");
    // Formatted on several threads, the arrays are the text one thread
    // writes element by element.
    JsonStream sequential;
    sequential.BeginArray();
    for (const double v : doc.doubles) {
        sequential.Double(v);
    }
    sequential.EndArray();
    sequential.BeginArray();
    for (const std::int16_t v : doc.labels) {
        sequential.Int(v);
    }
    sequential.EndArray();
    sequential.BeginArray();
    for (const std::string& v : doc.names) {
        sequential.String(v);
    }
    sequential.EndArray();
    JsonStream parallel;
    parallel.Doubles(doc.doubles);
    parallel.Int16s(doc.labels);
    parallel.Strings(doc.names);
    EXPECT_EQ(parallel.Text(), sequential.Text());

    // Shortest round-trip form, as std::to_chars writes it.
    JsonStream one;
    one.Doubles(std::vector<double>{0.1, 2.3e22, 1.0, -0.0});
    EXPECT_EQ(one.Text(), "[0.1,2.3e+22,1,-0]");

    // Integers around the small ones copied from a table, as std::to_chars
    // writes them.
    std::vector<std::int64_t> integers = {
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -1000, 1000, 1001, 123456};
    for (std::int64_t v = -12; v <= 1012; ++v) {
        integers.push_back(v);
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < integers.size(); ++i) {
        char text[32];
        expected += (i > 0 ? "," : "") + std::string(text, std::to_chars(text, text + sizeof text, integers[i]).ptr);
    }
    JsonStream ints;
    ints.Int64s(integers);
    EXPECT_EQ(ints.Text(), expected + "]");
}

TEST(JsonStream, TextsAreEscapedAsAJsonWriterEscapesThem) {
    // Valid texts: the same text as nlohmann's writer; runs of plain
    // characters around each escape must come out whole.
    std::vector<std::string> texts = {"",
                                      "plain-ACGT-1",
                                      "a\"b",
                                      "back\\slash",
                                      "\n\r\t\b\f",
                                      std::string("nul\0mid", 7),
                                      "\x01\x1f\x7f end",
                                      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                      "\"\"\"",
                                      "x\\"};
    // Each kind of escape at every place in a long plain run, so that it
    // falls in every byte of the eight the run is scanned by.
    const std::vector<std::string> specials = {"\"", "\\", "\n", "\x1f", std::string(1, '\0'), "\xC3\xA9", "\x7f"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string text = "ACGTACGTACGTACGTACGT-1";
            texts.push_back(text.insert(at, special));
        }
    }
    for (const std::string& text : texts) {
        JsonStream out;
        out.String(text);
        EXPECT_EQ(out.Text(), nlohmann::json(text).dump()) << text;
    }
    // Invalid UTF-8 bytes become U+FFFD each; what surrounds them is kept.
    JsonStream bad;
    bad.String("a\xC3(b\xFF\xE2\x82");
    EXPECT_EQ(bad.Text(), "\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");

    // StringsOf writes the same array as Strings from views of any texts.
    JsonStream listed, viewed;
    listed.Strings(texts);
    viewed.StringsOf(texts.size(), [&](std::size_t i) { return std::string_view(texts[i]); });
    EXPECT_EQ(viewed.Text(), listed.Text());
    EXPECT_EQ(nlohmann::json::parse(listed.Text()).get<std::vector<std::string>>(), texts);
}

TEST(JsonStream, ARefusingSinkStopsTheWriting) {
    const Document doc(100000);
    int calls = 0;
    JsonStream out([&](std::string_view) { return ++calls < 3; }, 4096);
    EXPECT_THROW(doc.Write(out), JsonStreamAborted);
    EXPECT_EQ(calls, 3);
}

} // namespace
} // namespace peltakit::util::json
