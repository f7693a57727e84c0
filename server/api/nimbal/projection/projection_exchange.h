#pragma once

// Projections exchanged with CSV files: the import of barcode coordinates
// as a new user-created projection, and the routes of import and export.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/nimbal/fileio/projection_state.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/utils/form_decoder.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace server::api::nimbal::projection {

using fileio::ProjectionFileIOError;

/// Form of GET /projection/import.
struct ProjectionImportForm {
    std::string Path;       ///< the dataset file
    std::string ImportPath; ///< the CSV file to read, used as sent
    static const api::utils::FormFields<ProjectionImportForm>& Fields();
};

/// Form of POST /projection/export.
struct ProjectionExportForm {
    std::string Path;       ///< the dataset file
    std::string ExportPath; ///< the file to write, used as sent
    static const api::utils::FormFields<ProjectionExportForm>& Fields();
};

/// The coordinate of every data row in column `column`; a missing or empty
/// cell gives 0 and adds the row to `blank_rows`.
/// @throws ProjectionFileIOError "Projection file contains a non-numeric
/// coordinate." for a cell that is not a number (surrounding white space
/// included).
std::vector<double> ExtractCoordValues(const std::vector<std::vector<std::string>>& rows, std::size_t column,
                                       std::set<std::size_t>& blank_rows);

/// Ascending dataset barcode indices that no data row matched or whose row
/// is blank.
std::vector<std::uint32_t> FindNullIndices(const std::vector<std::int64_t>& targets, std::size_t barcode_count,
                                           const std::set<std::size_t>& blank_rows);

/// Reads a projection CSV (header required; barcode, X, Y) into a new
/// user-created projection keyed by the file's base name without its
/// extension.
/// @throws the barcode matching's errors and ProjectionFileIOError.
fileio::NimbalProjectionMap ImportProjectionCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader);

/// GET /projection/import: {name: projection}.
common::Handler ImportProjection(const common::RendererPtr& renderer);
/// POST /projection/export: {}.
common::Handler ExportProjection(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::projection
