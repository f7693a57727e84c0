#include "vantu/pelta/matrix_reader.h"

#include "vantu/pelta/error.h"

#include "kompa/errors.h"
#include "peltakit/codec/gzip.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace vantu::pelta {

namespace {

using Tag = PeltaDataBlock::Tag;

constexpr std::string_view kBadFile = "Encountered a bad Nimbal file -- ";

[[noreturn]] void bad_file(const NimbalFeatureBarcodeMatrix& m, const std::string& what) {
    throw Error(std::string(kBadFile) + what + ": " + m.Reference);
}

template <Tag T_>
PeltaDataBlock::Array<T_> take(PeltaDataBlock block, const char* name) {
    auto* values = block.get_if<T_>();
    if (values == nullptr) {
        throw PeltaFormatError::unexpected_field_format(name);
    }
    return std::move(*values);
}

template <Tag T_>
PeltaDataBlock::Array<T_> read_whole(const PeltaRawReader& reader, const std::optional<PeltaBlock>& block,
                                     const char* name) {
    if (!block) {
        throw PeltaFormatError::missing_field(name);
    }
    return take<T_>(reader._read_entire_block(*block), name);
}

/// Checks that elements [start, end) lie within the block's ArraySize: a
/// range read of a plain block would otherwise run on into the bytes of the
/// next block.
void check_range(const NimbalFeatureBarcodeMatrix& m, const std::optional<PeltaBlock>& block, const char* name,
                 std::int64_t start, std::int64_t end) {
    if (!block) {
        throw PeltaFormatError::missing_field(name);
    }
    const std::string range = "range " + std::to_string(start) + ".." + std::to_string(end) + " of " + name;
    if (end < start) {
        bad_file(m, range + " ends before it starts");
    }
    if (end > block->ArraySize) {
        bad_file(m, range + " runs past its " + std::to_string(block->ArraySize) + " elements");
    }
}

/// Elements [start, end) of a block of tag T_.
template <Tag T_>
PeltaDataBlock::Array<T_> read_between(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m,
                                       const std::optional<PeltaBlock>& block, const char* name, std::int64_t start,
                                       std::int64_t end) {
    check_range(m, block, name, start, end);
    return take<T_>(reader.read_block_range(*block, start, end - start), name);
}

/// The same, decoded into `buffer`, whose storage is reused from call to call.
template <Tag T_>
const PeltaDataBlock::Array<T_>& read_between_into(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m,
                                                   const std::optional<PeltaBlock>& block, const char* name,
                                                   std::int64_t start, std::int64_t end, PeltaDataBlock& buffer) {
    check_range(m, block, name, start, end);
    reader.read_block_range(*block, start, end - start, buffer);
    const auto* values = buffer.get_if<T_>();
    if (values == nullptr) {
        throw PeltaFormatError::unexpected_field_format(name);
    }
    return *values;
}

/// A declared count, which must not be negative.
std::size_t declared(const NimbalFeatureBarcodeMatrix& m, std::int32_t count, const char* what) {
    if (count < 0) {
        bad_file(m, std::string("negative ") + what + " count " + std::to_string(count));
    }
    return static_cast<std::size_t>(count);
}

/// The most elements `block` can yield: no more than it declares, nor than
/// the bytes the file holds from its start can decode to (one byte per
/// element, a string's width for strings).
std::uint64_t block_capacity(const PeltaRawReader& reader, const PeltaBlock& block) {
    const std::uint64_t size = reader.file().size();
    const std::uint64_t start = block.Start < 0 ? size : static_cast<std::uint64_t>(block.Start);
    const std::uint64_t stored = start < size ? size - start : 0;
    const std::uint64_t bytes = block.CompressionType == 0 ? stored : peltakit::codec::GzipMaxDecodedSize(stored);
    const std::uint64_t width =
        block.Kind == kind::kStrings && block.ArrayWidth > 0 ? static_cast<std::uint64_t>(block.ArrayWidth) : 1;
    return std::min(bytes / width, static_cast<std::uint64_t>(std::max<std::int64_t>(block.ArraySize, 0)));
}

/// A declared count that sizes an allocation: not negative, and no more than
/// the list it counts (`block`, named `name`) can hold, so that a count the
/// file's data cannot back is refused before anything is allocated for it.
std::size_t declared_held(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m, std::int32_t count,
                          const char* what, const std::optional<PeltaBlock>& block, const char* name) {
    const std::size_t n = declared(m, count, what);
    if (!block) {
        throw PeltaFormatError::missing_field(name);
    }
    const std::uint64_t capacity = block_capacity(reader, *block);
    if (n > capacity) {
        bad_file(m, std::string(what) + " count " + std::to_string(n) + " is more than the " +
                        std::to_string(capacity) + " entries " + name + " can hold");
    }
    return n;
}

std::size_t declared_barcodes(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m) {
    return declared_held(reader, m, m.get_barcode_count(), "barcode", m.Barcodes, "barcodes");
}

std::size_t declared_features(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m) {
    return declared_held(reader, m, m.get_feature_count(), "feature", m.is_version_2() ? m.FeatureIds : m.Genes,
                         "feature_ids");
}

/// Checks that pointers[first .. last] never decrease and start at 0 or above.
void check_pointers(const NimbalFeatureBarcodeMatrix& m, std::span<const std::int64_t> pointers, const char* name) {
    if (!pointers.empty() && pointers[0] < 0) {
        bad_file(m, std::string(name) + "[0] == " + std::to_string(pointers[0]) + " is negative");
    }
    for (std::size_t i = 1; i < pointers.size(); ++i) {
        if (pointers[i] < pointers[i - 1]) {
            bad_file(m, std::string(name) + " decrease at entry " + std::to_string(i) + " (" +
                            std::to_string(pointers[i - 1]) + " then " + std::to_string(pointers[i]) + ")");
        }
    }
}

[[noreturn]] void bad_column(std::int64_t index, std::size_t length) {
    throw Error(std::string(kBadFile) + "stored column index " + std::to_string(index) + " is outside the " +
                std::to_string(length) + " columns");
}

kompa::AdaptiveVec build_row(std::size_t length, const std::vector<std::uint32_t>& values,
                             const std::vector<std::uint32_t>& indices) {
    try {
        return kompa::AdaptiveVec(length, values, indices);
    } catch (const kompa::KompaError& e) {
        // Column indices that repeat or fall back within a row.
        throw Error(std::string(kBadFile) + "a row's columns are not strictly increasing: " + e.what());
    }
}

// Positions of an AdaptiveVec are 32-bit: a row can have at most 2^32 columns.
void check_row_length(std::size_t length) {
    if (length > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        throw Error(std::string(kBadFile) + "rows of " + std::to_string(length) +
                    " columns do not fit 32-bit column positions");
    }
}

/// The CSR indices and counts of the loader's chunks of features, each read
/// while the caller works on the chunk before it.
class ChunkPrefetch {
public:
    struct Chunk {
        PeltaDataBlock indices; // Int64
        PeltaDataBlock values;  // Float64
    };

