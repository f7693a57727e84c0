/*
 * Checks the dataset reader end to end against small Trevik files generated in a temporary folder.
 * The suite writes one shared file once, and every test opens it through a fresh reader with a
 * newly extracted working copy. Tests that need a different file, such as one with no runs,
 * another compression or a larger database, write a variant under its own name beside it. Expected
 * values are those of the small repertoire text, so a change to that text changes many assertions
 * here.
 */
#include "peltakit/trevikfile/ds/reader.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/trevik_fixtures.h"
#include "peltakit/trevikfile/sqlite/schema.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace peltakit::trevikfile::ds {
namespace {

using testing::TrevikFixtureOptions;
using testing::WriteTrevikFixture;

// Shares the costly fixture file through static pointers, while the reader is a normal member and
// is built anew for each test.
class TrevikReaderTest : public ::testing::Test {
protected:
    // The signing key goes into the environment before the first fixture is written, and the final
    // argument 1 replaces a value that is already set. The variable stays set after the suite
    // ends.
    static void SetUpTestSuite() {
        ::setenv("PELTA_SIGNING_KEY", testing::TestSigningKeyHex().c_str(), 1);
        dir = new testsupport::TempDir();
        TrevikFixtureOptions options;
        options.features = {{"ag1", "Antigen one", "Antigen Capture"}};
        // The two counts belong to clonotypes 0 and 2. Clonotype 1 has none, and ClonotypeExport
        // relies on that gap.
        options.exact_clonotype_antigen_counts = {{0, "ag1", 12.0, 0.9}, {3, "ag1", 1.0, 0.1}};
        fixture = new testing::TrevikFixture(
            WriteTrevikFixture(dir->path(), "small", testing::SmallRepertoireText(), options));
    }
    // The fixture goes first because its files live in the folder that dir owns.
    static void TearDownTestSuite() {
        delete fixture;
        delete dir;
    }
    // Every test extracts to the same copy.db, which is replaced each time. The reader of the
    // previous test is gone by then, since GoogleTest creates a new fixture object per test.
    void SetUp() override { reader = NewReader(fixture->path.string(), (dir->path() / "copy.db").string()); }

    /// A fixture variant in its own file.
    testing::TrevikFixture Variant(const std::string& name, const TrevikFixtureOptions& options) {
        // All variants share one folder, so each name must be unique within the suite or a later
        // variant would replace an earlier one.
        return WriteTrevikFixture(dir->path(), name, testing::SmallRepertoireText(), options);
    }

