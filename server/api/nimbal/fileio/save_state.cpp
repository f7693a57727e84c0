#include "server/api/nimbal/fileio/save_state.h"

#include "server/api/utils/path_utils.h"

#include "peltakit/error/peltakit_error.h"
#include "peltakit/nimbal/formats/analysis_codec.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/submatrix_codec.h"
#include "peltakit/nimbal/formats/track_codecs.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/sampled_checksum.h"
#include "peltakit/nimbal/versions.h"
#include "peltakit/peltaio/pelta_copy_writer.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/projection_state.h"
#include "server/api/nimbal/utils/save_lock.h"
#include "server/logging/log.h"
#include "peltakit/util/sys/io_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;
namespace formats = peltakit::nimbal::formats;

namespace {

[[noreturn]] void BadInput(const std::string& message) {
    throw errors::ServerError(errors::ServerErrorBadInput, message);
}

void Rename(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw peltakit::util::sys::IoError("rename", from + " to " + to, errno);
    }
}

/// Puts `scratch` in the place of `target`, keeping the old file as `backup`
/// until the swap is done. The old file stays reachable under its own name
/// throughout: the backup is first made a second name of it, and the scratch
/// file then replaces the name in one rename, so a request that opens the
/// dataset while it is being saved never finds it missing. Where no second
/// name can be made (a stale backup is in the way, or the file system has no
/// hard links), the old file is renamed away first, as before.
void SwapIn(const std::string& scratch, const std::string& target, const std::string& backup) {
    if (::link(target.c_str(), backup.c_str()) == 0) {
        if (std::rename(scratch.c_str(), target.c_str()) != 0) {
            const int err = errno;
            std::remove(backup.c_str());
            std::remove(scratch.c_str());
            throw peltakit::util::sys::IoError("rename", scratch + " to " + target, err);
        }
        return;
    }
    Rename(target, backup);
    try {
        Rename(scratch, target);
    } catch (...) {
        std::rename(backup.c_str(), target.c_str());
        throw;
    }
}

/// How many assignments a saved track may hold.
enum class TrackCover {
    /// Custom tracks: exactly one per dataset barcode, the only length that
    /// both the barcode export (at most one per barcode) and the projection
    /// export (one for every barcode) of the reloaded track accept.
    AllBarcodes,
    /// Overrides: none (the override changes only names or colours and the
    /// pipeline track keeps its assignments on load) or one per barcode.
    NoneOrAllBarcodes,
    /// Clusterings and initial tracks of an analysis: its barcode subset.
    AtMostAllBarcodes,
};

/// Group indices must name a group (the exports refuse others) and never be
/// below -1 (the load refuses those); the length follows `cover`.
void CheckTrack(const nb::Track& track, const SaveLimits& limits, TrackCover cover) {
    const std::int64_t n = track.Length();
    const bool fits = cover == TrackCover::AllBarcodes         ? n == limits.Barcodes
                      : cover == TrackCover::NoneOrAllBarcodes ? (n == 0 || n == limits.Barcodes)
                                                               : n <= limits.Barcodes;
    if (!fits) {
        BadInput("track " + track.Name + " has " + std::to_string(n) + " assignments for " +
                 std::to_string(limits.Barcodes) + " barcodes");
    }
    const std::int64_t groups = track.NumGroups();
    for (const std::int16_t a : track.GroupAssignments) {
        if (a < -1 || a >= groups) {
            BadInput("track " + track.Name + " assigns group " + std::to_string(a) + " outside " +
                     std::to_string(groups) + " groups");
        }
    }
}

void CheckIndices(const std::vector<std::int64_t>& indices, std::int64_t limit, const std::string& what) {
    for (const std::int64_t i : indices) {
        if (i < 0 || i >= limit) {
            BadInput(what + " index " + std::to_string(i) + " outside [0, " + std::to_string(limit) + ")");
        }
    }
}

