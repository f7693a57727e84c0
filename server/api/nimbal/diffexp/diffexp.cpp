/*
 * Produces differential-expression tables for a dataset and serves them over HTTP, along with a
 * CSV export. A precomputed table is read from the dataset's stored blocks and cut down to one
 * feature type, while a dynamic one is computed by a remote service from the groups the request
 * selects. Both routes fill a DiffExpStatsUI, whose rows and group count have to be set before the
 * per-group values, and both end in EncodeDiffExpStatsUI. Dynamic computations share one
 * process-wide token, so a second one is refused while the first runs. The export works only from
 * the table posted back by the caller and does not open the dataset.
 */
#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/nimbal/array_hash.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/formats/track_codecs.h"
#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/util/csv/csv.h"
#include "peltakit/util/file/export_target.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/common/headers.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"
#include "server/vantuproto/vantu_registry.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <algorithm>
#include <limits>

namespace server::api::nimbal::diffexp {

namespace nb = peltakit::nimbal;
namespace pio = peltakit::peltaio;
using errors::ServerError;

namespace {

constexpr std::string_view kDefaultFeatureType = "Gene Expression";
constexpr std::string_view kBusyMessage =
    "Differential expression is already being calculated for another window. Please wait for that process to "
    "complete before trying again.";

/// The one-slot token of dynamic computations.
std::atomic<bool> g_token{false};

/// Holds the token for one computation; returns it on every way out.
class TokenHold {
public:
    // The compare-and-exchange lets just one of several concurrent callers flip the flag; the
    // others throw at once instead of waiting. A throwing constructor means the destructor does
    // not run, so a refused caller cannot release the token of the one that holds it.
    TokenHold() {
        bool expected = false;
        if (!g_token.compare_exchange_strong(expected, true)) {
            const errors::MultipleDiffExpRequestsError busy{std::string(kBusyMessage)};
            throw ServerError(errors::ServerErrorInternal, busy.Error());
        }
    }
    ~TokenHold() { g_token.store(false); }
    // A copy would clear the flag in its own destructor while the original computation was still
    // running.
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;
};

[[noreturn]] void BadInput(const std::string& message) { throw ServerError(errors::ServerErrorBadInput, message); }

// Replaces one list of one group; the member pointer chooses which list. The group is checked
// against both NumGroups and the real vector size, since the two are separate values, and nothing
// is written when a check throws.
void SetGroupList(DiffExpStatsUI& table, std::int64_t group, const std::vector<double>& values,
                  std::vector<double> ClusterDiffExpStats::*member, const char* label) {
    if (group < 0 || group >= table.NumGroups || group >= static_cast<std::int64_t>(table.GroupGeneStats.size())) {
        throw nb::DiffExpIndexError(group, table.NumGroups, label);
    }
    if (static_cast<std::int64_t>(values.size()) != table.Length()) {
        throw nb::DiffExpShapeError(static_cast<std::int64_t>(values.size()), table.Length(), label);
    }
    table.GroupGeneStats[static_cast<std::size_t>(group)].*member = values;
}

// Splits values laid out group after group into one list per group. With 2 groups and 3 rows, six
// values are needed: group 0 takes positions 0 to 2 and group 1 takes 3 to 5. GroupGeneStats must
// already be sized, because this function does not grow it.
void SetFlat(DiffExpStatsUI& table, const std::vector<double>& values, std::vector<double> ClusterDiffExpStats::*member,
             const char* label) {
    const std::int64_t rows = table.Length();
    if (static_cast<std::int64_t>(values.size()) != table.NumGroups * rows ||
        static_cast<std::int64_t>(table.GroupGeneStats.size()) < table.NumGroups) {
        throw nb::DiffExpShapeError(static_cast<std::int64_t>(values.size()), table.NumGroups * rows, label);
    }
    for (std::int64_t g = 0; g < table.NumGroups; ++g) {
        const auto begin = values.begin() + g * rows;
        table.GroupGeneStats[static_cast<std::size_t>(g)].*member = std::vector<double>(begin, begin + rows);
    }
}

/// Feature ids, names and secondary names of the base matrix, equally long.
struct FeatureTexts {
    std::vector<std::string> Ids, Names, SecondaryNames;
};

// The equal-length check here is what lets FillFeatureTexts test an index against Ids alone and
// then use it on the other two lists.
FeatureTexts ReadFeatureTexts(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix) {
    FeatureTexts texts;
    texts.Ids = nb::formats::ReadFeatureIds(reader, matrix);
    texts.Names = nb::formats::ReadFeatureNames(reader, matrix);
    texts.SecondaryNames =
        nb::formats::ReadFeatureSecondaryNames(reader, matrix, static_cast<std::int64_t>(texts.Ids.size()));
    if (texts.Names.size() != texts.Ids.size() || texts.SecondaryNames.size() != texts.Ids.size()) {
        throw DiffExpDataError("dataset feature ids, names and secondary names differ in length");
    }
    return texts;
}

/// Fills the per-row texts of the table from the dataset's features.
void FillFeatureTexts(DiffExpStatsUI& table, const FeatureTexts& texts) {
    // Texts are appended in row order, so the three text lists must be empty on entry to line up
    // with FeatureIndices.
    for (const std::int64_t f : table.FeatureIndices) {
        if (f < 0 || f >= static_cast<std::int64_t>(texts.Ids.size())) {
            throw DiffExpDataError(
                fmt::format("feature index {} is not below the dataset's {} features", f, texts.Ids.size()));
        }
        const auto i = static_cast<std::size_t>(f);
        table.FeatureIds.push_back(texts.Ids[i]);
        table.FeatureNames.push_back(texts.Names[i]);
        table.FeatureSecondaryNames.push_back(texts.SecondaryNames[i]);
    }
}

// Accepts a block stored as doubles, which is moved out, or as floats, which are widened. A
// missing block or any other value type throws, with the block's name in the message.
std::vector<double> ReadDoubles(nb::NimbalReader& reader, const nb::OptionalBlock& block, const char* name) {
    if (!block) {
        throw DiffExpDataError(fmt::format("the differential-expression table has no {} block", name));
    }
    pio::BlockValue value = reader.ReadBlockData(*block);
    if (auto* doubles = std::get_if<std::vector<double>>(&value)) {
        return std::move(*doubles);
    }
    if (auto* floats = std::get_if<std::vector<float>>(&value)) {
        return std::vector<double>(floats->begin(), floats->end());
    }
    throw DiffExpDataError(fmt::format("the differential-expression block {} holds no floating-point values", name));
}

/// A number list of a JSON body; null stands for a value that was not a
/// finite number when the table was sent.
template <class Json_>
void ReadNumbersOrNaN(const Json_& list, std::vector<double>& out, std::string_view key) {
    if (!list.is_array()) {
        throw api::utils::JSONDecodeError("json: cannot read \"" + std::string(key) + "\": not a list");
    }
    // Collected aside so that a bad entry halfway through the list leaves the caller's vector
    // unchanged.
    std::vector<double> values;
    values.reserve(list.size());
    for (const auto& value : list) {
        if (value.is_null()) {
            // The encoder writes NaN and the infinities alike as null, so an infinite value that
            // goes out in a table comes back as NaN and is exported as "NaN".
            values.push_back(std::nan(""));
        } else if (value.is_number()) {
            values.push_back(value.template get<double>());
        } else {
            throw api::utils::JSONDecodeError("json: cannot read \"" + std::string(key) + "\": not a number");
        }
    }
    out = std::move(values);
}

} // namespace

// The plain and the ordered JSON classes are distinct types, so each needs its own overload; both
// share one template and therefore accept the same input.
void NumbersOrNaN::Read(const nlohmann::json& j, std::vector<double>& out,
                        const peltakit::util::json::Where& where) const {
    ReadNumbersOrNaN(j, out, where.Key);
}

void NumbersOrNaN::Read(const nlohmann::ordered_json& j, std::vector<double>& out,
                        const peltakit::util::json::Where& where) const {
    ReadNumbersOrNaN(j, out, where.Key);
}

void ClusterDiffExpStats::OnJsonFailure(const peltakit::util::json::FieldFailure& failure) {
    fileio::StateRecordFailure(failure);
}

// The client sees the text with the "Parameter Error: " prefix, while my_message keeps the bare
// message.
DiffExpParamError::DiffExpParamError(const std::string& message)
    : ClientFacingError(400, "Could not complete this analysis with the supplied parameters.",
                        "Parameter Error: " + message),
      my_message(message) {}

// The table is built once, on the first call, and shared afterwards. HasChecked is not listed
// because it is no form value: PrecomputedDiffExpHandler derives it from the submitted keys.
const api::utils::FormFields<PrecomputedDiffExpForm>& PrecomputedDiffExpForm::Fields() {
    static const api::utils::FormFields<PrecomputedDiffExpForm> fields{
        api::utils::Field("Path", &PrecomputedDiffExpForm::Path),
        api::utils::Field("ClusterType", &PrecomputedDiffExpForm::ClusterType),
        api::utils::Field("ClusterName", &PrecomputedDiffExpForm::ClusterName),
        api::utils::Field("NumGenes", &PrecomputedDiffExpForm::NumGenes),
        api::utils::Field("Genes", &PrecomputedDiffExpForm::Genes),
        api::utils::Field("FeatureType", &PrecomputedDiffExpForm::FeatureType),
        api::utils::Field("Checked", &PrecomputedDiffExpForm::Checked),
    };
    return fields;
}

// No presence flag is needed for Checked here. With an empty list GetTrackDiffExpValuesProto
// selects no group and refuses the request in either comparison mode.
const api::utils::FormFields<DynamicDiffExpForm>& DynamicDiffExpForm::Fields() {
    static const api::utils::FormFields<DynamicDiffExpForm> fields{
        api::utils::Field("Path", &DynamicDiffExpForm::Path),
        api::utils::Field("Checked", &DynamicDiffExpForm::Checked),
        api::utils::Field("WithinChecked", &DynamicDiffExpForm::WithinChecked),
        api::utils::Field("FeatureType", &DynamicDiffExpForm::FeatureType),
        api::utils::Field("WindowID", &DynamicDiffExpForm::WindowID),
    };
    return fields;
}

void from_json(const nlohmann::json& j, NimbalDiffExpTrackState& state) {
    state.Track = nb::FromJsonValue<nb::Track>(j, "track");
    // Emptied first so that a reused state object does not carry null barcodes over from an
    // earlier body.
    state.NullIndices.clear();
    api::utils::ReadKey(j, "NullIndices", state.NullIndices);
}

void from_json(const nlohmann::json& j, DiffExpExportTableForm& form) {
    api::utils::ReadKey(j, "exportPath", form.ExportPath);
    api::utils::ReadKey(j, "diffExpGroupNames", form.DiffExpGroupNames);
    api::utils::ReadKey(j, "featureNames", form.FeatureNames);
    api::utils::ReadKey(j, "featureIds", form.FeatureIds);
    form.Stats.clear();
    const nlohmann::json* stats = api::utils::FindKey(j, "stats");
    // Missing or null stats count as a table without value groups, and ExportDiffExpCSV then
    // leaves the value cells blank. Any other non-list value is an error.
    if (stats == nullptr || stats->is_null()) {
        return;
    }
    if (!stats->is_array()) {
        throw api::utils::JSONDecodeError("json: cannot read \"stats\": not a list");
    }
    for (const nlohmann::json& entry : *stats) {
        form.Stats.push_back(peltakit::util::json::ReadRecord<ClusterDiffExpStats>(entry));
    }
}

// The per-group setters replace a single group's list, whereas the Flat ones further down replace
// that list for each of the NumGroups groups at once. The label only serves to name the quantity
// in an error.
void DiffExpStatsUI::SetUMIAverages(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::UMIAverageCounts, "UMIAverages");
}
void DiffExpStatsUI::SetLog2FoldChanges(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::Log2FoldChanges, "Log2FoldChanges");
}
void DiffExpStatsUI::SetPValues(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::PValues, "PValues");
}
void DiffExpStatsUI::SetUMIAverageFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::UMIAverageCounts, "UMIAverageFlat");
}
void DiffExpStatsUI::SetLog2FoldChangeFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::Log2FoldChanges, "Log2FoldChangeFlat");
}
void DiffExpStatsUI::SetPValuesFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::PValues, "PValuesFlat");
}

