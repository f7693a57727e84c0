#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/formats/fragments_test_fixture.h"
#include "peltakit/testing/ranged_http_server.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace peltakit::nimbal::formats {
namespace {

class RemoteFragments : public test::FragmentsFixture {
protected:
    void SetUp() override {
        test::FragmentsFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        my_server = std::make_unique<testing::RangedHttpServer>(testing::ReadFile(Fixture().Gz));
        const peltaio::PeltaFile file = peltaio::PeltaFile::OpenRead(Fixture().Gz.string());
        my_local = ReadFragments(Fixture().Index, file, "chr1", 123456, 987654);
        ASSERT_GT(my_local.size(), 1000u);
    }

    std::vector<Fragment> Remote(const std::string& path, const FragmentsHttpOptions& options = {}) {
        return ReadFragmentsHTTP(Fixture().Index, my_server->Url(path), "chr1", 123456, 987654, options);
    }

    std::unique_ptr<testing::RangedHttpServer> my_server;
    std::vector<Fragment> my_local;
};

TEST_F(RemoteFragments, RangedAnswersMatchTheLocalRead) {
    // A 206 answer without a Content-Type is the window itself, as is a body
    // longer than the range asked for (read no further than the window).
    for (const char* path : {"/partial", "/multipart", "/no-type", "/oversized", "/redirect"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Remote(path), my_local);
    }
    // One ranged GET per chunk window, "bytes=<first>-<last>" with last inclusive.
    const std::vector<std::string> ranges = my_server->Ranges();
    ASSERT_FALSE(ranges.empty());
    const std::regex form("bytes=[0-9]+-[0-9]+");
    for (const std::string& r : ranges) {
        EXPECT_TRUE(std::regex_match(r, form)) << r;
    }
}

TEST_F(RemoteFragments, FailuresReturnErrors) {
    std::vector<std::string> log;
    const FragmentsLogger previous = SetFragmentsLogger([&](std::string_view m) { log.emplace_back(m); });

    testsupport::expect_error_exact<FragmentsError>([&] { Remote("/whole"); }, "invalid response returned from server");
    testsupport::expect_error_exact<FragmentsError>([&] { Remote("/missing"); },
                                                    "invalid response returned from server");
    // Redirects may lead to web URLs only.
    testsupport::expect_error<FragmentsError>([&] { Remote("/redirect-ftp"); }, "ftp");
    // A server that never answers is given up on.
    FragmentsHttpOptions quick;
    quick.TotalTimeout = std::chrono::milliseconds(300);
    const auto before = std::chrono::steady_clock::now();
    testsupport::expect_error<FragmentsError>([&] { Remote("/stall", quick); }, "Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    // Only http and https URLs are fetched at all.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(ReadFragmentsHTTP(Fixture().Index, url, "chr1", 0, 1000), FragmentsError);
    }
    // Each cause is logged; credentials in the URL are not.
    const std::size_t logged = log.size();
    EXPECT_THROW(
        ReadFragmentsHTTP(Fixture().Index,
                          "http://user:hunter2@127.0.0.1:" + std::to_string(my_server->Port()) + "/whole?sig=topsecret",
                          "chr1", 0, 1000),
        FragmentsError);
    SetFragmentsLogger(previous);
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_NE(log.back().find("invalid response returned from server"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("/whole"), std::string::npos) << log.back();
    EXPECT_EQ(log.back().find("hunter2"), std::string::npos) << log.back();
    EXPECT_EQ(log.back().find("topsecret"), std::string::npos) << log.back();
    EXPECT_GE(logged, 7u);
}

TEST_F(RemoteFragments, IndexWithoutContigsSendsNoRequest) {
    EXPECT_TRUE(ReadFragmentsHTTP(TabixIndex{}, my_server->Url("/partial"), "chr1", 0, 1000).empty());
    EXPECT_TRUE(my_server->Ranges().empty());
    testsupport::expect_error_exact<TabixIndexError>(
        [&] { ReadFragmentsHTTP(Fixture().Index, my_server->Url("/partial"), "chrZ", 0, 1000); },
        "unknown contig in fragments index: chrZ");
    EXPECT_TRUE(my_server->Ranges().empty());
}

} // namespace
} // namespace peltakit::nimbal::formats
