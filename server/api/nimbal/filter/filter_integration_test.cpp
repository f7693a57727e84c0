// Boolean filters through a running peltaserver: a table of logic trees
// evaluated on the gene-expression fixture, the error answers, and filter
// files written and read back.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/run_command.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace server::api::nimbal::filter {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

// One server, one scratch directory and one dataset serve the tests of this suite, so the files a
// test writes stay visible to the others and their names must not clash. The base class takes the
// derived class as its template argument and is a friend because the two fixture hooks below are
// protected.
class FilterRoutes : public ::server::testing::IntegrationSuite<FilterRoutes> {
protected:
    friend class ::server::testing::IntegrationSuite<FilterRoutes>;
    // The directory must exist before this runs. The fixture object keeps the dataset's path and
    // the clustering's uuid, which the helpers below read through gex.
    static void WriteFixtures() {
        gex = new pt::GeneExpressionFixture(pt::WriteGeneExpressionDataset(*dir / "gex.nimbal"));
    }
    static void DropFixtures() { delete gex; }
    // Sends the body untouched, so a test can post broken JSON as easily as a valid tree. The
    // dataset's path travels in the query, not in the body.
    static httplib::Result Logic(const std::string& body) {
        return server->Post("/nimbal/filter/logic" + Query({{"Path", gex->Path.string()}}), body);
    }
    // Joins the clustering's uuid and the group index with a colon. The index is plain text so
    // that the error table can pass "abc" or "40000".
    static std::string Cluster(const std::string& index) { return gex->GraphClustering.Uuid + ":" + index; }

    static pt::GeneExpressionFixture* gex;
};
// Null until WriteFixtures has run; Cluster and Logic dereference it, so neither may be called
// earlier, for instance from a static initialiser.
pt::GeneExpressionFixture* FilterRoutes::gex = nullptr;

// Binary mode keeps the bytes as they are on disk, which the comparison with "null" and the old
// text relies on. A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(FilterRoutes, LogicTreesSelectTheExpectedBarcodes) {
    // CD3E (ENSG00000198851) holds 7 0 0 1 0 5 0 0 2 0; the graph clustering
    // assigns 0 1 0 2 1 0 2 1 0 -1.
    const std::string cd3e = R"({"feature_id":"ENSG00000198851"})";
    // The same feature in lower case, which also proves the lookup ignores case. With log2 the
    // stored 1 at index 3 becomes log2(1 + 1) = 1, so "< 1" leaves index 3 out, while "<= 1" on
    // the raw counts keeps it.
    const std::string cd3e_log2 = R"({"feature_id":"ensg00000198851","_":"log2"})";
    struct Case {
        std::string filter;
        std::string null_indices; // JSON or empty (absent)
        std::vector<std::int64_t> expected;
    };
    // A top-level rowid list keeps its order and repeats (2, 0, 2), while "or" around it gives 0,
    // 2. Null indices are taken out of the result, and 42, beyond the 10 barcodes, changes
    // nothing. Cluster 2 holds 3 and 6; with rowid 9 added and 6 nulled, 3 and 9 remain. The "umi"
    // operand compares as 0 for each barcode. An unknown track or an unknown "of" key selects
    // nothing and is not an error.
    const std::vector<Case> cases = {
        {R"({"in":["rowid",[2,0,2]]})", "", {2, 0, 2}},
        {R"({"or":[{"in":["rowid",[2,0,2]]}]})", "", {0, 2}},
        {R"({"not":{"in":["rowid",[0,2]]}})", "", {1, 3, 4, 5, 6, 7, 8, 9}},
        {R"({"not":{"in":["rowid",[0,2]]}})", "[1, 42]", {3, 4, 5, 6, 7, 8, 9}},
        {R"({"and":[]})", "", {}},
        {R"({"or":[]})", "", {}},
        {R"({">":[)" + cd3e + ",0]}", "", {0, 3, 5, 8}},
        {R"({">":[)" + cd3e_log2 + ",0]}", "", {0, 3, 5, 8}},
        {R"({"<":[)" + cd3e_log2 + ",1]}", "", {1, 2, 4, 6, 7, 9}},
        {R"({">=":[)" + cd3e + ",2]}", "", {0, 5, 8}},
        {R"({"<=":[)" + cd3e + ",1]}", "", {1, 2, 3, 4, 6, 7, 9}},
        {R"({"==":[)" + cd3e + ",1]}", "", {3}},
        {R"({"!=":[)" + cd3e + ",0]}", "null", {0, 3, 5, 8}},
        {R"({"<":[{"umi":"x"},1]})", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {R"({">":[{"umi":"x"},0]})", "", {}},
        {R"({"of":{"cluster.uuid_index":")" + Cluster("0") + R"("}})", "", {0, 2, 5, 8}},
        {R"({"of":{"cluster.uuid_index":")" + Cluster("-1") + R"("}})", "", {9}},
        {R"({"of":{"cluster.uuid_index":"no-such-track:0"}})", "", {}},
        {R"({"of":{"other":"x"}})", "", {}},
        {R"({"and":[{"of":{"cluster.uuid_index":")" + Cluster("0") + R"("}},{">":[)" + cd3e + ",0]}]}", "", {0, 5, 8}},
        {R"({"or":[{"of":{"cluster.uuid_index":")" + Cluster("2") + R"("}},{"in":["rowid",[9]]}]})", "[6]", {3, 9}},
        {R"({})", "", {}},
    };
    for (const Case& c : cases) {
        std::string body = R"({"filter":)" + c.filter;
        // Leaving the key out and sending a JSON null are separate cases: the empty string drops
        // the key, and the text "null" sends it.
        if (!c.null_indices.empty()) {
            body += R"(,"nullIndices":)" + c.null_indices;
        }
        body += "}";
        const auto answer = Logic(body);
        // A failed connection yields no answer object, so the test must stop here before it reads
        // the status.
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << c.filter << ": " << answer->body;
        // Compares the whole object, so order, repeats and any additional key count.
        EXPECT_EQ(json::parse(answer->body), json({{"indices", c.expected}})) << c.filter;
    }
}

