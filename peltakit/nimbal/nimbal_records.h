#pragma once

/// The records of a Nimbal section: small JSON objects that name a dataset
/// object, give its identity and format version and point with block
/// descriptors to the blocks holding its arrays and metadata.
///
/// Every record lists its keys once in Bind (json_binder.h): they are the
/// field names, written in this order, read without regard to case with
/// unknown keys ignored. A block field holds no descriptor (std::nullopt,
/// null in JSON) when the record has no such array. List fields held as
/// std::optional tell an absent list (null) from an empty one ([]).

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/versions.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/scaffold.h"
#include "peltakit/peltaio/semantic_version.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal {

/// A block descriptor field: std::nullopt (null) when the record has no
/// such array.
using OptionalBlock = std::optional<peltaio::PeltaBlock>;

/// The head most records begin with: "Name", "Uuid", "FormatVersion",
/// "ParentUuid". A record derives from it and lists RecordHead::Bind where
/// the four keys stand among its own.
struct RecordHead {
    std::string Name;
    std::string Uuid;
    peltaio::SemanticVersion FormatVersion;
    std::string ParentUuid;

    friend bool operator==(const RecordHead&, const RecordHead&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Name", s.Name);
        b("Uuid", s.Uuid);
        b("FormatVersion", s.FormatVersion);
        b("ParentUuid", s.ParentUuid);
    }
};

/// A sequencing run: its metadata and binned genome scaffold.
struct NimbalRun {
    static constexpr std::string_view kJsonName = "NimbalRun";
    std::string Name;
    std::string Description;
    std::string Uuid;
    /// The run type; empty means "GEX" (GetRunType).
    std::string Type;
    peltaio::SemanticVersion FormatVersion;
    OptionalBlock Metadata;
    OptionalBlock Scaffold;

    /// Type, or "GEX" when it is empty.
    std::string GetRunType() const { return Type.empty() ? std::string("GEX") : Type; }

    friend bool operator==(const NimbalRun&, const NimbalRun&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Name", s.Name);
        b("Description", s.Description);
        b("Uuid", s.Uuid);
        b("Type", s.Type);
        b("FormatVersion", s.FormatVersion);
        b("Metadata", s.Metadata);
        b("Scaffold", s.Scaffold);
    }
};

/// The feature-barcode count matrix, stored by feature rows (CSR) and by
/// barcode columns (CSC), with its barcode and feature lists. The first four
/// keys are the layout of versions before 2.0.0; reading such a record
/// copies them onto the new fields (AfterRead).
struct NimbalFeatureBarcodeMatrix : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalFeatureBarcodeMatrix";
    std::int32_t GeneCount = 0;
    std::int32_t CellCount = 0;
    OptionalBlock Genes;
    OptionalBlock GeneNames;
    std::string Reference;
    std::int32_t FeatureCount = 0;
    std::int32_t BarcodeCount = 0;
    OptionalBlock Metadata;
    OptionalBlock Barcodes;
    OptionalBlock FeatureIds;
    OptionalBlock FeatureNames;
    OptionalBlock FeatureSecondaryNames;
    OptionalBlock FeatureTypeOffsets;
    OptionalBlock FeatureTypeIndices;
    OptionalBlock CSCValues;
    OptionalBlock CSCPointers;
    OptionalBlock CSCIndices;
    OptionalBlock CSRValues;
    OptionalBlock CSRPointers;
    OptionalBlock CSRIndices;
    OptionalBlock UMICounts;

    /// Below version 2.0.0: FeatureIds from Genes, FeatureNames from
    /// GeneNames, FeatureCount from GeneCount, BarcodeCount from CellCount.
    void AfterRead();

    friend bool operator==(const NimbalFeatureBarcodeMatrix&, const NimbalFeatureBarcodeMatrix&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("GeneCount", s.GeneCount);
        b("CellCount", s.CellCount);
        b("Genes", s.Genes);
        b("GeneNames", s.GeneNames);
        RecordHead::Bind(b, s);
        b("Reference", s.Reference);
        b("FeatureCount", s.FeatureCount);
        b("BarcodeCount", s.BarcodeCount);
        b("Metadata", s.Metadata);
        b("Barcodes", s.Barcodes);
        b("FeatureIds", s.FeatureIds);
        b("FeatureNames", s.FeatureNames);
        b("FeatureSecondaryNames", s.FeatureSecondaryNames);
        b("FeatureTypeOffsets", s.FeatureTypeOffsets);
        b("FeatureTypeIndices", s.FeatureTypeIndices);
        b("CSCValues", s.CSCValues);
        b("CSCPointers", s.CSCPointers);
        b("CSCIndices", s.CSCIndices);
        b("CSRValues", s.CSRValues);
        b("CSRPointers", s.CSRPointers);
        b("CSRIndices", s.CSRIndices);
        b("UMICounts", s.UMICounts);
    }
};