// The group count is written from NumGroups and not counted from GroupGeneStats, so code that
// drops groups must update both, as the two table builders here do after filtering.
std::string EncodeDiffExpStatsUI(const DiffExpStatsUI& table) {
    peltakit::util::json::JsonStream out;
    out.BeginObject();
    out.Key("name");
    out.String(table.Name);
    out.Key("numGroups");
    out.Int(table.NumGroups);
    out.Key("cellAssignmentHash");
    out.String(table.CellAssignmentHash);
    out.Key("cellAssignments");
    out.Int16s(table.CellAssignments);
    out.Key("featureIndices");
    out.Int64s(table.FeatureIndices);
    out.Key("featureNames");
    out.Strings(table.FeatureNames);
    out.Key("featureSecondaryNames");
    out.Strings(table.FeatureSecondaryNames);
    out.Key("featureIds");
    out.Strings(table.FeatureIds);
    out.Key("groupStats");
    peltakit::util::json::StreamValue(out, table.GroupGeneStats); // non-finite values come out null
    out.Key("featureType");
    out.String(table.FeatureType);
    out.EndObject();
    return out.Take();
}

// Reads a stored table and keeps only the rows whose feature has the requested type. The stored
// value blocks cover the rows of every type, so the kept row positions are worked out first and
// then used to cut the same rows from each block. Cluster names and indices are not set here;
// GetClusteringDiffExpValues adds them.
DiffExpStatsUI ReadDiffExpStatsUI(nb::NimbalReader& reader, const nb::NimbalDiffExp& record,
                                  const std::string& featureType) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const FeatureTexts texts = ReadFeatureTexts(reader, matrix);
    const std::vector<std::string> types =
        nb::formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(texts.Ids.size()));

    // Only these three blocks are tested here; the three value blocks are tested by ReadDoubles
    // when they are read.
    if (!record.Metadata || !record.Assignments || !record.GeneIndices) {
        throw DiffExpDataError("the differential-expression table lacks its metadata, assignments or rows");
    }
    pio::BlockValue metadata_value = reader.ReadBlockData(*record.Metadata);
    const auto* metadata = std::get_if<pio::JsonObject>(&metadata_value);
    if (metadata == nullptr || !metadata->Value.is_object()) {
        throw DiffExpDataError("the differential-expression metadata is no JSON object");
    }
    std::string groups_text, hash;
    api::utils::ReadKey(metadata->Value, "groups", groups_text);
    api::utils::ReadKey(metadata->Value, "assignmentHash", hash);
    std::int64_t groups = 0;
    // The count is stored as text and has to be a number from end to end: "12" gives 12, while
    // "12a" stops early and is refused. Empty text is refused too, as are negative counts, which
    // would break the resize below.
    const auto [end, error] = std::from_chars(groups_text.data(), groups_text.data() + groups_text.size(), groups);
    if (error != std::errc() || end != groups_text.data() + groups_text.size() || groups < 0) {
        throw DiffExpDataError("the differential-expression group count \"" + groups_text + "\" is no integer");
    }

    DiffExpStatsUI table;
    std::string type = featureType;
    // The hash gets a suffix whenever the caller names a type, so a stored hash "h" becomes "h-T"
    // for type "T". With no type given, the default type is used and the hash stays as stored.
    if (type.empty()) {
        type = kDefaultFeatureType;
        table.CellAssignmentHash = hash;
    } else {
        table.CellAssignmentHash = fmt::format("{}-{}", hash, type);
    }
    pio::BlockValue assignments = reader.ReadBlockData(*record.Assignments);
    if (auto* values = std::get_if<std::vector<std::int16_t>>(&assignments)) {
        table.CellAssignments = std::move(*values);
    } else {
        throw DiffExpDataError("the differential-expression assignments are not 16-bit integers");
    }
    pio::BlockValue rows_value = reader.ReadBlockData(*record.GeneIndices);
    const auto* rows = std::get_if<std::vector<std::int64_t>>(&rows_value);
    if (rows == nullptr) {
        throw DiffExpDataError("the differential-expression rows are not 64-bit integers");
    }
    // Two parallel lists result: kept holds positions in the stored table, FeatureIndices the
    // feature numbers found there. For stored rows 4, 7, 9, where feature 7 has another type, kept
    // becomes 0, 2 and FeatureIndices becomes 4, 9.
    std::vector<std::size_t> kept;
    for (std::size_t r = 0; r < rows->size(); ++r) {
        const std::int64_t f = (*rows)[r];
        if (f < 0 || f >= static_cast<std::int64_t>(types.size())) {
            throw DiffExpDataError(
                fmt::format("differential-expression row {} names feature {} of {}", r, f, types.size()));
        }
        if (types[static_cast<std::size_t>(f)] == type) {
            kept.push_back(r);
            table.FeatureIndices.push_back(f);
        }
    }
    FillFeatureTexts(table, texts);
    table.Name = record.Name;
    table.NumGroups = groups;
    table.FeatureType = type;
    // Must come before the flat setters below, which throw when there are fewer entries than
    // NumGroups.
    table.GroupGeneStats.resize(static_cast<std::size_t>(groups));

    const std::size_t stored_rows = rows->size();
    // Picks the kept rows out of each group's stretch of a block. With 2 groups, 3 stored rows and
    // kept rows 0 and 2, it takes positions 0, 2, 3 and 5, giving the 2 x 2 values that SetFlat
    // expects. A block with too few values throws; surplus values at the end are ignored.
    const auto select = [&](const std::vector<double>& values, const char* name) {
        if (values.size() < static_cast<std::size_t>(groups) * stored_rows) {
            throw DiffExpDataError(fmt::format("the differential-expression block {} holds {} values, not {} x {}",
                                                 name, values.size(), groups, stored_rows));
        }
        std::vector<double> flat;
        flat.reserve(static_cast<std::size_t>(groups) * kept.size());
        for (std::size_t g = 0; g < static_cast<std::size_t>(groups); ++g) {
            for (const std::size_t r : kept) {
                flat.push_back(values[g * stored_rows + r]);
            }
        }
        return flat;
    };
    table.SetUMIAverageFlat(select(ReadDoubles(reader, record.UMIAverages, "UMIAverages"), "UMIAverages"));
    table.SetLog2FoldChangeFlat(
        select(ReadDoubles(reader, record.Log2FoldChanges, "Log2FoldChanges"), "Log2FoldChanges"));
    table.SetPValuesFlat(select(ReadDoubles(reader, record.PValues, "PValues"), "PValues"));
    return table;
}

