#pragma once

// The groups of barcodes a differential-expression request tests, each
// against the barcodes it is compared with. Built either from a track (the
// barcode lists of chosen groups, sent with the request) or from the labels
// of a clustering stored in the dataset. Pure list work: nothing here reads
// files or messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantu::workflow {

/// One tested group.
struct DiffExpGroup {
    /// Barcode indices of the group's members, ascending (repeats stay).
    std::vector<std::size_t> cells_in;
    /// The group id.
    std::int16_t cluster = 0;
    /// Barcode indices of the barcodes the group is compared with, ascending.
    std::vector<std::size_t> cells_out;

    bool operator==(const DiffExpGroup&) const = default;
};

/// Largest group id of a track entry: ids are signed 16-bit.
inline constexpr std::uint32_t kMaxTrackGroup = 32767;

/// Groups from a track: for each entry c of `cluster_indices`, in order, the
/// barcodes of `cells` (walked in order) that `group_clusters[c]` lists go to
/// `cells_in`, the others to `cells_out`; both are then sorted. The group id
/// is c. Barcode indices of a track entry that `cells` does not hold play no
/// part.
/// @param group_clusters  per track group, the barcode indices it holds
/// @param cells           the barcodes taking part (the request's cell list,
///                        or every barcode of the dataset)
/// @throws tessik::QueryError when an entry of `cluster_indices` is not below
///         the number of track groups or above kMaxTrackGroup.
std::vector<DiffExpGroup> groups_from_track(std::span<const std::span<const std::uint32_t>> group_clusters,
                                            std::span<const std::uint32_t> cluster_indices,
                                            std::span<const std::size_t> cells);

/// Groups from a clustering: one group per distinct label that is at least 0,
/// in ascending label order, with that label as its id. A group's `cells_in`
/// are the barcodes carrying its label, its `cells_out` every other barcode
/// taking part (negative labels included), both ascending.
/// @param assignments  the label of every barcode of the dataset
/// @param cells        the barcodes taking part, ascending; absent: every
///                     barcode. The set of groups comes from all labels
///                     either way, so a group may have no members.
/// @throws tessik::QueryError when a cell index is not below the number of
///         assignments.
std::vector<DiffExpGroup> groups_from_assignments(std::span<const std::int16_t> assignments,
                                                  std::optional<std::span<const std::size_t>> cells);

} // namespace vantu::workflow
