/*
 * Pins what a ServerError tells the client and what it tells the log, for plain and wrapped
 * causes, and how RaiseAs converts exceptions. The expected texts are written out in full, so a
 * change to the wording or to the layout of the log text shows up here.
 */
#include "server/api/errors/server_error.h"

#include "server/api/errors/message_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace server::api::errors {
namespace {

TEST(ServerError, KindsGiveStatusAndClientText) {
    struct Case {
        // Held as a plain integer so that rows can carry unnamed values; the enum's fixed 64-bit
        // base makes the cast of 42 or -1 well defined.
        std::int64_t kind;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {0, 500, "Internal Peltaserver error"},
        {1, 500, "Reclustering failed (Vantu)"},
        {2, 500, "Cancel Reclustering failed (Vantu)"},
        {3, 500, "Reclustering failed (PeltaServer)"},
        {4, 500, "DiffExpression Failed (Vantu)"},
        {5, 500, "DiffExpression Failed (PeltaServer)"},
        {6, 500, "Failed to get DiffExpression data (PeltaServer)"},
        {7, 500, "Export to CSV Failed (PeltaServer)"},
        {8, 400, "Bad Input Parameters (PeltaServer)"},
        {9, 500, "Pelta IO error"},
        {42, 500, "Internal Server Error"},
        {-1, 500, "Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const ServerError error(static_cast<ServerErrorType>(c.kind), "disk on fire");
        EXPECT_EQ(error.ClientErrorType(), c.status);
        EXPECT_EQ(error.ClientMessage(), c.text);
        EXPECT_EQ(error.Error(), std::string("ErrorType: ") + c.text + " ServerError: disk on fire");
        EXPECT_EQ(error.Message(), "disk on fire");
        EXPECT_EQ(error.ErrType(), c.kind);
    }
}

TEST(ServerError, CauseKeepsItsOwnLogText) {
    // A wrapped client-facing error contributes its log text, not its client text.
    const ServerError error(ServerErrorInternal,
                            std::make_exception_ptr(MultipleDiffExpRequestsError("another one runs")));
    EXPECT_EQ(error.ClientErrorType(), 500);
    EXPECT_EQ(error.Error(),
              "ErrorType: Internal Peltaserver error ServerError: MultipleDiffExpRequestsError: another one runs");
    // Rethrowing shows that the stored pointer still holds the original type, although the status
    // now follows the kind: 500 instead of the cause's own 429.
    EXPECT_THROW(std::rethrow_exception(error.Err()), MultipleDiffExpRequestsError);
}

TEST(ServerError, EmptyCauseIsRefused) {
    // The typed empty pointer selects the exception_ptr constructor; a bare nullptr could also
    // convert to std::string.
    const auto make = [] { return ServerError(ServerErrorInternal, std::exception_ptr()); };
    EXPECT_THROW(make(), std::invalid_argument);
}

TEST(RaiseAs, WrapsWhateverIsThrownAndPassesResults) {
    EXPECT_EQ(RaiseAs(ServerErrorBadInput, [] { return 7; }), 7);
    try {
        RaiseAs(ServerErrorBadInput, []() -> int { throw std::runtime_error("bad number"); });
        // Reached only if RaiseAs returns; without this line the test would pass even when nothing
        // is thrown.
        FAIL() << "no exception";
    } catch (const ServerError& e) {
        EXPECT_EQ(e.ClientErrorType(), 400);
        EXPECT_EQ(e.Message(), "bad number");
    }
}

} // namespace
} // namespace server::api::errors