/// Feature and barcode indices into the base matrix, and the filter that
/// produced them.
struct NimbalFeatureBarcodeSubmatrix : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalFeatureBarcodeSubmatrix";
    OptionalBlock Metadata;
    OptionalBlock FeatureIndices;
    OptionalBlock BarcodeIndices;
    OptionalBlock FilterParams;

    friend bool operator==(const NimbalFeatureBarcodeSubmatrix&, const NimbalFeatureBarcodeSubmatrix&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("FeatureIndices", s.FeatureIndices);
        b("BarcodeIndices", s.BarcodeIndices);
        b("FilterParams", s.FilterParams);
    }
};

/// An analysis: its dimensionality-reduction parameters and initial grouping.
struct NimbalAnalysis : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalAnalysis";
    OptionalBlock Metadata;
    OptionalBlock DimRedParams;
    OptionalBlock InitialTrack;
    /// Flags stored in the record itself.
    std::optional<std::vector<bool>> InitialTrackVisibility;

    friend bool operator==(const NimbalAnalysis&, const NimbalAnalysis&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("DimRedParams", s.DimRedParams);
        b("InitialTrack", s.InitialTrack);
        b("InitialTrackVisibility", s.InitialTrackVisibility);
    }
};

/// Barcode coordinates (64-bit floats in the shape Dims) and the barcodes
/// without coordinates (32-bit unsigned indices).
struct NimbalProjection : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalProjection";
    OptionalBlock Metadata;
    std::optional<std::vector<std::int64_t>> Dims;
    OptionalBlock Matrix;
    OptionalBlock Nulls;
    std::int64_t Type = 0;
    /// The spatial image the projection belongs to, or empty.
    std::string ParentImageUuid;
    double MicronsPerPixel = 0;

    friend bool operator==(const NimbalProjection&, const NimbalProjection&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Dims", s.Dims);
        b("Matrix", s.Matrix);
        b("Nulls", s.Nulls);
        b("Type", s.Type);
        b("ParentImageUuid", s.ParentImageUuid);
        b("MicronsPerPixel", s.MicronsPerPixel);
    }
};

/// A clustering: metadata object (groups, colours, score, type, hash) and
/// one 16-bit group index per barcode.
struct NimbalClustering : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalClustering";
    OptionalBlock Metadata;
    OptionalBlock Assignments;

    friend bool operator==(const NimbalClustering&, const NimbalClustering&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Assignments", s.Assignments);
    }
};

/// A user track of barcodes: metadata object and one 16-bit group index per
/// barcode.
struct NimbalCellTrack : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalCellTrack";
    std::string OverrideUuid;
    OptionalBlock Metadata;
    OptionalBlock Values;

    friend bool operator==(const NimbalCellTrack&, const NimbalCellTrack&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("OverrideUuid", s.OverrideUuid);
        b("Metadata", s.Metadata);
        b("Values", s.Values);
    }
};

