/*
 * Splits cells into members and non-members for a list of tested groups, taking membership either
 * from explicit index lists or from one label per cell. Both functions check their indices before
 * building groups, since those indices later address arrays directly. They then walk the
 * participating cells once per group, send each to one side, and sort both sides. No state is kept
 * between calls.
 */
#include "vantu/workflow/diff_exp_group.h"

#include "tessik/core/error.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <string>

namespace vantu::workflow {

std::vector<DiffExpGroup> groups_from_track(std::span<const std::span<const std::uint32_t>> group_clusters,
                                            std::span<const std::uint32_t> cluster_indices,
                                            std::span<const std::size_t> cells) {
    // Checking the whole list up front means that a bad entry throws before any group is built.
    // The second test can fire only for a track of more than 32768 groups; it keeps the later cast
    // to a signed 16-bit id exact.
    for (const std::uint32_t c : cluster_indices) {
        if (c >= group_clusters.size()) {
            throw tessik::QueryError("differential expression: cluster index " + std::to_string(c) +
                                     " is not below the " + std::to_string(group_clusters.size()) +
                                     " groups of the track");
        }
        if (c > kMaxTrackGroup) {
            throw tessik::QueryError("differential expression: cluster index " + std::to_string(c) +
                                     " is above the largest group id " + std::to_string(kMaxTrackGroup));
        }
    }

    // Membership is looked up for every listed cell, so mark the members in a
    // table over the cells' index range; members beyond it cannot match.
    const std::size_t range = cells.empty() ? 0 : *std::max_element(cells.begin(), cells.end()) + 1;
    // One flag per index up to the largest listed cell: cells {0, 4} give a range of 5. With no
    // cells the table is empty and the bound test below rejects every member.
    std::vector<std::uint8_t> member(range, 0);

    std::vector<DiffExpGroup> groups;
    groups.reserve(cluster_indices.size());
    for (const std::uint32_t c : cluster_indices) {
        const std::span<const std::uint32_t> listed = group_clusters[c];
        for (const std::uint32_t b : listed) {
            if (b < range) {
                member[b] = 1;
            }
        }
        DiffExpGroup group;
        group.cluster = static_cast<std::int16_t>(c);
        // Walking the cells, not the track's list, keeps a cell that is listed twice twice in the
        // output and leaves out members that take no part.
        for (const std::size_t cell : cells) {
            (member[cell] != 0 ? group.cells_in : group.cells_out).push_back(cell);
        }
        std::sort(group.cells_in.begin(), group.cells_in.end());
        std::sort(group.cells_out.begin(), group.cells_out.end());
        groups.push_back(std::move(group));
        // Undoes just the marks of this group, so the next one starts from a zeroed table without
        // clearing the full range. Skipping this would leak members into later groups.
        for (const std::uint32_t b : listed) {
            if (b < range) {
                member[b] = 0;
            }
        }
    }
    return groups;
}

std::vector<DiffExpGroup> groups_from_assignments(std::span<const std::int16_t> assignments,
                                                  std::optional<std::span<const std::size_t>> cells) {
    // Backs the span when no cell list is given, so it is declared at function scope to outlive
    // every use of taking_part.
    std::vector<std::size_t> all_cells;
    std::span<const std::size_t> taking_part;
    if (cells) {
        // The split below indexes assignments with these values unchecked, so an index equal to
        // the size must already be refused here.
        for (const std::size_t cell : *cells) {
            if (cell >= assignments.size()) {
                throw tessik::QueryError("differential expression: cell index " + std::to_string(cell) +
                                         " is not below the " + std::to_string(assignments.size()) +
                                         " barcodes of the clustering");
            }
        }
        taking_part = *cells;
    } else {
        all_cells.resize(assignments.size());
        std::iota(all_cells.begin(), all_cells.end(), std::size_t{0});
        taking_part = all_cells;
    }

    // Labels that are at least 0 each give a group; negative labels (barcodes
    // left unassigned) give none.
    constexpr std::size_t kLabels = std::size_t{std::numeric_limits<std::int16_t>::max()} + 1;
    std::vector<std::uint8_t> present(kLabels, 0);
    // Scans the labels of all barcodes, not just those taking part, so restricting the cells does
    // not change which groups exist.
    for (const std::int16_t label : assignments) {
        if (label >= 0) {
            present[static_cast<std::size_t>(label)] = 1;
        }
    }

    std::vector<DiffExpGroup> groups;
    // Going through the table by index gives ascending ids without a sort: labels {7, 3, 7} give
    // group 3, then group 7.
    for (std::size_t label = 0; label < kLabels; ++label) {
        if (present[label] == 0) {
            continue;
        }
        DiffExpGroup group;
        group.cluster = static_cast<std::int16_t>(label);
        for (const std::size_t cell : taking_part) {
            (assignments[cell] == group.cluster ? group.cells_in : group.cells_out).push_back(cell);
        }
        std::sort(group.cells_in.begin(), group.cells_in.end());
        std::sort(group.cells_out.begin(), group.cells_out.end());
        groups.push_back(std::move(group));
    }
    return groups;
}

} // namespace vantu::workflow
