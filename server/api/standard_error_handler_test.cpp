/*
 * Runs the error wrapper around small handlers that throw or succeed, and looks at both the answer
 * and the text on standard error. One table covers the translated kinds of error; a second test
 * covers an error that must pass through and a handler that does not fail.
 */
#include "server/api/standard_error_handler.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/errors/server_error.h"
#include "server/testing/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace server::api {
namespace {

TEST(StandardErrorHandler, AnswersEachErrorKind) {
    struct Case {
        const char* name;
        // Throws the error of this row when called, so each exception is raised inside the wrapped
        // handler.
        std::function<void()> raise;
        int status;
        const char* body;
        const char* log;
    };
    // An unknown kind falls back to 500 with a general text. The wrapped busy error takes the
    // status of its outer ServerError, 500 and not 429, while the log still names the inner one.
    // In the last row the JSON body escapes <, > and &, but the log keeps them as they are.
    const Case cases[] = {
        {"bad input", [] { throw errors::ServerError(errors::ServerErrorBadInput, "no Path"); }, 400,
         R"j({"error":"Bad Input Parameters (PeltaServer)"})j",
         "ErrorType: Bad Input Parameters (PeltaServer) ServerError: no Path"},
        {"unknown kind", [] { throw errors::ServerError(static_cast<errors::ServerErrorType>(42), "x"); }, 500,
         R"j({"error":"Internal Server Error"})j", "ErrorType: Internal Server Error ServerError: x"},
        {"busy", [] { throw errors::MultipleDiffExpRequestsError("one at a time"); }, 429,
         R"j({"error":"one at a time"})j", "MultipleDiffExpRequestsError: one at a time"},
        {"busy wrapped",
         [] {
             throw errors::ServerError(errors::ServerErrorInternal,
                                       std::make_exception_ptr(errors::MultipleDiffExpRequestsError("one")));
         },
         500, R"j({"error":"Internal Peltaserver error"})j", "ServerError: MultipleDiffExpRequestsError: one"},
        {"too old", [] { throw peltakit::peltaio::OldFileVersionError("1.0.0", "2.0.0"); }, 415,
         R"j({"error":"This file is from version 1.0.0.  This program will only run on version 2.0.0 or later."})j",
         "This file is from version 1.0.0."},
        {"bad signature", [] { throw peltakit::peltaio::FileSequenceError(77); }, 401,
         R"j({"error":"File format unknown."})j", "FileSequenceError: 77"},
        {"html in message", [] { throw errors::LocationFormatError("<chr1>&"); }, 400,
         R"j({"error":"\u003cchr1\u003e\u0026"})j", "LocationFormatError: <chr1>&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the row by reference, which holds because the handler is called within the same
        // turn of the loop.
        const common::Handler handler = StandardErrorHandler(
            [&](common::ResponseWriter& w, const common::Request&) {
                // Part of a 200 answer before the failure: it must not reach the client.
                w.Header().Set("Content-Type", "text/csv");
                // A header that the error answer never sets itself, so finding it later would
                // prove that the old headers survived.
                w.Header().Set("X-Partial", "1");
                w.WriteHeader(200);
                w.Write("{\"rows\":[1,2,");
                c.raise();
            },
            std::make_shared<common::Renderer>());
        common::Request r = testing::MakeRequest("GET", "/nimbal/x");
        common::ResponseWriter w;
        ::testing::internal::CaptureStderr();
        handler(w, r);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Body(), c.body);
        EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_FALSE(w.Header().Has("X-Partial"));
        // Searches for a part only, since the captured text also holds the stack trace.
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        EXPECT_NE(err.find("stack of GET /nimbal/x:"), std::string::npos);
    }
}

// A runtime_error is none of the translated kinds, so the caller must see it with its type intact.
TEST(StandardErrorHandler, OtherErrorsPassThroughAndSuccessIsUntouched) {
    const auto renderer = std::make_shared<common::Renderer>();
    const common::Handler plain = StandardErrorHandler(
        [](common::ResponseWriter&, const common::Request&) { throw std::runtime_error("plain"); }, renderer);
    common::Request r = testing::MakeRequest("GET", "/x");
    common::ResponseWriter w;
    EXPECT_THROW(plain(w, r), std::runtime_error);

    // Without an exception the body must be exactly what the handler wrote, with nothing added by
    // the wrapper.
    const common::Handler fine =
        StandardErrorHandler([](common::ResponseWriter& w, const common::Request&) { w.Write("ok"); }, renderer);
    common::ResponseWriter ok;
    fine(ok, r);
    EXPECT_EQ(ok.Body(), "ok");
}

} // namespace
} // namespace server::api