// Finds the stored table by walking the differential-expression records of the first section,
// resolving each one's parent clustering and comparing that with the form. It then reads the
// table, names its groups after the clusters and finally drops the unchecked groups.
DiffExpStatsUI GetClusteringDiffExpValues(const PrecomputedDiffExpForm& form, nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetSection(0);
    std::string type = form.ClusterType;
    // A display name is turned into the internal one. A type that matches no display name is kept
    // as it is, so internal names work as well.
    for (const auto& [internal, human] : fileio::humanClusterTypeNames()) {
        if (human == type) {
            type = internal;
            break;
        }
    }
    // The map points into section.Clusterings, so section must stay alive and unchanged while it
    // is used. If a Uuid occurs twice, the first clustering wins.
    std::unordered_map<std::string, const nb::NimbalClustering*> clusterings;
    for (const nb::NimbalClustering& clustering : section.Clusterings) {
        clusterings.emplace(clustering.Uuid, &clustering);
    }
    const nb::NimbalDiffExp* match = nullptr;
    nb::ClusteringTrack matched_clustering;
    for (const nb::NimbalDiffExp& record : section.DiffExps) {
        const auto found = clusterings.find(record.ParentUuid);
        // A record without its parent clustering ends the whole lookup, even if a later record
        // would match. Records after the match are not examined.
        if (found == clusterings.end()) {
            throw DiffExpDataError(fmt::format("couldn't find clustering associated with DiffExp {}, ParentUuid={}",
                                                 record.Name, record.ParentUuid));
        }
        nb::ClusteringTrack clustering = nb::formats::ReadClustering(reader, *found->second);
        // The name is taken from the section's entry, since the comparison below and the match
        // depend on it.
        clustering.Track().Name = found->second->Name;
        if (clustering.ClusterType != type) {
            continue;
        }
        // K-means clusterings are identified by their number of groups, so ClusterName "5" selects
        // the one with five groups. Other types are compared by name.
        const bool matches = fileio::IsKMeansFamily(type)
                                 ? form.ClusterName == std::to_string(clustering.Track().NumGroups())
                                 : form.ClusterName == clustering.Track().Name;
        if (matches) {
            match = &record;
            matched_clustering = std::move(clustering);
            break;
        }
    }
    if (match == nullptr) {
        throw DiffExpParamError(fmt::format("Invalid {} track: {}", form.ClusterType, form.ClusterName));
    }
    DiffExpStatsUI table = ReadDiffExpStatsUI(reader, *match, form.FeatureType);
    const std::vector<std::string>& names = matched_clustering.Track().GroupNames;
    // Each cluster name needs a table entry to be written to. Extra table groups are accepted and
    // simply get no name in the loop below.
    if (static_cast<std::int64_t>(names.size()) > table.NumGroups) {
        throw DiffExpDataError(fmt::format("the differential-expression table holds {} groups for {} clusters",
                                             table.NumGroups, names.size()));
    }
    // Names and indices are assigned before the Checked filter, so a group that survives keeps its
    // original cluster index rather than its new position.
    for (std::size_t i = 0; i < names.size(); ++i) {
        table.GroupGeneStats[i].ClusterName = names[i];
        table.GroupGeneStats[i].ClusterIndex = static_cast<std::int64_t>(i);
    }
    // Without a Checked key all groups stay. With one, groups beyond the end of the list count as
    // unchecked: for three groups, the list false, true keeps only group 1, and NumGroups becomes
    // 1. Doing this last leaves the positions used above intact.
    if (form.HasChecked) {
        std::vector<ClusterDiffExpStats> kept;
        for (std::size_t i = 0; i < form.Checked.size() && i < table.GroupGeneStats.size(); ++i) {
            if (form.Checked[i]) {
                kept.push_back(std::move(table.GroupGeneStats[i]));
            }
        }
        table.GroupGeneStats = std::move(kept);
        table.NumGroups = static_cast<std::int64_t>(table.GroupGeneStats.size());
    }
    return table;
}

