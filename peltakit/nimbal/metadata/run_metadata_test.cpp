/*
 * Checks the enumeration texts, the run-type table and the JSON form of the run metadata records.
 * The JSON tests build records in memory or read them from literal text, pass them through
 * MarshalJSON and UnmarshalJSON, and compare the outcome by field, by parsed document or by exact
 * text. The rejection tests give a new record one bad text per case and check the RunMetadataError
 * message, first by fragment and later in full. Key names, key order and message wording are
 * therefore fixed here, and a change to one of them has to be made in the expectations too.
 */
#include "peltakit/nimbal/metadata/pipestance.h"
#include "peltakit/nimbal/metadata/run_metadata.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace peltakit::nimbal::metadata {
namespace {

// The enumerations have a fixed underlying type, so braces can turn a plain number into a value
// that has no enumerator, such as Subcommand 9. The cases sit on both sides of the bound:
// Chemistry 3 is the last named value and must keep its text, while Organism 4 equals
// OrganismMaximum and must already be "unknown". A lookup whose bound is off by one fails on one
// side or the other.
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

// Each row gives a run type number and a version text with the metadata expected from them. The
// audience may depend on the version, but the audience of the run type may not: type 12 stays
// customer in AudienceCSPD for all three versions, while Audience turns internal for "7.0.0",
// which lacks the "oxbrin-" prefix.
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
    // An empty version leaves the audience of the run type in place. A prefixed version does not
    // raise an internal type to customer, as type 4 shows. Types 0 and 99 both give the name
    // "invalid" with nothing known, yet version "dev" still makes type 99 internal, so the version
    // counts even when the type is not recognised.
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
        // Type 12 and type 99 occur in several rows, so the trace needs the version as well to
        // tell which one failed.
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.version);
        const PipestanceMetadata m = pipestanceMetadataFromPipestanceType(PipestanceType{c.type}, c.version);
        EXPECT_EQ(m.PipelineName, c.name);
        EXPECT_EQ(m.Audience, c.audience);
        EXPECT_EQ(m.AudienceCSPD, c.run_type_audience);
        EXPECT_EQ(m.ATAC, c.atac);
        EXPECT_EQ(m.GeneExpression, c.gex);
        EXPECT_EQ(m.Platform, c.platform);
        EXPECT_EQ(m.Subcommand, c.subcommand);
        // The audience can be had in two ways, through the full metadata and through this direct
        // call, and both must agree for every row.
        EXPECT_EQ(determineAudience(PipestanceType{c.type}, c.version), c.audience);
    }
    // Every name maps to a value whose name leads back to a name of that value.
    for (const auto& [name, value] : pipestanceTypeMap) {
        SCOPED_TRACE(name);
        // The text that comes back need not equal the name just looked up, because the check
        // allows several names to share one value.
        const std::string_view back = toString(value);
        bool found = false;
        for (const auto& [other, other_value] : pipestanceTypeMap) {
            // Name and value must match in the same entry. Comparing the name alone would accept a
            // text that leads to a different run type.
            found = found || (other == back && other_value == value);
        }
        EXPECT_TRUE(found);
    }
}

