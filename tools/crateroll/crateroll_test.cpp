/*
 * Tests the notices at three levels: RunCrateroll with a fetcher made of a local map, the URL and
 * download functions, and the built program run as a child process. LicenseHost plays the
 * licence-text host on a local port, and the program is pointed at it through an environment
 * variable set before the child starts, which the child inherits. Notices are mostly compared as
 * whole texts, so their order and empty lines count too. The program tests need a built crateroll
 * in the folder that PELTA_BUILD_BIN names, or else in bin.
 */
#include "tools/crateroll/crateroll.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"
#include "tools/common/log_time.h"
#include "tools/common/subprocess.h"
#include "tools/crateroll/license_download.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

namespace tools::crateroll {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // test or a child reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Takes the year from the same function as the code under test, so the expected texts do not go
// stale.
std::string Year() { return std::to_string(common::CurrentLocalYear()); }

// A licence-text host on 127.0.0.1: MIT and Apache-2.0 exist, everything
// else answers 404 with an error page.
class LicenseHost {
public:
    // All routes are set before the server thread starts, and the constructor returns only once
    // the server is running, so a test can send its first request at once.
    LicenseHost() {
        // httplib matches the path as a regular expression, hence the escaped dots; the group
        // catches the identifier, "MIT" for ".../text/MIT.txt".
        my_server.Get(R"(/spdx/license-list-data/v3\.6/text/(.+)\.txt)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          const std::string id = req.matches[1];
                          my_requests.push_back(id);
                          if (id == "MIT") {
                              res.set_content("MIT License\nCopyright (c) <year> <copyright holders>\n", "text/plain");
                          } else if (id == "Apache-2.0") {
                              res.set_content("Apache License 2.0 by <owner>\n", "text/plain");
                          } else {
                              res.status = 404;
                              res.set_content("404: Not Found", "text/plain");
                          }
                      });
        // Bodies at and just over the licence text cap, and a redirect that
        // leaves TLS (this host speaks plain http).
        my_server.Get("/cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMaxLicenseTextBytes, 'a'), "text/plain");
        });
        my_server.Get("/over-cap", [](const httplib::Request&, httplib::Response& res) {
            // One byte over the cap: 1048577 where 1048576 is allowed.
            res.set_content(std::string(kMaxLicenseTextBytes + 1, 'a'), "text/plain");
        });
        my_server.Get("/over-cap-chunked", [](const httplib::Request&, httplib::Response& res) {
            // A chunked answer states no length beforehand, so the cap can only be kept by
            // counting the bytes as they arrive.
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                // The offset is what was sent so far. Sixteen chunks of 65536 bytes make exactly
                // 1048576, which is not yet over the cap, so a seventeenth follows and the full
                // body would be 1114112 bytes.
                if (offset > kMaxLicenseTextBytes) {
                    sink.done();
                    return true;
                }
                const std::string chunk(64 * 1024, 'b');
                // A client that stops at the cap makes the write fail, and passing that result on
                // ends the answer.
                return sink.write(chunk.data(), chunk.size());
            });
        });
        my_server.Get("/redirect-to-http",
                      [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url() + "/cap"); });
        // The system picks a free port, so test runs side by side do not collide; url() is of use
        // only after this.
        my_port = my_server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
        my_thread = std::thread([this] { my_server.listen_after_bind(); });
        while (!my_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LicenseHost() {
        // Stopping must come before the join, which would otherwise wait for ever; without the
        // join, destroying the running thread object would end the test program.
        my_server.stop();
        my_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(my_port); }
    std::vector<std::string> my_requests;

private:
    httplib::Server my_server;
    int my_port = 0;
    std::thread my_thread;
};

// The crates take different paths: alpha and beta share an author and MIT, gamma needs two texts,
// delta has no authors, epsilon has a WITH exception, zeta has no licence at all, eta's licence
// file exists and theta's does not.
const char* const kCrates = R"([
  {"name": "alpha", "version": "1.0.0", "authors": "Ann", "license": "MIT OR Apache-2.0", "repository": "https://example.org/alpha"},
  {"name": "beta", "version": "0.2.0", "authors": "Ann", "license": "MIT", "repository": "https://example.org/beta"},
  {"name": "gamma", "version": "3.1.4", "authors": "Bob", "license": "Apache-2.0 AND MIT", "repository": "https://example.org/gamma"},
  {"name": "delta", "version": "1.0.0", "authors": "", "license": "MIT", "repository": "https://example.org/delta"},
  {"name": "epsilon", "version": "1.0.0", "authors": "Eve", "license": "Apache-2.0 WITH LLVM-exception"},
  {"name": "zeta", "version": "0.0.1", "authors": "Zed"},
  {"name": "eta", "version": "2.0.0", "authors": "Hal <hal@example.org>", "license_file": "LICENSE-OWN", "repository": "https://example.org/eta"},
  {"name": "theta", "version": "2.0.0", "authors": "Tim", "license_file": "MISSING"}
])";