// Returns the barcodes that are not listed as null, in ascending order. Repeated null indices do
// no harm: with 5 barcodes and nulls 1, 3, 1 the result is 0, 2, 4. An index outside the dataset
// is reported as bad input.
std::vector<std::int64_t> GetNonNullBarcodeIndices(nb::NimbalReader& reader,
                                                   const std::vector<std::int64_t>& nullIndices) {
    const std::int64_t total = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader).BarcodeCount;
    // A negative count is clamped to zero, because converting it to an unsigned size would ask for
    // an enormous vector.
    std::vector<bool> is_null(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)), false);
    for (const std::int64_t index : nullIndices) {
        if (index < 0 || index >= total) {
            BadInput(fmt::format("null barcode index {} is not below the dataset's {} barcodes", index, total));
        }
        is_null[static_cast<std::size_t>(index)] = true;
    }
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < total; ++i) {
        if (!is_null[static_cast<std::size_t>(i)]) {
            out.push_back(i);
        }
    }
    return out;
}

// Results are paired with table entries by position, not by ClusterIdx, and surplus results are
// ignored. A list is copied only when its length equals the table's row count, so the rows must be
// set beforehand; a list of another length leaves the entry's old values in place.
DiffExpStatsUI& populateDiffExpStats(DiffExpStatsUI& table, const std::vector<ArrayDiffExpResult>& results) {
    const auto rows = static_cast<std::size_t>(table.Length());
    for (std::size_t i = 0; i < results.size() && i < static_cast<std::size_t>(table.NumGroups) &&
                            i < table.GroupGeneStats.size();
         ++i) {
        ClusterDiffExpStats& entry = table.GroupGeneStats[i];
        if (results[i].UMIMeans.size() == rows) {
            entry.UMIAverageCounts = results[i].UMIMeans;
        }
        if (results[i].FoldChanges.size() == rows) {
            entry.Log2FoldChanges = results[i].FoldChanges;
        }
        if (results[i].PValues.size() == rows) {
            entry.PValues = results[i].PValues;
        }
    }
    return table;
}

