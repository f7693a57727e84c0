#include "peltakit/testing/nimbal_fixtures.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace peltakit::testing {

namespace {

// Block kind codes, as stored.
constexpr std::int64_t kInt16 = 4;
constexpr std::int64_t kInt64 = 6;
constexpr std::int64_t kUint32 = 10;
constexpr std::int64_t kFloat64 = 14;
constexpr std::int64_t kJsonRecord = 25;
constexpr std::int64_t kJsonObject = 27;
constexpr std::int64_t kBytes = 28;

const char* const kListNames[] = {
    "Runs",           "Matrices",          "Submatrices",     "Analyses",          "Projections",
    "Clusterings",    "CellTracks",        "GeneTracks",      "Metrics",           "GeneLists",
    "DiffExps",       "FeatureClasses",    "BarcodeClasses",  "PeakLocations",     "FragmentsIndex",
    "GeneAnnotations", "TranscriptAnnotations", "CellDataTables", "BoolFilters",   "SpatialImages",
    "SpatialImageTiles", "SpatialImageSettings", "SpatialEnrichments", "FeatureLinkages", "ClonotypeFiles",
};

void PutUnsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    std::vector<std::uint8_t> be;
    for (; v != 0; v >>= 8) {
        be.insert(be.begin(), static_cast<std::uint8_t>(v));
    }
    out.push_back(static_cast<std::uint8_t>(256 - be.size()));
    out.insert(out.end(), be.begin(), be.end());
}

void PutSigned(std::vector<std::uint8_t>& out, std::int64_t v) {
    PutUnsigned(out, v >= 0 ? static_cast<std::uint64_t>(v) * 2 : static_cast<std::uint64_t>(-(v + 1)) * 2 + 1);
}

std::vector<double> Flatten(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

std::string FixtureUuid(std::uint64_t n) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    return text;
}

