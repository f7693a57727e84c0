/*
 * Checks the key parser with good and bad texts, the separate failure for an unset variable, and
 * the cached key of the process. The last test needs PELTA_SIGNING_KEY to hold a valid key in the
 * environment; the others pass their texts in directly.
 */
#include "peltakit/peltaio/signing_key.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace peltakit::peltaio {
namespace {

TEST(SigningKey, ParsesSixtyFourHexDigitsOfEitherCase) {
    const std::string lower = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const SigningKey expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    EXPECT_EQ(ParseSigningKey(lower), expected);
    std::string upper = lower;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ParseSigningKey(upper), expected);
    EXPECT_EQ(SigningKeyFromSetting(lower.c_str()), expected);
}

TEST(SigningKey, RefusesOtherTextsWithoutRepeatingThem) {
    const std::string secretish = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbee"; // 63 digits
    // In order: 63 digits, 65 digits, 64 characters ending in a non-digit, no characters, and 64
    // spaces. The third and fifth pass the length check and fail on a character.
    for (const std::string& text :
         {secretish, secretish + "fa", secretish + "g", std::string(), std::string(64, ' ')}) {
        SCOPED_TRACE(text.size());
        try {
            ParseSigningKey(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PELTA_SIGNING_KEY must be 64 hexadecimal digits");
        }
    }
}

TEST(SigningKey, AnUnsetSettingHasNoKey) {
    // No built-in key stands in for a missing setting.
    testsupport::expect_error_exact<SigningKeyError>([] { SigningKeyFromSetting(nullptr); }, kUnsetSigningKey);
    EXPECT_NE(std::string(kUnsetSigningKey).find("PELTA_SIGNING_KEY"), std::string::npos);
    // A variable set to nothing is not the same as an unset one: it reaches the parser and fails
    // on its length.
    testsupport::expect_error_exact<SigningKeyError>([] { SigningKeyFromSetting(""); },
                                                     "PELTA_SIGNING_KEY must be 64 hexadecimal digits");
}

TEST(SigningKey, ProcessKeyComesFromTheSetting) {
    // The tests run with a key of their own in the environment.
    const char* set = std::getenv("PELTA_SIGNING_KEY");
    // Stops the test here, because building a string_view from null below would be undefined.
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(SectionSigningKey(), ParseSigningKey(set));
    EXPECT_EQ(&SectionSigningKey(), &SectionSigningKey()); // read once
}

} // namespace
} // namespace peltakit::peltaio
