/*
 * Checks how section records are read, mostly from end to end: JSON text is packed into a
 * container file, written to a temporary directory, opened with NimbalReader and read back through
 * get_section. Small builder functions supply valid records, which the tests then change in one
 * place to reach a certain rule or error. Further tests cover the choice among several sections,
 * index blocks that can't be read as JSON, and reading again after a failure. Run types and
 * clustering metadata are tested directly, without a file.
 */
#include "vantu/pelta/nimbal_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/testing/nimbal_fixture.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace vantu::pelta {
namespace {

using json = nlohmann::ordered_json;
using testing::PeltaFileBuilder;

// Passing nullptr leaves the "Type" key out altogether, which differs from passing an empty text.
// "Extra" is no field of the record, so each run built here also checks that unknown keys are
// skipped, lists included.
json run_json(const char* type) {
    json r = {{"Name", "run"},       {"Description", "d"},  {"Uuid", "u-run"}, {"FormatVersion", "1.0.0"},
              {"Metadata", nullptr}, {"Scaffold", nullptr}, {"Extra", {1, 2}}};
    if (type != nullptr) {
        r["Type"] = type;
    }
    return r;
}

json clustering_json() {
    return {{"Name", "graph"},        {"Uuid", "u-c"},       {"ParentUuid", "u-p"},
            {"FormatVersion", "1.0"}, {"Metadata", nullptr}, {"Assignments", nullptr}};
}

// "Type" and "MicronsPerPixel" are not fields of NimbalProjection and must be skipped. In Dims,
// {2, 10} becomes a JSON list: nlohmann::json makes an object only from pairs that start with a
// string.
json projection_json() {
    return {{"Name", "UMAP"},           {"Uuid", "u-pr"},  {"ParentUuid", "u-p"},
            {"FormatVersion", "1.0.0"}, {"Dims", {2, 10}}, {"Metadata", nullptr},
            {"Matrix", nullptr},        {"Type", 1},       {"MicronsPerPixel", 0.5}};
}

json feature_class_json() {
    return {{"Name", "fc"},          {"Uuid", "u-f"},
            {"ParentUuid", ""},      {"FormatVersion", "1.0.0"},
            {"UserSpecified", true}, {"TableOfContents", nullptr},
            {"Indices", nullptr}};
}

// Holds the six required keys and nothing else, so a test that adds or removes one key knows that
// any failure comes from that change.
json minimal_section() {
    return {{"Uuid", "u-s"},
            {"FormatVersion", "3.0.0"},
            {"Runs", json::array()},
            {"Matrices", json::array()},
            {"Projections", json::array()},
            {"Clusterings", json::array()}};
}

// Writes each section text to a file of its own and reads it back. GoogleTest builds a new fixture
// for each test, so the directory and the counter aren't shared between tests.
class Section : public ::testing::Test {
protected:
    // Takes raw text rather than a json value, so that documents the json class can't represent,
    // such as one with a duplicate key or trailing text, reach the reader unchanged. The counter
    // gives each call a new file name: ds0.nimbal, ds1.nimbal and so on.
    NimbalSection read(const std::string& section_text) {
        PeltaFileBuilder file{testing::kReaderFile};
        testing::finish(file, section_text);
        const std::string path = (dir / ("ds" + std::to_string(count++) + ".nimbal")).string();
        file.WriteTo(path);
        return NimbalReader::open(path).get_section();
    }
    // A std::string argument matches the other overload exactly, so a text is never wrapped into a
    // JSON string by mistake.
    NimbalSection read(const json& section) { return read(section.dump()); }

