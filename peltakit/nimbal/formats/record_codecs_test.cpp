/*
 * Checks the record codecs in both directions. Reads run against generated gene-expression,
 * chromatin and spatial files. Writes go through Save, which copies a source file, adds a section,
 * and reopens the result, so what comes back has passed through disk; the copied section is number
 * 0 and the new one number 1. Failure tests alter a descriptor in a record held in memory, or wrap
 * the writer so that one kind of block fails, and leave the file itself intact.
 */
#include "peltakit/nimbal/formats/record_codecs.h"
#include "peltakit/peltaio/formats/read_scaffold.h"

#include "peltakit/nimbal/array_hash.h"

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/versions.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/pelta_copy_writer.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal::formats {
namespace {

using nlohmann::ordered_json;
using testing::FixtureUuid;

std::unique_ptr<NimbalReader> Open(const std::filesystem::path& path) {
    return NewNimbalReader(path.string(), testing::TestSigningKey());
}

/// A save of a new section onto a copy of `source`, read back by Finish.
class Save {
public:
    // Copies the source's content first, then opens the section that the codecs write into. The
    // allocation has to come before the first block write, since blocks go to the writer's current
    // section.
    Save(const std::filesystem::path& source, std::filesystem::path out)
        : my_out(std::move(out)),
          my_writer(peltaio::NewPeltaCopyWriter(source.string(), my_out.string(), NIMBAL_FORMAT_VERSION,
                                                testing::TestSigningKey())) {
        my_writer->AllocateNewSection();
    }
    peltaio::PeltaWriter& Writer() { return *my_writer; }
    NimbalSection& Section() { return my_section; }
    // Call it once, after each written record has been pushed into Section(). The index is
    // serialized from my_section at this point, so a record added later would have its blocks in
    // the file but no entry pointing to them. Closing comes before reopening so that the reader
    // sees the finished file.
    std::unique_ptr<NimbalReader> Finish() {
        my_writer->WriteSectionIndex(my_section.ToJson());
        my_writer->Close();
        return Open(my_out);
    }

private:
    // Must stay declared before my_writer. Members are initialized in declaration order, and the
    // writer takes its path from my_out because the constructor argument has been moved from by
    // then.
    std::filesystem::path my_out;
    std::unique_ptr<peltaio::PeltaCopyWriter> my_writer;
    NimbalSection my_section = NewNimbalSection();
};

/// A writer whose block writes of one kind fail; everything else goes to
/// `inner`.
class FailingWriter : public peltaio::PeltaWriter {
public:
    // Keeps a reference to the inner writer, which therefore has to outlive this object.
    FailingWriter(peltaio::PeltaWriter& inner, std::int64_t failing_kind) : my_inner(inner), my_kind(failing_kind) {}
    void AllocateNewSection() override { my_inner.AllocateNewSection(); }
    peltaio::PeltaBlock WriteBinaryBlock(const peltaio::BlockValue& v, std::int64_t k, std::int64_t n,
                                         std::int64_t w) override {
        Check(k);
        return my_inner.WriteBinaryBlock(v, k, n, w);
    }
    peltaio::PeltaBlock WriteGZipCompressedBlock(const peltaio::BlockValue& v, std::int64_t k, std::int64_t n,
                                                 std::int64_t w) override {
        Check(k);
        return my_inner.WriteGZipCompressedBlock(v, k, n, w);
    }
    peltaio::PeltaBlock WriteBGZFCompressedBlock(const peltaio::BlockValue& v, std::int64_t k, std::int64_t n,
                                                 std::int64_t w) override {
        Check(k);
        return my_inner.WriteBGZFCompressedBlock(v, k, n, w);
    }
    // Passed on without a check: no kind is given here, so copied blocks do not trigger the
    // failure.
    peltaio::PeltaBlock WritePeltaSourceBlock(peltaio::PeltaReader& r, const peltaio::PeltaBlock& b) override {
        return my_inner.WritePeltaSourceBlock(r, b);
    }
    void WriteSectionIndex(const ordered_json& s) override { my_inner.WriteSectionIndex(s); }
    void Close() override { my_inner.Close(); }

private:
    // Called before the write is forwarded, so the inner writer never sees the failing block. The
    // text thrown here is what the error test later expects as the message.
    void Check(std::int64_t kind) const {
        if (kind == my_kind) {
            throw std::runtime_error("disk full");
        }
    }
    peltaio::PeltaWriter& my_inner;
    std::int64_t my_kind;
};

// Opens one gene-expression file per test and keeps its first section. Tests take records from
// my_section and, where they need a damaged one, change a copy.
class RecordCodecs : public ::testing::Test {
protected:
    void SetUp() override {
        my_gex = testing::WriteGeneExpressionDataset(my_dir / "gex.nimbal");
        my_reader = Open(my_gex.Path);
        my_section = my_reader->GetSection(0);
    }

    testsupport::TempDir my_dir;
    testing::GeneExpressionFixture my_gex;
    std::unique_ptr<NimbalReader> my_reader;
    NimbalSection my_section;
};

TEST_F(RecordCodecs, AnalysisParametersOfOldRecordsAreLifted) {
    const NimbalAnalysis& analysis = my_section.Analyses.at(0);
    const DimensionalityReductionParams params = ReadAnalysisDimRedParams(*my_reader, analysis);
    EXPECT_EQ(params.PcaParams, PcaParams{10});
    // The fixture's analysis yields separate PCA and t-SNE parameters, while the UMAP part stays
    // unset instead of being filled with defaults.
    EXPECT_EQ(params.TsneParams, (TsneParams{10, 30}));
    EXPECT_FALSE(params.UmapParams.has_value());

    const std::optional<Track> initial = ReadAnalysisInitialTrack(*my_reader, analysis);
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->GroupNames, std::vector<std::string>{"All"});
    // One assignment per barcode: the single group "All" still needs a track as long as the
    // barcode list.
    EXPECT_EQ(initial->Length(), my_gex.Matrix.NumBarcodes());

    // The two fields treat absence differently. A missing initial track is an ordinary empty
    // result, while missing parameters raise an error that names the record type and the field.
    NimbalAnalysis bare = NewNimbalAnalysis("bare");
    EXPECT_FALSE(ReadAnalysisInitialTrack(*my_reader, bare).has_value());
    testsupport::expect_error_exact<FormatError>([&] { ReadAnalysisDimRedParams(*my_reader, bare); },
                                                 "NimbalAnalysis: field \"DimRedParams\" is missing");

    Save save(my_gex.Path, my_dir / "saved.nimbal");
    // The leading numbers differ from PcaParams{5} and the t-SNE part is unset, so equality after
    // the round trip shows that the read keeps separate parameters as written and does not fill
    // them in from the leading ones.
    DimensionalityReductionParams current{10, 10, 30, PcaParams{5}, std::nullopt, UmapParams{0.3, 15}};
    NimbalAnalysis written = NewNimbalAnalysis("new");
    WriteAnalysisDimRedParams(save.Writer(), written, current);
    WriteAnalysisInitialTrack(save.Writer(), written, *initial);
    save.Section().Analyses.push_back(written);
    auto reader = save.Finish();
    const NimbalAnalysis back = reader->GetSection(1).Analyses.at(0);
    EXPECT_EQ(back.DimRedParams->Kind, peltaio::KindJSONRecord);
    EXPECT_EQ(back.DimRedParams->CompressionType, peltaio::CompressionGZip);
    EXPECT_EQ(ReadAnalysisDimRedParams(*reader, back), current);
    // Compares the two tracks through their serialized records.
    EXPECT_EQ(WriteRecord(*ReadAnalysisInitialTrack(*reader, back)), WriteRecord(*initial));
}

TEST_F(RecordCodecs, BoolFilterTakesTheRecordUuidAndKeepsItsModifier) {
    const NimbalBoolFilter& record = my_section.BoolFilters.at(0);
    const filters::BoolFilter filter = ReadBoolFilter(*my_reader, record);
    // The filter's identity comes from the record that holds it, so a copy saved under a new
    // record reads back with that record's uuid.
    EXPECT_EQ(filter.UUID, record.Uuid);
    EXPECT_EQ(filter.Name, "High CD3E");

    Save save(my_gex.Path, my_dir / "saved.nimbal");
    NimbalBoolFilter written = NewNimbalBoolFilter("copy");
    WriteBoolFilter(save.Writer(), written, filter);
    save.Section().BoolFilters.push_back(written);
    auto reader = save.Finish();
    const filters::BoolFilter back = ReadBoolFilter(*reader, reader->GetSection(1).BoolFilters.at(0));
    // An assertion and not an expectation, because the next lines dereference both pointers and
    // would crash if either were empty.
    ASSERT_TRUE(back.Logic && back.Logic->GT);
    // The modifier and the threshold are compared after the save, so dropping "log2" on write,
    // which would change what the filter selects, is caught.
    EXPECT_EQ(back.Logic->GT->Selector.Modifier(), "log2");
    EXPECT_EQ(back.Logic->GT->Value, 1.0);
}

TEST_F(RecordCodecs, ClusteringsReadWithTheirTypeAndScore) {
    const ClusteringTrack graph = ReadClustering(*my_reader, my_section.Clusterings.at(0));
    EXPECT_EQ(graph.ClusterType, "graphclust");
    EXPECT_EQ(graph.Track().Name, "Graph-based");
    // Name and uuid are expected from the clustering record; the group colours and assignments
    // come from its blocks.
    EXPECT_EQ(graph.Track().UUID, my_gex.GraphClustering.Uuid);
    EXPECT_EQ(graph.GetAssignmentList(), my_gex.GraphClustering.Assignments);
    EXPECT_EQ(graph.Track().GroupColors.at(1), (Color{255, 127, 15}));
    EXPECT_FALSE(graph.Track().GroupClusters.has_value());
    // Taken from the third clustering, whose score is not 0, so a score that was never read cannot
    // pass.
    EXPECT_DOUBLE_EQ(ReadClustering(*my_reader, my_section.Clusterings.at(2)).Score, 0.75);
}

TEST_F(RecordCodecs, ClusteringWriteHashesAndSortsItsMetadata) {
    Track track;
    track.Name = "user";
    track.GroupNames = {"a", "b"};
    // Assignments are indices into the groups, and -1 marks a barcode in no group: barcode 0 is in
    // "b", barcode 1 in none, barcode 2 in "a".
    track.GroupAssignments = {1, -1, 0};
    track.GroupColors = {{1, 2, 3}, {4, 5, 6}};
    Save save(my_gex.Path, my_dir / "saved.nimbal");
    NimbalClustering written = NewNimbalClustering("user");
    WriteClustering(save.Writer(), written, track, "graphclust", 0.5);
    EXPECT_EQ(written.Assignments->Kind, peltaio::KindInt16);
    EXPECT_EQ(written.Assignments->CompressionType, peltaio::CompressionBGZF);
    EXPECT_EQ(written.Metadata->Kind, peltaio::KindJSONObject);
    save.Section().Clusterings.push_back(written);
    auto reader = save.Finish();
    const NimbalClustering back = reader->GetSection(1).Clusterings.at(0);
    // The whole text is compared, so a missing, added or renamed key fails just as a changed hash
    // does. Changing the assignments above means updating the digest.
    EXPECT_EQ(formats::ReadJsonObjectFromBlock(*reader, *back.Metadata).dump(),
              R"({"assignmentHash":"6f9c28a74a1d6e8eaec6daaea0f070126bc057d2","clusterScore":0.5,)"
              R"("clusterType":"graphclust","colors":[[1,2,3],[4,5,6]],"groups":["a","b"]})");
    const ClusteringTrack read = ReadClustering(*reader, back);
    EXPECT_EQ(read.GetAssignmentList(), track.GroupAssignments);
    EXPECT_EQ(read.Track().GroupColors, track.GroupColors);
    // The track was given no uuid, so the value can come only from the record.
    EXPECT_EQ(read.Track().UUID, written.Uuid);
    EXPECT_EQ(read.Score, 0.5);
}

TEST_F(RecordCodecs, CellTrackRoundTripsWithItsOverride) {
    Track track;
    track.GroupNames = {"picked"};
    track.GroupAssignments = {0, -1};
    track.GroupColors = {{9, 9, 9}};
    Save save(my_gex.Path, my_dir / "saved.nimbal");
    NimbalCellTrack written = NewNimbalCellTrack("mine");
    // The override belongs to the record and not to the metadata block, whose expected text below
    // does not mention it.
    written.OverrideUuid = "over";
    WriteCellTrack(save.Writer(), written, track);
    save.Section().CellTracks.push_back(written);
    auto reader = save.Finish();
    const NimbalCellTrack back = reader->GetSection(1).CellTracks.at(0);
    // A cell track's metadata has neither the type nor the score that a clustering stores. The
    // hash is computed from the same assignments here, so no fixed digest has to be maintained.
    EXPECT_EQ(formats::ReadJsonObjectFromBlock(*reader, *back.Metadata).dump(),
              R"({"assignmentHash":")" + SHA1ArraySum(std::vector<std::int16_t>{0, -1}) +
                  R"(","colors":[[9,9,9]],"groups":["picked"]})");
    const Track read = ReadCellTrack(*reader, back);
    // The track had no name when it was written; "mine" comes from the record.
    EXPECT_EQ(read.Name, "mine");
    EXPECT_EQ(read.OverrideUUID, "over");
    EXPECT_EQ(read.GroupAssignments, track.GroupAssignments);
}

