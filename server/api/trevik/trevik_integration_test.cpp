// Starts the real peltaserver on 127.0.0.1 with PORT=0 on Trevik datasets
// written by the repertoire fixture writer (and a small expression dataset
// for the pairing) and checks the "/trevik" routes end to end.
//
// The small repertoire, by hand:
//   clonotype 0, frequency 9: IGH (IGHV1, IGHD2, IGHJ4) and IGK (IGKV3, IGKJ1);
//     exact 0: 6 barcodes in gem well 1, IGHG1 + IGKC; exact 1: 3 barcodes in
//     gem well 2, IGHM only.
//   clonotype 1, frequency 5: IGH (IGHV1, IGHJ4) and IGK; exact 2: 5 barcodes
//     in gem well 1, IGHG1 + IGKC.
//   clonotype 2, frequency 5: IGK only; exact 3: 5 barcodes in gem well 2.
// Gem wells 1 and 2 both carry donor "donor1".
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikfile/sqlite/sql_access.h"
#include "peltakit/util/csv/csv.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using nlohmann::json;
using server::testing::Query;

// Reads the file in binary so that byte comparisons hold. A file that cannot be opened gives an
// empty string and no error, so callers that depend on its presence need a check of their own,
// such as a row count or an exact text.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Offsets of the section headers of a container file, in chain order.
std::vector<std::int64_t> HeaderOffsets(const fs::path& path) {
    const std::string bytes = ReadText(path);
    std::vector<std::int64_t> offsets;
    std::int64_t offset = 0;
    // A header is looked for while at least 4096 bytes remain at the offset: in a file of 10000
    // bytes, offset 5904 is still read and 5905 is not. The cap of ten entries bounds the walk on
    // a long chain.
    while (offset >= 0 && offset + 4096 <= static_cast<std::int64_t>(bytes.size()) && offsets.size() < 10) {
        offsets.push_back(offset);
        // Building the string from a char pointer stops at the first zero byte, so the JSON text
        // ends where the zero bytes after it start. Passing the rest of the file would make the
        // parser fail on trailing data.
        const json header = json::parse(std::string(bytes.c_str() + offset));
        const std::int64_t next = header["nextHeaderOffset"].get<std::int64_t>();
        // A next offset that does not move forward ends the chain, which also keeps a header that
        // points at itself or back from looping.
        if (next <= offset) {
            break;
        }
        offset = next;
    }
    return offsets;
}

/// Section 0 of a container file: everything before the second header.
std::string SectionZero(const fs::path& path) {
    const auto offsets = HeaderOffsets(path);
    const std::string bytes = ReadText(path);
    // With a single header the whole file is section 0. This lets a test take the bytes of a fresh
    // file and compare them with the part before the second header once a save has added one.
    return offsets.size() > 1 ? bytes.substr(0, static_cast<std::size_t>(offsets[1])) : bytes;
}

// Lists files and folders directly inside dir, in no fixed order, so the tests use the count or
// emptiness.
std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path());
    }
    return out;
}

// Gives each test its own folder, small dataset and server process, so saves, cache clears and
// shutdowns in one test cannot reach another. The tests talk to the server over HTTP and then
// inspect the files it left in dir and working.
class TrevikServerTest : public ::testing::Test {
protected:
    // The environment is set before the server starts, since a child process gets its variables at
    // launch and later changes here would not reach it. The dataset is written first too, so the
    // server finds it on the first request.
    void SetUp() override {
        ::setenv("PELTA_SIGNING_KEY", pt::TestSigningKeyHex().c_str(), 1);
        working = dir.path() / "wc";
        fs::create_directories(working);
        ::setenv("TREVIK_DB_DIR", working.c_str(), 1);
        small = pt::WriteTrevikFixture(dir.path(), "small", pt::SmallRepertoireText()).path;
        server = std::make_unique<server::testing::PeltaServer>(dir.path());
    }

    // Posts a body and returns the parsed answer. The checks are EXPECT because ASSERT returns
    // without a value and cannot be used in a function that returns json; a failed call therefore
    // yields null and the test goes on to its next check.
    json PostJSON(const std::string& target, const json& body, int want = 200) {
        // A null body is sent as an empty request, since dump() would turn it into the text null.
        // Tests pass json() for routes that need no body and also to see how a route treats an
        // empty one.
        auto res = server->Post(target, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(res);
        if (!res) {
            return json();
        }
        EXPECT_EQ(res->status, want) << target << " " << res->body;
        // An answer without a body becomes null json, which differs from the empty object {} that
        // several routes send, so comparing with json() or json::object() tells the two apart.
        // Text that is not JSON makes parse throw and fails the test.
        return res->body.empty() ? json() : json::parse(res->body);
    }
    json GetJSON(const std::string& target, int want = 200) {
        auto res = server->Get(target);
        EXPECT_TRUE(res);
        if (!res) {
            return json();
        }
        EXPECT_EQ(res->status, want) << target << " " << res->body;
        return res->body.empty() ? json() : json::parse(res->body);
    }
    std::string P() const { return small.string(); }

    // Members are destroyed in reverse order, so server goes before the paths and dir. Keep dir
    // first and server last, or the folder object would end while the process still used its
    // files.
    testsupport::TempDir dir;
    fs::path working;
    fs::path small;
    std::unique_ptr<server::testing::PeltaServer> server;
};

// Loads the small repertoire and compares the state document with totals worked out by hand: three
// clonotypes, 9 + 5 + 5 = 19 barcodes and 2 + 2 + 1 = 5 chains.
TEST_F(TrevikServerTest, LoadAnswersTheStateDocument) {
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", (dir.path() / "nope.trevik").string()}}), 404),
              json::parse(R"({"error":"Could not find the specified .trevik file","errorType":"trevik"})"));
    // The body asks for chains 0 to 20, yet the list on load ends at stopIdx 1000. The paging
    // route, in contrast, answers with the endIdx it was given.
    const json state = PostJSON("/trevik/load" + Query({{"Path", P()}}), json{{"startIdx", 0}, {"endIdx", 20}});
    const json& list = state["clonotypeList"];
    // The answer is written as text: its members keep the document's order.
    {
        const auto res = server->Post("/trevik/load" + Query({{"Path", P()}}), R"({"startIdx":0,"endIdx":20})");
        ASSERT_TRUE(res);
        // nlohmann::json sorts its keys, so the order sent is lost once parsed into it.
        // ordered_json keeps it, which is why the raw answer is parsed again here.
        const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(res->body);
        std::vector<std::string> keys, list_keys;
        for (const auto& [key, value] : ordered.items()) {
            keys.push_back(key);
        }
        for (const auto& [key, value] : ordered["clonotypeList"].items()) {
            list_keys.push_back(key);
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"clonotypeBarcodes", "nimbalMetadata", "features", "run", "sampleMetadata",
                                            "version", "clonotypeList", "topClonotypes", "clientState"}));
        EXPECT_EQ(list_keys,
                  (std::vector<std::string>{"chainCount", "chains", "clonotypeChainOffsets", "clonotypesById",
                                            "clonotypeCount", "barcodeCount", "maxFrequency", "startIdx", "stopIdx"}));
        EXPECT_EQ(json::parse(res->body), state);
    }
    EXPECT_EQ(list["stopIdx"], 1000);
    EXPECT_EQ(list["chains"].size(), 5u);
    EXPECT_EQ(list["chainCount"], 5);
    EXPECT_EQ(list["clonotypeCount"], 3);
    EXPECT_EQ(list["barcodeCount"], 19);
    EXPECT_EQ(list["maxFrequency"], 9);
    // Each offset is the sum of the chain counts before it: clonotype 0 starts at 0, clonotype 1
    // at 0 + 2 and clonotype 2 at 2 + 2.
    EXPECT_EQ(list["clonotypeChainOffsets"], json::parse(R"({"0":0,"1":2,"2":4})"));
    EXPECT_EQ(state["topClonotypes"]["frequency"], json::parse("[[9,5,5]]"));
    // A label leaves out a gene the chain lacks, so clonotype 1's heavy chain shows V and J with
    // no gap for D.
    EXPECT_EQ(
        state["topClonotypes"]["chains"],
        json::parse(R"([["IGH: IGHV1, IGHD2, IGHJ4","IGK: IGKV3, IGKJ1"],["IGH: IGHV1, IGHJ4","IGK: IGKV3, IGKJ1"],)"
                    R"(["IGK: IGKV3, IGKJ1"]])"));
    const json& info = state["run"]["info"];
    EXPECT_EQ(info["cellType"], "bcell");
    EXPECT_EQ(info["cellCount"], 19);
    EXPECT_EQ(info["readOnly"], false);
    EXPECT_EQ(info["readOnlyReason"], "");
    EXPECT_EQ(info["fileType"], "VDJ");
    EXPECT_EQ(state["version"], "5.0.0");
    EXPECT_TRUE(state["features"].is_null());
    EXPECT_EQ(state["sampleMetadata"]["Donor"], json::parse(R"({"donor1":[1,2]})"));
    EXPECT_EQ(state["sampleMetadata"]["Library Id"], json::parse(R"({"lib1":[1],"lib2":[2]})"));
    EXPECT_EQ(state["nimbalMetadata"], json::parse(R"({"clusters":null,"nimbalVerified":false})"));
    EXPECT_EQ(state["clonotypeBarcodes"].size(), 3u);
    EXPECT_TRUE(state["clientState"].contains("clonotypeListFilters"));
    EXPECT_EQ(Files(working).size(), 1u);
    // Keys of the answer, in order.
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(state.size(), 9u);
    // Shutdown deletes the working copies.
    server.reset();
    EXPECT_TRUE(Files(working).empty());
}