// Two kinds of failure: one the user can fix gives 400 with a message, and the others give 500
// with an empty body.
TEST_F(FilterRoutes, LogicErrorAnswers) {
    struct Case {
        std::string body;
        int status;
        std::string error; // empty: an empty body
    };
    // Valid indices run from 0 to 9, so 10 is the first one refused, even after a valid 3 in the
    // same list. 40000 is a proper number but exceeds 32767, the largest signed 16-bit value. The
    // last body is cut off in the middle and is not JSON at all.
    const std::vector<Case> cases = {
        {R"({"nullIndices":[1]})", 400, "The request holds no filter to apply."},
        {R"({"filter":{"in":["rowid",[3,10]]}})", 400, "Barcode index 10 is outside the dataset's 10 barcodes."},
        {R"({"filter":{"or":[{"in":["rowid",[-1]]}]}})", 400, "Barcode index -1 is outside the dataset's 10 barcodes."},
        {R"({"filter":{"of":{"cluster.uuid_index":")" + Cluster("abc") + R"("}}})", 500, ""},
        {R"({"filter":{"of":{"cluster.uuid_index":")" + Cluster("40000") + R"("}}})", 500, ""},
        {R"({"filter":{"and":[{"in":["rowid",[1]]},{">":[{"feature_id":"NOPE"},0]}]}})", 500, ""},
        {R"({"filter":{"in":["rowid"]}})", 500, ""},
        {R"({"filter":)", 500, ""},
    };
    for (const Case& c : cases) {
        const auto answer = Logic(c.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.body << ": " << answer->body;
        // An empty body can't go through json::parse, which would throw, so the two kinds are
        // compared differently.
        if (c.error.empty()) {
            EXPECT_EQ(answer->body, "") << c.body;
        } else {
            EXPECT_EQ(json::parse(answer->body), json({{"error", c.error}})) << c.body;
        }
    }
}

TEST_F(FilterRoutes, ExportedFilesReadBackAndReplaceOldOnes) {
    const std::filesystem::path target = *dir / "filters.json";
    const std::string old_text = "an older and much longer file that must disappear entirely";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // link is made and the export runs.
    std::ofstream(target) << old_text;
    // A second name of the old file: the export replaces the file, so this
    // name still reads the old text (a rewrite in place would change it).
    const std::filesystem::path old_name = *dir / "old-export.json";
    std::filesystem::create_hard_link(target, old_name);
    // The second filter has no uuid on purpose: the comparisons below fail if the export or the
    // import adds one.
    const std::string filters =
        R"([{"logic":{">":[{"feature_id":"CD3E","_":"log2"},1.5]},"name":"High CD3E","uuid":"u1"},)"
        R"({"logic":{"not":{"in":["rowid",[1,2]]}},"name":"Not two"}])";
    const auto exported = server->Post("/nimbal/filter/export" + Query({{"ExportPath", target.string()}}),
                                       R"({"boolFilters":)" + filters + "}");
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->status, 200) << exported->body;
    EXPECT_EQ(json::parse(exported->body), json({{"path", target.string()}}));

    // An independent reader of the file: python's json module.
    const std::string seen = testsupport::RunCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                                     "print(len(d), d[0][\"name\"], d[0][\"logic\"][\">\"][1], "
                                                     "d[1][\"logic\"][\"not\"][\"in\"][1])' " +
                                                     target.string());
    EXPECT_EQ(seen, "2 High CD3E 1.5 [1, 2]\n");
    // Compared as parsed JSON, since key order and spacing may differ from the text that was sent.
    EXPECT_EQ(json::parse(ReadFile(target)), json::parse(filters));
    EXPECT_EQ(ReadFile(old_name), old_text);

    const auto imported =
        server->Get("/nimbal/filter/import" + Query({{"Path", gex->Path.string()}, {"ImportPath", target.string()}}));
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, 200) << imported->body;
    EXPECT_EQ(json::parse(imported->body), json({{"boolFilters", json::parse(filters)}}));

    // No leftover scratch files beside the target.
    std::size_t files = 0;
    // Counts names containing "filters": the target is the one expected, and a scratch file named
    // after it would make two. Files from other tests in this directory must therefore avoid that
    // word.
    for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
        files += entry.path().filename().string().find("filters") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);

    // An empty body leaves the filter list absent, and the file then holds the bare word null, not
    // an empty array.
    const auto absent =
        server->Post("/nimbal/filter/export" + Query({{"ExportPath", (*dir / "null.json").string()}}), "{}");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 200);
    EXPECT_EQ(ReadFile(*dir / "null.json"), "null");

    // The export form has no Path field, so the request fails. The file must still hold the two
    // filters; had the body been acted on, it would now read null.
    const auto extra = server->Post(
        "/nimbal/filter/export" + Query({{"ExportPath", target.string()}, {"Path", gex->Path.string()}}), "{}");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 500);
    EXPECT_EQ(json::parse(ReadFile(target)), json::parse(filters));
}