/// Refuses, before anything is written, a posted state that would be saved
/// into a file a later load or export cannot read: it checks every track,
/// index list and projection the section writers below will write.
void CheckMutableState(const NimbalMutableState& state, const SaveLimits& limits) {
    if (state.TrackGroupInfo) {
        for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
            if (!group.Tracks.empty() && group.Tracks.front().UserCreated) {
                CheckTrack(group.Tracks.front().Track, limits, TrackCover::AllBarcodes);
            }
        }
    }
    if (state.OverrideGroupInfo) {
        for (const NimbalTrackGroup& group : state.OverrideGroupInfo->TrackGroups) {
            for (const NimbalTrackState& track_state : group.Tracks) {
                CheckTrack(track_state.Track, limits, TrackCover::NoneOrAllBarcodes);
            }
        }
    }
    CheckSavedProjections(state);
    if (!state.Analyses) {
        return;
    }
    std::set<std::string> uuids, submatrices;
    for (const NimbalAnalysisState& analysis : *state.Analyses) {
        uuids.insert(analysis.Uuid);
        if (!analysis.UserCreated) {
            continue;
        }
        if (analysis.Submatrix && submatrices.insert(analysis.Submatrix->Uuid).second) {
            const NimbalAnalysisSubmatrixState& sub = *analysis.Submatrix;
            if (sub.BarcodeIndices) {
                CheckIndices(*sub.BarcodeIndices, limits.Barcodes, "submatrix barcode");
            }
            if (sub.FeatureIndices) {
                CheckIndices(*sub.FeatureIndices, limits.Features, "submatrix feature");
            }
        }
        if (analysis.InitialTrackState) {
            CheckTrack(analysis.InitialTrackState->Track, limits, TrackCover::AtMostAllBarcodes);
        }
    }
    if (!state.TrackGroupInfo) {
        return;
    }
    for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
        if (!uuids.contains(group.ParentUuid)) {
            continue;
        }
        for (const NimbalTrackState& track_state : group.Tracks) {
            if (!track_state.UserCreated) {
                CheckTrack(track_state.Track, limits, TrackCover::AtMostAllBarcodes);
            }
        }
    }
}

SaveLimits LimitsOf(const std::string& source) {
    auto reader = nb::NewNimbalReader(source);
    const nb::NimbalFeatureBarcodeMatrix matrix = nb::nbutils::GetBaseFeatureBarcodeMatrix(*reader);
    return SaveLimits{matrix.BarcodeCount, matrix.FeatureCount};
}

nb::NimbalCellTrack CellTrackFor(const NimbalTrackState& track_state) {
    if (!track_state.Track.UUID.empty()) {
        nb::NimbalCellTrack record;
        record.Name = track_state.Track.Name;
        record.Uuid = track_state.Track.UUID;
        record.FormatVersion = nb::NimbalCellTrackVersion;
        return record;
    }
    return nb::NewNimbalCellTrack(track_state.Track.Name);
}

} // namespace

std::string ScratchPathFor(const std::string& path) {
    return api::utils::DirName(path) + "/~" + api::utils::BaseName(path);
}
std::string BackupPathFor(const std::string& path) {
    return api::utils::DirName(path) + "/" + api::utils::BaseName(path) + ".orig";
}

void SaveNimbalCellTracks(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    if (!state.TrackGroupInfo) {
        return;
    }
    for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
        if (group.Tracks.empty()) {
            continue;
        }
        const NimbalTrackState& first = group.Tracks.front();
        if (!first.UserCreated) {
            continue;
        }
        nb::NimbalCellTrack record = CellTrackFor(first);
        record.ParentUuid = group.ParentUuid;
        nb::Track track = first.Track;
        track.OverrideUUID.clear();
        formats::WriteCellTrack(w, record, track);
        s.CellTracks.push_back(std::move(record));
    }
}