    testsupport::TempDir dir;
    int count = 0;
};

TEST_F(Section, ReadsTheRecords) {
    // The matrix is an empty object, which shows that none of its keys is required. The two runs
    // differ only in whether "Type" is present.
    json s = testing::section_json({json::object()}, {run_json("ATAC-GEX"), run_json(nullptr)}, {projection_json()},
                                   {clustering_json()});
    s["FeatureClasses"] = {feature_class_json()};
    // The array form carries no keys, so position alone decides: "SPATIAL" is the fourth value and
    // becomes Type, and "2.0.0" is the fifth and becomes FormatVersion.
    s["Runs"].push_back(json::array({"arr", "desc", "u3", "SPATIAL", "2.0.0", nullptr, nullptr}));
    const NimbalSection section = read(s);
    EXPECT_EQ(section.Uuid, "00000000-0000-4000-8000-0000000000aa");
    ASSERT_EQ(section.Runs.size(), 3u);
    EXPECT_EQ(section.Runs[0].get_type(), NimbalRunType::AtacGex);
    // The missing key reads as the empty text, and that in turn gives the Gex type on the next
    // line.
    EXPECT_EQ(section.Runs[1].Type, "");
    EXPECT_EQ(section.Runs[1].get_type(), NimbalRunType::Gex);
    EXPECT_EQ(section.Runs[2].Name, "arr");
    EXPECT_EQ(section.Runs[2].get_type(), NimbalRunType::Spatial);
    EXPECT_EQ(section.Runs[2].FormatVersion, "2.0.0");

    ASSERT_EQ(section.Matrices.size(), 1u);
    const NimbalFeatureBarcodeMatrix& m = section.Matrices[0];
    EXPECT_EQ(m.Name, "");
    EXPECT_EQ(m.Reference, "");
    // Absent counts stay empty optionals and don't turn into 0; the blocks behave the same way.
    EXPECT_FALSE(m.FeatureCount || m.BarcodeCount || m.GeneCount || m.CellCount);
    EXPECT_FALSE(m.CSRPointers || m.Barcodes || m.UMICounts || m.Genes);

    ASSERT_EQ(section.Projections.size(), 1u);
    EXPECT_EQ(section.Projections[0].Name, "UMAP");
    EXPECT_EQ(section.Projections[0].Dims, (std::vector<std::uint64_t>{2, 10}));
    ASSERT_EQ(section.Clusterings.size(), 1u);
    EXPECT_EQ(section.Clusterings[0].FormatVersion, "1.0"); // texts are not validated
    EXPECT_FALSE(section.Clusterings[0].Metadata);
    ASSERT_TRUE(section.FeatureClasses);
    ASSERT_EQ(section.FeatureClasses->size(), 1u);
    EXPECT_TRUE((*section.FeatureClasses)[0].UserSpecified);
}

// A missing key and null both give an empty optional, while [] gives a present but empty list.
// Callers can rely on that difference, so the last check must look at both the optional and the
// list.
TEST_F(Section, FeatureClassesAbsentNullAndEmptyDiffer) {
    json s = minimal_section();
    EXPECT_FALSE(read(s).FeatureClasses);
    s["FeatureClasses"] = nullptr;
    EXPECT_FALSE(read(s).FeatureClasses);
    s["FeatureClasses"] = json::array();
    const NimbalSection empty = read(s);
    ASSERT_TRUE(empty.FeatureClasses);
    EXPECT_TRUE(empty.FeatureClasses->empty());
}

TEST_F(Section, ReadsTheSameWithoutTheListsItSkips) {
    // Only Uuid and Runs are copied from this section into the minimal one, so whatever else the
    // fixture puts in must have no effect on the values compared.
    const json with = testing::section_json({}, {run_json("GEX")});
    json without = minimal_section();
    without["Uuid"] = with["Uuid"];
    without["Runs"] = with["Runs"];
    const NimbalSection a = read(with), b = read(without);
    EXPECT_EQ(a.Runs.size(), b.Runs.size());
    EXPECT_EQ(a.Uuid, b.Uuid);
}

TEST_F(Section, RecordsAndValuesThatFail) {
    // The section is taken by value, so each case starts from its own copy. json::array always
    // adds one level of list, so a record in array form such as ["a","b"] becomes [["a","b"]], a
    // list holding one record.
    const auto set = [](json s, const char* list, json record) {
        s[list] = json::array({std::move(record)});
        return s;
    };
    json projections_null = minimal_section();
    projections_null["Projections"] = nullptr;
    json no_uuid_no_runs = minimal_section();
    // Two keys are removed to show which one is reported: the error names Uuid, which comes before
    // Runs in the field order.
    no_uuid_no_runs.erase("Uuid");
    no_uuid_no_runs.erase("Runs");
    json clustering_extra = clustering_json();
    // "yes" isn't a boolean, so this record would fail if the key were read as the UserSpecified
    // of a feature class.
    clustering_extra["UserSpecified"] = "yes";
    json fc_null = feature_class_json();
    fc_null["UserSpecified"] = nullptr;
    json s_fc = minimal_section();
    s_fc["FeatureClasses"] = {fc_null};

    struct Case {
        std::string what;
        std::string text;
        std::string message;
    };
    // Many messages stop before the column number, so they are compared in part. The duplicate key
    // is the exception: counting from 1, column 19 is the colon after the second "Uuid", and the
    // error comes before the missing keys are noticed. The run arrays show the length rules: six
    // values lack Scaffold, three values pass over Type and fail at FormatVersion as length 4, and
    // an eighth value is reported as trailing characters.
    const std::vector<Case> cases = {
        {"null list", projections_null.dump(), "invalid type: null, expected a sequence at line 1 column"},
        {"first missing key", no_uuid_no_runs.dump(), "missing field `Uuid` at line 1 column"},
        {"count out of range", set(minimal_section(), "Matrices", {{"FeatureCount", 2147483648LL}}).dump(),
         "invalid value: integer `2147483648`, expected i32 at line 1 column"},
        {"count as text", set(minimal_section(), "Matrices", {{"CellCount", "5"}}).dump(),
         "invalid type: string \"5\", expected i32"},
        {"negative dim",
         set(minimal_section(), "Projections",
             [] {
                 json p = projection_json();
                 // The first element already fails, since dimensions are unsigned.
                 p["Dims"] = {-1, 2};
                 return p;
             }())
             .dump(),
         "invalid value: integer `-1`, expected u64"},
        {"fractional dim",
         set(minimal_section(), "Projections",
             [] {
                 json p = projection_json();
                 // 10 is accepted and the error comes from the second element, so each element is
                 // checked, not just the first.
                 p["Dims"] = {10, 2.5};
                 return p;
             }())
             .dump(),
         "invalid type: floating point `2.5`, expected u64"},
        {"boolean null", s_fc.dump(), "invalid type: null, expected a boolean"},
        {"record of another type", set(minimal_section(), "Runs", 5).dump(),
         "invalid type: integer `5`, expected struct NimbalRun at line 1 column"},
        {"duplicate key", R"({"Uuid":"a","Uuid":"b"})", "duplicate field `Uuid` at line 1 column 19"},
        {"run array of 6", set(minimal_section(), "Runs", json::array({"n", "d", "u", "GEX", "1.0.0", nullptr})).dump(),
         "invalid length 6, expected struct NimbalRun with 7 elements at line 1 column"},
        {"run array of 3", set(minimal_section(), "Runs", json::array({"n", "d", "u"})).dump(),
         "invalid length 4, expected struct NimbalRun with 7 elements at line 1 column"},
        {"run array of 8",
         set(minimal_section(), "Runs", json::array({"n", "d", "u", "GEX", "1.0.0", nullptr, nullptr, 1})).dump(),
         "trailing characters at line 1 column"},
        {"section as string", R"("section")", "invalid type: string \"section\", expected struct NimbalSection"},
        {"text after", minimal_section().dump() + " ]", "trailing characters at line 1 column"},
        {"clustering array short", set(minimal_section(), "Clusterings", json::array({"a", "b"})).dump(),
         "invalid length 2, expected struct NimbalClustering with 6 elements"},
        {"matrix array short", set(minimal_section(), "Matrices", json::array({"a"})).dump(),
         "invalid length 1, expected struct NimbalFeatureBarcodeMatrix with 24 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda delays the read until expect_error runs it, so the exception is caught there.
        // Building the file is part of the same call.
        testsupport::expect_error<JsonError>([&] { read(c.text); }, c.message);
    }
    // A key of another record is skipped like any unknown key.
    const NimbalSection ok = read(set(minimal_section(), "Clusterings", clustering_extra));
    EXPECT_EQ(ok.Clusterings.size(), 1u);
    // null counts read as absent.
    const NimbalSection nulls = read(set(minimal_section(), "Matrices", {{"FeatureCount", nullptr}}));
    EXPECT_FALSE(nulls.Matrices[0].FeatureCount);
}

TEST_F(Section, RunTypes) {
    // The lower-case "atac" and the "ATAC-GEX " with a trailing space are near misses: they show
    // that the text is neither folded nor trimmed before the comparison.
    const std::pair<const char*, NimbalRunType> cases[] = {
        {"GEX", NimbalRunType::Gex},         {"", NimbalRunType::Gex},
        {"atac", NimbalRunType::Gex},        {"ATAC", NimbalRunType::Atac},
        {"SPATIAL", NimbalRunType::Spatial}, {"ATAC-GEX", NimbalRunType::AtacGex},
        {"ATAC-GEX ", NimbalRunType::Gex},
    };
    for (const auto& [text, type] : cases) {
        NimbalRun run;
        run.Type = text;
        EXPECT_EQ(run.get_type(), type) << text;
    }
}

// The second section has a Uuid of its own, so the result shows which one was read. The header
// count of 2 is needed as well: without it the test would also pass if the second section had
// never been found.
TEST_F(Section, ReadsOnlyTheFirstSection) {
    PeltaFileBuilder file{testing::kReaderFile};
    json later = minimal_section();
    later["Uuid"] = "later";
    const PeltaBlock later_index = testing::add_json(file, later.dump());
    // The later header must be appended before the first one is finished, because the value
    // returned here is what the first header needs to refer to it.
    const std::int64_t later_header = file.AppendHeaderText(testing::header_json(later_index, -1).dump());
    testing::finish(file, minimal_section().dump(), static_cast<std::int64_t>(later_header));
    const std::string path = (dir / "two_sections.nimbal").string();
    file.WriteTo(path);
    const NimbalReader reader = NimbalReader::open(path);
    EXPECT_EQ(reader.headers().size(), 2u);
    EXPECT_EQ(reader.get_section().Uuid, "u-s");
    EXPECT_EQ(reader.get_section().Uuid, "u-s"); // read anew, same answer
}

// Covers two ways an index block can be unreadable, a wrong kind of data and an unknown
// compression, and then checks that a failed read leaves the reader usable.
TEST_F(Section, IndexBlockMustHoldJson) {
    for (const int kind : {6, 24}) {
        SCOPED_TRACE(kind);
        PeltaFileBuilder file{testing::kReaderFile};
        const PeltaBlock index = kind == 6 ? testing::add_int64(file, std::vector<std::int64_t>{1, 2})
                                           : testing::add_strings(file, {"a", "b"});
        file.WriteHeaderText(0, testing::header_json(index, -1).dump());
        const std::string path = (dir / ("kind" + std::to_string(kind))).string();
        file.WriteTo(path);
        // Opening is outside the expected error: the file opens normally, and the kind of the
        // index block is refused only when the section is asked for.
        const NimbalReader reader = NimbalReader::open(path);
        testsupport::expect_error_exact<Error>([&] { reader.get_section(); },
                                               "Unrecognized data block passed to get_section");
    }
    PeltaFileBuilder file{testing::kReaderFile};
    PeltaBlock index = testing::add_json(file, minimal_section().dump());
    // Only the description that goes into the header is changed. The block itself was already
    // written by the line above and keeps its real form.
    index.CompressionType = 3;
    file.WriteHeaderText(0, testing::header_json(index, -1).dump());
    file.WriteTo(dir / "bad_compression");
    testsupport::expect_error_exact<Error>(
        [&] { NimbalReader::open((dir / "bad_compression").string()).get_section(); }, "Unhandled compression type: 3");
    // The reader stays usable after a failed read.
    PeltaFileBuilder good{testing::kReaderFile};
    testing::finish(good, minimal_section().dump());
    good.WriteTo(dir / "good");
    const NimbalReader reader = NimbalReader::open((dir / "good").string());
    // This is a copy of the header's block, so changing its Kind makes one read fail without
    // touching the header that get_section uses afterwards.
    PeltaBlock wrong = reader.headers()[0].indexBlock;
    wrong.Kind = 99;
    EXPECT_THROW(reader.read_block(wrong), Error);
    EXPECT_EQ(reader.get_section().Uuid, "u-s");
}

// The object lists groups before clusterType and mixes in three unknown keys holding a list, a
// number and a text, so neither the key order nor the extra values may matter. The array form has
// no keys and must follow the field order, clusterType first.
TEST(ClusteringMetadata, ObjectAndArrayForms) {
    const NimbalClusteringMetadata a = NimbalClusteringMetadata::from_json(
        R"({"groups":["1","2"],"colors":["#fff"],"clusterScore":0.5,"clusterType":"graph","assignmentHash":"x"})");
    EXPECT_EQ(a.clusterType, "graph");
    EXPECT_EQ(a.groups, (std::vector<std::string>{"1", "2"}));
    const NimbalClusteringMetadata b = NimbalClusteringMetadata::from_json(R"(["kmeans", ["a"]])");
    EXPECT_EQ(b.clusterType, "kmeans");
    EXPECT_EQ(b.groups, std::vector<std::string>{"a"});
}

} // namespace
} // namespace vantu::pelta
