// The file exchange routes of "/nimbal" through a running peltaserver:
// gene lists, barcode groupings and projections, imported from and exported
// to files, with their error answers.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/run_command.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace server::api::nimbal {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file is there.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// request that names the file is sent.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Shell(const std::string& command) { return testsupport::RunCommand(command); }

// The tests share one running server, one folder and one dataset of ten barcodes, all held in
// static members. Files a test leaves in the folder are visible to later ones, so names should not
// clash unless overwriting is meant.
class Exchange : public ::server::testing::IntegrationSuite<Exchange> {
protected:
    // The suite base calls the fixture hooks below, which are protected here.
    friend class ::server::testing::IntegrationSuite<Exchange>;
    static void WriteFixtures() {
        // Owned by this class and released in DropFixtures. The tests read it through Dataset()
        // and Barcodes() and must not change it.
        gex = new pt::GeneExpressionFixture(pt::WriteGeneExpressionDataset(*dir / "gex.nimbal"));
    }
    static void DropFixtures() { delete gex; }

    // The route is given without its "/nimbal" prefix. The result is false when no answer arrived
    // at all, so tests check it before they look at the status.
    static httplib::Result Get(const std::string& route, const std::vector<std::pair<std::string, std::string>>& q) {
        return server->Client().Get(("/nimbal" + route + Query(q)).c_str());
    }
    static httplib::Result Post(const std::string& route, const std::vector<std::pair<std::string, std::string>>& q,
                                const std::string& body) {
        return server->Client().Post(("/nimbal" + route + Query(q)).c_str(), body, "application/json");
    }
    static std::string Dataset() { return gex->Path.string(); }
    static const std::vector<std::string>& Barcodes() { return gex->Matrix.Barcodes; }

    static pt::GeneExpressionFixture* gex;
};
pt::GeneExpressionFixture* Exchange::gex = nullptr;

// An empty message checks the status alone. Otherwise the whole body is compared, so an extra key
// beside "error" fails as well. The ASSERT leaves just this helper, and the calling test goes on
// after it.
void ExpectError(const httplib::Result& answer, int status, const std::string& message) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status) << answer->body;
    if (!message.empty()) {
        EXPECT_EQ(json::parse(answer->body), json({{"error", message}}));
    }
}

// ---------------------------------------------------------------- gene lists