/// A feature track: its metadata and values.
struct NimbalGeneTrack : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalGeneTrack";
    OptionalBlock Metadata;
    OptionalBlock Values;

    friend bool operator==(const NimbalGeneTrack&, const NimbalGeneTrack&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Values", s.Values);
    }
};

/// The records of the head, "Metadata" and "Contents"; each derives from it
/// with its own name.
struct MetadataContentsRecord : RecordHead {
    OptionalBlock Metadata;
    OptionalBlock Contents;

    friend bool operator==(const MetadataContentsRecord&, const MetadataContentsRecord&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Contents", s.Contents);
    }
};

/// A metrics table: metadata and contents (a JSON object).
struct NimbalMetrics : MetadataContentsRecord {
    static constexpr std::string_view kJsonName = "NimbalMetrics";
    friend bool operator==(const NimbalMetrics&, const NimbalMetrics&) = default;
};
/// A gene list ("Contents": GeneList JSON).
struct NimbalGeneList : MetadataContentsRecord {
    static constexpr std::string_view kJsonName = "NimbalGeneList";
    friend bool operator==(const NimbalGeneList&, const NimbalGeneList&) = default;
};
/// A boolean barcode filter ("Contents": BoolFilter JSON).
struct NimbalBoolFilter : MetadataContentsRecord {
    static constexpr std::string_view kJsonName = "NimbalBoolFilter";
    friend bool operator==(const NimbalBoolFilter&, const NimbalBoolFilter&) = default;
};
/// Display settings of the image named by ParentUuid ("Contents": a JSON
/// object).
struct NimbalSpatialImageSettings : MetadataContentsRecord {
    static constexpr std::string_view kJsonName = "NimbalSpatialImageSettings";
    friend bool operator==(const NimbalSpatialImageSettings&, const NimbalSpatialImageSettings&) = default;
};

/// A stored differential-expression result: metadata (with the assignment
/// hash of its grouping), the grouping, the feature order and the
/// per-group statistics.
struct NimbalDiffExp : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalDiffExp";
    OptionalBlock Metadata;
    OptionalBlock Assignments;
    OptionalBlock GeneIndices;
    OptionalBlock UMIAverages;
    OptionalBlock Log2FoldChanges;
    OptionalBlock PValues;

    friend bool operator==(const NimbalDiffExp&, const NimbalDiffExp&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Assignments", s.Assignments);
        b("GeneIndices", s.GeneIndices);
        b("UMIAverages", s.UMIAverages);
        b("Log2FoldChanges", s.Log2FoldChanges);
        b("PValues", s.PValues);
    }
};

/// A label class over features (or, as NimbalBarcodeClass, over barcodes):
/// labels and offsets as JSON text, the flat index list as 64-bit integers.
struct NimbalFeatureClass : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalFeatureClass";
    bool UserSpecified = false;
    OptionalBlock TableOfContents;
    OptionalBlock Indices;

    friend bool operator==(const NimbalFeatureClass&, const NimbalFeatureClass&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("UserSpecified", s.UserSpecified);
        b("TableOfContents", s.TableOfContents);
        b("Indices", s.Indices);
    }
};

/// The same as NimbalFeatureClass, over barcodes.
struct NimbalBarcodeClass : NimbalFeatureClass {
    static constexpr std::string_view kJsonName = "NimbalBarcodeClass";
    friend bool operator==(const NimbalBarcodeClass&, const NimbalBarcodeClass&) = default;
};

/// Peaks as contig index, start and end per peak, on an inline scaffold.
struct NimbalPeakLocations : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalPeakLocations";
    /// A scaffold object stored in the record itself (not a block).
    std::optional<peltaio::Scaffold> Scaffold;
    OptionalBlock ContigId;
    OptionalBlock Start;
    OptionalBlock End;

    friend bool operator==(const NimbalPeakLocations&, const NimbalPeakLocations&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Scaffold", s.Scaffold);
        b("ContigId", s.ContigId);
        b("Start", s.Start);
        b("End", s.End);
    }
};

