#pragma once

/// Track groups of the state document: the clusterings and cell tracks of
/// every owner (projection, analysis, base matrix, dataset), grouped by
/// clustering method, named, ordered, with user overrides applied and
/// pipeline tracks given an evenly spaced palette.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/track.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::fileio {

/// The clustering types that hold one track per cluster count, matched
/// exactly.
const std::vector<std::string>& KMeansFamilyClusterTypes();
bool IsKMeansFamily(std::string_view cluster_type);

/// Cluster type → group name shown while a parent has no user clustering.
/// Types without an entry keep their own text.
const std::map<std::string, std::string, std::less<>>& humanClusterTypeNames();

/// Replaces the track's colours by one per group name, hues (i + 0.5) × 315
/// / n degrees of the HCL colour (hue, `chroma`, `luminance`) converted to
/// sRGB (D65 white). Every caller passes luminance 0.7 and chroma 0.6.
void ReplaceColorsHCL(peltakit::nimbal::Track& track, double luminance, double chroma);

/// One HCL colour (hue in degrees, chroma and luminance on 0-1 scales) as
/// sRGB integers 0-255.
peltakit::nimbal::Color HclToRgb(double hue_degrees, double chroma, double luminance);

/// Ascending number of group names.
bool ByKMeansCount(const NimbalTrackState& a, const NimbalTrackState& b);

/// The dataset's track groups of every owner, merged (see the source).
/// @throws the reads' failures; nbutils::NoMatrixError, NoRunRecordError.
NimbalTrackGroupInfo GetAllTrackGroupStates(peltakit::nimbal::NimbalReader& reader,
                                            const std::vector<NimbalAnalysisState>& analyses);

/// The groups of one parent, or none when it owns no clustering and no cell
/// track.
std::optional<NimbalTrackGroupInfo> GetTrackGroupState(peltakit::nimbal::NimbalReader& reader,
                                                       const std::string& parent);

/// Clustering groups of `parent` over the given sections (section 0 first).
std::vector<NimbalTrackGroup> getClusteringTrackGroups(peltakit::nimbal::NimbalReader& reader,
                                                       const std::vector<peltakit::nimbal::NimbalSection>& sections,
                                                       const std::string& parent, const std::string& run_type);
/// Cell-track groups of `parent`.
std::vector<NimbalTrackGroup> getNonClusteringTrackGroups(peltakit::nimbal::NimbalReader& reader,
                                                          const std::vector<peltakit::nimbal::NimbalSection>& sections,
                                                          const std::string& parent);
/// A one-track group from a cell-track record; pipeline tracks (not
/// user-created) get new colours.
NimbalTrackGroup trackGroupFromCellTrack(peltakit::nimbal::NimbalReader& reader,
                                         const peltakit::nimbal::NimbalCellTrack& record, bool user_created);
/// Applies a user's override to a pipeline track in place.
NimbalTrackState& loadOverrideTrack(NimbalTrackState& target, const NimbalTrackState& override_state);
/// The preferred group of a parent, or -1.
std::int64_t getSelectedGroupIndex(const std::vector<NimbalTrackGroup>& groups, const std::string& run_type);

} // namespace server::api::nimbal::fileio