    ChunkPrefetch(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& m, std::span<const std::int64_t> p,
                  std::size_t features)
        : my_reader(reader), my_matrix(m), my_pointers(p), my_features(features) {}

    ChunkPrefetch(const ChunkPrefetch&) = delete;
    ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;
    ~ChunkPrefetch() {
        if (my_ahead.joinable()) {
            my_ahead.join(); // its result, and any error, are dropped
        }
    }

    /// The chunk of features starting at `s` (taken in order), and the read
    /// of the next one started. Valid until the next call.
    /// @throws what reading the chunk threw.
    const Chunk& take(std::size_t s) {
        if (my_ahead.joinable()) {
            my_ahead.join();
            std::swap(my_current, my_next);
            if (my_error) {
                std::rethrow_exception(std::exchange(my_error, nullptr));
            }
        } else {
            fetch(s, my_current);
        }
        const std::size_t next = s + kLoaderChunkFeatures;
        if (next < my_features) {
            try {
                my_ahead = std::thread([this, next] {
                    try {
                        fetch(next, my_next);
                    } catch (...) {
                        my_error = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                // No thread to spare: the next chunk is read when it is taken.
            }
        }
        return my_current;
    }

private:
    void fetch(std::size_t s, Chunk& chunk) const {
        const std::size_t e = std::min(s + kLoaderChunkFeatures, my_features);
        read_between_into<Tag::Int64>(my_reader, my_matrix, my_matrix.CSRIndices, "csr_indices", my_pointers[s],
                                      my_pointers[e], chunk.indices);
        read_between_into<Tag::Float64>(my_reader, my_matrix, my_matrix.CSRValues, "csr_values", my_pointers[s],
                                        my_pointers[e], chunk.values);
    }

    const PeltaRawReader& my_reader;
    const NimbalFeatureBarcodeMatrix& my_matrix;
    std::span<const std::int64_t> my_pointers;
    std::size_t my_features;
    Chunk my_current;
    Chunk my_next;
    std::thread my_ahead;
    std::exception_ptr my_error;
};

} // namespace

std::vector<std::int64_t> get_csr_pointers(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return read_whole<Tag::Int64>(reader, matrix.CSRPointers, "csr_pointers");
}

std::vector<std::int64_t> get_csr_indices_between(const PeltaRawReader& reader,
                                                  const NimbalFeatureBarcodeMatrix& matrix, std::int64_t start,
                                                  std::int64_t end) {
    return read_between<Tag::Int64>(reader, matrix, matrix.CSRIndices, "csr_indices", start, end);
}

std::vector<double> get_csr_values_between(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::int64_t start, std::int64_t end) {
    return read_between<Tag::Float64>(reader, matrix, matrix.CSRValues, "csr_values", start, end);
}

std::vector<std::string> read_feature_ids(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    return read_whole<Tag::Strings>(reader, matrix.is_version_2() ? matrix.FeatureIds : matrix.Genes, "feature_ids");
}

std::vector<double> read_expression_counts(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                                           std::size_t feature) {
    const std::vector<std::int64_t> p = get_csr_pointers(reader, matrix);
    if (p.empty() || feature >= p.size() - 1) {
        bad_file(matrix, "feature " + std::to_string(feature) + " is beyond the " +
                             std::to_string(p.empty() ? 0 : p.size() - 1) + " rows of the csr pointers");
    }
    const std::size_t barcodes = declared_barcodes(reader, matrix);
    std::vector<double> out(barcodes, 0.0);
    const std::int64_t start = p[feature];
    const std::int64_t end = p[feature + 1];
    const std::vector<std::int64_t> indices = get_csr_indices_between(reader, matrix, start, end);
    const std::vector<double> counts = get_csr_values_between(reader, matrix, start, end);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::int64_t c = indices[i];
        if (c < 0 || static_cast<std::uint64_t>(c) >= barcodes) {
            bad_column(c, barcodes);
        }
        out[static_cast<std::size_t>(c)] = counts[i];
    }
    return out;
}

std::vector<double> read_umi_counts(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    if (matrix.UMICounts) {
        return read_whole<Tag::Float64>(reader, matrix.UMICounts, "umi_counts");
    }
    const std::vector<std::int64_t> q = read_whole<Tag::Int64>(reader, matrix.CSCPointers, "csc_pointers");
    const std::size_t barcodes = declared_barcodes(reader, matrix);
    std::vector<double> out(barcodes, 0.0);
    // One buffer for every chunk: a chunk of a large matrix is megabytes,
    // which a fresh vector per chunk would take from the kernel anew (and
    // zero) each time.
    PeltaDataBlock buffer;
    for (std::size_t f = 0; f < q.size(); f += kUmiChunkBarcodes) {
        const std::size_t g = std::min(f + kUmiChunkBarcodes, q.size() - 1);
        check_pointers(matrix, std::span<const std::int64_t>(q).subspan(f, g - f + 1), "csc pointers");
        const std::vector<double>& values =
            read_between_into<Tag::Float64>(reader, matrix, matrix.CSCValues, "csc_values", q[f], q[g], buffer);
        for (std::size_t m = f; m < g; ++m) {
            if (m >= barcodes) {
                bad_file(matrix, "csc pointers hold column " + std::to_string(m) + " beyond the " +
                                     std::to_string(barcodes) + " barcodes");
            }
            const auto begin = static_cast<std::size_t>(q[m] - q[f]);
            const auto end = static_cast<std::size_t>(q[m + 1] - q[f]);
            double sum = 0.0;
            for (std::size_t k = begin; k < end; ++k) {
                sum += values[k];
            }
            out[m] = sum;
        }
    }
    return out;
}

LabelClass _read_feature_barcode_feature_types(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    if (!matrix.FeatureTypeOffsets || !matrix.FeatureTypeIndices) {
        const std::size_t features = declared_features(reader, matrix);
        LabelClass c = LabelClass::from_labels({"Gene Expression"}, {0});
        std::vector<std::int64_t> all(features);
        for (std::size_t i = 0; i < features; ++i) {
            all[i] = static_cast<std::int64_t>(i);
        }
        c.attach_indices(std::move(all));
        return c;
    }
    const std::vector<std::uint8_t> json =
        read_whole<Tag::Bytes>(reader, matrix.FeatureTypeOffsets, "label class struct");
    LabelClass c = LabelClass::from_json(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    c.attach_indices(read_whole<Tag::Int64>(reader, matrix.FeatureTypeIndices, "label indices struct"));
    c.validate();
    return c;
}

ColumnMap ColumnMap::from_selection(std::span<const std::uint32_t> selection, std::size_t file_columns) {
    if (selection.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Error("Cell selection of " + std::to_string(selection.size()) + " positions is too long");
    }
    ColumnMap map;
    map.first.assign(file_columns, -1);
    map.copies.assign(file_columns, 0);
    for (std::size_t j = 0; j < selection.size(); ++j) {
        const std::uint32_t c = selection[j];
        if (c >= file_columns) {
            throw Error("Cell selection position " + std::to_string(c) + " is beyond the " +
                        std::to_string(file_columns) + " barcodes of the matrix");
        }
        if (map.copies[c]++ == 0) {
            map.first[c] = static_cast<std::int32_t>(j);
        }
    }
    // The selection comes in the user interface's order, so the output
    // columns of one file column need not be adjacent: list them per file
    // column, ascending (counting sort over the positions).
    map.offsets.assign(file_columns + 1, 0);
    for (std::size_t c = 0; c < file_columns; ++c) {
        map.offsets[c + 1] = map.offsets[c] + map.copies[c];
    }
    map.outputs.resize(selection.size());
    std::vector<std::uint32_t> fill(map.offsets.begin(), map.offsets.end() - 1);
    for (std::size_t j = 0; j < selection.size(); ++j) {
        map.outputs[fill[selection[j]]++] = static_cast<std::uint32_t>(j);
    }
    return map;
}

kompa::AdaptiveVec get_vec_fast(std::span<const std::int64_t> indices, std::span<const double> values,
                                std::size_t length, std::vector<std::uint32_t>& value_scratch,
                                std::vector<std::uint32_t>& index_scratch) {
    check_row_length(length);
    const std::size_t n = std::min(indices.size(), values.size());
    value_scratch.resize(n);
    index_scratch.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t c = indices[k];
        // Checked before narrowing: a negative or too large index must not
        // wrap into a valid 32-bit column.
        if (c < 0 || static_cast<std::uint64_t>(c) >= length) {
            bad_column(c, length);
        }
        index_scratch[k] = static_cast<std::uint32_t>(c);
        value_scratch[k] = kompa::saturate_count(values[k]);
    }
    return build_row(length, value_scratch, index_scratch);
}

kompa::AdaptiveVec get_vec(const ColumnMap& column_map, std::span<const std::int64_t> indices,
                           std::span<const double> values, std::size_t length,
                           std::vector<std::uint32_t>& value_scratch, std::vector<std::uint32_t>& index_scratch) {
    check_row_length(length);
    value_scratch.clear();
    index_scratch.clear();
    const std::size_t n = std::min(indices.size(), values.size());
    const std::size_t map_length = column_map.first.size();
    bool sorted = true;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t c = indices[k];
        if (c < 0 || static_cast<std::uint64_t>(c) >= map_length) {
            bad_column(c, map_length);
        }
        const auto col = static_cast<std::size_t>(c);
        if (column_map.first[col] < 0) {
            continue; // a column the selection leaves out
        }
        const std::uint32_t count = kompa::saturate_count(values[k]);
        for (std::uint32_t t = column_map.offsets[col]; t < column_map.offsets[col + 1]; ++t) {
            const std::uint32_t out = column_map.outputs[t];
            if (out >= length) {
                bad_column(static_cast<std::int64_t>(out), length);
            }
            if (!index_scratch.empty() && out < index_scratch.back()) {
                sorted = false;
            }
            index_scratch.push_back(out);
            value_scratch.push_back(count);
        }
    }
    if (!sorted) {
        // An unordered selection: put the row's entries in column order.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(index_scratch.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            pairs[i] = {index_scratch[i], value_scratch[i]};
        }
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            index_scratch[i] = pairs[i].first;
            value_scratch[i] = pairs[i].second;
        }
    }
    return build_row(length, value_scratch, index_scratch);
}

