/*
 * Checks the sequence records, the section JSON, the opening of whole files and the protobuf
 * encoding of the tool's output. The record and section tests work on values in memory, while the
 * file tests write a fixture into a temporary directory and open it through NewTrevikReader. Those
 * file tests set the signing key in the environment first, since a reader opened by path alone
 * checks the signature with the process's key.
 */
#include "peltakit/trevikfile/trevik_reader.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikconverter/protoio/quellon_types/types.pb.h"
#include "peltakit/trevikfile/formats/block_readers.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::trevikfile {
namespace {

namespace qt = quellon::types;

TEST(SequenceRecords, PartsSplitOnColons) {
    struct Case {
        std::string record;
        int parts;
        int index;
        std::string expected;
    };
    // The rows cover trailing empty parts, a last part that keeps its extra colon, a record with
    // fewer parts than asked for, an empty record, an unsplit single part and an index past the
    // part count.
    const std::vector<Case> cases = {
        {"ACG:MK::::", 6, 0, "ACG"},    {"ACG:MK::::", 6, 1, "MK"}, {"ACG:MK::::", 6, 5, ""},
        {"a:b:c:d:e:f:g", 6, 5, "f:g"}, {"a:b", 5, 4, ""},          {"", 6, 0, ""},
        {"AC:GT", 1, 0, "AC:GT"},       {"nt:10M", 2, 1, "10M"},    {"x", 2, 7, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getSeqPart(c.record, c.parts, c.index), c.expected) << c.record << " " << c.index;
    }
}

TEST(SequenceRecords, LengthsAndLayouts) {
    qt::DonorReferenceItem donor;
    EXPECT_EQ(GetDonorRefSequenceLen(donor), 0); // neither sequence nor alignment
    donor.mutable_universal_aln()->set_cigar("");
    EXPECT_EQ(GetDonorRefSequenceLen(donor), 0); // alignment without CIGAR, no sequence
    // Only the CIGAR is present now, so the divider comes first in the record.
    donor.mutable_universal_aln()->set_cigar("4M");
    EXPECT_EQ(GetDonorRefSequenceLen(donor), 3); // ":4M"
    EXPECT_EQ(DonorRefSequenceRecord(donor), ":4M");
    // Setting a field to "" still marks it as present, which is what separates this case from the
    // first two zero lengths.
    donor.set_nt_sequence("");
    donor.mutable_universal_aln()->set_cigar("");
    EXPECT_EQ(GetDonorRefSequenceLen(donor), 1); // a present, empty sequence still takes a divider

    qt::ClonotypeChain chain;
    EXPECT_EQ(GetClonotypeChainSequenceLen(chain), 0);
    chain.set_nt_sequence("ACG");
    chain.set_aa_sequence("MK");
    EXPECT_EQ(ClonotypeChainSequenceRecord(chain), "ACG:MK::::");
    // Three and two letters plus five dividers.
    EXPECT_EQ(GetClonotypeChainSequenceLen(chain), 10);
    // The donor CIGAR is the sixth part, so it lands behind all five colons although the three
    // parts before it are empty.
    chain.mutable_donor_reference_aln()->set_cigar("5M");
    EXPECT_EQ(ClonotypeChainSequenceRecord(chain), "ACG:MK::::5M");

    qt::ExactSubClonotypeChain exact;
    EXPECT_EQ(GetExactSubClonotypeChainSequenceLen(exact), 0);
    // The consensus CIGAR is the last of five parts: four colons and two characters make 6.
    exact.mutable_clonotype_consensus_aln()->set_cigar("3=");
    EXPECT_EQ(ExactSubClonotypeChainSequenceRecord(exact), "::::3=");
    EXPECT_EQ(GetExactSubClonotypeChainSequenceLen(exact), 6);
}

TEST(SequenceRecords, ReferenceLengthOfCigars) {
    // The soft clip 5S adds nothing; 10, 1, 3 and 4 remain.
    EXPECT_EQ(GetRefLengthFromCigar("5S10=1X3D4="), 18);
    EXPECT_EQ(GetRefLengthFromCigar(""), 0);
    EXPECT_EQ(GetRefLengthFromCigar("33M2I"), 0);
    // Each text fails differently: no digits at the start, no digits after an earlier operation, a
    // count beyond 64 bits, and two valid counts whose sum overflows at the second one.
    for (const char* bad : {"=", "5S=", "99999999999999999999=", "9223372036854775807=1X"}) {
        testsupport::expect_error<std::runtime_error>([&] { GetRefLengthFromCigar(bad); }, "unreadable CIGAR count");
    }
}

TEST(Sections, JsonKeysWrittenExactlyAndReadInAnyCase) {
    TrevikSection s;
    s.Uuid = "u";
    s.FormatVersion = "5.0.0";
    s.AddRun({"r", "d", "ru", "5.0.0", peltaio::PeltaBlock(1, 2, 25, 1, 0, 0), ""});
    const auto j = ToJson(s);
    // Comparing the start of the dump as text pins the key order as well as the spelling; the 59
    // characters end inside "Description".
    EXPECT_EQ(j.dump().substr(0, 59), R"({"Uuid":"u","FormatVersion":"5.0.0","Runs":[{"Name":"r","De)");
    // Besides mixed case, this input leaves out several members, such as "Description" and
    // "SequenceInfos", and must still be read without an error.
    const auto back = TrevikSectionFromJson(nlohmann::json::parse(
        R"({"uuid":"x","formatversion":"4.0.0","runs":[{"NAME":"n","metadata":{"Start":3}}],"DATABASES":[]})"));
    EXPECT_EQ(back.Uuid, "x");
    ASSERT_EQ(back.Runs.size(), 1u);
    EXPECT_EQ(back.Runs[0].Name, "n");
    EXPECT_EQ(back.Runs[0].Metadata.Start, 3);

    MutableSection m = newPeltaSection();
    // A UUID in text form is 32 hex digits and 4 hyphens.
    EXPECT_EQ(m.Uuid.size(), 36u);
    EXPECT_EQ(m.FormatVersion, "5.0.0");
    trevikds::ClientState state;
    state.NimbalPath = "p";
    m.UpdateClientState(state);
    const auto mj = ToJson(m);
    // Going through dump and parse checks the written text itself, not just the tree in memory.
    EXPECT_EQ(MutableSectionFromJson(nlohmann::json::parse(mj.dump())).ClientState.NimbalPath, "p");
}

TEST(TrevikFile, OpensFixturesAndRefusesNonByteBlocks) {
    ::setenv("PELTA_SIGNING_KEY", testing::TestSigningKeyHex().c_str(), 1);
    testsupport::TempDir dir;
    const auto fixture = testing::WriteTrevikFixture(dir.path(), "f", testing::SmallRepertoireText());
    auto reader = NewTrevikReader(fixture.path.string());
    // A fixture without client state has section 0 alone, so the GetMutableSection call below
    // returns its default without reading a section.
    EXPECT_EQ(reader->NumSections(), 1);
    EXPECT_TRUE(reader->GetMutableSection().ClientState.ClonotypeListFilters.empty());
    EXPECT_EQ(reader->GetFormatVersion().String(), "5.0.0");
    TrevikSection section = reader->GetImmutableSection();
    // An assertion that stops the test, because Databases[0] is used further down.
    ASSERT_EQ(section.Databases.size(), 1u);
    const auto run = formats::ReadRunInfo(*reader, section.Runs.at(0));
    EXPECT_EQ(run.Metadata.Chains.size(), 3u);
    // Only the decoded copy is altered; the file stays valid, so the error has to come from the
    // check of the block's kind.
    section.Databases[0].Database.Kind = 6;
    testsupport::expect_error<peltaio::PeltaFormatError>(
        [&] { formats::ReadDatabaseIntoFile(*reader, section.Databases[0], (dir / "x.db").string()); },
        "database block kind 6 is not a byte array");
}

// The file's section JSON and JSON blocks are outside text: nested too
// deeply, they are refused before any tree is built.
TEST(TrevikFile, DeepSectionAndBlockJsonIsRefused) {
    ::setenv("PELTA_SIGNING_KEY", testing::TestSigningKeyHex().c_str(), 1);
    testsupport::TempDir dir;
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    // The empty array wrapped 1100 times is 1101 levels deep, which is past the limit of 1024
    // whatever encloses it.
    for (int i = 0; i < 1100; ++i) {
        deep = nlohmann::ordered_json::array({deep});
    }
    testing::TrevikFixtureOptions options;
    // The same deep value goes to two places that are read by different routes: the client state
    // inside section 1 and the sample metadata in a block of its own.
    options.client_state = nlohmann::ordered_json{{"deep", deep}};
    options.sample_metadata = nlohmann::ordered_json{{"deep", deep}};
    const auto fixture = testing::WriteTrevikFixture(dir.path(), "deep", testing::SmallRepertoireText(), options);
    auto reader = NewTrevikReader(fixture.path.string());
    testsupport::expect_error<peltaio::PeltaFormatError>([&] { (void)reader->GetMutableSection(); },
                                                         "section 1: JSON nested more than 1024 levels deep");
    // Section 0 must still decode, since it holds only the description of the metadata block. The
    // nesting is met when the block's content is read.
    const TrevikSection section = reader->GetImmutableSection();
    ASSERT_FALSE(section.SampleMetadata.empty());
    testsupport::expect_error<peltaio::PeltaFormatError>(
        [&] { (void)formats::ReadSampleMetadata(*reader, section.SampleMetadata.at(0)); },
        "sample metadata: JSON nested more than 1024 levels deep");
}

TEST(ToolOutput, EncodedTextDecodesWithTheTabledFieldNumbers) {
    testsupport::TempDir dir;
    const testing::Bytes bytes = testing::EncodeQuellonOutputs(testing::SmallRepertoireText(), dir.path());
    qt::QuellonOutputs out;
    // The partial forms of parsing and serializing do not fail over required fields that are
    // unset.
    ASSERT_TRUE(out.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(out.num_clonotypes(), 3u);
    // Must hold before clonotypes(0) and clonotypes(1) are accessed by index.
    ASSERT_EQ(out.clonotypes_size(), 3);
    // One chain without the field and one with it show that presence survives the encoding, so an
    // absent index is not confused with 0.
    EXPECT_FALSE(out.clonotypes(1).chains(0).has_d_idx());
    EXPECT_TRUE(out.clonotypes(0).chains(0).has_d_idx());
    // Field 100 (num_clonotypes) is varint tag 0xa0 0x06 on the wire.
    const std::string wire = out.SerializePartialAsString();
    // The tag is 100 * 8 + 0 = 800, whose low seven bits 0x20 with the continuation bit give 0xa0
    // and whose remainder is 6. The third byte is the value 3.
    EXPECT_NE(wire.find(std::string("\xa0\x06\x03", 3)), std::string::npos);
    // And protoc reads our own encoding back.
    const std::string text = testing::DecodeQuellonOutputs(testing::Bytes(wire.begin(), wire.end()), dir.path());
    EXPECT_NE(text.find("num_clonotypes: 3"), std::string::npos);
    EXPECT_NE(text.find("display_name: \"IGHG1\""), std::string::npos);
}

} // namespace
} // namespace peltakit::trevikfile