// Checks the selected groups, removes null barcodes from the clusters, sends the comparison to the
// service and turns its answer into a table. The track is taken by value because its clusters are
// filtered in place.
DiffExpStatsUI GetTrackDiffExpValuesProto(nb::NimbalReader& reader, const std::string& datasetPath,
                                          vantuproto::VantuClientAPI& client, nb::Track track,
                                          const std::vector<bool>& checked, bool withinChecked,
                                          const std::string& featureType, const std::vector<std::int64_t>& nonNull) {
    // Taken before any reading, so that a competing request is refused without doing work. It is
    // held until the function returns or throws, which covers the remote call.
    const TokenHold token;

    std::int64_t barcode_count = 0;
    // The lambda returns the texts and hands the barcode count out through its capture, so the
    // matrix is looked up once for both.
    const FeatureTexts texts = errors::RaiseAs(errors::ServerErrorPeltaIO, [&] {
        const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
        barcode_count = matrix.BarcodeCount;
        return ReadFeatureTexts(reader, matrix);
    });
    if (!track.GroupClusters) {
        throw ServerError(errors::ServerErrorPeltaIO, "track must include GroupClusters attribute to get diffexp");
    }
    std::vector<std::vector<std::int64_t>>& clusters = *track.GroupClusters;

    std::vector<std::uint32_t> selection;
    for (std::size_t g = 0; g < checked.size(); ++g) {
        if (!checked[g]) {
            continue;
        }
        // Both lists are checked, since the index is used on clusters for filtering and on
        // GroupNames when the table is labelled. A Checked list shorter than the group list is
        // fine; the remaining groups are then not selected.
        if (g >= clusters.size() || g >= track.GroupNames.size()) {
            BadInput(fmt::format("group {} is checked, but the track has {} groups with {} names", g, clusters.size(),
                                 track.GroupNames.size()));
        }
        selection.push_back(static_cast<std::uint32_t>(g));
    }

    const std::unordered_set<std::int64_t> non_null(nonNull.begin(), nonNull.end());
    // Null barcodes are dropped silently, but numbers outside the dataset are refused. With 10
    // barcodes of which 3 is null, the cluster 2, 3, 4 becomes 2, 4, while a 12 ends the request.
    for (std::vector<std::int64_t>& cluster : clusters) {
        std::vector<std::int64_t> kept;
        for (const std::int64_t b : cluster) {
            if (non_null.count(b) != 0) {
                kept.push_back(b);
            } else if (b < 0 || b >= barcode_count) {
                BadInput(fmt::format("barcode index {} of the track is not a barcode", b));
            }
        }
        cluster = std::move(kept);
    }
    // Runs after the null filter, because a group may lose its last barcode there. Only the
    // selection shrinks; clusters keeps its empty groups, so the selected numbers still point to
    // the right ones.
    std::erase_if(selection, [&](std::uint32_t g) { return clusters[g].empty(); });

    std::vector<std::uint32_t> compared;
    if (withinChecked) {
        // Comparing checked groups with each other needs at least two that still hold barcodes.
        // The cells sent are then the members of these groups only, while the other mode sends
        // every non-null barcode, including those in no group.
        if (selection.size() < 2) {
            BadInput("there are not enough clusters with data to run locally distinguishing feature comparison");
        }
        std::vector<std::int64_t> members;
        for (const std::uint32_t g : selection) {
            members.insert(members.end(), clusters[g].begin(), clusters[g].end());
        }
        // Unique only removes neighbouring duplicates, so sorting has to come first. A barcode
        // that is in two selected groups is sent once: 5, 2, 5 becomes 2, 5.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        compared.assign(members.begin(), members.end());
    } else {
        if (selection.empty()) {
            BadInput("there are not enough clusters with data to run globally distinguishing feature comparison");
        }
        compared.assign(nonNull.begin(), nonNull.end());
    }
    const std::string type = featureType.empty() ? std::string(kDefaultFeatureType) : featureType;

    vantu::DiffExpRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(datasetPath);
    request.mutable_matrixpointer()->mutable_cellselection()->Add(compared.begin(), compared.end());
    request.set_clustername(track.Name);
    request.mutable_clusterindices()->Add(selection.begin(), selection.end());
    request.set_librarytype(type);
    request.set_zeta_quintile(0);
    request.set_use_umi(true);
    // Unselected and empty groups are sent as well, since the cluster indices in the request count
    // positions in this full list.
    for (const std::vector<std::int64_t>& cluster : clusters) {
        vantu::vecInt32* group = request.mutable_track()->add_groupclusters();
        for (const std::int64_t b : cluster) {
            group->add_groupclusters(static_cast<std::uint32_t>(b));
        }
    }

    // A failure of the remote call gets its own error code, separate from the errors raised while
    // reading the dataset.
    const vantu::DiffExpResponse response =
        errors::RaiseAs(errors::ServerErrorDiffExpVantu, [&] { return client.ComputeDiffExp(request); });

    std::vector<ArrayDiffExpResult> results;
    for (const vantu::ClusterDiffExpStats& stats : response.groupgenestats()) {
        ArrayDiffExpResult result;
        result.UMIMeans.assign(stats.umiaveragecounts().begin(), stats.umiaveragecounts().end());
        result.FoldChanges.assign(stats.log2foldchanges().begin(), stats.log2foldchanges().end());
        result.PValues.assign(stats.pvalues().begin(), stats.pvalues().end());
        result.ClusterIdx = stats.clusteridx();
        results.push_back(std::move(result));
    }

    DiffExpStatsUI table;
    table.Name = track.Name;
    table.NumGroups = static_cast<std::int64_t>(selection.size());
    // The rows are whichever features the service returns, in its order. They have to be in place
    // before populateDiffExpStats, which compares list lengths with the row count.
    table.FeatureIndices.assign(response.featureindices().begin(), response.featureindices().end());
    table.GroupGeneStats.resize(selection.size());
    table.FeatureType = type;
    table.CellAssignments = track.GroupAssignments;
    // The hash covers the track's own group assignments, which the null filter does not touch. It
    // therefore stays the same whichever groups or feature type are chosen.
    table.CellAssignmentHash =
        errors::RaiseAs(errors::ServerErrorInternal, [&] { return nb::SHA1ArraySum(table.CellAssignments); });
    populateDiffExpStats(table, results);
    // Translates positions in the selection back to the track's groups: with groups 0 and 2
    // selected, the second entry gets the name and index of group 2.
    for (std::size_t i = 0; i < selection.size(); ++i) {
        table.GroupGeneStats[i].ClusterName = track.GroupNames[selection[i]];
        table.GroupGeneStats[i].ClusterIndex = selection[i];
    }
    errors::RaiseAs(errors::ServerErrorDiffExpVantu, [&] { FillFeatureTexts(table, texts); });
    // Drops groups whose average counts sum to zero. That includes a group whose list is empty,
    // for example because populateDiffExpStats skipped one of the wrong length. A NaN sum does not
    // equal zero, so such a group stays. Removal must follow the naming above, which relies on
    // positions matching the selection.
    std::erase_if(table.GroupGeneStats, [](const ClusterDiffExpStats& entry) {
        double sum = 0;
        for (const double v : entry.UMIAverageCounts) {
            sum += v;
        }
        return sum == 0;
    });
    table.NumGroups = static_cast<std::int64_t>(table.GroupGeneStats.size());
    return table;
}

