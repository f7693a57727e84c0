/*
 * Builds each message error with the text "m" and checks its status and texts in one table-driven
 * loop. The factories return the base type, so the loop needs no knowledge of the concrete class,
 * and covering another error class takes just one more row.
 */
#include "server/api/errors/message_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace server::api::errors {
namespace {

TEST(MessageErrors, StatusClientTextAndLogText) {
    struct Case {
        std::function<std::unique_ptr<MessageError>()> make;
        const char* type;
        int status;
    };
    const Case cases[] = {
        {[] { return std::make_unique<BarcodeInvalidFormatError>("m"); }, "BarcodeInvalidFormatError", 400},
        {[] { return std::make_unique<BarcodeWrongBarcodesError>("m"); }, "BarcodeWrongBarcodesError", 409},
        {[] { return std::make_unique<BarcodeDuplicateError>("m"); }, "BarcodeDuplicateError", 400},
        {[] { return std::make_unique<ClusterFilterError>("m"); }, "ClusterFilterError", 409},
        {[] { return std::make_unique<LocationFormatError>("m"); }, "LocationFormatError", 400},
        {[] { return std::make_unique<MultipleDiffExpRequestsError>("m"); }, "MultipleDiffExpRequestsError", 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto error = c.make();
        EXPECT_EQ(error->ClientErrorType(), c.status);
        // The client text is the bare message; the type name is put in front only in Error() and
        // what().
        EXPECT_EQ(error->ClientMessage(), "m");
        EXPECT_EQ(error->Message(), "m");
        EXPECT_EQ(error->Error(), std::string(c.type) + ": m");
        EXPECT_STREQ(error->what(), (std::string(c.type) + ": m").c_str());
    }
}

} // namespace
} // namespace server::api::errors
