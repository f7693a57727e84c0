/*
 * Writes three small datasets made of fixed values to a given path and returns a fixture holding
 * many of the same values, so a test can compare what a reader gives back with what went in. Each
 * writer fills section 0 through one NimbalFileBuilder, ties the records together by passing the
 * UUID of one as the parent of another, and ends the section with the requested pipeline version.
 * With SavedSection set, a second section holding one cell track follows before the file is
 * written. Per-barcode lists must stay as long as the matrix's barcode list, and several of them
 * are typed out by hand.
 */
#include "peltakit/testing/nimbal_fixtures.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace peltakit::testing {

// The bins of a contig times the bin width of 100 give its end: 10 bins for chr1 end at 1000, 5
// bins for chr2 at 500. Peak and annotation records refer to contigs by their position in this
// array, so chr1 must stay 0 and chr2 must stay 1.
ordered_json FixtureScaffold() {
    auto contig = [](const std::string& name, std::int64_t bins, std::int64_t end) {
        return ordered_json{
            {"name", name}, {"bins", bins}, {"binWidth", 100}, {"pos", {{"chrom", name}, {"start", 1}, {"end", end}}}};
    };
    return ordered_json{{"name", "GRCh38"},
                        {"contigs", ordered_json::array({contig("chr1", 10, 1000), contig("chr2", 5, 500)})},
                        {"species", ordered_json::array()}};
}

// Returns seven features by ten barcodes. Five count rows are typed in and the two total rows are
// computed from them, so a changed count carries through to the totals. Ids, names, types and rows
// are parallel lists and must be kept in the same order.
CountMatrix GeneExpressionCounts() {
    CountMatrix m;
    m.FeatureIds = {"ENSG00000198851", "ENSG00000156738",          "ENSG00000000003",          "ENSG00000105374",
                    "CD3_TotalSeqB",   "type_sum_Gene Expression", "type_sum_Antibody Capture"};
    // "CD3E" and "cd3e" differ only in case and belong to different ids, so a lookup by name that
    // ignores case finds two features here.
    m.FeatureNames = {"CD3E", "MS4A1", "cd3e", "NKG7", "CD3", "type_sum_Gene Expression", "type_sum_Antibody Capture"};
    m.FeatureTypes = {
        "Gene Expression", "Gene Expression", "Gene Expression", "Gene Expression", "Antibody Capture", "Sum", "Sum"};
    // The first five barcodes end in -1 and the last five in -2; the "GEM groups" barcode class
    // written later relies on this split.
    m.Barcodes = {"AAACCTGAGAAACCAT-1", "AAACCTGAGAAACCGC-1", "AAACCTGAGAAACCTA-1", "AAACCTGAGAAACGAG-1",
                  "AAACCTGAGAAACGCC-1", "AAACCTGAGAAAGTGG-2", "AAACCTGAGAACAACT-2", "AAACCTGAGAACAATC-2",
                  "AAACCTGAGAACTCGG-2", "AAACCTGAGAACTGTA-2"};
    m.Counts = {
        {7, 0, 0, 1, 0, 5, 0, 0, 2, 0}, {0, 3, 0, 0, 4, 0, 0, 9, 0, 0},     {0, 0, 2, 0, 0, 0, 1, 0, 0, 0},
        {1, 1, 1, 1, 1, 0, 0, 0, 0, 6}, {20, 0, 15, 0, 0, 30, 0, 0, 12, 0},
    };
    // The per-type total rows, as the pipeline stores them.
    std::vector<double> gex(10, 0.0), antibody(10, 0.0);
    // Rows 0 to 3 are the gene expression features and row 4 is the single antibody feature. For
    // barcode 0 this gives 7 + 0 + 0 + 1 = 8 and 20, so adding up every stored row yields 56 where
    // the real features alone yield 28.
    for (std::size_t b = 0; b < 10; ++b) {
        for (std::size_t f = 0; f < 4; ++f) {
            gex[b] += m.Counts[f][b];
        }
        antibody[b] = m.Counts[4][b];
    }
    // The order of these two calls must match the last two feature ids: gene expression total
    // first, antibody total second.
    m.Counts.push_back(gex);
    m.Counts.push_back(antibody);
    return m;
}

