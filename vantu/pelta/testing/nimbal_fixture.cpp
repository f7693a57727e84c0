/*
 * Builds small dataset files for tests by encoding typed vectors into blocks on a PeltaFileBuilder
 * and gathering the blocks' descriptors as JSON. The typed add functions reach the builder through
 * add_block, and to_block turns the builder's JSON descriptor into a PeltaBlock. add_matrix stores
 * a MatrixFixture this way and puts the descriptors, back in JSON form, into a record that
 * section_json wraps. The order matters: blocks come first because the record holds their
 * positions, then finish writes the index and header, then the file is saved.
 */
#include "vantu/pelta/testing/nimbal_fixture.h"

#include <algorithm>

namespace vantu::pelta::testing {

namespace {

namespace fx = peltakit::testing;

/// The header every fixture section gets: unsigned, version 1.0.0.
constexpr const char* kVersion = "1.0.0";
// A constant instead of the clock, so this header field is the same on every run; header_json and
// finish both take it from here.
constexpr const char* kTimestamp = "2024-01-01T00:00:00Z";

// Shared path of the multi-byte numeric types: ArraySize is the number of values, not of bytes,
// and ArrayWidth is 0. Three int32 values give Kind 5 and ArraySize 3. The bytes are laid out
// little-endian whatever the host.
template <class T_>
PeltaBlock add_values(PeltaFileBuilder& file, std::int32_t kind, std::span<const T_> values, const BlockOptions& o) {
    return add_block(file, kind, static_cast<std::int64_t>(values.size()), 0, fx::LittleEndianBytes<T_>(values), o);
}

} // namespace

// Recurses through Index until a block without one. Keys keep the order of assignment because
// ordered_json preserves insertion order, so moving a line changes the written text.
nlohmann::ordered_json block_json(const std::optional<PeltaBlock>& block) {
    if (!block) {
        return nullptr;
    }
    nlohmann::ordered_json j;
    j["Start"] = block->Start;
    j["End"] = block->End;
    j["Kind"] = block->Kind;
    j["ArraySize"] = block->ArraySize;
    j["ArrayWidth"] = block->ArrayWidth;
    j["CompressionType"] = block->CompressionType;
    // The key is written as null when there is no index, because to_block looks it up with at(),
    // which throws on a missing key.
    j["Index"] = block->Index ? block_json(*block->Index) : nlohmann::ordered_json(nullptr);
    return j;
}

// Inverse of block_json. A missing key or a value of the wrong JSON type throws from
// nlohmann::json, so a malformed descriptor stops the test here instead of yielding a half-filled
// block.
PeltaBlock to_block(const nlohmann::ordered_json& descriptor) {
    PeltaBlock block;
    block.Start = descriptor.at("Start").get<std::int64_t>();
    block.End = descriptor.at("End").get<std::int64_t>();
    block.Kind = descriptor.at("Kind").get<std::int32_t>();
    block.ArraySize = descriptor.at("ArraySize").get<std::int64_t>();
    block.ArrayWidth = descriptor.at("ArrayWidth").get<std::int32_t>();
    block.CompressionType = descriptor.at("CompressionType").get<std::int32_t>();
    const nlohmann::ordered_json& index = descriptor.at("Index");
    if (!index.is_null()) {
        // The nested descriptor is owned by its parent block, and the recursion ends at a null
        // Index.
        block.Index = std::make_unique<PeltaBlock>(to_block(index));
    }
    return block;
}

nlohmann::ordered_json header_json(const PeltaBlock& index_block, std::int64_t next_header_offset) {
    nlohmann::ordered_json j;
    j["version"] = kVersion;
    j["headerSize"] = kHeaderSlot;
    // Equal to headerSize, since the blocks start right behind the padded header slot.
    j["blockOffset"] = kHeaderSlot;
    j["indexBlock"] = block_json(index_block);
    j["nextHeaderOffset"] = next_header_offset;
    j["timestamp"] = kTimestamp;
    j["p1"] = 0;
    j["p2"] = 0;
    j["mode"] = 0;
    return j;
}

PeltaBlock add_block(PeltaFileBuilder& file, std::int32_t kind, std::int64_t array_size, std::int32_t array_width,
                     std::span<const std::uint8_t> data, const BlockOptions& options) {
    // The builder takes the data first and then the kind, unlike this function's own parameter
    // order.
    return to_block(file.AddBlock(data, kind, array_size, array_width, options));
}

PeltaBlock add_int16(PeltaFileBuilder& file, std::span<const std::int16_t> v, const BlockOptions& o) {
    return add_values(file, 4, v, o);
}
PeltaBlock add_int32(PeltaFileBuilder& file, std::span<const std::int32_t> v, const BlockOptions& o) {
    return add_values(file, 5, v, o);
}
PeltaBlock add_int64(PeltaFileBuilder& file, std::span<const std::int64_t> v, const BlockOptions& o) {
    return add_values(file, 6, v, o);
}
PeltaBlock add_uint8(PeltaFileBuilder& file, std::span<const std::uint8_t> v, const BlockOptions& o) {
    // Single bytes have no byte order, so the span goes to add_block directly without the
    // little-endian step.
    return add_block(file, 8, static_cast<std::int64_t>(v.size()), 0, v, o);
}
PeltaBlock add_uint16(PeltaFileBuilder& file, std::span<const std::uint16_t> v, const BlockOptions& o) {
    return add_values(file, 9, v, o);
}
PeltaBlock add_uint32(PeltaFileBuilder& file, std::span<const std::uint32_t> v, const BlockOptions& o) {
    return add_values(file, 10, v, o);
}
PeltaBlock add_uint64(PeltaFileBuilder& file, std::span<const std::uint64_t> v, const BlockOptions& o) {
    return add_values(file, 11, v, o);
}
PeltaBlock add_float32(PeltaFileBuilder& file, std::span<const float> v, const BlockOptions& o) {
    return add_values(file, 13, v, o);
}
PeltaBlock add_float64(PeltaFileBuilder& file, std::span<const double> v, const BlockOptions& o) {
    return add_values(file, 14, v, o);
}

PeltaBlock add_strings(PeltaFileBuilder& file, const std::vector<std::string>& texts, std::int32_t width,
                       const BlockOptions& o) {
    // The extra byte leaves room for a closing NUL after the longest text: "BC0-1" and "BC10-1"
    // give width 7. An empty list gives width 1 and ArraySize 0.
    if (width == 0) {
        std::size_t longest = 0;
        for (const auto& t : texts) {
            longest = std::max(longest, t.size());
        }
        width = static_cast<std::int32_t>(longest + 1);
    }
    std::vector<std::string> cut;
    cut.reserve(texts.size());
    for (const auto& t : texts) {
        // Cutting counts bytes, not characters. With an explicit width of 4, "ENSG10" becomes
        // "ENSG" and fills its cell, leaving no room for a NUL.
        cut.push_back(t.substr(0, static_cast<std::size_t>(width)));
    }
    const fx::Bytes data = fx::FixedWidthStrings(cut, static_cast<std::size_t>(width));
    return add_block(file, 24, static_cast<std::int64_t>(texts.size()), width, data, o);
}

PeltaBlock add_json(PeltaFileBuilder& file, const std::string& text, std::int32_t kind, const BlockOptions& o) {
    return to_block(file.AddText(text, kind, o));
}

PeltaBlock finish(PeltaFileBuilder& file, const std::string& section_json, std::int64_t next_header_offset) {
    fx::SectionOptions header;
    header.version = kVersion;
    // Goes with next_offset below: the caller's number is used as it stands, -1 by default.
    header.next = fx::SectionOptions::Next::Explicit;
    header.next_offset = next_header_offset;
    header.sign = false;
    header.timestamp = kTimestamp;
    header.p1 = 0;
    header.p2 = 0;
    header.mode = 0;
    // The descriptor returned is that of the index block, the same one header_json expects as its
    // first argument.
    return to_block(file.EndSectionText(section_json, header).index_block);
}

MatrixFixture MatrixFixture::from_dense(const std::vector<std::vector<double>>& counts,
                                        std::vector<std::string> barcodes, std::vector<std::string> ids,
                                        std::vector<std::string> names) {
    MatrixFixture m;
    const std::size_t features = counts.size();
    // The first row sets the number of cells, so the other rows must be at least as long; they are
    // indexed without a check. With no rows at all, the barcodes given decide the number. Lists
    // passed in are not compared with the table's size either.
    const std::size_t cells = features == 0 ? barcodes.size() : counts[0].size();
    if (barcodes.empty()) {
        for (std::size_t c = 0; c < cells; ++c) {
            barcodes.push_back("BC" + std::to_string(c) + "-1");
        }
    }
    if (ids.empty()) {
        for (std::size_t f = 0; f < features; ++f) {
            ids.push_back("ENSG" + std::to_string(f));
        }
    }
    if (names.empty()) {
        for (std::size_t f = 0; f < features; ++f) {
            names.push_back("Gene" + std::to_string(f));
        }
    }
    m.barcodes = std::move(barcodes);
    m.feature_ids = std::move(ids);
    m.feature_names = std::move(names);
    // Row f owns the entries from csr_pointers[f] up to, not including, csr_pointers[f + 1]. The
    // table {{0, 5}, {3, 0}, {0, 0}} gives pointers 0, 1, 2, 2, indices 1, 0 and values 5, 3.
    m.csr_pointers.push_back(0);
    for (std::size_t f = 0; f < features; ++f) {
        for (std::size_t c = 0; c < cells; ++c) {
            if (counts[f][c] != 0.0) {
                m.csr_indices.push_back(static_cast<std::int64_t>(c));
                m.csr_values.push_back(counts[f][c]);
            }
        }
        // Pushed for all-zero rows too, which repeats the previous pointer and keeps the array at
        // features + 1 entries.
        m.csr_pointers.push_back(static_cast<std::int64_t>(m.csr_indices.size()));
    }
    // Same table walked column by column, so feature indices rise within a column. The example
    // above gives pointers 0, 1, 2, indices 1, 0 and values 3, 5.
    m.csc_pointers.push_back(0);
    for (std::size_t c = 0; c < cells; ++c) {
        for (std::size_t f = 0; f < features; ++f) {
            if (counts[f][c] != 0.0) {
                m.csc_indices.push_back(static_cast<std::int64_t>(f));
                m.csc_values.push_back(counts[f][c]);
            }
        }
        m.csc_pointers.push_back(static_cast<std::int64_t>(m.csc_indices.size()));
    }
    return m;
}

nlohmann::ordered_json add_matrix(PeltaFileBuilder& file, const MatrixFixture& m, const BlockOptions& options) {
    // Looks at the first digit and requires a dot after it: "1.1.0" is old, "3.0.0" is not, and
    // "10.0.0" is not because its second character is '0'. The empty check comes first, so an
    // empty version counts as new.
    const bool old = !m.format_version.empty() && m.format_version[0] < '2' && m.format_version[1] == '.';
    nlohmann::ordered_json j;
    j["Name"] = "matrix";
    j["Uuid"] = "00000000-0000-4000-8000-000000000001";
    j["ParentUuid"] = "";
    j["FormatVersion"] = m.format_version;
    j["Reference"] = m.reference;
    const auto features = static_cast<std::int64_t>(m.feature_ids.size());
    const auto cells = static_cast<std::int64_t>(m.barcodes.size());
    j[old ? "GeneCount" : "FeatureCount"] = features;
    j[old ? "CellCount" : "BarcodeCount"] = cells;
    j["Metadata"] = nullptr;
    // From here on each call appends a block as it fills its key, so the order of these lines is
    // also the order of the blocks in the file.
    j["Barcodes"] = block_json(add_strings(file, m.barcodes, 0, options));
    j[old ? "Genes" : "FeatureIds"] = block_json(add_strings(file, m.feature_ids, 0, options));
    j[old ? "GeneNames" : "FeatureNames"] = block_json(add_strings(file, m.feature_names, 0, options));
    if (!m.type_labels.empty()) {
        nlohmann::ordered_json types;
        types["labels"] = m.type_labels;
        types["offsets"] = m.type_offsets;
        // Called without `options`, so this JSON block keeps add_json's gzip default even when the
        // other blocks are stored differently.
        j["FeatureTypeOffsets"] = block_json(add_json(file, types.dump()));
        j["FeatureTypeIndices"] = block_json(add_int64(file, m.type_indices, options));
    }
    j["CSRPointers"] = block_json(add_int64(file, m.csr_pointers, options));
    j["CSRIndices"] = block_json(add_int64(file, m.csr_indices, options));
    j["CSRValues"] = block_json(add_float64(file, m.csr_values, options));
    j["CSCPointers"] = block_json(add_int64(file, m.csc_pointers, options));
    j["CSCIndices"] = block_json(add_int64(file, m.csc_indices, options));
    j["CSCValues"] = block_json(add_float64(file, m.csc_values, options));
    if (m.umi_counts) {
        j["UMICounts"] = block_json(add_float64(file, *m.umi_counts, options));
    }
    return j;
}

nlohmann::ordered_json section_json(const std::vector<nlohmann::ordered_json>& matrices,
                                    const std::vector<nlohmann::ordered_json>& runs,
                                    const std::vector<nlohmann::ordered_json>& projections,
                                    const std::vector<nlohmann::ordered_json>& clusterings) {
    nlohmann::ordered_json j;
    j["Uuid"] = "00000000-0000-4000-8000-0000000000aa";
    j["FormatVersion"] = "3.0.0";
    // An empty vector turns into an empty JSON array, not null, so the four lists passed in are
    // arrays in any case.
    j["Runs"] = nlohmann::ordered_json(runs);
    j["Matrices"] = nlohmann::ordered_json(matrices);
    j["Submatrices"] = nlohmann::ordered_json::array();
    j["Analyses"] = nlohmann::ordered_json::array();
    j["Projections"] = nlohmann::ordered_json(projections);
    j["Clusterings"] = nlohmann::ordered_json(clusterings);
    j["CellTracks"] = nlohmann::ordered_json::array();
    j["GeneLists"] = nlohmann::ordered_json::array();
    j["FeatureClasses"] = nlohmann::ordered_json::array();
    return j;
}

std::filesystem::path write_matrix_dataset(const std::filesystem::path& path, const MatrixFixture& m,
                                           const BlockOptions& options) {
    PeltaFileBuilder file{kReaderFile};
    const nlohmann::ordered_json record = add_matrix(file, m, options);
    // Must follow add_matrix, whose record carries the block offsets, and precede WriteTo, because
    // the header slot holds NUL bytes until finish fills it.
    finish(file, section_json({record}).dump());
    file.WriteTo(path);
    return path;
}

} // namespace vantu::pelta::testing