TEST(RunMetadataJson, RoundTripAndKeys) {
    // Only some fields are set. The others, such as AudienceCSPD and Organism, keep their defaults
    // and take part in the round trip as such.
    RunMetadata m;
    PeltaMetadata& p = m.PeltaMetadata.emplace();
    p.Audience = Audience::AudienceCustomer;
    p.Chemistry = Chemistry::ChemistryFivePrime;
    p.FeatureBarcodingCounts = {{FeatureBarcodingType::FBAntibody, 20}, {FeatureBarcodingType::FBCrispr, 3}};
    // Aggregate initialisation follows declaration order: ATAC, FeatureBarcoding, GeneExpression.
    // Reordering those members would silently change what this line sets.
    p.LibraryTypes = {false, true, true};
    p.PipelineVersion = "6.1.2";
    p.Platform = RunPlatform::PlatformSpatial;
    RawPipelineMetadata& raw = m.RawPipelineMetadata.emplace();
    raw.LibraryCounts = {{"Gene Expression", 100}};
    raw.Targeting = PipelineTargeting{"panel", 1000, "hybrid_capture"};

    const nlohmann::json j = nlohmann::json::parse(m.MarshalJSON());
    EXPECT_EQ(j["PeltaMetadata"]["Audience"], 2);
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string, so the expected value is {"1":20,"2":3} and not an array of arrays.
    EXPECT_EQ(j["PeltaMetadata"]["FeatureBarcodingCounts"], nlohmann::json({{"1", 20}, {"2", 3}}));
    EXPECT_EQ(j["PeltaMetadata"]["LibraryTypes"]["FeatureBarcoding"], true);
    EXPECT_EQ(j["RawPipelineMetadata"]["Targeting"]["GeneCount"], 1000);

    RunMetadata back;
    back.UnmarshalJSON(m.MarshalJSON());
    // The records declare no equality operator, so the written texts stand in for them. This works
    // because the key order is fixed, but a field lost by the writer would be missing from both
    // sides; EveryFieldSurvivesWriteThenRead covers that case.
    EXPECT_EQ(back.MarshalJSON(), m.MarshalJSON());

    // Absent records are null; keys match without regard to case; stored
    // enumerations outside their tables are kept (they display as unknown).
    EXPECT_EQ(nlohmann::json::parse(RunMetadata{}.MarshalJSON()),
              nlohmann::json::parse(R"({"PeltaMetadata":null,"RawPipelineMetadata":null})"));
    RunMetadata loose;
    // One text covers several reading rules: a record key and field keys in the wrong case, a null
    // field, an unknown key "x" whose value is an array, and an absent record given as null.
    loose.UnmarshalJSON(R"({"peltametadata":{"audience":5,"ORGANISM":4,"PipelineVersion":null,"x":[]},
                            "RawPipelineMetadata":null})");
    ASSERT_TRUE(loose.PeltaMetadata.has_value());
    EXPECT_FALSE(loose.RawPipelineMetadata.has_value());
    EXPECT_EQ(String(loose.PeltaMetadata->Audience), "unknown");
    // The number is compared because the text could not tell a kept 4 from a value reset to 0:
    // both display as "unknown".
    EXPECT_EQ(static_cast<int>(loose.PeltaMetadata->Organism), 4);
}

// The expected messages are fragments, enough to show which field was refused and why. ErrorTexts
// holds the full wording.
TEST(RunMetadataJson, RejectsMistypedValues) {
    struct Case {
        std::string_view text, message;
    };
    // The numbers lie just outside the accepted range: 256 and -1 for an enumeration, and "256"
    // for a feature-barcoding key. Nothing is converted on the way in, so 1 is no boolean and 6 is
    // no string. The last case is not complete JSON, and its parse failure must also arrive as a
    // RunMetadataError.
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
        // A new record for each case keeps one failed read from affecting the next.
        RunMetadata m;
        testsupport::expect_error<RunMetadataError>([&] { m.UnmarshalJSON(c.text); }, c.message);
    }
}

// A record with every field away from its default value.
RunMetadata FullRecord() {
    // A field left at its default would hide a mistake, since a reader that skipped it would
    // produce the same value. When a record gains a field, set it here and add it to the expected
    // document and the field checks of the test that uses this record.
    RunMetadata m;
    PeltaMetadata& p = m.PeltaMetadata.emplace();
    // The two audiences differ, so a mix-up of their keys shows.
    p.Audience = Audience::AudienceInternal;
    p.AudienceCSPD = Audience::AudienceCustomer;
    p.Chemistry = Chemistry::ChemistryFixed;
    // Type 200 has no enumerator and must still survive as a key. Its count is the largest 64-bit
    // value, which a detour through a signed integer or a double would change.
    p.FeatureBarcodingCounts = {{FeatureBarcodingType::FBAntigen, 7},
                                {FeatureBarcodingType{200}, 18446744073709551615u}};
    p.LibraryTypes = {true, true, true};
    p.Organism = Organism::OrganismHumanAndMouse;
    p.PipelineVersion = "7.1.0";
    p.Platform = RunPlatform::PlatformSpatial;
    p.Subcommand = Subcommand::SubcommandMulti;
    p.Transcriptome = Transcriptome{255};
    RawPipelineMetadata& raw = m.RawPipelineMetadata.emplace();
    raw.Endedness = "five_prime";
    raw.LibraryCounts = {{"Antigen Capture", 7}, {"Gene Expression", 36601}};
    raw.PipelineName = "SC_MULTI_CS";
    raw.PipelineVersion = "oxbrin-7.1.0";
    raw.ReferenceGenome = "GRCh38_and_mm10";
    raw.Targeting = PipelineTargeting{"panel", 1142, "templated_ligation"};
    return m;
}

