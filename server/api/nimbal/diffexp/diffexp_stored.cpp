// The stored table of a clustering: its blocks read back into the answer
// table, rows of one feature type.

#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/formats/track_codecs.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "server/api/nimbal/diffexp/diffexp_features.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/utils/json_body.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

namespace server::api::nimbal::diffexp {

namespace nb = peltakit::nimbal;
namespace pio = peltakit::peltaio;
using detail::FeatureTexts;
using detail::kDefaultFeatureType;

namespace {

// Doubles are moved out of the block without a copy and floats are widened value by value, so
// callers handle one type only. An absent block or another element type is a data error that
// carries the block's name.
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

} // namespace

// Works in a fixed order: the metadata gives the group count, the row block is filtered to one
// feature type, and only then are the three value blocks cut down to the kept rows and stored. The
// setters at the end check against the shape set before them.
DiffExpStatsUI ReadDiffExpStatsUI(nb::NimbalReader& reader, const nb::NimbalDiffExp& record,
                                  const std::string& featureType) {
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    const FeatureTexts texts = detail::ReadFeatureTexts(reader, matrix);
    const std::vector<std::string> types =
        nb::formats::ReadFeatureTypes(reader, matrix, static_cast<std::int64_t>(texts.Ids.size()));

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
    // The whole text must be one non-negative number. "3" passes; "3x" stops before the end, " 3"
    // and an empty text do not parse at all, and "-1" parses but is refused by the last test.
    const auto [end, error] = std::from_chars(groups_text.data(), groups_text.data() + groups_text.size(), groups);
    if (error != std::errc() || end != groups_text.data() + groups_text.size() || groups < 0) {
        throw DiffExpDataError("the differential-expression group count \"" + groups_text + "\" is no integer");
    }

    DiffExpStatsUI table;
    std::string type = featureType;
    // Only a type named by the caller is added to the hash: "abc" with "Antibody Capture" becomes
    // "abc-Antibody Capture". Naming the default type explicitly therefore gives a different hash
    // from leaving it out, though the rows are the same.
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
    // Holds positions in the stored row list, while FeatureIndices holds the feature numbers found
    // there; both grow together. If the stored rows are features 0, 1, 4, 2 and feature 4 has
    // another type, kept is 0, 1, 3 and FeatureIndices is 0, 1, 2.
    std::vector<std::size_t> kept;
    for (std::size_t r = 0; r < rows->size(); ++r) {
        const std::int64_t f = (*rows)[r];
        // Checked before f is used as an index into types; one bad row fails the whole table,
        // whichever type was asked for.
        if (f < 0 || f >= static_cast<std::int64_t>(types.size())) {
            throw DiffExpDataError(
                fmt::format("differential-expression row {} names feature {} of {}", r, f, types.size()));
        }
        if (types[static_cast<std::size_t>(f)] == type) {
            kept.push_back(r);
            table.FeatureIndices.push_back(f);
        }
    }
    detail::FillFeatureTexts(table, texts);
    table.Name = record.Name;
    // The group count, the rows and the size of GroupGeneStats must be in place before the flat
    // setters run, because SetFlat measures its input against them.
    table.NumGroups = groups;
    table.FeatureType = type;
    table.GroupGeneStats.resize(static_cast<std::size_t>(groups));

    const std::size_t stored_rows = rows->size();
    // Takes the kept rows out of a group-major block. A block that is too short is refused before
    // it is indexed; values beyond groups x stored_rows are ignored.
    const auto select = [&](const std::vector<double>& values, const char* name) {
        if (values.size() < static_cast<std::size_t>(groups) * stored_rows) {
            throw DiffExpDataError(fmt::format("the differential-expression block {} holds {} values, not {} x {}",
                                               name, values.size(), groups, stored_rows));
        }
        std::vector<double> flat;
        flat.reserve(static_cast<std::size_t>(groups) * kept.size());
        for (std::size_t g = 0; g < static_cast<std::size_t>(groups); ++g) {
            for (const std::size_t r : kept) {
                // The stride is the stored row count, not the kept one. With 4 stored rows, kept
                // 0, 1, 3 and values 1 to 12, group 1 reads positions 4, 5 and 7, which gives 5,
                // 6, 8.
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

// Finds the stored table whose parent clustering has the requested type and name, reads it, labels
// its groups with the cluster names and finally drops the unchecked groups.
DiffExpStatsUI GetClusteringDiffExpValues(const PrecomputedDiffExpForm& form, nb::NimbalReader& reader) {
    const nb::NimbalSection section = reader.GetSection(0);
    std::string type = form.ClusterType;
    // Translates a human type name to the internal one; a name that is not in the list stays as
    // given, so callers may send either form.
    for (const auto& [internal, human] : fileio::humanClusterTypeNames()) {
        if (human == type) {
            type = internal;
            break;
        }
    }
    // The map points into section.Clusterings, so section must stay alive and unchanged as long as
    // it is used. For a repeated Uuid the first clustering is kept.
    std::unordered_map<std::string, const nb::NimbalClustering*> clusterings;
    for (const nb::NimbalClustering& clustering : section.Clusterings) {
        clusterings.emplace(clustering.Uuid, &clustering);
    }
    const nb::NimbalDiffExp* match = nullptr;
    nb::ClusteringTrack matched_clustering;
    for (const nb::NimbalDiffExp& record : section.DiffExps) {
        const auto found = clusterings.find(record.ParentUuid);
        // A table without its clustering is a data error even when it is not the one asked for,
        // provided the loop reaches it before a match.
        if (found == clusterings.end()) {
            throw DiffExpDataError(fmt::format("couldn't find clustering associated with DiffExp {}, ParentUuid={}",
                                               record.Name, record.ParentUuid));
        }
        nb::ClusteringTrack clustering = nb::formats::ReadClustering(reader, *found->second);
        // The comparison by name below relies on this name, taken from the clustering's record.
        clustering.Track().Name = found->second->Name;
        if (clustering.ClusterType != type) {
            continue;
        }
        // In the K-means family the form names the number of clusters, so "5" matches the
        // clustering with 5 groups; other types match by their full name.
        const bool matches = fileio::IsKMeansFamily(type)
                                 ? form.ClusterName == std::to_string(clustering.Track().NumGroups())
                                 : form.ClusterName == clustering.Track().Name;
        if (matches) {
            match = &record;
            matched_clustering = std::move(clustering);
            break;
        }
    }
    // An unknown name is the caller's mistake, so it is a parameter error, not a data error, and
    // repeats the type as the caller wrote it.
    if (match == nullptr) {
        throw DiffExpParamError(fmt::format("Invalid {} track: {}", form.ClusterType, form.ClusterName));
    }
    DiffExpStatsUI table = ReadDiffExpStatsUI(reader, *match, form.FeatureType);
    const std::vector<std::string>& names = matched_clustering.Track().GroupNames;
    // More stored groups than names are accepted, and the extra ones get no name or index here.
    // Fewer would make the loop below index past the end.
    if (static_cast<std::int64_t>(names.size()) > table.NumGroups) {
        throw DiffExpDataError(fmt::format("the differential-expression table holds {} groups for {} clusters",
                                           table.NumGroups, names.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        table.GroupGeneStats[i].ClusterName = names[i];
        table.GroupGeneStats[i].ClusterIndex = static_cast<std::int64_t>(i);
    }
    // HasChecked tells "no list sent" from an empty list, which drops every group. Groups beyond
    // the end of a shorter list are dropped as well. ClusterIndex keeps the original position:
    // {false, true, false} leaves one group with index 1, which still fits the unfiltered
    // CellAssignments.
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

} // namespace server::api::nimbal::diffexp
