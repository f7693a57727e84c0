// The feature endpoints through a running peltaserver on fixture datasets:
// expression compared with a recount from the fixture's own counts, the
// scatter axes, searches, lookups, distinct-feature counts and the error
// answers.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace server::api::nimbal::gene {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using ::server::testing::Query;

// Row positions in the counts of the Gene Expression fixture, not feature ids. The rows hold the
// per-barcode totals of the two feature types and serve as the expected UMI totals and as the
// divisor of the normalised methods, so a change to the fixture's feature order has to be carried
// over here.
constexpr std::size_t kTypeSumGex = 5;
constexpr std::size_t kTypeSumAntibody = 6;

/// A dataset of 2500 barcodes: three genes and two antibodies, with a
/// pattern of zeros that differs per barcode.
pt::CountMatrix WideCounts() {
    pt::CountMatrix m;
    m.FeatureIds = {"G1", "G2", "G3", "A1", "A2"};
    m.FeatureNames = m.FeatureIds;
    m.FeatureTypes = {"Gene Expression", "Gene Expression", "Gene Expression", "Antibody Capture", "Antibody Capture"};
    for (int b = 0; b < 2500; ++b) {
        m.Barcodes.push_back("BC" + std::to_string(b) + "-1");
    }
    // Every cell starts at zero, so the loop below sets only the stored ones.
    m.Counts.assign(5, std::vector<double>(2500, 0.0));
    for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t b = 0; b < 2500; ++b) {
            // The multiplier f + 3 gives each feature its own rhythm over seven barcodes. G1 is
            // stored at barcodes 0, 3 and 5 of each seven, A1 at 1, 2 and 3. For A2 the multiplier
            // is 7, the remainder stays 4 and the row is all zeros. Barcode 6 of each seven has no
            // stored feature at all, which gives the estimate test a count of zero.
            if ((b * (f + 3) + f) % 7 < 3) {
                // Stored values run from 1 to 5 and are never 0, so a recount of nonzero cells
                // finds exactly the cells chosen by the pattern.
                m.Counts[f][b] = static_cast<double>((b + f) % 5 + 1);
            }
        }
    }
    return m;
}

// Runs every test against one server and one set of files. The fixtures are static: WriteFixtures
// creates the datasets and keeps their source counts in memory, the tests ask the server through
// Get or GetJson and compare the answers with those counts, and DropFixtures frees them. Since the
// state is shared, a test must not change a fixture or its file; the one test that replaces a
// dataset works on its own copy.
class GeneRoutes : public ::server::testing::IntegrationSuite<GeneRoutes> {
protected:
    // Lets the base template reach the protected fixture hooks below.
    friend class ::server::testing::IntegrationSuite<GeneRoutes>;
    static void WriteFixtures() {
        gex = new pt::GeneExpressionFixture(pt::WriteGeneExpressionDataset(*dir / "gex.nimbal"));
        pt::DatasetOptions old;
        // The old dataset differs in both format version and layout; the tests of UMI totals and
        // distinct counts rely on it.
        old.Matrix.FormatVersion = "1.0.0";
        old.Matrix.OldLayout = true;
        old_gex = new pt::GeneExpressionFixture(pt::WriteGeneExpressionDataset(*dir / "old.nimbal", old));
        atac = new pt::ChromatinFixture(pt::WriteChromatinDataset(*dir / "atac.nimbal"));
        // The same matrix is written to the file and kept here, so the expected counts are
        // computed without reading the file back.
        wide = new pt::CountMatrix(WideCounts());
        pt::NimbalFileBuilder b;
        b.AddRun("wide", "", std::nullopt, std::nullopt);
        b.AddMatrix(*wide);
        b.WriteTo(*dir / "wide.nimbal");
    }
    static void DropFixtures() {
        // The suite owns these raw pointers, and no test may use them after this point.
        delete wide;
        delete atac;
        delete old_gex;
        delete gex;
    }

    // The query is a list of pairs rather than a map, because "Genes" and "Features" are sent
    // several times under one key.
    static httplib::Result Get(const std::string& route, const Pairs& q) {
        return server->Get("/nimbal" + route + Query(q));
    }
    // Uses EXPECT since ASSERT cannot leave a function that returns a value. Without an answer it
    // returns a JSON null; a wrong status is recorded with the body, and parsing still goes on.
    static json GetJson(const std::string& route, const Pairs& q) {
        const auto answer = Get(route, q);
        EXPECT_TRUE(answer);
        if (!answer) {
            return nullptr;
        }
        EXPECT_EQ(answer->status, 200) << route << ": " << answer->body;
        EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        return json::parse(answer->body);
    }
    static std::string Gex() { return gex->Path.string(); }
    static const std::vector<double>& Row(std::size_t f) { return gex->Matrix.Counts[f]; }

