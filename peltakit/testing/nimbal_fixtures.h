#pragma once

/// Small but complete ready-made Nimbal datasets for tests, written with
/// NimbalFileBuilder: gene-expression, chromatin-accessibility and spatial
/// datasets with known contents (returned next to the path), in current and
/// older format versions.
///
///     testsupport::TempDir dir;
///     const GeneExpressionFixture gex = WriteGeneExpressionDataset(dir / "gex.nimbal");
///     auto reader = nimbal::NewNimbalReader(gex.Path, TestSigningKey());
///     // gex.Matrix.Counts[f][b] is what feature f holds for barcode b.
///
/// Files are signed with TestSigningKey() (the development key).

#include "peltakit/testing/nimbal_file_builder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace peltakit::testing {

/// The binned scaffold JSON used by the chromatin fixtures: chr1 (1..1000,
/// bins of 100) and chr2 (1..500, bins of 100).
ordered_json FixtureScaffold();

/// The counts behind the gene-expression fixture: 7 features (four genes,
/// one antibody, two per-type sums "type_sum_Gene Expression" and
/// "type_sum_Antibody Capture"; names CD3E and cd3e collide when
/// lower-cased) by 10 barcodes of GEM groups 1 and 2.
CountMatrix GeneExpressionCounts();

/// Options of the ready-made datasets.
struct DatasetOptions {
    /// "version" of header 0 (the pipeline file version; 3.0.2 selects the
    /// type-sum totals).
    std::string PipelineVersion = "6.3.0";
    MatrixOptions Matrix;
    /// Add a second (saved) section holding one user cell track.
    bool SavedSection = false;
    /// "Type" of the run; empty takes each dataset's own ("SPATIAL" for the
    /// spatial dataset; the others keep theirs).
    std::string RunType;
    /// Chromatin datasets only: the tabix index of their fragments file,
    /// stored as the fragments-index record when non-empty.
    std::vector<std::uint8_t> FragmentsIndex;
    /// Chromatin datasets only: add the per-barcode motif z-score table
    /// ("MotifZScore", one row per motif).
    bool MotifZScores = false;
};

/// What a gene-expression dataset holds, for the expectations of tests.
struct GeneExpressionFixture {
    std::filesystem::path Path;
    CountMatrix Matrix;
    std::string MatrixUuid;
    std::string AnalysisUuid;
    /// Graph-based ("graphclust") and k-means (k = 2, 3) clusterings.
    TrackData GraphClustering;
    std::vector<TrackData> KMeansClusterings;
    /// t-SNE and UMAP projections (2 × barcodes, x then y).
    ProjectionData Tsne;
    ProjectionData Umap;
    /// The analysis's submatrix: its feature and barcode indices.
    std::vector<std::int64_t> SubmatrixFeatures;
    std::vector<std::int64_t> SubmatrixBarcodes;
    DiffExpData DiffExp;
    /// The user track of the saved section (when DatasetOptions.SavedSection).
    std::optional<TrackData> SavedTrack;
};

/// Writes the gene-expression dataset: a run, the matrix, an analysis with
/// parameters, initial track and a submatrix, graph-based and k-means
/// clusterings, t-SNE and UMAP projections, a stored differential-expression
/// result, metrics, a gene list, a boolean filter, a feature class and a
/// barcode class.
GeneExpressionFixture WriteGeneExpressionDataset(const std::filesystem::path& path, const DatasetOptions& options = {});

/// What a chromatin-accessibility dataset holds.
struct ChromatinFixture {
    std::filesystem::path Path;
    /// 5 peaks, 2 motifs, "type_sum_Peaks" and "type_sum_Motifs" by 6
    /// barcodes.
    CountMatrix Matrix;
    ordered_json Scaffold;
    std::vector<std::uint32_t> PeakContigs, PeakStarts, PeakEnds;
    ordered_json GeneAnnotations;
    ordered_json TranscriptAnnotations;
    TrackData GraphClustering;
    /// The z-score table (DatasetOptions.MotifZScores): row labels and rows
    /// of one value per barcode.
    std::vector<std::string> MotifLabels;
    std::vector<std::vector<double>> MotifRows;
};

/// Writes an "ATAC" run with its scaffold block, the peak matrix, peak
/// locations, gene and transcript annotations, a feature linkage matrix over
/// the peaks and an "ATAC Graph-based" clustering.
ChromatinFixture WriteChromatinDataset(const std::filesystem::path& path, const DatasetOptions& options = {});

/// What a spatial dataset holds.
struct SpatialFixture {
    std::filesystem::path Path;
    CountMatrix Matrix;
    std::string ImageUuid;
    /// Tissue positions: a 2 × barcodes projection on the image.
    ProjectionData TissuePositions;
    std::map<std::string, std::vector<std::uint8_t>> Tiles;
    ordered_json ImageSettings;
};

/// Writes a spatial gene-expression dataset: the gene-expression matrix, a
/// tissue image with its tile pyramid and display settings, the tissue
/// positions projection, a cell data table and spatial enrichment.
SpatialFixture WriteSpatialDataset(const std::filesystem::path& path, const DatasetOptions& options = {});

} // namespace peltakit::testing
