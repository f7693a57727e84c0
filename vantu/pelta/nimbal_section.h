#pragma once

// The records of a dataset's first section as the analysis server reads them
// from the section object (the JSON of the section's index block). Each
// record keeps only the keys the analysis server needs; every other key is
// skipped. Every record reads from a JSON object (keys matched exactly, in
// any order, none twice) or from an array of its values in field order.

#include "vantu/pelta/pelta_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::pelta {

/// The assay type of a run.
enum class NimbalRunType { Gex = 0, Atac = 1, Spatial = 2, AtacGex = 3 };

struct NimbalRun {
    std::string Name;
    std::string Description;
    std::string Uuid;
    /// The assay type as text; empty when the key is missing.
    std::string Type;
    std::string FormatVersion;
    std::optional<PeltaBlock> Metadata;
    std::optional<PeltaBlock> Scaffold;

    /// "ATAC", "SPATIAL" and "ATAC-GEX" (exactly, case included) give their
    /// types; anything else, the empty text included, gives Gex.
    NimbalRunType get_type() const noexcept;
};

/// A feature-barcode matrix. No key is required: missing texts are empty,
/// missing counts and blocks absent.
struct NimbalFeatureBarcodeMatrix {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::string FormatVersion;
    std::string Reference;
    std::optional<std::int32_t> FeatureCount;
    std::optional<std::int32_t> BarcodeCount;
    std::optional<PeltaBlock> Metadata;
    std::optional<PeltaBlock> Barcodes;
    std::optional<PeltaBlock> FeatureIds;
    std::optional<PeltaBlock> FeatureNames;
    std::optional<PeltaBlock> FeatureTypeOffsets;
    std::optional<PeltaBlock> FeatureTypeIndices;
    std::optional<PeltaBlock> CSCValues;
    std::optional<PeltaBlock> CSCPointers;
    std::optional<PeltaBlock> CSCIndices;
    std::optional<PeltaBlock> CSRValues;
    std::optional<PeltaBlock> CSRPointers;
    std::optional<PeltaBlock> CSRIndices;
    std::optional<PeltaBlock> UMICounts;
    /// Names used before format version 2.0.0.
    std::optional<std::int32_t> GeneCount;
    std::optional<std::int32_t> CellCount;
    std::optional<PeltaBlock> Genes;
    std::optional<PeltaBlock> GeneNames;

    /// The declared number of features: from version 2.0.0 on FeatureCount
    /// when present, otherwise GeneCount when present, otherwise 0.
    /// @throws Error when FormatVersion is not a semantic version.
    std::int32_t get_feature_count() const;

    /// The declared number of barcodes: from version 2.0.0 on BarcodeCount,
    /// else CellCount, else 0; before 2.0.0 CellCount, else 0.
    /// @throws Error when FormatVersion is not a semantic version.
    std::int32_t get_barcode_count() const;

    /// Whether FormatVersion is at least 2.0.0 (a pre-release of 2.0.0 is older).
    /// @throws Error when FormatVersion is not a semantic version.
    bool is_version_2() const;
};

struct NimbalProjection {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::string FormatVersion;
    /// Shape of the stored coordinate matrix.
    std::vector<std::uint64_t> Dims;
    std::optional<PeltaBlock> Metadata;
    /// The coordinates (float64): every barcode's first coordinate, then
    /// every second one, and so on.
    std::optional<PeltaBlock> Matrix;
};

struct NimbalClustering {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::string FormatVersion;
    /// JSON document read as NimbalClusteringMetadata.
    std::optional<PeltaBlock> Metadata;
    /// int16 cluster label per barcode.
    std::optional<PeltaBlock> Assignments;
};

struct NimbalFeatureClass {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::string FormatVersion;
    bool UserSpecified = false;
    std::optional<PeltaBlock> TableOfContents;
    std::optional<PeltaBlock> Indices;
};

/// The JSON document of a clustering's Metadata block.
struct NimbalClusteringMetadata {
    std::string clusterType;
    std::vector<std::string> groups;

    /// Parses one whole document (only whitespace around it).
    /// @throws JsonError
    static NimbalClusteringMetadata from_json(std::string_view text);
};

/// The section object of a dataset's first section.
struct NimbalSection {
    std::string Uuid;
    std::string FormatVersion;
    std::vector<NimbalRun> Runs;
    std::vector<NimbalFeatureBarcodeMatrix> Matrices;
    std::vector<NimbalProjection> Projections;
    std::vector<NimbalClustering> Clusterings;
    /// Absent when the key is missing or null, which differs from [].
    std::optional<std::vector<NimbalFeatureClass>> FeatureClasses;

    /// Parses one whole document (only whitespace around it).
    /// @throws JsonError
    static NimbalSection from_json(std::string_view text);
};

} // namespace vantu::pelta
