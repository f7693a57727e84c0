/*
 * Pins the exact texts, window arithmetic and JSON behaviour of the filter, client state and error
 * types. Enumerations are tested through their numeric codes, including codes just outside the
 * accepted range. The JSON tests go from literal checks of written and parsed members, through
 * round trips of filled records, to input that must be refused. Each test builds its own values,
 * so they share no state and can run in any order.
 */
#include "peltakit/trevikds/types.h"

#include "testsupport/expect_error.h"
#include "testsupport/json_round_trip.h"

#include <gtest/gtest.h>

#include <limits>

namespace peltakit::trevikds {
namespace {

TEST(Enumerations, Texts) {
    // Code 0 has a text of its own, "Invalid", so only codes past the end of this table make
    // String throw.
    const std::vector<std::pair<std::uint64_t, std::string>> ops = {{0, "Invalid"}, {1, "="}, {2, ">"},
                                                                    {3, ">="},      {4, "<"}, {5, "<="}};
    for (const auto& [v, text] : ops) {
        EXPECT_EQ(String(static_cast<NumericFilterOperator>(v)), text);
    }
    EXPECT_THROW(String(static_cast<NumericFilterOperator>(6)), invalidFilterValueError);
    // Unlike the filter operators, alignment codes outside the named ones give "unknown" instead
    // of throwing, and that includes a negative code.
    for (std::int64_t v : {-1, 0, 3}) {
        EXPECT_EQ(String(AlignmentType{v}), "unknown");
    }
    EXPECT_EQ(String(AlignmentType{2}), "consensus");
    EXPECT_EQ(String(SequenceType{1}), "NT");
    EXPECT_EQ(String(SequenceType{9}), "unknown");
    EXPECT_FALSE(Valid(EvidenceType{0}));
    EXPECT_TRUE(Valid(EvidenceType{4}));
    EXPECT_FALSE(Valid(EvidenceType{5}));
    EXPECT_TRUE(Valid(FeatureMetricType{3}));
    EXPECT_FALSE(Valid(FeatureMetricType{4}));
    // The trailing blank must count: the hashes are compared without trimming, so "a " does not
    // validate against "a".
    EXPECT_FALSE(ClusterHash{"a "}.Validate(ClusterHash{"a"}));
    EXPECT_TRUE(ClusterHash{"a"}.Validate(ClusterHash{"a"}));
    EXPECT_FALSE(ClusterHash{}.Exists());
}

TEST(Windows, InclusiveSizesSaturateOutsideTheRange) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The size is end - start + 1, so 0 to 9 gives 10. A reversed window is not clamped to zero: 5
    // to 2 gives 2 - 5 + 1 = -2. Where the true result does not fit in 64 bits, as for 0 to kMax,
    // the answer is kMax; the extreme reversed window, kMax to kMin, gives 0.
    const struct {
        std::int64_t start, end, size;
    } cases[] = {
        {0, 9, 10}, {3, 3, 1}, {5, 2, -2}, {0, kMax, kMax}, {-1, kMax, kMax}, {kMin, kMax, kMax}, {kMax, kMin, 0},
    };
    for (const auto& c : cases) {
        // The bounds are streamed because all cases fail on the same source line.
        EXPECT_EQ(InclusiveWindowSize(c.start, c.end), c.size) << c.start << " " << c.end;
    }
}

TEST(Errors, ExactTexts) {
    // The comparison covers the whole text, so tabs, line breaks and the trailing newline of the
    // gene type message are part of the contract.
    EXPECT_STREQ(invalidIndexError("m", 1, -2).what(), "TrevikDSReadError: m\n Start index: 1, End index: -2");
    EXPECT_STREQ(invalidWriteValueError("T", "F", "V").what(),
                 "TrevikDSWriteError: Encountered invalid value while writing Trevik file.\n\t\tData type: T, Field "
                 "name: F, Field value: V");
    EXPECT_STREQ(invalidStringPositionError("t", "s", 4, -1, 2).what(),
                 "TrevikDSWriteError: In table t, string s length 4 not within position bounds:\n\t\tStart position: "
                 "-1, End position: 2");
    EXPECT_STREQ(invalidAlignmentType(AlignmentType{3}).what(), "alignment type unknown (3) is invalid");
    // The name slot repeats the number here, whereas the alignment message above prints "unknown"
    // in it.
    EXPECT_STREQ(invalidSequenceType(SequenceType{3}).what(), "sequence type 3 (3) is invalid");
    EXPECT_STREQ(invalidGeneTypeError("x").what(),
                 "TrevikDSReadError: Gene type x not valid. Must be V, D, J, or C.\n");
}

TEST(ClientStateJson, KeysNullsAndOmissions) {
    ClonotypeListFilterMutableState f;
    f.NClonotypeBarcodes.Max = 5;
    // Both bounds are zero, which the writer leaves out, so the entry must survive as an empty
    // object under its key.
    f.Umi["ag1"] = {0, 0};
    ClientState s;
    s.ClonotypeListFilters = {f};
    // Inserted with 12 first to show that the output is in numeric order; sorted as text, "12"
    // would come before "3".
    s.StarredExactClonotypeIDs = {{12, 1}, {3, 1}};
    // ordered_json keeps the order in which the writer adds keys. Plain json would sort them as
    // strings and hide that order.
    const nlohmann::ordered_json j = s;
    EXPECT_EQ(j["clonotypeListFilters"][0]["nClonotypeBarcodes"].dump(), R"({"max":5})");
    EXPECT_TRUE(j["clonotypeListFilters"][0]["sample"].is_null());
    EXPECT_EQ(j["clonotypeListFilters"][0]["umi"].dump(), R"({"ag1":{}})");
    EXPECT_EQ(j["starredExactClonotypeIDs"].dump(), R"({"3":1,"12":1})");

    // Two keys are written in a different letter case on purpose: "NimbalPath" and
    // "starredexactclonotypeids" must still reach their fields.
    const auto back =
        nlohmann::json::parse(
            R"({"NimbalPath":"p","starredexactclonotypeids":{"7":1},"clonotypeListFilters":[{"sample":{"gemWells":[1,2]},
            "specificity":{"ag":{"min":0.5}},"cluster":"h:1:g:0:t:2:c"}]})")
            .get<ClientState>();
    EXPECT_EQ(back.NimbalPath, "p");
    EXPECT_EQ(back.StarredExactClonotypeIDs.at(7), 1);
    ASSERT_TRUE(back.ClonotypeListFilters[0].Sample.has_value());
    EXPECT_EQ(back.ClonotypeListFilters[0].Sample->GemWells, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(back.ClonotypeListFilters[0].Specificity.at("ag").Min, 0.5);
    EXPECT_EQ(back.ClonotypeListFilters[0].Cluster.Value, "h:1:g:0:t:2:c");
    // Map keys are JSON strings that must parse as integers. A bad key raises the filter value
    // error, while a bad member value raises RecordJSONError.
    EXPECT_THROW(nlohmann::json::parse(R"({"starredExactClonotypeIDs":{"x":1}})").get<ClientState>(),
                 invalidFilterValueError);
}