TEST(RunMetadataJson, EveryFieldSurvivesWriteThenRead) {
    const RunMetadata m = FullRecord();
    // The text is checked in two ways. Parsing it first makes key order irrelevant, so the first
    // check covers names and values only. The second compares raw characters to fix the order:
    // "Targeting" sorts last in its record, and that record sorts last in the whole, so the tail
    // ends with three closing braces.
    const std::string text = m.MarshalJSON();
    // The stored form, read back by the JSON library on its own: keys are the
    // field names, enumerations their numbers, counts keyed by type number.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"({
        "PeltaMetadata": {"Audience": 1, "AudienceCSPD": 2, "Chemistry": 3,
            "FeatureBarcodingCounts": {"4": 7, "200": 18446744073709551615},
            "LibraryTypes": {"ATAC": true, "FeatureBarcoding": true, "GeneExpression": true},
            "Organism": 3, "PipelineVersion": "7.1.0", "Platform": 2, "Subcommand": 4, "Transcriptome": 255},
        "RawPipelineMetadata": {"Endedness": "five_prime",
            "LibraryCounts": {"Antigen Capture": 7, "Gene Expression": 36601},
            "PipelineName": "SC_MULTI_CS", "PipelineVersion": "oxbrin-7.1.0", "ReferenceGenome": "GRCh38_and_mm10",
            "Targeting": {"PanelName": "panel", "GeneCount": 1142, "Method": "templated_ligation"}}})"));
    // Keys are written in name order, nested records included.
    EXPECT_EQ(text.substr(text.find("\"Targeting\"")),
              R"("Targeting":{"GeneCount":1142,"Method":"templated_ligation","PanelName":"panel"}}})");

    RunMetadata back;
    back.UnmarshalJSON(text);
    // These assertions stop the test when a record is absent, because the references below
    // dereference both optionals.
    ASSERT_TRUE(back.PeltaMetadata.has_value());
    ASSERT_TRUE(back.RawPipelineMetadata.has_value());
    const PeltaMetadata& p = *back.PeltaMetadata;
    const PeltaMetadata& want = *m.PeltaMetadata;
    // Comparing field by field makes a failure name the field that was lost or swapped, which a
    // comparison of whole texts would not do as directly.
    EXPECT_EQ(p.Audience, want.Audience);
    EXPECT_EQ(p.AudienceCSPD, want.AudienceCSPD);
    EXPECT_EQ(p.Chemistry, want.Chemistry);
    EXPECT_EQ(p.FeatureBarcodingCounts, want.FeatureBarcodingCounts);
    EXPECT_EQ(p.LibraryTypes.ATAC, want.LibraryTypes.ATAC);
    EXPECT_EQ(p.LibraryTypes.FeatureBarcoding, want.LibraryTypes.FeatureBarcoding);
    EXPECT_EQ(p.LibraryTypes.GeneExpression, want.LibraryTypes.GeneExpression);
    EXPECT_EQ(p.Organism, want.Organism);
    EXPECT_EQ(p.PipelineVersion, want.PipelineVersion);
    EXPECT_EQ(p.Platform, want.Platform);
    EXPECT_EQ(p.Subcommand, want.Subcommand);
    EXPECT_EQ(p.Transcriptome, want.Transcriptome);
    const RawPipelineMetadata& raw = *back.RawPipelineMetadata;
    const RawPipelineMetadata& want_raw = *m.RawPipelineMetadata;
    EXPECT_EQ(raw.Endedness, want_raw.Endedness);
    EXPECT_EQ(raw.LibraryCounts, want_raw.LibraryCounts);
    EXPECT_EQ(raw.PipelineName, want_raw.PipelineName);
    EXPECT_EQ(raw.PipelineVersion, want_raw.PipelineVersion);
    EXPECT_EQ(raw.ReferenceGenome, want_raw.ReferenceGenome);
    ASSERT_TRUE(raw.Targeting.has_value());
    EXPECT_EQ(raw.Targeting->PanelName, "panel");
    EXPECT_EQ(raw.Targeting->GeneCount, 1142u);
    EXPECT_EQ(raw.Targeting->Method, "templated_ligation");
    EXPECT_EQ(back.MarshalJSON(), text);

    // The nlohmann bindings give the same document.
    EXPECT_EQ(nlohmann::json(m), nlohmann::json::parse(text));
    // get() finds from_json by argument-dependent lookup, so the binding must stay in the
    // namespace of the record.
    EXPECT_EQ(nlohmann::json::parse(text).get<RunMetadata>().MarshalJSON(), text);
}

