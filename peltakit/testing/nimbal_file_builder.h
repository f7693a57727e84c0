#pragma once

/// Nimbal files for tests, one record at a time, written byte by byte on top
/// of PeltaFileBuilder: every record is built here as JSON from the block
/// descriptors the builder returns, independently of the dataset model's own
/// records and codecs, so that the two cannot share a fault.
///
/// NimbalFileBuilder: each Add* call writes the record's blocks into the
/// current section and appends the record to the section object's list; it
/// returns the record (a copy) so a test can change it and put it back with
/// Replace, or break it on purpose. The ready-made datasets built with it are
/// in nimbal_fixtures.h.
///
/// Files are signed with TestSigningKey() (the development key).

#include "peltakit/testing/pelta_file_builder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::testing {

using nlohmann::ordered_json;

/// A deterministic version 4 UUID for fixture number `n`:
/// "00000000-0000-4000-8000-<n as 12 hexadecimal digits>".
std::string FixtureUuid(std::uint64_t n);

/// The assignment hash of a 16-bit group list: SHA-1 of its self-describing
/// stream with list type number 65, as the pipeline stores it.
std::string AssignmentHash16(const std::vector<std::int16_t>& assignments);

/// A count matrix given densely: Counts[f][b] is feature f at barcode b.
struct CountMatrix {
    std::vector<std::string> FeatureIds;
    std::vector<std::string> FeatureNames;
    /// Per feature, its type ("Gene Expression", "Antibody Capture",
    /// "Peaks", "Motifs", "Sum", ...). The stored label class lists the types
    /// in order of first appearance.
    std::vector<std::string> FeatureTypes;
    /// Empty: the matrix has no "FeatureSecondaryNames".
    std::vector<std::string> FeatureSecondaryNames;
    std::vector<std::string> Barcodes;
    std::vector<std::vector<double>> Counts;

    std::int64_t NumFeatures() const { return static_cast<std::int64_t>(FeatureIds.size()); }
    std::int64_t NumBarcodes() const { return static_cast<std::int64_t>(Barcodes.size()); }
    /// Compressed-row form: pointers (F + 1), barcode indices, values.
    void Csr(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
             std::vector<double>& values) const;
    /// Compressed-column form: pointers (B + 1), feature indices, values.
    void Csc(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
             std::vector<double>& values) const;
    /// Per barcode, the sum of every row (what a full column scan gives).
    std::vector<double> ColumnSums() const;
    /// Per barcode, the sum of the rows whose type is not "Sum".
    std::vector<double> ColumnSumsWithoutTypeSums() const;
    /// Per barcode, the sum of the "Sum" rows whose id is not "type_sum_Motifs".
    std::vector<double> TypeSumTotals() const;
    /// Per feature, the number of barcodes with a non-zero value.
    std::vector<std::int64_t> NonZeroCounts() const;
    /// The label class of the types: labels, offsets and flat index list.
    void TypeLabelClass(std::vector<std::string>& labels, std::vector<std::int64_t>& offsets,
                        std::vector<std::int64_t>& indices) const;
};

/// How AddMatrix stores a matrix.
struct MatrixOptions {
    std::string Name = "matrix";
    std::string Uuid = FixtureUuid(100);
    std::string ParentUuid;
    std::string Reference = "GRCh38";
    /// The record's "FormatVersion".
    std::string FormatVersion = "2.0.0";
    /// Only the layout of versions before 2.0.0: "GeneCount", "CellCount",
    /// "Genes", "GeneNames" (with FormatVersion below 2.0.0 readers lift
    /// them onto the new fields).
    bool OldLayout = false;
    bool Csr = true;
    bool Csc = true;
    /// Write "UMICounts"; which totals it holds is `UmiTotals`.
    bool UmiCounts = true;
    enum class Totals { WithoutTypeSums, AllRows };
    Totals UmiTotals = Totals::WithoutTypeSums;
    /// Write "FeatureTypeOffsets" and "FeatureTypeIndices".
    bool FeatureTypes = true;
    /// Encoding of the value, index and CSC pointer blocks that are read by
    /// element range (raw or BGZF; gzip makes range reads fail).
    Compression RangeCompression = Compression::Bgzf;
    /// Encoding of the whole-read lists (texts, row pointers, type indices).
    Compression ListCompression = Compression::Gzip;
};