    static pt::GeneExpressionFixture* gex;
    static pt::GeneExpressionFixture* old_gex;
    static pt::CountMatrix* wide;
    static pt::ChromatinFixture* atac;
};
// Null until WriteFixtures has run.
pt::GeneExpressionFixture* GeneRoutes::gex = nullptr;
pt::GeneExpressionFixture* GeneRoutes::old_gex = nullptr;
pt::CountMatrix* GeneRoutes::wide = nullptr;
pt::ChromatinFixture* GeneRoutes::atac = nullptr;

// The tolerance is absolute near zero and relative for large values: 1e-9 for an expected 0, about
// 1e-7 for 100. An ASSERT here ends only this helper, so the calling test continues with its next
// check.
void ExpectValues(const json& answer, const std::vector<double>& expected, const std::string& what) {
    ASSERT_TRUE(answer.is_array()) << what << ": " << answer.dump();
    ASSERT_EQ(answer.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(answer[i].get<double>(), expected[i], 1e-9 * (1 + std::fabs(expected[i]))) << what << " at " << i;
    }
}

// Builds an expected list from a formula over the barcode position.
std::vector<double> Each(std::size_t n, const std::function<double(std::size_t)>& f) {
    std::vector<double> out(n);
    for (std::size_t b = 0; b < n; ++b) {
        out[b] = f(b);
    }
    return out;
}

TEST_F(GeneRoutes, FeatureIdAndNameListsInFeatureOrder) {
    // The extra "_" parameter is accepted by this route, whereas the expression route answers it
    // with 500.
    EXPECT_EQ(GetJson("/genes/ensemble", {{"Path", Gex()}, {"_", "1"}}), json({{"genes", gex->Matrix.FeatureIds}}));
    EXPECT_EQ(GetJson("/genes/name", {{"Path", Gex()}}), json({{"genes", gex->Matrix.FeatureNames}}));
}

TEST_F(GeneRoutes, ExpressionMatchesARecountOfTheFixtureCounts) {
    const std::size_t n = 10;
    const auto& gexTotal = Row(kTypeSumGex);
    struct Case {
        std::vector<std::string> genes;
        std::string method;
        std::string umi_type;
        std::vector<double> expected;
    };
    // An empty method gives the plain counts of a single feature. The normalised methods divide by
    // the barcode's Gene Expression total and give 0 when that total is 0: a count of 3 in a total
    // of 300 becomes log1p(100), about 4.6, for "normsum" and 1 for "pctsum". Features that are
    // not found give an empty list instead of an error, and the "umi" methods need a feature type
    // but no genes.
    const std::vector<Case> cases = {
        // Upper case id; a name shared by two features sums both rows.
        {{"ensg00000198851"}, "", "", Row(0)},
        {{"CD3E"}, "sum", "", Each(n, [&](std::size_t b) { return Row(0)[b] + Row(2)[b]; })},
        {{"ENSG00000198851", "NKG7"}, "avg", "", Each(n, [&](std::size_t b) { return Row(0)[b] / 2 + Row(3)[b] / 2; })},
        {{"ENSG00000198851", "NKG7"},
         "max",
         "",
         Each(n, [&](std::size_t b) { return std::max(Row(0)[b], Row(3)[b]); })},
        {{"ENSG00000198851", "NKG7"},
         "min",
         "",
         Each(n, [&](std::size_t b) { return std::min(Row(0)[b], Row(3)[b]); })},
        {{"ENSG00000198851", "NKG7"},
         "log2sum",
         "",
         Each(n, [&](std::size_t b) { return std::log2(Row(0)[b] + Row(3)[b] + 1); })},
        {{"ENSG00000198851", "NKG7"},
         "log2max",
         "",
         Each(n, [&](std::size_t b) { return std::log2(std::max(Row(0)[b], Row(3)[b]) + 1); })},
        {{"ENSG00000198851"},
         "normsum",
         "",
         Each(n, [&](std::size_t b) { return gexTotal[b] == 0 ? 0 : std::log1p(Row(0)[b] / gexTotal[b] * 10000); })},
        {{"ENSG00000198851"},
         "pctsum",
         "",
         Each(n, [&](std::size_t b) { return gexTotal[b] == 0 ? 0 : Row(0)[b] / gexTotal[b] * 100; })},
        // Not normalised: the normalisation step compares the method exactly.
        {{"ENSG00000198851"}, "NormSum", "", Row(0)},
        {{"nothing-here"}, "normsum", "", {}},
        {{}, "umi", "Antibody Capture", Row(kTypeSumAntibody)},
        {{}, "log2umi", "Gene Expression", Each(n, [&](std::size_t b) { return std::log2(gexTotal[b] + 1); })},
    };
    for (const Case& c : cases) {
        Pairs q = {{"Path", Gex()}, {"CombineMethod", c.method}, {"UmiFeatureType", c.umi_type}};
        // One pair per gene, so a case without genes sends no "Genes" key.
        for (const auto& g : c.genes) {
            q.emplace_back("Genes", g);
        }
        ExpectValues(GetJson("/genes/exp", q), c.expected, c.method + " of " + (c.genes.empty() ? "" : c.genes[0]));
    }
}

