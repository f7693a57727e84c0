// The records of the differential-expression routes: the error kinds, the
// forms, the bodies read from JSON, the answer table and its JSON.

#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "server/api/utils/form.h"
#include "server/api/utils/json_body.h"

#include <tbb/parallel_for.h>

#include <cmath>

namespace server::api::nimbal::diffexp {

namespace nb = peltakit::nimbal;

namespace {

// The group is checked against NumGroups and against the real size of GroupGeneStats, because
// these are separate fields that a caller can set out of step. With one group, index 1 is an index
// error. A list whose size differs from Length() is a shape error. Both checks come before the
// copy, so a refused call leaves the table as it was.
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

// Splits one group-major list: group g takes the values from g * rows up to, but not including, (g
// + 1) * rows. With 3 groups of 3 rows, group 1 gets values 3 to 5. NumGroups and the rows must be
// set beforehand, since the expected size comes from them.
void SetFlat(DiffExpStatsUI& table, const std::vector<double>& values, std::vector<double> ClusterDiffExpStats::*member,
             const char* label) {
    const std::int64_t rows = table.Length();
    // The second test protects the indexing in the loop below, as NumGroups may be larger than the
    // vector. Extra entries in GroupGeneStats are accepted and left alone. Nothing is written
    // before both tests pass.
    if (static_cast<std::int64_t>(values.size()) != table.NumGroups * rows ||
        static_cast<std::int64_t>(table.GroupGeneStats.size()) < table.NumGroups) {
        throw nb::DiffExpShapeError(static_cast<std::int64_t>(values.size()), table.NumGroups * rows, label);
    }
    for (std::int64_t g = 0; g < table.NumGroups; ++g) {
        const auto begin = values.begin() + g * rows;
        table.GroupGeneStats[static_cast<std::size_t>(g)].*member = std::vector<double>(begin, begin + rows);
    }
}

/// A number list of a JSON body; null stands for a value that was not a
/// finite number when the table was sent.
template <class Json_>
void ReadNumbersOrNaN(const Json_& list, std::vector<double>& out, std::string_view key) {
    // Null is accepted only for single values; a null in place of the whole list ends here as an
    // error.
    if (!list.is_array()) {
        throw api::utils::JSONDecodeError("json: cannot read \"" + std::string(key) + "\": not a list");
    }
    // Collected in a local list and moved at the end, so a bad element halfway leaves the caller's
    // list unchanged.
    std::vector<double> values;
    values.reserve(list.size());
    for (const auto& value : list) {
        // An infinity that was sent as null comes back as NaN too, so its sign does not survive
        // the round trip.
        if (value.is_null()) {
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

// One overload for each of the two nlohmann types, since the record may be read from either; the
// shared template keeps their behaviour the same.
void NumbersOrNaN::Read(const nlohmann::json& j, std::vector<double>& out,
                        const peltakit::util::json::Where& where) const {
    ReadNumbersOrNaN(j, out, where.Key);
}

void NumbersOrNaN::Read(const nlohmann::ordered_json& j, std::vector<double>& out,
                        const peltakit::util::json::Where& where) const {
    ReadNumbersOrNaN(j, out, where.Key);
}

// Failures in a statistics record go through the handler of the state records, so both are
// reported alike.
void ClusterDiffExpStats::OnJsonFailure(const peltakit::util::json::FieldFailure& failure) {
    fileio::StateRecordFailure(failure);
}

// The base class gets status 400, a general sentence and the detailed text with its prefix, while
// my_message keeps the detail without the prefix. "Invalid X track: Y" thus reads "Parameter
// Error: Invalid X track: Y" in the error text.
DiffExpParamError::DiffExpParamError(const std::string& message)
    : ClientFacingError(400, "Could not complete this analysis with the supplied parameters.",
                        "Parameter Error: " + message),
      my_message(message) {}

// The list is built on the first call and then shared; the language makes that first
// initialisation thread-safe, and the returned reference stays valid while the program runs. The
// strings are the keys of the request, so renaming a member must not change them.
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
    // Emptied first, so that indices of an earlier read cannot survive a body that lacks the key.
    state.NullIndices.clear();
    api::utils::ReadKey(j, "NullIndices", state.NullIndices);
}

// Reads the lists without comparing their lengths; the export itself refuses lists that do not fit
// together.
void from_json(const nlohmann::json& j, DiffExpExportTableForm& form) {
    api::utils::ReadKey(j, "exportPath", form.ExportPath);
    api::utils::ReadKey(j, "diffExpGroupNames", form.DiffExpGroupNames);
    api::utils::ReadKey(j, "featureNames", form.FeatureNames);
    api::utils::ReadKey(j, "featureIds", form.FeatureIds);
    // Cleared before the early return below, so a missing or null "stats" gives an empty list even
    // when the form object is reused.
    form.Stats.clear();
    const nlohmann::json* stats = api::utils::FindKey(j, "stats");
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

// The three per-group setters differ only in the member they fill and in the label their errors
// carry.
void DiffExpStatsUI::SetUMIAverages(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::UMIAverageCounts, "UMIAverages");
}
void DiffExpStatsUI::SetLog2FoldChanges(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::Log2FoldChanges, "Log2FoldChanges");
}
void DiffExpStatsUI::SetPValues(std::int64_t group, const std::vector<double>& values) {
    SetGroupList(*this, group, values, &ClusterDiffExpStats::PValues, "PValues");
}
// The flat setters take all groups in one list and replace that statistic in each of the NumGroups
// groups.
void DiffExpStatsUI::SetUMIAverageFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::UMIAverageCounts, "UMIAverageFlat");
}
void DiffExpStatsUI::SetLog2FoldChangeFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::Log2FoldChanges, "Log2FoldChangeFlat");
}
void DiffExpStatsUI::SetPValuesFlat(const std::vector<double>& values) {
    SetFlat(*this, values, &ClusterDiffExpStats::PValues, "PValuesFlat");
}

