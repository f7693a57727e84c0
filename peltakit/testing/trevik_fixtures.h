#pragma once

/// Signed Trevik files for tests, built from a small repertoire given as
/// repertoire tool output text (the text format of quellon.types.QuellonOutputs):
/// the text is encoded with `protoc --encode`, decoded, written into a fresh
/// working database by the database writer, and laid out with its three
/// sequence blocks, run and sample metadata into section 0, signed with the
/// development key. Variants cover older and newer format versions, files
/// without runs, a database block whose ArraySize disagrees with its bytes,
/// and a saved client state (a second section).

#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/trevikds/types.h"
#include "peltakit/trevikfile/sqlite/trevik_db_info.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::testing {

/// The bytes `protoc --encode quellon.types.QuellonOutputs types.proto`
/// makes of `text`.
/// @throws std::runtime_error when protoc fails (with its exit status).
Bytes EncodeQuellonOutputs(const std::string& text, const std::filesystem::path& scratch_dir);

/// `protoc --decode` of bytes back to text, for checks.
std::string DecodeQuellonOutputs(const Bytes& bytes, const std::filesystem::path& scratch_dir);

struct TrevikFixtureOptions {
    /// Section 0 "FormatVersion".
    std::string format_version = "5.0.0";
    /// Write one run; without it "Runs" is empty.
    bool with_run = true;
    std::string run_type = "VDJ";
    std::vector<std::string> chains = {"IGH", "IGK", "IGL"};
    bool has_antigen_signal = false;
    /// Added to the database block's ArraySize (non-zero: a size mismatch).
    std::int64_t database_size_delta = 0;
    /// Encodings of the blocks.
    Compression sequence_compression = Compression::Bgzf;
    Compression database_compression = Compression::Raw;
    /// The sample metadata JSON; a small default with gem wells 1 and 2.
    std::optional<nlohmann::ordered_json> sample_metadata;
    /// A saved client state: writes section 1.
    std::optional<nlohmann::ordered_json> client_state;
    /// Embed this database file instead of the one written from the text
    /// (the text still gives the sequence blocks).
    std::optional<std::filesystem::path> database_file;
    /// Antigen tables.
    std::vector<trevikfile::sqlite::Feature> features;
    std::vector<trevikfile::sqlite::AntigenFeature> antigen_metadata;
    std::vector<trevikfile::sqlite::AntigenCount> antigen_counts;
    std::vector<trevikds::ExactClonotypeAntigenCount> exact_clonotype_antigen_counts;
};

struct TrevikFixture {
    std::filesystem::path path;    ///< the Trevik file
    std::filesystem::path db_path; ///< the database as written (also in the file)
    std::int64_t clonotype_seqs_size = 0;
};

/// Writes `dir`/`name`.trevik (and `dir`/`name`.source.db) from the tool
/// output text.
/// @throws whatever the encoder, the writer or the file writes throw.
TrevikFixture WriteTrevikFixture(const std::filesystem::path& dir, const std::string& name,
                                 const std::string& quellon_text, const TrevikFixtureOptions& options = {});

/// A small repertoire as tool output text: three IGH/IGK clonotypes of
/// frequencies 9, 5 and 5 with exact subclonotypes, barcodes in gem wells
/// 1 and 2, constant genes IGHG1, IGHM and IGKC, a donor reference, and one
/// exact subclonotype without iNKT/MAIT annotation.
const std::string& SmallRepertoireText();

/// The development key as 64 hexadecimal digits, for PELTA_SIGNING_KEY.
std::string TestSigningKeyHex();

} // namespace peltakit::testing
