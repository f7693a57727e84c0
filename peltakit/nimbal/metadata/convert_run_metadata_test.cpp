/*
 * Tests how run metadata is derived from pipeline metrics, a run type and the feature-type labels
 * of matrices. The Convert helper runs the whole conversion with run type value 0, so what those
 * tests see comes from the run-type text, the labels and the metrics; one test passes a real run
 * type value instead. Other tests call the text converters and the library counter directly. The
 * table-driven tests loop over local cases and put each case in a SCOPED_TRACE, so a failure tells
 * which row broke.
 */
#include "peltakit/nimbal/metadata/convert_run_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace peltakit::nimbal::metadata {
namespace {

using Labels = std::optional<FeatureTypeLabels>;
using Libraries = std::map<std::string, std::uint64_t>;

// The conversion takes spans, which here view the by-value vectors; these live until the call
// returns. The defaults stand for a dataset without matrices.
RunMetadata Convert(const nlohmann::json* metrics, std::string_view run_type, std::vector<Labels> labels = {},
                    std::vector<std::int64_t> counts = {}) {
    // Value 0 implies no library kind and no platform, so a known value in those fields must come
    // from the other arguments.
    return ConvertNimbalRunMetadata(PipestanceType::Invalid, run_type, metrics, labels, counts);
}

// One complete example: a gene expression run with a second library, checked field by field in
// both the derived and the raw record.
TEST(ConvertRunMetadata, MetricsExample) {
    const nlohmann::json metrics = {
        {"oxbrin_version", "oxbrin-6.1.2"}, {"chemistry_endedness", "five_prime"}, {"reference_genomes", "GRCh38"}};
    // With offsets 0 and 100 and 120 features, the first label owns features 0 to 99, which is
    // 100, and the last one runs to the feature count, 120 - 100 = 20.
    const RunMetadata m =
        Convert(&metrics, "GEX", {FeatureTypeLabels{{"Gene Expression", "Antibody Capture"}, {0, 100}}}, {120});

    // A fatal check, because the next two lines dereference both records.
    ASSERT_TRUE(m.PeltaMetadata && m.RawPipelineMetadata);
    const PeltaMetadata& p = *m.PeltaMetadata;
    const RawPipelineMetadata& raw = *m.RawPipelineMetadata;
    EXPECT_EQ(raw.LibraryCounts, (Libraries{{"Gene Expression", 100}, {"Antibody Capture", 20}}));
    // Only the antibody library reaches the barcoding counts; the 100 gene expression features
    // appear in the raw library counts alone.
    EXPECT_EQ(p.FeatureBarcodingCounts, (FeatureBarcodingCounts{{FeatureBarcodingType::FBAntibody, 20}}));
    EXPECT_TRUE(p.LibraryTypes.GeneExpression);
    EXPECT_TRUE(p.LibraryTypes.FeatureBarcoding);
    EXPECT_FALSE(p.LibraryTypes.ATAC);
    EXPECT_EQ(p.Chemistry, Chemistry::ChemistryFivePrime);
    EXPECT_EQ(p.Organism, Organism::OrganismHuman);
    // The derived version loses its "oxbrin-" prefix, while the raw record below keeps the text as
    // it was stored.
    EXPECT_EQ(p.PipelineVersion, "6.1.2");
    EXPECT_EQ(p.Platform, RunPlatform::PlatformSingleCell);
    // For this version determineAudience on its own would answer customer even for value 0, so the
    // expectation pins that the conversion leaves the audience unknown when the run type is
    // Invalid.
    EXPECT_EQ(p.Audience, Audience::AudienceUnknown);
    EXPECT_EQ(p.AudienceCSPD, Audience::AudienceUnknown);
    EXPECT_EQ(p.Subcommand, Subcommand::SubcommandUnknown);
    EXPECT_EQ(p.Transcriptome, Transcriptome::TranscriptomeWhole);
    EXPECT_EQ(raw.Endedness, "five_prime");
    // The name stays empty, although toString gives "invalid" for value 0.
    EXPECT_EQ(raw.PipelineName, "");
    EXPECT_EQ(raw.PipelineVersion, "oxbrin-6.1.2");
    EXPECT_EQ(raw.ReferenceGenome, "GRCh38");
    EXPECT_FALSE(raw.Targeting.has_value());
}

TEST(ConvertRunMetadata, RunTypes) {
    struct Case {
        std::string_view run_type;
        std::vector<Labels> labels;
        std::vector<std::int64_t> counts;
        bool atac, gex;
        RunPlatform platform;
    };
    const FeatureTypeLabels antibody_only{{"Antibody Capture"}, {0}};
    // Labels can take gene expression away from a "GEX" run when they list only antibodies, but
    // not from "ATAC-GEX". A matrix without labels leaves a "SPATIAL" run as it is. The text is
    // matched by case, so "gex" is as unknown as "VDJ".
    const Case cases[] = {
        {"GEX", {}, {}, false, true, RunPlatform::PlatformSingleCell},
        {"GEX", {antibody_only}, {10}, false, false, RunPlatform::PlatformSingleCell},
        {"SPATIAL", {}, {}, false, true, RunPlatform::PlatformSpatial},
        {"SPATIAL", {std::nullopt}, {0}, false, true, RunPlatform::PlatformSpatial},
        {"ATAC", {}, {}, true, false, RunPlatform::PlatformSingleCell},
        {"ATAC-GEX", {antibody_only}, {10}, true, true, RunPlatform::PlatformSingleCell},
        {"VDJ", {}, {}, false, false, RunPlatform::PlatformUnknown},
        {"gex", {}, {}, false, false, RunPlatform::PlatformUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run_type);
        // Copies the record, since the RunMetadata it belongs to is a temporary that ends with
        // this statement. The plain dereference relies on the record being present even without
        // metrics.
        const PeltaMetadata p = *Convert(nullptr, c.run_type, c.labels, c.counts).PeltaMetadata;
        EXPECT_EQ(p.LibraryTypes.ATAC, c.atac);
        EXPECT_EQ(p.LibraryTypes.GeneExpression, c.gex);
        EXPECT_EQ(p.Platform, c.platform);
    }
}

TEST(ConvertRunMetadata, OrganismChemistryAndTargeting) {
    struct Organisms {
        std::string_view reference;
        Organism organism;
    };
    // The genome names are found inside longer text, which is how "GRCh38-and-mm10" gives both
    // organisms, and they are matched by case, so "grch38" gives none.
    for (const Organisms& c :
         {Organisms{"GRCh38", Organism::OrganismHuman}, Organisms{"hg19", Organism::OrganismHuman},
          Organisms{"mm10", Organism::OrganismMouse}, Organisms{"GRCh38-and-mm10", Organism::OrganismHumanAndMouse},
          Organisms{"grch38", Organism::OrganismUnknown}, Organisms{"", Organism::OrganismUnknown}}) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(ConvertReferenceToOrganism(c.reference), c.organism);
    }
    EXPECT_EQ(ConvertPipelineVersionFromRaw("oxbrin-7.1.0"), "7.1.0");
    // Only a prefix at the very start is dropped; the same text further in stays.
    EXPECT_EQ(ConvertPipelineVersionFromRaw("dev-oxbrin-7"), "dev-oxbrin-7");