    static testsupport::TempDir* dir;
    static testing::TrevikFixture* fixture;
    std::unique_ptr<Reader> reader;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
testsupport::TempDir* TrevikReaderTest::dir = nullptr;
testing::TrevikFixture* TrevikReaderTest::fixture = nullptr;

TEST_F(TrevikReaderTest, ExtractionReplacesTheWorkingCopyWithTheDatabaseBlock) {
    const auto copy = dir->path() / "replaced.db";
    {
        // The inner scope closes the stream, so all the junk is on disk before the hard link and
        // the extraction.
        std::ofstream junk(copy, std::ios::binary);
        junk << std::string(1 << 20, 'x'); // longer than the database
    }
    // A second name of the old copy (as a reader that has it open) keeps the
    // old bytes: the copy is replaced, never rewritten in place.
    std::filesystem::create_hard_link(copy, dir->path() / "replaced-held.db");
    auto r = NewReader(fixture->path.string(), copy.string());
    EXPECT_EQ(testing::ReadFile(copy), testing::ReadFile(fixture->db_path));
    // The held name still shows the full 1 MiB, which proves that the extraction put a new file at
    // the path and did not truncate the old one.
    EXPECT_EQ(std::filesystem::file_size(dir->path() / "replaced-held.db"), std::size_t{1} << 20);
    EXPECT_EQ(r->GetClonotypeListMetrics(nullptr).GetClonotypeCount(), 3);
    // Close is called twice on purpose, and the destructor adds a third call at the end of the
    // test.
    r->Close();
    r->Close();
    // Opens the copy left by the first reader without extracting, so the answer also shows that
    // the copy outlives the reader that made it.
    auto again = NewReaderWithExistingSqliteFile(fixture->path.string(), copy.string());
    EXPECT_EQ(again->GetTopCdr3Count("IGH"), 2);

    // A symbolic link planted at the copy's name is replaced, not written
    // through.
    const auto victim = dir->path() / "victim.txt";
    testing::WriteFile(victim, testing::Bytes{'v'});
    const auto planted = dir->path() / "planted.db";
    std::filesystem::create_symlink(victim, planted);
    // The link points at a file with one known byte. Afterwards the path must be a regular file
    // with the database in it, and the target must still hold that byte.
    NewReader(fixture->path.string(), planted.string())->Close();
    EXPECT_FALSE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(testing::ReadFile(planted), testing::ReadFile(fixture->db_path));
    EXPECT_EQ(testing::ReadFile(victim), testing::Bytes{'v'});

    // Compressed database blocks extract the same bytes.
    for (auto compression : {testing::Compression::Gzip, testing::Compression::Bgzf}) {
        TrevikFixtureOptions options;
        options.database_compression = compression;
        // The number of the enum value goes into the name so that each compression gets its own
        // file. The extracted path is reused, so the second pass also replaces an existing copy.
        const auto f = Variant("compressed" + std::to_string(static_cast<int>(compression)), options);
        const auto out = dir->path() / "compressed.db";
        // The returned reader is a temporary and is destroyed at the end of this statement, before
        // the copy is read back.
        NewReader(f.path.string(), out.string());
        EXPECT_EQ(testing::ReadFile(out), testing::ReadFile(f.db_path));
    }
}

TEST_F(TrevikReaderTest, BrokenFilesFailWithTheirErrors) {
    TrevikFixtureOptions mismatch;
    // Makes the recorded database size differ from the real one by 17 bytes, so the extraction
    // must fail when it compares the two.
    mismatch.database_size_delta = 17;
    const auto bad = Variant("mismatch", mismatch);
    testsupport::expect_error_exact<FileFormatError>(
        [&] { NewReader(bad.path.string(), (dir->path() / "m.db").string()); },
        "written file size not equal to internal size");
    // A failed extraction leaves neither the copy nor a scratch file.
    for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
        // rfind with position 0 is a prefix test. It finds m.db itself and any scratch name that
        // starts with it, but not the variant's own files, which start with "mismatch".
        EXPECT_EQ(e.path().filename().string().rfind("m.db", 0), std::string::npos) << e.path();
    }

    // A folder is passed as the working copy, so the open has to fail on the kind of path and not
    // on missing data.
    testsupport::expect_error<sqlite::SqlError>(
        [&] { NewReaderWithExistingSqliteFile(fixture->path.string(), dir->path().string()); },
        "is not a regular file");

