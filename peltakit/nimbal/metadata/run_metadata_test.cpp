#include "peltakit/nimbal/metadata/pipestance.h"
#include "peltakit/nimbal/metadata/run_metadata.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace peltakit::nimbal::metadata {
namespace {

TEST(RunMetadataText, EveryValueFromMaximumUpIsUnknown) {
    EXPECT_EQ(String(Chemistry{3}), "fixed");
    EXPECT_EQ(String(Organism{4}), "unknown");
    EXPECT_EQ(String(Subcommand{9}), "unknown");
    EXPECT_EQ(String(Audience{5}), "unknown");
    EXPECT_EQ(String(Organism::OrganismHumanAndMouse), "human and mouse");
    EXPECT_EQ(String(RunPlatform::PlatformSingleCell), "single cell");
    EXPECT_EQ(String(Transcriptome::TranscriptomeTargeted), "targeted");
    EXPECT_EQ(String(FeatureBarcodingType::FBCustom), "custom");
    EXPECT_EQ(String(FeatureBarcodingType::FBMaximum), "unknown");
    EXPECT_EQ(String(Subcommand::SubcommandMulti), "multi");
    EXPECT_EQ(String(Audience{255}), "unknown");
}

TEST(Pipestance, TableAndAudience) {
    struct Case {
        std::uint32_t type;
        std::string_view version;
        std::string_view name;
        Audience audience, run_type_audience;
        bool atac, gex;
        RunPlatform platform;
        Subcommand subcommand;
    };
    using A = Audience;
    using P = RunPlatform;
    using S = Subcommand;
    const Case cases[] = {
        {13, "", "SC_ATAC_GEX_COUNTER", A::AudienceUnknown, A::AudienceUnknown, true, true, P::PlatformSingleCell,
         S::SubcommandCount},
        {12, "", "SPATIAL_RNA_COUNTER_CS", A::AudienceCustomer, A::AudienceCustomer, false, true, P::PlatformSpatial,
         S::SubcommandCount},
        {12, "oxbrin-7.0.0", "SPATIAL_RNA_COUNTER_CS", A::AudienceCustomer, A::AudienceCustomer, false, true,
         P::PlatformSpatial, S::SubcommandCount},
        {12, "7.0.0", "SPATIAL_RNA_COUNTER_CS", A::AudienceInternal, A::AudienceCustomer, false, true,
         P::PlatformSpatial, S::SubcommandCount},
        {4, "oxbrin-7.0.0", "SC_RNA_COUNTER_PD", A::AudienceInternal, A::AudienceInternal, false, true,
         P::PlatformSingleCell, S::SubcommandCount},
        {4, "", "SC_RNA_COUNTER_PD", A::AudienceInternal, A::AudienceInternal, false, true, P::PlatformSingleCell,
         S::SubcommandCount},
        {9, "", "SC_ATAC_AGGREGATOR_CS", A::AudienceCustomer, A::AudienceCustomer, true, false, P::PlatformSingleCell,
         S::SubcommandAggr},
        {17, "", "SC_ATAC_GEX_REANALYZER_CS", A::AudienceCustomer, A::AudienceCustomer, true, true,
         P::PlatformSingleCell, S::SubcommandReanalyze},
        {8, "", "ANALYZER_ATACSEQ_SINGLECELL_CS", A::AudienceCustomer, A::AudienceCustomer, true, false,
         P::PlatformSingleCell, S::SubcommandCount},
        {0, "", "invalid", A::AudienceUnknown, A::AudienceUnknown, false, false, P::PlatformUnknown,
         S::SubcommandUnknown},
        {99, "", "invalid", A::AudienceUnknown, A::AudienceUnknown, false, false, P::PlatformUnknown,
         S::SubcommandUnknown},
        {99, "dev", "invalid", A::AudienceInternal, A::AudienceUnknown, false, false, P::PlatformUnknown,
         S::SubcommandUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.version);
        const PipestanceMetadata m = pipestanceMetadataFromPipestanceType(PipestanceType{c.type}, c.version);
        EXPECT_EQ(m.PipelineName, c.name);
        EXPECT_EQ(m.Audience, c.audience);
        EXPECT_EQ(m.AudienceCSPD, c.run_type_audience);
        EXPECT_EQ(m.ATAC, c.atac);
        EXPECT_EQ(m.GeneExpression, c.gex);
        EXPECT_EQ(m.Platform, c.platform);
        EXPECT_EQ(m.Subcommand, c.subcommand);
        EXPECT_EQ(determineAudience(PipestanceType{c.type}, c.version), c.audience);
    }
    // Every name maps to a value whose name leads back to a name of that value.
    for (const auto& [name, value] : pipestanceTypeMap) {
        SCOPED_TRACE(name);
        const std::string_view back = toString(value);
        bool found = false;
        for (const auto& [other, other_value] : pipestanceTypeMap) {
            found = found || (other == back && other_value == value);
        }
        EXPECT_TRUE(found);
    }
}

TEST(RunMetadataJson, RoundTripAndKeys) {
    RunMetadata m;
    PeltaMetadata& p = m.PeltaMetadata.emplace();
    p.Audience = Audience::AudienceCustomer;
    p.Chemistry = Chemistry::ChemistryFivePrime;
    p.FeatureBarcodingCounts = {{FeatureBarcodingType::FBAntibody, 20}, {FeatureBarcodingType::FBCrispr, 3}};
    p.LibraryTypes = {false, true, true};
    p.PipelineVersion = "6.1.2";
    p.Platform = RunPlatform::PlatformSpatial;
    RawPipelineMetadata& raw = m.RawPipelineMetadata.emplace();
    raw.LibraryCounts = {{"Gene Expression", 100}};
    raw.Targeting = PipelineTargeting{"panel", 1000, "hybrid_capture"};

    const nlohmann::json j = nlohmann::json::parse(m.MarshalJSON());
    EXPECT_EQ(j["PeltaMetadata"]["Audience"], 2);
    EXPECT_EQ(j["PeltaMetadata"]["FeatureBarcodingCounts"], nlohmann::json({{"1", 20}, {"2", 3}}));
    EXPECT_EQ(j["PeltaMetadata"]["LibraryTypes"]["FeatureBarcoding"], true);
    EXPECT_EQ(j["RawPipelineMetadata"]["Targeting"]["GeneCount"], 1000);

    RunMetadata back;
    back.UnmarshalJSON(m.MarshalJSON());
    EXPECT_EQ(back.MarshalJSON(), m.MarshalJSON());

    // Absent records are null; keys match without regard to case; stored
    // enumerations outside their tables are kept (they display as unknown).
    EXPECT_EQ(nlohmann::json::parse(RunMetadata{}.MarshalJSON()),
              nlohmann::json::parse(R"({"PeltaMetadata":null,"RawPipelineMetadata":null})"));
    RunMetadata loose;
    loose.UnmarshalJSON(R"({"peltametadata":{"audience":5,"ORGANISM":4,"PipelineVersion":null,"x":[]},
                            "RawPipelineMetadata":null})");
    ASSERT_TRUE(loose.PeltaMetadata.has_value());
    EXPECT_FALSE(loose.RawPipelineMetadata.has_value());
    EXPECT_EQ(String(loose.PeltaMetadata->Audience), "unknown");
    EXPECT_EQ(static_cast<int>(loose.PeltaMetadata->Organism), 4);
}

