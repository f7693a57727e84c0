/*
 * Turns the clustering and cell-track records of a dataset into named, ordered track groups and
 * marks one as selected. GetTrackGroupState and GetAllTrackGroupStates read the sections once,
 * take the run type from section 0 and hand each parent UUID to TrackGroupStateOver. That helper
 * gathers clustering groups, then cell-track groups, then lays override records from later
 * sections over the matching tracks, and picks the selection last. Group names matter beyond
 * display, because getSelectedGroupIndex finds its choice by comparing them.
 * GetAllTrackGroupStates joins the per-parent results into one list and shifts selection indices
 * to fit.
 */
#include "server/api/nimbal/fileio/track_groups.h"

#include "peltakit/nimbal/formats/track_codecs.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "server/api/nimbal/fileio/run_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;

namespace {

/// Luminance and chroma of the palette every caller uses.
constexpr double kPaletteLuminance = 0.7;
constexpr double kPaletteChroma = 0.6;
/// Clusterings with more colours than this get a fresh palette.
constexpr std::size_t kMaxStoredColors = 10;

// Inverse of the CIE L*a*b* companding function: a cube above 6/29 (about 0.207) and a straight
// line below it. The line reaches zero at t = 4/29, which is what HclToRgb passes for luminance 0,
// so black comes out as zero light.
double LabFInverse(double t) {
    constexpr double kDelta = 6.0 / 29.0;
    return t > kDelta ? t * t * t : 3.0 * kDelta * kDelta * (t - 4.0 / 29.0);
}

// Linear light to sRGB encoding. Negative values, which out-of-gamut colours produce, take the
// linear branch, so std::pow never gets a negative base; ToByte clamps them afterwards.
double SrgbCompand(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

std::int64_t ToByte(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return static_cast<std::int64_t>(v * 255.0 + 0.5);
}

// Wraps a track in a state with one visibility flag, set to true, per group name. Cell tracks made
// by users pass through here as well; trackGroupFromCellTrack sets UserCreated afterwards.
NimbalTrackState PipelineTrackState(nb::Track track) {
    NimbalTrackState state;
    // The names must be counted before the track is moved on the next line.
    state.Visibility.assign(track.GroupNames.size(), true);
    state.Track = std::move(track);
    state.SelectedMember = -1;
    return state;
}

// The first run record decides for the whole dataset. The empty check has to precede front(),
// which is undefined on an empty vector.
std::string RunTypeOf(const nb::NimbalSection& section0) {
    if (section0.Runs.empty()) {
        throw NoRunRecordError();
    }
    return section0.Runs.front().GetRunType();
}

// Builds the groups of one parent, or nullopt when it owns none. Clustering groups come before
// cell-track groups, and the selected index refers to that combined order, so nothing may be
// reordered after it is computed.
std::optional<NimbalTrackGroupInfo> TrackGroupStateOver(nb::NimbalReader& reader,
                                                        const std::vector<nb::NimbalSection>& sections,
                                                        const std::string& parent, const std::string& run_type) {
    std::vector<NimbalTrackGroup> groups = getClusteringTrackGroups(reader, sections, parent, run_type);
    std::vector<NimbalTrackGroup> cell_groups = getNonClusteringTrackGroups(reader, sections, parent);
    for (auto& g : cell_groups) {
        groups.push_back(std::move(g));
    }
    if (groups.empty()) {
        return std::nullopt;
    }
    // Index by UUID; a later duplicate replaces an earlier one.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> by_uuid;
    // The map stores positions, not pointers, and keeps the UUIDs as they were before any
    // override. A second override aimed at the same pipeline UUID therefore still finds the track,
    // even though loadOverrideTrack has already changed the track's own UUID.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t t = 0; t < groups[g].Tracks.size(); ++t) {
            by_uuid[groups[g].Tracks[t].Track.UUID] = {g, t};
        }
    }
    // Overrides saved by the user, in section and stored order. Only records
    // with an override UUID can change anything, so only those are read.
    for (std::size_t s = 1; s < sections.size(); ++s) {
        for (const nb::NimbalCellTrack& record : sections[s].CellTracks) {
            if (record.OverrideUuid.empty() || !by_uuid.contains(record.OverrideUuid)) {
                continue;
            }
            // Passing true keeps the colours read from the record; false would replace them with
            // the generated palette before they are copied to the target.
            const NimbalTrackGroup override_group = trackGroupFromCellTrack(reader, record, true);
            for (const NimbalTrackState& override_state : override_group.Tracks) {
                const auto it = by_uuid.find(override_state.Track.OverrideUUID);
                if (override_state.Track.OverrideUUID.empty() || it == by_uuid.end()) {
                    continue;
                }
                loadOverrideTrack(groups[it->second.first].Tracks[it->second.second], override_state);
            }
        }
    }
    for (auto& g : groups) {
        g.ParentUuid = parent;
    }
    NimbalTrackGroupInfo info;
    // Must run before the move below, which empties groups.
    info.SelectedGroup = getSelectedGroupIndex(groups, run_type);
    info.TrackGroups = std::move(groups);
    return info;
}

} // namespace