TEST_F(FilterRoutes, ImportAnswers) {
    std::ofstream(*dir / "empty.json") << "[]";
    std::ofstream(*dir / "text.json") << "these are not filters";
    // Well-formed JSON whose "in" statement lacks its list of indices. It gets the same message as
    // text that is no JSON at all.
    std::ofstream(*dir / "bad-statement.json") << R"([{"logic":{"in":["rowid"]},"name":"x"}])";
    // A directory exists under the path but is not a regular file, so it is answered like a
    // missing one.
    std::filesystem::create_directory(*dir / "folder.json");
    struct Case {
        std::string file;
        int status;
        json answer;
    };
    const std::vector<Case> cases = {
        {"empty.json", 200, {{"boolFilters", json::array()}}},
        {"text.json", 400, {{"error", "JSON from file is invalid."}}},
        {"bad-statement.json", 400, {{"error", "JSON from file is invalid."}}},
        {"folder.json", 400, {{"error", "Could not parse file."}}},
        {"missing.json", 400, {{"error", "Could not parse file."}}},
    };
    for (const Case& c : cases) {
        const auto answer = server->Get(
            "/nimbal/filter/import" + Query({{"Path", gex->Path.string()}, {"ImportPath", (*dir / c.file).string()}}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.file;
        EXPECT_EQ(json::parse(answer->body), c.answer) << c.file;
    }
    // The same empty.json imports with 200 in the table above, so the 500 here comes from the form
    // fields and not from the file.
    const auto extra =
        server->Get("/nimbal/filter/import" + Query({{"ImportPath", (*dir / "empty.json").string()}, {"Cache", "1"}}));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 500);
}

} // namespace
} // namespace server::api::nimbal::filter
