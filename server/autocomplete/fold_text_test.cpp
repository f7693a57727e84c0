/*
 * Runs FoldText over a table of inputs, covering letters that lose their accent, letters that are
 * kept or only lower-cased, an embedded NUL and empty text.
 */
#include "server/autocomplete/fold_text.h"

#include <gtest/gtest.h>

namespace server::autocomplete {
namespace {

TEST(FoldText, LowerCasesAndDropsAccents) {
    struct Case {
        // Strings rather than char pointers, so the case with a NUL keeps the byte after it.
        std::string text, folded;
    };
    const Case cases[] = {
        {"CD3E", "cd3e"},
        {"\xC3\x89lan", "elan"},                  // Élan
        {"\xC5\x81\xC3\xB3\x64\xC5\xBA", "lodz"}, // Łódź
        {"na\xC3\xAFve", "naive"},                // naïve
        {"Stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e"},                                    // ß has no single plain letter
        {"\xCE\x91\xCE\x92", "\xCE\xB1\xCE\xB2"}, // Greek: lower-cased only
        {std::string("a\0b", 3), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FoldText(c.text), c.folded);
    }
}

} // namespace
} // namespace server::autocomplete