/// The gzip-compressed tabix index of the fragments file.
struct NimbalFragmentsIndex : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalFragmentsIndex";
    OptionalBlock Data;

    friend bool operator==(const NimbalFragmentsIndex&, const NimbalFragmentsIndex&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Data", s.Data);
    }
};

/// A gene annotation table.
struct PeltaGeneAnnotations : RecordHead {
    static constexpr std::string_view kJsonName = "PeltaGeneAnnotations";
    std::string Hash;
    std::string Source;
    std::string Filter;
    OptionalBlock Contents;

    friend bool operator==(const PeltaGeneAnnotations&, const PeltaGeneAnnotations&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Hash", s.Hash);
        b("Source", s.Source);
        b("Filter", s.Filter);
        b("Contents", s.Contents);
    }
};

/// A transcript annotation table; the same keys as PeltaGeneAnnotations.
struct PeltaTranscriptAnnotations : PeltaGeneAnnotations {
    static constexpr std::string_view kJsonName = "PeltaTranscriptAnnotations";
    friend bool operator==(const PeltaTranscriptAnnotations&, const PeltaTranscriptAnnotations&) = default;
};

/// A table: dimensions, row labels and values ("Dims"[0] rows of "Dims"[1]).
struct NimbalCellDataTable : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalCellDataTable";
    OptionalBlock Metadata;
    std::optional<std::vector<std::int64_t>> Dims;
    OptionalBlock Labels;
    OptionalBlock Matrix;

    friend bool operator==(const NimbalCellDataTable&, const NimbalCellDataTable&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Dims", s.Dims);
        b("Labels", s.Labels);
        b("Matrix", s.Matrix);
    }
};

/// A tissue image stored in the file ("ImageData") or named by path.
struct NimbalSpatialImage : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalSpatialImage";
    OptionalBlock Metadata;
    std::optional<std::vector<std::int64_t>> Dims;
    std::string Format;
    OptionalBlock ImageData;
    std::string ImagePath;
    std::string Checksum;
    std::int64_t Channel = 0;
    std::string Type;

    /// Type, or "brightfield" when it is empty.
    std::string GetImageType() const { return Type.empty() ? std::string("brightfield") : Type; }

    friend bool operator==(const NimbalSpatialImage&, const NimbalSpatialImage&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Dims", s.Dims);
        b("Format", s.Format);
        b("ImageData", s.ImageData);
        b("ImagePath", s.ImagePath);
        b("Checksum", s.Checksum);
        b("Channel", s.Channel);
        b("Type", s.Type);
    }
};

/// The tile pyramid of an image: tile path to the block of its encoded tile.
struct NimbalSpatialImageTiles : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalSpatialImageTiles";
    OptionalBlock Metadata;
    std::string Format;
    std::optional<std::vector<std::int64_t>> Dims;
    std::int64_t TileSize = 0;
    std::optional<std::map<std::string, peltaio::PeltaBlock>> Tiles;
    std::int64_t TileOverlap = 0;
    std::string TilesPath;

    friend bool operator==(const NimbalSpatialImageTiles&, const NimbalSpatialImageTiles&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Format", s.Format);
        b("Dims", s.Dims);
        b("TileSize", s.TileSize);
        b("Tiles", s.Tiles);
        b("TileOverlap", s.TileOverlap);
        b("TilesPath", s.TilesPath);
    }
};

/// Per-feature spatial enrichment statistics. Has no "Name".
struct NimbalSpatialEnrichment {
    static constexpr std::string_view kJsonName = "NimbalSpatialEnrichment";
    std::string Uuid;
    std::string ParentUuid;
    peltaio::SemanticVersion FormatVersion;
    OptionalBlock Metadata;
    OptionalBlock FeatureNames;
    OptionalBlock FeatureIds;
    OptionalBlock I;
    OptionalBlock P;
    OptionalBlock AdjustedP;
    OptionalBlock UMICountsPerFeature;
    OptionalBlock MNACountsPerFeature;
    OptionalBlock BarcodesPerFeature;