// Runs colour lists and assignments of various shapes through ReadClustering. A case either reads
// to the expected colours or fails with the given message.
TEST(TrackMetadata, ShapesAndDefaults) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        ordered_json colors;
        std::vector<std::int16_t> assignments;
        const char* error; // empty: reads
        std::vector<Color> expected;
    };
    // Components are cut toward zero and not rounded: 12.9 becomes 12 and -3.7 becomes -3, with no
    // clamping of the negative. 1e2 counts as the number 100. A colour with two components gets 0
    // for the third, but one with four is refused. 1e300 is a number yet fits no colour component.
    // In the last case -1 would be accepted, so -2 is the first value that fails.
    const std::vector<Case> cases = {
        {"truncated",
         ordered_json::parse("[[12.9, 200.2, 7.5], [1, 2], [-3.7, 0, 1e2]]"),
         {0, 1},
         "",
         {{12, 200, 7}, {1, 2, 0}, {-3, 0, 100}}},
        {"four components", ordered_json::parse("[[1, 2, 3, 4]]"), {0}, "a colour has 4 components", {}},
        {"not numbers", ordered_json::parse(R"([["red"]])"), {0}, "a colour component is not a number", {}},
        {"huge", ordered_json::parse("[[1e300]]"), {0}, "a colour component is out of range", {}},
        {"flat list", ordered_json::parse("[1, 2, 3]"), {0}, "a colour is not a list", {}},
        {"below minus one", ordered_json::parse("[]"), {0, -2}, "assignment -2 of barcode 1 is below -1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::NimbalFileBuilder b;
        testing::TrackData data;
        data.Name = "t";
        data.Uuid = FixtureUuid(1);
        data.Groups = {"g0", "g1"};
        data.Assignments = c.assignments;
        data.Colors = c.colors;
        b.AddClustering(data);
        b.WriteTo(dir / "t.nimbal");
        auto reader = Open(dir / "t.nimbal");
        const NimbalClustering record = reader->GetSection(0).Clusterings.at(0);
        if (std::string(c.error).empty()) {
            const ClusteringTrack t = ReadClustering(*reader, record);
            EXPECT_EQ(t.Track().GroupColors, c.expected);
            // The test data sets neither a type nor a score, and the clustering reads as "kmeans"
            // with score 0.
            EXPECT_EQ(t.ClusterType, "kmeans");
            EXPECT_EQ(t.Score, 0);
        } else {
            testsupport::expect_error<FormatError>([&] { ReadClustering(*reader, record); }, c.error);
        }
    }

    // Metadata without "groups" fails.
    testing::NimbalFileBuilder b;
    // Built by hand so that the metadata can lack "groups". Colours and assignments are present,
    // which leaves the missing list as the cause of the error.
    ordered_json record = {{"Name", "t"}, {"Uuid", "u"}, {"FormatVersion", "1.0.0"}};
    record["Metadata"] = b.JsonObject({{"colors", ordered_json::array()}});
    record["Assignments"] = b.Array(std::vector<std::int16_t>{0}, peltaio::KindInt16, testing::Compression::Bgzf);
    b.Append("Clusterings", record);
    b.WriteTo(dir / "g.nimbal");
    auto reader = Open(dir / "g.nimbal");
    testsupport::expect_error<FormatError>([&] { ReadClustering(*reader, reader->GetSection(0).Clusterings.at(0)); },
                                           "\"groups\" is not a list");
}

