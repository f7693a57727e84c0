#include "server/api/nimbal/fileio/save_state.h"

#include "server/api/utils/path_utils.h"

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

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
        throw std::runtime_error("rename " + from + " " + to + ": " + std::strerror(errno));
    }
}

/// Group indices must name a group; tracks over every barcode (custom tracks
/// and overrides) must also have one assignment per dataset barcode, while
/// clusterings and initial tracks of an analysis may cover its barcode subset.
void CheckTrack(const nb::Track& track, const SaveLimits& limits, bool all_barcodes = true) {
    if (all_barcodes ? track.Length() != limits.Barcodes : track.Length() > limits.Barcodes) {
        BadInput("track " + track.Name + " has " + std::to_string(track.Length()) + " assignments for " +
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

void SaveNimbalCellTracks(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state,
                          const SaveLimits& limits) {
    if (!state.TrackGroupInfo) return;
    for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
        if (group.Tracks.empty()) continue;
        const NimbalTrackState& first = group.Tracks.front();
        if (!first.UserCreated) continue;
        CheckTrack(first.Track, limits);
        nb::NimbalCellTrack record = CellTrackFor(first);
        record.ParentUuid = group.ParentUuid;
        nb::Track track = first.Track;
        track.OverrideUUID.clear();
        formats::WriteCellTrack(w, record, track);
        s.CellTracks.push_back(std::move(record));
    }
}

void SaveNimbalGeneLists(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    if (!state.GeneListInfo) return;
    for (const nb::GeneList& list : state.GeneListInfo->GeneLists) {
        nb::NimbalGeneList record = nb::NewNimbalGeneList(list.Name);
        formats::WriteGeneList(w, record, list);
        s.GeneLists.push_back(std::move(record));
    }
}

void SaveOverrideTracks(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state,
                        const SaveLimits& limits) {
    if (!state.OverrideGroupInfo) return;
    for (const NimbalTrackGroup& group : state.OverrideGroupInfo->TrackGroups) {
        for (const NimbalTrackState& track_state : group.Tracks) {
            CheckTrack(track_state.Track, limits);
            nb::NimbalCellTrack record = nb::NewNimbalCellTrack(track_state.Track.Name + " (Override)");
            if (!track_state.Track.UUID.empty()) record.Uuid = track_state.Track.UUID;
            record.OverrideUuid = track_state.Track.OverrideUUID;
            formats::WriteCellTrack(w, record, track_state.Track);
            s.CellTracks.push_back(std::move(record));
        }
    }
}

void SaveBoolFilters(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state) {
    for (const auto& filter : state.BoolFilterInfo->BoolFilters) {
        nb::NimbalBoolFilter record = nb::NewNimbalBoolFilter(filter.Name);
        if (!filter.UUID.empty()) record.Uuid = filter.UUID;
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

void SaveNimbalAnalyses(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s, const NimbalMutableState& state,
                        const SaveLimits& limits) {
    std::set<std::string> written;
    for (const NimbalAnalysisState& analysis : *state.Analyses) {
        if (!analysis.UserCreated || !analysis.Submatrix || written.contains(analysis.Submatrix->Uuid)) continue;
        const NimbalAnalysisSubmatrixState& sub = *analysis.Submatrix;
        nb::NimbalFeatureBarcodeSubmatrix record = nb::NewNimbalFeatureBarcodeSubmatrix(sub.Name);
        record.Uuid = sub.Uuid;
        if (sub.BarcodeIndices) {
            CheckIndices(*sub.BarcodeIndices, limits.Barcodes, "submatrix barcode");
            formats::WriteSubmatrixBarcodeIndices(w, record, *sub.BarcodeIndices);
        }
        if (sub.FeatureIndices) {
            CheckIndices(*sub.FeatureIndices, limits.Features, "submatrix feature");
            formats::WriteSubmatrixFeatureIndices(w, record, *sub.FeatureIndices);
        }
        formats::WriteSubmatrixFilterParams(w, record, sub.FilterParams.value_or(nb::SubmatrixFilterParams{}));
        s.Submatrices.push_back(std::move(record));
        written.insert(sub.Uuid);
    }
    for (const NimbalAnalysisState& analysis : *state.Analyses) {
        if (!analysis.UserCreated) continue;
        nb::NimbalAnalysis record = nb::NewNimbalAnalysis(analysis.Name);
        record.Uuid = analysis.Uuid;
        record.ParentUuid = analysis.ParentUuid;
        formats::WriteAnalysisDimRedParams(w, record,
                                           analysis.DimRedParams.value_or(nb::DimensionalityReductionParams{}));
        if (analysis.InitialTrackState) {
            CheckTrack(analysis.InitialTrackState->Track, limits, false);
            record.InitialTrackVisibility = analysis.InitialTrackState->Visibility;
            formats::WriteAnalysisInitialTrack(w, record, analysis.InitialTrackState->Track);
        }
        s.Analyses.push_back(std::move(record));
    }
}

void SaveNimbalAnalysisClusterings(peltakit::peltaio::PeltaWriter& w, nb::NimbalSection& s,
                                   const NimbalMutableState& state, const SaveLimits& limits) {
    std::set<std::string> uuids;
    for (const auto& analysis : *state.Analyses) uuids.insert(analysis.Uuid);
    std::vector<nb::NimbalClustering> records;
    if (state.TrackGroupInfo) {
        for (const NimbalTrackGroup& group : state.TrackGroupInfo->TrackGroups) {
            if (!uuids.contains(group.ParentUuid)) continue;
            for (const NimbalTrackState& track_state : group.Tracks) {
                if (track_state.UserCreated) continue;
                CheckTrack(track_state.Track, limits, false);
                nb::NimbalClustering record = nb::NewNimbalClustering(track_state.Track.Name);
                if (!track_state.Track.UUID.empty()) record.Uuid = track_state.Track.UUID;
                record.ParentUuid = group.ParentUuid;
                formats::WriteClustering(w, record, track_state.Track, track_state.ClusterType,
                                         track_state.ClusterScore);
                records.push_back(std::move(record));
            }
        }
    }
    s.Clusterings = std::move(records);
}

void SaveClonotypeFiles(peltakit::peltaio::PeltaWriter& /*w*/, nb::NimbalSection& s,
                        const NimbalMutableState& state) {
    for (const ClonotypeFileInfo& info : *state.ClonotypeFiles) {
        nb::NimbalClonotypeFile record = nb::NewNimbalClonotypeFile(info.Name, info.Filename);
        if (info.Verified) {
            try {
                record.UpdateChecksum();
            } catch (const std::exception& e) {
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
    auto writer = peltakit::peltaio::NewPeltaCopyWriter(source, destination, nb::NIMBAL_FORMAT_VERSION);
    // Closes the writer on every way out; a failing close is not reported.
    struct CloseGuard {
        peltakit::peltaio::PeltaWriter& w;
        ~CloseGuard() {
            try {
                w.Close();
            } catch (...) {
            }
        }
    } guard{*writer};
    writer->AllocateNewSection();
    nb::NimbalSection section = nb::NewNimbalSection();
    SaveNimbalCellTracks(*writer, section, state, limits);
    SaveNimbalGeneLists(*writer, section, state);
    SaveOverrideTracks(*writer, section, state, limits);
    if (state.BoolFilterInfo) SaveBoolFilters(*writer, section, state);
    SaveProjections(*writer, section, state);
    if (state.SpatialImageSettings) SaveSpatialImageSettings(*writer, section, state);
    if (state.Analyses) {
        SaveNimbalAnalyses(*writer, section, state, limits);
        SaveNimbalAnalysisClusterings(*writer, section, state, limits);
    }
    if (state.ClonotypeFiles) SaveClonotypeFiles(*writer, section, state);
    writer->WriteSectionIndex(section.ToJson());
}

void SaveNimbalState(const std::string& path, const std::string& save_as_path, const NimbalMutableState& state) {
    std::lock_guard<std::mutex> lock(utils::SaveLockFor(path));
    const bool in_place = save_as_path.empty() || save_as_path == path || utils::SameFile(path, save_as_path);
    if (!in_place) {
        copyNimbalFileWithMutableState(path, save_as_path, state);
        return;
    }
    const std::string scratch = ScratchPathFor(path);
    copyNimbalFileWithMutableState(path, scratch, state);
    const std::string backup = BackupPathFor(path);
    Rename(path, backup);
    try {
        Rename(scratch, path);
    } catch (...) {
        std::rename(backup.c_str(), path.c_str());
        throw;
    }
    // The dataset is saved at this point; a backup that cannot be removed is
    // left behind and logged rather than reported as a failed save.
    if (std::remove(backup.c_str()) != 0) {
        server::logging::Print("Cannot remove backup " + backup + ": " + std::strerror(errno));
    }
}

} // namespace server::api::nimbal::fileio
