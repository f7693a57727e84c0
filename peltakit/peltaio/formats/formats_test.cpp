/*
 * Writes a small file holding scaffold, gene and transcript blocks in several kinds and encodings,
 * then reads them back through the scaffold and annotation readers. The fixture keeps one
 * PeltaBlock per stored block and a reader on the finished file. The tests hand those blocks over
 * directly or inside a record, and also pass blocks that are missing, hold the wrong kind or are
 * not JSON, to pin the error texts.
 */
#include "peltakit/peltaio/formats/read_annotations.h"
#include "peltakit/peltaio/formats/read_scaffold.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::peltaio::formats {
namespace {

// The numbers agree with each other: 250 positions in bins of 100 need 3 bins, the last one half
// full.
constexpr std::string_view kScaffold =
    R"({"name":"GRCh38","contigs":[{"name":"chr1","bins":3,"binWidth":100,"pos":{"chrom":"chr1","start":1,"end":250}}],"species":[]})";

// Gene B (start 200) is stored before gene A (start 10), so stored order and sorted order can be
// told apart.
constexpr std::string_view kGenes =
    R"({"scaffold":)"
    R"({"name":"GRCh38","contigs":[{"name":"chr1","bins":3,"binWidth":100,"pos":{"chrom":"chr1","start":1,"end":250}}]},)"
    R"("refs":[0,0],"starts":[200,10],"ends":[240,90],"names":["B","A"],"ids":["G2","G1"],"strands":[1,-1]})";

// Both rows point to entry 0 of each dictionary and differ in type, start and end.
constexpr std::string_view kTranscripts =
    R"({"scaffold":)"
    R"({"name":"GRCh38","contigs":[{"name":"chr1","bins":3,"binWidth":100,"pos":{"chrom":"chr1","start":1,"end":250}}]},)"
    R"("geneIds":["G1"],"transcriptIds":["T1"],"types":[1,2],"geneIndices":[0,0],"transcriptIndices":[0,0],)"
    R"("refs":[0,0],"starts":[10,50],"ends":[40,90],"strands":[-1,-1]})";

class GenomeRecords : public ::testing::Test {
protected:
    // Runs before each test, so each one gets its own directory, file and reader.
    void SetUp() override {
        using testing::Compression;
        testing::PeltaFileBuilder b;
        b.BeginSection();
        auto text = [](std::string_view t) { return testing::Bytes(t.begin(), t.end()); };
        // Passes the length of the uncompressed text whatever the encoding, since "ArraySize" is
        // the JSON's byte length, and turns the returned description into a PeltaBlock.
        auto add = [&](std::string_view t, std::int64_t kind, Compression compression) {
            return PeltaBlock::FromJson(b.AddBlock(text(t), kind, static_cast<std::int64_t>(t.size()), 0, compression));
        };
        // Kind 25 decodes to the bytes of its text, not to a JsonObject, which is the form the
        // readers require.
        my_raw_scaffold = add(kScaffold, 25, Compression::Raw);
        my_gzip_scaffold = add(kScaffold, 25, Compression::Gzip);
        // A well-formed block of kind 5: it reads without error but yields 32-bit integers, so the
        // byte-list check has to refuse it.
        my_int_block = PeltaBlock::FromJson(b.AddArray(std::vector<std::int32_t>{1, 2}, 5, Compression::Raw));
        // Stored as plain bytes (kind 28), so the block read succeeds and the failure comes from
        // parsing.
        my_not_json = add("{not json", 28, Compression::Raw);
        my_genes = add(kGenes, 25, Compression::Gzip);
        my_transcripts = add(kTranscripts, 28, Compression::Bgzf);
        b.EndSection(testing::SectionObject());
        my_path = my_dir.path() / "genome.pelta";
        // The file must be complete on disk before the reader is opened on it.
        b.WriteTo(my_path);
        my_reader = NewPeltaReader(my_path.string(), true);
    }

