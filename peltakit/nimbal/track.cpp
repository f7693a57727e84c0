/*
 * Answers name and colour lookups over a grouping of barcodes and inverts its per-barcode group
 * numbers into per-group barcode lists. The lookups are bounded by the number of group names,
 * whereas GetAssignmentIndices and PopulateClusters read only GroupAssignments, so a group can
 * have a list without having a name. GroupClusters does not follow later edits to the assignments
 * until PopulateClusters runs again.
 */
#include "peltakit/nimbal/track.h"

#include <algorithm>

namespace peltakit::nimbal {

TrackIndexError::TrackIndexError(std::int64_t index, std::int64_t length, std::string structure)
    : peltakit::PeltakitError("Invalid " + structure + " index (size: " + std::to_string(length) +
                              "): " + std::to_string(index)),
      my_index(index), my_length(length), my_struct(std::move(structure)) {}

const std::string& Track::GroupNameAt(std::int64_t i) const {
    if (i < 0 || i >= NumGroups()) {
        throw TrackIndexError(i, NumGroups(), "group");
    }
    return GroupNames[static_cast<std::size_t>(i)];
}

Color Track::ColorAt(std::int64_t i) const {
    if (i < 0 || i >= NumGroups()) {
        throw TrackIndexError(i, NumGroups(), "group");
    }
    // Tested after the range, so a bad index on a track without colours is still reported as a
    // "group" error.
    if (GroupColors.empty()) {
        // No colour to cycle through: "i mod 0" has no answer.
        throw TrackIndexError(i, 0, "color");
    }
    // With 3 colours, group 7 takes colour 7 mod 3 = 1.
    return GroupColors[static_cast<std::size_t>(i) % GroupColors.size()];
}

// Tests the conditions up front instead of catching ColorAt's exception.
Color Track::ColorAtOrBlack(std::int64_t i) const noexcept {
    if (i < 0 || i >= NumGroups() || GroupColors.empty()) {
        return ColorBlack;
    }
    return GroupColors[static_cast<std::size_t>(i) % GroupColors.size()];
}

std::int64_t Track::GetGroupIndex(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < GroupNames.size(); ++i) {
        if (GroupNames[i] == name) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::map<std::int16_t, std::vector<std::int64_t>> Track::GetAssignmentIndices() const {
    // Two passes: count, then fill lists sized exactly.
    std::map<std::int16_t, std::size_t> counts;
    for (std::int16_t v : GroupAssignments) {
        ++counts[v];
    }
    std::map<std::int16_t, std::vector<std::int64_t>> lists;
    for (const auto& [value, count] : counts) {
        lists[value].reserve(count);
    }
    // Barcodes are visited in ascending order, which is what keeps each list sorted.
    for (std::size_t b = 0; b < GroupAssignments.size(); ++b) {
        lists[GroupAssignments[b]].push_back(static_cast<std::int64_t>(b));
    }
    return lists;
}

void Track::PopulateClusters() {
    if (GroupAssignments.empty()) {
        return;
    }
    // Starting at -1 gives 0 groups when every barcode is unassigned, so the result is an empty
    // list rather than null.
    std::int64_t largest = -1;
    for (std::int16_t v : GroupAssignments) {
        largest = std::max<std::int64_t>(largest, v);
    }
    const std::int64_t groups = largest + 1;
    std::vector<std::size_t> counts(static_cast<std::size_t>(groups), 0);
    for (std::int16_t v : GroupAssignments) {
        // Must come before the cast below, which would turn a negative value into a huge index.
        if (v < -1) {
            throw TrackIndexError(v, groups, "assignment");
        }
        if (v >= 0) {
            ++counts[static_cast<std::size_t>(v)];
        }
    }
    std::vector<std::vector<std::int64_t>> clusters(static_cast<std::size_t>(groups));
    for (std::size_t g = 0; g < clusters.size(); ++g) {
        clusters[g].reserve(counts[g]);
    }
    for (std::size_t b = 0; b < GroupAssignments.size(); ++b) {
        const std::int16_t v = GroupAssignments[b];
        if (v >= 0) {
            clusters[static_cast<std::size_t>(v)].push_back(static_cast<std::int64_t>(b));
        }
    }
    // Stored last, so a throw above leaves the previous clusters in place.
    GroupClusters = std::move(clusters);
}

} // namespace peltakit::nimbal