    testing::Bytes bytes = testing::ReadFile(fixture->path);
    // One changed byte must be enough to stop the file from opening. The altered bytes go to a
    // separate file because the fixture is shared by the whole suite.
    testing::FlipByte(bytes, 5000);
    testing::WriteFile(dir->path() / "tampered.trevik", bytes);
    EXPECT_THROW(NewReader((dir->path() / "tampered.trevik").string(), (dir->path() / "t.db").string()),
                 peltaio::FileSequenceError);
}

TEST_F(TrevikReaderTest, SectionsRunsMetadataAndVersions) {
    const trevikds::RunInfo run = reader->GetRunInfo();
    EXPECT_EQ(run.Filename, fixture->path.string());
    EXPECT_EQ(run.Name, "run1");
    EXPECT_EQ(run.Type, "VDJ");
    EXPECT_EQ(run.ChainTypes, (std::vector<std::string>{"IGH", "IGK", "IGL"}));
    EXPECT_FALSE(run.HasAntigenSignal);
    EXPECT_EQ(reader->GetRun(0).Name, "run1");
    // The file has one run, so index 1 is the first one out of range.
    EXPECT_THROW(reader->GetRun(1), FileFormatError);
    const trevikds::Metadata samples = reader->GetSampleMetadata();
    EXPECT_EQ(samples.PerGemWellInfo.at(2).Origin, "tumor");
    EXPECT_EQ(samples.PerGemWellInfo.at(1).AdditionalData.at("tissue"), "pbmc");
    EXPECT_TRUE(reader->GetClientState().ClonotypeListFilters.empty());
    EXPECT_TRUE(reader->GetClientState().NimbalPath.empty());

    TrevikFixtureOptions empty_type;
    // An empty run type is stored as it is; the "VDJ" expected below is filled in by GetRunInfo.
    // The same variant also carries a different format version to cover both in one file.
    empty_type.run_type = "";
    empty_type.format_version = "4.0.0";
    auto r = NewReader(Variant("empty-type", empty_type).path.string(), (dir->path() / "e.db").string());
    EXPECT_EQ(r->GetRunInfo().Type, "VDJ");
    EXPECT_EQ(r->GetFormatVersion().String(), "4.0.0");

    // The reader has to open files of these versions and report the version that was written, not
    // one of its own.
    for (const char* version : {"3.1.0", "5.0.1"}) {
        TrevikFixtureOptions options;
        options.format_version = version;
        auto v = NewReader(Variant(std::string("v") + version, options).path.string(), (dir->path() / "v.db").string());
        EXPECT_EQ(v->GetFormatVersion().String(), version);
    }

    TrevikFixtureOptions no_runs;
    // Opening must succeed without runs, because only the run methods need one. The barcode count
    // still works since it comes from the working copy.
    no_runs.with_run = false;
    auto n = NewReader(Variant("no-runs", no_runs).path.string(), (dir->path() / "n.db").string());
    testsupport::expect_error<FileFormatError>([&] { n->GetRunInfo(); }, "no runs");
    EXPECT_THROW(n->GetRun(0), FileFormatError);
    EXPECT_EQ(n->GetClonotypeListMetrics(nullptr).GetBarcodeCount(), 19);

    TrevikFixtureOptions saved;
    saved.run_type = "ZUVA";
    // The JSON covers a partly filled filter, an explicit null and starred ids. The ids are object
    // keys and so arrive as text, but must come back as integers.
    saved.client_state = nlohmann::ordered_json::parse(
        R"({"clonotypeListFilters":[{"name":"mine","nClonotypeBarcodes":{"max":5},"sample":null}],
            "nimbalPath":"/data/gex.nimbal","starredExactClonotypeIDs":{"3":1,"12":1}})");
    auto s = NewReader(Variant("saved", saved).path.string(), (dir->path() / "s.db").string());
    const trevikds::ClientState state = s->GetClientState();
    EXPECT_EQ(state.NimbalPath, "/data/gex.nimbal");
    ASSERT_EQ(state.ClonotypeListFilters.size(), 1u);
    EXPECT_EQ(state.ClonotypeListFilters[0].NClonotypeBarcodes.Max, 5);
    EXPECT_EQ(state.StarredExactClonotypeIDs, (std::map<std::int64_t, std::int64_t>{{3, 1}, {12, 1}}));
    // A run type that is not empty passes through unchanged, even an unfamiliar one.
    EXPECT_EQ(s->GetRunInfo().Type, "ZUVA");
}