// A dataset that fails to open must leave nothing in the working folder. Routes differ in how they
// report a bad path: the load sends an error type and text, while a summary route given a folder
// as its Path sends 404 and an empty object.
TEST_F(TrevikServerTest, BrokenFilesAnswerReaderErrors) {
    pt::TrevikFixtureOptions options;
    options.database_size_delta = 7; // the database block's size disagrees with its bytes
    const auto broken = pt::WriteTrevikFixture(dir.path(), "broken", pt::SmallRepertoireText(), options);
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", broken.path.string()}}), 500),
              json::parse(R"({"errorType":"reader","error":"could not open trevik file"})"));
    EXPECT_TRUE(Files(working).empty());
    EXPECT_EQ(
        GetJSON("/trevik/summary/clonotypes" + Query({{"Path", dir.path().string()}, {"ClonotypeCount", "1"}}), 404),
        json::object());
}

// Checks both sides of the two version limits: 3.1.0 is refused and 3.1.1 loads, 5.0.0 can be
// written and 5.0.1 loads read-only with the reason version. The last step gets the same flag from
// file permissions.
TEST_F(TrevikServerTest, VersionGateAndReadOnly) {
    struct Case {
        std::string version;
        int status;
        bool read_only;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"3.1.0", 400, false, ""}, {"3.1.1", 200, false, ""},       {"4.0.0", 200, false, ""},
        {"5.0.0", 200, false, ""}, {"5.0.1", 200, true, "version"},
    };
    for (const Case& c : cases) {
        pt::TrevikFixtureOptions options;
        options.format_version = c.version;
        const auto fx = pt::WriteTrevikFixture(dir.path(), "v" + c.version, pt::SmallRepertoireText(), options);
        const json answer = GetJSON("/trevik/load" + Query({{"Path", fx.path.string()}}), c.status);
        if (c.status == 400) {
            EXPECT_EQ(answer, json({{"error", "Only Trevik files from Oxbrin versions 5.0 and above supported in this "
                                              "browser.  You can still view older Trevik files in Pelta Browser "
                                              "version 4.2 or below."}}));
            continue;
        }
        EXPECT_EQ(answer["run"]["info"]["readOnly"], c.read_only) << c.version;
        EXPECT_EQ(answer["run"]["info"]["readOnlyReason"], c.reason) << c.version;
    }
    // A file without write permission loads read-only with no reason.
    fs::permissions(small, fs::perms::owner_read | fs::perms::group_read);
    const json answer = GetJSON("/trevik/load" + Query({{"Path", P()}}));
    EXPECT_EQ(answer["run"]["info"]["readOnly"], true);
    EXPECT_EQ(answer["run"]["info"]["readOnlyReason"], "");
}

// Follows the container file through saves in place, under another spelling, through a link and to
// a new file. Two facts are checked repeatedly: section 0 keeps its bytes, and a saved file has
// exactly two headers.
TEST_F(TrevikServerTest, SaveTwiceReloadAndClearCache) {
    const std::string original = SectionZero(small);
    ASSERT_EQ(HeaderOffsets(small).size(), 1u);
    (void)GetJSON("/trevik/load" + Query({{"Path", P()}}));
    const json state = json::parse(R"({"clientState":{"clonotypeListFilters":[],"nimbalPath":"",
        "starredExactClonotypeIDs":{"3":1}}})");
    // The second round shows that a save replaces the section written by the one before. Appending
    // without replacing would give three headers.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(PostJSON("/trevik/save" + Query({{"Path", P()}}), state), json({{"path", ""}}));
        EXPECT_EQ(HeaderOffsets(small).size(), 2u);
        EXPECT_EQ(SectionZero(small), original);
        EXPECT_FALSE(fs::exists(dir.path() / "~small.trevik"));
        EXPECT_FALSE(fs::exists(dir.path() / "small.trevik.orig"));
    }
    const json reloaded = GetJSON("/trevik/load" + Query({{"Path", P()}}));
    EXPECT_EQ(reloaded["clientState"]["starredExactClonotypeIDs"], json::parse(R"({"3":1})"));

    // Save-as to another file leaves the source as it is; the same file by
    // another spelling saves in place.
    const fs::path copy = dir.path() / "copy.trevik";
    EXPECT_EQ(PostJSON("/trevik/save" + Query({{"Path", P()}, {"SaveAsPath", copy.string()}}), state),
              json({{"path", copy.string()}}));
    EXPECT_EQ(HeaderOffsets(copy).size(), 2u);
    EXPECT_EQ(SectionZero(copy), original);
    // The path join keeps the dot, so the string differs from the dataset's path while both name
    // one file. Comparing text alone would take this for a save-as.
    const std::string other_spelling = (dir.path() / "." / "small.trevik").string();
    (void)PostJSON("/trevik/save" + Query({{"Path", P()}, {"SaveAsPath", other_spelling}}), state);
    EXPECT_EQ(HeaderOffsets(small).size(), 2u);
    EXPECT_EQ(SectionZero(small), original);
    // An in-place save through a symbolic link saves the file it names and
    // keeps the link.
    const fs::path link = dir.path() / "link.trevik";
    fs::create_symlink(small, link);
    // Starring 5 and not 3 makes this state distinct, so loading the dataset by its own name
    // proves that the save went through the link.
    const json linked_state = json::parse(R"({"clientState":{"clonotypeListFilters":[],"nimbalPath":"",
        "starredExactClonotypeIDs":{"5":1}}})");
    EXPECT_EQ(PostJSON("/trevik/save" + Query({{"Path", link.string()}}), linked_state), json({{"path", ""}}));
    // Renaming a finished file over the link's own path would have replaced the link with a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", P()}}))["clientState"]["starredExactClonotypeIDs"],
              json::parse(R"({"5":1})"));
    EXPECT_FALSE(fs::exists(dir.path() / "~link.trevik"));
    fs::remove(link);

    // A failed save-as leaves no target; a missing source answers 404 {}.
    const auto before = Files(dir.path()).size();
    fs::create_directory(dir.path() / "sub");
    auto res = server->Post("/trevik/save" + Query({{"Path", P()}, {"SaveAsPath", (dir.path() / "sub").string()}}),
                            state.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
    res = server->Post("/trevik/save" + Query({{"Path", P()}, {"SaveAsPath", (dir.path() / "no/dir/x").string()}}),
                       state.dump());
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
    // The one new entry is the folder sub made above, so neither failed save left a file, finished
    // or partial.
    EXPECT_EQ(Files(dir.path()).size(), before + 1);
    EXPECT_EQ(PostJSON("/trevik/save" + Query({{"Path", (dir.path() / "gone").string()}}), state, 404), json::object());
    (void)PostJSON("/trevik/save" + Query({{"Path", P()}}), json(), 500);

    EXPECT_FALSE(Files(working).empty());
    EXPECT_EQ(PostJSON("/trevik/cache/clear", json()), json::object());
    EXPECT_TRUE(Files(working).empty());
    (void)GetJSON("/trevik/load" + Query({{"Path", P()}}));
    EXPECT_EQ(Files(working).size(), 1u);
}