    // Members are destroyed in reverse order, so the reader goes before the directory that holds
    // its file.
    testsupport::TempDir my_dir;
    std::filesystem::path my_path;
    PeltaBlock my_raw_scaffold, my_gzip_scaffold, my_int_block, my_not_json, my_genes, my_transcripts;
    std::unique_ptr<PeltaReader> my_reader;
};

TEST_F(GenomeRecords, ReadsScaffoldBlocks) {
    const Scaffold expected{"GRCh38", {Contig{"chr1", 3, 100, CoordinateRange{"chr1", 1, 250}}}, {}};
    EXPECT_EQ(ReadScaffoldFromSpec(*my_reader, my_raw_scaffold), expected);
    // The explicit optional selects the second overload; a bare PeltaBlock would match the first
    // one.
    EXPECT_EQ(ReadScaffoldFromSpec(*my_reader, std::optional<PeltaBlock>(my_gzip_scaffold)), expected);

    testsupport::expect_error_exact<PeltaFormatError>([&] { ReadScaffoldFromSpec(*my_reader, my_int_block); },
                                                      "scaffold: block does not hold a byte array");
    // Checks just the start of the message, because the rest is the JSON library's wording.
    testsupport::expect_error<PeltaFormatError>([&] { ReadScaffoldFromSpec(*my_reader, my_not_json); },
                                                "scaffold: [json.exception.parse_error");
    testsupport::expect_error_exact<PeltaFormatError>(
        [&] { ReadScaffoldFromSpec(*my_reader, std::optional<PeltaBlock>()); }, "scaffold block missing");
    // A block past the end of the file fails with the block reader's error.
    PeltaBlock beyond = my_raw_scaffold;
    // Both ends move by 1 << 20 = 1048576, so the block keeps its length and differs only in
    // position.
    beyond.Start += 1 << 20;
    beyond.End += 1 << 20;
    EXPECT_ANY_THROW(ReadScaffoldFromSpec(*my_reader, beyond));
}

TEST_F(GenomeRecords, ReadsAnnotationTables) {
    nimbal::PeltaGeneAnnotations gene_record;
    gene_record.Name = "genes";
    gene_record.Source = "GENCODE v44";
    gene_record.Filter = "protein_coding";
    gene_record.Contents = my_genes;
    genes::GeneAnnotations g = ReadGeneAnnotations(*my_reader, gene_record);
    EXPECT_EQ(g.Source, "GENCODE v44");
    EXPECT_EQ(g.Filter, "protein_coding");
    EXPECT_EQ(g.Names, (std::vector<std::string>{"B", "A"})); // stored order
    // Start 10 sorts before 200, so row 0 becomes gene A, and its strand -1 moves with it.
    g.Sort();
    EXPECT_EQ(g.Get(0).Attributes[0].second, "A");
    EXPECT_EQ(g.Get(0).Strand, -1);
    EXPECT_EQ(g.Get(0).SeqId, "chr1");

    nimbal::PeltaTranscriptAnnotations transcript_record;
    transcript_record.Source = "s";
    transcript_record.Contents = my_transcripts;
    const genes::TranscriptAnnotations t = ReadTranscriptAnnotations(*my_reader, transcript_record);
    EXPECT_EQ(t.Source, "s");
    ASSERT_EQ(t.Len(), 2u);
    // Row 1 has type 2, which is shown as "UTR".
    EXPECT_EQ(t.Get(1).Type, "UTR");

    nimbal::PeltaGeneAnnotations empty_record;
    empty_record.Name = "none";
    // The record's name is part of the message, and the check fails before a block is read.
    testsupport::expect_error_exact<PeltaFormatError>([&] { ReadGeneAnnotations(*my_reader, empty_record); },
                                                      "gene annotations: record none has no Contents block");
    transcript_record.Contents = my_int_block;
    testsupport::expect_error_exact<PeltaFormatError>([&] { ReadTranscriptAnnotations(*my_reader, transcript_record); },
                                                      "transcript annotations: block does not hold a byte array");
    gene_record.Contents = my_gzip_scaffold; // JSON, but "refs" etc. are missing: an empty table
    EXPECT_EQ(ReadGeneAnnotations(*my_reader, gene_record).Len(), 0u);
}

} // namespace
} // namespace peltakit::peltaio::formats
