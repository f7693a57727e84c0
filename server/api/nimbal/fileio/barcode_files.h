#pragma once

// Barcode groupings exchanged as CSV files: the dataset's barcode list, the
// matching of an imported barcode column to it (shared with the projection
// import), the import of label columns as new track groups and the export of
// one track as a two-column CSV.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form_decoder.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::api::nimbal::fileio {

/// Form of GET /barcodes/import.
struct BarcodeImportForm {
    std::string Path;       ///< the dataset file
    std::string ImportPath; ///< the CSV file to read, used as sent
    static const api::utils::FormFields<BarcodeImportForm>& Fields();
};

/// Form of POST /barcodes/export; `Unassigned` 1 also writes unassigned
/// barcodes.
struct BarcodeExportForm {
    std::string Path;       ///< the dataset file
    std::string ExportPath; ///< the CSV file to write, used as sent
    std::int64_t Unassigned = 0;
    static const api::utils::FormFields<BarcodeExportForm>& Fields();
};

/// The dataset's barcodes in dataset order (position = barcode index): the
/// "Barcodes" texts of the base feature-barcode matrix.
/// @throws the base-matrix lookup's and the block read's errors.
std::vector<std::string> GetBarcodes(peltakit::nimbal::NimbalReader& reader);

/// Barcode text to its index.
/// @throws as GetBarcodes; std::runtime_error when the dataset holds more
/// barcodes than 32-bit indices can name.
std::unordered_map<std::string, std::int32_t> GetBarcodeIndices(peltakit::nimbal::NimbalReader& reader);

/// What the barcode matching of an imported file gives.
struct BarcodeImport {
    /// Data rows in file order; cell 0 is the barcode.
    std::vector<std::vector<std::string>> Rows;
    /// The file's header, or "barcode" and the file's stem when it has none.
    std::vector<std::string> Header;
    std::vector<std::string> DatasetBarcodes;
    /// Per data row, its index in DatasetBarcodes or -1.
    std::vector<std::int64_t> TargetIndices;
};

/// Reads a barcode CSV and matches its barcodes to the dataset's.
/// @throws errors::BarcodeInvalidFormatError (unreadable file),
/// errors::BarcodeDuplicateError, errors::BarcodeWrongBarcodesError (no GEM
/// barcode, too few matches), and GetBarcodes' errors unchanged.
BarcodeImport ImportBarcodeCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader);

/// The distinct non-empty cells of column `column` in ascending byte order
/// and, per row, the position of its cell among them (-1 for an empty or
/// missing cell).
struct TrackValues {
    std::vector<std::string> Labels;
    std::vector<std::int64_t> Indices;
};
TrackValues ExtractTrackValues(const std::vector<std::vector<std::string>>& rows, const std::string& column_name,
                               std::size_t column);

/// One new track group per label column of the file, in header order.
/// @throws as ImportBarcodeCSV; errors::BarcodeInvalidFormatError when a
/// column holds more labels than 16-bit assignments can tell apart.
std::vector<NimbalTrackGroup> ImportBarcodeTracksCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader);

/// Writes "Barcode", track name, then one row per visible assigned barcode
/// (and, with `write_unassigned`, per unassigned one with an empty cell).
/// The old file is replaced only once the new one is complete.
/// @throws std::runtime_error for a file error; errors::ServerError (bad
/// input) for a track longer than the dataset or naming a group it lacks.
void ExportTrackCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader, const NimbalTrackState& track,
                    bool write_unassigned);

/// GET /barcodes/import: {"trackGroups": [...]}.
common::Handler ImportBarcodes(const common::RendererPtr& renderer);
/// POST /barcodes/export: {}.
common::Handler ExportBarcodes(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::fileio
