#include "peltakit/error/client_facing_error.h"
#include "peltakit/error/message_error.h"

#include <gtest/gtest.h>

#include <string>

namespace peltakit {
namespace {

class SampleKindError : public MessageError {
public:
    explicit SampleKindError(const std::string& message) : MessageError("SampleKindError", 422, message) {}
};

// A library caller that turns the library's failures into an answer catches
// PeltakitError; a client-facing error reaches it with its answer intact.
TEST(ClientFacingError, IsALibraryErrorThatKeepsItsAnswer) {
    try {
        throw SampleKindError("bad sample");
    } catch (const PeltakitError& e) {
        const auto* client = dynamic_cast<const ClientFacingError*>(&e);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->ClientErrorType(), 422);
        EXPECT_EQ(client->ClientMessage(), "bad sample");
        EXPECT_EQ(client->Error(), "SampleKindError: bad sample");
        EXPECT_STREQ(e.what(), "SampleKindError: bad sample");
        // The stack of the throw is kept for the log.
        EXPECT_FALSE(client->Stack().ToString().empty());
    }
}

} // namespace
} // namespace peltakit
