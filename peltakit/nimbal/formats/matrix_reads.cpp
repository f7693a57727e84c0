/*
 * Reads a sparse feature-by-barcode matrix and its labels out of dataset blocks. Row reads go
 * through the CSR blocks: the pointers give a span, and the span's values are spread over a dense
 * vector with one slot per barcode. Totals per barcode come from a stored block, from adding up
 * selected rows, or from a scan of the CSC blocks, depending on the record and the file version.
 * Feature types arrive as a label table joined to a separate index list. Pointers, indices and
 * lengths are checked before they are used to address memory, since they come from the file.
 */
#include "peltakit/nimbal/formats/matrix_reads.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/palette.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/peltaio/semantic_version.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <span>

namespace peltakit::nimbal::formats {

namespace {

constexpr std::string_view kRecord = NimbalFeatureBarcodeMatrix::kJsonName;

std::string Describe(const NimbalFeatureBarcodeMatrix& matrix) {
    return std::string(kRecord) + " \"" + matrix.Name + "\"";
}

// The count is cast to an unsigned size for allocations, where -1 would turn into an enormous
// length, so callers take it through this check.
std::int64_t BarcodeCountOf(const NimbalFeatureBarcodeMatrix& matrix) {
    if (matrix.BarcodeCount < 0) {
        throw FormatError(Describe(matrix) + ": negative barcode count " + std::to_string(matrix.BarcodeCount));
    }
    return matrix.BarcodeCount;
}

std::vector<std::int64_t> ReadPointers(peltaio::PeltaReader& reader, const OptionalBlock& field,
                                       std::string_view name) {
    return readInt64sFromBlock(reader, RequireBlock(field, kRecord, name));
}

/// Pointers must start at or above 0 and never decrease, so every row or
/// column span is a valid range.
void CheckAscending(const std::vector<std::int64_t>& pointers, const NimbalFeatureBarcodeMatrix& matrix,
                    std::string_view name) {
    // Entry 0 has no predecessor and is only tested for its sign. Equal neighbours pass, because
    // they stand for an empty row or column.
    for (std::size_t i = 0; i < pointers.size(); ++i) {
        if (pointers[i] < 0 || (i > 0 && pointers[i] < pointers[i - 1])) {
            throw FormatError(Describe(matrix) + ": \"" + std::string(name) + "\" entry " + std::to_string(i) + " (" +
                              std::to_string(pointers[i]) + ") is out of order");
        }
    }
}

/// Rows with at least this many stored values are filled in parallel parts.
constexpr std::size_t kParallelRowValues = std::size_t{1} << 18;
/// The stored values of one part.
constexpr std::size_t kRowPartValues = std::size_t{1} << 16;

/// Whether the barcode indices rise strictly within [0, barcodes), checked
/// in parallel parts: then every value has a barcode of its own, and parts
/// of the row can be filled at once with the result of a serial fill.
bool RisesStrictlyBelow(std::span<const std::int64_t> indices, std::int64_t barcodes) {
    // Rounds up so that a short tail gets a part of its own: 300000 indices make 5 parts, the last
    // one holding 262144 to 299999.
    const std::size_t parts = (indices.size() + kRowPartValues - 1) / kRowPartValues;
    std::atomic<bool> rises{true};
    tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t p) {
        const std::size_t first = p * kRowPartValues;
        const std::size_t last = std::min(indices.size(), first + kRowPartValues);
        // Starting from the last index of the part before covers the seam between two parts. The
        // first part starts from -1, which lets index 0 pass and refuses negative ones.
        std::int64_t previous = first == 0 ? -1 : indices[first - 1];
        bool good = true;
        for (std::size_t k = first; k < last; ++k) {
            const std::int64_t b = indices[k];
            // The single & evaluates both tests without a branch, and the loop runs to the end of
            // its part even after a failure.
            good &= (b > previous) & (b < barcodes);
            previous = b;
        }
        if (!good) {
            // Parts only ever store false, so none can undo another's verdict. Relaxed order is
            // enough because parallel_for waits for all parts before the flag is read.
            rises.store(false, std::memory_order_relaxed);
        }
    });
    return rises.load();
}

} // namespace

std::vector<std::string> ReadBarcodes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return readStringsFromBlock(reader, RequireBlock(matrix.Barcodes, kRecord, "Barcodes"));
}

std::vector<std::string> ReadFeatureIds(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return readStringsFromBlock(reader, RequireBlock(matrix.FeatureIds, kRecord, "FeatureIds"));
}

std::vector<std::string> ReadFeatureNames(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return readStringsFromBlock(reader, RequireBlock(matrix.FeatureNames, kRecord, "FeatureNames"));
}

