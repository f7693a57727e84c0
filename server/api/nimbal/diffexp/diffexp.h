#pragma once

// Differential-expression tables of a dataset: the stored table of a
// clustering, a table computed on demand by the analysis server of the
// user's window for a grouping the client sends (one computation in the
// whole process at a time), and the CSV export of a table the client holds.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/track.h"
#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/handler.h"
#include "server/api/errors/api_error.h"
#include "server/api/errors/client_facing_error.h"
#include "server/api/utils/form_decoder.h"
#include "server/vantuproto/vantu_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace server::api::nimbal::diffexp {

/// A differential-expression table, dataset or request whose parts do not
/// fit together (missing blocks, lengths that differ, a clustering that
/// cannot be found); not client-facing, so its request is answered 500.
class DiffExpDataError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// A request the parameters of which match no table: "Parameter Error: %s";
/// the client sees "Could not complete this analysis with the supplied
/// parameters." with status 400.
class DiffExpParamError : public errors::ClientFacingError {
public:
    explicit DiffExpParamError(const std::string& message);
    const std::string& Message() const noexcept { return my_message; }

private:
    std::string my_message;
};

/// Form of GET /diffexp/clustering.
struct PrecomputedDiffExpForm {
    std::string Path;
    std::string ClusterType;
    std::string ClusterName;
    std::int64_t NumGenes = 0;      ///< accepted, not used
    std::vector<std::string> Genes; ///< accepted, not used
    std::string FeatureType;
    std::vector<bool> Checked;
    bool HasChecked = false; ///< whether the form carried "Checked"
    static const api::utils::FormFields<PrecomputedDiffExpForm>& Fields();
};

/// Form of POST /diffexp/track.
struct DynamicDiffExpForm {
    std::string Path;
    std::vector<bool> Checked;
    bool WithinChecked = false;
    std::string FeatureType;
    std::int64_t WindowID = 0;
    static const api::utils::FormFields<DynamicDiffExpForm>& Fields();
};

/// The body of POST /diffexp/track: a track and the barcodes to leave out.
struct NimbalDiffExpTrackState {
    peltakit::nimbal::Track Track;
    std::vector<std::int64_t> NullIndices;
};
void from_json(const nlohmann::json& j, NimbalDiffExpTrackState& state);

/// A list of numbers in which null stands for NaN (and NaN and infinities
/// are written as null).
/// @throws api::utils::JSONDecodeError "json: cannot read \"<key>\": not a
/// list" / "not a number".
struct NumbersOrNaN {
    void Read(const nlohmann::json& j, std::vector<double>& out, const peltakit::util::json::Where& where) const;
    void Read(const nlohmann::ordered_json& j, std::vector<double>& out,
              const peltakit::util::json::Where& where) const;
    nlohmann::ordered_json Write(const std::vector<double>& values) const {
        return peltakit::util::json::ToJsonValue(values);
    }
    void Stream(peltakit::util::json::JsonStream& out, const std::vector<double>& values) const { out.Doubles(values); }
};

/// One group of a table, in answers and in the export body.
struct ClusterDiffExpStats {
    static constexpr std::string_view kJsonName = "differential-expression group";
    std::string ClusterName;
    std::int64_t ClusterIndex = 0;
    std::vector<double> UMIAverageCounts;
    std::vector<double> Log2FoldChanges;
    std::vector<double> PValues;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.ClusterName);
        b("clusterIndex", s.ClusterIndex);
        b("umiAverageCounts", s.UMIAverageCounts, NumbersOrNaN{});
        b("log2FoldChanges", s.Log2FoldChanges, NumbersOrNaN{});
        b("PValues", s.PValues, NumbersOrNaN{});
    }
    /// "json: <record> is not an object" or "json: cannot read \"<key>\": ...".
    [[noreturn]] static void OnJsonFailure(const peltakit::util::json::FieldFailure& failure);
};

/// The body of POST /diffexp/export. Numbers sent as null read as NaN.
struct DiffExpExportTableForm {
    std::string ExportPath;
    std::vector<std::string> DiffExpGroupNames;
    std::vector<std::string> FeatureNames;
    std::vector<std::string> FeatureIds;
    std::vector<ClusterDiffExpStats> Stats;
};
void from_json(const nlohmann::json& j, DiffExpExportTableForm& form);

