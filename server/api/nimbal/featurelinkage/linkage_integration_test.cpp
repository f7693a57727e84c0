// Feature links and the mean expression of linked features through a
// running peltaserver on the chromatin-accessibility fixture.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace server::api::nimbal::featurelinkage {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

/// The chromatin fixture's peaks with the first one moved onto a contig
/// without chromatin structure (index 0, start 0, end 0) and the second at
/// contig index 0 with a non-zero start.
void WriteNonNuclearDataset(const std::filesystem::path& path, const pt::ChromatinFixture& atac) {
    // Peak locations and the matrix are stored separately, so feature ids stay those of the
    // fixture's matrix. A request for "chr1:101-200" still finds the first peak, whose stored
    // location is now 0 to 0.
    pt::NimbalFileBuilder b;
    b.AddRun("atac sample", "ATAC", std::nullopt, atac.Scaffold);
    b.AddMatrix(atac.Matrix);
    std::vector<std::uint32_t> starts = atac.PeakStarts, ends = atac.PeakEnds;
    starts[0] = 0, ends[0] = 0;
    b.AddPeakLocations("peaks", atac.Scaffold, atac.PeakContigs, starts, ends);
    // The significance list copies the zero-filled scores before any cell is set, so each of the
    // two 5 by 5 tables gets its own value for the same pair.
    std::vector<std::vector<double>> scores(5, std::vector<double>(5, 0.0)), significance = scores;
    scores[1][2] = 0.5, significance[1][2] = 2.0;
    b.AddFeatureLinkage("peak linkage", scores, significance);
    b.WriteTo(path);
}

/// The chromatin fixture with a feature-type record that nests too deeply
/// beside its valid labels and offsets.
void WriteDeepFeatureTypesDataset(const std::filesystem::path& path, const pt::ChromatinFixture& atac) {
    pt::NimbalFileBuilder b;
    b.AddRun("atac sample", "ATAC", std::nullopt, atac.Scaffold);
    // The builder returns the record it added. The record is edited below and put back with
    // Replace, so the rest of the matrix stays as the fixture wrote it.
    nlohmann::ordered_json matrix = b.AddMatrix(atac.Matrix);
    std::vector<std::string> labels;
    std::vector<std::int64_t> offsets, indices;
    atac.Matrix.TypeLabelClass(labels, offsets, indices);
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    // Each pass wraps the previous value in one more array, so 1100 passes around the first empty
    // array give 1101 levels. array() is spelled out because plain braces around a single JSON
    // value may copy it instead of wrapping it.
    for (int i = 0; i < 1100; ++i) {
        deep = nlohmann::ordered_json::array({deep});
    }
    matrix["FeatureTypeOffsets"] = b.JsonText({{"labels", labels}, {"offsets", offsets}, {"extra", deep}});
    b.Replace("Matrices", 0, matrix);
    b.AddPeakLocations("peaks", atac.Scaffold, atac.PeakContigs, atac.PeakStarts, atac.PeakEnds);
    std::vector<std::vector<double>> scores(5, std::vector<double>(5, 0.0)), significance = scores;
    // Gives the first peak, which the test asks for, a real link, so an absent link cannot explain
    // the failed answer.
    scores[0][2] = 0.5, significance[0][2] = 2.0;
    b.AddFeatureLinkage("peak linkage", scores, significance);
    b.WriteTo(path);
}

// The datasets and the server are shared by the tests of the suite, so a test must only read them.
// The suite base supplies `dir` and `server`.
class LinkageRoutes : public ::server::testing::IntegrationSuite<LinkageRoutes> {
protected:
    // The base takes this class as its template argument and needs friendship to reach the
    // protected fixture hooks.
    friend class ::server::testing::IntegrationSuite<LinkageRoutes>;
    static void WriteFixtures() {
        // Must come first: the two writers below build their datasets from *atac. The object is
        // owned here until DropFixtures deletes it.
        atac = new pt::ChromatinFixture(pt::WriteChromatinDataset(*dir / "atac.nimbal"));
        WriteNonNuclearDataset(*dir / "mito.nimbal", *atac);
        WriteDeepFeatureTypesDataset(*dir / "deep.nimbal", *atac);
    }
    static void DropFixtures() { delete atac; }
    static httplib::Result Links(const std::string& dataset, const std::string& feature) {
        return server->Get("/nimbal/featurelinkage/feature" + Query({{"Path", dataset}, {"Feature", feature}}));
    }

