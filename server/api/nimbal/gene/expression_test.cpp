// The combine methods on hand-made vectors, the memory of combining many
// features on a fixture dataset, and the number-list writer read back with an
// independent JSON reader.
#include "server/api/nimbal/gene/expression.h"
#include "server/api/nimbal/gene/json_numbers.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/allocation_probe.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>

namespace server::api::nimbal::gene {
namespace {

/// A reader of a dataset written to `path` with one run and the matrix `m`.
std::unique_ptr<peltakit::nimbal::NimbalReader> ReaderOfMatrix(const peltakit::testing::CountMatrix& m,
                                                               const std::filesystem::path& path) {
    peltakit::testing::NimbalFileBuilder builder;
    builder.AddRun("run", "", std::nullopt, std::nullopt);
    builder.AddMatrix(m);
    builder.WriteTo(path);
    return peltakit::nimbal::NewNimbalReader(path.string(), peltakit::testing::TestSigningKey());
}

TEST(CombineMultiExpression, MethodsOnTwoVectors) {
    const BarcodeVector a = {1, 0, 0, 4, -3};
    const BarcodeVector b = {2, 0, 5, 1, -1};
    struct Case {
        std::string method;
        BarcodeVector expected;
    };
    const std::vector<Case> cases = {
        {"", {3, 0, 5, 5, -4}},
        {"SUM", {3, 0, 5, 5, -4}},
        {"avg", {1.5, 0, 2.5, 2.5, -2}},
        // The running maximum starts at 0: never below it.
        {"max", {2, 0, 5, 4, 0}},
        // The running minimum starts at -1 and is replaced while it is -1.
        {"min", {1, 0, 0, 1, -3}},
        {"log2max", {std::log2(3.0), 0, std::log2(6.0), std::log2(5.0), 0}},
    };
    for (const Case& c : cases) {
        std::vector<BarcodeVector> vectors = {a, b};
        const auto combined = combineMultiExpression(vectors, c.method);
        ASSERT_TRUE(combined) << c.method;
        ASSERT_EQ(combined->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR((*combined)[i], c.expected[i], 1e-12) << c.method << " at " << i;
        }
    }
    std::vector<BarcodeVector> vectors = {a, b};
    EXPECT_FALSE(combineMultiExpression(vectors, "median"));
    std::vector<BarcodeVector> none;
    EXPECT_EQ(combineMultiExpression(none, "median"), BarcodeVector{});
    std::vector<BarcodeVector> uneven = {{1, 2}, {1}};
    EXPECT_THROW(combineMultiExpression(uneven, "sum"), std::runtime_error);
}

TEST(CombinedFeatureExpression, ManyRepeatedFeaturesHoldAFewVectors) {
    // 20,000 barcodes (160 KB a vector) and the feature asked for 200 times:
    // holding a vector per feature would take 32 MB.
    constexpr std::size_t kBarcodes = 20000;
    peltakit::testing::CountMatrix m;
    m.FeatureIds = {"G1", "G2"};
    m.FeatureNames = {"One", "Two"};
    m.FeatureTypes = {"Gene Expression", "Gene Expression"};
    for (std::size_t b = 0; b < kBarcodes; ++b) {
        m.Barcodes.push_back("B" + std::to_string(b));
    }
    m.Counts.assign(2, std::vector<double>(kBarcodes, 0.0));
    for (std::size_t b = 0; b < kBarcodes; b += 3) {
        m.Counts[0][b] = static_cast<double>(b % 7 + 1);
    }
    testsupport::TempDir dir;
    const auto reader = ReaderOfMatrix(m, dir / "many.nimbal");

    const std::vector<std::string> repeated(200, "g1");
    // Once outside the probe, so that the cached feature maps are not counted.
    EXPECT_EQ(getCombinedFeatureExpressionValues(*reader, {"One"}, "sum", ""), m.Counts[0]);
    for (const std::string method : {"sum", "avg", "log2max"}) {
        BarcodeVector values;
        std::size_t held = 0;
        {
            testsupport::AllocationProbe probe;
            values = getCombinedFeatureExpressionValues(*reader, repeated, method, "");
            held = probe.peakHeld();
        }
        EXPECT_LT(held, 10 * kBarcodes * sizeof(double)) << method;
        ASSERT_EQ(values.size(), kBarcodes) << method;
        const double one = m.Counts[0][3];
        const double expected = method == "sum" ? 200 * one : method == "avg" ? one : std::log2(one + 1);
        EXPECT_NEAR(values[3], expected, 1e-9) << method;
    }
}

TEST(AppendJsonNumbers, ReadsBackAsTheSameValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {0,
                                        -0.0,
                                        1,
                                        7,
                                        10,
                                        999999999,
                                        1e9,
                                        -42,
                                        0.5,
                                        1e-7,
                                        -2.25,
                                        1e300,
                                        9007199254740992.0,
                                        4294967296.0,
                                        123456789012.0,
                                        std::nan(""),
                                        inf,
                                        -inf};
    std::string text = "x";
    AppendJsonNumbers(text, values);
    ASSERT_EQ(text.front(), 'x');
    const nlohmann::json parsed = nlohmann::json::parse(text.substr(1));
    ASSERT_EQ(parsed.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            EXPECT_TRUE(parsed[i].is_null()) << i;
        } else {
            EXPECT_EQ(parsed[i].get<double>(), values[i]) << i;
        }
    }
    std::string empty;
    AppendJsonNumbers(empty, {});
    EXPECT_EQ(empty, "[]");
}

TEST(AppendJsonNumbers, LongListsReadTheSameForAnyThreadCount) {
    // Long enough to be written in parts; counts, fractions, large and
    // non-finite values throughout, so every part boundary falls among them.
    std::vector<double> values(300007);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double k = static_cast<double>(i % 97);
        values[i] = i % 5 == 0 ? 0.0 : i % 7 == 0 ? k / 3.0 : i % 11 == 0 ? -k * 1e12 : k;
    }
    values[131071] = std::nan("");
    values.back() = 1e300;
    std::string serial;
    AppendJsonNumbers(serial, values, 1);
    const nlohmann::json parsed = nlohmann::json::parse(serial);
    ASSERT_EQ(parsed.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            ASSERT_TRUE(parsed[i].is_null()) << i;
        } else {
            ASSERT_EQ(parsed[i].get<double>(), values[i]) << i;
        }
    }
    // Appended after text already there, as the scatter-plot answer does.
    std::string expected = "{\"xs\":";
    expected += serial;
    for (const unsigned threads : {0u, 2u, 3u, 8u}) {
        std::string text = "{\"xs\":";
        AppendJsonNumbers(text, values, threads);
        EXPECT_EQ(text, expected) << threads;
    }
}