namespace {

/// The barcodes of the loaded columns: all of them, or those at the
/// positions of the cell selection, in its order.
std::vector<std::string> column_barcodes(std::vector<std::string> all_barcodes,
                                         std::optional<std::span<const std::uint32_t>> cell_selection) {
    if (!cell_selection) {
        return all_barcodes;
    }
    std::vector<std::string> barcodes;
    barcodes.reserve(cell_selection->size());
    for (const std::uint32_t pos : *cell_selection) {
        if (pos >= all_barcodes.size()) {
            throw Error("Cell selection position " + std::to_string(pos) + " is beyond the " +
                        std::to_string(all_barcodes.size()) + " barcodes of the matrix");
        }
        barcodes.push_back(all_barcodes[pos]);
    }
    return barcodes;
}

/// The feature names, from the newer list or the older gene names.
std::vector<std::string> read_feature_names(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix) {
    if (matrix.FeatureNames) {
        return read_whole<Tag::Strings>(reader, matrix.FeatureNames, "feature_names");
    }
    if (matrix.GeneNames) {
        return read_whole<Tag::Strings>(reader, matrix.GeneNames, "feature_names");
    }
    throw PeltaFormatError::missing_field("feature_names");
}

/// Which features are not loaded: left_out[r] marks feature r. Positions
/// outside the feature list are ignored.
class LeftOut {
public:
    explicit LeftOut(std::size_t n) : my_marks(n, 0) {}
    void mark(std::int64_t feature) {
        if (feature >= 0 && static_cast<std::uint64_t>(feature) < my_marks.size()) {
            my_marks[static_cast<std::size_t>(feature)] = 1;
        }
    }
    bool operator[](std::size_t r) const { return my_marks[r] != 0; }
    void mark_row(std::size_t r) { my_marks[r] = 1; }

private:
    std::vector<char> my_marks;
};

/// The width of each row and the number of rows the file must hold.
struct LoadedShape {
    std::size_t columns = 0;
    std::int64_t expected_rows = 0;
};

/// With a feature type, the shape follows the lists read and the features of
/// other types are left out; without one, the declared shape holds and must
/// match the barcodes.
LoadedShape loaded_shape(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                         std::optional<std::string_view> feature_type, bool cell_selection,
                         const std::vector<std::string>& barcodes, const std::vector<std::int64_t>& p,
                         LabelClass& classes, LeftOut& left_out) {
    LoadedShape shape;
    if (feature_type) {
        shape.columns = barcodes.size();
        shape.expected_rows = static_cast<std::int64_t>(p.size()) - 1;
        const std::string_view type = *feature_type;
        for (const std::int64_t feature :
             classes.retain_labels([type](std::string_view label) { return label.find(type) != label.npos; })) {
            left_out.mark(feature);
        }
        return shape;
    }
    // Rows take the width of the barcode list under a cell selection, so
    // that they fit the matrix shape built at the end.
    shape.columns = cell_selection ? barcodes.size() : declared_barcodes(reader, matrix);
    shape.expected_rows = declared_features(reader, matrix);
    if (shape.columns != barcodes.size()) {
        bad_file(matrix, "barcode count == " + std::to_string(shape.columns) +
                             ", barcodes.len() == " + std::to_string(barcodes.size()));
    }
    return shape;
}

/// Rows against ids, names against ids, and the pointers the row walk relies on.
void check_row_lists(const NimbalFeatureBarcodeMatrix& matrix, const std::vector<std::int64_t>& p, std::size_t n,
                     std::int64_t expected_rows, std::size_t name_count) {
    const std::string lengths =
        "csr pointers.len() == " + std::to_string(p.size()) + ", feature_ids.len() == " + std::to_string(n);
    if (expected_rows != static_cast<std::int64_t>(n) || p.size() < n + 1) {
        bad_file(matrix, lengths);
    }
    if (name_count != n) {
        bad_file(matrix, "feature_names.len() == " + std::to_string(name_count) +
                             ", feature_ids.len() == " + std::to_string(n));
    }
    check_pointers(matrix, std::span<const std::int64_t>(p).first(n + 1), "csr pointers");
}

/// Whether a row's values sum to at least `min_total`; the sum stops growing
/// once it reaches the minimum.
bool reaches_total(std::span<const double> row_values, double min_total) {
    double total = 0.0;
    for (const double v : row_values) {
        total += v;
        if (!(total < min_total)) {
            break;
        }
    }
    return !(min_total > total);
}

/// The rows built and the features they came from.
struct LoadedRows {
    std::vector<kompa::AdaptiveVec> rows;
    std::vector<std::size_t> feature_indices;
};

/// Builds the rows of the features not left out, one chunk of features per
/// pair of range reads; genome sums and rows below `min_total` are left out
/// as they are met.
LoadedRows read_rows(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                     const std::vector<std::int64_t>& p, const std::vector<std::string>& ids,
                     const std::optional<ColumnMap>& column_map, std::size_t columns, double min_total,
                     LeftOut& left_out) {
    const std::size_t n = ids.size();
    LoadedRows loaded;
    loaded.rows.reserve(n);
    std::vector<std::uint32_t> value_scratch;
    std::vector<std::uint32_t> index_scratch;
    // Two chunk buffers: while the rows of one chunk are built, the next
    // chunk is read and decompressed on a helper thread. Reads are positioned
    // (pread) and their decoders local, so the two never share state. Errors
    // keep the order of a plain loop: a failed read ahead is raised only when
    // its chunk is reached, after the rows before it were built.
    ChunkPrefetch prefetch(reader, matrix, p, n);
    constexpr std::string_view kGenomeSum = "genome_sum";
    for (std::size_t s = 0; s < n; s += kLoaderChunkFeatures) {
        const std::size_t e = std::min(s + kLoaderChunkFeatures, n);
        const ChunkPrefetch::Chunk& chunk = prefetch.take(s);
        const std::vector<std::int64_t>& chunk_indices = *chunk.indices.get_if<Tag::Int64>();
        const std::vector<double>& chunk_values = *chunk.values.get_if<Tag::Float64>();
        for (std::size_t r = s; r < e; ++r) {
            if (left_out[r]) {
                continue;
            }
            if (ids[r].starts_with(kGenomeSum)) {
                left_out.mark_row(r);
                continue;
            }
            const auto begin = static_cast<std::size_t>(p[r] - p[s]);
            const auto end = static_cast<std::size_t>(p[r + 1] - p[s]);
            const std::span<const std::int64_t> row_indices(chunk_indices.data() + begin, end - begin);
            const std::span<const double> row_values(chunk_values.data() + begin, end - begin);
            if (!reaches_total(row_values, min_total)) {
                left_out.mark_row(r);
                continue;
            }
            loaded.rows.push_back(
                column_map ? get_vec(*column_map, row_indices, row_values, columns, value_scratch, index_scratch)
                           : get_vec_fast(row_indices, row_values, columns, value_scratch, index_scratch));
            loaded.feature_indices.push_back(r);
        }
    }
    return loaded;
}

} // namespace

