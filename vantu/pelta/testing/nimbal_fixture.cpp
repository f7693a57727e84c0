#include "vantu/pelta/testing/nimbal_fixture.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/gzip.h"
#include "peltakit/codec/little_endian.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vantu::pelta::testing {

namespace codec = peltakit::codec;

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
    j["Index"] = block->Index ? block_json(*block->Index) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json header_json(const PeltaBlock& index_block, std::int64_t next_header_offset) {
    nlohmann::ordered_json j;
    j["version"] = "1.0.0";
    j["headerSize"] = PeltaFileBuilder::kHeaderSlot;
    j["blockOffset"] = PeltaFileBuilder::kHeaderSlot;
    j["indexBlock"] = block_json(index_block);
    j["nextHeaderOffset"] = next_header_offset;
    j["timestamp"] = "2024-01-01T00:00:00Z";
    j["p1"] = 0;
    j["p2"] = 0;
    j["mode"] = 0;
    return j;
}

PeltaFileBuilder::PeltaFileBuilder() : my_bytes(kHeaderSlot, 0) {}

std::uint64_t PeltaFileBuilder::append(std::span<const std::uint8_t> bytes) {
    const std::uint64_t at = my_bytes.size();
    my_bytes.insert(my_bytes.end(), bytes.begin(), bytes.end());
    return at;
}

std::uint64_t PeltaFileBuilder::append_header(const std::string& text) {
    const std::uint64_t at = my_bytes.size();
    my_bytes.insert(my_bytes.end(), text.begin(), text.end());
    my_bytes.push_back(0);
    return at;
}

PeltaBlock PeltaFileBuilder::add_block(std::int32_t kind, std::int64_t array_size, std::int32_t array_width,
                                       std::span<const std::uint8_t> data, const BlockOptions& options) {
    PeltaBlock block;
    block.Kind = kind;
    block.ArraySize = array_size;
    block.ArrayWidth = array_width;
    block.CompressionType = static_cast<std::int32_t>(options.compression);
    block.Start = static_cast<std::int64_t>(my_bytes.size());
    switch (options.compression) {
    case Compression::Raw: append(data); break;
    case Compression::Gzip: {
        const std::size_t members = std::max<std::size_t>(1, options.gzip_members);
        const std::size_t per = (data.size() + members - 1) / members;
        for (std::size_t m = 0; m < members; ++m) {
            const std::size_t from = std::min(data.size(), m * per);
            const std::size_t to = std::min(data.size(), from + per);
            append(codec::GzipCompress(data.subspan(from, to - from)));
        }
        break;
    }
    case Compression::Bgzf: {
        const std::size_t stride = options.bgzf_stride;
        if (stride == 0 || stride > codec::kBgzfMemberDataSize) {
            throw std::invalid_argument("BGZF stride must be in [1, 65280]");
        }
        std::vector<std::int64_t> index = {static_cast<std::int64_t>(stride)};
        if (stride == codec::kBgzfMemberDataSize) {
            // The codec cuts members at this size itself, on all processors:
            // one call, then the index from walking the members it wrote.
            const std::vector<std::uint8_t> stream = codec::BgzfCompress(data);
            std::uint64_t at = 0;
            std::uint64_t decoded = 0;
            while (decoded < data.size()) {
                const codec::BgzfMemberInfo info = codec::ParseBgzfMember(std::span(stream).subspan(at), at);
                index.push_back(static_cast<std::int64_t>(at));
                decoded += info.data_size;
                at += info.size;
            }
            append(stream); // its empty member and end-of-file block included
        } else {
            for (std::size_t from = 0; from < data.size(); from += stride) {
                const std::size_t to = std::min(data.size(), from + stride);
                // One member of this slice: the first member of its BGZF stream.
                const std::vector<std::uint8_t> stream =
                    codec::BgzfCompress(data.subspan(from, to - from), {.threads = 1});
                const codec::BgzfMemberInfo info = codec::ParseBgzfMember(stream, 0);
                index.push_back(static_cast<std::int64_t>(my_bytes.size()) - block.Start);
                append(std::span<const std::uint8_t>(stream).first(info.size));
            }
            append(codec::kBgzfEofBlock);
        }
        block.End = static_cast<std::int64_t>(my_bytes.size());
        BlockOptions index_options;
        index_options.compression = options.index_compression;
        PeltaBlock index_block = add_int64(index, index_options);
        block.Index = std::make_unique<PeltaBlock>(std::move(index_block));
        return block;
    }
    }
    block.End = static_cast<std::int64_t>(my_bytes.size());
    return block;
}

namespace {

template <class T_>
std::vector<std::uint8_t> encode(std::span<const T_> values) {
    return codec::EncodeLittleEndian<T_>(values);
}

} // namespace