    friend bool operator==(const NimbalSpatialEnrichment&, const NimbalSpatialEnrichment&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("Uuid", s.Uuid);
        b("ParentUuid", s.ParentUuid);
        b("FormatVersion", s.FormatVersion);
        b("Metadata", s.Metadata);
        b("FeatureNames", s.FeatureNames);
        b("FeatureIds", s.FeatureIds);
        b("I", s.I);
        b("P", s.P);
        b("AdjustedP", s.AdjustedP);
        b("UMICountsPerFeature", s.UMICountsPerFeature);
        b("MNACountsPerFeature", s.MNACountsPerFeature);
        b("BarcodesPerFeature", s.BarcodesPerFeature);
    }
};

/// A feature-by-feature linkage matrix in compressed-row form.
struct NimbalFeatureLinkage : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalFeatureLinkage";
    std::int64_t FeatureCount = 0;
    OptionalBlock Metadata;
    OptionalBlock CSRScores;
    OptionalBlock CSRSignificances;
    OptionalBlock CSRPointers;
    OptionalBlock CSRIndices;

    friend bool operator==(const NimbalFeatureLinkage&, const NimbalFeatureLinkage&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("FeatureCount", s.FeatureCount);
        b("Metadata", s.Metadata);
        b("CSRScores", s.CSRScores);
        b("CSRSignificances", s.CSRSignificances);
        b("CSRPointers", s.CSRPointers);
        b("CSRIndices", s.CSRIndices);
    }
};

/// A linked immune-repertoire file and its sampled checksum.
struct NimbalClonotypeFile : RecordHead {
    static constexpr std::string_view kJsonName = "NimbalClonotypeFile";
    OptionalBlock Metadata;
    /// Absolute path of the linked file.
    std::string Filename;
    /// Its sampled checksum, 32 hexadecimal digits; empty until UpdateChecksum.
    std::string Checksum;

    /// Stores the sampled checksum of Filename into Checksum.
    /// @throws FileChecksumIncalculable (Path = Filename); Checksum is then
    /// unchanged.
    void UpdateChecksum();
    /// Succeeds when the sampled checksum of `path` equals Checksum.
    /// @throws FileChecksumIncalculable, or FileChecksumMismatch (Expected =
    /// Checksum, Actual = the computed value).
    void VerifyChecksumAtPath(const std::string& path) const;

    friend bool operator==(const NimbalClonotypeFile&, const NimbalClonotypeFile&) = default;
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        RecordHead::Bind(b, s);
        b("Metadata", s.Metadata);
        b("Filename", s.Filename);
        b("Checksum", s.Checksum);
    }
};

// Constructors of the records the save path makes: "Name", a fresh version 4
// "Uuid" and "FormatVersion" from versions.h; every other field empty.
NimbalFeatureBarcodeSubmatrix NewNimbalFeatureBarcodeSubmatrix(std::string name);
NimbalAnalysis NewNimbalAnalysis(std::string name);
NimbalProjection NewNimbalProjection(std::string name);
NimbalClustering NewNimbalClustering(std::string name);
NimbalCellTrack NewNimbalCellTrack(std::string name);
NimbalGeneList NewNimbalGeneList(std::string name);
NimbalBoolFilter NewNimbalBoolFilter(std::string name);
/// "ParentUuid" is `image_uuid`.
NimbalSpatialImageSettings NewNimbalSpatialImageSettings(std::string name, std::string image_uuid);
/// "Filename" is `absolute_path`; "Checksum" stays empty until UpdateChecksum.
NimbalClonotypeFile NewNimbalClonotypeFile(std::string name, std::string absolute_path);

} // namespace peltakit::nimbal
