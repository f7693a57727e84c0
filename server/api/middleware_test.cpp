/*
 * Checks the access line's text, that a line is printed only for a handler that returns, and that
 * the recovery layer turns exceptions into empty answers. The line shows local time, so its test
 * runs in a fixture that pins the process to UTC. The layer tests call the wrapped handler
 * directly, without a router, and capture standard output or standard error around the call.
 */
#include "server/api/middleware.h"

#include "server/api/errors/api_error.h"
#include "server/api/errors/message_errors.h"
#include "server/testing/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>

namespace server::api {
namespace {

// Switches the process time zone to UTC for one test and puts the old one back afterwards. Each
// change of TZ is followed by tzset, which makes the C library take up the new value.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the setenv call below may invalidate the pointer from
        // getenv.
        my_saved = tz == nullptr ? "" : tz;
        // Tells an unset TZ from an empty one, so that TearDown unsets the variable instead of
        // leaving it empty.
        my_had = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (my_had) {
            ::setenv("TZ", my_saved.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string my_saved;
    bool my_had = false;
};

using CommonLogLineTest = UtcZone;

TEST_F(CommonLogLineTest, Format) {
    common::Request r = testing::MakeRequest("GET", "/nimbal", "q=\"x\"");
    // 1136214245 seconds after the epoch is 2 January 2006, 15:04:05 UTC.
    r.start = std::chrono::system_clock::from_time_t(1136214245);
    EXPECT_EQ(CommonLogLine(r, 0, 11),
              "127.0.0.1 - - [02/Jan/2006:15:04:05 +0000] \"GET /nimbal?q=\\\"x\\\" HTTP/1.1\" 200 11");
    r.remote_addr = "::1";
    // A control byte in the URI must show up as the four visible characters \x01.
    r.request_uri = "/a\x01";
    EXPECT_EQ(CommonLogLine(r, 404, 0), "::1 - - [02/Jan/2006:15:04:05 +0000] \"GET /a\\x01 HTTP/1.1\" 404 0");
}

TEST(RequestLog, OneLineOnlyWhenTheHandlerReturns) {
    const common::Handler ok = RequestLog([](common::ResponseWriter& w, const common::Request&) { w.Write("hello"); });
    const common::Handler failing = RequestLog([](common::ResponseWriter& w, const common::Request&) {
        // Output is written before the throw, to show that even a half-written answer gets no
        // access line.
        w.Write("partial");
        throw std::runtime_error("boom");
    });
    common::Request r = testing::MakeRequest("GET", "/nimbal");
    ::testing::internal::CaptureStdout();
    common::ResponseWriter w1;
    ok(w1, r);
    common::ResponseWriter w2;
    EXPECT_THROW(failing(w2, r), std::runtime_error);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The handler sets no status, which is logged as 200; 5 is the length of "hello".
    EXPECT_NE(out.find("\"GET /nimbal HTTP/1.1\" 200 5\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(PanicRecovery, AnythingUnansweredBecomesAnEmptyAnswerOfItsStatus) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        // Only the last case overrides this, because its ApiError carries 503.
        int status = 500;
    };
    const Case cases[] = {
        {"plain failure", [] { throw std::runtime_error("plain failure"); }},
        {"LocationFormatError: bad", [] { throw errors::LocationFormatError("bad"); }},
        {"unknown error", [] { throw 42; }},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }},
        {"form: unknown key", [] { throw errors::ApiError("form: unknown key"); }},
        {"store busy", [] { throw errors::ApiError("store busy", 503); }, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const common::Handler handler = PanicRecovery([&](common::ResponseWriter& w, const common::Request&) {
            // A header and half a body are in place before the throw, so the checks below can see
            // that both are dropped.
            w.Header().Set("Content-Type", "application/json");
            w.Write("{\"half\":");
            c.raise();
        });
        common::Request r = testing::MakeRequest("GET", "/x");
        common::ResponseWriter w;
        ::testing::internal::CaptureStderr();
        handler(w, r);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Body(), "");
        EXPECT_FALSE(w.Header().Has("Content-Type"));
        EXPECT_NE(err.find(c.what), std::string::npos) << err;
        // The heading is expected in every case, even for a thrown int that carries no stack.
        EXPECT_NE(err.find("stack of GET /x:"), std::string::npos) << err;
    }
}

} // namespace
} // namespace server::api