// Four threads send three saves each, twelve in total, to one file. Each must answer 200, and the
// file must end with two headers and no side files, so saves may neither stack sections nor trip
// over each other's temporary files.
TEST_F(TrevikServerTest, ConcurrentSavesOfOneFile) {
    const json state = json::parse(R"({"clientState":{"clonotypeListFilters":[],"nimbalPath":"",
        "starredExactClonotypeIDs":{"1":1}}})");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own client and connection so the requests can overlap. The port
            // is asked from the server because PORT=0 lets the system choose it.
            httplib::Client client("127.0.0.1", server->Port());
            for (int i = 0; i < 3; ++i) {
                auto res = client.Post("/trevik/save" + Query({{"Path", P()}}), {{"Host", "127.0.0.1"}}, state.dump(),
                                       "application/json");
                if (!res || res->status != 200) {
                    ++failures;
                }
            }
        });
    }
    // The lambdas hold references to state and failures and use the fixture; joining here keeps
    // those alive for as long as the threads run.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(HeaderOffsets(small).size(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "~small.trevik"));
    EXPECT_FALSE(fs::exists(dir.path() / "small.trevik.orig"));
}

// Pages count chains, not clonotypes, and endIdx is exclusive: 0 to 3 returns both chains of
// clonotype 0 and the first chain of clonotype 1, so a page can end inside a clonotype.
TEST_F(TrevikServerTest, ClonotypeListPaging) {
    const json page = PostJSON("/trevik/clonotypes" + Query({{"Path", P()}}), json{{"startIdx", 0}, {"endIdx", 3}});
    ASSERT_EQ(page["chains"].size(), 3u);
    EXPECT_EQ(page["chains"][0]["clonotypeId"], 0);
    EXPECT_EQ(page["chains"][1]["clonotypeId"], 0);
    EXPECT_EQ(page["chains"][2]["clonotypeId"], 1);
    EXPECT_EQ(page["chains"][0]["dGene"], "IGHD2");
    EXPECT_TRUE(page["chains"][0]["exactClonotypeIds"].is_null());
    // Offsets cover the full list, including clonotype 2, whose chain at index 4 is beyond this
    // page. clonotypesById below holds just the clonotypes that have a chain on it.
    EXPECT_EQ(page["clonotypeChainOffsets"], json::parse(R"({"0":0,"1":2,"2":4})"));
    EXPECT_EQ(page["clonotypesById"],
              json::parse(R"({"0":{"id":0,"frequency":9,"chainCount":2},"1":{"id":1,"frequency":5,"chainCount":2}})"));
    EXPECT_EQ(page["stopIdx"], 3);
    EXPECT_FALSE(page.contains("barcodeIds"));
    EXPECT_FALSE(page.contains("topClonotypes"));
    // Refused pages and bodies: empty 500. A fraction where an integer is
    // expected is refused, not truncated.
    for (const std::string body :
         {R"({"startIdx":3,"endIdx":3})", R"({"startIdx":-1,"endIdx":3})", "", R"({"startIdx":0.5,"endIdx":3})",
          R"({"startIdx":0,"endIdx":3,"gemWells":[2.5]})", R"({"startIdx":0,"endIdx":3,"gemWells":[1e30]})"}) {
        // The bodies go out as raw text. They cover an empty window (3 to 3), a negative start, no
        // body at all, fractions and a gem well, 1e30, that no 64-bit integer can hold.
        auto res = server->Post("/trevik/clonotypes" + Query({{"Path", P()}}), body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << body;
    }
    // A filter: gem well 2 only.
    const json well2 = PostJSON("/trevik/clonotypes" + Query({{"Path", P()}}),
                                json{{"startIdx", 0}, {"endIdx", 10}, {"gemWells", {2}}});
    // Three barcodes of clonotype 0 and five of clonotype 2 lie in well 2; clonotype 1 has none
    // there.
    EXPECT_EQ(well2["barcodeCount"], 8);
    const json honeycomb = PostJSON("/trevik/honeycomb" + Query({{"Path", P()}}), json());
    EXPECT_EQ(honeycomb.size(), 3u);
    EXPECT_EQ(PostJSON("/trevik/clonotypes" + Query({{"Path", (dir.path() / "x").string()}}), json::object(), 404),
              json::object());
}

// Alters chain_count in the database so that it disagrees with the chain rows. The list offsets
// follow the stored count, while the chart is limited by the rows that exist.
TEST_F(TrevikServerTest, StoredChainCountsBoundChartsAndOverflowingSumsAreRefused) {
    struct Case {
        std::string name;
        std::string sql; ///< run on the small repertoire's database
        int status;
        std::string chart_chains; ///< first chart line on load (200 only)
        std::string offsets;      ///< list offsets (200 only)
    };
    // In count1000 the offsets are 0, 1000 and 1000 + 2 = 1002. In overflow the sum is 10 +
    // 9223372036854775807 - 20, which fits as a total, but the list order puts clonotype 2 first,
    // then 1, then 0, so the running offset passes the 64-bit maximum right after the second
    // clonotype. Starting the sum with -20 would hide this.
    const std::vector<Case> cases = {
        // A stored chain count beyond the rows: the chart line holds the rows.
        {"count1000", "UPDATE clonotype SET chain_count = 1000 WHERE id = 0;", 200,
         R"(["IGH: IGHV1, IGHD2, IGHJ4","IGK: IGKV3, IGKJ1"])", R"({"0":0,"1":1000,"2":1002})"},
        // Counts whose total fits but whose running offsets, in list order
        // (frequency 100, 50, 9), leave the 64-bit range.
        {"overflow",
         "UPDATE clonotype SET chain_count = -20 WHERE id = 0;"
         "UPDATE clonotype SET frequency = 50, chain_count = 9223372036854775807 WHERE id = 1;"
         "UPDATE clonotype SET frequency = 100, chain_count = 10 WHERE id = 2;",
         500, "", ""},
    };
    for (const Case& c : cases) {
        const fs::path db = dir.path() / (c.name + ".db");
        // Each case edits its own copy, leaving small.source.db as it was for the next one.
        fs::copy_file(dir.path() / "small.source.db", db);
        peltakit::trevikfile::sqlite::Database::Open(db.string(), false)->ExecScript(c.sql);
        pt::TrevikFixtureOptions options;
        options.database_file = db;
        const fs::path path = pt::WriteTrevikFixture(dir.path(), c.name, pt::SmallRepertoireText(), options).path;
        const json body = {{"startIdx", 0}, {"endIdx", 10}};
        const json list = PostJSON("/trevik/clonotypes" + Query({{"Path", path.string()}}), body, c.status);
        if (c.status != 200) {
            continue;
        }
        EXPECT_EQ(list["clonotypeChainOffsets"], json::parse(c.offsets)) << c.name;
        const json state = PostJSON("/trevik/load" + Query({{"Path", path.string()}}), body);
        EXPECT_EQ(state["topClonotypes"]["chains"][0], json::parse(c.chart_chains)) << c.name;
    }
}

TEST_F(TrevikServerTest, ClonotypeExportsReadBack) {
    // An older file is put at the target first. The exact row count after the export shows that it
    // was replaced, not appended to.
    const fs::path out = dir.path() / "clonotypes.csv";
    { std::ofstream(out) << "an older export\n"; }
    EXPECT_EQ(PostJSON("/trevik/clonotypes/export" + Query({{"Path", P()}, {"ExportPath", out.string()}}), json()),
              json::object());
    const auto rows = peltakit::util::csv::ReadAll(ReadText(out));
    // One header and one row per clonotype. The 22 columns are four general ones and six for each
    // of igh, igk and igl.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{
                           "clonotype_id", "consensus_ids", "frequency",   "proportion",  "igh_cdr3s", "igh_cdr3_nts",
                           "igh_v_genes",  "igh_d_genes",   "igh_j_genes", "igh_c_genes", "igk_cdr3s", "igk_cdr3_nts",
                           "igk_v_genes",  "igk_d_genes",   "igk_j_genes", "igk_c_genes", "igl_cdr3s", "igl_cdr3_nts",
                           "igl_v_genes",  "igl_d_genes",   "igl_j_genes", "igl_c_genes"}));
    ASSERT_EQ(rows[1].size(), 22u);
    // Ids in this export start at 1, so clonotype 0 is written as clonotype1. The sample export
    // further down keeps the ids starting at 0.
    EXPECT_EQ(rows[1][0], "clonotype1");
    EXPECT_EQ(rows[1][1], "clonotype1_consensus_1;clonotype1_consensus_2");
    EXPECT_EQ(rows[1][2], "9");
    EXPECT_EQ(rows[1][3], "0.47368421052631576"); // 9 of 19, shortest round trip
    EXPECT_EQ(rows[1][6], "IGHV1");
    EXPECT_EQ(rows[1][7], "IGHD2");
    EXPECT_EQ(rows[1][9], "IGHG1");
    EXPECT_EQ(rows[1][15], "IGKC");
    for (int c = 16; c < 22; ++c) {
        EXPECT_EQ(rows[1][static_cast<std::size_t>(c)], "") << c;
    }
    EXPECT_EQ(rows[2][0], "clonotype2");
    EXPECT_EQ(rows[2][7], ""); // no D gene
    EXPECT_EQ(rows[3][0], "clonotype3");
    // Consensus numbers run on through the dataset: the first two clonotypes use 1 to 4 with two
    // chains each, so this one has 5.
    EXPECT_EQ(rows[3][1], "clonotype3_consensus_5");
    EXPECT_EQ(rows[3][3], "0.2631578947368421");

    const fs::path barcodes = dir.path() / "t_cells.csv";
    // The column header is the filter name in lower case with an underscore for the space, while
    // the cells keep the name as sent. Eight barcodes lie in gem well 2, which gives nine rows
    // with the header.
    EXPECT_EQ(PostJSON("/trevik/clonotypes/export_barcodes" + Query({{"Path", P()}, {"ExportPath", barcodes.string()}}),
                       json{{"filterName", "T cells"}, {"gemWells", {2}}}),
              json::object());
    const auto groups = peltakit::util::csv::ReadAll(ReadText(barcodes));
    ASSERT_EQ(groups.size(), 9u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"Barcode", "t_cells"}));
    for (std::size_t i = 1; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i][1], "T cells");
        EXPECT_EQ(groups[i][0].substr(groups[i][0].size() - 2), "-2");
    }
    EXPECT_EQ(PostJSON("/trevik/clonotypes/export_barcodes" + Query({{"Path", P()}, {"ExportPath", barcodes.string()}}),
                       json::object(), 400),
              json({{"error", "missing filterName from request"}}));
    EXPECT_EQ(PostJSON("/trevik/clonotypes/export_barcodes" + Query({{"Path", P()}, {"ExportPath", barcodes.string()}}),
                       json::parse(R"({"filterName":"x","clusterFilter":{"clusterGroupId":0}})"), 400),
              json({{"error", "nimbalpath is empty when cluster filters are provided"}}));
    // A target that is not a regular file is refused and left alone.
    fs::create_directory(dir.path() / "adir");
    (void)PostJSON("/trevik/clonotypes/export" + Query({{"Path", P()}, {"ExportPath", (dir.path() / "adir").string()}}),
                   json(), 409);
    EXPECT_TRUE(fs::is_directory(dir.path() / "adir"));
}