const std::vector<std::string>& KMeansFamilyClusterTypes() {
    static const std::vector<std::string> types = {"kmeans",       "kmedoids",         "lsa_kmedoids", "plsa_kmedoids",
                                                   "ATAC K-means", "ATAC_GEX K-means", "GEX K-means"};
    return types;
}

// Membership decides three things in getClusteringTrackGroups: the group's place after the other
// types, tracks named by their cluster count, and tracks sorted by the number of groups.
bool IsKMeansFamily(std::string_view cluster_type) {
    const auto& types = KMeansFamilyClusterTypes();
    return std::find(types.begin(), types.end(), cluster_type) != types.end();
}

// Some of these values are also keys for the selection: getSelectedGroupIndex looks for
// "Graph-Based" and "GEX Graph-Based" literally, so rewording them here alone would change which
// group is selected.
const std::map<std::string, std::string, std::less<>>& humanClusterTypeNames() {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"kmeans", "K-Means"},
        {"graphclust", "Graph-Based"},
        {"kmedoids", "K-Medoids"},
        {"lsa_kmedoids", "K-Medoids (LSA)"},
        {"plsa_kmedoids", "K-Medoids (PLSA)"},
        {"ATAC K-means", "ATAC K-Means"},
        {"ATAC Graph-based", "ATAC Graph-Based"},
        {"GEX K-means", "GEX K-Means"},
        {"GEX Graph-based", "GEX Graph-Based"},
    };
    return names;
}

nb::Color HclToRgb(double hue_degrees, double chroma, double luminance) {
    // HCL is the polar form of CIE L*a*b* (0-1 scales); D65 reference white.
    const double h = hue_degrees * std::numbers::pi / 180.0;
    // Hue and chroma become the a and b axes. As all scales are 0-1 instead of 0-100, the usual
    // divisors 500 and 200 shrink to 5 and 2 below.
    const double a = chroma * std::cos(h);
    const double b = chroma * std::sin(h);
    // Luminance 0.7 gives 0.86 / 1.16, about 0.741; its cube, about 0.408, is the relative
    // luminance y.
    const double l = (luminance + 0.16) / 1.16;
    const double x = 0.95047 * LabFInverse(l + a / 5.0);
    const double y = 1.00000 * LabFInverse(l);
    const double z = 1.08883 * LabFInverse(l - b / 2.0);
    // XYZ to linear sRGB. Results may fall outside 0-1: hue 0, chroma 0.6 and luminance 0.7 give a
    // red of about 1.12, which ToByte cuts to 255.
    const double r = 3.2409699419045214 * x - 1.5373831775700935 * y - 0.49861076029300328 * z;
    const double g = -0.96924363628087983 * x + 1.8759675015077207 * y + 0.041555057407175613 * z;
    const double bl = 0.055630079696993609 * x - 0.20397695888897657 * y + 1.0569715142428786 * z;
    return nb::Color{ToByte(SrgbCompand(r)), ToByte(SrgbCompand(g)), ToByte(SrgbCompand(bl))};
}