PeltaBlock PeltaFileBuilder::add_int16(std::span<const std::int16_t> v, const BlockOptions& o) {
    return add_block(4, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_int32(std::span<const std::int32_t> v, const BlockOptions& o) {
    return add_block(5, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_int64(std::span<const std::int64_t> v, const BlockOptions& o) {
    return add_block(6, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_uint8(std::span<const std::uint8_t> v, const BlockOptions& o) {
    return add_block(8, static_cast<std::int64_t>(v.size()), 0, v, o);
}
PeltaBlock PeltaFileBuilder::add_uint16(std::span<const std::uint16_t> v, const BlockOptions& o) {
    return add_block(9, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_uint32(std::span<const std::uint32_t> v, const BlockOptions& o) {
    return add_block(10, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_uint64(std::span<const std::uint64_t> v, const BlockOptions& o) {
    return add_block(11, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_float32(std::span<const float> v, const BlockOptions& o) {
    return add_block(13, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}
PeltaBlock PeltaFileBuilder::add_float64(std::span<const double> v, const BlockOptions& o) {
    return add_block(14, static_cast<std::int64_t>(v.size()), 0, encode(v), o);
}

PeltaBlock PeltaFileBuilder::add_strings(const std::vector<std::string>& texts, std::int32_t width,
                                         const BlockOptions& o) {
    if (width == 0) {
        std::size_t longest = 0;
        for (const auto& t : texts) {
            longest = std::max(longest, t.size());
        }
        width = static_cast<std::int32_t>(longest + 1);
    }
    std::vector<std::uint8_t> data(texts.size() * static_cast<std::size_t>(width), 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(data.data() + i * static_cast<std::size_t>(width), texts[i].data(),
                    std::min(texts[i].size(), static_cast<std::size_t>(width)));
    }
    return add_block(24, static_cast<std::int64_t>(texts.size()), width, data, o);
}

PeltaBlock PeltaFileBuilder::add_json(const std::string& text, std::int32_t kind, const BlockOptions& o) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return add_block(kind, static_cast<std::int64_t>(text.size()), 0, std::span<const std::uint8_t>(p, text.size()), o);
}

void PeltaFileBuilder::set_first_header(const std::string& text) {
    if (text.size() + 1 > kHeaderSlot) {
        throw std::invalid_argument("first header does not fit its slot");
    }
    std::fill(my_bytes.begin(), my_bytes.begin() + kHeaderSlot, 0);
    std::memcpy(my_bytes.data(), text.data(), text.size());
}

PeltaBlock PeltaFileBuilder::finish(const std::string& section_json, std::int64_t next_header_offset) {
    PeltaBlock index = add_json(section_json);
    set_first_header(header_json(index, next_header_offset).dump());
    return index;
}

void PeltaFileBuilder::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(my_bytes.data()), static_cast<std::streamsize>(my_bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

MatrixFixture MatrixFixture::from_dense(const std::vector<std::vector<double>>& counts,
                                        std::vector<std::string> barcodes, std::vector<std::string> ids,
                                        std::vector<std::string> names) {
    MatrixFixture m;
    const std::size_t features = counts.size();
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
    m.csr_pointers.push_back(0);
    for (std::size_t f = 0; f < features; ++f) {
        for (std::size_t c = 0; c < cells; ++c) {
            if (counts[f][c] != 0.0) {
                m.csr_indices.push_back(static_cast<std::int64_t>(c));
                m.csr_values.push_back(counts[f][c]);
            }
        }
        m.csr_pointers.push_back(static_cast<std::int64_t>(m.csr_indices.size()));
    }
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
    j["Barcodes"] = block_json(file.add_strings(m.barcodes, 0, options));
    j[old ? "Genes" : "FeatureIds"] = block_json(file.add_strings(m.feature_ids, 0, options));
    j[old ? "GeneNames" : "FeatureNames"] = block_json(file.add_strings(m.feature_names, 0, options));
    if (!m.type_labels.empty()) {
        nlohmann::ordered_json types;
        types["labels"] = m.type_labels;
        types["offsets"] = m.type_offsets;
        j["FeatureTypeOffsets"] = block_json(file.add_json(types.dump()));
        j["FeatureTypeIndices"] = block_json(file.add_int64(m.type_indices, options));
    }
    j["CSRPointers"] = block_json(file.add_int64(m.csr_pointers, options));
    j["CSRIndices"] = block_json(file.add_int64(m.csr_indices, options));
    j["CSRValues"] = block_json(file.add_float64(m.csr_values, options));
    j["CSCPointers"] = block_json(file.add_int64(m.csc_pointers, options));
    j["CSCIndices"] = block_json(file.add_int64(m.csc_indices, options));
    j["CSCValues"] = block_json(file.add_float64(m.csc_values, options));
    if (m.umi_counts) {
        j["UMICounts"] = block_json(file.add_float64(*m.umi_counts, options));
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
    PeltaFileBuilder file;
    const nlohmann::ordered_json record = add_matrix(file, m, options);
    file.finish(section_json({record}).dump());
    file.write(path);
    return path;
}

} // namespace vantu::pelta::testing