    static pt::ChromatinFixture* atac;
};
pt::ChromatinFixture* LinkageRoutes::atac = nullptr;

// The expected JSON of one peak. `location` is the middle of the peak, rounded down: 101 to 200
// gives 150. `count` is the number of barcodes with a non-zero value, not their sum: the row 2 0 1
// 0 0 4 counts as 3.
json Feature(const std::string& id, std::int64_t count, std::int64_t contig, std::int64_t location) {
    return {{"id", id},
            {"name", id},
            {"secondaryName", ""},
            {"type", "Peaks"},
            {"count", count},
            {"contigIndex", contig},
            {"contigLocation", location}};
}

// Distance is the location of feature1 minus that of feature0, so its sign depends on which end
// was asked for: 900 - 150 = 750 one way, -750 the other. It is a plain difference even across
// contigs: 250 on chr2 minus 150 on chr1 gives 100.
TEST_F(LinkageRoutes, LinksPlaceBothEndsAndWidenTheRange) {
    const json f0 = Feature("chr1:101-200", 3, 0, 150);
    struct Case {
        std::string feature;
        json expected;
    };
    // The range starts as the asked feature's own extent and grows only with links on the same
    // contig: 101-200 joined with 801-1000 gives 101 to 1000, while the chr2 link adds nothing. A
    // feature without links keeps its own extent and answers null, not an empty list.
    const std::vector<Case> cases = {
        {"chr1:101-200",
         {{"links",
           {{{"feature0", f0},
             {"feature1", Feature("chr1:801-1000", 6, 0, 900)},
             {"significance", 3.5},
             {"correlation", 0.8},
             {"distance", 750}},
            {{"feature0", f0},
             {"feature1", Feature("chr2:201-300", 2, 1, 250)},
             {"significance", 1.25},
             {"correlation", -0.4},
             {"distance", 100}}}},
          {"range", {{"chrom", "chr1"}, {"start", 101}, {"end", 1000}}}}},
        {"chr1:801-1000",
         {{"links",
           {{{"feature0", Feature("chr1:801-1000", 6, 0, 900)},
             {"feature1", f0},
             {"significance", 3.5},
             {"correlation", 0.8},
             {"distance", -750}}}},
          {"range", {{"chrom", "chr1"}, {"start", 101}, {"end", 1000}}}}},
        {"chr2:1-100", {{"links", nullptr}, {"range", {{"chrom", "chr2"}, {"start", 1}, {"end", 100}}}}},
    };
    for (const Case& c : cases) {
        const auto answer = Links(atac->Path.string(), c.feature);
        ASSERT_TRUE(answer);
        // Stops here on a failed request, since parsing an empty error body would throw and hide
        // the status.
        ASSERT_EQ(answer->status, 200) << answer->body;
        // Compares parsed values, so the order of keys in the answer is not checked.
        EXPECT_EQ(json::parse(answer->body), c.expected) << c.feature;
    }
}