// The old colours are dropped whatever their number. A track without group names ends up with no
// colours, and the division by n is never reached.
void ReplaceColorsHCL(nb::Track& track, double luminance, double chroma) {
    const std::size_t n = track.GroupNames.size();
    std::vector<nb::Color> colors;
    colors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Four groups get 39.375, 118.125, 196.875 and 275.625 degrees. Spreading over 315 instead
        // of 360 leaves a wider gap between the last hue and the first, which are neighbours on
        // the colour circle.
        const double hue = (static_cast<double>(i) + 0.5) * 315.0 / static_cast<double>(n);
        // HclToRgb takes chroma before luminance, the reverse of this function's own parameters;
        // both are doubles, so a swap would compile silently.
        colors.push_back(HclToRgb(hue, chroma, luminance));
    }
    track.GroupColors = std::move(colors);
}

bool ByKMeansCount(const NimbalTrackState& a, const NimbalTrackState& b) {
    return a.Track.GroupNames.size() < b.Track.GroupNames.size();
}

// Collects the parent's clusterings by type in one pass, remembering the best score per type, then
// turns each type into one group. Returns an empty vector when the parent has none.
std::vector<NimbalTrackGroup> getClusteringTrackGroups(nb::NimbalReader& reader,
                                                       const std::vector<nb::NimbalSection>& sections,
                                                       const std::string& parent, const std::string& run_type) {
    struct TypeTracks {
        std::vector<nb::ClusteringTrack> tracks;
        double best = -std::numeric_limits<double>::max();
        std::optional<std::size_t> selected;
    };
    std::map<std::string, TypeTracks> by_type;
    bool pipeline_only = true;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (const nb::NimbalClustering& record : sections[s].Clusterings) {
            if (record.ParentUuid != parent) {
                continue;
            }
            // A single clustering of this parent from a later section switches the naming of all
            // its groups, not just the group it belongs to.
            if (s > 0) {
                pipeline_only = false;
            }
            nb::ClusteringTrack track = nb::formats::ReadClustering(reader, record);
            // Exactly ten stored colours are kept; eleven or more are replaced.
            if (track.Track().GroupColors.size() > kMaxStoredColors) {
                ReplaceColorsHCL(track.Track(), kPaletteLuminance, kPaletteChroma);
            }
            TypeTracks& entry = by_type[track.ClusterType];
            // NaN and minus infinity never beat the starting value.
            if (track.Score > entry.best) {
                entry.best = track.Score;
                // The size before the push is the index this track is about to get. The comparison
                // is strict, so with scores 1.2, 3.4, 3.4 the first 3.4, index 1, stays selected.
                entry.selected = entry.tracks.size();
            }
            entry.tracks.push_back(std::move(track));
        }
    }

    std::vector<std::string> order;
    // This run type keeps the map's byte order, for example "ATAC Graph-based", "ATAC K-means",
    // "GEX Graph-based", "GEX K-means". Other runs list the k-means family last, each part still
    // in byte order.
    if (run_type == "ATAC-GEX") {
        for (const auto& [type, _] : by_type) {
            order.push_back(type);
        }
    } else {
        for (const auto& [type, _] : by_type) {
            if (!IsKMeansFamily(type)) {
                order.push_back(type);
            }
        }
        for (const auto& [type, _] : by_type) {
            if (IsKMeansFamily(type)) {
                order.push_back(type);
            }
        }
    }

    std::vector<NimbalTrackGroup> groups;
    for (const std::string& type : order) {
        TypeTracks& entry = by_type.at(type);
        const bool kmeans = IsKMeansFamily(type);
        // States with their reading position, so the chosen one is found after sorting.
        std::vector<std::pair<NimbalTrackState, std::size_t>> states;
        for (std::size_t i = 0; i < entry.tracks.size(); ++i) {
            nb::ClusteringTrack& ct = entry.tracks[i];
            // The count is taken before the track is moved out. Score and ClusterType belong to
            // the wrapper, not to the moved track, and can still be read below.
            const std::int64_t groups = ct.NumGroups();
            NimbalTrackState state = PipelineTrackState(std::move(ct.Track()));
            if (kmeans) {
                state.Track.Name = std::to_string(groups);
            }
            state.ClusterScore = ct.Score;
            state.ClusterType = ct.ClusterType;
            states.emplace_back(std::move(state), i);
        }
        NimbalTrackGroup group;
        if (pipeline_only) {
            const auto it = humanClusterTypeNames().find(type);
            group.Name = it != humanClusterTypeNames().end() ? it->second : type;
        } else {
            // Uses the last track read, so this has to happen before sorting. For the k-means
            // family that name is already the cluster count. The vector cannot be empty, because a
            // type enters the map together with its first track.
            group.Name = states.back().first.Track.Name;
        }
        if (kmeans) {
            // Stable, so tracks with equally many groups keep their reading order.
            std::stable_sort(states.begin(), states.end(),
                             [](const auto& a, const auto& b) { return ByKMeansCount(a.first, b.first); });
        }
        group.SelectedTrack = 0;
        for (std::size_t k = 0; k < states.size(); ++k) {
            // Translates the reading position into the sorted one. Tracks read with 10, 2 and 5
            // groups and scores 1, 3 and 2 select reading index 1, which lands at position 0 after
            // sorting. If no score qualified, position 0 stays selected.
            if (entry.selected && states[k].second == *entry.selected) {
                group.SelectedTrack = static_cast<std::int64_t>(k);
            }
            group.Tracks.push_back(std::move(states[k].first));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

NimbalTrackGroup trackGroupFromCellTrack(nb::NimbalReader& reader, const nb::NimbalCellTrack& record,
                                         bool user_created) {
    nb::Track track = nb::formats::ReadCellTrack(reader, record);
    if (!user_created) {
        ReplaceColorsHCL(track, kPaletteLuminance, kPaletteChroma);
    }
    NimbalTrackState state = PipelineTrackState(std::move(track));
    state.UserCreated = user_created;
    NimbalTrackGroup group;
    group.Name = state.Track.Name;
    group.SelectedTrack = 0;
    group.Tracks.push_back(std::move(state));
    return group;
}

std::vector<NimbalTrackGroup> getNonClusteringTrackGroups(nb::NimbalReader& reader,
                                                          const std::vector<nb::NimbalSection>& sections,
                                                          const std::string& parent) {
    std::vector<NimbalTrackGroup> groups;
    // Cell tracks without a parent count as user-created and so keep their own colours; those
    // under a parent are recoloured.
    const bool user_created = parent.empty();
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (const nb::NimbalCellTrack& record : sections[s].CellTracks) {
            if (record.ParentUuid != parent) {
                continue;
            }
            // Override records never form groups of their own.
            if (s > 0 && !record.OverrideUuid.empty()) {
                continue;
            }
            groups.push_back(trackGroupFromCellTrack(reader, record, user_created));
        }
    }
    return groups;
}

// Empty lists in the override mean "unchanged", while both UUIDs are replaced unconditionally.
// Afterwards the track goes by the override's UUID, and OverrideUUID points back to the pipeline
// track. Track name, score and cluster type stay as they were.
NimbalTrackState& loadOverrideTrack(NimbalTrackState& target, const NimbalTrackState& override_state) {
    const nb::Track& o = override_state.Track;
    if (!o.GroupAssignments.empty()) {
        target.Track.GroupAssignments = o.GroupAssignments;
    }
    if (!o.GroupNames.empty()) {
        target.Track.GroupNames = o.GroupNames;
    }
    if (!o.GroupColors.empty()) {
        target.Track.GroupColors = o.GroupColors;
    }
    target.Track.UUID = o.UUID;
    target.Track.OverrideUUID = o.OverrideUUID;
    return target;
}

std::int64_t getSelectedGroupIndex(const std::vector<NimbalTrackGroup>& groups, const std::string& run_type) {
    // When several groups carry a wanted name, the last one wins; -1 means none does.
    const auto last_named = [&](std::initializer_list<std::string_view> names) {
        std::int64_t found = -1;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            for (const std::string_view name : names) {
                if (groups[i].Name == name) {
                    found = static_cast<std::int64_t>(i);
                }
            }
        }
        return found;
    };
    if (run_type == "ATAC-GEX") {
        return last_named({"GEX Graph-Based"});
    }
    // The plain graph-based group is chosen only when an antibody one exists too. Otherwise the
    // answer is -1: GetTrackGroupState hands it on unchanged, GetAllTrackGroupStates may settle on
    // 0.
    const std::int64_t g = last_named({"Graph-based", "Graph-Based"});
    const std::int64_t a = last_named({"Antibody Graph-based", "Antibody Graph-Based"});
    return (g != -1 && a != -1) ? g : -1;
}

