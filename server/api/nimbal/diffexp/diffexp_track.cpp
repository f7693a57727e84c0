// The table computed on demand: the track's groups narrowed to the barcodes
// in use, sent to the analysis server of the user's window, and its answer
// made into the answer table. One computation in the whole process at a time.

#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/nimbal/array_hash.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "server/api/errors/message_errors.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/diffexp/diffexp_features.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace server::api::nimbal::diffexp {

namespace nb = peltakit::nimbal;
using errors::ServerError;

namespace {

constexpr std::string_view kBusyMessage =
    "Differential expression is already being calculated for another window. Please wait for that process to "
    "complete before trying again.";

/// The one-slot token of dynamic computations.
std::atomic<bool> g_token{false};

/// Holds the token for one computation; returns it on every way out.
class TokenHold {
public:
    // The compare-and-exchange tests and sets the flag in one atomic step, so of two requests
    // arriving together exactly one gets the token. The other does not wait; it is refused at
    // once. Because the refusal leaves by an exception from the constructor, the destructor does
    // not run for that object and the holder's token stays taken.
    TokenHold() {
        bool expected = false;
        if (!g_token.compare_exchange_strong(expected, true)) {
            const errors::MultipleDiffExpRequestsError busy{std::string(kBusyMessage)};
            throw ServerError(errors::ServerErrorInternal, busy.Error());
        }
    }
    ~TokenHold() { g_token.store(false); }
    // A copy would give the token back in its own destructor while the first holder is still
    // computing, so copying is ruled out.
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;
};

[[noreturn]] void BadInput(const std::string& message) { throw ServerError(errors::ServerErrorBadInput, message); }

/// The dataset's feature texts and its barcode count.
struct DatasetFeatures {
    detail::FeatureTexts Texts;
    std::int64_t BarcodeCount = 0;
};

/// @throws ServerError (PeltaIO) on any read failure.
DatasetFeatures ReadDatasetFeatures(nb::NimbalReader& reader) {
    return errors::RaiseAs(errors::ServerErrorPeltaIO, [&] {
        // The matrix record is read once and serves both purposes: it gives the barcode count and
        // tells the text reader which matrix to read.
        const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
        DatasetFeatures features;
        features.BarcodeCount = matrix.BarcodeCount;
        features.Texts = detail::ReadFeatureTexts(reader, matrix);
        return features;
    });
}

/// The indices of the checked groups, ascending; each must be a group of the
/// track with a name.
std::vector<std::uint32_t> CheckedGroups(const std::vector<bool>& checked, std::size_t groups, std::size_t names) {
    std::vector<std::uint32_t> selection;
    // `checked` may be shorter than the track, in which case the remaining groups count as
    // unchecked. For example, {true, false, true} on a track with 3 groups and 3 names gives {0,
    // 2}.
    for (std::size_t g = 0; g < checked.size(); ++g) {
        if (!checked[g]) {
            continue;
        }
        // Both limits matter because the returned indices are later used without a check, on the
        // group lists and on the group names. With 3 groups but only 2 names, checking group 2 is
        // refused here.
        if (g >= groups || g >= names) {
            BadInput(fmt::format("group {} is checked, but the track has {} groups with {} names", g, groups, names));
        }
        selection.push_back(static_cast<std::uint32_t>(g));
    }
    return selection;
}

/// Leaves in every group only the barcodes among `nonNull`; a barcode of a
/// group that is no barcode of the dataset is refused.
void KeepNonNullBarcodes(std::vector<std::vector<std::int64_t>>& clusters, const std::vector<std::int64_t>& nonNull,
                         std::int64_t barcodeCount) {
    const std::unordered_set<std::int64_t> non_null(nonNull.begin(), nonNull.end());
    for (std::vector<std::int64_t>& cluster : clusters) {
        std::vector<std::int64_t> kept;
        for (const std::int64_t b : cluster) {
            // An index missing from the set is dropped silently if it lies within the dataset,
            // since it is then just a barcode not in use. Outside the dataset it is an input
            // error. With `nonNull` {0, 2} and 4 barcodes, the group {0, 1, 2} becomes {0, 2},
            // while a group holding 4 is refused.
            if (non_null.count(b) != 0) {
                kept.push_back(b);
            } else if (b < 0 || b >= barcodeCount) {
                BadInput(fmt::format("barcode index {} of the track is not a barcode", b));
            }
        }
        // The kept barcodes stay in their former order. A group may end up empty here, and it
        // keeps its place in the list so that the group indices remain valid.
        cluster = std::move(kept);
    }
}

/// The barcodes the groups are compared over: within the checked groups their
/// members (at least two groups), otherwise every barcode in use (at least one
/// group).
std::vector<std::uint32_t> ComparedBarcodes(const std::vector<std::uint32_t>& selection,
                                            const std::vector<std::vector<std::int64_t>>& clusters, bool withinChecked,
                                            const std::vector<std::int64_t>& nonNull) {
    std::vector<std::uint32_t> compared;
    if (withinChecked) {
        // The selection is expected to have lost its empty groups already, so its size counts
        // groups that really have barcodes to compare.
        if (selection.size() < 2) {
            BadInput("there are not enough clusters with data to run locally distinguishing feature comparison");
        }
        std::vector<std::int64_t> members;
        for (const std::uint32_t g : selection) {
            members.insert(members.end(), clusters[g].begin(), clusters[g].end());
        }
        // Groups may share barcodes, and `std::unique` removes only adjacent repeats, so the sort
        // has to come first. The groups {5, 1} and {1, 3} give {1, 3, 5}.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        compared.assign(members.begin(), members.end());
    } else {
        if (selection.empty()) {
            BadInput("there are not enough clusters with data to run globally distinguishing feature comparison");
        }
        // This takes in barcodes that belong to no checked group, or to no group at all, so they
        // are part of the comparison too.
        compared.assign(nonNull.begin(), nonNull.end());
    }
    return compared;
}

/// The request to the analysis server.
vantu::DiffExpRequest BuildRequest(const std::string& datasetPath, const std::string& trackName,
                                   const std::vector<std::vector<std::int64_t>>& clusters,
                                   const std::vector<std::uint32_t>& selection,
                                   const std::vector<std::uint32_t>& compared, const std::string& featureType) {
    vantu::DiffExpRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(datasetPath);
    request.mutable_matrixpointer()->mutable_cellselection()->Add(compared.begin(), compared.end());
    request.set_clustername(trackName);
    request.mutable_clusterindices()->Add(selection.begin(), selection.end());
    request.set_librarytype(featureType);
    request.set_zeta_quintile(0);
    request.set_use_umi(true);
    // All groups are sent, including unchecked and empty ones, because the cluster indices set
    // above are positions in the full list. Leaving a group out would shift the later ones and
    // make those indices point at the wrong groups.
    for (const std::vector<std::int64_t>& cluster : clusters) {
        vantu::vecInt32* group = request.mutable_track()->add_groupclusters();
        for (const std::int64_t b : cluster) {
            group->add_groupclusters(static_cast<std::uint32_t>(b));
        }
    }
    return request;
}

/// The groups of the analysis server's answer, in its order.
std::vector<ArrayDiffExpResult> ResultsOf(const vantu::DiffExpResponse& response) {
    std::vector<ArrayDiffExpResult> results;
    for (const vantu::ClusterDiffExpStats& stats : response.groupgenestats()) {
        ArrayDiffExpResult result;
        result.UMIMeans.assign(stats.umiaveragecounts().begin(), stats.umiaveragecounts().end());
        result.FoldChanges.assign(stats.log2foldchanges().begin(), stats.log2foldchanges().end());
        result.PValues.assign(stats.pvalues().begin(), stats.pvalues().end());
        result.ClusterIdx = stats.clusteridx();
        results.push_back(std::move(result));
    }
    return results;
}

/// The answer table: one group per checked group, named after the track's
/// group, its rows the features of the answer.
DiffExpStatsUI AssembleTable(const nb::Track& track, const std::vector<std::uint32_t>& selection,
                             const vantu::DiffExpResponse& response, const std::string& featureType,
                             const detail::FeatureTexts& texts) {
    DiffExpStatsUI table;
    table.Name = track.Name;
    table.NumGroups = static_cast<std::int64_t>(selection.size());
    table.FeatureIndices.assign(response.featureindices().begin(), response.featureindices().end());
    // The number of groups and the entries must be in place before populateDiffExpStats runs,
    // since it takes its loop bounds from them and adds no entries itself. Without the resize it
    // would copy nothing.
    table.GroupGeneStats.resize(selection.size());
    table.FeatureType = featureType;
    table.CellAssignments = track.GroupAssignments;
    table.CellAssignmentHash =
        errors::RaiseAs(errors::ServerErrorInternal, [&] { return nb::SHA1ArraySum(table.CellAssignments); });
    populateDiffExpStats(table, ResultsOf(response));
    // Entries are matched by position: entry i belongs to the i-th selected group, so `selection`
    // must be the same list that went into the request. With {0, 2}, the second entry gets the
    // name of track group 2 and the index 2, not 1.
    for (std::size_t i = 0; i < selection.size(); ++i) {
        table.GroupGeneStats[i].ClusterName = track.GroupNames[selection[i]];
        table.GroupGeneStats[i].ClusterIndex = selection[i];
    }
    errors::RaiseAs(errors::ServerErrorDiffExpVantu, [&] { detail::FillFeatureTexts(table, texts); });
    return table;
}

/// Drops the groups whose averages sum to zero (no expression in any row).
void DropEmptyGroups(DiffExpStatsUI& table) {
    // An entry without any averages also sums to zero and is dropped. The entries already carry
    // their names and track indices, so removing some does not disturb the others, but it does end
    // the match between position and selection.
    std::erase_if(table.GroupGeneStats, [](const ClusterDiffExpStats& entry) {
        double sum = 0;
        for (const double v : entry.UMIAverageCounts) {
            sum += v;
        }
        return sum == 0;
    });
    table.NumGroups = static_cast<std::int64_t>(table.GroupGeneStats.size());
}

} // namespace