/// One group of an analysis-server answer.
struct ArrayDiffExpResult {
    std::vector<double> UMIMeans;
    std::vector<double> FoldChanges;
    std::vector<double> PValues;
    std::int64_t ClusterIdx = 0;
};

/// The answer table of every route.
struct DiffExpStatsUI {
    std::string Name;
    std::int64_t NumGroups = 0;
    std::string CellAssignmentHash;
    std::vector<std::int16_t> CellAssignments;
    std::vector<std::int64_t> FeatureIndices;
    std::vector<std::string> FeatureNames;
    std::vector<std::string> FeatureSecondaryNames;
    std::vector<std::string> FeatureIds;
    std::vector<ClusterDiffExpStats> GroupGeneStats;
    std::string FeatureType;

    /// Number of rows.
    std::int64_t Length() const noexcept { return static_cast<std::int64_t>(FeatureIndices.size()); }
    /// One group's list; @throws DiffExpIndexError, DiffExpShapeError.
    void SetUMIAverages(std::int64_t group, const std::vector<double>& values);
    void SetLog2FoldChanges(std::int64_t group, const std::vector<double>& values);
    void SetPValues(std::int64_t group, const std::vector<double>& values);
    /// Every group's list from one group-major list; @throws DiffExpShapeError.
    void SetUMIAverageFlat(const std::vector<double>& values);
    void SetLog2FoldChangeFlat(const std::vector<double>& values);
    void SetPValuesFlat(const std::vector<double>& values);
};
/// The table as JSON; values that are not finite numbers are written null.
std::string EncodeDiffExpStatsUI(const DiffExpStatsUI& table);

/// The stored table `record`, rows of feature type `featureType` ("Gene
/// Expression" when empty) in stored order.
/// @throws the reads' failures; std::runtime_error for a table whose blocks
/// do not fit each other or the dataset.
DiffExpStatsUI ReadDiffExpStatsUI(peltakit::nimbal::NimbalReader& reader, const peltakit::nimbal::NimbalDiffExp& record,
                                  const std::string& featureType);

/// The stored table of the clustering the form names.
/// @throws DiffExpParamError when none matches; the reads' failures.
DiffExpStatsUI GetClusteringDiffExpValues(const PrecomputedDiffExpForm& form, peltakit::nimbal::NimbalReader& reader);

/// Every barcode index of the dataset not among `nullIndices`, ascending.
/// @throws errors::ServerError (bad input) for a null index that is no
/// barcode; the base matrix's read errors.
std::vector<std::int64_t> GetNonNullBarcodeIndices(peltakit::nimbal::NimbalReader& reader,
                                                   const std::vector<std::int64_t>& nullIndices);

/// Fills each group's lists from the results of the same position, each list
/// only when it has one value per row.
DiffExpStatsUI& populateDiffExpStats(DiffExpStatsUI& table, const std::vector<ArrayDiffExpResult>& results);

/// The dynamic table computed by `client`: the checked groups narrowed to
/// the barcodes in `nonNull`, compared over the checked groups' members
/// (`withinChecked`) or every barcode in use, and the groups without
/// expression left out.
/// Holds the process-wide token while it runs.
/// @throws errors::ServerError with the kinds of the route's failures; a
/// second computation while one runs fails at once (ServerErrorInternal over
/// a MultipleDiffExpRequestsError).
DiffExpStatsUI GetTrackDiffExpValuesProto(peltakit::nimbal::NimbalReader& reader, const std::string& datasetPath,
                                          vantuproto::VantuClientAPI& client, peltakit::nimbal::Track track,
                                          const std::vector<bool>& checked, bool withinChecked,
                                          const std::string& featureType, const std::vector<std::int64_t>& nonNull);

/// Writes the table as CSV to "exportPath": a scratch file beside it renamed
/// over it once complete. The target must be a regular file or absent.
/// Numbers in the shortest form that reads back ("%g"-like); not-a-number
/// "NaN", infinities "+Inf" / "-Inf" (values sent as null are NaN).
/// @throws std::runtime_error on a file error or a table whose lists do not
/// fit its rows.
void ExportDiffExpCSV(const DiffExpExportTableForm& form);

/// The general number form of the export.
std::string FormatGeneral(double value);

common::Handler PrecomputedDiffExpHandler(const common::RendererPtr& renderer);
common::Handler DynamicDiffExpHandler(const common::RendererPtr& renderer);
common::Handler ExportDiffExpHandler(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::diffexp
