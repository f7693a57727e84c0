#pragma once

/// Boolean barcode filters against a dataset: the evaluation of a logic tree
/// over feature expression, group membership and explicit barcode lists, and
/// the filter files the user writes and reads.

#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::api::nimbal::filter {

/// A filter or filter file the user can fix: 400 with the message; logged as
/// "BooleanFilterError: <message>".
class BooleanFilterError : public errors::MessageError {
public:
    explicit BooleanFilterError(const std::string& message) : MessageError("BooleanFilterError", 400, message) {}
};

/// What one request's evaluation needs of the dataset.
struct FilterCache {
    std::int32_t BarcodeCount = 0;
    std::vector<std::int64_t> AllIndices;
    peltakit::nimbal::formats::FeatureIndexMap FeatureIdIndexMap;
    peltakit::nimbal::NimbalFeatureBarcodeMatrix Matrix;
    std::unordered_map<std::string, fileio::NimbalTrackState> TrackUuidMap;
};

/// Body of POST /filter/logic.
struct NimbalFilterReqState {
    std::optional<peltakit::nimbal::filters::LogicStatement> Filter;
    std::optional<std::vector<std::int64_t>> NullIndices;
};

/// Body of POST /filter/export and answer of GET /filter/import:
/// {"boolFilters": list or null}.
struct NimbalFilterExportInfo {
    std::optional<std::vector<peltakit::nimbal::filters::BoolFilter>> BoolFilters;
};

/// Body readers (keys without regard to case; null reads as absent).
void from_json(const nlohmann::json& j, NimbalFilterReqState& state);
void from_json(const nlohmann::json& j, NimbalFilterExportInfo& info);

struct FilterExportForm {
    std::string ExportPath;
    static const api::utils::FormFields<FilterExportForm>& Fields();
};

struct FilterImportForm {
    std::string Path;
    std::string ImportPath;
    static const api::utils::FormFields<FilterImportForm>& Fields();
};

/// Largest filter file that is read.
inline constexpr std::uintmax_t kMaxFilterFileBytes = std::uintmax_t{64} << 20;

FilterCache GetFilterInfoFromReader(peltakit::nimbal::NimbalReader& reader);

/// The barcode indices the statement selects ("and", "or", "not": ascending,
/// each once; a top-level "in rowid" list as given).
/// @throws BooleanFilterError for a barcode index outside the dataset;
/// std::runtime_error for an unknown feature or a group index that is not a
/// 16-bit decimal integer.
std::vector<std::int64_t> GetIndicesForSpec(peltakit::nimbal::NimbalReader& reader, const FilterCache& cache,
                                            const peltakit::nimbal::filters::LogicStatement& statement);

/// Writes the filters ("null" when absent) as one compact JSON array,
/// replacing the file only once the new text is complete.
void ExportFilterJSON(const std::string& path,
                      const std::optional<std::vector<peltakit::nimbal::filters::BoolFilter>>& filters);

/// The filters of a filter file.
/// @throws BooleanFilterError "Could not parse file." (not a readable
/// regular file within the size cap) or "JSON from file is invalid.".
std::optional<std::vector<peltakit::nimbal::filters::BoolFilter>> ImportFilterJSON(const std::string& path);

common::Handler LogicFilterHandler(const common::RendererPtr& renderer);
common::Handler FilterExportHandler(const common::RendererPtr& renderer);
common::Handler FilterImportHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::filter