// Marks the null barcodes in a table of flags and then collects the unmarked positions, so the
// result is ascending and free of repeats whatever the order of the input. With 5 barcodes and
// null indices {3, 1, 3}, the result is {0, 2, 4}.
std::vector<std::int64_t> GetNonNullBarcodeIndices(nb::NimbalReader& reader,
                                                   const std::vector<std::int64_t>& nullIndices) {
    const std::int64_t total = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader).BarcodeCount;
    // A negative count would turn into a huge size when cast, so it is raised to zero. The result
    // is then empty, and any null index is refused below.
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

// Copies the results into the table's entries by position and returns the same table. Surplus
// results are ignored, and entries without a result stay as they were. The three lists of a result
// are judged separately: one whose length differs from the row count is skipped, while the others
// are still copied.
DiffExpStatsUI& populateDiffExpStats(DiffExpStatsUI& table, const std::vector<ArrayDiffExpResult>& results) {
    const auto rows = static_cast<std::size_t>(table.Length());
    for (std::size_t i = 0;
         i < results.size() && i < static_cast<std::size_t>(table.NumGroups) && i < table.GroupGeneStats.size(); ++i) {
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

DiffExpStatsUI GetTrackDiffExpValuesProto(nb::NimbalReader& reader, const std::string& datasetPath,
                                          vantuproto::VantuClientAPI& client, nb::Track track,
                                          const std::vector<bool>& checked, bool withinChecked,
                                          const std::string& featureType, const std::vector<std::int64_t>& nonNull) {
    // Taken before any reading, so a refused request costs no file access. The token is held until
    // the function returns or throws, which covers the wait for the analysis server as well.
    const TokenHold token;
    const DatasetFeatures features = ReadDatasetFeatures(reader);
    if (!track.GroupClusters) {
        throw ServerError(errors::ServerErrorPeltaIO, "track must include GroupClusters attribute to get diffexp");
    }
    // The track was passed by value, so narrowing its groups through this reference leaves the
    // caller's track unchanged.
    std::vector<std::vector<std::int64_t>>& clusters = *track.GroupClusters;
    std::vector<std::uint32_t> selection = CheckedGroups(checked, clusters.size(), track.GroupNames.size());
    KeepNonNullBarcodes(clusters, nonNull, features.BarcodeCount);
    // This must follow the narrowing, because a checked group can lose its last barcode there. If
    // groups 0 and 2 are checked and group 2 holds only null barcodes, {0} remains, which is
    // enough for the global comparison but is refused when comparing within the checked groups.
    std::erase_if(selection, [&](std::uint32_t g) { return clusters[g].empty(); });
    const std::vector<std::uint32_t> compared = ComparedBarcodes(selection, clusters, withinChecked, nonNull);
    const std::string type = featureType.empty() ? std::string(detail::kDefaultFeatureType) : featureType;

    const vantu::DiffExpRequest request = BuildRequest(datasetPath, track.Name, clusters, selection, compared, type);
    const vantu::DiffExpResponse response =
        errors::RaiseAs(errors::ServerErrorDiffExpVantu, [&] { return client.ComputeDiffExp(request); });

    DiffExpStatsUI table = AssembleTable(track, selection, response, type, features.Texts);
    // This comes last because the results and names are matched to the selection by position,
    // which needs the full list of entries.
    DropEmptyGroups(table);
    return table;
}

} // namespace server::api::nimbal::diffexp