TEST(FiltersJson, OperatorsAboveFiveAreRefused) {
    const auto f = nlohmann::json::parse(R"({"startIdx":0,"endIdx":20,"cdr3Aa":"CA.S","geneIds":[[3,5],[7]],
        "nClonotypeBarcodes":[{"operator":3,"value":2}],"typeEvidence":2})")
                       .get<ClonotypeListFilters>();
    EXPECT_EQ(f.EndIdx, 20);
    EXPECT_EQ(f.GeneIds.size(), 2u);
    EXPECT_EQ(f.NClonotypeBarcodes[0].SQLOperator(), ">=");
    EXPECT_TRUE(Valid(f.TypeEvidence));
    // Code 6 is refused while parsing, so it never gets as far as SQLOperator.
    EXPECT_THROW(
        nlohmann::json::parse(R"({"nClonotypeBarcodes":[{"operator":6,"value":2}]})").get<ClonotypeListFilters>(),
        invalidFilterValueError);
}

TEST(RecordsJson, RoundTrips) {
    using testsupport::ExpectRoundTrip;
    // Members get distinct, non-default values so that one lost or swapped on the way shows up as
    // a difference.
    ClonotypeListFilters f;
    f.AgSpecificityScores = {{"ag1", {{NumericFilterOperator::Less, 0.5}}}};
    f.AgUmiCounts = {{"ag2", {{NumericFilterOperator::Greater, 3}}}};
    f.Barcode = "AC-1";
    f.Cdr3Aa = "CAS";
    f.Cdr3Nt = "TGT";
    f.EndIdx = 20;
    f.ExactClonotypeIds = {4};
    f.GemWells = {1, 2};
    // The empty inner list has to come back as an empty group, not vanish.
    f.GeneIds = {{3, 5}, {}};
    f.VGeneIDs = {7};
    f.JGeneIDs = {8};
    f.Isotype = "IGHM";
    f.Name = "clonotype1";
    f.NClonotypeBarcodes = {{NumericFilterOperator::Equal, -1}};
    f.StartIdx = 10;
    f.TypeEvidence = EvidenceType{2};
    f.StarredExactClonotypesOnly = true;
    ExpectRoundTrip(f, "clonotype list filters");
    ExpectRoundTrip(IntNumericFilter{NumericFilterOperator::LessOrEqual, 9}, "int filter");
    ExpectRoundTrip(Float64NumericFilter{NumericFilterOperator::GreaterOrEqual, 1.25}, "float filter");

    ClonotypeListFilterMutableState m;
    m.ActiveRuleTypes = {"cdr3"};
    m.Barcode = "b";
    m.Cdr3Aa = "aa";
    m.Cdr3Nt = "nt";
    m.Cluster.Value = "h:1:g:0:t:2:c";
    m.Genes = {{{1, 2}, "V", "IGHV1"}};
    m.InktMait = "inkt";
    m.Isotype = "IGHG";
    m.Name = "n";
    m.NClonotypeBarcodes = {1, 9};
    m.Sample = SampleFilterMutableState{{3}, "s", "v"};
    m.Specificity["ag"] = {0.25, 0.75};
    // The zero maximum is omitted when written, so reading must restore it as 0.
    m.Umi["ag"] = {2, 0};
    m.StarredExactClonotypesOnly = true;
    ClientState state;
    // The second filter is left at its defaults to cover the null sample.
    state.ClonotypeListFilters = {m, ClonotypeListFilterMutableState{}};
    state.NimbalPath = "/data/gex.pelta";
    // Covers a negative key, which passes through the string "-4", and an entry whose value is 0.
    state.StarredExactClonotypeIDs = {{-4, 1}, {12, 0}};
    ExpectRoundTrip(state, "client state");
    ExpectRoundTrip(m, "clonotype list filter state");
    EXPECT_EQ(ClientStateFromJson(nlohmann::ordered_json(state)).StarredExactClonotypeIDs,
              state.StarredExactClonotypeIDs);
    ExpectRoundTrip(ClonotypeBarcodeGroup{5, {"AAC-1"}}, "barcode group");
    ExpectRoundTrip(Gene{"V", "IGHV1", 3}, "gene");
}