/// A grouping for AddClustering and AddCellTrack.
struct TrackData {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::vector<std::string> Groups;
    std::vector<std::int16_t> Assignments;
    /// Colours written into the metadata; numbers, so floats can be tested.
    ordered_json Colors = ordered_json::array();
    /// Left out of the metadata when unset (readers then use "kmeans"/0).
    std::optional<std::string> ClusterType;
    std::optional<double> ClusterScore;
    /// Cell tracks only.
    std::string OverrideUuid;
    std::string FormatVersion = "1.0.0";
};

/// A projection for AddProjection: Dims[0] rows of Dims[1] values.
struct ProjectionData {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::vector<std::int64_t> Dims;
    std::vector<double> Data;
    /// Written as "Nulls" only when non-empty.
    std::vector<std::uint32_t> Nulls;
    std::int64_t Type = 0;
    std::string ParentImageUuid;
    double MicronsPerPixel = 0;
    std::string FormatVersion = "4.1.0";
};

/// A differential-expression result: per group, one value per feature of
/// GeneIndices (stored group after group).
struct DiffExpData {
    std::string Name;
    std::string Uuid;
    std::string ParentUuid;
    std::vector<std::int16_t> Assignments;
    std::vector<std::int64_t> GeneIndices;
    std::vector<double> UmiAverages;
    std::vector<double> Log2FoldChanges;
    std::vector<double> PValues;
    /// Stored as the metadata object; "assignmentHash" is added.
    ordered_json Metadata = ordered_json::object();
};

/// Builds a Nimbal file section by section. Section 0 is begun by the
/// constructor; EndSection finishes the current one, BeginSection starts the
/// next (a saved state section).
class NimbalFileBuilder {
public:
    explicit NimbalFileBuilder(const std::string& section_uuid = FixtureUuid(1));

    PeltaFileBuilder& Pelta() noexcept { return my_pelta; }
    /// The section object being built: "Uuid", "FormatVersion" and every
    /// record list (all 25, [] when empty).
    ordered_json& Section() noexcept { return my_section; }

    /// Starts the next section with an empty section object.
    void BeginSection(const std::string& section_uuid);
    /// Finishes the current section with `options` (header version, chain
    /// offset, signature).
    SectionLayout EndSection(const SectionOptions& options = {});
    /// Finishes the current section if one is open, then writes the file.
    void WriteTo(const std::filesystem::path& path);

    // Block helpers: descriptors of new blocks in the current section.
    ordered_json Strings(const std::vector<std::string>& strings, Compression compression = Compression::Gzip);
    ordered_json JsonText(const ordered_json& value, Compression compression = Compression::Gzip);
    ordered_json JsonObject(const ordered_json& value, Compression compression = Compression::Gzip);
    ordered_json RawBytes(const std::vector<std::uint8_t>& bytes, Compression compression = Compression::Raw);
    template <class T_>
    ordered_json Array(const std::vector<T_>& values, std::int64_t kind, Compression compression) {
        return my_pelta.AddArray<T_>(values, kind, compression);
    }

    /// Appends `record` to the section's list `list` ("Runs", ...).
    void Append(const std::string& list, const ordered_json& record);
    /// Replaces the record at `index` of `list`.
    void Replace(const std::string& list, std::size_t index, const ordered_json& record);