std::optional<NimbalTrackGroupInfo> GetTrackGroupState(nb::NimbalReader& reader, const std::string& parent) {
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    return TrackGroupStateOver(reader, sections, parent, RunTypeOf(sections.front()));
}

// Owners are visited in a fixed order: projections of section 0, analyses, base matrix, then
// records without a parent. That order fixes the position of each group in the result and which
// selection prevails.
NimbalTrackGroupInfo GetAllTrackGroupStates(nb::NimbalReader& reader,
                                            const std::vector<NimbalAnalysisState>& analyses) {
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    const std::string run_type = RunTypeOf(sections.front());
    const nb::NimbalFeatureBarcodeMatrix base = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader);
    // Stays empty if no analysis is marked default; projection groups then carry an empty parent.
    std::string default_uuid;
    for (const auto& analysis : analyses) {
        if (analysis.Default) {
            default_uuid = analysis.Uuid;
            break;
        }
    }

    std::vector<NimbalTrackGroupInfo> infos;
    for (const nb::NimbalProjection& projection : sections.front().Projections) {
        if (auto info = TrackGroupStateOver(reader, sections, projection.Uuid, run_type)) {
            for (auto& g : info->TrackGroups) {
                // Replaces the projection's UUID, which was needed only to find the records, with
                // that of the default analysis.
                g.ParentUuid = default_uuid;
            }
            infos.push_back(std::move(*info));
        }
    }
    for (const auto& analysis : analyses) {
        if (auto info = TrackGroupStateOver(reader, sections, analysis.Uuid, run_type)) {
            infos.push_back(std::move(*info));
        }
    }
    if (auto info = TrackGroupStateOver(reader, sections, base.Uuid, run_type)) {
        for (auto& g : info->TrackGroups) {
            // Groups of the base matrix are reported without a parent, like those found by the
            // empty-parent pass below.
            g.ParentUuid.clear();
        }
        infos.push_back(std::move(*info));
    }
    if (auto info = TrackGroupStateOver(reader, sections, std::string(), run_type)) {
        infos.push_back(std::move(*info));
    }

    NimbalTrackGroupInfo result;
    result.SelectedGroup = -1;
    bool first = true;
    for (NimbalTrackGroupInfo& info : infos) {
        if (first) {
            result = std::move(info);
            first = false;
            continue;
        }
        if (info.SelectedGroup != -1) {
            // Must be computed before the groups are appended: with 3 groups already merged, a
            // local index of 1 becomes 4. A later owner with a selection overrides an earlier one.
            result.SelectedGroup = info.SelectedGroup + static_cast<std::int64_t>(result.TrackGroups.size());
        }
        for (auto& g : info.TrackGroups) {
            result.TrackGroups.push_back(std::move(g));
        }
    }
    // The merged result never reports -1; index 0 stands in, even when no group was found.
    if (result.SelectedGroup == -1) {
        result.SelectedGroup = 0;
    }
    return result;
}

} // namespace server::api::nimbal::fileio