std::string AssignmentHash16(const std::vector<std::int16_t>& assignments) {
    std::vector<std::uint8_t> stream = {0x0c, 0xff, 0x81, 0x02, 0x01, 0x02, 0xff, 0x82, 0x00, 0x01, 0x04, 0x00, 0x00};
    std::vector<std::uint8_t> body = {0xff, 0x82, 0x00};
    PutUnsigned(body, assignments.size());
    for (std::int16_t a : assignments) {
        PutSigned(body, a);
    }
    PutUnsigned(stream, body.size());
    stream.insert(stream.end(), body.begin(), body.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stream.data(), stream.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// ---- CountMatrix ----

void CountMatrix::Csr(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
                      std::vector<double>& values) const {
    pointers.assign(1, 0);
    indices.clear();
    values.clear();
    for (const auto& row : Counts) {
        for (std::size_t b = 0; b < row.size(); ++b) {
            if (row[b] != 0) {
                indices.push_back(static_cast<std::int64_t>(b));
                values.push_back(row[b]);
            }
        }
        pointers.push_back(static_cast<std::int64_t>(values.size()));
    }
}

void CountMatrix::Csc(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
                      std::vector<double>& values) const {
    pointers.assign(1, 0);
    indices.clear();
    values.clear();
    for (std::size_t b = 0; b < Barcodes.size(); ++b) {
        for (std::size_t f = 0; f < Counts.size(); ++f) {
            if (Counts[f][b] != 0) {
                indices.push_back(static_cast<std::int64_t>(f));
                values.push_back(Counts[f][b]);
            }
        }
        pointers.push_back(static_cast<std::int64_t>(values.size()));
    }
}

std::vector<double> CountMatrix::ColumnSums() const {
    std::vector<double> sums(Barcodes.size(), 0.0);
    for (const auto& row : Counts) {
        for (std::size_t b = 0; b < sums.size(); ++b) {
            sums[b] += row[b];
        }
    }
    return sums;
}

std::vector<double> CountMatrix::ColumnSumsWithoutTypeSums() const {
    std::vector<double> sums(Barcodes.size(), 0.0);
    for (std::size_t f = 0; f < Counts.size(); ++f) {
        if (FeatureTypes[f] == "Sum") {
            continue;
        }
        for (std::size_t b = 0; b < sums.size(); ++b) {
            sums[b] += Counts[f][b];
        }
    }
    return sums;
}

std::vector<double> CountMatrix::TypeSumTotals() const {
    std::vector<double> sums(Barcodes.size(), 0.0);
    for (std::size_t f = 0; f < Counts.size(); ++f) {
        if (FeatureTypes[f] != "Sum" || FeatureIds[f] == "type_sum_Motifs") {
            continue;
        }
        for (std::size_t b = 0; b < sums.size(); ++b) {
            sums[b] += Counts[f][b];
        }
    }
    return sums;
}

std::vector<std::int64_t> CountMatrix::NonZeroCounts() const {
    std::vector<std::int64_t> counts;
    for (const auto& row : Counts) {
        counts.push_back(std::count_if(row.begin(), row.end(), [](double v) { return v != 0; }));
    }
    return counts;
}

void CountMatrix::TypeLabelClass(std::vector<std::string>& labels, std::vector<std::int64_t>& offsets,
                                 std::vector<std::int64_t>& indices) const {
    labels.clear();
    offsets.clear();
    indices.clear();
    for (const std::string& type : FeatureTypes) {
        if (std::find(labels.begin(), labels.end(), type) == labels.end()) {
            labels.push_back(type);
        }
    }
    for (const std::string& label : labels) {
        offsets.push_back(static_cast<std::int64_t>(indices.size()));
        for (std::size_t f = 0; f < FeatureTypes.size(); ++f) {
            if (FeatureTypes[f] == label) {
                indices.push_back(static_cast<std::int64_t>(f));
            }
        }
    }
}

// ---- NimbalFileBuilder ----

ordered_json EmptyNimbalSection(const std::string& uuid, const std::string& format_version) {
    ordered_json s = SectionObject(uuid, format_version);
    for (const char* list : kListNames) {
        s[list] = ordered_json::array();
    }
    return s;
}

NimbalFileBuilder::NimbalFileBuilder(const std::string& section_uuid) { BeginSection(section_uuid); }

void NimbalFileBuilder::BeginSection(const std::string& section_uuid) {
    if (my_open) {
        throw std::runtime_error("NimbalFileBuilder: the current section is not finished");
    }
    my_pelta.BeginSection();
    my_section = EmptyNimbalSection(section_uuid);
    my_open = true;
}

SectionLayout NimbalFileBuilder::EndSection(const SectionOptions& options) {
    if (!my_open) {
        throw std::runtime_error("NimbalFileBuilder: no section begun");
    }
    my_open = false;
    return my_pelta.EndSection(my_section, options);
}

void NimbalFileBuilder::WriteTo(const std::filesystem::path& path) {
    if (my_open) {
        EndSection();
    }
    my_pelta.WriteTo(path);
}

ordered_json NimbalFileBuilder::Strings(const std::vector<std::string>& strings, Compression compression) {
    std::size_t width = 1;
    for (const std::string& s : strings) {
        width = std::max(width, s.size());
    }
    return my_pelta.AddStrings(strings, static_cast<std::int64_t>(width), compression);
}

ordered_json NimbalFileBuilder::JsonText(const ordered_json& value, Compression compression) {
    return my_pelta.AddJson(value, kJsonRecord, compression);
}

ordered_json NimbalFileBuilder::JsonObject(const ordered_json& value, Compression compression) {
    return my_pelta.AddJson(value, kJsonObject, compression);
}

ordered_json NimbalFileBuilder::RawBytes(const std::vector<std::uint8_t>& bytes, Compression compression) {
    return my_pelta.AddBlock(bytes, kBytes, static_cast<std::int64_t>(bytes.size()), 0, compression);
}

void NimbalFileBuilder::Append(const std::string& list, const ordered_json& record) { my_section[list].push_back(record); }

void NimbalFileBuilder::Replace(const std::string& list, std::size_t index, const ordered_json& record) {
    my_section.at(list).at(index) = record;
}

ordered_json NimbalFileBuilder::Head(const std::string& name, const std::string& uuid,
                                     const std::string& format_version, const std::string& parent_uuid) const {
    return ordered_json{{"Name", name}, {"Uuid", uuid}, {"FormatVersion", format_version}, {"ParentUuid", parent_uuid}};
}

ordered_json NimbalFileBuilder::AddRun(const std::string& name, const std::string& type,
                                       const std::optional<ordered_json>& metadata,
                                       const std::optional<ordered_json>& scaffold, const std::string& uuid) {
    ordered_json run = {{"Name", name}, {"Description", name + " run"}, {"Uuid", uuid}, {"Type", type},
                        {"FormatVersion", "1.0.0"}};
    run["Metadata"] = metadata ? JsonText(*metadata) : ordered_json();
    run["Scaffold"] = scaffold ? JsonText(*scaffold) : ordered_json();
    Append("Runs", run);
    return run;
}

ordered_json NimbalFileBuilder::AddMatrix(const CountMatrix& m, const MatrixOptions& o) {
    const auto features = m.NumFeatures();
    const auto barcodes = m.NumBarcodes();
    ordered_json r;
    const ordered_json ids = Strings(m.FeatureIds, o.ListCompression);
    const ordered_json names = Strings(m.FeatureNames, o.ListCompression);
    r["GeneCount"] = o.OldLayout ? features : 0;
    r["CellCount"] = o.OldLayout ? barcodes : 0;
    r["Genes"] = o.OldLayout ? ids : ordered_json();
    r["GeneNames"] = o.OldLayout ? names : ordered_json();
    r.update(Head(o.Name, o.Uuid, o.FormatVersion, o.ParentUuid));
    r["Reference"] = o.Reference;
    r["FeatureCount"] = o.OldLayout ? 0 : features;
    r["BarcodeCount"] = o.OldLayout ? 0 : barcodes;
    r["Metadata"] = JsonObject({{"chemistry", "SC3Pv3"}});
    r["Barcodes"] = Strings(m.Barcodes, o.ListCompression);
    r["FeatureIds"] = o.OldLayout ? ordered_json() : ids;
    r["FeatureNames"] = o.OldLayout ? ordered_json() : names;
    r["FeatureSecondaryNames"] =
        m.FeatureSecondaryNames.empty() ? ordered_json() : Strings(m.FeatureSecondaryNames, o.ListCompression);
    if (o.FeatureTypes) {
        std::vector<std::string> labels;
        std::vector<std::int64_t> offsets, indices;
        m.TypeLabelClass(labels, offsets, indices);
        r["FeatureTypeOffsets"] = JsonText({{"labels", labels}, {"offsets", offsets}});
        r["FeatureTypeIndices"] = Array(indices, kInt64, o.ListCompression);
    } else {
        r["FeatureTypeOffsets"] = nullptr;
        r["FeatureTypeIndices"] = nullptr;
    }
    std::vector<std::int64_t> pointers, indices;
    std::vector<double> values;
    r["CSCValues"] = nullptr;
    r["CSCPointers"] = nullptr;
    r["CSCIndices"] = nullptr;
    if (o.Csc) {
        m.Csc(pointers, indices, values);
        r["CSCValues"] = Array(values, kFloat64, o.RangeCompression);
        r["CSCPointers"] = Array(pointers, kInt64, o.RangeCompression);
        r["CSCIndices"] = Array(indices, kInt64, o.RangeCompression);
    }
    r["CSRValues"] = nullptr;
    r["CSRPointers"] = nullptr;
    r["CSRIndices"] = nullptr;
    if (o.Csr) {
        m.Csr(pointers, indices, values);
        r["CSRValues"] = Array(values, kFloat64, o.RangeCompression);
        r["CSRPointers"] = Array(pointers, kInt64, o.ListCompression);
        r["CSRIndices"] = Array(indices, kInt64, o.RangeCompression);
    }
    r["UMICounts"] = nullptr;
    if (o.UmiCounts) {
        const std::vector<double> totals = o.UmiTotals == MatrixOptions::Totals::AllRows
                                               ? m.ColumnSums()
                                               : m.ColumnSumsWithoutTypeSums();
        r["UMICounts"] = Array(totals, kFloat64, o.ListCompression);
    }
    Append("Matrices", r);
    return r;
}

namespace {

ordered_json TrackMetadata(const TrackData& data, bool clustering) {
    ordered_json metadata = ordered_json::object();
    metadata["assignmentHash"] = AssignmentHash16(data.Assignments);
    if (clustering && data.ClusterScore) {
        metadata["clusterScore"] = *data.ClusterScore;
    }
    if (clustering && data.ClusterType) {
        metadata["clusterType"] = *data.ClusterType;
    }
    metadata["colors"] = data.Colors;
    metadata["groups"] = data.Groups;
    return metadata;
}

} // namespace

ordered_json NimbalFileBuilder::AddClustering(const TrackData& data) {
    ordered_json r = Head(data.Name, data.Uuid, data.FormatVersion, data.ParentUuid);
    r["Metadata"] = JsonObject(TrackMetadata(data, true));
    r["Assignments"] = Array(data.Assignments, kInt16, Compression::Bgzf);
    Append("Clusterings", r);
    return r;
}

ordered_json NimbalFileBuilder::AddCellTrack(const TrackData& data) {
    ordered_json r = Head(data.Name, data.Uuid, data.FormatVersion, data.ParentUuid);
    r["OverrideUuid"] = data.OverrideUuid;
    r["Metadata"] = JsonObject(TrackMetadata(data, false));
    r["Values"] = Array(data.Assignments, kInt16, Compression::Bgzf);
    Append("CellTracks", r);
    return r;
}

ordered_json NimbalFileBuilder::AddProjection(const ProjectionData& data) {
    ordered_json r = Head(data.Name, data.Uuid, data.FormatVersion, data.ParentUuid);
    r["Metadata"] = nullptr;
    r["Dims"] = data.Dims;
    r["Matrix"] = Array(data.Data, kFloat64, Compression::Bgzf);
    r["Nulls"] = data.Nulls.empty() ? ordered_json() : Array(data.Nulls, kUint32, Compression::Bgzf);
    r["Type"] = data.Type;
    r["ParentImageUuid"] = data.ParentImageUuid;
    r["MicronsPerPixel"] = data.MicronsPerPixel;
    Append("Projections", r);
    return r;
}

ordered_json NimbalFileBuilder::AddAnalysis(const std::string& name, const std::string& uuid,
                                            const std::string& parent_uuid, const ordered_json& dim_red_params,
                                            const std::optional<ordered_json>& initial_track,
                                            const std::optional<std::vector<bool>>& visibility) {
    ordered_json r = Head(name, uuid, "1.0.0", parent_uuid);
    r["Metadata"] = nullptr;
    r["DimRedParams"] = JsonText(dim_red_params);
    r["InitialTrack"] = initial_track ? JsonText(*initial_track) : ordered_json();
    r["InitialTrackVisibility"] = visibility ? ordered_json(*visibility) : ordered_json();
    Append("Analyses", r);
    return r;
}

ordered_json NimbalFileBuilder::AddSubmatrix(const std::string& name, const std::string& uuid,
                                             const std::string& parent_uuid,
                                             const std::vector<std::int64_t>& feature_indices,
                                             const std::vector<std::int64_t>& barcode_indices,
                                             const ordered_json& filter_params) {
    ordered_json r = Head(name, uuid, "1.0.0", parent_uuid);
    r["Metadata"] = nullptr;
    r["FeatureIndices"] = Array(feature_indices, kInt64, Compression::Gzip);
    r["BarcodeIndices"] = Array(barcode_indices, kInt64, Compression::Gzip);
    r["FilterParams"] = JsonText(filter_params);
    Append("Submatrices", r);
    return r;
}

ordered_json NimbalFileBuilder::AddDiffExp(const DiffExpData& data) {
    ordered_json r = Head(data.Name, data.Uuid, "1.0.0", data.ParentUuid);
    ordered_json metadata = data.Metadata;
    metadata["assignmentHash"] = AssignmentHash16(data.Assignments);
    r["Metadata"] = JsonObject(metadata);
    r["Assignments"] = Array(data.Assignments, kInt16, Compression::Bgzf);
    r["GeneIndices"] = Array(data.GeneIndices, kInt64, Compression::Bgzf);
    r["UMIAverages"] = Array(data.UmiAverages, kFloat64, Compression::Bgzf);
    r["Log2FoldChanges"] = Array(data.Log2FoldChanges, kFloat64, Compression::Bgzf);
    r["PValues"] = Array(data.PValues, kFloat64, Compression::Bgzf);
    Append("DiffExps", r);
    return r;
}

ordered_json NimbalFileBuilder::AddLabelClass(bool barcodes, const std::string& name, const std::string& uuid,
                                              const std::vector<std::string>& labels,
                                              const std::vector<std::int64_t>& offsets,
                                              const std::vector<std::int64_t>& indices, bool user_specified) {
    ordered_json r = Head(name, uuid, "1.0.0", "");
    r["UserSpecified"] = user_specified;
    r["TableOfContents"] = JsonText({{"labels", labels}, {"offsets", offsets}});
    r["Indices"] = Array(indices, kInt64, Compression::Gzip);
    Append(barcodes ? "BarcodeClasses" : "FeatureClasses", r);
    return r;
}

ordered_json NimbalFileBuilder::AddPeakLocations(const std::string& name, const ordered_json& scaffold,
                                                 const std::vector<std::uint32_t>& contig_ids,
                                                 const std::vector<std::uint32_t>& starts,
                                                 const std::vector<std::uint32_t>& ends) {
    ordered_json r = Head(name, FixtureUuid(300), "1.0.0", "");
    r["Scaffold"] = scaffold;
    r["ContigId"] = Array(contig_ids, kUint32, Compression::Raw);
    r["Start"] = Array(starts, kUint32, Compression::Raw);
    r["End"] = Array(ends, kUint32, Compression::Raw);
    Append("PeakLocations", r);
    return r;
}

ordered_json NimbalFileBuilder::AddAnnotations(bool transcripts, const std::string& name, const ordered_json& contents,
                                               const std::string& hash, const std::string& source,
                                               const std::string& filter) {
    ordered_json r = Head(name, FixtureUuid(transcripts ? 311 : 310), "1.0.0", "");
    r["Hash"] = hash;
    r["Source"] = source;
    r["Filter"] = filter;
    const std::string text = contents.dump();
    r["Contents"] = my_pelta.AddBlock(std::vector<std::uint8_t>(text.begin(), text.end()), kBytes,
                                      static_cast<std::int64_t>(text.size()), 0, Compression::Gzip);
    Append(transcripts ? "TranscriptAnnotations" : "GeneAnnotations", r);
    return r;
}

ordered_json NimbalFileBuilder::AddFragmentsIndex(const std::string& name,
                                                  const std::vector<std::uint8_t>& tabix_index) {
    ordered_json r = Head(name, FixtureUuid(320), "1.0.0", "");
    r["Data"] = RawBytes(tabix_index);
    Append("FragmentsIndex", r);
    return r;
}

ordered_json NimbalFileBuilder::AddMetrics(const std::string& name, const ordered_json& contents) {
    ordered_json r = Head(name, FixtureUuid(330), "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Contents"] = JsonObject(contents);
    Append("Metrics", r);
    return r;
}

ordered_json NimbalFileBuilder::AddGeneList(const std::string& name, const std::string& uuid,
                                            const ordered_json& contents) {
    ordered_json r = Head(name, uuid, "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Contents"] = JsonText(contents);
    Append("GeneLists", r);
    return r;
}

ordered_json NimbalFileBuilder::AddBoolFilter(const std::string& name, const std::string& uuid,
                                              const std::string& contents_text) {
    ordered_json r = Head(name, uuid, "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Contents"] = my_pelta.AddBlock(std::vector<std::uint8_t>(contents_text.begin(), contents_text.end()),
                                      kJsonRecord, static_cast<std::int64_t>(contents_text.size()), 0,
                                      Compression::Gzip);
    Append("BoolFilters", r);
    return r;
}

ordered_json NimbalFileBuilder::AddCellDataTable(const std::string& name, const std::vector<std::string>& labels,
                                                 const std::vector<std::vector<double>>& rows,
                                                 Compression compression) {
    ordered_json r = Head(name, FixtureUuid(340), "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Dims"] = {static_cast<std::int64_t>(rows.size()),
                 rows.empty() ? std::int64_t{0} : static_cast<std::int64_t>(rows[0].size())};
    r["Labels"] = Strings(labels);
    r["Matrix"] = Array(Flatten(rows), kFloat64, compression);
    Append("CellDataTables", r);
    return r;
}

ordered_json NimbalFileBuilder::AddSpatialImage(const std::string& name, const std::string& uuid,
                                                const std::vector<std::int64_t>& dims, const std::string& format,
                                                const std::vector<std::uint8_t>& image, const std::string& image_path,
                                                const std::string& type) {
    ordered_json r = Head(name, uuid, "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Dims"] = dims;
    r["Format"] = format;
    r["ImageData"] = image_path.empty() ? RawBytes(image) : ordered_json();
    r["ImagePath"] = image_path;
    r["Checksum"] = "";
    r["Channel"] = 0;
    r["Type"] = type;
    Append("SpatialImages", r);
    return r;
}

ordered_json NimbalFileBuilder::AddSpatialImageTiles(const std::string& name, const std::string& parent_uuid,
                                                     const std::string& format, const std::vector<std::int64_t>& dims,
                                                     std::int64_t tile_size, std::int64_t tile_overlap,
                                                     const std::map<std::string, std::vector<std::uint8_t>>& tiles) {
    ordered_json r = Head(name, FixtureUuid(350), "1.0.0", parent_uuid);
    r["Metadata"] = nullptr;
    r["Format"] = format;
    r["Dims"] = dims;
    r["TileSize"] = tile_size;
    ordered_json blocks = ordered_json::object();
    for (const auto& [path, bytes] : tiles) {
        blocks[path] = RawBytes(bytes);
    }
    r["Tiles"] = blocks;
    r["TileOverlap"] = tile_overlap;
    r["TilesPath"] = "";
    Append("SpatialImageTiles", r);
    return r;
}

ordered_json NimbalFileBuilder::AddSpatialImageSettings(const std::string& name, const std::string& image_uuid,
                                                        const ordered_json& settings) {
    ordered_json r = Head(name, FixtureUuid(360), "1.0.0", image_uuid);
    r["Metadata"] = nullptr;
    r["Contents"] = JsonObject(settings);
    Append("SpatialImageSettings", r);
    return r;
}

ordered_json NimbalFileBuilder::AddSpatialEnrichment(const std::string& uuid, const std::string& parent_uuid,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::string>& ids, const std::vector<double>& i,
                                                     const std::vector<double>& p,
                                                     const std::vector<double>& adjusted_p,
                                                     const std::vector<std::int64_t>& umis,
                                                     const std::vector<double>& mnas,
                                                     const std::vector<std::int64_t>& barcodes) {
    ordered_json r = {{"Uuid", uuid}, {"ParentUuid", parent_uuid}, {"FormatVersion", "1.0.0"}, {"Metadata", nullptr}};
    r["FeatureNames"] = Strings(names);
    r["FeatureIds"] = Strings(ids);
    r["I"] = Array(i, kFloat64, Compression::Gzip);
    r["P"] = Array(p, kFloat64, Compression::Gzip);
    r["AdjustedP"] = Array(adjusted_p, kFloat64, Compression::Gzip);
    r["UMICountsPerFeature"] = Array(umis, kInt64, Compression::Gzip);
    r["MNACountsPerFeature"] = Array(mnas, kFloat64, Compression::Gzip);
    r["BarcodesPerFeature"] = Array(barcodes, kInt64, Compression::Gzip);
    Append("SpatialEnrichments", r);
    return r;
}

ordered_json NimbalFileBuilder::AddFeatureLinkage(const std::string& name,
                                                  const std::vector<std::vector<double>>& scores,
                                                  const std::vector<std::vector<double>>& significances) {
    std::vector<std::int64_t> pointers{0}, indices;
    std::vector<double> score_values, significance_values;
    for (std::size_t f = 0; f < scores.size(); ++f) {
        for (std::size_t g = 0; g < scores[f].size(); ++g) {
            if (scores[f][g] != 0) {
                indices.push_back(static_cast<std::int64_t>(g));
                score_values.push_back(scores[f][g]);
                significance_values.push_back(significances[f][g]);
            }
        }
        pointers.push_back(static_cast<std::int64_t>(indices.size()));
    }
    ordered_json r = Head(name, FixtureUuid(370), "1.0.0", "");
    r["FeatureCount"] = static_cast<std::int64_t>(scores.size());
    r["Metadata"] = nullptr;
    r["CSRScores"] = Array(score_values, kFloat64, Compression::Bgzf);
    r["CSRSignificances"] = Array(significance_values, kFloat64, Compression::Bgzf);
    r["CSRPointers"] = Array(pointers, kInt64, Compression::Bgzf);
    r["CSRIndices"] = Array(indices, kInt64, Compression::Bgzf);
    Append("FeatureLinkages", r);
    return r;
}

ordered_json NimbalFileBuilder::AddClonotypeFile(const std::string& name, const std::string& filename,
                                                 const std::string& checksum) {
    ordered_json r = Head(name, FixtureUuid(380), "1.0.0", "");
    r["Metadata"] = nullptr;
    r["Filename"] = filename;
    r["Checksum"] = checksum;
    Append("ClonotypeFiles", r);
    return r;
}

// ---- Ready-made datasets ----

ordered_json FixtureScaffold() {
    auto contig = [](const std::string& name, std::int64_t bins, std::int64_t end) {
        return ordered_json{{"name", name},
                            {"bins", bins},
                            {"binWidth", 100},
                            {"pos", {{"chrom", name}, {"start", 1}, {"end", end}}}};
    };
    return ordered_json{{"name", "GRCh38"},
                        {"contigs", ordered_json::array({contig("chr1", 10, 1000), contig("chr2", 5, 500)})},
                        {"species", ordered_json::array()}};
}

CountMatrix GeneExpressionCounts() {
    CountMatrix m;
    m.FeatureIds = {"ENSG00000198851", "ENSG00000156738", "ENSG00000000003", "ENSG00000105374",
                    "CD3_TotalSeqB", "type_sum_Gene Expression", "type_sum_Antibody Capture"};
    m.FeatureNames = {"CD3E", "MS4A1", "cd3e", "NKG7", "CD3", "type_sum_Gene Expression",
                      "type_sum_Antibody Capture"};
    m.FeatureTypes = {"Gene Expression", "Gene Expression", "Gene Expression", "Gene Expression",
                      "Antibody Capture", "Sum", "Sum"};
    m.Barcodes = {"AAACCTGAGAAACCAT-1", "AAACCTGAGAAACCGC-1", "AAACCTGAGAAACCTA-1", "AAACCTGAGAAACGAG-1",
                  "AAACCTGAGAAACGCC-1", "AAACCTGAGAAAGTGG-2", "AAACCTGAGAACAACT-2", "AAACCTGAGAACAATC-2",
                  "AAACCTGAGAACTCGG-2", "AAACCTGAGAACTGTA-2"};
    m.Counts = {
        {7, 0, 0, 1, 0, 5, 0, 0, 2, 0},
        {0, 3, 0, 0, 4, 0, 0, 9, 0, 0},
        {0, 0, 2, 0, 0, 0, 1, 0, 0, 0},
        {1, 1, 1, 1, 1, 0, 0, 0, 0, 6},
        {20, 0, 15, 0, 0, 30, 0, 0, 12, 0},
    };
    // The per-type total rows, as the pipeline stores them.
    std::vector<double> gex(10, 0.0), antibody(10, 0.0);
    for (std::size_t b = 0; b < 10; ++b) {
        for (std::size_t f = 0; f < 4; ++f) {
            gex[b] += m.Counts[f][b];
        }
        antibody[b] = m.Counts[4][b];
    }
    m.Counts.push_back(gex);
    m.Counts.push_back(antibody);
    return m;
}

namespace {

SectionOptions HeaderVersion(const std::string& version) {
    SectionOptions options;
    options.version = version;
    return options;
}

ordered_json Palette(std::size_t n) {
    static const int kColors[][3] = {{31, 119, 180}, {255, 127, 15}, {42, 160, 42}, {214, 39, 40}};
    ordered_json colors = ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) {
        colors.push_back({kColors[i % 4][0], kColors[i % 4][1], kColors[i % 4][2]});
    }
    return colors;
}

void AddSavedSection(NimbalFileBuilder& b, const TrackData& track) {
    b.BeginSection(FixtureUuid(2));
    b.AddCellTrack(track);
    b.EndSection();
}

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

    const ordered_json initial_track = {{"name", "Initial"},
                                        {"names", {"All"}},
                                        {"assignments", std::vector<std::int16_t>(barcodes, 0)},
                                        {"clusters", nullptr},
                                        {"colors", Palette(1)},
                                        {"uuid", FixtureUuid(201)},
                                        {"overrideUUID", ""}};
    b.AddAnalysis("analysis", fx.AnalysisUuid, fx.MatrixUuid,
                  {{"num_pcs", 10}, {"num_tsne_pcs", 10}, {"perplexity", 30.0}}, initial_track,
                  std::vector<bool>{true});
    fx.SubmatrixFeatures = {0, 1, 3};
    fx.SubmatrixBarcodes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    b.AddSubmatrix("analysis submatrix", FixtureUuid(202), fx.AnalysisUuid, fx.SubmatrixFeatures,
                   fx.SubmatrixBarcodes,
                   {{"uploadBarcodes", nullptr}, {"isUploadBarcodesInclude", false}, {"minUMI", 1.0},
                    {"maxUMI", 1000.0}, {"umiScale", "log"}, {"minFeatures", 0.0}, {"maxFeatures", 100.0},
                    {"featuresScale", "linear"}, {"minFeatureFrac", 0.0}, {"maxFeatureFrac", 1.0},
                    {"featureFracList", nullptr}, {"isUserBarcodeList", false}});

    fx.GraphClustering.Name = "Graph-based";
    fx.GraphClustering.Uuid = FixtureUuid(210);
    fx.GraphClustering.ParentUuid = fx.AnalysisUuid;
    fx.GraphClustering.Groups = {"Cluster 1", "Cluster 2", "Cluster 3"};
    fx.GraphClustering.Assignments = {0, 1, 0, 2, 1, 0, 2, 1, 0, -1};
    fx.GraphClustering.Colors = Palette(3);
    fx.GraphClustering.ClusterType = "graphclust";
    fx.GraphClustering.ClusterScore = 0.0;
    b.AddClustering(fx.GraphClustering);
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
    fx.Umap.Nulls = {9};
    b.AddProjection(fx.Tsne);
    b.AddProjection(fx.Umap);

    fx.DiffExp.Name = "Graph-based diff exp";
    fx.DiffExp.Uuid = FixtureUuid(230);
    fx.DiffExp.ParentUuid = fx.GraphClustering.Uuid;
    fx.DiffExp.Assignments = fx.GraphClustering.Assignments;
    fx.DiffExp.GeneIndices = {0, 1, 2, 3};
    fx.DiffExp.UmiAverages = {1.0, 0.5, 0.25, 0.0, 2.0, 1.5, 0.5, 0.1, 0.3, 0.2, 0.1, 0.0};
    fx.DiffExp.Log2FoldChanges = {1.0, -1.0, 0.5, 0.0, 2.0, -2.0, 0.1, 0.2, -0.3, 0.4, 0.0, 1.0};
    fx.DiffExp.PValues = {0.01, 0.5, 0.2, 1.0, 0.001, 0.9, 0.3, 0.04, 0.6, 0.7, 0.8, 0.05};
    fx.DiffExp.Metadata = {{"numClusters", 3}, {"numFeatures", 4}};
    b.AddDiffExp(fx.DiffExp);

    b.AddMetrics("metrics", {{"estimated_number_of_cells", 10},
                             {"chemistry_description", "Single Cell 3' v3"},
                             {"reference_genomes", "GRCh38"}});
    b.AddGeneList("T cells", FixtureUuid(240),
                  {{"name", "T cells"},
                   {"genes", {{{"name", "CD3E"}, {"secondaryName", ""}, {"id", "ENSG00000198851"},
                               {"ensembl", "ENSG00000198851"}, {"type", "Gene Expression"}}}},
                   {"combineMethod", "sum"}});
    b.AddBoolFilter("High CD3E", FixtureUuid(241),
                    R"({"logic":{">":[{"feature_id":"ENSG00000198851","_":"log2"},1.000000]},"name":"High CD3E",)"
                    R"("uuid":"stored-uuid"})");
    b.AddLabelClass(false, "Marker genes", FixtureUuid(250), {"T", "B"}, {0, 2}, {0, 2, 1});
    b.AddLabelClass(true, "GEM groups", FixtureUuid(251), {"1", "2"}, {0, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    b.EndSection(HeaderVersion(options.PipelineVersion));

    if (options.SavedSection) {
        fx.SavedTrack = SavedTrack("", barcodes);
        AddSavedSection(b, *fx.SavedTrack);
    }
    b.WriteTo(path);
    return fx;
}

ChromatinFixture WriteChromatinDataset(const std::filesystem::path& path, const DatasetOptions& options) {
    ChromatinFixture fx;
    fx.Path = path;
    fx.Scaffold = FixtureScaffold();
    CountMatrix& m = fx.Matrix;
    m.FeatureIds = {"chr1:101-200", "chr1:301-450", "chr1:801-1000", "chr2:1-100", "chr2:201-300",
                    "MA0001.1", "MA0002.1", "type_sum_Peaks", "type_sum_Motifs"};
    m.FeatureNames = m.FeatureIds;
    m.FeatureNames[5] = "AGL3";
    m.FeatureNames[6] = "RUNX1";
    m.FeatureTypes = {"Peaks", "Peaks", "Peaks", "Peaks", "Peaks", "Motifs", "Motifs", "Sum", "Sum"};
    m.Barcodes = {"AAACGAAAGACAATAC-1", "AAACGAAAGACACTTC-1", "AAACGAAAGACAGCGT-1",
                  "AAACGAAAGAGCAGTC-2", "AAACGAAAGATACCCG-2", "AAACGAAAGCATCCGG-2"};
    m.Counts = {
        {2, 0, 1, 0, 0, 4}, {0, 1, 0, 0, 3, 0}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 5, 0, 0}, {0, 2, 0, 0, 0, 1},
        {0.5, 1.5, 0, 2, 0, 1}, {1, 0, 0.25, 0, 0, 3},
    };
    std::vector<double> peaks(6, 0.0), motifs(6, 0.0);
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
    fx.TranscriptAnnotations = {{"scaffold", fx.Scaffold},
                                {"geneIds", {"ENSG1", "ENSG2"}},
                                {"transcriptIds", {"ENST1", "ENST2"}},
                                {"types", {0, 1, 0}},
                                {"geneIndices", {0, 0, 1}},
                                {"transcriptIndices", {0, 0, 1}},
                                {"refs", {0, 0, 0}},
                                {"starts", {50, 300, 700}},
                                {"ends", {120, 400, 950}},
                                {"strands", {1, 1, -1}}};

    NimbalFileBuilder b;
    b.AddRun("atac sample", "ATAC", std::nullopt, fx.Scaffold);
    MatrixOptions mo = options.Matrix;
    mo.Reference = "GRCh38";
    b.AddMatrix(m, mo);
    b.AddPeakLocations("peaks", fx.Scaffold, fx.PeakContigs, fx.PeakStarts, fx.PeakEnds);
    b.AddAnnotations(false, "genes", fx.GeneAnnotations, "gene-hash", "GENCODE", "protein_coding");
    b.AddAnnotations(true, "transcripts", fx.TranscriptAnnotations, "transcript-hash", "GENCODE", "protein_coding");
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
    fx.GraphClustering.ClusterType = "ATAC Graph-based";
    b.AddClustering(fx.GraphClustering);
    if (!options.FragmentsIndex.empty()) {
        b.AddFragmentsIndex("fragments", options.FragmentsIndex);
    }
    if (options.MotifZScores) {
        // The second motif is listed twice (its last row answers); the first
        // row holds a not-a-number and an infinite value.
        fx.MotifLabels = {"AGL3", "RUNX1", "RUNX1"};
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

SpatialFixture WriteSpatialDataset(const std::filesystem::path& path, const DatasetOptions& options) {
    SpatialFixture fx;
    fx.Path = path;
    fx.Matrix = GeneExpressionCounts();
    fx.ImageUuid = FixtureUuid(500);
    const std::size_t barcodes = fx.Matrix.Barcodes.size();

    NimbalFileBuilder b;
    b.AddRun("tissue section sample", options.RunType.empty() ? "SPATIAL" : options.RunType, std::nullopt, std::nullopt);
    b.AddMatrix(fx.Matrix, options.Matrix);
    // A stand-in image: the bytes are opaque to the dataset model.
    const std::vector<std::uint8_t> image = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4};
    b.AddSpatialImage("tissue_hires_image", fx.ImageUuid, {2000, 2000}, "png", image);
    fx.Tiles = {{"0/0_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 0}}, {"1/0_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 1}},
                {"1/1_0.jpeg", {0xff, 0xd8, 0xff, 0xe0, 2}}};
    b.AddSpatialImageTiles("tissue tiles", fx.ImageUuid, "jpeg", {2000, 2000}, 254, 1, fx.Tiles);
    fx.ImageSettings = {{"brightness", 0.5}, {"contrast", 1.2}, {"visible", true}};
    b.AddSpatialImageSettings("tissue settings", fx.ImageUuid, fx.ImageSettings);

    fx.TissuePositions.Name = "Spatial";
    fx.TissuePositions.Uuid = FixtureUuid(510);
    fx.TissuePositions.ParentUuid = options.Matrix.Uuid;
    fx.TissuePositions.Dims = {2, static_cast<std::int64_t>(barcodes)};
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
