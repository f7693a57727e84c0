/*
 * Runs the download code against an HTTP server on the loopback address and checks parsed results,
 * request paths and exact error texts. The fixture starts the server on its own thread, points the
 * environment settings at it, and clears them again afterwards, because the environment is shared
 * by the whole process. Tests choose an outcome through the serial number, whose object path the
 * handler matches, or by changing a setting before the call. What the handler records is guarded
 * by a mutex, since it runs on the server's threads.
 */
#include "peltakit/gpr/gpr_download.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace peltakit::gpr {
namespace {

// Two headers and eight columns. The single data row names block 2, an oligo block of area A1 for
// this design, so reading A1 gives exactly one oligo spot.
const std::string kGPR = "ATF\t1.0\n2\t8\n\"Barcode=AB12-345\"\n\"GalFile=Quenby-6_COMBINED.gal\"\n"
                         "Block\tColumn\tRow\tName\tX\tY\tDia.\tFlags\n2\t1\t1\tACGT\t1\t2\t3\t0\n";

std::string ErrorBody(const std::string& code) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>m</Message></Error>";
}

// An object-store stand-in on 127.0.0.1: answers by object key.
class ObjectStoreStub : public ::testing::Test {
protected:
    void SetUp() override {
        // The pattern catches every GET path. The order of the branches matters: the named objects
        // come first, then any other key in "layouts" is a missing key, and what remains is a
        // missing bucket.
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                paths.push_back(req.path);
                authorization = req.get_header_value("Authorization");
            }
            if (req.path == "/layouts/gpr/AB12/AB12-345.gpr") {
                res.set_content(kGPR, "binary/octet-stream");
            } else if (req.path == "/layouts/gpr/EMPTY/EMPTY-1.gpr") {
                // A success without a body, which the download must turn into an unknown slide.
                res.status = 200;
            } else if (req.path == "/layouts/gpr/DENY/DENY-1.gpr") {
                res.status = 403;
                res.set_content(ErrorBody("AccessDenied"), "application/xml");
            } else if (req.path == "/layouts/gpr/ODD/ODD-1.gpr") {
                res.status = 503;
                res.set_content(ErrorBody("SlowDown"), "application/xml");
            } else if (req.path == "/layouts/gpr/BARE/BARE-1.gpr") {
                // An error status without a body, so there is no <Code> to read.
                res.status = 500;
            } else if (req.path.rfind("/layouts/", 0) == 0) {
                res.status = 404;
                res.set_content(ErrorBody("NoSuchKey"), "application/xml");
            } else {
                res.status = 404;
                res.set_content(ErrorBody("NoSuchBucket"), "application/xml");
            }
        });
        // Binding here, before the thread starts, makes the port known for the endpoint setting.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits for the accept loop, so that a stop in TearDown or in a test meets a running
        // server.
        while (!server.is_running()) {
            std::this_thread::yield();
        }
        setenv("KIVO_SPATIAL_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        setenv("KIVO_SPATIAL_BUCKET", "layouts", 1);
        unsetenv("KIVO_SPATIAL_REGION");
    }
    void TearDown() override {
        // The stop must come before the join, or the join would wait for a loop that does not end.
        server.stop();
        thread.join();
        unsetenv("KIVO_SPATIAL_ENDPOINT");
        unsetenv("KIVO_SPATIAL_BUCKET");
        unsetenv("KIVO_SPATIAL_REGION");
    }
    std::string Url(const std::string& key) { return "http://127.0.0.1:" + std::to_string(port) + "/layouts/" + key; }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards paths and authorization, written by the handler and read by the tests.
    std::mutex mutex;
    std::vector<std::string> paths;
    std::string authorization;
};

TEST(GPRObjectKeys, PrefixBeforeFirstDash) {
    EXPECT_EQ(GPRObjectKey("AB12-345"), "gpr/AB12/AB12-345.gpr");
    EXPECT_EQ(GPRObjectKey("XYZ"), "gpr/XYZ/XYZ.gpr");
    EXPECT_EQ(GPRObjectKey("A-B-C"), "gpr/A/A-B-C.gpr");
}

TEST_F(ObjectStoreStub, FoundObjectParsesWithoutCredentials) {
    const GPR gpr = ParseGPRFromService("AB12-345", "A1");
    EXPECT_EQ(gpr.Headers->Barcode, "AB12-345");
    EXPECT_EQ(gpr.SpotLists->Oligo.Size(), 1u);
    EXPECT_EQ(ParseGPRHeadersFromService("AB12-345").Headers->GALFile, "Quenby-6_COMBINED.gal");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(paths.back(), "/layouts/gpr/AB12/AB12-345.gpr");
    EXPECT_EQ(authorization, "");
}