std::string EncodeDiffExpStatsUI(const DiffExpStatsUI& table) {
    // Each group's statistics are written on the worker pool into a text of
    // their own, joined in order below: the text of writing them one after
    // another. Non-finite values come out null.
    std::vector<std::string> groups(table.GroupGeneStats.size());
    // Each task reads the table and writes only its own slot of groups, so no lock is needed and
    // the order in which tasks finish does not matter.
    tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t g) {
        const ClusterDiffExpStats& stats = table.GroupGeneStats[g];
        peltakit::util::json::JsonStream group;
        // Room for the longest number form of every value: the text is never
        // copied as it grows, and pages not written are never touched.
        group.Reserve((peltakit::util::json::JsonStream::kMaxNumberText + 1) *
                          (stats.UMIAverageCounts.size() + stats.Log2FoldChanges.size() + stats.PValues.size()) +
                      stats.ClusterName.size() + 128);
        peltakit::util::json::StreamValue(group, stats);
        groups[g] = group.Take();
    });
    // Room for the whole answer, the lists of texts and numbers estimated,
    // so that it is not copied as it grows either.
    std::size_t room = 256 + table.Name.size() + table.CellAssignmentHash.size() + table.FeatureType.size() +
                       7 * table.CellAssignments.size() + 21 * table.FeatureIndices.size();
    // The 7 above covers the longest 16-bit value, -32768, with a comma; the 21 covers the longest
    // 64-bit one, 20 characters, with a comma. The 3 here is two quotes and a comma. Escaped
    // characters are not counted, so this is an estimate: too little room costs a copy, not a
    // wrong text.
    for (const std::vector<std::string>* texts :
         {&table.FeatureNames, &table.FeatureSecondaryNames, &table.FeatureIds}) {
        for (const std::string& text : *texts) {
            room += text.size() + 3;
        }
    }
    for (const std::string& group : groups) {
        room += group.size() + 1;
    }
    peltakit::util::json::JsonStream out;
    out.Reserve(room);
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
    out.BeginArray();
    for (std::string& group : groups) {
        // The text is finished JSON already, so it goes in raw; writing it as a string would quote
        // and escape it.
        out.Raw(group);
        // Swapping with a temporary frees the memory at once, where clear() would keep the
        // capacity. The group texts therefore shrink away while the answer grows.
        std::string().swap(group);
    }
    out.EndArray();
    // The test of the group order cuts out the array by looking for this key directly behind it,
    // so the order of the two matters there.
    out.Key("featureType");
    out.String(table.FeatureType);
    out.EndObject();
    return out.Take();
}

} // namespace server::api::nimbal::diffexp