TEST(RunMetadataJson, EmptyRecordsStayApartFromAbsentOnes) {
    // Engaged records with default fields are written in full and read back
    // engaged; empty maps are {}; an absent targeting is null.
    RunMetadata m;
    // From here on the record is present although each of its fields has its default value, and
    // the writer must not mistake that for an absent record.
    m.PeltaMetadata.emplace();
    m.RawPipelineMetadata.emplace();
    const std::string text = m.MarshalJSON();
    // The exact text also shows that the output is compact and that default values are written out
    // instead of being left out.
    EXPECT_EQ(text,
              R"({"PeltaMetadata":{"Audience":0,"AudienceCSPD":0,"Chemistry":0,"FeatureBarcodingCounts":{},)"
              R"("LibraryTypes":{"ATAC":false,"FeatureBarcoding":false,"GeneExpression":false},"Organism":0,)"
              R"("PipelineVersion":"","Platform":0,"Subcommand":0,"Transcriptome":0},)"
              R"("RawPipelineMetadata":{"Endedness":"","LibraryCounts":{},"PipelineName":"","PipelineVersion":"",)"
              R"("ReferenceGenome":"","Targeting":null}})");
    RunMetadata back;
    back.UnmarshalJSON(text);
    ASSERT_TRUE(back.PeltaMetadata.has_value());
    ASSERT_TRUE(back.RawPipelineMetadata.has_value());
    EXPECT_FALSE(back.RawPipelineMetadata->Targeting.has_value());
    EXPECT_EQ(back.MarshalJSON(), text);

    // An engaged targeting with default fields stays engaged.
    m.RawPipelineMetadata->Targeting.emplace();
    // The targeting now holds two empty texts and a zero, so the only thing that sets it apart
    // from an absent one is that it is written as an object and not as null.
    back.UnmarshalJSON(m.MarshalJSON());
    ASSERT_TRUE(back.RawPipelineMetadata->Targeting.has_value());
    EXPECT_EQ(back.RawPipelineMetadata->Targeting->GeneCount, 0u);

    // Reading replaces the whole record: what the text leaves out is reset.
    back.UnmarshalJSON(R"({"RawPipelineMetadata":{}})");
    // The earlier reads left both records and the targeting engaged in this same object, so
    // finding them empty proves that the read cleared them and did not merge into them.
    EXPECT_FALSE(back.PeltaMetadata.has_value());
    ASSERT_TRUE(back.RawPipelineMetadata.has_value());
    EXPECT_FALSE(back.RawPipelineMetadata->Targeting.has_value());
    back.UnmarshalJSON("null");
    // A top-level null is accepted and gives the empty record, so the raw record engaged by the
    // read before is gone.
    EXPECT_FALSE(back.RawPipelineMetadata.has_value());
}

TEST(RunMetadataJson, ReadRules) {
    // One record serves all the reads below, which is sound because each read replaces the whole
    // of it.
    RunMetadata m;
    // An exact key wins over one that differs only in case, in either order.
    m.UnmarshalJSON(R"({"PeltaMetadata":{"chemistry":1,"Chemistry":2,"CHEMISTRY":3}})");
    // The exact key is neither first nor last, both in the text and in sorted order (CHEMISTRY,
    // Chemistry, chemistry). A rule that took the first or the last match would give 3 or 1
    // instead of 2.
    EXPECT_EQ(m.PeltaMetadata->Chemistry, Chemistry::ChemistryFivePrime);
    // Nulls leave defaults, in records and in nested records.
    m.UnmarshalJSON(R"({"PeltaMetadata":{"LibraryTypes":{"ATAC":null,"gENEeXPRESSION":true},
                        "FeatureBarcodingCounts":null,"Platform":null}})");
    EXPECT_FALSE(m.PeltaMetadata->LibraryTypes.ATAC);
    EXPECT_TRUE(m.PeltaMetadata->LibraryTypes.GeneExpression);
    EXPECT_TRUE(m.PeltaMetadata->FeatureBarcodingCounts.empty());
    EXPECT_EQ(m.PeltaMetadata->Platform, RunPlatform::PlatformUnknown);
    // Feature-barcoding keys are decimal numbers; "01" and "1" name one type
    // (the later key in the library's key order wins).
    m.UnmarshalJSON(R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"1":5,"01":6,"255":0}}})");
    // The text has "01" second, but the library sorts keys and "01" comes before "1", so 6 is
    // stored first and 5 replaces it. Type 255 shows that a zero count stays as an entry and is
    // not dropped.
    EXPECT_EQ(m.PeltaMetadata->FeatureBarcodingCounts,
              (FeatureBarcodingCounts{{FeatureBarcodingType::FBAntibody, 5}, {FeatureBarcodingType{255}, 0}}));
    // The largest count is kept exactly.
    m.UnmarshalJSON(R"({"RawPipelineMetadata":{"Targeting":{"GeneCount":18446744073709551615}}})");
    // This value does not fit a signed 64-bit integer, and a double would round it up to 2 to the
    // power 64.
    EXPECT_EQ(m.RawPipelineMetadata->Targeting->GeneCount, 18446744073709551615u);
}