// Every export refuses, with 409 and a text, a target that is not a regular
// file, the dataset the request reads (under any name) and a target whose
// folder does not exist; the refused target is left as it was.
TEST_F(TrevikServerTest, EveryExportRefusesTargetsItWouldDestroy) {
    // Opening a named pipe for writing normally blocks until a reader arrives, so a route that
    // opened its target before looking at its type could hang here instead of answering.
    const fs::path fifo = dir.path() / "out.fifo";
    const fs::path folder = dir.path() / "out-folder";
    const fs::path second_name = dir.path() / "second-name.trevik";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    // A hard link has another path but is the same file, with no link to resolve. Finding it takes
    // a comparison of file identity, not of names.
    fs::create_hard_link(small, second_name);
    const std::string dataset = ReadText(small);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Holds what a route needs apart from Path and ExportPath. With those parameters complete, a
    // 409 can be put down to the target.
    struct Route {
        const char* route;
        bool post;
        Pairs query;
        json body;
    };
    const std::vector<Route> routes = {
        {"/trevik/clonotypes/export", true, {}, json()},
        {"/trevik/clonotypes/export_barcodes", true, {}, json{{"filterName", "T cells"}}},
        {"/trevik/summary/genes/export", false, {{"Gene", "v"}}, json()},
        {"/trevik/chains/export", false, {{"ChainId", "0"}, {"SequenceType", "1"}}, json()},
        {"/trevik/chains/export_clonotype_chains", false, {{"ClonotypeID", "0"}}, json()},
        {"/trevik/barcode/export", false, {{"ExactClonotypeId", "1"}}, json()},
        {"/trevik/samples/clonotypes/export",
         false,
         {{"ClonotypeCount", "2"}, {"SampleType", "Library Id"}, {"SampleName", "lib2"}},
         json()},
    };
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {fifo, "\"" + fifo.string() + "\" is not a regular file"},
        {folder, "\"" + folder.string() + "\" is not a regular file"},
        {small, "\"" + small.string() + "\" is the dataset this request reads"},
        {second_name, "\"" + second_name.string() + "\" is the dataset this request reads"},
        {dir.path() / "missing" / "out.csv", "cannot export to \"" + (dir.path() / "missing" / "out.csv").string() +
                                                 "\": the folder \"" + (dir.path() / "missing").string() +
                                                 "\" does not exist"},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.route);
        const auto call = [&](const fs::path& target, int want) {
            Pairs query = r.query;
            query.emplace_back("Path", P());
            query.emplace_back("ExportPath", target.string());
            const std::string url = r.route + Query(query);
            return r.post ? PostJSON(url, r.body, want) : GetJSON(url, want);
        };
        for (const auto& [target, message] : refused) {
            SCOPED_TRACE(target.string());
            EXPECT_EQ(call(target, 409), json({{"error", message}}));
        }
        // The same request with an ordinary target must work, which shows the refusals were not
        // caused by another parameter. From the second route on the file already exists, so a
        // regular file may be overwritten.
        EXPECT_EQ(call(dir.path() / "written.out", 200), json::object());
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(ReadText(small), dataset);
    EXPECT_EQ(ReadText(second_name), dataset);
}