    // Records. Each returns the record as appended.
    /// A run; "Metadata" (JSON text) and "Scaffold" (JSON text) when given.
    ordered_json AddRun(const std::string& name, const std::string& type, const std::optional<ordered_json>& metadata,
                        const std::optional<ordered_json>& scaffold, const std::string& uuid = FixtureUuid(10));
    ordered_json AddMatrix(const CountMatrix& matrix, const MatrixOptions& options = {});
    ordered_json AddClustering(const TrackData& data);
    ordered_json AddCellTrack(const TrackData& data);
    ordered_json AddProjection(const ProjectionData& data);
    /// An analysis with its parameters (JSON text) and, when given, its
    /// initial track (JSON text) and visibility flags.
    ordered_json AddAnalysis(const std::string& name, const std::string& uuid, const std::string& parent_uuid,
                             const ordered_json& dim_red_params, const std::optional<ordered_json>& initial_track,
                             const std::optional<std::vector<bool>>& visibility);
    ordered_json AddSubmatrix(const std::string& name, const std::string& uuid, const std::string& parent_uuid,
                              const std::vector<std::int64_t>& feature_indices,
                              const std::vector<std::int64_t>& barcode_indices, const ordered_json& filter_params);
    ordered_json AddDiffExp(const DiffExpData& data);
    /// A feature class (list "FeatureClasses") or, with `barcodes`, a barcode
    /// class ("BarcodeClasses"): labels and offsets as JSON text, indices as
    /// 64-bit integers.
    ordered_json AddLabelClass(bool barcodes, const std::string& name, const std::string& uuid,
                               const std::vector<std::string>& labels, const std::vector<std::int64_t>& offsets,
                               const std::vector<std::int64_t>& indices, bool user_specified = false);
    /// Peaks on the inline `scaffold`: contig index, start and end (32-bit
    /// unsigned, raw).
    ordered_json AddPeakLocations(const std::string& name, const ordered_json& scaffold,
                                  const std::vector<std::uint32_t>& contig_ids,
                                  const std::vector<std::uint32_t>& starts, const std::vector<std::uint32_t>& ends);
    /// A gene ("GeneAnnotations") or transcript ("TranscriptAnnotations")
    /// table stored as JSON bytes.
    ordered_json AddAnnotations(bool transcripts, const std::string& name, const ordered_json& contents,
                                const std::string& hash, const std::string& source, const std::string& filter);
    /// The fragments file's tabix index, as stored bytes.
    ordered_json AddFragmentsIndex(const std::string& name, const std::vector<std::uint8_t>& tabix_index);
    ordered_json AddMetrics(const std::string& name, const ordered_json& contents);
    ordered_json AddGeneList(const std::string& name, const std::string& uuid, const ordered_json& contents);
    /// A filter stored as the given JSON text (kept byte for byte).
    ordered_json AddBoolFilter(const std::string& name, const std::string& uuid, const std::string& contents_text);
    /// A table of `rows` (Dims [rows, columns]) with row labels; "Matrix" in
    /// `compression` (raw or BGZF for row reads).
    ordered_json AddCellDataTable(const std::string& name, const std::vector<std::string>& labels,
                                  const std::vector<std::vector<double>>& rows,
                                  Compression compression = Compression::Bgzf);
    /// An image stored in the file (bytes, kind 28) when `image_path` is empty.
    ordered_json AddSpatialImage(const std::string& name, const std::string& uuid,
                                 const std::vector<std::int64_t>& dims, const std::string& format,
                                 const std::vector<std::uint8_t>& image, const std::string& image_path = "",
                                 const std::string& type = "");
    /// A tile pyramid: tile path to encoded tile bytes (kind 28, raw).
    ordered_json AddSpatialImageTiles(const std::string& name, const std::string& parent_uuid,
                                      const std::string& format, const std::vector<std::int64_t>& dims,
                                      std::int64_t tile_size, std::int64_t tile_overlap,
                                      const std::map<std::string, std::vector<std::uint8_t>>& tiles);
    ordered_json AddSpatialImageSettings(const std::string& name, const std::string& image_uuid,
                                         const ordered_json& settings);
    /// Per-feature statistics; every list has one entry per feature name.
    ordered_json AddSpatialEnrichment(const std::string& uuid, const std::string& parent_uuid,
                                      const std::vector<std::string>& names, const std::vector<std::string>& ids,
                                      const std::vector<double>& i, const std::vector<double>& p,
                                      const std::vector<double>& adjusted_p, const std::vector<std::int64_t>& umis,
                                      const std::vector<double>& mnas, const std::vector<std::int64_t>& barcodes);
    /// A feature-by-feature linkage matrix given densely (0 = no link);
    /// significances parallel to scores. Range-read blocks in BGZF.
    ordered_json AddFeatureLinkage(const std::string& name, const std::vector<std::vector<double>>& scores,
                                   const std::vector<std::vector<double>>& significances);
    ordered_json AddClonotypeFile(const std::string& name, const std::string& filename, const std::string& checksum);

private:
    ordered_json Head(const std::string& name, const std::string& uuid, const std::string& format_version,
                      const std::string& parent_uuid) const;

    PeltaFileBuilder my_pelta;
    ordered_json my_section;
    bool my_open = false;
};

/// A new section object with all 25 record lists empty.
ordered_json EmptyNimbalSection(const std::string& uuid, const std::string& format_version = "6.3.0");

} // namespace peltakit::testing