// Messages are compared in full. A value of the wrong JSON type is described by its type name, as
// in "not string", while a refused number is quoted as it stands, as in "not 1.0" or "not
// \"human\"".
TEST(RunMetadataJson, ErrorTexts) {
    struct Case {
        std::string_view text, message;
    };
    // Null is a default only for a field of a record. Inside the two count objects it is an error,
    // as the cases for key "2" and "Gene Expression" show. The value 1.0 is refused too, since a
    // number written with a fraction is not an integer even when the fraction is zero.
    const Case cases[] = {
        {R"("x")", "invalid run metadata: run metadata must be an object, not string"},
        {R"({"PeltaMetadata":[]})", "invalid run metadata: \"PeltaMetadata\" must be an object, not array"},
        {R"({"RawPipelineMetadata":1})", "invalid run metadata: \"RawPipelineMetadata\" must be an object, not number"},
        {R"({"RawPipelineMetadata":{"Targeting":true}})",
         "invalid run metadata: \"Targeting\" must be an object, not boolean"},
        {R"({"PeltaMetadata":{"LibraryTypes":"all"}})",
         "invalid run metadata: \"LibraryTypes\" must be an object, not string"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":[1]}})",
         "invalid run metadata: \"FeatureBarcodingCounts\" must be an object, not array"},
        {R"({"PeltaMetadata":{"Organism":"human"}})",
         "invalid run metadata: \"Organism\" must be an integer from 0 to 255, not \"human\""},
        {R"({"PeltaMetadata":{"Subcommand":1.0}})",
         "invalid run metadata: \"Subcommand\" must be an integer from 0 to 255, not 1.0"},
        {R"({"PeltaMetadata":{"LibraryTypes":{"GeneExpression":"yes"}}})",
         "invalid run metadata: \"GeneExpression\" must be a boolean, not string"},
        {R"({"RawPipelineMetadata":{"Endedness":[]}})",
         "invalid run metadata: \"Endedness\" must be a string, not array"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"2":null}}})",
         "invalid run metadata: feature-barcoding count \"2\" must be an integer from 0 to 18446744073709551615, "
         "not null"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"":1}}})",
         "invalid run metadata: feature-barcoding type \"\" is not a number from 0 to 255"},
        {R"({"PeltaMetadata":{"FeatureBarcodingCounts":{"-1":1}}})",
         "invalid run metadata: feature-barcoding type \"-1\" is not a number from 0 to 255"},
        {R"({"RawPipelineMetadata":{"LibraryCounts":{"Gene Expression":null}}})",
         "invalid run metadata: library count \"Gene Expression\" must be an integer from 0 to "
         "18446744073709551615, not null"},
        {R"({"RawPipelineMetadata":{"Targeting":{"GeneCount":-5}}})",
         "invalid run metadata: \"GeneCount\" must be an integer from 0 to 18446744073709551615, not -5"},
        {R"({"RawPipelineMetadata":{"Targeting":{"PanelName":1}}})",
         "invalid run metadata: \"PanelName\" must be a string, not number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RunMetadata m;
        testsupport::expect_error_exact<RunMetadataError>([&] { m.UnmarshalJSON(c.text); }, c.message);
    }
    // The parts read on their own name themselves by their keys.
    testsupport::expect_error_exact<RunMetadataError>(
        [] { (void)nlohmann::json::array().get<PipelineTargeting>(); },
        "invalid run metadata: \"Targeting\" must be an object, not array");
    // Null is allowed for the outer RunMetadata and for its optional members, but a part that is
    // read on its own has no absent state to fall back on, so there null is an error.
    testsupport::expect_error_exact<RunMetadataError>(
        [] { (void)nlohmann::json(nullptr).get<PeltaMetadata>(); },
        "invalid run metadata: \"PeltaMetadata\" must be an object, not null");

    // Text nested beyond the limit is refused before it is parsed.
    RunMetadata m;
    // The 2000 brackets balance, so the text is well-formed and only its depth can cause this
    // message. A shallow array such as [] gets the "must be an object" message instead.
    testsupport::expect_error_exact<RunMetadataError>(
        [&] { m.UnmarshalJSON(std::string(2000, '[') + std::string(2000, ']')); },
        "invalid run metadata: JSON nested more than 1024 levels deep");
}

} // namespace
} // namespace peltakit::nimbal::metadata