TEST_F(GeneRoutes, UmiTotalsOfOlderMatricesOnlyForGeneExpression) {
    // The expected totals are summed from the feature rows, leaving out any type-sum rows.
    const std::vector<double> totals = old_gex->Matrix.ColumnSumsWithoutTypeSums();
    ExpectValues(
        GetJson("/genes/exp",
                {{"Path", old_gex->Path.string()}, {"CombineMethod", "umi"}, {"UmiFeatureType", "Gene Expression"}}),
        totals, "old umi");
    const auto answer =
        Get("/genes/exp",
            {{"Path", old_gex->Path.string()}, {"CombineMethod", "umi"}, {"UmiFeatureType", "Antibody Capture"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(json::parse(answer->body), json({{"error", "feature type not found: Antibody Capture"}}));
}

TEST_F(GeneRoutes, ExpressionErrorAnswers) {
    struct Case {
        Pairs query;
        int status;
        std::string error; // empty: an empty body
    };
    // Requests that are understood but cannot be fulfilled answer 422 with a JSON message; an
    // unknown method or an unknown parameter answers 500 with an empty body.
    const std::vector<Case> cases = {
        {{{"Genes", "NKG7"}, {"CombineMethod", "normumi"}}, 422, "Cannot normalize UMI counts"},
        {{{"Genes", "NKG7"}, {"Genes", "CD3_TotalSeqB"}, {"CombineMethod", "normsum"}},
         422,
         "Cannot normalize across this combination of feature types"},
        {{{"Genes", "type_sum_Gene Expression"}, {"CombineMethod", "normsum"}},
         422,
         "Cannot normalize feature type: Sum"},
        {{{"CombineMethod", "umi"}, {"UmiFeatureType", "Motifs"}}, 422, "feature type not found: Motifs"},
        {{{"Genes", "NKG7"}, {"CombineMethod", "median"}}, 500, ""},
        {{{"Genes", "NKG7"}, {"_", "12345"}}, 500, ""},
    };
    for (const Case& c : cases) {
        Pairs q = {{"Path", Gex()}};
        q.insert(q.end(), c.query.begin(), c.query.end());
        const auto answer = Get("/genes/exp", q);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.error.empty()) {
            EXPECT_EQ(answer->body, "");
        } else {
            EXPECT_EQ(json::parse(answer->body), json({{"error", c.error}}));
        }
    }
    const auto missing = Get("/genes/exp", {{"Path", (*dir / "absent.nimbal").string()}, {"Genes", "NKG7"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
}

TEST_F(GeneRoutes, ScatterAxesWithRanksForAMissingSide) {
    // The x side names no method and keeps the raw counts, so the two axes show that each side is
    // combined on its own.
    const json both =
        GetJson("/genes/projection",
                {{"Path", Gex()}, {"XFeatureIds", "NKG7"}, {"YFeatureIds", "MS4A1"}, {"YCombineMethod", "log2sum"}});
    ExpectValues(both["xs"], Row(3), "x");
    ExpectValues(both["ys"], Each(10, [&](std::size_t b) { return std::log2(Row(1)[b] + 1); }), "y");

    // MS4A1 holds 0 3 0 0 4 0 0 9 0 0: the zeros rank first in barcode order.
    const json only_y = GetJson("/genes/projection", {{"Path", Gex()}, {"YFeatureIds", "MS4A1"}});
    // Seven barcodes hold 0 and take ranks 0 to 6 in barcode order. The values 3, 4 and 9 at
    // barcodes 1, 4 and 7 then take ranks 7, 8 and 9.
    ExpectValues(only_y["xs"], {0, 7, 1, 2, 8, 3, 4, 9, 5, 6}, "ranks");
    ExpectValues(only_y["ys"], Row(1), "y only");

    const json none = GetJson("/genes/projection", {{"Path", Gex()}, {"AnalysisUuid", gex->AnalysisUuid}});
    // With no feature on either side, both axes are the barcode positions.
    const std::vector<double> counting = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ExpectValues(none["xs"], counting, "none x");
    ExpectValues(none["ys"], counting, "none y");

    // The "umi" method without a feature type fails, and the message ends with the empty type
    // name.
    const auto unknown = Get("/genes/projection", {{"Path", Gex()}, {"XFeatureIds", "umi"}, {"XCombineMethod", "umi"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 422);
    EXPECT_EQ(json::parse(unknown->body), json({{"error", "feature type not found: "}}));
}

TEST_F(GeneRoutes, SearchesLimitTheirOptions) {
    for (const std::string route : {"/genes/search", "/peaks_genes/search"}) {
        // Zero and negative limits fall back to the default of 10 results.
        for (const std::string limit : {"0", "-3", "2"}) {
            const json answer = GetJson(route, {{"Path", Gex()}, {"Feature", "c"}, {"NumResults", limit}});
            ASSERT_TRUE(answer["options"].is_array()) << answer.dump();
            EXPECT_LE(answer["options"].size(), limit == "2" ? 2u : 10u);
            // Without a lower bound, an empty list would pass the limit check.
            EXPECT_GE(answer["options"].size(), 1u) << route;
        }
    }
    const json cd3 = GetJson("/genes/search", {{"Path", Gex()}, {"Feature", "MS4"}, {"NumResults", "5"}});
    ASSERT_EQ(cd3["options"].size(), 1u);
    EXPECT_EQ(cd3["options"][0]["id"], "ENSG00000156738");
    EXPECT_EQ(cd3["options"][0]["type"], "Gene Expression");
    // The reference genes come from the gene annotation of a chromatin dataset.
    const json reference =
        GetJson("/genes/reference/search", {{"Path", atac->Path.string()}, {"Feature", "GENEB"}, {"NumResults", "3"}});
    ASSERT_EQ(reference["options"].size(), 1u) << reference.dump();
    EXPECT_EQ(reference["options"][0]["id"], "ENSG2");
    EXPECT_EQ(reference["options"][0]["type"], "Gene Expression");
    const json peaks = GetJson("/peaks_genes/search", {{"Path", atac->Path.string()}, {"Feature", "chr2:1-"}});
    ASSERT_EQ(peaks["options"].size(), 1u) << peaks.dump();
    EXPECT_EQ(peaks["options"][0]["type"], "Peaks");

    // A dataset replaced at its path is searched anew.
    const std::string swap = (*dir / "swap.nimbal").string();
    std::filesystem::copy_file(*dir / "wide.nimbal", swap);
    // This search comes before the replacement on purpose: anything the server keeps for this path
    // now belongs to the wide dataset, which has no match.
    EXPECT_EQ(GetJson("/genes/search", {{"Path", swap}, {"Feature", "MS4"}})["options"].size(), 0u);
    std::filesystem::copy_file(Gex(), *dir / "swap.next");
    // The rename puts a different file under the same path in one step; copy_file would refuse an
    // existing target.
    std::filesystem::rename(*dir / "swap.next", swap);
    const json replaced = GetJson("/genes/search", {{"Path", swap}, {"Feature", "MS4"}});
    ASSERT_EQ(replaced["options"].size(), 1u) << replaced.dump();
    EXPECT_EQ(replaced["options"][0]["id"], "ENSG00000156738");

    for (const Pairs& bad : {Pairs{{"NumResults", "abc"}}, Pairs{{"Cache", "1"}}}) {
        Pairs q = {{"Path", Gex()}, {"Feature", "c"}};
        q.insert(q.end(), bad.begin(), bad.end());
        const auto answer = Get("/genes/search", q);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->body, "");
    }
}

TEST_F(GeneRoutes, LookupKeysAreTheIdsAsSent) {
    const json found = GetJson(
        "/genes/byid",
        {{"Path", Gex()}, {"Features", "ENSG00000105374"}, {"Features", "ensg00000105374"}, {"Features", "unknown"}});
    // Two spellings of one id give two keys with the same record, and the unknown id is left out.
    ASSERT_EQ(found.size(), 2u) << found.dump();
    for (const std::string key : {"ENSG00000105374", "ensg00000105374"}) {
        EXPECT_EQ(found[key]["id"], "ENSG00000105374");
        EXPECT_EQ(found[key]["name"], "NKG7");
        EXPECT_EQ(found[key]["count"], 6);
    }
    EXPECT_EQ(GetJson("/genes/byid", {{"Path", Gex()}, {"Features", "unknown"}}), json::object());
}

TEST_F(GeneRoutes, DistinctFeatureCountsMatchARecount) {
    // Counts nonzero cells per barcode, not their values, over the features that `take` accepts.
    auto recount = [](const pt::CountMatrix& m, const std::function<bool(std::size_t)>& take) {
        std::vector<std::int64_t> counts(m.Barcodes.size(), 0);
        for (std::size_t f = 0; f < m.FeatureIds.size(); ++f) {
            for (std::size_t b = 0; b < counts.size(); ++b) {
                if (take(f) && m.Counts[f][b] != 0) {
                    ++counts[b];
                }
            }
        }
        return counts;
    };
    // 2500 barcodes: three chunks of the index block.
    const std::string wide_path = (*dir / "wide.nimbal").string();
    // Barcode 0 stores all three genes and no antibody, so its counts are 3 and 0.
    for (const std::string type : {"Gene Expression", "Antibody Capture"}) {
        const json answer = GetJson("/genes/counts", {{"Path", wide_path}, {"FeatureType", type}});
        EXPECT_EQ(answer["numFeatures"],
                  json(recount(*wide, [&](std::size_t f) { return wide->FeatureTypes[f] == type; })))
            << type;
    }
    // The estimate: every barcode's count less the other types' mean entries per barcode, rounded up.
    double other = 0;
    // Rows 3 and 4 are the antibodies, the types other than the one asked for.
    for (std::size_t f = 3; f < 5; ++f) {
        for (double v : wide->Counts[f]) {
            other += v != 0 ? 1 : 0;
        }
    }
    // A1 is stored at 1071 of the 2500 barcodes and A2 at none, so the mean is 0.4284 and k is 1.
    const auto k = static_cast<std::int64_t>(std::ceil(other / 2500.0));
    std::vector<std::int64_t> estimate = recount(*wide, [](std::size_t) { return true; });
    for (auto& c : estimate) {
        // Barcode 0 goes from 3 to 2; barcode 6 has 0 stored features and would become -1 without
        // the clamp.
        c = std::max<std::int64_t>(c - k, 0);
    }
    EXPECT_EQ(
        GetJson("/genes/counts",
                {{"Path", wide_path}, {"FeatureType", "Gene Expression"}, {"UseEstimate", "true"}})["numFeatures"],
        json(estimate));

    // Format 1: every stored feature, whatever the estimate flag says.
    const std::vector<std::int64_t> all = recount(old_gex->Matrix, [](std::size_t) { return true; });
    for (const std::string flag : {"true", "false"}) {
        EXPECT_EQ(GetJson("/genes/counts", {{"Path", old_gex->Path.string()},
                                            {"FeatureType", "Gene Expression"},
                                            {"UseEstimate", flag}})["numFeatures"],
                  json(all));
    }
    // Antibody Capture is refused for the old format and for an estimate on this dataset, though
    // its exact count on the wide dataset succeeds above. The last case sends a flag that is not a
    // boolean.
    for (const Pairs& bad : {Pairs{{"Path", old_gex->Path.string()}, {"FeatureType", "Antibody Capture"}},
                             Pairs{{"Path", Gex()}, {"FeatureType", "Antibody Capture"}, {"UseEstimate", "true"}},
                             Pairs{{"Path", Gex()}, {"FeatureType", "Gene Expression"}, {"UseEstimate", "maybe"}}}) {
        const auto answer = Get("/genes/counts", bad);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->body, "");
    }
}

} // namespace
} // namespace server::api::nimbal::gene