namespace {

// Changes only the version and leaves the other section options at their defaults.
SectionOptions HeaderVersion(const std::string& version) {
    SectionOptions options;
    options.version = version;
    return options;
}

// Colours are [r, g, b] number arrays that repeat after four entries, so entry 4 equals entry 0.
// Starting from an explicit array makes n = 0 give [] and not null.
ordered_json Palette(std::size_t n) {
    static const int kColors[][3] = {{31, 119, 180}, {255, 127, 15}, {42, 160, 42}, {214, 39, 40}};
    ordered_json colors = ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) {
        colors.push_back({kColors[i % 4][0], kColors[i % 4][1], kColors[i % 4][2]});
    }
    return colors;
}

// Call this after the main section has been ended and before WriteTo. The section is ended with
// default options, so the pipeline version asked for applies to section 0 only.
void AddSavedSection(NimbalFileBuilder& b, const TrackData& track) {
    b.BeginSection(FixtureUuid(2));
    b.AddCellTrack(track);
    b.EndSection();
}

// Puts barcode 0 in the only group and leaves the rest at -1, which is no index into Groups. At
// least one barcode is needed, because element 0 is written without a check.
TrackData SavedTrack(const std::string& parent_uuid, std::size_t barcodes) {
    TrackData t;
    t.Name = "My groups";
    t.Uuid = FixtureUuid(900);
    t.ParentUuid = parent_uuid;
    t.Groups = {"Chosen"};
    t.Assignments.assign(barcodes, -1);
    t.Assignments[0] = 0;
    t.Colors = Palette(1);
    return t;
}

} // namespace