// Reads one clonotype's chains with references. AlignmentType 1 gives the universal and donor
// references, 2 the consensus, and 3 is refused. EndIdx is inclusive here, unlike in the paging
// route.
TEST_F(TrevikServerTest, ChainViewsWithReferences) {
    const json view = GetJSON("/trevik/clonotype_chains" + Query({{"Path", P()},
                                                                  {"ClonotypeId", "0"},
                                                                  {"AlignmentType", "1"},
                                                                  {"StartIdx", "0"},
                                                                  {"EndIdx", "9"},
                                                                  {"RefreshRefs", "true"}}));
    EXPECT_EQ(view["exactClonotypeIds"], json::parse("[0,1]"));
    EXPECT_EQ(view["exactClonotypeBarcodes"][1].size(), 3u);
    EXPECT_EQ(view["exactClonotypeCount"], 2);
    EXPECT_EQ(view["stopIdx"], 9);
    // A window asked to the end of the 64-bit range admits every exact
    // clonotype.
    EXPECT_EQ(GetJSON("/trevik/clonotype_chains" + Query({{"Path", P()},
                                                          {"ClonotypeId", "0"},
                                                          {"AlignmentType", "1"},
                                                          {"StartIdx", "0"},
                                                          {"EndIdx", "9223372036854775807"}}))["exactClonotypeIds"],
              json::parse("[0,1]"));
    const json& heavy = view["clonotypeChains"]["0"];
    EXPECT_EQ(heavy["chainType"], "IGH");
    EXPECT_EQ(heavy["chains"].size(), 2u);
    EXPECT_EQ(heavy["chainCount"], 2);
    EXPECT_EQ(heavy["consensusGenes"], json::parse(R"({"v":"IGHV1","d":"IGHD2","j":"IGHJ4","c":"IGHG1"})"));
    // The reference export shows the segments: V has 10 bases, D 3, J 4 and C 4. D therefore
    // starts at 10, and C at 10 + 3 + 4 = 17.
    EXPECT_EQ(heavy["universalRef"]["dStart"], 10);
    EXPECT_EQ(heavy["universalRef"]["cStart"], 17);
    // The exact chains' universal CIGARs ("33M") cover no reference
    // position, so the reference is cut at their alignment start 2.
    EXPECT_EQ(heavy["universalRef"]["seq"], "AC");
    // The donor V segment differs from the universal one in its tenth base, A in place of C.
    EXPECT_EQ(heavy["donorRef"]["seq"], "ACGTACGTAA");
    EXPECT_EQ(heavy["cdr3"]["barcodes"], 9);
    EXPECT_EQ(heavy["cdr3"]["umis"], 9);
    const json& light = view["clonotypeChains"]["1"];
    EXPECT_TRUE(light["consensusGenes"]["d"].is_null());
    // With no D segment nothing lies between V and J, so D and J start at the same position.
    EXPECT_EQ(light["universalRef"]["dStart"], light["universalRef"]["jStart"]);
    // Without a donor V gene the universal V segment stands in.
    EXPECT_EQ(light["donorRef"], json::parse(R"({"seq":"AAAA","cigar":"4=","alnStart":0})"));
    EXPECT_NE(light["chains"][0]["cdr3Aa"], "");

    const json consensus = GetJSON("/trevik/clonotype_chains" + Query({{"Path", P()},
                                                                       {"ClonotypeId", "0"},
                                                                       {"AlignmentType", "2"},
                                                                       {"StartIdx", "0"},
                                                                       {"EndIdx", "0"},
                                                                       {"RefreshRefs", "true"}}));
    // 0 to 0 returns one exact subclonotype because the end is part of the window.
    EXPECT_EQ(consensus["exactClonotypeIds"], json::parse("[0]"));
    EXPECT_EQ(consensus["clonotypeChains"]["0"]["consensus"]["dStart"], 12); // the consensus V end
    EXPECT_EQ(consensus["clonotypeChains"]["0"]["consensus"]["cStart"], 33); // the consensus J end
    EXPECT_FALSE(consensus["clonotypeChains"]["0"].contains("universalRef"));
    auto res = server->Get("/trevik/clonotype_chains" +
                           Query({{"Path", P()}, {"ClonotypeId", "0"}, {"AlignmentType", "3"}, {"EndIdx", "9"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);

    const json exact =
        GetJSON("/trevik/chains" +
                Query({{"Path", P()}, {"ChainId", "0"}, {"AlignmentType", "2"}, {"StartIdx", "0"}, {"EndIdx", "1"}}));
    // Indexes 0 and 1 are both returned, so EndIdx is inclusive here too. This route leaves
    // chainType and cdr3Aa empty, while the clonotype view fills them.
    EXPECT_EQ(exact["chains"].size(), 2u);
    EXPECT_EQ(exact["stopIdx"], 1);
    EXPECT_EQ(exact["chainType"], "");
    EXPECT_EQ(exact["chains"][0]["cdr3Aa"], "");
    EXPECT_EQ(exact["chains"][0]["barcodeCount"], 6);
    EXPECT_EQ(exact["chains"][0]["cGene"], "IGHG1");
}

// Writes chains as FASTA and CSV and a list of barcodes, then reads the files back. Ids differ by
// format: FASTA names exact_clonotype_0, while the CSV calls the same one exact_subclonotype1.
TEST_F(TrevikServerTest, ChainExportsReadBack) {
    const fs::path fasta = dir.path() / "chain.fasta";
    (void)GetJSON("/trevik/chains/export" +
                  Query({{"Path", P()}, {"ChainId", "0"}, {"SequenceType", "1"}, {"ExportPath", fasta.string()}}));
    std::vector<std::string> lines;
    {
        std::istringstream in(ReadText(fasta));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    // Five records of a header and one sequence line: universal reference, donor reference,
    // consensus and the two exact subclonotypes.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], ">universal_reference_concat");
    EXPECT_EQ(lines[1], "ACGTACGTACGGGTTTTCCCC");
    EXPECT_EQ(lines[2], ">donor_reference_concat");
    EXPECT_EQ(lines[3], "ACGTACGTAA");
    EXPECT_EQ(lines[4], ">clonotype_consensus");
    EXPECT_EQ(lines[5], "ATGGCCAAGTGTGCGAGCTCGTTTTGGGGCCAA");
    EXPECT_EQ(lines[6], ">exact_clonotype_0|barcodes:6");
    EXPECT_EQ(lines[8], ">exact_clonotype_1|barcodes:3");
    const fs::path aa = dir.path() / "chain_aa.fasta";
    (void)GetJSON("/trevik/chains/export" +
                  Query({{"Path", P()}, {"ChainId", "0"}, {"SequenceType", "2"}, {"ExportPath", aa.string()}}));
    EXPECT_EQ(ReadText(aa).substr(0, 31), ">universal_reference_concat\nMAK");
    const fs::path bad = dir.path() / "bad.fasta";
    auto res =
        server->Get("/trevik/chains/export" +
                    Query({{"Path", P()}, {"ChainId", "0"}, {"SequenceType", "3"}, {"ExportPath", bad.string()}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_FALSE(fs::exists(bad));

    const fs::path csv = dir.path() / "chains.csv";
    (void)GetJSON("/trevik/chains/export_clonotype_chains" +
                  Query({{"Path", P()}, {"ClonotypeID", "0"}, {"ExportPath", csv.string()}}));
    const auto rows = peltakit::util::csv::ReadAll(ReadText(csv));
    ASSERT_EQ(rows.size(), 3u);
    // Three general columns and eight for each of the two chains, 3 + 16 = 19. The second chain
    // therefore fills columns 11 to 18.
    ASSERT_EQ(rows[0].size(), 19u);
    EXPECT_EQ(rows[0][3], "v_gene_0");
    EXPECT_EQ(rows[0][18], "cdr3_aa_seq_1");
    EXPECT_EQ(rows[1][0], "clonotype1");
    EXPECT_EQ(rows[1][1], "exact_subclonotype1");
    EXPECT_EQ(rows[1][2], "6");
    EXPECT_EQ(rows[1][3], "IGHV1");
    EXPECT_EQ(rows[2][1], "exact_subclonotype2");
    // Exact subclonotype 1 has just the heavy chain. Its light columns stay as empty cells, so
    // rows keep the width of the header.
    for (std::size_t c = 11; c < 19; ++c) {
        EXPECT_EQ(rows[2][c], "") << c;
    }
    (void)GetJSON(
        "/trevik/chains/export_clonotype_chains" +
        Query({{"Path", P()}, {"ClonotypeID", "0"}, {"ExportPath", csv.string()}, {"StarredExactClonotypeIDs", "1"}}));
    EXPECT_EQ(peltakit::util::csv::ReadAll(ReadText(csv)).size(), 2u);

    const fs::path barcodes = dir.path() / "exact.csv";
    (void)GetJSON("/trevik/barcode/export" +
                  Query({{"Path", P()}, {"ExactClonotypeId", "1"}, {"ExportPath", barcodes.string()}}));
    const auto barcode_rows = peltakit::util::csv::ReadAll(ReadText(barcodes));
    // Three barcodes give three rows, so this export has no header row, unlike export_barcodes.
    ASSERT_EQ(barcode_rows.size(), 3u);
    EXPECT_EQ(barcode_rows[0].size(), 1u);

    EXPECT_EQ(GetJSON("/trevik/chains/feature_metrics" + Query({{"Path", P()}, {"FeatureIds", "a"}}), 400),
              json({{"error", "missing clonotype id"}}));
    EXPECT_EQ(GetJSON("/trevik/chains/feature_metrics" + Query({{"Path", P()}, {"ClonotypeId", "0"}}), 400),
              json({{"error", "missing feature ids"}}));
    // Repeating FeatureIds asks for several features. A repeated id keeps its first index, so a,
    // b, a gives a 0 and b 1. A dataset without antigen counts gives no metrics and maxima of 0,
    // not an error.
    EXPECT_EQ(GetJSON("/trevik/chains/feature_metrics?Path=" + server::testing::FormEncode(P()) +
                      "&ClonotypeId=0&FeatureIds=a&FeatureIds=b&FeatureIds=a"),
              json::parse(R"({"featureLookup":{"a":0,"b":1},"featureMetrics":{},"maxSpecificityScore":0.0,)"
                          R"("maxUmi":0.0})"));
}

// Checks the shapes of empty results as well as matches: a search with no hit gives an empty
// array, while asking for neither V nor J gives null. A client has to accept both.
TEST_F(TrevikServerTest, GeneSearchesAndAntigenMetrics) {
    EXPECT_EQ(GetJSON("/trevik/genes" + Query({{"Path", P()}, {"Gene", "zzz"}})), json::parse(R"({"genes":[]})"));
    const json genes = GetJSON("/trevik/genes" + Query({{"Path", P()}, {"Gene", "IGHV"}}));
    ASSERT_EQ(genes["genes"].size(), 1u);
    EXPECT_EQ(genes["genes"][0]["name"], "IGHV1");
    EXPECT_EQ(GetJSON("/trevik/clonotypes/genes" + Query({{"Path", P()}, {"V", "false"}, {"J", "false"}})),
              json::parse(R"({"genes":null})"));
    const json used = GetJSON("/trevik/clonotypes/genes" + Query({{"Path", P()}, {"V", "true"}, {"J", "true"}}));
    std::vector<std::string> names;
    for (const auto& g : used["genes"]) {
        names.push_back(g["name"]);
    }
    // Names come sorted and once each, though IGHV1 and IGHJ4 occur in two clonotypes. D and C
    // genes were not asked for.
    EXPECT_EQ(names, (std::vector<std::string>{"IGHJ4", "IGHV1", "IGKJ1", "IGKV3"}));

    EXPECT_EQ(GetJSON("/trevik/features/esc_metrics" + Query({{"Path", P()}, {"FeatureMetric", "bad"}}), 400),
              json({{"error", "unrecognized metric type"}}));
    EXPECT_EQ(
        GetJSON("/trevik/features/esc_metrics" + Query({{"Path", P()}, {"FeatureMetric", "umi"}, {"Scale", "LOG10"}}),
                400),
        json({{"error", "unrecognized scale type"}}));
    // An unknown feature is not an error; the answer then lists barcodes with the value 0, and min
    // and max are 0.
    const json metrics =
        GetJSON("/trevik/features/esc_metrics" +
                Query({{"Path", P()}, {"FeatureID", "none"}, {"FeatureMetric", "umi"}, {"Scale", "log10"}}));
    EXPECT_EQ(metrics["max"], 0.0);
    EXPECT_EQ(metrics["min"], 0.0);
    for (const auto& [barcode, value] : metrics["barcodeMetrics"].items()) {
        EXPECT_EQ(value, 0.0) << barcode;
    }
}

// Samples are groups of gem wells sharing a metadata value. Library Id separates well 1 (6 + 5 =
// 11 barcodes) from well 2 (5 + 3 = 8), while Donor joins both into 19. Abundances run from
// largest to smallest.
TEST_F(TrevikServerTest, SampleViewsAndExport) {
    EXPECT_EQ(GetJSON("/trevik/samples" + Query({{"Path", P()}, {"Type", "Library Id"}})),
              json::parse(R"([{"name":"lib1","barcodes":11,"clonotypes":2,"abundance":[6,5]},)"
                          R"({"name":"lib2","barcodes":8,"clonotypes":2,"abundance":[5,3]}])"));
    EXPECT_EQ(GetJSON("/trevik/samples" + Query({{"Path", P()}, {"Type", "Donor"}})),
              json::parse(R"([{"name":"donor1","barcodes":19,"clonotypes":3,"abundance":[9,5,5]}])"));
    EXPECT_EQ(GetJSON("/trevik/samples" + Query({{"Path", P()}, {"Type", "nothing"}})), json::array());
    // Percents are single-precision fractions: 6/11 is 0.54545456.
    EXPECT_EQ(
        GetJSON("/trevik/samples/pairwise" +
                Query({{"Path", P()}, {"Type", "Library Id"}, {"SampleA", "lib1"}, {"SampleB", "lib2"}})),
        json::parse(
            R"({"sampleA":[{"sampleA":5,"sampleAPercent":0.45454547,"sampleB":0,"sampleBPercent":0.0,"clonotypes":1}],)"
            R"("sampleB":[{"sampleA":0,"sampleAPercent":0.0,"sampleB":5,"sampleBPercent":0.625,"clonotypes":1}],)"
            R"("intersect":[{"sampleA":6,"sampleAPercent":0.54545456,"sampleB":3,"sampleBPercent":0.375,"clonotypes":1}]})"));
    // A sample paired with itself has nothing left over for sampleB, and its clonotypes are not
    // listed as shared either.
    const json same = GetJSON("/trevik/samples/pairwise" +
                              Query({{"Path", P()}, {"Type", "Library Id"}, {"SampleA", "lib1"}, {"SampleB", "lib1"}}));
    EXPECT_EQ(same["sampleB"], json::array());
    EXPECT_EQ(same["intersect"], json::array());
    (void)GetJSON("/trevik/samples/pairwise" +
                      Query({{"Path", P()}, {"Type", "Library Id"}, {"SampleA", "nope"}, {"SampleB", "lib1"}}),
                  500);

    const fs::path out = dir.path() / "top.csv";
    (void)GetJSON("/trevik/samples/clonotypes/export" + Query({{"Path", P()},
                                                               {"ClonotypeCount", "2"},
                                                               {"SampleType", "Library Id"},
                                                               {"SampleName", "lib2"},
                                                               {"ExportPath", out.string()}}));
    const auto rows = peltakit::util::csv::ReadAll(ReadText(out));
    ASSERT_EQ(rows.size(), 3u);
    // Seven fixed columns are followed by one per sample of the type, so the header grows with the
    // number of samples.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"clonotype_id", "chain", "v_gene", "d_gene", "j_gene", "c_gene",
                                                 "cdr3_aa", "lib1", "lib2"}));
    // Rows are ordered by abundance in the chosen sample, lib2: clonotype 2 has 5 barcodes there
    // and clonotype 0 has 3. Ids start at 0 here.
    EXPECT_EQ(rows[1][0], "clonotype2");
    EXPECT_EQ(rows[1][1], "IGK");
    EXPECT_EQ(rows[1][7], "0");
    EXPECT_EQ(rows[1][8], "0.625");
    EXPECT_EQ(rows[2][0], "clonotype0");
    EXPECT_EQ(rows[2][1], "IGH;IGK");
    // Chain values are joined with a semicolon, and a missing gene leaves its place empty, so the
    // second position is still the light chain.
    EXPECT_EQ(rows[2][3], "IGHD2;");
    EXPECT_EQ(rows[2][5], "IGHG1;IGKC");
    EXPECT_EQ(rows[2][7], "0.5454545454545454");
    EXPECT_EQ(rows[2][8], "0.375");
    // An unknown sample name is refused and writes nothing.
    const fs::path none = dir.path() / "none.csv";
    EXPECT_EQ(GetJSON("/trevik/samples/clonotypes/export" + Query({{"Path", P()},
                                                                   {"ClonotypeCount", "2"},
                                                                   {"SampleType", "Library Id"},
                                                                   {"SampleName", "nope"},
                                                                   {"ExportPath", none.string()}}),
                      400),
              json({{"error", "Sample name nope not found."}}));
    EXPECT_FALSE(fs::exists(none));
    (void)GetJSON("/trevik/samples/clonotypes/export" + Query({{"Path", P()},
                                                               {"ClonotypeCount", "-2"},
                                                               {"SampleType", "Library Id"},
                                                               {"SampleName", "lib2"},
                                                               {"ExportPath", none.string()}}),
                  400);
}

// Builds a dataset with two antigen features and traces their counts through the load, the chain
// CSV and the two metric routes. One feature has an allele and the other does not; stored counts
// exist for exact subclonotype 0 and are absent for 1.
TEST_F(TrevikServerTest, AntigenCaptureRun) {
    namespace sq = peltakit::trevikfile::sqlite;
    pt::TrevikFixtureOptions options;
    options.run_type = "ZUVA";
    options.has_antigen_signal = true;
    options.features = {sq::Feature{"ag1", "Antigen 1", "Antigen Capture"},
                        sq::Feature{"ag2", "Antigen 2", "Antigen Capture"}};
    options.antigen_metadata = {sq::AntigenFeature{"ag1", "Antigen 1", "Antigen Capture", "A*02:01", true},
                                sq::AntigenFeature{"ag2", "Antigen 2", "Antigen Capture", "", false}};
    options.antigen_counts = {sq::AntigenCount{"ag1", "CTAAAAAAAAAAAAAA-1", 3, 2.1}};
    // A very small and a very large score bring out the exponent forms 1e-05 and 1e+06 in the CSV.
    options.exact_clonotype_antigen_counts = {{0, "ag1", 3, 0.00001}, {0, "ag2", 2.5, 1e6}};
    const fs::path zuva = pt::WriteTrevikFixture(dir.path(), "zuva", pt::SmallRepertoireText(), options).path;

    const json state = GetJSON("/trevik/load" + Query({{"Path", zuva.string()}}));
    ASSERT_EQ(state["features"].size(), 2u);
    EXPECT_EQ(state["run"]["info"]["fileType"], "ZUVA");
    for (const auto& f : state["features"]) {
        // A number equal to its own ceiling is whole, so this requires maxUmi to be rounded up; a
        // raw 2.5 would fail.
        EXPECT_EQ(f["maxUmi"].get<double>(), std::ceil(f["maxUmi"].get<double>()));
        EXPECT_EQ(f.contains("allele"), f["id"] == "ag1") << f.dump();
    }

    const fs::path csv = dir.path() / "zuva_chains.csv";
    (void)GetJSON("/trevik/chains/export_clonotype_chains" +
                  Query({{"Path", zuva.string()}, {"ClonotypeID", "0"}, {"ExportPath", csv.string()}}));
    const auto rows = peltakit::util::csv::ReadAll(ReadText(csv));
    ASSERT_EQ(rows.size(), 3u);
    // The 19 columns of a run without antigens, plus a UMI and an AS column for each of the two
    // features.
    ASSERT_EQ(rows[0].size(), 23u);
    // Maps header names to positions so the checks do not depend on column order. operator[] would
    // insert 0 for an unknown name and read the first column, which is why headers are asserted
    // before the cells are read.
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
        column[rows[0][i]] = i;
    }
    ASSERT_TRUE(column.contains("UMI_Antigen 1") && column.contains("AS_Antigen 2"));
    EXPECT_EQ(rows[1][column["UMI_Antigen 1"]], "3");
    EXPECT_EQ(rows[1][column["AS_Antigen 1"]], "1e-05");
    EXPECT_EQ(rows[1][column["UMI_Antigen 2"]], "2.5");
    EXPECT_EQ(rows[1][column["AS_Antigen 2"]], "1e+06");
    EXPECT_EQ(rows[2][column["UMI_Antigen 1"]], "0");
    EXPECT_EQ(rows[2][column["AS_Antigen 2"]], "0");

    // The order of FeatureIds sets the order of the arrays: ag2 comes first, so umi is 2.5 then
    // 3.0. Exact subclonotype 1 has no counts and is left out of featureMetrics.
    EXPECT_EQ(
        GetJSON("/trevik/chains/feature_metrics?Path=" + server::testing::FormEncode(zuva.string()) +
                "&ClonotypeId=0&FeatureIds=ag2&FeatureIds=ag1"),
        json::parse(R"({"featureLookup":{"ag2":0,"ag1":1},"featureMetrics":{"0":{"specificity":[1000000.0,1e-05],)"
                    R"("umi":[2.5,3.0]}},"maxSpecificityScore":1000000.0,"maxUmi":3.0})"));

    const json umi = GetJSON("/trevik/features/esc_metrics" +
                             Query({{"Path", zuva.string()}, {"FeatureID", "ag1"}, {"FeatureMetric", "umi"}}));
    EXPECT_EQ(umi["max"], 3.0);
    EXPECT_EQ(umi["barcodeMetrics"]["CTAAAAAAAAAAAAAA-1"], 3.0);
    EXPECT_EQ(umi["barcodeMetrics"]["ACTCGCCACAAAAAAA-1"], 0.0);
    const json logged =
        GetJSON("/trevik/features/esc_metrics" +
                Query({{"Path", zuva.string()}, {"FeatureID", "ag1"}, {"FeatureMetric", "umi"}, {"Scale", "log10"}}));
    // One is added before the logarithm, so a count of 0 maps to 0 instead of minus infinity. The
    // count 3 becomes log10(4), about 0.602.
    EXPECT_DOUBLE_EQ(logged["max"].get<double>(), std::log(4.0) * 0.4342944819032518);
}

TEST_F(TrevikServerTest, ChartsOfTheSmallRepertoire) {
    EXPECT_EQ(GetJSON("/trevik/summary/clonotypes" + Query({{"Path", P()}, {"ClonotypeCount", "0"}})),
              json::parse(R"({"samples":null,"frequency":[[]],"chains":[],"numClonotypes":0,"barcodeCounts":null})"));
    // Five clonotypes are asked for and three exist, so the row is filled up with zeros and the
    // spare chain entries are null.
    const json five = GetJSON("/trevik/summary/clonotypes" + Query({{"Path", P()}, {"ClonotypeCount", "5"}}));
    EXPECT_EQ(five["frequency"], json::parse("[[9,5,5,0,0]]"));
    EXPECT_TRUE(five["chains"][3].is_null());
    (void)GetJSON("/trevik/summary/clonotypes" + Query({{"Path", P()}, {"ClonotypeCount", "-1"}}), 400);
    const json by_sample =
        GetJSON("/trevik/summary/clonotypes" +
                Query({{"Path", P()}, {"ClonotypeCount", "2"}, {"SampleType", "Library Id"}, {"SampleName", "lib2"}}));
    // Gem well 2: clonotype 2 (5 barcodes), then clonotype 0 (3).
    EXPECT_EQ(by_sample["samples"], json::parse(R"(["lib1","lib2"])"));
    // SampleName decides which clonotypes are shown, the top two of lib2, and each sample then
    // gets a row for them. Column 0 is clonotype 2 with 0 and 5 barcodes, column 1 is clonotype 0
    // with 6 and 3.
    EXPECT_EQ(by_sample["frequency"], json::parse("[[0,6],[5,3]]"));
    // Totals cover whole samples: lib1 has 11 although its clonotype 1 is not charted.
    EXPECT_EQ(by_sample["barcodeCounts"], json::parse("[11,8]"));
    EXPECT_EQ(by_sample["numClonotypes"], 2);
    // IGHG is 6 + 5 from exact subclonotypes 0 and 2, and the 3 for IGHM are exact subclonotype 1.
    EXPECT_EQ(GetJSON("/trevik/summary/isotypes" + Query({{"Path", P()}})),
              json::parse(R"({"samples":null,"isotypes":[{"unpaired":{"IGHA":0,"IGHD":0,"IGHE":0,"IGHG":11,)"
                          R"("IGHM":3,"IGK":11,"IGL":0}}]})"));
    // Both IGHG subclonotypes also carry IGKC, so pairing keeps their 11 barcodes, filed under the
    // light chain.
    EXPECT_EQ(
        GetJSON("/trevik/summary/isotypes" + Query({{"Path", P()}, {"Paired", "true"}}))["isotypes"][0]["IGK"]["IGHG"],
        11);
    const json per_sample = GetJSON("/trevik/summary/isotypes" + Query({{"Path", P()}, {"SampleType", "Origin"}}));
    EXPECT_EQ(per_sample["samples"], json::parse(R"(["blood","tumor"])"));
    EXPECT_EQ(per_sample["isotypes"][1]["unpaired"]["IGHM"], 3);
    EXPECT_EQ(per_sample["isotypes"][0]["unpaired"]["IGHG"], 11);
    EXPECT_TRUE(GetJSON("/trevik/summary/isotypes" + Query({{"Path", P()}, {"SampleType", "none"}})).is_null());
    const json heatmap = GetJSON("/trevik/summary/heatmap" + Query({{"Path", P()}, {"Chain", "IGH"}}));
    // Clonotypes 0 and 1 share the one V and J pair, 9 + 5 = 14. Clonotype 2 has no heavy chain
    // and adds nothing.
    EXPECT_EQ(heatmap, json::parse(R"({"frequency":[[14]],"vGenes":["IGHV1"],"jGenes":["IGHJ4"]})"));
    const json genes = GetJSON("/trevik/summary/genes" + Query({{"Path", P()}, {"Gene", "c"}, {"Chain", ""}}));
    EXPECT_EQ(genes["genes"], json::parse(R"(["IGHG1","IGHM","IGKC"])"));
    // An invalid gene region: empty 200 on the chart, 500 on the export.
    auto res = server->Get("/trevik/summary/genes" + Query({{"Path", P()}, {"Gene", "x"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    const fs::path out = dir.path() / "genes.csv";
    (void)GetJSON("/trevik/summary/genes/export" +
                  Query({{"Path", P()}, {"Gene", "v"}, {"ExportPath", out.string()}, {"Format", "Percentage"}}));
    const auto rows = peltakit::util::csv::ReadAll(ReadText(out));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "V_gene_id");
    (void)GetJSON("/trevik/summary/genes/export" +
                      Query({{"Path", P()}, {"Gene", "v"}, {"ExportPath", out.string()}, {"Format", "bad"}}),
                  400);
}

// Pairs the repertoire with an expression dataset by shared barcodes. The list, barcode and
// honeycomb routes then keep just the cells found in both files, while both load routes refuse
// files that share none, unless /trevik/load is told to ignore the check.
TEST_F(TrevikServerTest, PairingWithAnExpressionDataset) {
    std::string text = pt::SmallRepertoireText();
    // Six barcodes of the repertoire, three from each gem well, are renamed to ones the expression
    // dataset contains. The small dataset from SetUp keeps its own barcodes and serves as the
    // unrelated file.
    const std::vector<std::pair<std::string, std::string>> shared = {
        {"CTAAAAAAAAAAAAAA-1", "AAACCTGAGAAACCAT-1"}, {"ATTTGTCAAAAAAAAA-1", "AAACCTGAGAAACCGC-1"},
        {"TGGTCTTAAAAAAAAA-1", "AAACCTGAGAAACCTA-1"}, {"TCGGCGTGAAAAAAAA-2", "AAACCTGAGAAAGTGG-2"},
        {"GCCGAGCTAAAAAAAA-2", "AAACCTGAGAACAACT-2"}, {"CCAGTCTTAAAAAAAA-2", "AAACCTGAGAACAATC-2"},
    };
    for (const auto& [from, to] : shared) {
        // If a barcode listed above were no longer in the fixture text, find would return npos and
        // replace would throw out_of_range, so the test stops instead of running with fewer pairs.
        text.replace(text.find(from), from.size(), to);
    }
    const fs::path paired = pt::WriteTrevikFixture(dir.path(), "paired", text).path;
    const fs::path gex = pt::WriteGeneExpressionDataset(dir.path() / "gex.nimbal").Path;

    const json clusters =
        GetJSON("/trevik/load/nimbal" + Query({{"Path", paired.string()}, {"NimbalPath", gex.string()}}));
    ASSERT_TRUE(clusters.is_array());
    ASSERT_FALSE(clusters.empty());
    EXPECT_EQ(clusters[0]["hash"].get<std::string>().size() > 40, true);
    EXPECT_EQ(GetJSON("/trevik/load/nimbal" + Query({{"Path", P()}, {"NimbalPath", gex.string()}}), 409),
              json({{"error", "The VDJ file does not appear to be related to this gene expression dataset."}}));
    EXPECT_EQ(
        GetJSON("/trevik/load" + Query({{"Path", P()}, {"NimbalPath", (dir.path() / "no.nimbal").string()}}), 404),
        json::parse(R"({"error":"Could not find the specified .nimbal file","errorType":"nimbal"})"));

    const json state = GetJSON("/trevik/load" + Query({{"Path", paired.string()}, {"NimbalPath", gex.string()}}));
    const json& list = state["clonotypeList"];
    // The six shared barcodes belong to one clonotype, so the counts shrink from 3 clonotypes and
    // 19 barcodes to 1 and 6.
    EXPECT_EQ(list["clonotypeCount"], 1);
    EXPECT_EQ(list["barcodeCount"], 6);
    EXPECT_EQ(list["maxFrequency"], 6);
    EXPECT_EQ(list["chainCount"], 2);
    EXPECT_EQ(list["chains"].size(), 2u);
    std::vector<int> ids = list["barcodeIds"].get<std::vector<int>>();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 5, 6, 7}));
    EXPECT_FALSE(state.contains("topClonotypes"));

    const json barcodes =
        PostJSON("/trevik/clonotypes/barcodes" +
                     Query({{"Path", paired.string()}, {"NimbalPath", gex.string()}, {"ClonotypeId", "0"}}),
                 json());
    ids = barcodes["barcodeIds"].get<std::vector<int>>();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 5, 6, 7}));
    // A cluster filter naming a track group, track or cluster the dataset
    // lacks, or a track that has changed since, is refused.
    for (const auto& [group, track, cluster, hash] : std::vector<std::tuple<int, int, int, std::string>>{
             {99, 0, 0, ""}, {0, 99, 0, ""}, {0, 0, 999, ""}, {0, 0, 0, "x:0"}}) {
        // In the first three tuples one index at a time points past what the dataset has. In the
        // last the indexes are all 0 and the hash is what fails to match.
        json body = json::parse(R"({"startIdx":0,"endIdx":10})");
        body["clusterFilter"] = {{"clusterGroupId", group},
                                 {"clusterTrackId", track},
                                 {"clusterId", cluster},
                                 {"clusterHash", hash},
                                 {"clusterParentUuid", ""}};
        EXPECT_EQ(PostJSON("/trevik/clonotypes" + Query({{"Path", paired.string()}, {"NimbalPath", gex.string()}}),
                           body, 409),
                  json({{"error", "Unable to locate matching cluster."}}))
            << body.dump();
    }
    // An expression dataset that is not a regular file is not opened: the
    // list ends without an answer.
    EXPECT_EQ(PostJSON("/trevik/clonotypes" + Query({{"Path", paired.string()}, {"NimbalPath", dir.path().string()}}),
                       json::parse(R"({"startIdx":0,"endIdx":10})")),
              json());
    // The load applies the overlap check unless told to ignore it.
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", P()}, {"NimbalPath", gex.string()}}), 409),
              json({{"error", "The VDJ file does not appear to be related to this gene expression dataset."}}));
    // The same pair that got 409 now loads, with an empty list because no barcode is shared.
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", P()},
                                              {"NimbalPath", gex.string()},
                                              {"IgnoreOverlapCheck", "true"}}))["clonotypeList"]["clonotypeCount"],
              0);

    // A saved state naming the expression dataset is checked on load: its
    // cluster filters must name clusters the dataset has.
    const std::string hash = clusters[0]["hash"];
    for (const auto& [filter_hash, verified] :
         std::vector<std::pair<std::string, bool>>{{hash, true}, {"x:0", false}}) {
        json client_state = json::object();
        client_state["clonotypeListFilters"] = json::array({json{{"cluster", filter_hash}}});
        client_state["nimbalPath"] = gex.string();
        client_state["starredExactClonotypeIDs"] = json::object();
        const json saved = {{"clientState", client_state}};
        (void)PostJSON("/trevik/save" + Query({{"Path", paired.string()}}), saved);
        // The load gets no NimbalPath; it finds the expression dataset through the path in the
        // saved state. A failed check still answers 200 with the cluster list, and just
        // nimbalVerified turns false.
        const json meta = GetJSON("/trevik/load" + Query({{"Path", paired.string()}}))["nimbalMetadata"];
        EXPECT_EQ(meta["nimbalVerified"], verified) << filter_hash;
        EXPECT_EQ(meta["clusters"].size(), clusters.size());
    }
    // A saved expression dataset that does not open is not checked.
    const json saved_folder = {{"clientState", {{"nimbalPath", dir.path().string()}}}};
    (void)PostJSON("/trevik/save" + Query({{"Path", paired.string()}}), saved_folder);
    EXPECT_EQ(GetJSON("/trevik/load" + Query({{"Path", paired.string()}}))["nimbalMetadata"],
              json::parse(R"({"clusters":null,"nimbalVerified":false})"));

    // The honeycomb over the expression dataset keeps only paired barcodes.
    const json honeycomb =
        PostJSON("/trevik/honeycomb" + Query({{"Path", paired.string()}, {"NimbalPath", gex.string()}}), json());
    ASSERT_EQ(honeycomb.size(), 1u);
    EXPECT_EQ(honeycomb[0]["clonotypeId"], 0);
    EXPECT_EQ(honeycomb[0]["barcodes"].size(), 6u);
    EXPECT_EQ(PostJSON("/trevik/honeycomb" +
                           Query({{"Path", paired.string()}, {"NimbalPath", (dir.path() / "no.nimbal").string()}}),
                       json(), 404),
              json::object());

    // With an unrelated file the routes of the list ignore the overlap check.
    const json unrelated = PostJSON("/trevik/clonotypes" + Query({{"Path", P()}, {"NimbalPath", gex.string()}}),
                                    json{{"startIdx", 0}, {"endIdx", 10}});
    EXPECT_TRUE(unrelated["chains"].is_null());
    EXPECT_EQ(unrelated["clonotypeCount"], 0);
}

} // namespace