TEST(Crateroll, GroupsByLicenceAndAuthorInByteOrderAndReportsLeftOutCrates) {
    testsupport::TempDir dir;
    WriteFile(dir / "crates.json", kCrates);
    WriteFile(dir / "src" / "eta-2.0.0" / "LICENSE-OWN", "Own licence of <owner>");
    std::map<std::string, std::string> texts = {{"MIT", "MIT text <year> <copyright holders>"},
                                                {"Apache-2.0", "Apache text <owner>"}};
    std::vector<std::string> fetched;
    std::ostringstream out;
    std::ostringstream report;
    RunCrateroll((dir / "crates.json").string(), (dir / "src").string(),
                 [&](const std::string& id) {
                     fetched.push_back(id);
                     // at() throws for an identifier the test does not expect, which fails the
                     // test instead of printing an empty text.
                     return texts.at(id);
                 },
                 out, report);

    const std::string header = "\nThe following software may be included in this product: ";
    // Groups come in byte order: the empty identifier, Apache-2.0, then MIT, and within MIT Ann
    // before Bob. Of alpha's "MIT OR Apache-2.0" only MIT is printed, while gamma's AND shows up
    // under both.
    const std::string expected =
        // the empty identifier first: licence files from the sources
        header +
        "eta.\nA copy of the source code may be downloaded from https://example.org/eta.\n"
        "This software contains the following license and notice below:\n\nOwn licence of Hal <hal@example.org>\n\n" +
        header +
        "gamma.\nA copy of the source code may be downloaded from https://example.org/gamma.\n"
        "This software contains the following license and notice below:\n\nApache text Bob\n\n" +
        header +
        "alpha, beta.\nA copy of the source code may be downloaded from https://example.org/alpha (alpha), "
        "https://example.org/beta (beta).\nThis software contains the following license and notice below:\n\n"
        "MIT text " +
        Year() + " Ann\n\n" + header +
        "gamma.\nA copy of the source code may be downloaded from https://example.org/gamma.\n"
        "This software contains the following license and notice below:\n\nMIT text " +
        Year() + " Bob\n\n";
    EXPECT_EQ(out.str(), expected);
    // MIT is fetched once although two author groups print it.
    EXPECT_EQ(fetched, (std::vector<std::string>{"Apache-2.0", "MIT"}));

    const std::string r = report.str();
    // This line names the identifier because delta drops out while grouping by author; epsilon and
    // zeta drop out earlier, before they belong to one.
    EXPECT_NE(r.find("leaving out delta 1.0.0 (MIT): empty authors"), std::string::npos) << r;
    EXPECT_NE(r.find("leaving out epsilon 1.0.0: the licence expression \"Apache-2.0 WITH LLVM-exception\""),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("leaving out zeta 0.0.1: neither licence expression nor licence file"), std::string::npos) << r;
}

TEST(Crateroll, BadListsAreErrors) {
    testsupport::TempDir dir;
    WriteFile(dir / "object.json", "{}");
    WriteFile(dir / "broken.json", "[{\"name\": ");
    WriteFile(dir / "number.json", "[{\"name\": 3}]");
    // The brackets are balanced, so the depth of 2000 is the only thing wrong with this file.
    WriteFile(dir / "deep.json", std::string(2000, '[') + std::string(2000, ']'));
    testsupport::expect_error<CrateListError>([&] { processCargoLicenseFile((dir / "missing.json").string()); },
                                              "cannot read");
    testsupport::expect_error<CrateListError>([&] { processCargoLicenseFile((dir / "object.json").string()); },
                                              "not a JSON array");
    testsupport::expect_error<CrateListError>([&] { processCargoLicenseFile((dir / "broken.json").string()); },
                                              "cannot decode");
    testsupport::expect_error<CrateListError>([&] { processCargoLicenseFile((dir / "number.json").string()); },
                                              "\"name\" is not text");
    testsupport::expect_error<CrateListError>([&] { processCargoLicenseFile((dir / "deep.json").string()); },
                                              "JSON nested more than 1024 levels deep");
}

TEST(LicenseTextUrl, IdentifiersCannotLeaveTheTextFolder) {
    EXPECT_EQ(LicenseTextUrl("http://h", "MIT"), "http://h/spdx/license-list-data/v3.6/text/MIT.txt");
    EXPECT_EQ(LicenseTextUrl("http://h", "GPL-2.0+"), "http://h/spdx/license-list-data/v3.6/text/GPL-2.0+.txt");
    // A bare "/" would begin a new path segment and a bare "?" the query; encoded, both stay part
    // of the file name.
    EXPECT_EQ(LicenseTextUrl("http://h", "../x?y"), "http://h/spdx/license-list-data/v3.6/text/..%2Fx%3Fy.txt");
    // An identifier of just two dots has the dots themselves encoded, while in the case above they
    // stay plain beside the encoded slash.
    EXPECT_EQ(LicenseTextUrl("http://h", ".."), "http://h/spdx/license-list-data/v3.6/text/%2E%2E.txt");
}