TEST_F(RecordCodecs, ProjectionsRoundTripWithoutNullsWhenThereAreNone) {
    const Projection tsne = ReadProjectionData(*my_reader, my_section.Projections.at(0));
    EXPECT_EQ(tsne.Name, "t-SNE");
    EXPECT_EQ(tsne.Matrix.GetData(), my_gex.Tsne.Data);
    EXPECT_EQ(tsne.Matrix.GetDims(), my_gex.Tsne.Dims);
    EXPECT_TRUE(tsne.Nulls.empty());
    // The second projection lists barcode 9 as having no coordinates, the counterpart to the first
    // one, whose list is empty.
    EXPECT_EQ(ReadProjectionData(*my_reader, my_section.Projections.at(1)).Nulls, std::vector<std::uint32_t>{9});

    Projection p;
    p.Name = "mine";
    // Six values in the shape 2 by 3; the read checks that the product of the dimensions matches
    // the number of values.
    p.Matrix = {{1, 2, 3, 4, 5, 6}, {2, 3}};
    p.Type = 3;
    p.ParentImageUUID = "image";
    Save save(my_gex.Path, my_dir / "saved.nimbal");
    NimbalProjection written = NewNimbalProjection("mine");
    WriteProjectionData(save.Writer(), written, p);
    // An empty null list writes no block at all, so a reader tells "no nulls" by the absent
    // descriptor.
    EXPECT_FALSE(written.Nulls.has_value());
    EXPECT_EQ(written.ParentImageUuid, "image");
    save.Section().Projections.push_back(written);
    auto reader = save.Finish();
    const NimbalProjection back = reader->GetSection(1).Projections.at(0);
    EXPECT_TRUE(WriteRecord(back)["Nulls"].is_null());
    EXPECT_EQ(back.Matrix->Kind, peltaio::KindFloat64);
    EXPECT_EQ(back.Matrix->CompressionType, peltaio::CompressionBGZF);
    Projection expected = p;
    expected.ParentImageUUID.clear(); // not part of what the read returns
    EXPECT_EQ(ReadProjectionData(*reader, back), expected);
}