TEST_F(TrevikReaderTest, ConsensusAndReferenceRecords) {
    const ChainConsensus c = reader->GetChainConsensusInfo({0});
    EXPECT_EQ(c.NtSequence, "ATGGCCAAGTGTGCGAGCTCGTTTTGGGGCCAA");
    EXPECT_EQ(c.AaSequence, "MAKCASSFWGQ");
    EXPECT_EQ(c.UniversalRefAaSequence, "MAK");
    EXPECT_EQ(c.UniversalRefAlnCigar, "5S10=1X3D4=");
    EXPECT_EQ(c.DonorRefAaSequence, "MAR");
    // The CDR3 covers bases [9, 24) of the sequence above, 15 in all. Divided by three that is
    // residues [3, 8) of MAKCASSFWGQ, which gives CASSF.
    EXPECT_EQ(c.GetCDR3NtSequence(), "TGTGCGAGCTCGTTT");
    EXPECT_EQ(c.GetCDR3AaSequence(), "CASSF");
    EXPECT_EQ(c.UniversalAlnStart, 2);
    // Ids start at 0, so an absent gene must read as nullopt and not as 0. DonorV below is a real
    // reference to id 0.
    EXPECT_EQ(c.D, 1);
    EXPECT_EQ(c.U, std::nullopt);
    EXPECT_EQ(c.DonorV, 0);
    testsupport::expect_error<sqlite::NoRowsError>([&] { reader->GetChainConsensusInfo({99}); }, "no rows");

    // Tests the slicing alone, without a database. The residue range is (100 - 10) / 3 = 30 to
    // (139 - 10) / 3 = 43, so 13 letters are placed at index 30. The five-letter sequence further
    // down does not contain that range and must give an empty string, not an exception.
    ChainConsensus slicing;
    slicing.VStart = 10;
    slicing.CDR3Start = 100;
    slicing.CDR3End = 139;
    slicing.AaSequence = std::string(50, 'A').replace(30, 13, "CASSLGQGAEAFF");
    EXPECT_EQ(slicing.GetCDR3AaSequence(), "CASSLGQGAEAFF"); // [30, 43)
    slicing.AaSequence = "SHORT";
    EXPECT_EQ(slicing.GetCDR3AaSequence(), "");

    EXPECT_EQ(reader->GetChainConsensusUmiCount({0}), 9);  // 3 + 4 of one exact chain, 2 of another
    EXPECT_EQ(reader->GetChainConsensusUmiCount({99}), 0); // no exact chains: 0, not a failure

    const UniversalReferenceInfo igkc = reader->GetUniversalReferenceInfo(6);
    EXPECT_EQ(igkc.Name, "IGKC");
    EXPECT_EQ(igkc.NtSequence, "CCGG");
    const DonorReferenceInfo donor = reader->GetDonorReferenceInfo(0);
    EXPECT_EQ(donor.NtSequence, "ACGTACGTAA");
    EXPECT_EQ(donor.Cigar, "10M");
    // This donor has no sequence and no cigar, yet its alignment start must still be read.
    const DonorReferenceInfo empty = reader->GetDonorReferenceInfo(1);
    EXPECT_EQ(empty.UniversalAlnStart, 3);
    EXPECT_EQ(empty.NtSequence, "");
    EXPECT_EQ(empty.Cigar, "");
}