// Failures come in three shapes: a 422 with an "error" object, a 500 with an empty body, and a 500
// whose body is a JSON string.
TEST_F(LinkageRoutes, FailureAnswers) {
    const std::string mito = (*dir / "mito.nimbal").string();
    const auto non_nuclear = Links(mito, "chr1:101-200");
    ASSERT_TRUE(non_nuclear);
    EXPECT_EQ(non_nuclear->status, 422);
    EXPECT_EQ(json::parse(non_nuclear->body),
              json({{"error", "This feature lies on a non-nuclear contig without chromatin structure, so no linkages "
                              "have been computed."}}));
    // Contig index 0 with a non-zero start is an ordinary feature.
    const auto nuclear = Links(mito, "chr1:301-450");
    ASSERT_TRUE(nuclear);
    EXPECT_EQ(nuclear->status, 200) << nuclear->body;

    // The feature-type record is outside JSON: nested too deeply, it is
    // refused before it is parsed.
    const auto deep = Links((*dir / "deep.nimbal").string(), "chr1:101-200");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 500);
    EXPECT_EQ(deep->body, "");

    // Ids are matched exactly, including case, so "CHR1" is an unknown feature and not another
    // spelling of "chr1".
    const auto wrong_case = Links(atac->Path.string(), "CHR1:101-200");
    ASSERT_TRUE(wrong_case);
    EXPECT_EQ(wrong_case->status, 500);
    EXPECT_EQ(wrong_case->body, "");

    // Early failures: a bare JSON string of the failure's text.
    for (const std::string& target :
         {"/nimbal/featurelinkage/feature" + Query({{"Path", atac->Path.string()}, {"Feature", "x"}, {"_", "1"}}),
          "/nimbal/featurelinkage/feature" + Query({{"Path", (*dir / "absent.nimbal").string()}, {"Feature", "x"}})}) {
        // The first target has a valid dataset but an extra "_" key, the second a missing file.
        // Feature "x" is unknown as well, but that failure would leave the body empty, so a string
        // body shows that the request stopped before the lookup.
        const auto answer = server->Get(target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_TRUE(json::parse(answer->body).is_string()) << answer->body;
    }
}

// Each cluster gives the mean of the peak over its listed barcodes: [0, 0, 5] gives (2 + 2 + 4) /
// 3 and [1, 2] gives (0 + 1) / 2 = 0.5. An empty cluster has no mean and gives null.
TEST_F(LinkageRoutes, LinkedFeatureMeansPerCluster) {
    const std::string route = "/nimbal/expression/linked_features" + Query({{"Path", atac->Path.string()}});
    // Peak chr1:101-200 holds 2 0 1 0 0 4; barcode 0 counts twice in [0, 0, 5].
    const auto answer = server->Post(
        route, R"({"linkedFeatures":["chr1:101-200","nope","chr1:101-200"],"clusters":[[0,0,5],[],[1,2]]})");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    json entry = {
        {"feature",
         {{"id", "chr1:101-200"}, {"name", "chr1:101-200"}, {"secondaryName", ""}, {"type", "Peaks"}, {"count", 3}}},
        {"exp", {8.0 / 3.0, nullptr, 0.5}}};
    const json got = json::parse(answer->body);
    ASSERT_EQ(got["linkedFeatureExpression"].size(), 3u) << got.dump();
    // The answer keeps one slot per requested id. An id asked for twice is filled only at its last
    // position, so slot 0 is null like the unknown id in slot 1.
    EXPECT_TRUE(got["linkedFeatureExpression"][0].is_null());
    EXPECT_TRUE(got["linkedFeatureExpression"][1].is_null());
    EXPECT_EQ(got["linkedFeatureExpression"][2]["feature"], entry["feature"]);
    // 8/3 has no exact binary form and gets a tolerance; 0.5 is exact and is compared directly
    // below.
    EXPECT_NEAR(got["linkedFeatureExpression"][2]["exp"][0].get<double>(), 8.0 / 3.0, 1e-12);
    EXPECT_TRUE(got["linkedFeatureExpression"][2]["exp"][1].is_null());
    EXPECT_EQ(got["linkedFeatureExpression"][2]["exp"][2], 0.5);

    // The row has six barcodes, so valid indices run from 0 to 5: 6 is just past the end and -1
    // just before the start. The last body is cut off and is not JSON.
    for (const std::string body : {R"({"linkedFeatures":["chr1:101-200"],"clusters":[[6]]})",
                                   R"({"linkedFeatures":["chr1:101-200"],"clusters":[[-1]]})", R"({"clusters":)"}) {
        const auto bad = server->Post(route, body);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 500) << body;
        EXPECT_EQ(bad->body, "");
    }
}

} // namespace
} // namespace server::api::nimbal::featurelinkage