TEST(HttpGet, LicenceTextsAreCappedAndRedirectsStayOnTls) {
    LicenseHost host;
    // A text of exactly the cap is still accepted.
    EXPECT_EQ(HttpGet(host.url() + "/cap").size(), kMaxLicenseTextBytes);
    struct Case {
        const char* path;
        const char* message;
    };
    // The redirect leads to /cap, which the check above downloads without error, so its failure
    // can only come from following a redirect to plain http.
    for (const Case& c :
         {Case{"/over-cap", "longer than 1048576 bytes"}, Case{"/over-cap-chunked", "longer than 1048576 bytes"},
          Case{"/redirect-to-http", "Unsupported protocol"}}) {
        SCOPED_TRACE(c.path);
        testsupport::expect_error<DownloadError>([&] { HttpGet(host.url() + c.path); }, c.message);
    }
}

std::string Program() {
    const char* bin = std::getenv("PELTA_BUILD_BIN");
    // The fallback is a relative path, so it depends on the folder the tests are run from.
    return std::string(bin != nullptr ? bin : "bin") + "/crateroll";
}

TEST(CrateRollProgram, PrintsNoticesFromTheLicenceHostAndFailsOnAnErrorPage) {
    LicenseHost host;
    testsupport::TempDir dir;
    WriteFile(
        dir / "good.json",
        R"JSON([{"name": "alpha", "version": "1", "authors": "Ann", "license": "(MIT OR Apache-2.0)", "repository": "r"}])JSON");
    WriteFile(dir / "unknown.json",
              R"([{"name": "alpha", "version": "1", "authors": "Ann", "license": "MIT", "repository": "r"},
                  {"name": "beta", "version": "1", "authors": "Bob", "license": "No-Such-Licence", "repository": "s"}])");
    ::setenv(kLicenseUrlVariable, host.url().c_str(), 1);

    // The src folder is never made: a crate with a licence expression needs nothing from the
    // sources.
    const auto good = common::RunProgram({Program(), (dir / "good.json").string(), (dir / "src").string()},
                                         common::Capture::StdoutOnly);
    EXPECT_EQ(good.status, 0);
    // The three line ends at the close come from the licence text, from printYarnLike and from
    // RunCrateroll, in that order.
    EXPECT_EQ(good.output, "\nThe following software may be included in this product: alpha.\n"
                           "A copy of the source code may be downloaded from r.\n"
                           "This software contains the following license and notice below:\n\n"
                           "MIT License\nCopyright (c) " +
                               Year() + " Ann\n\n\n");

    // An identifier the host does not have: its 404 page is never printed as
    // licence text; the notices before it stay printed.
    const auto bad = common::RunProgram({Program(), (dir / "unknown.json").string(), (dir / "src").string()},
                                        common::Capture::StdoutAndStderr);
    // A failed run gives 2, which keeps it apart from the 1 for a wrong command line.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.output.find("404: Not Found"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("HTTP status 404"), std::string::npos) << bad.output;
    // "MIT" sorts before "No-Such-Licence", so alpha's notice is written before the fetch that
    // fails.
    EXPECT_NE(bad.output.find("MIT License"), std::string::npos) << bad.output;
    ::unsetenv(kLicenseUrlVariable);
}

TEST(CrateRollProgram, CommandLine) {
    const auto help = common::RunProgram({Program(), "--help"}, common::Capture::StdoutOnly);
    EXPECT_EQ(help.status, 0);
    // The added line end comes from the std::endl after the usage text.
    EXPECT_EQ(help.output, std::string(kUsage) + "\n");
    const auto version = common::RunProgram({Program(), "--version"}, common::Capture::StdoutOnly);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "0.0.1\n");
    const auto wrong = common::RunProgram({Program()}, common::Capture::StdoutAndStderr);
    EXPECT_EQ(wrong.status, 1);
    // Only the lines up to the first empty one are printed, so the options part of the usage text
    // is absent.
    EXPECT_EQ(wrong.output, "Usage:\n    crateroll <license_json> <cargo_src> [options]\n"
                            "    crateroll -h | --help | --version\n");
    testsupport::TempDir dir;
    const auto missing =
        common::RunProgram({Program(), (dir / "none.json").string(), "src"}, common::Capture::StdoutAndStderr);
    // A crate list that cannot be read ends with the same status as a failed download.
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("cannot read"), std::string::npos);
}

} // namespace
} // namespace tools::crateroll
