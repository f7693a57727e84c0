#pragma once

/// Projections of the state document: per-analysis and run-level maps of
/// projection states, spatial projections paired with their fiducials, and
/// the projection records a save writes back.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/nimbal_section.h"
#include "peltakit/peltaio/pelta_writer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server::api::nimbal::fileio {

/// A projection file the user can fix: "ProjectionFileIOError: %s", 400.
class ProjectionFileIOError : public errors::MessageError {
public:
    explicit ProjectionFileIOError(const std::string& message) : MessageError("ProjectionFileIOError", 400, message) {}
};

/// Type → key suffix ("tsne", "umap"); empty for types without a key.
std::string ProjectionTypeKey(std::int64_t type);

/// Fills each analysis's Projections and returns the run-level map. The
/// coordinates of the plain two-row projections stay stored in the dataset
/// (StoredBlock over `reader`); those of the others are read now.
NimbalProjectionMap BindAnalysisProjections(const std::shared_ptr<peltakit::nimbal::NimbalReader>& reader,
                                            std::vector<NimbalAnalysisState>& analyses);
/// Every projection with `parent` as parent, keyed by name.
NimbalProjectionMap GetProjectionStateMap(peltakit::nimbal::NimbalReader& reader, const std::string& parent,
                                          bool user_created);
/// With `stored_from` (the reader itself, shared), the coordinates of plain
/// two-row projections stay stored; without it every one is read now.
NimbalProjectionMap getProjectionStateMap(peltakit::nimbal::NimbalReader& reader,
                                          std::vector<peltakit::nimbal::NimbalProjection> records, bool user_created,
                                          const std::string& base_matrix_uuid,
                                          const std::shared_ptr<peltakit::nimbal::NimbalReader>& stored_from = nullptr);
/// The record's name and its state.
std::pair<std::string, NimbalProjectionState>
convertProj(peltakit::nimbal::NimbalReader& reader, bool user_created, const peltakit::nimbal::NimbalProjection& record,
            const std::shared_ptr<peltakit::nimbal::NimbalReader>& stored_from = nullptr);
void associateFiducialsToSpatialProjections(peltakit::nimbal::NimbalReader& reader, NimbalProjectionMap& map,
                                            const std::vector<peltakit::nimbal::NimbalProjection>& records,
                                            bool user_created);

/// Writes the projections of the non-default posted analyses and the
/// run-level map.
void SaveProjections(peltakit::peltaio::PeltaWriter& writer, peltakit::nimbal::NimbalSection& section,
                     const NimbalMutableState& state);
void saveProjections(peltakit::peltaio::PeltaWriter& writer, peltakit::nimbal::NimbalSection& section,
                     const NimbalProjectionMap& map);
/// Refuses (ProjectionFileIOError) a projection SaveProjections would write
/// that a later load cannot read back: fewer than two coordinate rows, rows
/// of unequal length, spot diameters or null indices that do not fit them.
void CheckSavedProjections(const NimbalMutableState& state);
peltakit::nimbal::NimbalProjection saveProjectionSpatial(peltakit::peltaio::PeltaWriter& writer,
                                                         const std::string& name, const NimbalProjectionState& state);
peltakit::nimbal::NimbalProjection saveProjectionTsneUmap(peltakit::peltaio::PeltaWriter& writer,
                                                          const std::string& name, const NimbalProjectionState& state);

} // namespace server::api::nimbal::fileio