/// The full list of a sparse one.
std::vector<double> Dense(std::size_t count, const std::vector<std::int64_t>& indices,
                          const std::vector<double>& values) {
    std::vector<double> dense(count, 0.0);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        dense[static_cast<std::size_t>(indices[k])] = values[k];
    }
    return dense;
}

TEST(AppendSparseJsonNumbers, WritesTheTextOfTheFullList) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::size_t count;
        std::vector<std::int64_t> indices;
        std::vector<double> values;
    };
    std::vector<Case> cases = {
        {0, {}, {}},
        {1, {}, {}},
        {1, {0}, {-0.0}},
        {5, {0, 4}, {3, 0.5}},
        // Gaps of 8 and 9 zeros: the longest short gap and the shortest long one.
        {20, {8, 18}, {1e9, -7}},
        {4, {0, 1, 2, 3}, {std::nan(""), inf, -inf, 1e-300}},
        {3, {1}, {9007199254740992.0}},
        {6, {2, 3}, {4294967296.0, -123456789012.0}},
    };
    // Zero runs and numbers longer than the scratch buffer; long enough to be
    // written in parts (of 60,000 barcodes here), with entries on both sides
    // of a part boundary and parts that store nothing.
    cases.push_back({300000, {0, 59999, 60000, 150000, 299999}, {2, 7, 8, 0.1, 1e300}});
    std::vector<std::int64_t> many;
    std::vector<double> many_values;
    for (std::int64_t b = 0; b < 200000; b += 2) {
        many.push_back(b);
        many_values.push_back(-1.0 / 3.0 * static_cast<double>(b));
    }
    cases.push_back({200001, many, many_values});
    // A seeded sweep of gaps and values like counts, fractions and outliers.
    std::mt19937_64 rng(7);
    std::geometric_distribution<int> gap(0.4);
    for (int trial = 0; trial < 20; ++trial) {
        Case c{static_cast<std::size_t>(rng() % 5000), {}, {}};
        for (std::int64_t b = gap(rng); b < static_cast<std::int64_t>(c.count); b += 1 + gap(rng)) {
            c.indices.push_back(b);
            const std::uint64_t kind = rng() % 4;
            c.values.push_back(kind == 0   ? static_cast<double>(rng() % 10)
                               : kind == 1 ? static_cast<double>(rng() % 100000)
                               : kind == 2 ? static_cast<double>(rng() % 1000) / 7.0
                                           : -static_cast<double>(rng()));
        }
        cases.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string expected = "x";
        AppendJsonNumbers(expected, Dense(c.count, c.indices, c.values), 1);
        for (const unsigned threads : {1u, 0u, 3u, 8u}) {
            std::string text = "x";
            AppendSparseJsonNumbers(text, c.count, c.indices, c.values, threads);
            EXPECT_EQ(text, expected) << "case " << i << ", " << threads << " threads";
        }
    }
}

