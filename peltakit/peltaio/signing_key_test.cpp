#include "peltakit/peltaio/signing_key.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace peltakit::peltaio {
namespace {

TEST(SigningKey, ParsesSixtyFourHexDigitsOfEitherCase) {
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(ParseSigningKey(lower), DevelopmentSigningKey());
    std::string upper = lower;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ParseSigningKey(upper), DevelopmentSigningKey());
    EXPECT_EQ(DevelopmentSigningKey()[0], 0x00);
    EXPECT_EQ(DevelopmentSigningKey()[31], 0x1f);
}

TEST(SigningKey, RefusesOtherTextsWithoutRepeatingThem) {
    const std::string secretish = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbee"; // 63 digits
    for (const std::string& text : {secretish, secretish + "fa", secretish + "g", std::string(), std::string(64, ' ')}) {
        SCOPED_TRACE(text.size());
        try {
            ParseSigningKey(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PELTA_SIGNING_KEY must be 64 hexadecimal digits");
        }
    }
}

TEST(SigningKey, ProcessKeyDefaultsToTheDevelopmentKey) {
    const char* set = std::getenv("PELTA_SIGNING_KEY");
    if (set != nullptr) {
        GTEST_SKIP() << "PELTA_SIGNING_KEY is set in this environment";
    }
    EXPECT_EQ(SectionSigningKey(), DevelopmentSigningKey());
    EXPECT_EQ(&SectionSigningKey(), &SectionSigningKey()); // read once
}

} // namespace
} // namespace peltakit::peltaio
