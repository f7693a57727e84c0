#pragma once

#include "peltakit/error/peltakit_error.h"

/// Groupings of barcodes: clusterings and user tracks.

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/nimbal/palette.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal {

/// An index outside a track's groups: "Invalid %s index (size: %d): %d" with
/// the structure name, its length and the index.
class TrackIndexError : public peltakit::PeltakitError {
public:
    TrackIndexError(std::int64_t index, std::int64_t length, std::string structure);
    std::int64_t Index() const noexcept { return my_index; }
    std::int64_t Length() const noexcept { return my_length; }
    const std::string& Struct() const noexcept { return my_struct; }

private:
    std::int64_t my_index;
    std::int64_t my_length;
    std::string my_struct;
};

/// A grouping of barcodes: group names, one 16-bit group index per barcode
/// (-1 = unassigned), per-group barcode lists and group colours.
///
/// JSON keys: "name", "names", "assignments", "clusters", "colors", "uuid",
/// "overrideUUID". "clusters" is null until PopulateClusters derives it.
struct Track {
    static constexpr std::string_view kJsonName = "Track";

    std::string Name;
    /// Group i is named GroupNames[i].
    std::vector<std::string> GroupNames;
    /// One group index per barcode, in barcode order; -1 means unassigned.
    std::vector<std::int16_t> GroupAssignments;
    /// Per group, its barcode indices in ascending order (PopulateClusters).
    std::optional<std::vector<std::vector<std::int64_t>>> GroupClusters;
    /// Reused cyclically when there are fewer colours than groups.
    std::vector<Color> GroupColors;
    std::string UUID;
    /// The "OverrideUuid" of a cell-track record, or empty.
    std::string OverrideUUID;

    /// Number of group names.
    std::int64_t NumGroups() const noexcept { return static_cast<std::int64_t>(GroupNames.size()); }
    /// Number of assignments (barcodes).
    std::int64_t Length() const noexcept { return static_cast<std::int64_t>(GroupAssignments.size()); }
    /// GroupNames[i].
    /// @throws TrackIndexError ("group", NumGroups(), i) outside [0, NumGroups()).
    const std::string& GroupNameAt(std::int64_t i) const;
    /// GroupColors[i mod number of colours].
    /// @throws TrackIndexError ("group", NumGroups(), i) outside [0,
    /// NumGroups()); TrackIndexError ("color", 0, i) when the track has no
    /// colours at all.
    Color ColorAt(std::int64_t i) const;
    /// As ColorAt, with ColorBlack in place of the failure.
    Color ColorAtOrBlack(std::int64_t i) const noexcept;
    /// Index of the first group named exactly `name`, or -1.
    std::int64_t GetGroupIndex(std::string_view name) const noexcept;
    const std::vector<std::int16_t>& GetAssignmentList() const noexcept { return GroupAssignments; }
    /// Every distinct assignment value, -1 included, to the ascending list
    /// of barcodes holding it.
    std::map<std::int16_t, std::vector<std::int64_t>> GetAssignmentIndices() const;
    /// Derives GroupClusters from the assignments: G = largest value + 1
    /// lists (independent of NumGroups), -1 skipped. With no assignments
    /// GroupClusters is left unchanged.
    /// @throws TrackIndexError ("assignment", G, value) for a value below -1;
    /// GroupClusters is then unchanged.
    void PopulateClusters();

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("name", s.Name);
        b("names", s.GroupNames);
        b("assignments", s.GroupAssignments);
        b("clusters", s.GroupClusters);
        b("colors", s.GroupColors);
        b("uuid", s.UUID);
        b("overrideUUID", s.OverrideUUID);
    }
};

/// A clustering: a track (shared, not copied) with its score and type. Every
/// track operation is answered by the shared track.
class ClusteringTrack {
public:
    ClusteringTrack() : my_track(std::make_shared<nimbal::Track>()) {}
    /// A null `track` is replaced by an empty one.
    ClusteringTrack(std::shared_ptr<nimbal::Track> track, double score, std::string cluster_type)
        : Score(score), ClusterType(std::move(cluster_type)),
          my_track(track ? std::move(track) : std::make_shared<nimbal::Track>()) {}

    /// The clustering's score.
    double Score = 0;
    /// The clustering method ("graphclust", "kmeans", ...).
    std::string ClusterType;

    nimbal::Track& Track() noexcept { return *my_track; }
    const nimbal::Track& Track() const noexcept { return *my_track; }
    const std::shared_ptr<nimbal::Track>& SharedTrack() const noexcept { return my_track; }

    std::int64_t NumGroups() const noexcept { return my_track->NumGroups(); }
    std::int64_t Length() const noexcept { return my_track->Length(); }
    const std::string& GroupNameAt(std::int64_t i) const { return my_track->GroupNameAt(i); }
    Color ColorAt(std::int64_t i) const { return my_track->ColorAt(i); }
    Color ColorAtOrBlack(std::int64_t i) const noexcept { return my_track->ColorAtOrBlack(i); }
    std::int64_t GetGroupIndex(std::string_view name) const noexcept { return my_track->GetGroupIndex(name); }
    const std::vector<std::int16_t>& GetAssignmentList() const noexcept { return my_track->GetAssignmentList(); }
    std::map<std::int16_t, std::vector<std::int64_t>> GetAssignmentIndices() const {
        return my_track->GetAssignmentIndices();
    }
    void PopulateClusters() { my_track->PopulateClusters(); }

private:
    std::shared_ptr<nimbal::Track> my_track;
};

} // namespace peltakit::nimbal
