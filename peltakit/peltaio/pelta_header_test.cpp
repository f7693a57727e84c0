/*
 * Pins down the JSON forms of headers, block descriptors and section heads. The tests compare
 * encoded text literally, read loosely spelled or incomplete input, and check that malformed input
 * fails with the expected error type and message.
 */
#include "peltakit/peltaio/pelta_header.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_section.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::peltaio {
namespace {

TEST(PeltaHeader, EncodesCompactJsonInTheFixedKeyOrder) {
    PeltaHeader h;
    h.Version = SemanticVersion(6, 3, 0);
    h.HeaderSize = 4096;
    h.BlockOffset = 9000;
    // The arguments follow the key order of the expected text: Start, End, Kind, ArraySize,
    // ArrayWidth, CompressionType.
    h.IndexBlock = PeltaBlock(9100, 9200, 25, 300, 0, 1);
    h.NextHeaderOffset = 9200;
    h.Timestamp = "ab";
    h.P1 = 9000;
    h.P2 = 9100;
    h.Mode = 77;
    EXPECT_EQ(h.Encode(),
              "{\"version\":\"6.3.0\",\"headerSize\":4096,\"blockOffset\":9000,\"indexBlock\":{\"Start\":9100,"
              "\"End\":9200,\"Kind\":25,\"ArraySize\":300,\"ArrayWidth\":0,\"CompressionType\":1,\"Index\":null},"
              "\"nextHeaderOffset\":9200,\"timestamp\":\"ab\",\"p1\":9000,\"p2\":9100,\"mode\":77}");
    // PeltaHeader declares no equality operator, so the round trip is compared through the encoded
    // text, which covers all nine fields.
    const PeltaHeader back = PeltaHeader::Parse(h.Encode());
    EXPECT_EQ(back.Encode(), h.Encode());

    // A default header has nextHeaderOffset 0, not the -1 that marks the last section; writers
    // have to set it themselves.
    PeltaHeader empty;
    EXPECT_EQ(empty.Encode(), "{\"version\":\"0.0.0\",\"headerSize\":0,\"blockOffset\":0,\"indexBlock\":null,"
                              "\"nextHeaderOffset\":0,\"timestamp\":\"\",\"p1\":0,\"p2\":0,\"mode\":0}");
}

TEST(PeltaHeader, ReadsKeysWithoutRegardToCaseAndMissingOnesAsZero) {
    // The keys come in capitals, in lower case and with a leading capital, next to one unknown
    // key; headerSize and indexBlock are left out on purpose for the checks below.
    const PeltaHeader h = PeltaHeader::Parse(
        R"({"VERSION":"3.1.1","blockoffset":4096,"NextHeaderOffset":-1,"Timestamp":"x","unknown":[1,2],"P2":5})");
    EXPECT_EQ(h.Version.String(), "3.1.1");
    EXPECT_EQ(h.BlockOffset, 4096);
    EXPECT_EQ(h.NextHeaderOffset, -1);
    EXPECT_EQ(h.Timestamp, "x");
    EXPECT_EQ(h.P2, 5);
    EXPECT_EQ(h.HeaderSize, 0);
    EXPECT_FALSE(h.IndexBlock.has_value());
    EXPECT_EQ(h.Version, SemanticVersion::Parse("3.1.1"));
    // An exact match wins over a case-insensitive one.
    EXPECT_EQ(PeltaHeader::Parse(R"({"Mode":1,"mode":2})").Mode, 2);
    // Missing version reads as 0.0.0; integers stay exact beyond 2^53.
    const PeltaHeader big = PeltaHeader::Parse(R"({"p1":9007199254740993})");
    EXPECT_EQ(big.Version, SemanticVersion());
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; a detour
    // through floating point would give 9007199254740992.
    EXPECT_EQ(big.P1, 9007199254740993);
}

TEST(PeltaHeader, RefusesTextsThatAreNotHeaders) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The table runs from text that does not parse, over a valid non-object, to single fields of
    // the wrong type. The "p2" case is 2^63, one more than a signed 64-bit integer can hold.
    for (const Case& c :
         {Case{"", "invalid header JSON"}, Case{"[1]", "invalid header JSON: not an object"},
          Case{"{\"mode\":", "invalid header JSON"}, Case{R"({"mode":"7"})", "\"mode\" is not an integer"},
          Case{R"({"p1":1.5})", "\"p1\" is not an integer"},
          Case{R"({"p2":9223372036854775808})", "\"p2\" is out of range"},
          Case{R"({"timestamp":5})", "\"timestamp\" is not a string"},
          Case{R"({"indexBlock":[]})", "block descriptor is not a JSON object"},
          Case{R"({"version":6})", "\"version\" is not a string"}}) {
        // Names the input in the failure output, since all cases share one assertion line.
        SCOPED_TRACE(c.text);
        testsupport::expect_error<PeltaFormatError>([&] { PeltaHeader::Parse(c.text); }, c.message);
    }
    // Kept out of the table because a malformed version raises its own error type, not
    // PeltaFormatError.
    testsupport::expect_error<SemanticVersionError>([] { PeltaHeader::Parse(R"({"version":"1.2"})"); },
                                                    "invalid semantic version \"1.2\"");
}

