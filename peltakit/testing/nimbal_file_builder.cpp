/*
 * Builds dataset files for tests out of plain C++ values. The Add methods that carry bulk data
 * hand it to my_pelta as blocks, put what comes back into a JSON record, and Append that record to
 * a list in my_section. EndSection passes my_section to my_pelta, and WriteTo writes the result to
 * a path. The flag my_open enforces that sections are begun and ended in turn. CountMatrix
 * supplies the sparse forms, totals and type classes that AddMatrix stores.
 */
#include "peltakit/testing/nimbal_file_builder.h"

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

// The keys Append and Replace work on. ordered_json keeps insertion order, so this order is also
// the order of the lists in the section.
const char* const kListNames[] = {
    "Runs",
    "Matrices",
    "Submatrices",
    "Analyses",
    "Projections",
    "Clusterings",
    "CellTracks",
    "GeneTracks",
    "Metrics",
    "GeneLists",
    "DiffExps",
    "FeatureClasses",
    "BarcodeClasses",
    "PeakLocations",
    "FragmentsIndex",
    "GeneAnnotations",
    "TranscriptAnnotations",
    "CellDataTables",
    "BoolFilters",
    "SpatialImages",
    "SpatialImageTiles",
    "SpatialImageSettings",
    "SpatialEnrichments",
    "FeatureLinkages",
    "ClonotypeFiles",
};

// Writes a number below 128 as one byte. A larger one becomes its byte count, negated, followed by
// its bytes with the highest first and no leading zeros: 300 gives fe 01 2c.
void PutUnsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    std::vector<std::uint8_t> be;
    for (; v != 0; v >>= 8) {
        be.insert(be.begin(), static_cast<std::uint8_t>(v));
    }
    // One to eight bytes give a lead byte of 255 down to 248, which cannot be confused with a
    // one-byte value below 128.
    out.push_back(static_cast<std::uint8_t>(256 - be.size()));
    out.insert(out.end(), be.begin(), be.end());
}

// Moves the sign into the lowest bit so that small negative numbers stay short: 3 becomes 6, -1
// becomes 1 and -3 becomes 5. Negating v + 1 rather than v avoids overflow at the smallest 64-bit
// value.
void PutSigned(std::vector<std::uint8_t>& out, std::int64_t v) {
    PutUnsigned(out, v >= 0 ? static_cast<std::uint64_t>(v) * 2 : static_cast<std::uint64_t>(-(v + 1)) * 2 + 1);
}

// Joins the rows end to end. Row lengths are lost, so the rows must be equally long for a reader
// to split them again.
std::vector<double> Flatten(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const auto& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

// Puts n in the last twelve hexadecimal digits, so 300 ends in 00000000012c. Equal numbers give
// equal UUIDs, which lets tests name a record in advance. Keep n below 2^48, or the last group
// grows past twelve digits.
std::string FixtureUuid(std::uint64_t n) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
    return text;
}

