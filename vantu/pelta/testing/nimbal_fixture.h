#pragma once

// Writers of small synthetic Nimbal dataset files for the tests and
// benchmarks of the analysis server's reader. Never linked into a program.
//
//   PeltaFileBuilder file;
//   MatrixFixture m = MatrixFixture::from_dense(counts, barcodes, ids, names);
//   nlohmann::ordered_json record = add_matrix(file, m, {.compression = Compression::Bgzf});
//   file.finish(section_json({record}));
//   file.write(dir / "ds.nimbal");
//
// Layout written: the first header at offset 0, padded with NUL bytes to a
// fixed slot; the blocks one after another; the first section's index block
// (gzip JSON, kind 25) last. Further headers can be appended for chains.

#include "peltakit/testing/pelta_file_builder.h"
#include "vantu/pelta/pelta_header.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantu::pelta::testing {

/// Block encodings: the one enum of the Pelta fixture writers.
using peltakit::testing::Compression;

struct BlockOptions {
    Compression compression = Compression::Raw;
    /// Uncompressed bytes per BGZF member (at most 65280 here).
    std::size_t bgzf_stride = 65280;
    /// How the BGZF offset index block itself is stored.
    Compression index_compression = Compression::Raw;
    /// Gzip blocks: split the data into this many members.
    std::size_t gzip_members = 1;
};

/// The JSON object form of a descriptor (null for absent).
nlohmann::ordered_json block_json(const std::optional<PeltaBlock>& block);

/// The JSON object form of a header.
nlohmann::ordered_json header_json(const PeltaBlock& index_block, std::int64_t next_header_offset = -1);

class PeltaFileBuilder {
public:
    /// Bytes reserved at offset 0 for the first header (NUL padded).
    static constexpr std::size_t kHeaderSlot = 4096;

    PeltaFileBuilder();

    /// Appends `data`, the encoded bytes of a block of `kind` with
    /// `array_size` elements, stored as `options` say; returns its descriptor.
    PeltaBlock add_block(std::int32_t kind, std::int64_t array_size, std::int32_t array_width,
                         std::span<const std::uint8_t> data, const BlockOptions& options = {});

    /// Numeric blocks from values (kinds 4-6, 8-11, 13, 14 by type).
    PeltaBlock add_int16(std::span<const std::int16_t> v, const BlockOptions& o = {});
    PeltaBlock add_int32(std::span<const std::int32_t> v, const BlockOptions& o = {});
    PeltaBlock add_int64(std::span<const std::int64_t> v, const BlockOptions& o = {});
    PeltaBlock add_uint8(std::span<const std::uint8_t> v, const BlockOptions& o = {});
    PeltaBlock add_uint16(std::span<const std::uint16_t> v, const BlockOptions& o = {});
    PeltaBlock add_uint32(std::span<const std::uint32_t> v, const BlockOptions& o = {});
    PeltaBlock add_uint64(std::span<const std::uint64_t> v, const BlockOptions& o = {});
    PeltaBlock add_float32(std::span<const float> v, const BlockOptions& o = {});
    PeltaBlock add_float64(std::span<const double> v, const BlockOptions& o = {});
    /// Fixed-width NUL-padded strings (kind 24); width 0 takes the longest + 1.
    PeltaBlock add_strings(const std::vector<std::string>& texts, std::int32_t width = 0, const BlockOptions& o = {});
    /// A JSON block (kind 25 unless given), gzip by default.
    PeltaBlock add_json(const std::string& text, std::int32_t kind = 25,
                        const BlockOptions& o = {.compression = Compression::Gzip});

    /// Appends raw bytes and returns their offset (further headers, junk).
    std::uint64_t append(std::span<const std::uint8_t> bytes);
    /// Appends a header text followed by its NUL byte; returns its offset.
    std::uint64_t append_header(const std::string& text);

    /// Writes the section object as the index block and the first header
    /// (next header offset as given) into the slot at offset 0.
    PeltaBlock finish(const std::string& section_json, std::int64_t next_header_offset = -1);
    /// Places `text` and its NUL at offset 0 (it must fit the slot).
    void set_first_header(const std::string& text);

    std::vector<std::uint8_t>& bytes() noexcept { return my_bytes; }
    void write(const std::filesystem::path& path) const;

private:
    std::vector<std::uint8_t> my_bytes;
};

/// A count matrix in the form the file stores it, plus what goes with it.
struct MatrixFixture {
    std::string format_version = "3.0.0";
    std::string reference = "GRCh38-test";
    std::vector<std::string> barcodes;
    std::vector<std::string> feature_ids;
    std::vector<std::string> feature_names;
    /// Feature-type labels with their offsets and indices; written when
    /// labels is not empty.
    std::vector<std::string> type_labels;
    std::vector<std::int64_t> type_offsets;
    std::vector<std::int64_t> type_indices;
    /// CSR arrays (rows = features).
    std::vector<std::int64_t> csr_pointers;
    std::vector<std::int64_t> csr_indices;
    std::vector<double> csr_values;
    /// CSC arrays (columns = barcodes).
    std::vector<std::int64_t> csc_pointers;
    std::vector<std::int64_t> csc_indices;
    std::vector<double> csc_values;
    /// Written as UMICounts when set.
    std::optional<std::vector<double>> umi_counts;

    /// Builds the CSR and CSC arrays from a dense features x barcodes table
    /// (zeros not stored), with barcodes, ids and names made up when empty.
    static MatrixFixture from_dense(const std::vector<std::vector<double>>& counts,
                                    std::vector<std::string> barcodes = {}, std::vector<std::string> ids = {},
                                    std::vector<std::string> names = {});
};

/// Writes the blocks of `m` and returns its record (object form). Format
/// versions before 2.0.0 get the old key names (GeneCount, CellCount, Genes,
/// GeneNames).
nlohmann::ordered_json add_matrix(PeltaFileBuilder& file, const MatrixFixture& m, const BlockOptions& options = {});

/// A section object with the given matrices (and empty other lists, plus
/// some of the lists the data server writes that this reader skips).
nlohmann::ordered_json section_json(const std::vector<nlohmann::ordered_json>& matrices,
                                    const std::vector<nlohmann::ordered_json>& runs = {},
                                    const std::vector<nlohmann::ordered_json>& projections = {},
                                    const std::vector<nlohmann::ordered_json>& clusterings = {});

/// Writes a one-section dataset with the matrix and returns its path.
std::filesystem::path write_matrix_dataset(const std::filesystem::path& path, const MatrixFixture& m,
                                           const BlockOptions& options = {});

} // namespace vantu::pelta::testing