TEST_F(Exchange, GeneListImportAnswersTheMatchedLists) {
    // "Cd3E" is spelled like neither of the two features it matches, so the answer shows both the
    // case-folded match and that the file's spelling is kept.
    WriteFile(*dir / "genes.csv", "Gene\nCd3E\nNKG7\n");
    const auto answer = Get("/genelist/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "genes.csv").string()}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // A prefix test, so a charset after the media type is accepted.
    EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    // The fields shared by the three expected genes. "secondaryName" and "ensembl" are not filled
    // by the import but still appear in the answer, as empty strings.
    const json gene = {{"name", "Cd3E"}, {"secondaryName", ""}, {"ensembl", ""}, {"type", "Gene Expression"}};
    json cd3e = gene, cd3e_lower = gene, nkg7 = gene;
    cd3e["id"] = "ENSG00000198851";
    cd3e_lower["id"] = "ENSG00000000003";
    nkg7["name"] = "NKG7";
    nkg7["id"] = "ENSG00000105374";
    const json expected = {
        {"geneLists", {{{"name", "genes.csv"}, {"genes", {cd3e, cd3e_lower, nkg7}}, {"combineMethod", "log2max"}}}}};
    EXPECT_EQ(json::parse(answer->body), expected);
}

TEST_F(Exchange, GeneListErrors) {
    WriteFile(*dir / "nomatch.csv", "Gene\nunknown\n");
    ExpectError(Get("/genelist/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "nomatch.csv").string()}}), 400,
                "No names or IDs from the feature lists match this file.");
    // The strict decoder refuses unknown keys; the export takes no dataset.
    ExpectError(Get("/genelist/import", {{"Path", Dataset()}, {"Other", "x"}}), 500, "");
    // The dataset path is valid in itself and is refused just because the export form does not
    // list it.
    ExpectError(Post("/genelist/export", {{"ExportPath", (*dir / "e.csv").string()}, {"Path", Dataset()}}, "{}"), 500,
                "");
    // The decoding has to fail before the target is created.
    EXPECT_FALSE(std::filesystem::exists(*dir / "e.csv"));
}

TEST_F(Exchange, GeneListExportWritesTheCsvAndAnswersThePath) {
    // The space checks that the path survives the query string and comes back unchanged in the
    // answer.
    const std::string path = (*dir / "lists out.csv").string();
    WriteFile(path, "old\n");
    // The gene leaves out "secondaryName" and "ensembl", so this also shows that a body may omit
    // them.
    const json body = {{"geneLists",
                        {{{"name", "L"},
                          {"genes", {{{"name", "CD3E"}, {"id", "ENSG00000198851"}, {"type", "Gene Expression"}}}},
                          {"combineMethod", "log2max"}}}}};
    const auto answer = Post("/genelist/export", {{"ExportPath", path}}, body.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body), json({{"path", path}}));
    EXPECT_EQ(ReadFile(path), "List,Name,ID,FeatureType\nL,CD3E,ENSG00000198851,Gene Expression\n");
}

// ---------------------------------------------------------------- barcodes

TEST_F(Exchange, BarcodeImportMakesOneGroupPerLabelColumn) {
    const auto& b = Barcodes();
    // Labels sort by byte value; an empty label and every barcode absent
    // from the file stay unassigned.
    WriteFile(*dir / "groups.csv", "Barcode,Kind\n" + b[0] + ",b\n" + b[1] + ",a\n" + b[2] + ",10\n" + b[3] + ",9\n" +
                                       b[4] + ",\n" + b[5] + ",a\n");
    const auto answer = Get("/barcodes/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "groups.csv").string()}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json groups = json::parse(answer->body).at("trackGroups");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["name"], "Kind");
    EXPECT_EQ(groups[0]["selectedTrack"], 0);
    const json& track = groups[0]["tracks"][0];
    EXPECT_EQ(track["names"], json({"10", "9", "a", "b"}));
    // Positions in the sorted names: "b" is 3, "a" is 2, "10" is 0 and "9" is 1. Barcode 4 has an
    // empty label and 6 to 9 are not in the file, so these five are -1.
    EXPECT_EQ(track["assignments"], json({3, 2, 0, 1, -1, 2, -1, -1, -1, -1}));
    // One colour per name, in the order of the names.
    EXPECT_EQ(track["colors"], json({{31, 119, 180}, {255, 127, 15}, {42, 160, 42}, {214, 39, 40}}));
    EXPECT_EQ(track["visibility"], json({true, true, true, true}));
    EXPECT_EQ(track["userCreated"], true);
    EXPECT_EQ(track["selectedMember"], -1);
}

// Three ways a grouping file is refused. A file that parses but shares no barcode with the dataset
// is a conflict (409), while faults in the file itself are 400.
TEST_F(Exchange, BarcodeImportErrors) {
    const auto& b = Barcodes();
    struct Case {
        std::string label, text;
        int status;
        std::string message;
    };
    // The last case leaves a quote open. Its message is left empty, so just the status is
    // compared.
    const std::vector<Case> cases = {
        {"duplicate", b[0] + ",x\n" + b[1] + ",y\n" + b[0] + ",z\n", 400, "Duplicate barcodes detected: " + b[0]},
        {"foreign", "AAAAAAAAAAAAAAAA-1,x\nCCCCCCCCCCCCCCCC-1,y\n", 409,
         "The imported set of barcodes does not belong to this dataset."},
        {"not csv", b[0] + ",\"x\n", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(*dir / "bad.csv", c.text);
        ExpectError(Get("/barcodes/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "bad.csv").string()}}),
                    c.status, c.message);
    }
}

// A track as the client would post it, with the two groups "a" and "b". An assignment is a
// position in the names, or -1 for none, and `visibility` has one entry per group. Neither
// argument is checked here, so a test can also build a track whose positions or lengths do not
// fit.
json ExportTrack(std::vector<int> assignments, std::vector<bool> visibility) {
    return {{"name", "Kind"},
            {"names", {"a", "b"}},
            {"assignments", assignments},
            {"clusters", nullptr},
            {"colors", {{1, 2, 3}, {4, 5, 6}}},
            {"uuid", ""},
            {"overrideUUID", ""},
            {"userCreated", true},
            {"visibility", visibility},
            {"selectedMember", -1},
            {"dirty", false},
            {"clusterScore", 0},
            {"clusterType", ""}};
}

TEST_F(Exchange, BarcodeExportWritesVisibleGroupsAndOptionallyUnassigned) {
    const auto& b = Barcodes();
    // Barcodes 1 and 4 are in the hidden group "b" and stay out of both files. Barcodes 2 and 5
    // have no group and appear, with an empty label, just when unassigned ones are asked for.
    const json track = ExportTrack({0, 1, -1, 0, 1, -1, 0, 0, 0, 0}, {true, false});
    const std::string path = (*dir / "track.csv").string();
    // Both rounds write the same path, the longer file first. The second comparison would fail if
    // anything of the first file remained.
    for (const std::string unassigned : {"1", "0"}) {
        SCOPED_TRACE(unassigned);
        const auto answer = Post("/barcodes/export",
                                 {{"Path", Dataset()}, {"ExportPath", path}, {"Unassigned", unassigned}}, track.dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(answer->body, "{}");
        // The rows follow the order of the dataset's barcodes, not that of the groups. The track's
        // name is the title of the second column.
        std::string expected = "Barcode,Kind\n" + b[0] + ",a\n";
        if (unassigned == "1") {
            expected += b[2] + ",\n";
        }
        expected += b[3] + ",a\n";
        if (unassigned == "1") {
            expected += b[5] + ",\n";
        }
        for (int i = 6; i < 10; ++i) {
            expected += b[i] + ",a\n";
        }
        EXPECT_EQ(ReadFile(path), expected);
    }
}

// Posts each track of a loaded dataset back as the server sent it, so the export has to accept the
// loader's own form of a track.
TEST_F(Exchange, LoadedTracksExportUnchanged) {
    const auto loaded = Get("/load", {{"Path", Dataset()}});
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->status, 200) << loaded->body;
    const json doc = json::parse(loaded->body);
    const std::string path = (*dir / "loaded.csv").string();
    std::size_t exported = 0;
    for (const json& group : doc["run"]["trackGroupInfo"]["trackGroups"]) {
        for (const json& track : group["tracks"]) {
            SCOPED_TRACE(track["name"]);
            const auto answer = Post("/barcodes/export",
                                     {{"Path", Dataset()}, {"ExportPath", path}, {"Unassigned", "0"}}, track.dump());
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200) << answer->body;
            // Unassigned barcodes are left out by the request, so the file should hold one line
            // per assigned barcode plus the header.
            std::size_t assigned = 0;
            for (const json& a : track["assignments"]) {
                assigned += a.get<int>() >= 0 ? 1 : 0;
            }
            const std::string csv = ReadFile(path);
            EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), assigned + 1);
            ++exported;
        }
    }
    // Without this the test would pass on a dataset that has no tracks, as the loops would then
    // check nothing.
    EXPECT_GT(exported, 0u);
}

TEST_F(Exchange, BarcodeExportWithBadIndicesFailsAndKeepsTheOldFile) {
    const std::string path = (*dir / "kept.csv").string();
    WriteFile(path, "old contents\n");
    // The track has two groups and the dataset ten barcodes, so position 5, a visibility list of
    // one entry and a list of eleven assignments each go past an end.
    for (const json& track : {ExportTrack({0, 5}, {true, true}),                     // no such group
                              ExportTrack({0, 1}, {true}),                           // no visibility for 1
                              ExportTrack(std::vector<int>(11, 0), {true, true})}) { // longer than the dataset
        SCOPED_TRACE(track.dump());
        ExpectError(Post("/barcodes/export", {{"Path", Dataset()}, {"ExportPath", path}}, track.dump()), 400, "");
        // Checked after each case, so a failed export that had already replaced or emptied the
        // file is noticed at the track that caused it.
        EXPECT_EQ(ReadFile(path), "old contents\n");
    }
}

// ---------------------------------------------------------------- projections

TEST_F(Exchange, ProjectionImportReadsCoordinatesAndNulls) {
    const auto& b = Barcodes();
    // The fourth column holds text that is no number. The import succeeds all the same, as a
    // projection takes the first two coordinate columns.
    std::string text = "Barcode,X,Y,Ignored\n";
    for (int i = 0; i < 9; ++i) {
        // Row 4 lacks its Y cell; barcode 9 is not in the file.
        text += b[i] + "," + std::to_string(i) + ".5," + (i == 4 ? "" : std::to_string(-i)) + ",zzz\n";
    }
    // The two dots show that just the last extension is cut from the file name to form the key:
    // "layout.v1.csv" becomes "layout.v1".
    WriteFile(*dir / "layout.v1.csv", text);
    const auto answer =
        Get("/projection/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "layout.v1.csv").string()}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json map = json::parse(answer->body);
    ASSERT_EQ(map.size(), 1u);
    const json& p = map.at("layout.v1");
    // Row 4 keeps its X of 4.5 although its Y is absent, while barcode 9 gets 0 in both lists.
    // Both positions are then listed in "nulls", which is what tells a filled-in 0 from a real
    // one, such as the Y of barcode 0. The JSON library compares integers and doubles by value, so
    // 0 and 0.0 are equal here.
    EXPECT_EQ(p["coords"][0], json({0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 0.0}));
    EXPECT_EQ(p["coords"][1], json({0, -1, -2, -3, 0, -5, -6, -7, -8, 0}));
    EXPECT_EQ(p["nulls"], json({4, 9}));
    EXPECT_EQ(p["userCreated"], true);
    // The name is the key in the map, and the field inside stays empty.
    EXPECT_EQ(p["name"], "");
    EXPECT_EQ(p["type"], 0);
    // The text length of a UUID: 32 hex digits and 4 dashes. The value differs between runs, so
    // just its length is checked.
    EXPECT_EQ(p["uuid"].get<std::string>().size(), 36u);
    EXPECT_TRUE(p["spotDiameters"].is_null());
    EXPECT_TRUE(p["fiducials"].is_null());
}

TEST_F(Exchange, ProjectionImportErrors) {
    const auto& b = Barcodes();
    struct Case {
        std::string label, text, message;
    };
    // Covers all ten barcodes, so the lack of a second coordinate column is the one reason left to
    // refuse this file.
    std::string all_rows = "Barcode,X\n";
    for (const auto& barcode : b) {
        all_rows += barcode + ",1\n";
    }
    const std::vector<Case> cases = {
        {"one dimension", all_rows, "Projection file contains less than two dimensions."},
        {"space before number", "Barcode,X,Y\n" + b[0] + ", 1,2\n" + b[1] + ",1,2\n" + b[2] + ",1,2\n",
         "Projection file contains a non-numeric coordinate."},
        {"word", "Barcode,X,Y\n" + b[0] + ",one,2\n", "Projection file contains a non-numeric coordinate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fill up to the tolerance so that only the coordinate check fails.
        std::string text = c.text;
        if (c.label != "one dimension") {
            // Starts at 3 because the longest case writes rows for barcodes 0 to 2 itself, and no
            // barcode should appear twice.
            for (std::size_t i = 3; i < b.size(); ++i) {
                text += b[i] + ",1,2\n";
            }
        }
        WriteFile(*dir / "proj.csv", text);
        ExpectError(Get("/projection/import", {{"Path", Dataset()}, {"ImportPath", (*dir / "proj.csv").string()}}), 400,
                    c.message);
    }
}

// A projection as the client would post it. `xs` and `ys` become the two inner arrays of "coords",
// and their lengths are not checked, so a test can pass lists that are too short. `nulls` is a
// JSON value so that both an array and null can be sent.
json Projection(const std::string& name, std::vector<double> xs, std::vector<double> ys, json nulls) {
    return {{"coords", {xs, ys}},
            {"nulls", nulls},
            {"userCreated", true},
            {"spotDiameters", nullptr},
            {"type", 0},
            {"uuid", ""},
            {"name", name},
            {"parentUuid", ""},
            {"fiducials", nullptr},
            {"micronsPerPixel", 0}};
}

TEST_F(Exchange, ProjectionExportOneAsCsvSeveralAsZip) {
    const auto& b = Barcodes();
    // Both of the first two values would normally print with an exponent. The export is expected
    // to write them as plain decimals.
    std::vector<double> xs = {0.00001, 1e21, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<double> ys(10, -1.25);
    // Just barcodes 0 and 4 to 9 are left in the file: 1 is in the hidden group, 2 is listed in
    // the projection's nulls, and 3 has no group.
    const json track = ExportTrack({0, 1, 0, -1, 0, 0, 0, 0, 0, 0}, {true, false});
    const json one = {{"projections", {{{"projection", Projection("umap", xs, ys, {2})}, {"track", track}}}}};
    const std::string csv_path = (*dir / "one.csv").string();
    auto answer = Post("/projection/export", {{"Path", Dataset()}, {"ExportPath", csv_path}}, one.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    std::string expected = "Barcode,X Coordinate,Y Coordinate\n" + b[0] + ",0.00001,-1.25\n";
    for (int i = 4; i < 10; ++i) {
        expected += b[i] + "," + std::to_string(i) + ",-1.25\n";
    }
    EXPECT_EQ(ReadFile(csv_path), expected);

    // Entry names lose "/", "\" and ".."; an unnamed projection is named by
    // its position.
    const json two = {{"projections",
                       {{{"projection", Projection("../../evil\\x", xs, ys, nullptr)}},
                        {{"projection", Projection("", xs, ys, nullptr)}}}}};
    const std::string zip_path = (*dir / "two.zip").string();
    answer = Post("/projection/export", {{"Path", Dataset()}, {"ExportPath", zip_path}}, two.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // With -Z1 unzip prints the bare entry names in archive order, so this checks the names, their
    // order and that there are no further entries. The quotes keep the path one word for the
    // shell.
    EXPECT_EQ(Shell("unzip -Z1 '" + zip_path + "'"), "evilx-Projection.csv\n2-Projection.csv\n");
    const std::string second = Shell("unzip -p '" + zip_path + "' 2-Projection.csv");
    // Cuts after the second line break, which leaves the header and the first row.
    EXPECT_EQ(second.substr(0, second.find('\n', second.find('\n') + 1) + 1),
              "Barcode,X Coordinate,Y Coordinate\n" + b[0] + ",0.00001,-1.25\n");
    // 1e21 belongs to barcode 1, which the track hid in the first export. No track is sent here,
    // so its row appears, as a 1 followed by 21 zeros.
    EXPECT_NE(second.find("," + std::string("1") + std::string(21, '0') + ","), std::string::npos);
    // The method column of the listing begins with "Defl" for a deflated entry, so at least one
    // entry is compressed and not just stored.
    EXPECT_NE(Shell("unzip -v '" + zip_path + "'").find("Defl"), std::string::npos);
}

TEST_F(Exchange, ProjectionExportOfShortDataFailsAndKeepsTheOldFile) {
    const std::string path = (*dir / "keep.zip").string();
    WriteFile(path, "old\n");
    // The valid projection comes first, so the failure lies in the second entry of the archive.
    const json good = {
        {"projection", Projection("a", std::vector<double>(10, 1), std::vector<double>(10, 1), nullptr)}};
    // Two coordinates for a dataset of ten barcodes.
    const json short_one = {{"projection", Projection("b", {1, 2}, {1, 2}, nullptr)}};
    const json body = {{"projections", {good, short_one}}};
    ExpectError(Post("/projection/export", {{"Path", Dataset()}, {"ExportPath", path}}, body.dump()), 400, "");
    EXPECT_EQ(ReadFile(path), "old\n");
    // The new file is written under a scratch name before it replaces the target, and a failure
    // must remove it. The folder is shared by the suite, so a scratch file left by an earlier test
    // would be counted too.
    std::size_t scratch = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
        if (e.path().filename().string().find(".tmp-") != std::string::npos) {
            ++scratch;
        }
    }
    EXPECT_EQ(scratch, 0u);
}

// ---------------------------------------------------------------- every export

// Each export replaces its target with a new file. A target that is not a
// regular file, or that is the dataset the request reads (under any name),
// is refused with 409 and left as it was; a target in a missing folder is an
// empty 500. The differential-expression export answers every failure as
// its internal error.
TEST_F(Exchange, EveryExportRefusesTargetsItWouldDestroy) {
    const std::filesystem::path fifo = *dir / "exports.fifo";
    const std::filesystem::path folder = *dir / "exports-folder";
    const std::filesystem::path second_name = *dir / "exports-second-name.nimbal";
    // Opening a pipe for writing blocks until a reader comes, and none does here. An export that
    // opened the target before looking at its kind would hang instead of answering.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    // A second name for the same file. Comparing path texts would not recognise it as the dataset.
    std::filesystem::create_hard_link(Dataset(), second_name);
    // Taken before the first request, to show at the end that no export changed the dataset.
    const std::string dataset_bytes = ReadFile(Dataset());
    const json projection = {{"projections",
                              {{{"projection", Projection("umap", std::vector<double>(10, 1),
                                                          std::vector<double>(10, 2), json::array())}}}}};
    struct Route {
        std::string route;
        // Decides whether "Path" is sent, and with it whether the dataset's two names are tried as
        // targets. A route that reads no dataset has none to compare the target with.
        bool reads_dataset;
        // Takes the target because the differential-expression export expects it in the body, not
        // in the query. The other bodies ignore it.
        std::function<std::string(const std::string&)> body;
        // Set for the route that hides the reason of a failure behind one general message.
        bool internal_errors = false;
    };
    const std::vector<Route> routes = {
        {"/barcodes/export", true,
         [](const std::string&) {
             return ExportTrack({0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {true, true}).dump();
         }},
        {"/projection/export", true, [&](const std::string&) { return projection.dump(); }},
        {"/genelist/export", false, [](const std::string&) { return std::string("{\"geneLists\":[]}"); }},
        {"/filter/export", false, [](const std::string&) { return std::string("{}"); }},
        {"/diffexp/export", false,
         [](const std::string& target) {
             return json({{"exportPath", target},
                          {"featureNames", json::array()},
                          {"featureIds", json::array()},
                          {"diffExpGroupNames", json::array()},
                          {"stats", json::array()}})
                 .dump();
         },
         true},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.route);
        const auto post = [&](const std::string& target) {
            std::vector<std::pair<std::string, std::string>> query;
            if (r.reads_dataset) {
                query.emplace_back("Path", Dataset());
            }
            // The target of this route is already in the body, put there by its `body` function.
            if (r.route != "/diffexp/export") {
                query.emplace_back("ExportPath", target);
            }
            return Post(r.route, query, r.body(target));
        };
        std::vector<std::pair<std::filesystem::path, std::string>> refused = {{fifo, "is not a regular file"},
                                                                              {folder, "is not a regular file"}};
        if (r.reads_dataset) {
            refused.emplace_back(Dataset(), "is the dataset this request reads");
            refused.emplace_back(second_name, "is the dataset this request reads");
        }
        for (const auto& [target, why] : refused) {
            SCOPED_TRACE(target.string());
            if (r.internal_errors) {
                ExpectError(post(target.string()), 500, "Internal Peltaserver error");
            } else {
                ExpectError(post(target.string()), 409, "\"" + target.string() + "\" " + why);
            }
        }
        ExpectError(post((*dir / "no-such-folder" / "out.csv").string()), 500,
                    r.internal_errors ? "Internal Peltaserver error" : "");
        // Without the refusals the same request writes its file.
        const auto written = post((*dir / "exports-out.csv").string());
        ASSERT_TRUE(written);
        EXPECT_EQ(written->status, 200) << written->body;
    }
    // Status codes alone would not show damage, so the targets themselves are looked at once all
    // routes have run.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(ReadFile(Dataset()), dataset_bytes);
    // Replacing either name with a new file would have split the pair and left a count of 1, even
    // if the contents were equal.
    EXPECT_EQ(std::filesystem::hard_link_count(Dataset()), 2u);
    // The dataset is shared by the suite, so it gets back its single name for the tests that
    // follow.
    std::filesystem::remove(second_name);
}

} // namespace
} // namespace server::api::nimbal