std::pair<AdaptiveFeatureBarcodeMatrix, std::vector<std::size_t>>
read_adaptive_csr_matrix(const PeltaRawReader& reader, const NimbalFeatureBarcodeMatrix& matrix,
                         std::optional<std::string_view> feature_type,
                         std::optional<std::span<const std::uint32_t>> gene_selection,
                         std::optional<std::span<const std::uint32_t>> cell_selection, double min_total) {
    const std::vector<std::int64_t> p = get_csr_pointers(reader, matrix);
    std::vector<std::string> barcodes =
        column_barcodes(read_whole<Tag::Strings>(reader, matrix.Barcodes, "barcodes"), cell_selection);
    const std::vector<std::string> ids = read_feature_ids(reader, matrix);
    const std::vector<std::string> names = read_feature_names(reader, matrix);
    LabelClass classes = _read_feature_barcode_feature_types(reader, matrix);

    const std::size_t n = ids.size();
    LeftOut left_out(n);
    const LoadedShape shape =
        loaded_shape(reader, matrix, feature_type, cell_selection.has_value(), barcodes, p, classes, left_out);
    check_row_lists(matrix, p, n, shape.expected_rows, names.size());
    if (gene_selection) {
        for (const std::uint32_t feature : *gene_selection) {
            left_out.mark(feature);
        }
    }
    std::optional<ColumnMap> column_map;
    if (cell_selection) {
        column_map = ColumnMap::from_selection(*cell_selection, declared_barcodes(reader, matrix));
    }
    LoadedRows loaded = read_rows(reader, matrix, p, ids, column_map, shape.columns, min_total, left_out);

    // The kept ids and names, and the matrix.
    const std::size_t row_count = loaded.rows.size();
    AdaptiveFeatureBarcodeMatrix result{
        matrix.Reference,
        std::move(barcodes),
        {},
        {},
        std::move(classes),
        kompa::CountMatrix(row_count, shape.columns, std::move(loaded.rows)),
    };
    result.feature_ids.reserve(loaded.feature_indices.size());
    result.feature_names.reserve(loaded.feature_indices.size());
    for (std::size_t r = 0; r < n; ++r) {
        if (!left_out[r]) {
            result.feature_ids.push_back(ids[r]);
            result.feature_names.push_back(names[r]);
        }
    }
    return {std::move(result), std::move(loaded.feature_indices)};
}

} // namespace vantu::pelta