// Writes the shortest text that reads back as the same double, in fixed form for decimal exponents
// from -4 to 5 and in scientific form otherwise. So 0.0001 and 123456 stay as they are, while
// 0.00001 becomes "1e-05" and 1234567 becomes "1.234567e+06".
std::string FormatGeneral(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Large enough for both conversions: the scientific form is short for any double, and the
    // fixed form is only used for exponents from -4 to 5.
    std::array<char, 64> buffer;
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e_at = text.find('e');
    int exponent = 0;
    // The exponent is read from the converted text, so it already reflects the digits that will be
    // printed. from_chars accepts a minus but not a plus sign, hence the skip: "e+05" is read from
    // "05", "e-05" from "-05".
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    if (exponent < -4 || exponent > 5) {
        return std::string(text); // "1e-05", "1.234567e+06": at least two exponent digits
    }
    // This overwrites the buffer that text points into, so text must not be used from here on.
    result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

void ExportDiffExpCSV(const DiffExpExportTableForm& form) {
    // Refused before the table is checked, as the file would be.
    peltakit::util::CheckExportTarget(form.ExportPath);
    const std::size_t rows = form.FeatureNames.size();
    const std::size_t groups = form.DiffExpGroupNames.size();
    // Only a shortage is an error. The row count comes from FeatureNames, and surplus ids or
    // values are not written.
    if (form.FeatureIds.size() < rows) {
        throw DiffExpDataError(fmt::format("the table has {} feature ids for {} rows", form.FeatureIds.size(), rows));
    }
    // Fewer value groups than names are allowed and leave blank cells. More would write past the
    // end of a row, whose width follows from the names.
    if (form.Stats.size() > groups) {
        throw DiffExpDataError(
            fmt::format("the table has {} groups of values for {} group names", form.Stats.size(), groups));
    }
    for (const ClusterDiffExpStats& entry : form.Stats) {
        if (entry.UMIAverageCounts.size() < rows || entry.Log2FoldChanges.size() < rows ||
            entry.PValues.size() < rows) {
            throw DiffExpDataError("group " + entry.ClusterName + " holds fewer values than the table has rows");
        }
    }

    utils::ReplacingFile file(form.ExportPath);
    peltakit::util::csv::Writer writer(file.Stream());
    std::vector<std::string> row{"FeatureID", "FeatureName"};
    for (const std::string& name : form.DiffExpGroupNames) {
        row.push_back(name + " Average");
        row.push_back(name + " Log2 Fold Change");
        row.push_back(name + " P-Value");
    }
    writer.WriteRow(row);
    for (std::size_t r = 0; r < rows; ++r) {
        // Resets the row to the header's width with empty cells, so that nothing from the previous
        // row remains and groups without values still get their three columns.
        row.assign(2 + 3 * groups, std::string());
        row[0] = form.FeatureIds[r];
        row[1] = form.FeatureNames[r];
        for (std::size_t c = 0; c < form.Stats.size(); ++c) {
            // Each group takes three columns after the two feature columns: group 0 fills 2, 3, 4
            // and group 1 fills 5, 6, 7, in the order of the header.
            row[2 + 3 * c] = FormatGeneral(form.Stats[c].UMIAverageCounts[r]);
            row[3 + 3 * c] = FormatGeneral(form.Stats[c].Log2FoldChanges[r]);
            row[4 + 3 * c] = FormatGeneral(form.Stats[c].PValues[r]);
        }
        writer.WriteRow(row);
    }
    // The writer is flushed before the commit so that rows it still buffers are part of the
    // committed file. An exception earlier in the function skips the commit.
    writer.Flush();
    file.Commit();
}

// Answers with a stored table. The form, the reader and the table are obtained in that order, each
// under its own error code, and the response is written only once the table is complete.
common::Handler PrecomputedDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        PrecomputedDiffExpForm form;
        errors::RaiseAs(errors::ServerErrorBadInput, [&] {
            const api::utils::Form values = api::utils::ParseForm(r);
            api::utils::StrictDecoder().Decode(values, form);
            // Looks for the key itself, ignoring case, since an empty Checked list does not tell
            // whether the caller sent one. The difference matters: without the key all groups are
            // returned, with it only the checked ones.
            for (const auto& [key, value] : values.Pairs()) {
                form.HasChecked = form.HasChecked || common::EqualFold(key, "Checked");
            }
        });
        const auto reader =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return utils::GetLoadReaderFromForm(form.Path); });
        const DiffExpStatsUI table =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return GetClusteringDiffExpValues(form, *reader); });
        errors::RaiseAs(errors::ServerErrorInternal,
                        [&] { renderer->JSONEncoded(w, 200, EncodeDiffExpStatsUI(table)); });
    };
}