// Gives the SHA-1, as lower-case hexadecimal, of a byte stream made of a fixed prefix, the length
// of the body and the body. The body is three fixed bytes, the number of assignments and each
// assignment as PutSigned writes it. For {1, -1} the body is ff 82 00 02 02 01 and its length is
// 6. Changing a single byte of this layout changes each hash.
std::string AssignmentHash16(const std::vector<std::int16_t>& assignments) {
    std::vector<std::uint8_t> stream = {0x0c, 0xff, 0x81, 0x02, 0x01, 0x02, 0xff, 0x82, 0x00, 0x01, 0x04, 0x00, 0x00};
    std::vector<std::uint8_t> body = {0xff, 0x82, 0x00};
    PutUnsigned(body, assignments.size());
    for (std::int16_t a : assignments) {
        PutSigned(body, a);
    }
    // The length comes before the body in the stream, so the body has to be complete by now.
    PutUnsigned(stream, body.size());
    stream.insert(stream.end(), body.begin(), body.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(stream.data(), stream.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating zero.
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// ---- CountMatrix ----

void CountMatrix::Csr(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
                      std::vector<double>& values) const {
    // Replaces whatever the outputs held, so callers may reuse their vectors. Entries of row f lie
    // from pointers[f] up to, but not including, pointers[f + 1]. Counts of {{0, 5, 2}, {0, 0, 0}}
    // give pointers 0, 2, 2, indices 1, 2 and values 5, 2.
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
        // Runs for a row without entries too, which repeats the last pointer and keeps one more
        // pointer than there are rows.
        pointers.push_back(static_cast<std::int64_t>(values.size()));
    }
}

// The column-wise twin of Csr, with row numbers as indices. The same counts of {{0, 5, 2}, {0, 0,
// 0}} and three barcodes give pointers 0, 0, 1, 2, indices 0, 0 and values 5, 2.
void CountMatrix::Csc(std::vector<std::int64_t>& pointers, std::vector<std::int64_t>& indices,
                      std::vector<double>& values) const {
    pointers.assign(1, 0);
    indices.clear();
    values.clear();
    // The column count comes from Barcodes, so every row of Counts needs at least that many
    // entries.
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

// Adds up each barcode's column over all rows, including those of type "Sum".
std::vector<double> CountMatrix::ColumnSums() const {
    std::vector<double> sums(Barcodes.size(), 0.0);
    for (const auto& row : Counts) {
        for (std::size_t b = 0; b < sums.size(); ++b) {
            sums[b] += row[b];
        }
    }
    return sums;
}

// Leaves out the rows of type "Sum", so totals held in such rows are not added to the counts
// again. FeatureTypes must run parallel to Counts.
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

// Adds only the rows of type "Sum", except type_sum_Motifs. For a column with an ordinary 3, a
// "Sum" row of 3 and a type_sum_Motifs row of 4, ColumnSums gives 10, ColumnSumsWithoutTypeSums 3
// and this method 3.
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

// Counts per row, not per barcode; each result equals the distance between two neighbouring Csr
// pointers.
std::vector<std::int64_t> CountMatrix::NonZeroCounts() const {
    std::vector<std::int64_t> counts;
    for (const auto& row : Counts) {
        counts.push_back(std::count_if(row.begin(), row.end(), [](double v) { return v != 0; }));
    }
    return counts;
}

// Groups the row numbers by feature type. Types A, B, A give labels A, B, offsets 0, 2 and indices
// 0, 2, 1. There is no closing offset: the last label runs to the end of indices.
void CountMatrix::TypeLabelClass(std::vector<std::string>& labels, std::vector<std::int64_t>& offsets,
                                 std::vector<std::int64_t>& indices) const {
    labels.clear();
    offsets.clear();
    indices.clear();
    for (const std::string& type : FeatureTypes) {
        // The linear search keeps labels in order of first appearance, where a set would sort
        // them.
        if (std::find(labels.begin(), labels.end(), type) == labels.end()) {
            labels.push_back(type);
        }
    }
    for (const std::string& label : labels) {
        // Taken before the label's rows are added, so it marks where they start.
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
    // Each list exists from the start, so a section without records of some kind holds an empty
    // array there rather than lacking the key.
    for (const char* list : kListNames) {
        s[list] = ordered_json::array();
    }
    return s;
}

// A new builder already has an open section: add records right away, and call BeginSection only
// after EndSection.
NimbalFileBuilder::NimbalFileBuilder(const std::string& section_uuid) { BeginSection(section_uuid); }

void NimbalFileBuilder::BeginSection(const std::string& section_uuid) {
    // Beginning again would replace my_section and lose the records collected so far.
    if (my_open) {
        throw std::runtime_error("NimbalFileBuilder: the current section is not finished");
    }
    my_pelta.BeginSection();
    my_section = EmptyNimbalSection(section_uuid);
    my_open = true;
}

// Records must be added before this call, because it hands over my_section as it stands and the
// next BeginSection replaces it.
SectionLayout NimbalFileBuilder::EndSection(const SectionOptions& options) {
    if (!my_open) {
        throw std::runtime_error("NimbalFileBuilder: no section begun");
    }
    // Cleared before the hand-over, so the section counts as finished even if my_pelta throws.
    my_open = false;
    return my_pelta.EndSection(my_section, options);
}

// Ends an open section with the default options. Call EndSection first when other options or the
// returned SectionLayout are needed.
void NimbalFileBuilder::WriteTo(const std::filesystem::path& path) {
    if (my_open) {
        EndSection();
    }
    my_pelta.WriteTo(path);
}

// Uses the longest string, in bytes, as the common width: "AB" and "GENE1" give 5. The width
// starts at 1, so an empty list or a list of empty strings never asks for width 0.
ordered_json NimbalFileBuilder::Strings(const std::vector<std::string>& strings, Compression compression) {
    std::size_t width = 1;
    for (const std::string& s : strings) {
        width = std::max(width, s.size());
    }
    return my_pelta.AddStrings(strings, static_cast<std::int64_t>(width), compression);
}

// Differs from JsonObject only in the kind code passed along, so choose by the code the field
// should carry.
ordered_json NimbalFileBuilder::JsonText(const ordered_json& value, Compression compression) {
    return my_pelta.AddJson(value, kJsonRecord, compression);
}

ordered_json NimbalFileBuilder::JsonObject(const ordered_json& value, Compression compression) {
    return my_pelta.AddJson(value, kJsonObject, compression);
}

ordered_json NimbalFileBuilder::RawBytes(const std::vector<std::uint8_t>& bytes, Compression compression) {
    return my_pelta.AddBlock(bytes, kBytes, static_cast<std::int64_t>(bytes.size()), 0, compression);
}

// Stores a copy, so changing the record an Add method returned does not change the section; use
// Replace for that. An unknown list name is not refused: operator[] creates the key, and push_back
// turns its null into an array.
void NimbalFileBuilder::Append(const std::string& list, const ordered_json& record) {
    my_section[list].push_back(record);
}

// Both at calls throw for a list or index that does not exist, so this can only overwrite a record
// added earlier. A test can alter the record an Add method returned and put it back here.
void NimbalFileBuilder::Replace(const std::string& list, std::size_t index, const ordered_json& record) {
    my_section.at(list).at(index) = record;
}

// The fields that named records with a parent have in common. Callers add their own keys
// afterwards, which places these first unless keys were set before.
ordered_json NimbalFileBuilder::Head(const std::string& name, const std::string& uuid,
                                     const std::string& format_version, const std::string& parent_uuid) const {
    return ordered_json{{"Name", name}, {"Uuid", uuid}, {"FormatVersion", format_version}, {"ParentUuid", parent_uuid}};
}

ordered_json NimbalFileBuilder::AddRun(const std::string& name, const std::string& type,
                                       const std::optional<ordered_json>& metadata,
                                       const std::optional<ordered_json>& scaffold, const std::string& uuid) {
    // Written out instead of using Head because a run has a Description and a Type but no
    // ParentUuid.
    ordered_json run = {
        {"Name", name}, {"Description", name + " run"}, {"Uuid", uuid}, {"Type", type}, {"FormatVersion", "1.0.0"}};
    // A missing option is stored as null, so the key is present either way.
    run["Metadata"] = metadata ? JsonText(*metadata) : ordered_json();
    run["Scaffold"] = scaffold ? JsonText(*scaffold) : ordered_json();
    Append("Runs", run);
    return run;
}

// Writes the same keys in both layouts and lets OldLayout decide which ones carry data. The old
// layout fills GeneCount, CellCount, Genes and GeneNames; the new one fills FeatureCount,
// BarcodeCount, FeatureIds and FeatureNames. The unused side holds 0 or null.
ordered_json NimbalFileBuilder::AddMatrix(const CountMatrix& m, const MatrixOptions& o) {
    const auto features = m.NumFeatures();
    const auto barcodes = m.NumBarcodes();
    ordered_json r;
    // Encoded once here, before the layout decides which key refers to them.
    const ordered_json ids = Strings(m.FeatureIds, o.ListCompression);
    const ordered_json names = Strings(m.FeatureNames, o.ListCompression);
    r["GeneCount"] = o.OldLayout ? features : 0;
    r["CellCount"] = o.OldLayout ? barcodes : 0;
    r["Genes"] = o.OldLayout ? ids : ordered_json();
    r["GeneNames"] = o.OldLayout ? names : ordered_json();
    // Merged in at this point, so the common fields follow the four gene and cell keys instead of
    // leading the record.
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
        // Labels and offsets go into one JSON text and the row numbers into an array block. A
        // reader needs both to find the rows of a type.
        r["FeatureTypeOffsets"] = JsonText({{"labels", labels}, {"offsets", offsets}});
        r["FeatureTypeIndices"] = Array(indices, kInt64, o.ListCompression);
    } else {
        r["FeatureTypeOffsets"] = nullptr;
        r["FeatureTypeIndices"] = nullptr;
    }
    // Shared by the two sparse forms below. Csc and Csr each clear them first, so the blocks of
    // one form must be made before the other is computed.
    std::vector<std::int64_t> pointers, indices;
    std::vector<double> values;
    // Setting the keys to null first fixes their place in the record and leaves them null when the
    // form is not wanted. The CSR and UMICounts keys work the same way.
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
        // The row pointers take ListCompression, while the column pointers above take
        // RangeCompression.
        r["CSRPointers"] = Array(pointers, kInt64, o.ListCompression);
        r["CSRIndices"] = Array(indices, kInt64, o.RangeCompression);
    }
    r["UMICounts"] = nullptr;
    // UmiTotals decides whether rows of type "Sum" count towards the stored totals. Any value but
    // AllRows leaves them out.
    if (o.UmiCounts) {
        const std::vector<double> totals =
            o.UmiTotals == MatrixOptions::Totals::AllRows ? m.ColumnSums() : m.ColumnSumsWithoutTypeSums();
        r["UMICounts"] = Array(totals, kFloat64, o.ListCompression);
    }
    Append("Matrices", r);
    return r;
}

namespace {

// Shared by clusterings and cell tracks. The hash is computed from the same Assignments that the
// caller stores, so the two agree.
ordered_json TrackMetadata(const TrackData& data, bool clustering) {
    ordered_json metadata = ordered_json::object();
    metadata["assignmentHash"] = AssignmentHash16(data.Assignments);
    // A score or type set on the data of a cell track is left out without an error.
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
    // The same assignments that a clustering stores under Assignments go under Values here.
    r["Values"] = Array(data.Assignments, kInt16, Compression::Bgzf);
    Append("CellTracks", r);
    return r;
}

ordered_json NimbalFileBuilder::AddProjection(const ProjectionData& data) {
    ordered_json r = Head(data.Name, data.Uuid, data.FormatVersion, data.ParentUuid);
    r["Metadata"] = nullptr;
    // Dims and Data are stored as given, so the caller must keep them in agreement.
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
    // The flags sit in the record itself as a JSON array, while the two parameters above go into
    // blocks.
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
    // Both index lists are stored as given, without a check against the size of a matrix.
    r["FeatureIndices"] = Array(feature_indices, kInt64, Compression::Gzip);
    r["BarcodeIndices"] = Array(barcode_indices, kInt64, Compression::Gzip);
    r["FilterParams"] = JsonText(filter_params);
    Append("Submatrices", r);
    return r;
}

ordered_json NimbalFileBuilder::AddDiffExp(const DiffExpData& data) {
    ordered_json r = Head(data.Name, data.Uuid, "1.0.0", data.ParentUuid);
    // Works on a copy, so the caller's data stays as it was. A hash already present in the
    // metadata is overwritten by the one computed here.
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
    // Expects the layout TypeLabelClass produces: offsets 0, 2 with indices 0, 2, 1 give the first
    // label 0 and 2 and the second label 1.
    r["TableOfContents"] = JsonText({{"labels", labels}, {"offsets", offsets}});
    r["Indices"] = Array(indices, kInt64, Compression::Gzip);
    // The flag picks only the list; the record is built the same way for both.
    Append(barcodes ? "BarcodeClasses" : "FeatureClasses", r);
    return r;
}

ordered_json NimbalFileBuilder::AddPeakLocations(const std::string& name, const ordered_json& scaffold,
                                                 const std::vector<std::uint32_t>& contig_ids,
                                                 const std::vector<std::uint32_t>& starts,
                                                 const std::vector<std::uint32_t>& ends) {
    // The UUID is fixed, so records from two calls share it. The other Add methods that call
    // FixtureUuid themselves behave the same way.
    ordered_json r = Head(name, FixtureUuid(300), "1.0.0", "");
    // Stored as it is passed, unlike in AddRun, which encodes its scaffold as a block itself.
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
    // Separate numbers keep a gene record and a transcript record apart when a test adds both.
    ordered_json r = Head(name, FixtureUuid(transcripts ? 311 : 310), "1.0.0", "");
    r["Hash"] = hash;
    r["Source"] = source;
    r["Filter"] = filter;
    // Serialised here and stored as plain bytes, so the block carries the kBytes code rather than
    // a JSON one.
    const std::string text = contents.dump();
    r["Contents"] = my_pelta.AddBlock(std::vector<std::uint8_t>(text.begin(), text.end()), kBytes,
                                      static_cast<std::int64_t>(text.size()), 0, Compression::Gzip);
    Append(transcripts ? "TranscriptAnnotations" : "GeneAnnotations", r);
    return r;
}

ordered_json NimbalFileBuilder::AddFragmentsIndex(const std::string& name,
                                                  const std::vector<std::uint8_t>& tabix_index) {
    ordered_json r = Head(name, FixtureUuid(320), "1.0.0", "");
    // The index bytes go in as given and are not parsed here.
    r["Data"] = RawBytes(tabix_index);
    Append("FragmentsIndex", r);
    return r;
}

ordered_json NimbalFileBuilder::AddMetrics(const std::string& name, const ordered_json& contents) {
    ordered_json r = Head(name, FixtureUuid(330), "1.0.0", "");
    r["Metadata"] = nullptr;
    // Uses the JSON object code, whereas AddGeneList stores its Contents with the JSON record
    // code.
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
    // Takes the text as it is, without parsing it, yet marks it with the JSON record code. This
    // lets a test choose the exact bytes.
    r["Contents"] =
        my_pelta.AddBlock(std::vector<std::uint8_t>(contents_text.begin(), contents_text.end()), kJsonRecord,
                          static_cast<std::int64_t>(contents_text.size()), 0, Compression::Gzip);
    Append("BoolFilters", r);
    return r;
}

ordered_json NimbalFileBuilder::AddCellDataTable(const std::string& name, const std::vector<std::string>& labels,
                                                 const std::vector<std::vector<double>>& rows,
                                                 Compression compression) {
    ordered_json r = Head(name, FixtureUuid(340), "1.0.0", "");
    r["Metadata"] = nullptr;
    // Rows first, then columns: two rows of three values give {2, 3}. The width comes from the
    // first row, so all rows must be as long as that one. The check for no rows avoids reading
    // rows[0] and gives {0, 0}.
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
    // A path takes precedence: when one is given, the image bytes are ignored and ImageData is
    // null.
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
    // Starts as an object, so an image without tiles stores {} and not null. The map is sorted, so
    // blocks are added in order of tile path.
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
    // The image's UUID becomes the parent, which ties the settings to that image.
    ordered_json r = Head(name, FixtureUuid(360), "1.0.0", image_uuid);
    r["Metadata"] = nullptr;
    r["Contents"] = JsonObject(settings);
    Append("SpatialImageSettings", r);
    return r;
}

ordered_json
NimbalFileBuilder::AddSpatialEnrichment(const std::string& uuid, const std::string& parent_uuid,
                                        const std::vector<std::string>& names, const std::vector<std::string>& ids,
                                        const std::vector<double>& i, const std::vector<double>& p,
                                        const std::vector<double>& adjusted_p, const std::vector<std::int64_t>& umis,
                                        const std::vector<double>& mnas, const std::vector<std::int64_t>& barcodes) {
    // There is no Name in this record, so Head cannot be used. The vectors are stored without
    // comparing their lengths; the caller must keep them parallel, one entry per feature.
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

// Turns two dense tables into one sparse structure with two value arrays. Scores {{0, 0.5}, {0,
// 0}} with significances {{9, 3}, {1, 2}} give indices 1, scores 0.5, significances 3 and pointers
// 0, 1, 1. The significances table must cover each position that has a non-zero score.
ordered_json NimbalFileBuilder::AddFeatureLinkage(const std::string& name,
                                                  const std::vector<std::vector<double>>& scores,
                                                  const std::vector<std::vector<double>>& significances) {
    std::vector<std::int64_t> pointers{0}, indices;
    std::vector<double> score_values, significance_values;
    for (std::size_t f = 0; f < scores.size(); ++f) {
        for (std::size_t g = 0; g < scores[f].size(); ++g) {
            // The score alone decides. A significance beside a zero score is dropped, and one of 0
            // beside a non-zero score is kept, so both value arrays fit the same indices.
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
    // Only the name and checksum are recorded; the file is neither opened nor hashed here, so the
    // caller supplies a matching checksum.
    r["Filename"] = filename;
    r["Checksum"] = checksum;
    Append("ClonotypeFiles", r);
    return r;
}

} // namespace peltakit::testing