TEST_F(ObjectStoreStub, OutcomesMapToErrorKinds) {
    auto unknownText = [&](const std::string& s) {
        return "Unrecognized slide number: " + s + "\nPlease confirm that Lumora serial number is valid.";
    };
    // The first three reach the stub and fail by missing key, denied access and empty body. The
    // last three hold ".", "/" or "?" and are refused before a request is made.
    for (const std::string serial : {"NOPE-1", "DENY-1", "EMPTY-1", "../x", "a/b", "AB12-345.gpr?x"}) {
        SCOPED_TRACE(serial);
        testsupport::expect_error_exact<UnknownSlideError>([&] { GetGPRBytes(serial); }, unknownText(serial));
    }
    // "SlowDown" is a code the download does not tell apart, and the bare 500 has none; both end
    // as SlideUnknownError with the full URL.
    testsupport::expect_error_exact<SlideUnknownError>(
        [&] { GetGPRBytes("ODD-1"); }, "Unable to download slide file.\nAttempted URL:" + Url("gpr/ODD/ODD-1.gpr"));
    testsupport::expect_error_exact<SlideUnknownError>(
        [&] { GetGPRBytes("BARE-1"); }, "Unable to download slide file.\nAttempted URL:" + Url("gpr/BARE/BARE-1.gpr"));
    // The path now begins with "/missing-bucket/", so the stub's last branch answers NoSuchBucket.
    setenv("KIVO_SPATIAL_BUCKET", "missing-bucket", 1);
    testsupport::expect_error_exact<SlideSourceError>([&] { GetGPRBytes("AB12-345"); },
                                                      "Unknown slide source: missing-bucket");
    setenv("KIVO_SPATIAL_BUCKET", "", 1); // empty counts as unset: the default bucket
    testsupport::expect_error_exact<SlideSourceError>([&] { GetGPRBytes("AB12-345"); },
                                                      "Unknown slide source: " + std::string(kDefaultBucket));
}

// The layouts are trusted and the serial number is sent: without a store the
// user named, nothing is asked, not even a built-in host.
TEST_F(ObjectStoreStub, UnsetEndpointRefusesEveryDownload) {
    const std::string text = SlideEndpointUnsetError().ClientMessage();
    EXPECT_NE(text.find("KIVO_SPATIAL_ENDPOINT"), std::string::npos);
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty);
        if (empty) {
            setenv("KIVO_SPATIAL_ENDPOINT", "", 1);
        } else {
            unsetenv("KIVO_SPATIAL_ENDPOINT");
        }
        testsupport::expect_error_exact<SlideEndpointUnsetError>([&] { GetGPRBytes("AB12-345"); }, text);
        // A malformed serial number gives the same error, which shows that the endpoint is checked
        // before the serial number.
        testsupport::expect_error_exact<SlideEndpointUnsetError>([&] { GetGPRBytes("../x"); }, text);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(paths.empty());
}

TEST_F(ObjectStoreStub, RegionIsCheckedBeforeItNamesAHost) {
    // ".invalid" is a reserved top-level domain that does not resolve, so a region that slipped
    // through would still reach no host.
    setenv("KIVO_SPATIAL_ENDPOINT", "http://{region}.invalid", 1);
    for (const char* region : {"evil.com/x", "us west", "a@b", "A..b"}) {
        SCOPED_TRACE(region);
        setenv("KIVO_SPATIAL_REGION", region, 1);
        testsupport::expect_error<std::runtime_error>([&] { GetGPRBytes("AB12-345"); }, "invalid object-store region");
    }
}

TEST_F(ObjectStoreStub, ClosedPortIsARequestError) {
    server.stop();
    thread.join();
    // TearDown joins this thread again, and joining one that is not joinable throws, so an empty
    // thread takes the place of the finished one.
    thread = std::thread([] {});
    const std::string url = Url("gpr/AB12/AB12-345.gpr");
    testsupport::expect_error_exact<SlideRequestError>(
        [&] { GetGPRBytes("AB12-345"); }, "Attempting to download slide file, hit RequestError\nAttempted URL:" + url);
}

} // namespace
} // namespace peltakit::gpr