    struct Case {
        nlohmann::json metrics;
        Chemistry chemistry;
        Transcriptome transcriptome;
        std::optional<PipelineTargeting> targeting;
    };
    // "templated_ligation" makes the chemistry fixed even though the endedness says five prime.
    // Values of the wrong JSON type, such as the endedness 5 or the gene count "1000", count as
    // missing. Targeting is absent when name, count and method all end up empty or zero, as with
    // -7 or NaN, and metrics that are an array rather than an object give no values at all.
    const Case cases[] = {
        {{{"targeting_method", "hybrid_capture"}, {"chemistry_endedness", "three_prime"}},
         Chemistry::ChemistryThreePrime,
         Transcriptome::TranscriptomeTargeted,
         PipelineTargeting{"", 0, "hybrid_capture"}},
        {{{"targeting_method", "templated_ligation"}, {"chemistry_endedness", "five_prime"}},
         Chemistry::ChemistryFixed,
         Transcriptome::TranscriptomeWhole,
         PipelineTargeting{"", 0, "templated_ligation"}},
        {{{"targeting_method", "other"}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeUnknown,
         PipelineTargeting{"", 0, "other"}},
        {{{"target_panel_gene_count", 1000}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         PipelineTargeting{"", 1000, ""}},
        {{{"target_panel_name", "panel"}, {"chemistry_endedness", 5}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         PipelineTargeting{"panel", 0, ""}},
        // The gene count is the number's whole part, clamped to the unsigned range.
        {{{"target_panel_gene_count", 12.9}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         PipelineTargeting{"", 12, ""}},
        {{{"target_panel_gene_count", -5.5}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         std::nullopt},
        {{{"target_panel_gene_count", -7}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         std::nullopt},
        {{{"target_panel_gene_count", 1e300}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         PipelineTargeting{"", std::numeric_limits<std::uint64_t>::max(), ""}},
        {{{"target_panel_gene_count", std::numeric_limits<double>::quiet_NaN()}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         std::nullopt},
        {{{"target_panel_gene_count", "1000"}},
         Chemistry::ChemistryUnknown,
         Transcriptome::TranscriptomeWhole,
         std::nullopt},
        {nlohmann::json::array(), Chemistry::ChemistryUnknown, Transcriptome::TranscriptomeWhole, std::nullopt},
    };
    for (const Case& c : cases) {
        // JSON has no NaN, so the trace of that row shows null.
        SCOPED_TRACE(c.metrics.dump());
        const RunMetadata m = Convert(&c.metrics, "GEX");
        EXPECT_EQ(m.PeltaMetadata->Chemistry, c.chemistry);
        EXPECT_EQ(m.PeltaMetadata->Transcriptome, c.transcriptome);
        const auto& t = m.RawPipelineMetadata->Targeting;
        // Must be fatal: if only the result had targeting, the block below would dereference an
        // empty expectation. It also ends the test, so later rows do not run after a mismatch
        // here.
        ASSERT_EQ(t.has_value(), c.targeting.has_value());
        if (t) {
            EXPECT_EQ(t->PanelName, c.targeting->PanelName);
            EXPECT_EQ(t->GeneCount, c.targeting->GeneCount);
            EXPECT_EQ(t->Method, c.targeting->Method);
        }
    }
}

TEST(ConvertRunMetadata, PipestanceTypeGivesRunTypeFacts) {
    const nlohmann::json metrics = {{"oxbrin_version", "oxbrin-2.0.0"}};
    // The run type value wins over the text: "GEX" is passed, yet the ATAC facts of row 9 come
    // out, along with its subcommand and pipeline name.
    const RunMetadata m = ConvertNimbalRunMetadata(PipestanceType::ATACCustomerAggregate, "GEX", &metrics, {}, {});
    EXPECT_TRUE(m.PeltaMetadata->LibraryTypes.ATAC);
    EXPECT_FALSE(m.PeltaMetadata->LibraryTypes.GeneExpression);
    EXPECT_EQ(m.PeltaMetadata->Audience, Audience::AudienceCustomer);
    EXPECT_EQ(m.PeltaMetadata->Subcommand, Subcommand::SubcommandAggr);
    EXPECT_EQ(m.RawPipelineMetadata->PipelineName, "SC_ATAC_AGGREGATOR_CS");
}

TEST(ExtractLibraries, CountsAndStops) {
    struct Case {
        std::string_view name;
        std::vector<Labels> labels;
        std::vector<std::int64_t> counts;
        Libraries libraries;
    };
    const FeatureTypeLabels gex{{"Gene Expression"}, {0}};
    // In the "Sum" row the skipped label still bounds its neighbours: 5 - 0 = 5, then 10 - 7 = 3,
    // and the 2 between them are dropped. In the negative row Custom gets 9, then 3 - 9 = -6 ends
    // the walk, so the 17 features of Antigen Capture are not counted. In the last row the
    // distance from the smallest int64 to 5 does not fit an int64; the walk ends there too,
    // without the 15 of Gene Expression.
    const Case cases[] = {
        {"lengths differ", {gex}, {}, {}},
        {"sums skipped",
         {FeatureTypeLabels{{"Gene Expression", "type_Sum_x", "CRISPR Guide Capture"}, {0, 5, 7}}},
         {10},
         {{"Gene Expression", 5}, {"CRISPR Guide Capture", 3}}},
        {"added over matrices", {gex, gex}, {4, 6}, {{"Gene Expression", 10}}},
        {"stops at a matrix without labels", {gex, std::nullopt, gex}, {4, 0, 6}, {{"Gene Expression", 4}}},
        {"stops at labels without offsets", {gex, FeatureTypeLabels{{"Custom"}, {}}}, {4, 1}, {{"Gene Expression", 4}}},
        {"stops at a negative count",
         {FeatureTypeLabels{{"Custom", "Gene Expression", "Antigen Capture"}, {0, 9, 3}}},
         {20},
         {{"Custom", 9}}},
        {"overflowing offsets",
         {FeatureTypeLabels{{"Custom", "Gene Expression"}, {std::numeric_limits<std::int64_t>::min(), 5}}},
         {20},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractLibrariesFromFBMFeatureTypes(c.labels, c.counts), c.libraries);
    }
}

TEST(ExtractLibraries, TakesAnyLabelClassRecord) {
    // Differs from FeatureTypeLabels on purpose: the offsets are int and there is a further
    // member, which the template neither reads nor needs.
    struct LabelClass {
        std::vector<std::string> Labels;
        std::vector<int> Offsets;
        std::vector<std::int64_t> Indices;
    };
    const LabelClass classes{{"Gene Expression", "Multiplexing Capture"}, {0, 3}, {}};
    // A bare nullptr gives the template nothing to deduce from, so its type is spelled out.
    const std::vector<Labels> labels{FeatureTypeLabelsOf(&classes), FeatureTypeLabelsOf<LabelClass>(nullptr)};
    // The labels give 3 and 4 - 3 = 1; the second matrix has none, which ends the walk but keeps
    // these counts.
    EXPECT_EQ(extractLibrariesFromFBMFeatureTypes(labels, std::vector<std::int64_t>{4, 0}),
              (Libraries{{"Gene Expression", 3}, {"Multiplexing Capture", 1}}));
}

} // namespace
} // namespace peltakit::nimbal::metadata