TEST_F(RecordCodecs, FailingNullsWriteKeepsTheEarlierFields) {
    Save save(my_gex.Path, my_dir / "saved.nimbal");
    // The null indices are the one block of this kind that a projection writes. The matrix is
    // stored as 64-bit floats, so it succeeds first and the failure lands on the second block.
    FailingWriter failing(save.Writer(), peltaio::KindUint32);
    Projection p;
    p.Matrix = {{1, 2}, {2, 1}};
    p.Nulls = {0};
    p.Type = 2;
    p.ParentImageUUID = "img";
    NimbalProjection record = NewNimbalProjection("proj");
    try {
        WriteProjectionData(failing, record, p);
        // Reached when the write did not throw; without it the test would pass with its checks in
        // the handler never run.
        ADD_FAILURE() << "no exception";
    } catch (const peltaio::BlockWriteError& e) {
        // The plain runtime_error from the wrapper arrives as a BlockWriteError that adds the
        // block's name and the record's name and uuid, while its text is kept as the message.
        EXPECT_EQ(e.block(), "Nulls");
        EXPECT_EQ(e.message(), "disk full");
        EXPECT_EQ(e.name(), "proj");
        EXPECT_EQ(e.uuid(), record.Uuid);
    }
    // The matrix and the plain fields are set before the null indices are attempted, so they
    // survive the failure; the nulls descriptor is assigned only from a finished write.
    EXPECT_TRUE(record.Matrix.has_value());
    EXPECT_EQ(record.Dims, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(record.Type, 2);
    EXPECT_EQ(record.ParentImageUuid, "img");
    EXPECT_FALSE(record.Nulls.has_value());
}

TEST_F(RecordCodecs, ProjectionShapeMustFitItsValues) {
    NimbalProjection record = my_section.Projections.at(0);
    // 3 times 10 is 30, while the matrix holds 20 values.
    record.Dims = std::vector<std::int64_t>{3, 10};
    testsupport::expect_error<FormatError>([&] { ReadProjectionData(*my_reader, record); },
                                           "dimensions hold 30 values, the matrix 20");
    // These multiply to 20, exactly the number of values, so comparing products alone would accept
    // them; the sign of each dimension has to be checked.
    record.Dims = std::vector<std::int64_t>{-2, -10};
    EXPECT_THROW(ReadProjectionData(*my_reader, record), FormatError);
    record = my_section.Projections.at(1);
    // Changes the descriptor in memory and leaves the matrix descriptor alone, so the matrix read
    // succeeds and the nulls read is the one that fails.
    record.Nulls->Kind = peltaio::KindFloat64; // the nulls block no longer holds 32-bit integers
    try {
        ReadProjectionData(*my_reader, record);
        ADD_FAILURE() << "no exception";
    } catch (const ProjectionNullsError& e) {
        EXPECT_EQ(e.Partial().Name, "UMAP");
        // The partial projection has its name but no coordinates, even though the matrix had been
        // read by then.
        EXPECT_TRUE(e.Partial().Matrix.GetData().empty());
    }
}

TEST_F(RecordCodecs, SubmatricesAndGeneListsRoundTrip) {
    const NimbalFeatureBarcodeSubmatrix& sub = my_section.Submatrices.at(0);
    EXPECT_EQ(ReadSubmatrixFeatureIndices(*my_reader, sub), my_gex.SubmatrixFeatures);
    EXPECT_EQ(ReadSubmatrixBarcodeIndices(*my_reader, sub), my_gex.SubmatrixBarcodes);
    const SubmatrixFilterParams params = ReadSubmatrixFilterParams(*my_reader, sub);
    EXPECT_EQ(params.UmiScale, "log");
    EXPECT_FALSE(params.UploadBarcodes.has_value());
    const GeneList list = ReadGeneList(*my_reader, my_section.GeneLists.at(0));
    EXPECT_EQ(list.Genes.at(0).GetID(), "ENSG00000198851");

    Save save(my_gex.Path, my_dir / "saved.nimbal");
    NimbalFeatureBarcodeSubmatrix written = NewNimbalFeatureBarcodeSubmatrix("mine");
    // Written out of order on purpose: the indices have to come back as {4, 2} and not sorted.
    WriteSubmatrixFeatureIndices(save.Writer(), written, {4, 2});
    // Unlike the null list of a projection, an empty index list is still written and reads back as
    // an empty list.
    WriteSubmatrixBarcodeIndices(save.Writer(), written, {});
    SubmatrixFilterParams mine = params;
    // Set but empty, where the parameters read from the fixture had it unset. The comparison after
    // the save checks that the two states are not merged.
    mine.UploadBarcodes = std::vector<std::int64_t>{};
    WriteSubmatrixFilterParams(save.Writer(), written, mine);
    EXPECT_EQ(written.FeatureIndices->Kind, peltaio::KindInt64);
    EXPECT_EQ(written.FeatureIndices->CompressionType, peltaio::CompressionGZip);
    save.Section().Submatrices.push_back(written);
    NimbalGeneList gl = NewNimbalGeneList("copy");
    WriteGeneList(save.Writer(), gl, list);
    save.Section().GeneLists.push_back(gl);
    auto reader = save.Finish();
    const NimbalSection saved = reader->GetSection(1);
    EXPECT_EQ(ReadSubmatrixFeatureIndices(*reader, saved.Submatrices.at(0)), (std::vector<std::int64_t>{4, 2}));
    EXPECT_TRUE(ReadSubmatrixBarcodeIndices(*reader, saved.Submatrices.at(0)).empty());
    EXPECT_EQ(ReadSubmatrixFilterParams(*reader, saved.Submatrices.at(0)), mine);
    EXPECT_EQ(ReadGeneList(*reader, saved.GeneLists.at(0)), list);
}

TEST_F(RecordCodecs, PipelineContents) {
    EXPECT_EQ(ReadMetrics(*my_reader, my_section.Metrics.at(0))["estimated_number_of_cells"], 10);
    const auto metadata = ReadRunMetadata(*my_reader, my_section.Runs.at(0));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_FALSE(metadata->PeltaMetadata.has_value());
    // A run without a metadata block gives an empty optional, not an error.
    NimbalRun bare;
    EXPECT_FALSE(ReadRunMetadata(*my_reader, bare).has_value());

    // A block of the wrong element type fails the read.
    NimbalFeatureBarcodeSubmatrix sub = my_section.Submatrices.at(0);
    // Points the index field at the filter parameters, a block that exists and can be read but
    // holds bytes. The element type is therefore checked before the data is taken for integers.
    sub.FeatureIndices = sub.FilterParams;
    testsupport::expect_error<FormatError>([&] { ReadSubmatrixFeatureIndices(*my_reader, sub); },
                                           "expected 64-bit integers, block holds bytes");
}

TEST(ChromatinRecords, ScaffoldAndPeaks) {
    testsupport::TempDir dir;
    const auto atac = testing::WriteChromatinDataset(dir / "atac.nimbal");
    auto reader = Open(atac.Path);
    const NimbalSection s = reader->GetSection(0);
    const peltaio::Scaffold scaffold = ReadRunScaffold(*reader, s.Runs.at(0));
    EXPECT_EQ(scaffold, atac.Scaffold.get<peltaio::Scaffold>());
    // A run without a scaffold throws the container library's PeltaFormatError, not the
    // FormatError that the other codecs here use.
    testsupport::expect_error<peltaio::PeltaFormatError>([&] { ReadRunScaffold(*reader, NimbalRun{}); },
                                                         "scaffold block missing");
    const PeakLocationLists peaks = ReadPeakLocations(*reader, s.PeakLocations.at(0));
    EXPECT_EQ(peaks.ContigIds, atac.PeakContigs);
    EXPECT_EQ(peaks.Starts, atac.PeakStarts);
    EXPECT_EQ(peaks.Ends, atac.PeakEnds);

    // A peak on a contig the scaffold does not hold is kept as stored.
    NimbalPeakLocations shrunk = s.PeakLocations.at(0);
    // Drops the last contig from the record's scaffold while the peak blocks stay as they are.
    // Code that looks up a contig by these indices must therefore check the range itself.
    shrunk.Scaffold->Contigs.pop_back();
    EXPECT_EQ(ReadPeakLocations(*reader, shrunk).ContigIds, atac.PeakContigs);
    NimbalPeakLocations uneven = s.PeakLocations.at(0);
    // Reuses the contig block as the list of ends and shortens it to two elements. The byte range
    // is cut along with the element count, as 8 bytes hold two 4-byte values, so the block itself
    // reads and the unequal lengths are what fails.
    uneven.End = uneven.ContigId;
    uneven.End->ArraySize = 2;
    uneven.End->End = uneven.End->Start + 8;
    testsupport::expect_error<FormatError>([&] { ReadPeakLocations(*reader, uneven); },
                                           "5 contig indices, 5 starts and 2 ends");
}

TEST(SpatialRecords, TilesSettingsEnrichmentAndTables) {
    testsupport::TempDir dir;
    const auto spatial = testing::WriteSpatialDataset(dir / "spatial.nimbal");
    auto reader = Open(spatial.Path);
    const NimbalSection s = reader->GetSection(0);
    const NimbalSpatialImageTiles& tiles = s.SpatialImageTiles.at(0);
    EXPECT_EQ(ReadSpatialTile(*reader, tiles, "1/1_0.jpeg"), spatial.Tiles.at("1/1_0.jpeg"));
    // The message repeats the requested tile name, so a failed lookup can be traced from the error
    // alone.
    testsupport::expect_error_exact<FormatError>([&] { ReadSpatialTile(*reader, tiles, "9/9_9.jpeg"); },
                                                 "tile not stored: 9/9_9.jpeg");
    EXPECT_EQ(ReadSpatialImageSettings(*reader, s.SpatialImageSettings.at(0)), nlohmann::json(spatial.ImageSettings));

    const SpatialEnrichment e = ReadSpatialEnrichment(*reader, s.SpatialEnrichments.at(0));
    EXPECT_EQ(e.FeatureNames, (std::vector<std::string>{"CD3E", "MS4A1"}));
    // Entry k of each list belongs to feature name k: "CD3E" has 41 counts and "MS4A1" has 16. The
    // uneven copy below breaks that pairing by leaving one list with a single value.
    EXPECT_EQ(e.UMICountsPerFeature, (std::vector<std::int64_t>{41, 16}));
    EXPECT_EQ(e.MNACountsPerFeature, (std::vector<double>{3.5, 1.0}));
    NimbalSpatialEnrichment uneven = s.SpatialEnrichments.at(0);
    uneven.P = uneven.I;
    uneven.P->ArraySize = 1;
    EXPECT_THROW(ReadSpatialEnrichment(*reader, uneven), std::exception);

    const NimbalCellDataTable& table = s.CellDataTables.at(0);
    EXPECT_EQ(ReadCellDataLabels(*reader, table), (std::vector<std::string>{"row0", "row1", "row2"}));
    // The table has 3 rows of 10, so row 2 covers elements 20 to 29, which hold 200 to 209. It is
    // the last row, so its range ends exactly at the end of the block.
    const std::vector<double> row = ReadCellDataTableRow(*reader, table, 2);
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(row.front(), 200);
    EXPECT_EQ(row.back(), 209);
    // Row 3 would cover elements 30 to 39 of a block of 30, so it is the first row past the end.
    testsupport::expect_error<FormatError>([&] { ReadCellDataTableRow(*reader, table, 3); }, "past the end");
    EXPECT_THROW(ReadCellDataTableRow(*reader, table, -1), FormatError);
    NimbalCellDataTable flat = table;
    // The number of elements still fits, but one dimension gives no row length, so the position of
    // a row cannot be worked out.
    flat.Dims = std::vector<std::int64_t>{30};
    testsupport::expect_error<FormatError>([&] { ReadCellDataTableRow(*reader, flat, 0); },
                                           "fewer than two dimensions");

    Save save(spatial.Path, dir / "saved.nimbal");
    // The new settings record is tied to the image's uuid when it is created, while the JSON value
    // is stored separately by the codec.
    NimbalSpatialImageSettings settings = NewNimbalSpatialImageSettings("s", spatial.ImageUuid);
    WriteSpatialImageSettings(save.Writer(), settings, nlohmann::json{{"zoom", 2}});
    save.Section().SpatialImageSettings.push_back(settings);
    auto saved = save.Finish();
    EXPECT_EQ(ReadSpatialImageSettings(*saved, saved->GetSection(1).SpatialImageSettings.at(0)),
              (nlohmann::json{{"zoom", 2}}));
}

TEST(CellDataTable, RowReadIsAnElementRange) {
    testsupport::TempDir dir;
    testing::NimbalFileBuilder b;
    std::vector<std::vector<double>> rows(5, std::vector<double>(100));
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t c = 0; c < 100; ++c) {
            // Each value equals its own element index, so a wrong offset or length shows at once:
            // row 2 starts at 2 * 100 + 0 = 200.
            rows[r][c] = static_cast<double>(r * 100 + c);
        }
    }
    b.AddCellDataTable("t", {"a", "b", "c", "d", "e"}, rows, testing::Compression::Raw);
    b.WriteTo(dir / "t.nimbal");
    auto reader = Open(dir / "t.nimbal");
    const std::vector<double> row = ReadCellDataTableRow(*reader, reader->GetSection(0).CellDataTables.at(0), 2);
    EXPECT_EQ(row, rows[2]); // elements 200 .. 299
}

} // namespace
} // namespace peltakit::nimbal::formats