TEST(SingleStoredRow, GivesTheCombinedValuesOfOneRow) {
    peltakit::testing::CountMatrix m;
    m.FeatureIds = {"G1", "G2", "G3"};
    m.FeatureNames = {"One", "Two", "Three"};
    m.FeatureTypes = {"Gene Expression", "Gene Expression", "Gene Expression"};
    for (std::size_t b = 0; b < 50; ++b) {
        m.Barcodes.push_back("B" + std::to_string(b));
    }
    m.Counts.assign(3, std::vector<double>(50, 0.0));
    for (std::size_t b = 0; b < 50; b += 3) {
        m.Counts[0][b] = static_cast<double>(b % 4) + 0.25;
        m.Counts[1][b + 1] = static_cast<double>(b);
    }
    testsupport::TempDir dir;
    const auto reader = ReaderOfMatrix(m, dir / "rows.nimbal");

    // One row by id or name, as a plain sum: its stored entries, which
    // spread out to the combined values; G3 stores nothing.
    for (const auto& [features, method] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"G1"}, ""}, {{"two"}, "SUM"}, {{"G3"}, "sum"}, {{"nothing", "G1"}, "Sum"}}) {
        SCOPED_TRACE(features.back() + " " + method);
        const std::optional<StoredRow> row = GetSingleStoredRow(*reader, features, method);
        ASSERT_TRUE(row);
        EXPECT_EQ(Dense(row->Barcodes, row->Indices, row->Values),
                  getCombinedFeatureExpressionValues(*reader, features, method, ""));
    }
    // Anything else takes the full rows.
    for (const auto& [features, method] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"G1", "G2"}, ""},
                                                                       {{"G1", "g1"}, "sum"},
                                                                       {{"G1"}, "avg"},
                                                                       {{"G1"}, "normsum"},
                                                                       {{"G1"}, "umi"},
                                                                       {{"G1"}, "median"},
                                                                       {{"nothing"}, ""},
                                                                       {{}, ""}}) {
        EXPECT_FALSE(GetSingleStoredRow(*reader, features, method)) << method;
    }
}

TEST(SingleStoredRow, LeavesRowsOutOfOrderToTheFullRow) {
    // Rows stored falling, with a barcode twice, past the last barcode:
    // none of them is answered from its entries, and the full row keeps
    // the last value of a barcode stored twice or names the bad index.
    namespace pt = peltakit::testing;
    const std::vector<std::string> ids = {"F0", "F1", "F2", "F3"};
    const std::vector<std::int64_t> pointers = {0, 2, 4, 5, 7};
    const std::vector<std::int64_t> indices = {2, 1, 1, 1, 4, 0, 3};
    const std::vector<double> values = {5, 6, 7, 8, 9, 1, 2};
    pt::NimbalFileBuilder builder;
    builder.AddRun("run", "", std::nullopt, std::nullopt);
    nlohmann::ordered_json r = {{"Name", "matrix"},         {"Uuid", pt::FixtureUuid(100)},
                                {"FormatVersion", "2.0.0"}, {"ParentUuid", ""},
                                {"FeatureCount", 4},        {"BarcodeCount", 4}};
    r["Barcodes"] = builder.Strings({"A", "B", "C", "D"});
    r["FeatureIds"] = builder.Strings(ids);
    r["FeatureNames"] = builder.Strings(ids);
    r["CSRPointers"] = builder.Array(pointers, 6, pt::Compression::Bgzf);
    r["CSRIndices"] = builder.Array(indices, 6, pt::Compression::Bgzf);
    r["CSRValues"] = builder.Array(values, 14, pt::Compression::Bgzf);
    builder.Append("Matrices", r);
    testsupport::TempDir dir;
    builder.WriteTo(dir / "order.nimbal");
    const auto reader = peltakit::nimbal::NewNimbalReader((dir / "order.nimbal").string(), pt::TestSigningKey());

    EXPECT_FALSE(GetSingleStoredRow(*reader, {"F0"}, ""));
    EXPECT_EQ(getCombinedFeatureExpressionValues(*reader, {"F0"}, "", ""), (BarcodeVector{0, 6, 5, 0}));
    EXPECT_FALSE(GetSingleStoredRow(*reader, {"F1"}, ""));
    EXPECT_EQ(getCombinedFeatureExpressionValues(*reader, {"F1"}, "", ""), (BarcodeVector{0, 8, 0, 0}));
    EXPECT_FALSE(GetSingleStoredRow(*reader, {"F2"}, ""));
    EXPECT_THROW(getCombinedFeatureExpressionValues(*reader, {"F2"}, "", ""), peltakit::nimbal::formats::FormatError);
    const std::optional<StoredRow> rising = GetSingleStoredRow(*reader, {"F3"}, "");
    ASSERT_TRUE(rising);
    EXPECT_EQ(Dense(rising->Barcodes, rising->Indices, rising->Values), (BarcodeVector{1, 0, 0, 2}));
}

} // namespace
} // namespace server::api::nimbal::gene