TEST_F(TrevikReaderTest, ChainPagesAndExports) {
    // The page counts exact subclonotypes, while the result has one row per chain. Indexes 0 to 9
    // cover both subclonotypes: the first has two chains and the second has one, which makes three
    // rows.
    trevikds::ClonotypeChainListFilters f{0, trevikds::AlignmentType{1}, 0, 9};
    const ExactChainList page = reader->GetClonotypeChainList(f);
    ASSERT_EQ(page.GetChains().size(), 3u);
    const auto& rows = page.GetChains();
    EXPECT_EQ(rows[0].ExactClonotypeId, 0);
    EXPECT_EQ(rows[1].ExactClonotypeId, 0);
    EXPECT_EQ(rows[0].Barcodes.size(), 6u);
    // Chains of the same exact subclonotype repeat the same barcode list.
    EXPECT_EQ(rows[0].Barcodes, rows[1].Barcodes);
    EXPECT_EQ(rows[0].BarcodeCount, 6);
    EXPECT_EQ(rows[0].ChainType, "IGH");
    EXPECT_EQ(rows[0].Cdr3Aa, "CASSF");
    EXPECT_EQ(rows[0].Cigar, "33M");
    EXPECT_EQ(rows[0].AlnStart, 2);
    EXPECT_EQ(rows[2].CName, "IGHM");
    EXPECT_EQ(rows[0].UmiCount, 7);
    EXPECT_EQ(rows[0].ReadCount, 30);
    f.Alignment = trevikds::AlignmentType{2};
    EXPECT_EQ(reader->GetClonotypeChainList(f).GetChains()[0].Cigar, "33=");
    // Skips the first subclonotype with its two chains and leaves the single chain of the second.
    // The count below still gives 2, because it ignores the page.
    f.StartIdx = 1;
    f.EndIdx = 1; // inclusive end: one exact subclonotype
    ASSERT_EQ(reader->GetClonotypeChainList(f).GetChains().size(), 1u);
    EXPECT_EQ(reader->GetExactClonotypeCount(f), 2);
    // Takes the values on either side of the valid pair 1 and 2, plus a negative one. Each must be
    // rejected with the number in the message.
    for (std::int64_t bad : {0, 3, -1}) {
        f.Alignment = trevikds::AlignmentType{bad};
        testsupport::expect_error_exact<trevikds::invalidAlignmentType>([&] { reader->GetClonotypeChainList(f); },
                                                                        "alignment type unknown (" +
                                                                            std::to_string(bad) + ") is invalid");
    }

    // Lists the exact chains of one consensus chain, so there are two rows here and not three. The
    // barcode lists stay empty in this view; only the counts are filled.
    trevikds::ExactChainListFilters e{0, trevikds::AlignmentType{1}, 0, 9};
    const ExactChainList exact = reader->GetExactChainList(e);
    ASSERT_EQ(exact.GetChains().size(), 2u);
    EXPECT_EQ(exact.GetChains()[0].BarcodeCount, 6);
    EXPECT_EQ(exact.GetChains()[1].CName, "IGHM");
    EXPECT_TRUE(exact.GetChains()[0].Barcodes.empty());
    e.StartIdx = 1;
    e.EndIdx = 5; // a row count here
    ASSERT_EQ(reader->GetExactChainList(e).GetChains().size(), 1u);
    EXPECT_EQ(reader->GetExactChainCount(e), 2);
    // The total is 6 + 3 over both exact chains, although the page set above starts at the second.
    EXPECT_EQ(reader->GetExactChainBarcodeCountTotal(e), 9);
    EXPECT_EQ(reader->GetExactChainBarcodeCountTotal({99, {}, 0, 0}), 0);

    // Sequence type 1 fills the nucleotides and type 2 the amino acids of the same chain: the 27
    // bases GAC ATC CAG TGT CAG CAG TAT TTC GGC translate to the nine residues DIQCQQYFG.
    const auto nt = reader->GetExactChainListForExport({1, trevikds::SequenceType{1}});
    ASSERT_EQ(nt.GetChains().size(), 1u);
    EXPECT_EQ(nt.GetChains()[0].NtSequence, "GACATCCAGTGTCAGCAGTATTTCGGC");
    EXPECT_EQ(reader->GetExactChainListForExport({1, trevikds::SequenceType{2}}).GetChains()[0].AaSequence,
              "DIQCQQYFG");

    // An empty starred list means no restriction, so all three chains come back. Listing exact
    // clonotype 1 leaves just its own chain.
    const auto all = reader->GetClonotypeChainListForExport(0, {});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].VGene, "IGHV1");
    EXPECT_EQ(all[0].DGene, "IGHD2");
    // This export turns a missing gene into an empty string, whereas the clonotype summary export
    // keeps it as nullopt.
    EXPECT_EQ(all[1].DGene, "");
    const auto starred = reader->GetClonotypeChainListForExport(0, {1});
    ASSERT_EQ(starred.size(), 1u);
    EXPECT_EQ(starred[0].CGene, "IGHM");
    EXPECT_EQ(starred[0].NumberBarcodes, 3);
    EXPECT_EQ(reader->GetClonotypeChainListForExport(2, {})[0].CGene, ""); // no constant gene
}

TEST_F(TrevikReaderTest, ClonotypeExport) {
    const auto plain = reader->GetClonotypeSummaryListForExport(nullptr, {});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].ClonotypeId, 0);
    // With no map the frequency comes from the database: 6 + 3 barcodes of the two exact
    // subclonotypes.
    EXPECT_EQ(plain[0].Frequency, 9);
    ASSERT_EQ(plain[0].Chains.at("IGH").size(), 1u);
    const trevikds::ExportChain& igh = plain[0].Chains.at("IGH")[0];
    EXPECT_EQ(igh.Cdr3NtSequence, "TGTGCGAGCTCGTTT");
    EXPECT_EQ(igh.Cdr3AaSequence, "CASSF");
    EXPECT_EQ(igh.CName, "IGHG1");
    EXPECT_EQ(plain[0].Chains.at("IGK")[0].DName, std::nullopt);

    // Clonotype 0 is not in the map and drops out. Both others have frequency 10, so the tie is
    // settled by id and 1 comes before 2.
    const auto mapped = reader->GetClonotypeSummaryListForExport(nullptr, {{2, 10}, {1, 10}});
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].ClonotypeId, 1);
    EXPECT_EQ(mapped[1].ClonotypeId, 2);
    EXPECT_EQ(mapped[0].Frequency, 10);

    // An empty feature list returns the features of the clonotype instead of nothing. Clonotype 1
    // has no antigen counts, so its export row exists but its map is empty.
    EXPECT_EQ(reader->GetFeaturesByClonotypeId(0, {}).size(), 1u);
    EXPECT_EQ(reader->GetFeaturesByClonotypeId(2, {"ag1"}).size(), 1u);
    EXPECT_EQ(reader->GetClonotypeChainFeatureMetricsForExport(1)[0].CountsByExactClonotypeID.size(), 0u);
}