// `count` matters only when the block is absent: the result is then that many empty strings, so
// callers can still index it by feature. A stored list is returned as it is, without comparing its
// length with `count`.
std::vector<std::string> ReadFeatureSecondaryNames(peltaio::PeltaReader& reader,
                                                   const NimbalFeatureBarcodeMatrix& matrix, std::int64_t count) {
    if (!matrix.FeatureSecondaryNames) {
        if (count < 0) {
            throw FormatError(Describe(matrix) + ": negative feature count " + std::to_string(count));
        }
        return std::vector<std::string>(static_cast<std::size_t>(count));
    }
    return readStringsFromBlock(reader, *matrix.FeatureSecondaryNames);
}

// Maps each lowercased text to the positions where it occurs, in ascending order. Texts that
// differ only in case share an entry: "Actb" at 3 and "ACTB" at 7 give "actb" with 3 and 7.
FeatureIndexMap readLowercaseFeatureIndicesFromBlock(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& block) {
    const std::vector<std::string> texts = readStringsFromBlock(reader, block);
    FeatureIndexMap map;
    map.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        map[LowerCase(texts[i])].push_back(static_cast<std::int64_t>(i));
    }
    return map;
}

FeatureIndexMap ReadLowercaseFeatureIdIndices(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return readLowercaseFeatureIndicesFromBlock(reader, RequireBlock(matrix.FeatureIds, kRecord, "FeatureIds"));
}

FeatureIndexMap ReadLowercaseFeatureNameIndices(peltaio::PeltaReader& reader,
                                                const NimbalFeatureBarcodeMatrix& matrix) {
    return readLowercaseFeatureIndicesFromBlock(reader, RequireBlock(matrix.FeatureNames, kRecord, "FeatureNames"));
}

// Counts the stored values of each row from pointer differences alone, without reading any values.
// Pointers 0, 3, 3, 7 with four names give 3, 0, 4, 0: features past the last pointer keep zero,
// while more pointers than names plus one is an error.
std::vector<std::int64_t> ReadFeatureCounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    const std::size_t n = ReadFeatureNames(reader, matrix).size();
    const std::vector<std::int64_t> p = ReadPointers(reader, matrix.CSRPointers, "CSRPointers");
    if (p.size() > n + 1) {
        throw FormatError(Describe(matrix) + ": " + std::to_string(p.size()) + " row pointers for " +
                          std::to_string(n) + " feature names");
    }
    std::vector<std::int64_t> counts(n, 0);
    // Written as i + 1 < size, because size - 1 would wrap around for an empty pointer list.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i + 1] < p[i]) {
            throw FormatError(Describe(matrix) + ": \"CSRPointers\" entry " + std::to_string(i + 1) +
                              " is out of order");
        }
        counts[i] = p[i + 1] - p[i];
    }
    return counts;
}

// Stored types are used only when both blocks are present. Otherwise every feature falls under the
// single label "Gene Expression", whose indices are 0 to count - 1.
LabelClass readFeatureBarcodeFeatureTypes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                          std::int64_t count) {
    if (matrix.FeatureTypeOffsets && matrix.FeatureTypeIndices) {
        return ReadLabelClass(reader, *matrix.FeatureTypeOffsets, *matrix.FeatureTypeIndices);
    }
    if (count < 0) {
        throw FormatError(Describe(matrix) + ": negative feature count " + std::to_string(count));
    }
    std::vector<std::int64_t> all(static_cast<std::size_t>(count));
    std::iota(all.begin(), all.end(), std::int64_t{0});
    return LabelClass{{"Gene Expression"}, {0}, std::move(all)};
}

// Turns the label-to-indices form around into one type per feature. A feature that no label lists
// keeps an empty string, and one listed under several labels keeps the last of them.
std::vector<std::string> ReadFeatureTypes(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                          std::int64_t count) {
    const LabelClass types = readFeatureBarcodeFeatureTypes(reader, matrix, count);
    try {
        // Must come before the fill below, which uses the indices as positions in `result`. The
        // error is rethrown as a FormatError that names the matrix.
        types.CheckIndicesBelow(count);
    } catch (const LabelClassError& e) {
        throw FormatError(Describe(matrix) + " feature types: " + e.what());
    }
    std::vector<std::string> result(static_cast<std::size_t>(count));
    const std::vector<std::int64_t>& indices = types.GetAllIndices();
    for (std::size_t label = 0; label < types.Labels.size(); ++label) {
        const auto [first, end] = types.RangeOf(label);
        for (std::size_t k = first; k < end; ++k) {
            result[static_cast<std::size_t>(indices[k])] = types.Labels[label];
        }
    }
    return result;
}