// Answers with a freshly computed table. The options come from the form and the track with its
// null barcodes from the JSON body.
common::Handler DynamicDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        DynamicDiffExpForm form;
        errors::RaiseAs(errors::ServerErrorBadInput,
                        [&] { api::utils::StrictDecoder().Decode(api::utils::ParseForm(r), form); });
        // The path goes into the request for the computing service, while the reader opened below
        // serves the reads done in this process.
        const std::string path = utils::GetLoadPathFromForm(form.Path);
        const auto reader =
            errors::RaiseAs(errors::ServerErrorPeltaIO, [&] { return utils::GetLoadReaderFromForm(form.Path); });
        NimbalDiffExpTrackState body;
        errors::RaiseAs(errors::ServerErrorInternal, [&] {
            // Tested before parsing so that the caller is told the track is missing instead of
            // getting a general JSON error.
            if (r.body.empty()) {
                throw DiffExpDataError("the request has no track in its body");
            }
            api::utils::UnmarshalJSONFromBody(r, body);
        });
        std::vector<std::int64_t> non_null;
        // A ServerError, such as the bad-input one for a null index out of range, passes through
        // with its own code. Anything else is taken as a failure to read the dataset and wrapped
        // accordingly.
        try {
            non_null = GetNonNullBarcodeIndices(*reader, body.NullIndices);
        } catch (const ServerError&) {
            throw;
        } catch (...) {
            throw ServerError(errors::ServerErrorPeltaIO, std::current_exception());
        }
        // The client is chosen by the window in the form, and the shared pointer keeps it alive
        // for the duration of the call.
        const std::shared_ptr<vantuproto::VantuClient> client = vantuproto::GetDefaultVantuClient(form.WindowID);
        // Not wrapped in RaiseAs, because the function assigns error codes to its own steps and a
        // busy token must be reported as such. The track is moved in, so body.Track must not be
        // read afterwards.
        const DiffExpStatsUI table = GetTrackDiffExpValuesProto(*reader, path, *client, std::move(body.Track),
                                                                form.Checked, form.WithinChecked, form.FeatureType,
                                                                non_null);
        errors::RaiseAs(errors::ServerErrorInternal,
                        [&] { renderer->JSONEncoded(w, 200, EncodeDiffExpStatsUI(table)); });
    };
}

common::Handler ExportDiffExpHandler(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        DiffExpExportTableForm form;
        errors::RaiseAs(errors::ServerErrorInternal, [&] {
            api::utils::UnmarshalJSONFromBody(r, form);
            ExportDiffExpCSV(form);
        });
        // The empty object merely signals success. It is sent after ExportDiffExpCSV has returned,
        // that is, once the file is committed.
        renderer->JSON(w, 200, nlohmann::ordered_json::object());
    };
}

} // namespace server::api::nimbal::diffexp