TEST(PeltaBlock, RoundTripsThroughJsonWithItsIndex) {
    PeltaBlock b(100, 200, 4, 50, 0, 2);
    b.Index = std::make_unique<PeltaBlock>(200, 224, 6, 3, 1, 0);
    const nlohmann::ordered_json j = b.ToJson();
    EXPECT_EQ(j.dump(), "{\"Start\":100,\"End\":200,\"Kind\":4,\"ArraySize\":50,\"ArrayWidth\":0,"
                        "\"CompressionType\":2,\"Index\":{\"Start\":200,\"End\":224,\"Kind\":6,\"ArraySize\":3,"
                        "\"ArrayWidth\":1,\"CompressionType\":0,\"Index\":null}}");
    EXPECT_EQ(PeltaBlock::FromJson(j), b);
    const PeltaBlock copy = b; // deep
    EXPECT_EQ(copy, b);
    // Equality alone would also hold if the copy shared its index with the original; distinct
    // addresses show that it was cloned.
    EXPECT_NE(copy.Index.get(), b.Index.get());
    // Block descriptors also accept lower-case keys, read missing numbers as zero, and take a null
    // index as none.
    EXPECT_EQ(PeltaBlock::FromJson(nlohmann::json::parse(R"({"start":1,"end":2,"kind":8,"index":null})")),
              PeltaBlock(1, 2, 8, 0, 0, 0));

    // Hostile nesting is refused, not followed.
    nlohmann::json deep = nlohmann::json::object();
    // Each pass wraps the previous object in a new one, so the result is a chain of 100 "Index"
    // levels.
    for (int i = 0; i < 100; ++i) {
        deep = nlohmann::json{{"Index", deep}};
    }
    testsupport::expect_error<PeltaFormatError>([&] { PeltaBlock::FromJson(deep); }, "nested too deeply");
}

TEST(PeltaSection, ReadsItsHeadFromAnySectionObject) {
    const auto j = nlohmann::json::parse(R"({"uuid":"u-1","FormatVersion":"6.3.0","Runs":[]})");
    const PeltaSection s = PeltaSection::FromJson(j);
    EXPECT_EQ(s.Uuid, "u-1");
    EXPECT_EQ(s.FormatVersion.String(), "6.3.0");
    // Writing the head back normalises the key spelling and drops "Runs", as only the two head
    // fields are kept.
    EXPECT_EQ(s.ToJson().dump(), R"({"Uuid":"u-1","FormatVersion":"6.3.0"})");
}

} // namespace
} // namespace peltakit::peltaio