// Joins a table of labels and offsets with the index list stored in another block. A table that
// already carries indices is refused rather than overwritten, and the offsets are checked once the
// indices are in place.
LabelClass ReadLabelClass(peltaio::PeltaReader& reader, const peltaio::PeltaBlock& table_of_contents,
                          const peltaio::PeltaBlock& indices) {
    LabelClass c = ReadJsonRecordFromBlock<LabelClass>(reader, table_of_contents);
    if (c.IndicesAttached()) {
        throw LabelClassError("indices already attached to LabelClass object");
    }
    c.AttachIndices(readInt64sFromBlock(reader, indices));
    c.CheckOffsets();
    return c;
}

LabelClass ReadFeatureClass(peltaio::PeltaReader& reader, const NimbalFeatureClass& feature_class) {
    return ReadLabelClass(reader, RequireBlock(feature_class.TableOfContents, "NimbalFeatureClass", "TableOfContents"),
                          RequireBlock(feature_class.Indices, "NimbalFeatureClass", "Indices"));
}

// Loads the whole pointer block on each call. To read many rows, load the pointers once and call
// readExpressionCountRow, as ReadUMICountsTypeSums does.
std::vector<double> ReadExpressionCounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                         std::int64_t feature) {
    const std::vector<std::int64_t> p = ReadPointers(reader, matrix.CSRPointers, "CSRPointers");
    return readExpressionCountRow(reader, matrix, feature, p);
}

std::vector<double> readExpressionCountRow(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::int64_t feature, const std::vector<std::int64_t>& pointers) {
    // N pointers describe N - 1 rows: with 4 pointers, feature 2 is the last valid one. The cast
    // comes before the + 1 so that the largest signed index cannot overflow, and an empty pointer
    // list refuses every feature.
    if (feature < 0 || static_cast<std::uint64_t>(feature) + 1 >= pointers.size()) {
        throw FormatError(Describe(matrix) + ": feature " + std::to_string(feature) + " has no row (" +
                          std::to_string(pointers.size()) + " row pointers)");
    }
    const std::int64_t start = pointers[static_cast<std::size_t>(feature)];
    const std::int64_t end = pointers[static_cast<std::size_t>(feature) + 1];
    // Only this row's two pointers are checked, so disorder elsewhere in the list does not stop
    // the read.
    if (start < 0 || end < start) {
        throw FormatError(Describe(matrix) + ": row " + std::to_string(feature) + " spans [" + std::to_string(start) +
                          ", " + std::to_string(end) + ")");
    }
    const std::int64_t barcodes = BarcodeCountOf(matrix);
    std::vector<double> row(static_cast<std::size_t>(barcodes), 0.0);
    // A row without stored values is all zeros, and neither "CSRValues" nor "CSRIndices" is
    // required for it.
    if (start == end) {
        return row;
    }
    const std::vector<double> values =
        ReadFloat64RangeFromBlock(reader, RequireBlock(matrix.CSRValues, kRecord, "CSRValues"), start, end - start);
    const std::vector<std::int64_t> indices =
        ReadInt64RangeFromBlock(reader, RequireBlock(matrix.CSRIndices, kRecord, "CSRIndices"), start, end - start);
    if (values.size() != indices.size()) {
        throw FormatError(Describe(matrix) + ": row " + std::to_string(feature) + " has " +
                          std::to_string(values.size()) + " values and " + std::to_string(indices.size()) + " indices");
    }
    // The strict rise guarantees that no two parts write the same slot and that every index is in
    // range, so the parallel fill needs no locks or checks. At the threshold of 262144 values the
    // row splits into 4 parts. If the test fails, the serial loop below handles duplicates and
    // reports bad indices.
    if (values.size() >= kParallelRowValues && RisesStrictlyBelow(indices, barcodes)) {
        const std::size_t parts = (values.size() + kRowPartValues - 1) / kRowPartValues;
        tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t p) {
            const std::size_t last = std::min(values.size(), (p + 1) * kRowPartValues);
            for (std::size_t k = p * kRowPartValues; k < last; ++k) {
                row[static_cast<std::size_t>(indices[k])] = values[k];
            }
        });
        return row;
    }
    // Any other order: one pass in stored order, so that a barcode stored
    // twice keeps its last value, and the first bad index is the one named.
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::int64_t b = indices[k];
        if (b < 0 || b >= barcodes) {
            throw FormatError(Describe(matrix) + ": row " + std::to_string(feature) + " holds barcode index " +
                              std::to_string(b) + " outside [0, " + std::to_string(barcodes) + ")");
        }
        row[static_cast<std::size_t>(b)] = values[k];
    }
    return row;
}