TEST(RunMetadataJson, RejectsMistypedValues) {
    struct Case {
        std::string_view text, message;
    };
    const Case cases[] = {
        {R"([])", "run metadata must be an object"},
        {R"({"PeltaMetadata":{"Audience":256}})", "\"Audience\" must be an integer from 0 to 255"},
        {R"({"PeltaMetadata":{"Audience":-1}})", "\"Audience\" must be an integer from 0 to 255"},
        {R"({"PeltaMetadata":{"Chemistry":1.5}})", "\"Chemistry\" must be an integer"},
        {R"({"PeltaMetadata":{"PipelineVersion":6}})", "\"PipelineVersion\" must be a string"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"abc":1}}})", "type \"abc\" is not a number"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"256":1}}})", "type \"256\" is not a number"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"1":-3}}})", "feature-barcoding count \"1\""},
        {R"({"PeltaMetadata":{"LibraryTypes":{"ATAC":1}}})", "\"ATAC\" must be a boolean"},
        {R"({"RawPipelineMetadata":{"Targeting":{"GeneCount":"many"}}})", "\"GeneCount\" must be an integer"},
        {R"({"RawPipelineMetadata":{"LibraryCounts":[]}})", "\"LibraryCounts\" must be an object"},
        {"{", "invalid run metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RunMetadata m;
        testsupport::expect_error<RunMetadataError>([&] { m.UnmarshalJSON(c.text); }, c.message);
    }
}

} // namespace
} // namespace peltakit::nimbal::metadata
