/*
 * Exercises the reader on small files built in a temporary directory. OpenSections turns a list of
 * JSON objects into a file with one section each and opens it, so each test chooses its section
 * contents directly. The cases cover splitting sections into pipeline and saved ones, range
 * limits, tolerant key reading, a write and read round trip, and a section that does not parse.
 */
#include "peltakit/nimbal/nimbal_reader.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/pelta_file_builder.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal {
namespace {

using nlohmann::ordered_json;

/// Writes a file with one section per object and opens it.
std::unique_ptr<NimbalReader> OpenSections(const testsupport::TempDir& dir, const std::vector<ordered_json>& objects) {
    testing::PeltaFileBuilder b;
    // The position in the list becomes the section index, so the first object is the immutable
    // section.
    for (const ordered_json& object : objects) {
        b.BeginSection();
        b.EndSection(object);
    }
    const auto path = dir / "data.nimbal";
    b.WriteTo(path);
    return NewNimbalReader(path.string(), testing::TestSigningKey());
}

// Builds a section with a single run. The run's keys are in lower case on purpose, so reading them
// back also relies on key matching that ignores case.
ordered_json RunSection(const std::string& uuid, const std::string& run_name) {
    ordered_json s = testing::SectionObject(uuid);
    s["Runs"] = ordered_json::array({{{"name", run_name}, {"uuid", "r-1"}, {"formatversion", "1.0.0"}}});
    return s;
}

TEST(NimbalReader, PipelineFileHasOneSection) {
    testsupport::TempDir dir;
    auto reader = OpenSections(dir, {RunSection("s-0", "run")});
    // With one section the mutable range is [1, 1), which is valid and empty rather than an error.
    EXPECT_TRUE(reader->GetMutableSections().empty());
    const auto sections = reader->GetSections();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].Uuid, "s-0");
    ASSERT_EQ(sections[0].Runs.size(), 1u);
    EXPECT_EQ(sections[0].Runs[0].Name, "run");
    EXPECT_EQ(sections[0].Runs[0].Uuid, "r-1");
    EXPECT_EQ(sections[0].Runs[0].FormatVersion.String(), "1.0.0");
}

TEST(NimbalReader, SavedFileHasTwoSections) {
    testsupport::TempDir dir;
    auto reader = OpenSections(dir, {RunSection("s-0", "pipeline"), RunSection("s-1", "saved")});
    // The two calls parse the section separately, so this compares contents and not a shared
    // object.
    EXPECT_EQ(reader->GetImmutableSection(), reader->GetSection(0));
    const auto saved = reader->GetMutableSections();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].Runs.at(0).Name, "saved");
    // An empty range is accepted, whereas a reversed one and one ending past the two sections
    // throw.
    EXPECT_EQ(reader->GetSectionRange(1, 1).size(), 0u);
    EXPECT_THROW(reader->GetSectionRange(1, 0), peltaio::PeltaError);
    EXPECT_THROW(reader->GetSectionRange(0, 3), peltaio::PeltaError);
}

TEST(NimbalReader, HeadOnlySectionReadsWithEmptyLists) {
    testsupport::TempDir dir;
    // Only the head is given, with key spellings that differ from the written form, and one list
    // is null instead of missing.
    ordered_json lower = {{"uuid", "lower-case"}, {"formatVersion", "6.3.0"}, {"Runs", nullptr}};
    auto reader = OpenSections(dir, {lower});
    const NimbalSection s = reader->GetSection(0);
    EXPECT_EQ(s.Uuid, "lower-case");
    EXPECT_EQ(s.FormatVersion.String(), "6.3.0");
    // Everything but the head stays at its default, so the equality below fails if a null or
    // missing list reads as anything but empty.
    NimbalSection expected;
    expected.Uuid = "lower-case";
    expected.FormatVersion = s.FormatVersion;
    EXPECT_EQ(s, expected);
}

TEST(NimbalReader, NewSectionRoundTrips) {
    const NimbalSection fresh = NewNimbalSection();
    const ordered_json j = fresh.ToJson();
    // 27 keys are the two head keys plus the 25 lists counted below; adding a list to the section
    // changes both numbers.
    ASSERT_EQ(j.size(), 27u);
    EXPECT_EQ(j.begin().key(), "Uuid");
    EXPECT_EQ(j["FormatVersion"], "6.3.0");
    int lists = 0;
    for (const auto& [key, value] : j.items()) {
        if (key != "Uuid" && key != "FormatVersion") {
            // An empty list must be written as [] and not as null.
            EXPECT_EQ(value, ordered_json::array()) << key;
            ++lists;
        }
    }
    EXPECT_EQ(lists, 25);
    // Together with the check on the first key, this pins both ends of the written key order.
    EXPECT_EQ((std::prev(j.end())).key(), "ClonotypeFiles");

    testsupport::TempDir dir;
    auto reader = OpenSections(dir, {j});
    EXPECT_EQ(reader->GetSection(0), fresh);
}

TEST(NimbalReader, UnreadableSectionFailsWholeRange) {
    testsupport::TempDir dir;
    ordered_json bad = testing::SectionObject("s-1");
    // "Dims" is text where a list is required, so the section is valid JSON but fails when its
    // record is bound.
    bad["Projections"] = ordered_json::array({{{"Dims", "2x3"}}});
    auto reader = OpenSections(dir, {RunSection("s-0", "pipeline"), bad});
    // Sections are parsed one by one, so the bad second section does not affect reading the first.
    EXPECT_NO_THROW(reader->GetSection(0));
    // Section 0 parses first, but the failure in section 1 still ends the call, and the message
    // names the record and key at fault.
    testsupport::expect_error<RecordJSONError>([&] { reader->GetSections(); },
                                               "NimbalProjection: \"Dims\" is not a list");
    // Here the range starts at the bad section itself.
    EXPECT_THROW(reader->GetMutableSections(), RecordJSONError);
}

} // namespace
} // namespace peltakit::nimbal