std::vector<double> ReadUMICounts(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    if (!matrix.UMICounts) {
        return ReadUMICountsFullTableScan(reader, matrix);
    }
    // The version is asked for only when the file has sections; without any, a default-constructed
    // version takes its place.
    const peltaio::SemanticVersion version =
        reader.NumSections() > 0 ? reader.GetPipelineFileVersion() : peltaio::SemanticVersion{};
    if (version >= peltaio::SemanticVersion{3, 0, 0} && version < peltaio::SemanticVersion{3, 1, 1}) {
        return ReadUMICountsTypeSums(reader, matrix);
    }
    std::vector<double> totals = ReadFloat64sFromBlock(reader, *matrix.UMICounts);
    if (static_cast<std::int64_t>(totals.size()) != BarcodeCountOf(matrix)) {
        throw FormatError(Describe(matrix) + ": " + std::to_string(totals.size()) + " UMI totals for " +
                          std::to_string(matrix.BarcodeCount) + " barcodes");
    }
    return totals;
}

// Adds up the rows whose feature type is "Sum", apart from those standing for an aggregate type.
// The pointers are loaded once and shared by all row reads.
std::vector<double> ReadUMICountsTypeSums(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    const std::vector<std::string> ids = ReadFeatureIds(reader, matrix);
    const std::vector<std::int64_t> p = ReadPointers(reader, matrix.CSRPointers, "CSRPointers");
    const auto n = static_cast<std::int64_t>(ids.size());
    const LabelClass types = readFeatureBarcodeFeatureTypes(reader, matrix, n);
    try {
        // The type indices address `ids` below, so they have to be in range first.
        types.CheckIndicesBelow(n);
    } catch (const LabelClassError& e) {
        throw FormatError(Describe(matrix) + " feature types: " + e.what());
    }
    util::set::StringSet excluded;
    for (const std::string& type : AggregateFeatureTypes().Values()) {
        // A row is left out only if its whole ID equals the prefix followed by an aggregate type,
        // with the same case.
        excluded.Add(std::string(kTypeSumFeatureIdPrefix) + type);
    }
    std::vector<double> totals(static_cast<std::size_t>(BarcodeCountOf(matrix)), 0.0);
    for (std::int64_t feature : types.GetIndices("Sum")) {
        if (excluded.Contains(ids[static_cast<std::size_t>(feature)])) {
            continue;
        }
        const std::vector<double> row = readExpressionCountRow(reader, matrix, feature, p);
        // Both vectors are sized from the same barcode count, so `row` has an entry for each
        // total.
        for (std::size_t b = 0; b < totals.size(); ++b) {
            totals[b] += row[b];
        }
    }
    return totals;
}

// Sums each barcode's column from the CSC values. Columns are read in batches, which needs one
// range read per kUMIScanBatch barcodes instead of one per barcode, without holding all values in
// memory at once.
std::vector<double> ReadUMICountsFullTableScan(peltaio::PeltaReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    const std::vector<std::int64_t> q = ReadPointers(reader, matrix.CSCPointers, "CSCPointers");
    const std::int64_t barcodes = BarcodeCountOf(matrix);
    if (static_cast<std::int64_t>(q.size()) != barcodes + 1) {
        throw FormatError(Describe(matrix) + ": " + std::to_string(q.size()) + " column pointers for " +
                          std::to_string(barcodes) + " barcodes");
    }
    // After this check every difference of a later and an earlier pointer is a valid, non-negative
    // length.
    CheckAscending(q, matrix, "CSCPointers");
    const auto& values_block = RequireBlock(matrix.CSCValues, kRecord, "CSCValues");
    std::vector<double> totals(static_cast<std::size_t>(barcodes), 0.0);
    const std::size_t last = q.size() - 1;
    // The loop also visits the closing pointer, which starts no column. With 8 barcodes and a
    // batch of 4, i takes 0, 4 and 8; at 8, e is 8 too and the step is skipped.
    for (std::size_t i = 0; i < q.size(); i += static_cast<std::size_t>(kUMIScanBatch)) {
        const std::size_t e = std::min(i + static_cast<std::size_t>(kUMIScanBatch), last);
        if (e <= i) {
            continue;
        }
        const std::vector<double> batch = ReadFloat64RangeFromBlock(reader, values_block, q[i], q[e] - q[i]);
        // The sums below index `batch` by pointer differences, so a shorter result would be read
        // past its end.
        if (static_cast<std::int64_t>(batch.size()) != q[e] - q[i]) {
            throw FormatError(Describe(matrix) + ": short read of \"CSCValues\"");
        }
        for (std::size_t k = i; k < e; ++k) {
            double sum = 0;
            // Pointers count from the start of the block, but `batch` starts at q[i]. With q[i] =
            // 10 and a column spanning 14 to 17, entries 4, 5 and 6 are added.
            for (std::int64_t v = q[k] - q[i]; v < q[k + 1] - q[i]; ++v) {
                sum += batch[static_cast<std::size_t>(v)];
            }
            totals[k] = sum;
        }
    }
    return totals;
}

} // namespace peltakit::nimbal::formats