TEST(RecordsJson, MembersThatDoNotFitAreRefused) {
    // A message names the innermost record being read: a bad "min" is reported against
    // NumericIntFilterMutableState, not ClientState. For a map, it names the member and not the
    // offending key.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"nimbalPath":5})", "ClientState: \"nimbalPath\" is not a string"},
        {R"({"starredExactClonotypeIDs":{"3":1.5}})", "ClientState: \"starredExactClonotypeIDs\" is not an integer"},
        {R"({"clonotypeListFilters":[{"nClonotypeBarcodes":{"min":-1.5}}]})",
         "NumericIntFilterMutableState: \"min\" is not an integer"},
        {R"({"clonotypeListFilters":[{"umi":{"ag":{"max":"x"}}}]})",
         "NumericIntFilterMutableState: \"max\" is not an integer"},
        // A filter that is not an object was read as an empty filter.
        {R"({"clonotypeListFilters":[5]})", "ClientState: \"clonotypeListFilters\" is not an object"},
    };
    for (const auto& c : cases) {
        testsupport::expect_error<util::json::RecordJSONError>(
            [&] { (void)nlohmann::json::parse(c.json).get<ClientState>(); }, c.message);
    }
    // An integer of the right JSON type can still be refused for its value, and the message then
    // ends with that value.
    testsupport::expect_error<util::json::RecordJSONError>(
        [] { (void)nlohmann::json::parse(R"({"typeEvidence":-1})").get<ClonotypeListFilters>(); },
        "ClonotypeListFilters: \"typeEvidence\" is out of range: -1");
}

} // namespace
} // namespace peltakit::trevikds