// Builds the fullest of the three datasets. The parent links run from the matrix to the analysis,
// from there to the submatrix, clusterings and projections, and from the graph clustering to its
// differential expression. The matrix UUID comes from the options, so it is copied into the
// fixture for the links that need it.
GeneExpressionFixture WriteGeneExpressionDataset(const std::filesystem::path& path, const DatasetOptions& options) {
    GeneExpressionFixture fx;
    fx.Path = path;
    fx.Matrix = GeneExpressionCounts();
    fx.MatrixUuid = options.Matrix.Uuid;
    fx.AnalysisUuid = FixtureUuid(200);
    const std::size_t barcodes = fx.Matrix.Barcodes.size();

    NimbalFileBuilder b;
    b.AddRun("sample", "", ordered_json{{"PeltaMetadata", nullptr}, {"RawPipelineMetadata", nullptr}}, std::nullopt);
    b.AddMatrix(fx.Matrix, options.Matrix);

    // Every barcode gets assignment 0, which is the one group "All"; the palette has one colour to
    // match.
    const ordered_json initial_track = {
        {"name", "Initial"},   {"names", {"All"}},     {"assignments", std::vector<std::int16_t>(barcodes, 0)},
        {"clusters", nullptr}, {"colors", Palette(1)}, {"uuid", FixtureUuid(201)},
        {"overrideUUID", ""}};
    b.AddAnalysis("analysis", fx.AnalysisUuid, fx.MatrixUuid,
                  {{"num_pcs", 10}, {"num_tsne_pcs", 10}, {"perplexity", 30.0}}, initial_track,
                  std::vector<bool>{true});
    // Feature 2 is left out, so positions in the submatrix differ from those in the matrix:
    // submatrix row 2 is matrix feature 3. All ten barcodes are kept.
    fx.SubmatrixFeatures = {0, 1, 3};
    fx.SubmatrixBarcodes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    b.AddSubmatrix("analysis submatrix", FixtureUuid(202), fx.AnalysisUuid, fx.SubmatrixFeatures, fx.SubmatrixBarcodes,
                   {{"uploadBarcodes", nullptr},
                    {"isUploadBarcodesInclude", false},
                    {"minUMI", 1.0},
                    {"maxUMI", 1000.0},
                    {"umiScale", "log"},
                    {"minFeatures", 0.0},
                    {"maxFeatures", 100.0},
                    {"featuresScale", "linear"},
                    {"minFeatureFrac", 0.0},
                    {"maxFeatureFrac", 1.0},
                    {"featureFracList", nullptr},
                    {"isUserBarcodeList", false}});

    fx.GraphClustering.Name = "Graph-based";
    fx.GraphClustering.Uuid = FixtureUuid(210);
    fx.GraphClustering.ParentUuid = fx.AnalysisUuid;
    fx.GraphClustering.Groups = {"Cluster 1", "Cluster 2", "Cluster 3"};
    // One entry per barcode, typed by hand, so it must grow or shrink with the matrix. The last
    // barcode has -1 and belongs to none of the three clusters.
    fx.GraphClustering.Assignments = {0, 1, 0, 2, 1, 0, 2, 1, 0, -1};
    fx.GraphClustering.Colors = Palette(3);
    fx.GraphClustering.ClusterType = "graphclust";
    fx.GraphClustering.ClusterScore = 0.0;
    b.AddClustering(fx.GraphClustering);
    // Barcodes are dealt out in turn: for k = 3 the assignments are 0, 1, 2, 0, 1, 2, 0, 1, 2, 0.
    // The UUID numbers become 212 and 213, clear of 210 for the graph clustering and 220 for the
    // first projection, and the scores become 0.5 and 0.75.
    for (int k : {2, 3}) {
        TrackData t;
        t.Name = "K-means " + std::to_string(k);
        t.Uuid = FixtureUuid(210 + static_cast<std::uint64_t>(k));
        t.ParentUuid = fx.AnalysisUuid;
        for (int g = 0; g < k; ++g) {
            t.Groups.push_back("Cluster " + std::to_string(g + 1));
        }
        for (std::size_t i = 0; i < barcodes; ++i) {
            t.Assignments.push_back(static_cast<std::int16_t>(i % static_cast<std::size_t>(k)));
        }
        t.Colors = Palette(static_cast<std::size_t>(k));
        t.ClusterType = "kmeans";
        t.ClusterScore = 0.25 * k;
        b.AddClustering(t);
        fx.KMeansClusterings.push_back(t);
    }

    // Data holds the whole first dimension and then the whole second one, 2 x 10 values in all.
    // With scale 1.5, barcode 2 gets 3.0 from element 2 and -2.5 from element 12.
    auto projection = [&](const std::string& name, std::uint64_t id, double scale) {
        ProjectionData p;
        p.Name = name;
        p.Uuid = FixtureUuid(id);
        p.ParentUuid = fx.AnalysisUuid;
        p.Dims = {2, static_cast<std::int64_t>(barcodes)};
        for (std::size_t i = 0; i < barcodes; ++i) {
            p.Data.push_back(scale * static_cast<double>(i));
        }
        for (std::size_t i = 0; i < barcodes; ++i) {
            p.Data.push_back(-scale * static_cast<double>(i) + 0.5);
        }
        return p;
    };
    fx.Tsne = projection("t-SNE", 220, 1.5);
    fx.Umap = projection("UMAP", 221, 0.25);
    // Set before AddProjection, since the builder writes "Nulls" only when the list is non-empty.
    // The t-SNE projection keeps it empty, so both forms occur in the file.
    fx.Umap.Nulls = {9};
    b.AddProjection(fx.Tsne);
    b.AddProjection(fx.Umap);

    fx.DiffExp.Name = "Graph-based diff exp";
    fx.DiffExp.Uuid = FixtureUuid(230);
    fx.DiffExp.ParentUuid = fx.GraphClustering.Uuid;
    fx.DiffExp.Assignments = fx.GraphClustering.Assignments;
    // Four features and three groups need twelve values in each list below, stored group after
    // group. The value for group g and the feature at position i is at g * 4 + i, so group 1,
    // feature 0 has a log2 fold change of 2.0 at element 4.
    fx.DiffExp.GeneIndices = {0, 1, 2, 3};
    fx.DiffExp.UmiAverages = {1.0, 0.5, 0.25, 0.0, 2.0, 1.5, 0.5, 0.1, 0.3, 0.2, 0.1, 0.0};
    fx.DiffExp.Log2FoldChanges = {1.0, -1.0, 0.5, 0.0, 2.0, -2.0, 0.1, 0.2, -0.3, 0.4, 0.0, 1.0};
    fx.DiffExp.PValues = {0.01, 0.5, 0.2, 1.0, 0.001, 0.9, 0.3, 0.04, 0.6, 0.7, 0.8, 0.05};
    fx.DiffExp.Metadata = {{"numClusters", 3}, {"numFeatures", 4}};
    b.AddDiffExp(fx.DiffExp);

    b.AddMetrics("metrics", {{"estimated_number_of_cells", 10},
                             {"chemistry_description", "Single Cell 3' v3"},
                             {"reference_genomes", "GRCh38"}});
    // The additional braces around the gene make "genes" an array with one object; without them it
    // would be the object itself.
    b.AddGeneList("T cells", FixtureUuid(240),
                  {{"name", "T cells"},
                   {"genes",
                    {{{"name", "CD3E"},
                      {"secondaryName", ""},
                      {"id", "ENSG00000198851"},
                      {"ensembl", "ENSG00000198851"},
                      {"type", "Gene Expression"}}}},
                   {"combineMethod", "sum"}});
    // Passed as text because parsing and writing it again would not keep "1.000000" as spelled.
    // The UUID inside the text differs from the record's own, so a test can tell which of the two
    // a reader returned.
    b.AddBoolFilter("High CD3E", FixtureUuid(241),
                    R"({"logic":{">":[{"feature_id":"ENSG00000198851","_":"log2"},1.000000]},"name":"High CD3E",)"
                    R"("uuid":"stored-uuid"})");
    // Offsets give only the start of each label, and the last label runs to the end of the index
    // list. Here "T" covers features 0 and 2, and "B" covers feature 1.
    b.AddLabelClass(false, "Marker genes", FixtureUuid(250), {"T", "B"}, {0, 2}, {0, 2, 1});
    b.AddLabelClass(true, "GEM groups", FixtureUuid(251), {"1", "2"}, {0, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Ended explicitly, not left to WriteTo, because this is where the requested pipeline version
    // is passed in.
    b.EndSection(HeaderVersion(options.PipelineVersion));

    if (options.SavedSection) {
        // The track is also kept in the fixture for comparison; the other two writers do not hand
        // theirs back. Its parent UUID is empty.
        fx.SavedTrack = SavedTrack("", barcodes);
        AddSavedSection(b, *fx.SavedTrack);
    }
    b.WriteTo(path);
    return fx;
}

// Builds a dataset of five peaks and two motifs over six barcodes. There is no analysis record, so
// the clustering hangs directly on the matrix. The fragments index and the motif score table are
// written only when the options ask for them.
ChromatinFixture WriteChromatinDataset(const std::filesystem::path& path, const DatasetOptions& options) {
    ChromatinFixture fx;
    fx.Path = path;
    fx.Scaffold = FixtureScaffold();
    CountMatrix& m = fx.Matrix;
    // The peak ids spell out the same contigs, starts and ends as the peak location lists further
    // down, so both must be changed together: "chr1:301-450" is contig 0, start 301, end 450.
    m.FeatureIds = {"chr1:101-200", "chr1:301-450", "chr1:801-1000",  "chr2:1-100",     "chr2:201-300",
                    "MA0001.1",     "MA0002.1",     "type_sum_Peaks", "type_sum_Motifs"};
    m.FeatureNames = m.FeatureIds;
    m.FeatureNames[5] = "AGL3";
    m.FeatureNames[6] = "RUNX1";
    m.FeatureTypes = {"Peaks", "Peaks", "Peaks", "Peaks", "Peaks", "Motifs", "Motifs", "Sum", "Sum"};
    m.Barcodes = {"AAACGAAAGACAATAC-1", "AAACGAAAGACACTTC-1", "AAACGAAAGACAGCGT-1",
                  "AAACGAAAGAGCAGTC-2", "AAACGAAAGATACCCG-2", "AAACGAAAGCATCCGG-2"};
    m.Counts = {
        {2, 0, 1, 0, 0, 4}, {0, 1, 0, 0, 3, 0},     {1, 1, 1, 1, 1, 1},    {0, 0, 0, 5, 0, 0},
        {0, 2, 0, 0, 0, 1}, {0.5, 1.5, 0, 2, 0, 1}, {1, 0, 0.25, 0, 0, 3},
    };
    std::vector<double> peaks(6, 0.0), motifs(6, 0.0);
    // Features 0 to 4 are peaks and 5 and 6 are motifs, each kind with its own total. Barcode 0
    // gets 2 + 0 + 1 + 0 + 0 = 3 for peaks and 0.5 + 1 = 1.5 for motifs.
    for (std::size_t b = 0; b < 6; ++b) {
        for (std::size_t f = 0; f < 5; ++f) {
            peaks[b] += m.Counts[f][b];
        }
        motifs[b] = m.Counts[5][b] + m.Counts[6][b];
    }
    m.Counts.push_back(peaks);
    m.Counts.push_back(motifs);

    fx.PeakContigs = {0, 0, 0, 1, 1};
    fx.PeakStarts = {101, 301, 801, 1, 201};
    fx.PeakEnds = {200, 450, 1000, 100, 300};
    fx.GeneAnnotations = {{"scaffold", fx.Scaffold},
                          {"refs", {0, 0, 1}},
                          {"starts", {50, 700, 10}},
                          {"ends", {400, 950, 90}},
                          {"names", {"GENEA", "GENEB", "GENEC"}},
                          {"ids", {"ENSG1", "ENSG2", "ENSG3"}},
                          {"strands", {1, -1, 0}}};
    // The id lists have one entry per gene or transcript, while the other lists have one entry per
    // table row and point into them by index. Row 2 has index 1 in both, so it belongs to ENSG2
    // and ENST2, at 700 to 950 on strand -1.
    fx.TranscriptAnnotations = {
        {"scaffold", fx.Scaffold}, {"geneIds", {"ENSG1", "ENSG2"}}, {"transcriptIds", {"ENST1", "ENST2"}},
        {"types", {0, 1, 0}},      {"geneIndices", {0, 0, 1}},      {"transcriptIndices", {0, 0, 1}},
        {"refs", {0, 0, 0}},       {"starts", {50, 300, 700}},      {"ends", {120, 400, 950}},
        {"strands", {1, 1, -1}}};

    NimbalFileBuilder b;
    b.AddRun("atac sample", "ATAC", std::nullopt, fx.Scaffold);
    // Works on a copy, as the reference is set to the scaffold's name whatever the caller chose.
    MatrixOptions mo = options.Matrix;
    mo.Reference = "GRCh38";
    b.AddMatrix(m, mo);
    b.AddPeakLocations("peaks", fx.Scaffold, fx.PeakContigs, fx.PeakStarts, fx.PeakEnds);
    b.AddAnnotations(false, "genes", fx.GeneAnnotations, "gene-hash", "GENCODE", "protein_coding");
    b.AddAnnotations(true, "transcripts", fx.TranscriptAnnotations, "transcript-hash", "GENCODE", "protein_coding");
    // Rows and columns are peak indices, and 0 means no link. Peaks 0 and 2 are linked in both
    // directions, while the link from 0 to 4 is stored only in row 0, so the matrix is not
    // symmetric.
    std::vector<std::vector<double>> scores(5, std::vector<double>(5, 0.0)), significance = scores;
    scores[0][2] = 0.8, significance[0][2] = 3.5;
    scores[0][4] = -0.4, significance[0][4] = 1.25;
    scores[2][0] = 0.8, significance[2][0] = 3.5;
    b.AddFeatureLinkage("peak linkage", scores, significance);
    fx.GraphClustering.Name = "ATAC Graph-based";
    fx.GraphClustering.Uuid = FixtureUuid(410);
    fx.GraphClustering.ParentUuid = mo.Uuid;
    fx.GraphClustering.Groups = {"Cluster 1", "Cluster 2"};
    fx.GraphClustering.Assignments = {0, 0, 1, 1, 0, 1};
    fx.GraphClustering.Colors = Palette(2);
    // ClusterScore stays unset, so the metadata lacks it and a reader has to fall back on its
    // default.
    fx.GraphClustering.ClusterType = "ATAC Graph-based";
    b.AddClustering(fx.GraphClustering);
    if (!options.FragmentsIndex.empty()) {
        b.AddFragmentsIndex("fragments", options.FragmentsIndex);
    }
    if (options.MotifZScores) {
        // The second motif is listed twice (its last row answers); the first
        // row holds a not-a-number and an infinite value.
        fx.MotifLabels = {"AGL3", "RUNX1", "RUNX1"};
        // A not-a-number value is unequal to itself, so comparing the first row with == fails even
        // when it was read back correctly. The row of nines shares its label with the last row and
        // shows up if a lookup stops at the first match.
        fx.MotifRows = {{0.5, -1.25, std::nan(""), 2.0, std::numeric_limits<double>::infinity(), 0.0},
                        {9, 9, 9, 9, 9, 9},
                        {1.5, 0.25, -0.75, 3.0, -2.0, 0.125}};
        b.AddCellDataTable("MotifZScore", fx.MotifLabels, fx.MotifRows);
    }
    b.EndSection(HeaderVersion(options.PipelineVersion));
    if (options.SavedSection) {
        AddSavedSection(b, SavedTrack("", m.Barcodes.size()));
    }
    b.WriteTo(path);
    return fx;
}

// Reuses the gene expression counts and adds an image, its tiles and settings, and barcode
// positions on it. The tiles, the settings and the projection all refer to the image by its UUID,
// while the projection's parent is the matrix.
SpatialFixture WriteSpatialDataset(const std::filesystem::path& path, const DatasetOptions& options) {
    SpatialFixture fx;
    fx.Path = path;
    fx.Matrix = GeneExpressionCounts();
    fx.ImageUuid = FixtureUuid(500);
    const std::size_t barcodes = fx.Matrix.Barcodes.size();

    NimbalFileBuilder b;
    b.AddRun("tissue section sample", options.RunType.empty() ? "SPATIAL" : options.RunType, std::nullopt,
             std::nullopt);
    b.AddMatrix(fx.Matrix, options.Matrix);
    // A stand-in image: the bytes are opaque to the dataset model.
    const std::vector<std::uint8_t> image = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4};
    b.AddSpatialImage("tissue_hires_image", fx.ImageUuid, {2000, 2000}, "png", image);
    // The tiles differ only in their last byte, which is enough to notice when the wrong one is
    // returned.
    fx.Tiles = {{"0/0_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 0}},
                {"1/0_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 1}},
                {"1/1_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 2}}};
    b.AddSpatialImageTiles("tissue tiles", fx.ImageUuid, "jpeg", {2000, 2000}, 254, 1, fx.Tiles);
    fx.ImageSettings = {{"brightness", 0.5}, {"contrast", 1.2}, {"visible", true}};
    b.AddSpatialImageSettings("tissue settings", fx.ImageUuid, fx.ImageSettings);

    fx.TissuePositions.Name = "Spatial";
    fx.TissuePositions.Uuid = FixtureUuid(510);
    fx.TissuePositions.ParentUuid = options.Matrix.Uuid;
    fx.TissuePositions.Dims = {2, static_cast<std::int64_t>(barcodes)};
    // Lays the ten barcodes out on a grid five wide. The integer i / 5 is taken before the
    // conversion, so it steps by whole rows: barcode 7 lies at 100 + 50 * 2 = 200 and 200 + 50 * 1
    // = 250.
    for (std::size_t i = 0; i < barcodes; ++i) {
        fx.TissuePositions.Data.push_back(100.0 + 50.0 * static_cast<double>(i % 5));
    }
    for (std::size_t i = 0; i < barcodes; ++i) {
        fx.TissuePositions.Data.push_back(200.0 + 50.0 * static_cast<double>(i / 5));
    }
    fx.TissuePositions.Type = 1;
    fx.TissuePositions.ParentImageUuid = fx.ImageUuid;
    fx.TissuePositions.MicronsPerPixel = 0.65;
    b.AddProjection(fx.TissuePositions);

    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (std::size_t r = 0; r < 3; ++r) {
        labels.push_back("row" + std::to_string(r));
        std::vector<double> row;
        for (std::size_t c = 0; c < barcodes; ++c) {
            // Each cell encodes its own position, row 2 and column 7 being 207, so a swapped or
            // shifted read shows at once. This stays unambiguous up to 100 barcodes.
            row.push_back(static_cast<double>(r * 100 + c));
        }
        rows.push_back(row);
    }
    b.AddCellDataTable("deconvolution", labels, rows);
    b.AddSpatialEnrichment(FixtureUuid(520), options.Matrix.Uuid, {"CD3E", "MS4A1"},
                           {"ENSG00000198851", "ENSG00000156738"}, {0.4, -0.1}, {0.001, 0.6}, {0.002, 0.6}, {41, 16},
                           {3.5, 1.0}, {6, 3});
    b.EndSection(HeaderVersion(options.PipelineVersion));
    if (options.SavedSection) {
        AddSavedSection(b, SavedTrack("", barcodes));
    }
    b.WriteTo(path);
    return fx;
}

} // namespace peltakit::testing
