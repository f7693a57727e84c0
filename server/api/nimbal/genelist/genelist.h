#pragma once

// Gene lists of a dataset: importing a CSV file of feature names or ids as
// named gene lists, and writing lists the client holds to a CSV file.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/record_contents.h"
#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace server::api::nimbal::genelist {

/// A gene-list file the user can fix: "GeneListError: %s", answered 400 with
/// the message itself.
class GeneListError : public errors::MessageError {
public:
    explicit GeneListError(const std::string& message) : MessageError("GeneListError", 400, message) {}
};

/// Form of GET /genelist/import.
struct GeneImportForm {
    std::string Path;
    std::string ImportPath;
    static const api::utils::FormFields<GeneImportForm>& Fields();
};

/// Form of POST /genelist/export: the export path only; any other key
/// (the dataset path included) fails the decoding.
struct GeneExportForm {
    std::string ExportPath;
    static const api::utils::FormFields<GeneExportForm>& Fields();
};

/// {"geneLists": [...]}: the import's answer and the export's body.
struct NimbalGeneExportListInfo {
    std::vector<peltakit::nimbal::GeneList> GeneLists;
};
void from_json(const nlohmann::json& j, NimbalGeneExportListInfo& info);
nlohmann::ordered_json ToJson(const NimbalGeneExportListInfo& info);

/// Reads the gene lists of the CSV file at `path`, matching its names and
/// ids (without regard to case) to the dataset's features. Imported lists
/// have "combineMethod" "log2max"; each gene fills "name", "id" and "type".
/// @throws GeneListError with the user-facing texts; std::runtime_error
/// when the file cannot be opened; the dataset's read errors unchanged.
std::vector<peltakit::nimbal::GeneList> ImportGeneListCSV(const std::string& path,
                                                          peltakit::nimbal::NimbalReader& reader);

/// Writes the lists as CSV ("List", "Name", "ID", "FeatureType"; one row per
/// gene) to `path`, replacing the file only once it is complete.
/// @throws std::runtime_error on a file error (the old file is kept).
void ExportGeneListCSV(const std::string& path, const std::vector<peltakit::nimbal::GeneList>& lists);

/// GET /genelist/import: {"geneLists": the imported lists}.
common::Handler GeneListImportHandler(const common::RendererPtr& renderer);
/// POST /genelist/export: {"path": the export path as sent}.
common::Handler GeneListExportHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::genelist