TEST_F(TrevikReaderTest, ClonotypeExportStopsAtFiftyThousandClonotypes) {
    const auto big = dir->path() / "big.db";
    {
        // The writer lives in its own scope, so the database is closed before the fixture embeds
        // the file.
        auto w = sqlite::TrevikDBInfo::OpenTrevikDBInfoForWriting(big.string());
        // Creates ids 0 to 50001, two more than the cap allows, with one chain each. The second
        // column falls as the id rises, so the last clonotype kept is 49999. All offsets are 0,
        // which makes every sequence range empty: readBlockData returns at once, and the CDR3
        // range [0, 0) fits an empty sequence.
        w->GetDB().ExecScript(sqlite::SchemaSQL() + R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 50001)
            INSERT INTO clonotype SELECT i, 50002 - i, 1 FROM n;
            INSERT INTO clonotype_chain SELECT id, id, NULL, 0, NULL, 0, NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, NULL, 'IGH', CAST('' AS BLOB) FROM clonotype;)sql");
    }
    TrevikFixtureOptions options;
    // Embeds the prepared database in place of the one built from the repertoire text.
    options.database_file = big;
    auto r = NewReader(Variant("big", options).path.string(), (dir->path() / "big-copy.db").string());
    const auto exported = r->GetClonotypeSummaryListForExport(nullptr, {});
    ASSERT_EQ(exported.size(), kMaxExportClonotypes);
    EXPECT_EQ(exported.back().ClonotypeId, 49999);
}

TEST_F(TrevikReaderTest, SequenceRangesAreChecked) {
    const TrevikSection section = reader->File().GetImmutableSection();
    const peltaio::PeltaBlock& block = section.SequenceInfos.at(0).ClonotypeSeqs;
    EXPECT_EQ(block.ArraySize, fixture->clonotype_seqs_size);
    // The range 5 to 2 lies inside the block, so only the order of its ends can cause this error.
    testsupport::expect_error_exact<trevikds::invalidIndexError>(
        [&] { reader->readBlockData(block, 5, 2); },
        "TrevikDSReadError: start index greater than end index\n Start index: 5, End index: 2");
    // One byte past ArraySize is the smallest end that must fail.
    testsupport::expect_error<trevikds::invalidIndexError>(
        [&] { reader->readBlockData(block, 0, block.ArraySize + 1); }, "sequence range outside its block");
    testsupport::expect_error<trevikds::invalidIndexError>([&] { reader->readBlockData(block, -3, 2); },
                                                           "sequence range outside its block");
    // An empty range is valid and yields an empty string, unlike the reversed range above.
    EXPECT_EQ(reader->readBlockData(block, 4, 4), "");
    EXPECT_EQ(reader->readBlockData(block, 0, 3), "ATG");

    // Cached windows of the BGZF block give the bytes a direct read gives.
    TrevikFixtureOptions raw;
    raw.sequence_compression = testing::Compression::Raw;
    auto plain = NewReader(Variant("raw-seqs", raw).path.string(), (dir->path() / "raw.db").string());
    // The block descriptor has to come from the raw file's own section, since its start is a
    // position in that file.
    const peltaio::PeltaBlock raw_block = plain->File().GetImmutableSection().SequenceInfos.at(0).ClonotypeSeqs;
    ASSERT_EQ(raw_block.ArraySize, block.ArraySize);
    // Starts move in steps of 37, so they fall at many different offsets within a window. The ends
    // cover an empty range, one byte, 90 bytes and everything up to the end of the block.
    for (std::int64_t start = 0; start < block.ArraySize; start += 37) {
        for (std::int64_t end : {start, start + 1, start + 90, block.ArraySize}) {
            // Near the end of the block, start + 90 can pass ArraySize, where readBlockData
            // throws, so those pairs are left out.
            if (end > block.ArraySize) {
                continue;
            }
            ASSERT_EQ(reader->readBlockData(block, start, end), plain->readBlockData(raw_block, start, end))
                << start << " " << end;
        }
    }
}

} // namespace
} // namespace peltakit::trevikfile::ds