void SaveNimbalGeneLists(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    if (!state.GeneListInfo) {
        return;
    }
    for (const nb::GeneList& list : state.GeneListInfo->GeneLists) {
        nb::NimbalGeneList record = nb::NewNimbalGeneList(list.Name);
        formats::WriteGeneList(w, record, list);
        s.GeneLists.push_back(std::move(record));
    }
}

void SaveOverrideTracks(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    if (!state.OverrideGroupInfo) {
        return;
    }
    for (const NimbalTrackGroup& group : state.OverrideGroupInfo->TrackGroups) {
        for (const NimbalTrackState& track_state : group.Tracks) {
            nb::NimbalCellTrack record = nb::NewNimbalCellTrack(track_state.Track.Name + " (Override)");
            if (!track_state.Track.UUID.empty()) {
                record.Uuid = track_state.Track.UUID;
            }
            record.OverrideUuid = track_state.Track.OverrideUUID;
            formats::WriteCellTrack(w, record, track_state.Track);
            s.CellTracks.push_back(std::move(record));
        }
    }
}

void SaveBoolFilters(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    for (const auto& filter : state.BoolFilterInfo->BoolFilters) {
        nb::NimbalBoolFilter record = nb::NewNimbalBoolFilter(filter.Name);
        if (!filter.UUID.empty()) {
            record.Uuid = filter.UUID;
        }
        formats::WriteBoolFilter(w, record, filter);
        s.BoolFilters.push_back(std::move(record));
    }
}

void SaveSpatialImageSettings(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s,
                              const NimbalMutableState& state) {
    for (const NimbalSpatialImageState& image : *state.SpatialImageSettings) {
        nb::NimbalSpatialImageSettings record = nb::NewNimbalSpatialImageSettings("", image.ImageUuid);
        formats::WriteSpatialImageSettings(w, record, image.Settings);
        s.SpatialImageSettings.push_back(std::move(record));
    }
}

void SaveNimbalAnalyses(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    std::set<std::string> written;
    for (const NimbalAnalysisState& analysis : *state.Analyses) {
        if (!analysis.UserCreated || !analysis.Submatrix || written.contains(analysis.Submatrix->Uuid)) {
            continue;
        }
        const NimbalAnalysisSubmatrixState& sub = *analysis.Submatrix;
        nb::NimbalFeatureBarcodeSubmatrix record = nb::NewNimbalFeatureBarcodeSubmatrix(sub.Name);
        record.Uuid = sub.Uuid;
        if (sub.BarcodeIndices) {
            formats::WriteSubmatrixBarcodeIndices(w, record, *sub.BarcodeIndices);
        }
        if (sub.FeatureIndices) {
            formats::WriteSubmatrixFeatureIndices(w, record, *sub.FeatureIndices);
        }
        // Parameters the interface did not post stay absent: the load then
        // shows none rather than zeroed ones.
        if (sub.FilterParams) {
            formats::WriteSubmatrixFilterParams(w, record, *sub.FilterParams);
        }
        s.Submatrices.push_back(std::move(record));
        written.insert(sub.Uuid);
    }
    for (const NimbalAnalysisState& analysis : *state.Analyses) {
        if (!analysis.UserCreated) {
            continue;
        }
        nb::NimbalAnalysis record = nb::NewNimbalAnalysis(analysis.Name);
        record.Uuid = analysis.Uuid;
        record.ParentUuid = analysis.ParentUuid;
        if (analysis.DimRedParams) {
            formats::WriteAnalysisDimRedParams(w, record, *analysis.DimRedParams);
        }
        if (analysis.InitialTrackState) {
            record.InitialTrackVisibility = analysis.InitialTrackState->Visibility;
            formats::WriteAnalysisInitialTrack(w, record, analysis.InitialTrackState->Track);
        }
        s.Analyses.push_back(std::move(record));
    }
}

