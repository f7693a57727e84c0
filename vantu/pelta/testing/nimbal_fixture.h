#pragma once

// Writers of small synthetic Nimbal dataset files for the tests and
// benchmarks of the analysis server's reader, on the Pelta fixture writer of
// peltakit/testing. Never linked into a program.
//
//   PeltaFileBuilder file{kReaderFile};
//   MatrixFixture m = MatrixFixture::from_dense(counts, barcodes, ids, names);
//   nlohmann::ordered_json record = add_matrix(file, m, {.compression = Compression::Bgzf});
//   finish(file, section_json({record}).dump());
//   file.WriteTo(dir / "ds.nimbal");
//
// Layout written: the first header at offset 0, padded with NUL bytes to a
// fixed slot; the blocks one after another; the first section's index block
// (gzip JSON, kind 25) last. Further headers can be appended for chains.
// The add_* functions return the descriptors in this reader's form.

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

using peltakit::testing::BlockOptions;
using peltakit::testing::Compression;
using peltakit::testing::PeltaFileBuilder;

/// The layout of this reader's fixtures: section 0 begun at construction
/// (its slot at offset 0, NUL until finish), BGZF indexes in the open form.
inline constexpr peltakit::testing::FileOptions kReaderFile{.begin_section = true,
                                                            .bgzf_index = peltakit::testing::BgzfIndexForm::Open};

/// Bytes of the header slot at offset 0.
inline constexpr std::size_t kHeaderSlot = PeltaFileBuilder::kHeaderSpace;

/// The JSON object form of a descriptor (null for absent).
nlohmann::ordered_json block_json(const std::optional<PeltaBlock>& block);

/// The descriptor the builder returned, in this reader's form.
PeltaBlock to_block(const nlohmann::ordered_json& descriptor);

/// The JSON object form of a header.
nlohmann::ordered_json header_json(const PeltaBlock& index_block, std::int64_t next_header_offset = -1);

/// Appends `data`, the encoded bytes of a block of `kind` with `array_size`
/// elements, stored as `options` say; returns its descriptor.
PeltaBlock add_block(PeltaFileBuilder& file, std::int32_t kind, std::int64_t array_size, std::int32_t array_width,
                     std::span<const std::uint8_t> data, const BlockOptions& options = {});

/// Numeric blocks from values (kinds 4-6, 8-11, 13, 14 by type).
PeltaBlock add_int16(PeltaFileBuilder& file, std::span<const std::int16_t> v, const BlockOptions& o = {});
PeltaBlock add_int32(PeltaFileBuilder& file, std::span<const std::int32_t> v, const BlockOptions& o = {});
PeltaBlock add_int64(PeltaFileBuilder& file, std::span<const std::int64_t> v, const BlockOptions& o = {});
PeltaBlock add_uint8(PeltaFileBuilder& file, std::span<const std::uint8_t> v, const BlockOptions& o = {});
PeltaBlock add_uint16(PeltaFileBuilder& file, std::span<const std::uint16_t> v, const BlockOptions& o = {});
PeltaBlock add_uint32(PeltaFileBuilder& file, std::span<const std::uint32_t> v, const BlockOptions& o = {});
PeltaBlock add_uint64(PeltaFileBuilder& file, std::span<const std::uint64_t> v, const BlockOptions& o = {});
PeltaBlock add_float32(PeltaFileBuilder& file, std::span<const float> v, const BlockOptions& o = {});
PeltaBlock add_float64(PeltaFileBuilder& file, std::span<const double> v, const BlockOptions& o = {});
/// Fixed-width NUL-padded strings (kind 24), each cut to the width; width 0
/// takes the longest + 1.
PeltaBlock add_strings(PeltaFileBuilder& file, const std::vector<std::string>& texts, std::int32_t width = 0,
                       const BlockOptions& o = {});
/// A JSON block (kind 25 unless given) of `text` as given, gzip by default.
PeltaBlock add_json(PeltaFileBuilder& file, const std::string& text, std::int32_t kind = 25,
                    const BlockOptions& o = {.compression = Compression::Gzip});

/// Writes the section object as the index block and the first header, the
/// unsigned "1.0.0" header of this reader's fixtures (next header offset as
/// given), into the slot at offset 0.
PeltaBlock finish(PeltaFileBuilder& file, const std::string& section_json, std::int64_t next_header_offset = -1);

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
