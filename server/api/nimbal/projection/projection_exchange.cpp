/*
 * Turns a CSV of barcode coordinates into a new projection, and hands stored projections over to
 * be written to a file. On import, the barcode matching yields the data rows and, for each row, a
 * dataset index; the coordinates are then read column by column and moved from file order to
 * dataset order. A set of blank rows is shared by both column passes and afterwards decides, with
 * the indices, which barcodes are null. The two handlers decode the form, open the dataset and
 * answer in JSON.
 */
#include "server/api/nimbal/projection/projection_exchange.h"

#include "peltakit/nimbal/uuid.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/projection_export.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <charconv>
#include <filesystem>

namespace server::api::nimbal::projection {

namespace {

// Columns count from zero and the barcode takes column 0, which is why the import asks for at
// least three header columns.
constexpr std::size_t kXColumn = 1;
constexpr std::size_t kYColumn = 2;

/// The whole text as a double (decimal or hexadecimal floating point, "inf",
/// "nan"); no white space allowed.
bool ParseDouble(const std::string& text, double& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first; // from_chars takes no plus sign
        // Without this test "+-5" would lose its plus and be read as -5.
        if (first != last && *first == '-') {
            return false;
        }
    }
    const auto result = std::from_chars(first, last, out);
    // Both conditions are needed: "1.5x" parses without an error but stops at the x, while empty
    // text and a value too large for a double report an error.
    return result.ec == std::errc() && result.ptr == last;
}

// Directories are dropped first, so a dot in a folder name does not count. Only the last extension
// goes: "data/umap.v2.csv" gives "umap.v2", and a name without a dot is kept whole.
std::string FileKey(const std::string& path) {
    const std::string base = std::filesystem::path(path).filename().string();
    const auto dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

} // namespace

const api::utils::FormFields<ProjectionImportForm>& ProjectionImportForm::Fields() {
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const api::utils::FormFields<ProjectionImportForm> fields{
        api::utils::Field("Path", &ProjectionImportForm::Path),
        api::utils::Field("ImportPath", &ProjectionImportForm::ImportPath),
    };
    return fields;
}

const api::utils::FormFields<ProjectionExportForm>& ProjectionExportForm::Fields() {
    static const api::utils::FormFields<ProjectionExportForm> fields{
        api::utils::Field("Path", &ProjectionExportForm::Path),
        api::utils::Field("ExportPath", &ProjectionExportForm::ExportPath),
    };
    return fields;
}

std::vector<double> ExtractCoordValues(const std::vector<std::vector<std::string>>& rows, std::size_t column,
                                       std::set<std::size_t>& blank_rows) {
    std::vector<double> values(rows.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (column >= rows[i].size() || rows[i][column].empty()) {
            // Rows are added and the set is not cleared, so calls for X and then Y leave the
            // union: a row with an X but an empty Y counts as blank. The row's value stays at its
            // initial 0, which keeps the result aligned with the rows.
            blank_rows.insert(i);
            continue;
        }
        if (!ParseDouble(rows[i][column], values[i])) {
            throw ProjectionFileIOError("Projection file contains a non-numeric coordinate.");
        }
    }
    return values;
}

// Marks the barcodes that some non-blank row reaches, then collects the rest. With targets {2, -1,
// 0}, four barcodes and blank row 2, only barcode 2 is marked and the result is {0, 1, 3}.
std::vector<std::uint32_t> FindNullIndices(const std::vector<std::int64_t>& targets, std::size_t barcode_count,
                                           const std::set<std::size_t>& blank_rows) {
    std::vector<bool> placed(barcode_count, false);
    for (std::size_t row = 0; row < targets.size(); ++row) {
        const std::int64_t t = targets[row];
        // The sign is tested before the cast, because a negative index would turn into a huge
        // unsigned number.
        if (t >= 0 && static_cast<std::size_t>(t) < barcode_count && blank_rows.count(row) == 0) {
            placed[static_cast<std::size_t>(t)] = true;
        }
    }
    std::vector<std::uint32_t> nulls;
    for (std::size_t b = 0; b < barcode_count; ++b) {
        if (!placed[b]) {
            nulls.push_back(static_cast<std::uint32_t>(b));
        }
    }
    return nulls;
}

fileio::NimbalProjectionMap ImportProjectionCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader) {
    const fileio::BarcodeImport imported = fileio::ImportBarcodeCSV(path, reader);
    if (imported.Header.size() < 3) {
        throw ProjectionFileIOError("Projection file contains less than two dimensions.");
    }
    const std::size_t m = imported.DatasetBarcodes.size();
    // Null indices are stored in 32 bits; this limit is what makes the narrowing cast in
    // FindNullIndices lossless.
    if (m > static_cast<std::size_t>(UINT32_MAX)) {
        throw std::runtime_error("dataset holds too many barcodes for 32-bit null indices");
    }
    std::set<std::size_t> blank_rows;
    fileio::NimbalProjectionState projection;
    // The order fixes the layout of the projection: X becomes the first coordinate vector and Y
    // the second.
    for (const std::size_t column : {kXColumn, kYColumn}) {
        const std::vector<double> values = ExtractCoordValues(imported.Rows, column, blank_rows);
        // One entry per dataset barcode, not per CSV row. Barcodes without a row keep 0 and are
        // told apart from a real 0 by the null indices.
        std::vector<double> coords(m, 0.0);
        for (std::size_t row = 0; row < imported.Rows.size(); ++row) {
            const std::int64_t t = imported.TargetIndices[row];
            if (t >= 0 && static_cast<std::size_t>(t) < m) {
                // A first data row with target 5 puts its value at position 5. Rows whose target
                // is outside the dataset are skipped.
                coords[static_cast<std::size_t>(t)] = values[row];
            }
        }
        projection.Coordinates.push_back(std::move(coords));
    }
    // Must follow the loop, since blank_rows is complete only after both columns have been read.
    std::vector<std::uint32_t> nulls = FindNullIndices(imported.TargetIndices, m, blank_rows);
    if (!nulls.empty()) {
        projection.NullIndices = std::move(nulls);
    }
    projection.UserCreated = true;
    // A fresh identifier is made on each import, so reading the same file twice gives two distinct
    // projections under the same key.
    projection.Uuid = peltakit::nimbal::NewUUIDv4();
    fileio::NimbalProjectionMap answer;
    answer.emplace(FileKey(path), std::move(projection));
    return answer;
}

common::Handler ImportProjection(const common::RendererPtr& renderer) {
    // The renderer is captured by copy because the handler runs after this function has returned.
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        ProjectionImportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        const fileio::NimbalProjectionMap answer = ImportProjectionCSV(form.ImportPath, *reader);
        peltakit::util::json::JsonStream out;
        fileio::WriteJson(out, answer);
        renderer->JSONEncoded(w, 200, out.Take());
    };
}

common::Handler ExportProjection(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        ProjectionExportForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, api::utils::StrictDecoder(), form);
        // The form carries the two paths and the request body carries the projections, so the
        // export needs both decoded before it starts.
        fileio::ProjectionExportBody body;
        api::utils::UnmarshalJSONFromBody(r, body);
        const auto reader = utils::GetLoadReaderFromForm(form.Path);
        fileio::ExportProjectionCSV(form.ExportPath, *reader, body.Projections);
        renderer->JSON(w, 200, nlohmann::json::object());
    };
}

} // namespace server::api::nimbal::projection