void SaveNimbalAnalysisClusterings(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s,
                                   const NimbalMutableState& state) {
    std::set<std::string> uuids;
    for (const auto& analysis : *state.Analyses) {
        uuids.insert(analysis.Uuid);
    }
    std::vector<nb::NimbalClustering> records;
    if (state.TrackGroupInfo) {
        for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
            if (!uuids.contains(group.ParentUuid)) {
                continue;
            }
            for (const NimbalTrackState& track_state : group.Tracks) {
                if (track_state.UserCreated) {
                    continue;
                }
                nb::NimbalClustering record = nb::NewNimbalClustering(track_state.Track.Name);
                if (!track_state.Track.UUID.empty()) {
                    record.Uuid = track_state.Track.UUID;
                }
                record.ParentUuid = group.ParentUuid;
                formats::WriteClustering(w, record, track_state.Track, track_state.ClusterType,
                                         track_state.ClusterScore);
                records.push_back(std::move(record));
            }
        }
    }
    s.Clusterings = std::move(records);
}

void SaveClonotypeFiles(peltakit::peltaio::PeltaWriter& /*w*/, nb::NimbalSection& s, const NimbalMutableState& state) {
    for (const ClonotypeFileInfo& info : *state.ClonotypeFiles) {
        nb::NimbalClonotypeFile record = nb::NewNimbalClonotypeFile(info.Name, info.Filename);
        if (info.Verified) {
            try {
                record.UpdateChecksum();
            } catch (const peltakit::PeltakitError& e) {
                // The link is kept without a checksum; the save goes on.
                server::logging::Print(std::string("Cannot compute checksum of linked file: ") + e.what());
            }
        }
        s.ClonotypeFiles.push_back(std::move(record));
    }
}

void copyNimbalFileWithMutableState(const std::string& source, const std::string& destination,
                                    const NimbalMutableState& state) {
    const SaveLimits limits = LimitsOf(source);
    CheckMutableState(state, limits);
    auto writer = peltakit::peltaio::NewPeltaCopyWriter(source, destination, nb::NIMBAL_FORMAT_VERSION);
    const peltakit::peltaio::CloseOnExit guard(*writer);
    writer->AllocateNewSection();
    nb::NimbalSection section = nb::NewNimbalSection();
    SaveNimbalCellTracks(*writer, section, state);
    SaveNimbalGeneLists(*writer, section, state);
    SaveOverrideTracks(*writer, section, state);
    if (state.BoolFilterInfo) {
        SaveBoolFilters(*writer, section, state);
    }
    SaveProjections(*writer, section, state);
    if (state.SpatialImageSettings) {
        SaveSpatialImageSettings(*writer, section, state);
    }
    if (state.Analyses) {
        SaveNimbalAnalyses(*writer, section, state);
        SaveNimbalAnalysisClusterings(*writer, section, state);
    }
    if (state.ClonotypeFiles) {
        SaveClonotypeFiles(*writer, section, state);
    }
    writer->WriteSectionIndex(section.ToJson());
}

void SaveNimbalState(const std::string& path, const std::string& save_as_path, const NimbalMutableState& state) {
    const utils::SaveLock lock(path);
    const bool in_place = save_as_path.empty() || save_as_path == path || utils::SameFile(path, save_as_path);
    if (!in_place) {
        copyNimbalFileWithMutableState(path, save_as_path, state);
        return;
    }
    // The swap goes through the file itself: when `path` is a symbolic link,
    // the renames replace its target and the link stays.
    const std::string target = utils::ResolvedPath(path);
    const std::string scratch = ScratchPathFor(target);
    copyNimbalFileWithMutableState(target, scratch, state);
    const std::string backup = BackupPathFor(target);
    SwapIn(scratch, target, backup);
    // The dataset is saved at this point; a backup that cannot be removed is
    // left behind and logged rather than reported as a failed save.
    if (std::remove(backup.c_str()) != 0) {
        server::logging::Print("Cannot remove backup " + backup + ": " + std::strerror(errno));
    }
}

} // namespace server::api::nimbal::fileio
