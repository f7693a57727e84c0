/*
 * Converts projection records of a dataset into the state maps of the document, and state maps
 * back into records. On load, BindAnalysisProjections builds one map per parent through
 * ProjectionMapOver; each record passes through convertProj, which either reads the coordinates or
 * keeps a reference to their stored block, and fiducials end up inside the spatial projection they
 * belong to. On save, SaveProjections and CheckSavedProjections walk the state with the same two
 * visitors, so the check covers exactly the projections that get written. Both also share
 * CheckProjectionShape.
 */
#include "server/api/nimbal/fileio/projection_state.h"

#include "peltakit/error/peltakit_error.h"
#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/projection_codec.h"
#include "peltakit/nimbal/nbutils/base_matrix.h"
#include "peltakit/nimbal/text_case.h"
#include "peltakit/peltaio/block_kind.h"
#include "server/logging/log.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;

namespace {

/// Spot diameters in pixels of the two kinds of spatial projections, for
/// deriving a scale when the file stores none.
constexpr double kSpotDiameterMicrons = 65.0;
constexpr double kFiducialDiameterMicrons = 105.0;
// These numbers are stored in the Type field of the records, so renumbering them would misread
// existing datasets.
constexpr std::int64_t kTypeTsne = 1;
constexpr std::int64_t kTypeUmap = 2;
constexpr std::int64_t kTypeSpatial = 3;
constexpr std::int64_t kTypeFiducials = 4;

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns copies, which getProjectionStateMap may then alter without touching the sections.
// Section order is kept and matters: of two records with the same key, the first wins. An empty
// `parent` selects the parentless records.
std::vector<nb::NimbalProjection> RecordsWithParent(const std::vector<nb::NimbalSection>& sections,
                                                    const std::string& parent) {
    std::vector<nb::NimbalProjection> records;
    for (const auto& section : sections) {
        for (const auto& p : section.Projections) {
            if (p.ParentUuid == parent) {
                records.push_back(p);
            }
        }
    }
    return records;
}

NimbalProjectionMap ProjectionMapOver(nb::NimbalReader& reader, const std::vector<nb::NimbalSection>& sections,
                                      const std::string& parent, bool user_created, const std::string& base_matrix_uuid,
                                      const std::shared_ptr<nb::NimbalReader>& stored_from = nullptr) {
    NimbalProjectionMap map =
        getProjectionStateMap(reader, RecordsWithParent(sections, parent), user_created, base_matrix_uuid, stored_from);
    // A fiducial record whose parent is a spatial projection is not among the records of `parent`,
    // so this second pass searches all the records of each section for it.
    for (const auto& section : sections) {
        associateFiducialsToSpatialProjections(reader, map, section.Projections, user_created);
    }
    return map;
}

/// Refuses a posted projection that convertProj could not read back: fewer
/// than two coordinate rows, rows of unequal length, spot diameters or null
/// indices that do not fit the rows.
void CheckProjectionShape(const NimbalProjectionState& state, bool with_diameters) {
    // Must come first, as front() below needs a row. Only Coordinates counts here: a state that
    // carries just StoredCoordinates is refused as having 0 rows.
    if (state.Coordinates.size() < 2) {
        throw ProjectionFileIOError("projection " + state.Name + " has " + std::to_string(state.Coordinates.size()) +
                                    " coordinate rows, fewer than two");
    }
    const std::size_t n = state.Coordinates.front().size();
    for (const auto& row : state.Coordinates) {
        if (row.size() != n) {
            throw ProjectionFileIOError("projection " + state.Name + " has coordinate rows of unequal length");
        }
    }
    // Diameters of a projection saved without them are ignored, not checked, because
    // ProjectionFromState does not write them either.
    if (with_diameters && state.SpotDiameters && state.SpotDiameters->size() != n) {
        throw ProjectionFileIOError("projection " + state.Name + " has " + std::to_string(state.SpotDiameters->size()) +
                                    " spot diameters for " + std::to_string(n) + " barcodes");
    }
    if (state.NullIndices) {
        for (const std::uint32_t index : *state.NullIndices) {
            // Indices are zero-based, so with 10 barcodes 9 is the last one accepted.
            if (index >= n) {
                throw ProjectionFileIOError("projection " + state.Name + ": null index " + std::to_string(index) +
                                            " outside " + std::to_string(n) + " barcodes");
            }
        }
    }
}

nb::Projection ProjectionFromState(const NimbalProjectionState& state, bool with_diameters) {
    CheckProjectionShape(state, with_diameters);
    nb::Projection projection;
    const std::size_t n = state.Coordinates.front().size();
    std::size_t rows = state.Coordinates.size();
    // Rows are laid end to end, the layout convertProj slices apart again. Two coordinate rows for
    // 4 barcodes plus diameters give 12 values and Dims {3, 4}: x in 0 to 3, y in 4 to 7,
    // diameters in 8 to 11.
    for (const auto& row : state.Coordinates) {
        projection.Matrix.Data.insert(projection.Matrix.Data.end(), row.begin(), row.end());
    }
    if (with_diameters && state.SpotDiameters) {
        projection.Matrix.Data.insert(projection.Matrix.Data.end(), state.SpotDiameters->begin(),
                                      state.SpotDiameters->end());
        ++rows;
    }
    projection.Matrix.Dims = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(n)};
    if (state.NullIndices) {
        projection.Nulls = *state.NullIndices;
    }
    projection.Type = state.Type;
    projection.Name = state.Name;
    return projection;
}

/// Calls `visit(map)` for every projection map a save writes, in order: that
/// of each analysis that is not the default, then the dataset-wide one.
template <class Visit_>
void ForEachSavedMap(const NimbalMutableState& state, Visit_&& visit) {
    if (state.Analyses) {
        for (const auto& analysis : *state.Analyses) {
            if (!analysis.Default) {
                visit(analysis.Projections);
            }
        }
    }
    // Visited even when the state has no analyses.
    visit(state.Projections);
}

/// Calls `visit(name, projection, spatial)` for every projection of `map` a
/// save writes, in order; a spatial projection is followed by its fiducial
/// frame.
template <class Visit_>
void ForEachSavedProjection(const NimbalProjectionMap& map, Visit_&& visit) {
    for (const auto& [key, projection] : map) {
        if (projection.Type == kTypeSpatial) {
            visit(key, projection, true);
            if (projection.Fiducials) {
                // The frame is saved under its own Name, having no key in the map, and is passed
                // as spatial so that its diameters and scale are written too.
                visit(projection.Fiducials->Name, *projection.Fiducials, true);
            }
        } else {
            visit(key, projection, false);
        }
    }
}

/// Whether the record's coordinates can stay stored until the document is
/// written: a t-SNE, UMAP or other plain projection (not spatial, not
/// fiducial) whose dimensions say two rows and whose block holds exactly
/// that many 64-bit floats. Anything else is read at once, as are
/// parentless projections, which are left out when unreadable.
bool CanStoreCoordinates(const nb::NimbalProjection& record, bool user_created) {
    if (user_created || record.Type == kTypeSpatial || record.Type == kTypeFiducials || !record.Matrix ||
        !record.Dims) {
        return false;
    }
    const std::vector<std::int64_t>& dims = *record.Dims;
    const peltakit::peltaio::PeltaBlock& block = *record.Matrix;
    // The order of the tests matters: the size guards the indexing, and the limit on dims[1] keeps
    // 2 * dims[1] from overflowing. Dims {2, 500} need a block of exactly 1000 values.
    return dims.size() == 2 && dims[0] == 2 && dims[1] >= 0 &&
           dims[1] <= std::numeric_limits<std::int64_t>::max() / 2 && block.Kind == peltakit::peltaio::KindFloat64 &&
           block.ArraySize == 2 * dims[1];
}

/// The record's null indices, failing as the projection read does.
std::vector<std::uint32_t> ReadNulls(nb::NimbalReader& reader, const nb::NimbalProjection& record) {
    // The caller must have checked that record.Nulls is set.
    try {
        return nb::formats::ReadUint32sFromBlock(reader, *record.Nulls);
    } catch (const std::exception& e) {
        nb::Projection partial;
        partial.Name = record.Name;
        partial.Type = record.Type;
        throw nb::formats::ProjectionNullsError(std::move(partial), e.what());
    }
}

nb::NimbalProjection NewRecordFor(const std::string& name, const NimbalProjectionState& state) {
    nb::NimbalProjection record = nb::NewNimbalProjection(name);
    // Keeping the Uuid of the state lets a fiducial's ParentUuid still match its spatial
    // projection on the next load. An empty one leaves what NewNimbalProjection set.
    if (!state.Uuid.empty()) {
        record.Uuid = state.Uuid;
    }
    record.ParentUuid = state.ParentUuid;
    return record;
}

} // namespace

// Spatial, fiducial and untyped projections get no suffix, so their map key is the plain name.
std::string ProjectionTypeKey(std::int64_t type) {
    if (type == kTypeTsne) {
        return "tsne";
    }
    if (type == kTypeUmap) {
        return "umap";
    }
    return {};
}

std::pair<std::string, NimbalProjectionState> convertProj(nb::NimbalReader& reader, bool user_created,
                                                          const nb::NimbalProjection& record,
                                                          const std::shared_ptr<nb::NimbalReader>& stored_from) {
    // Coordinates stays empty on this path; StoredCoordinates holds the shared reader as well as
    // the block, which keeps the reader alive for as long as the state needs it. Null indices are
    // still read at once. There are no diameters or scale to fill in, since only plain two-row
    // projections come this way.
    if (stored_from && CanStoreCoordinates(record, user_created)) {
        NimbalProjectionState state;
        state.StoredCoordinates = std::make_shared<const StoredBlock>(StoredBlock{stored_from, *record.Matrix});
        if (record.Nulls) {
            state.NullIndices = ReadNulls(reader, record);
        }
        state.UserCreated = user_created;
        state.Type = record.Type;
        state.Uuid = record.Uuid;
        state.ParentUuid = record.ParentUuid;
        state.Name = record.Name;
        return {record.Name, std::move(state)};
    }
    const nb::Projection projection = nb::formats::ReadProjectionData(reader, record);
    const auto& dims = projection.Matrix.Dims;
    const auto& values = projection.Matrix.Data;
    // Dims and the number of values are checked separately, before any iterator arithmetic,
    // because the slices below rely on both.
    if (dims.size() < 2 || dims[0] < 2 || dims[1] < 0) {
        throw nb::formats::FormatError("projection " + record.Name + ": matrix has fewer than two rows");
    }
    const auto n = static_cast<std::size_t>(dims[1]);
    if (values.size() < 2 * n) {
        throw nb::formats::FormatError("projection " + record.Name + ": matrix has fewer than two rows of " +
                                       std::to_string(n) + " values");
    }
    NimbalProjectionState state;
    state.Coordinates.emplace_back(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    state.Coordinates.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(n),
                                   values.begin() + static_cast<std::ptrdiff_t>(2 * n));
    if (record.Nulls) {
        state.NullIndices = projection.Nulls;
    }
    // The third row is optional: when it is absent or too short the state simply has no diameters.
    // Rows after the third are ignored.
    if (dims[0] > 2 && values.size() >= 3 * n) {
        state.SpotDiameters.emplace(values.begin() + static_cast<std::ptrdiff_t>(2 * n),
                                    values.begin() + static_cast<std::ptrdiff_t>(3 * n));
    }
    state.UserCreated = user_created;
    state.Type = record.Type;
    state.Uuid = record.Uuid;
    state.ParentUuid = record.ParentUuid;
    state.Name = record.Name;
    if (record.Type == kTypeSpatial || record.Type == kTypeFiducials) {
        // A scale stored in the record wins; 0 counts as none.
        if (record.MicronsPerPixel != 0) {
            state.MicronsPerPixel = record.MicronsPerPixel;
        } else if (state.SpotDiameters) {
            // The first nonzero diameter decides, which also avoids dividing by zero. A spatial
            // projection with diameters 0, 130, 130 gets 65 / 130 = 0.5 microns per pixel, and a
            // fiducial one with 210 gets 105 / 210 = 0.5. If all are zero the scale is left as it
            // was.
            for (const double d : *state.SpotDiameters) {
                if (d != 0) {
                    const double microns =
                        record.Type == kTypeFiducials ? kFiducialDiameterMicrons : kSpotDiameterMicrons;
                    state.MicronsPerPixel = microns / d;
                    break;
                }
            }
        }
    }
    return {record.Name, std::move(state)};
}

NimbalProjectionMap getProjectionStateMap(nb::NimbalReader& reader, std::vector<nb::NimbalProjection> records,
                                          bool user_created, const std::string& base_matrix_uuid,
                                          const std::shared_ptr<nb::NimbalReader>& stored_from) {
    // Finds the spatial and the fiducial projection that name a parent image. If several qualify,
    // the last of each type is used.
    std::optional<std::size_t> spatial, fiducial;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].ParentImageUuid.empty()) {
            continue;
        }
        if (records[i].Type == kTypeSpatial) {
            spatial = i;
        }
        if (records[i].Type == kTypeFiducials) {
            fiducial = i;
        }
    }
    const bool paired = spatial && fiducial;
    if (paired) {
        // Done before the conversion below so that the fiducial's state carries the new parent.
        // `records` is this function's own copy, so the caller's records keep theirs.
        records[*fiducial].ParentUuid = records[*spatial].Uuid;
    }
    NimbalProjectionMap map;
    std::string spatial_key, fiducial_key;
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto [name, state] = convertProj(reader, user_created, records[i], stored_from);
        std::string key = name;
        const std::string suffix = ProjectionTypeKey(records[i].Type);
        // The suffix keeps a t-SNE and a UMAP of the same name apart. A UMAP called "Cells" gets
        // the key "Cells:umap", while "Cells:umap" and "UMAP" stay as they are. Only the key
        // changes; the state keeps its original name.
        if (!suffix.empty()) {
            const std::string lower = nb::LowerCase(name);
            if (!EndsWith(name, ":" + suffix) && lower != "tsne" && lower != "umap") {
                key = name + ":" + suffix;
            }
        }
        // An untyped "tsne" of the base matrix is treated as a t-SNE, which lets
        // BindAnalysisProjections hand it to the default analysis. The key is already chosen, so
        // it stays "tsne".
        if (records[i].Type == 0 && records[i].ParentUuid == base_matrix_uuid && name == "tsne") {
            state.Type = kTypeTsne;
        }
        // The first projection with a key wins. Skipping here also leaves spatial_key or
        // fiducial_key empty, so a dropped duplicate cannot take part in the pairing below.
        if (map.contains(key)) {
            server::logging::Print("Duplicate projection name encountered in same view: " + key);
            continue;
        }
        if (paired && i == *spatial) {
            spatial_key = key;
        }
        if (paired && i == *fiducial) {
            fiducial_key = key;
        }
        map.emplace(key, std::move(state));
    }
    // Moves the fiducial out of the map and into its spatial projection, so it no longer appears
    // as an entry of its own. The erase must follow the move, which still reads through `fid`.
    if (paired && !spatial_key.empty() && !fiducial_key.empty() && spatial_key != fiducial_key) {
        auto fid = map.find(fiducial_key);
        map.at(spatial_key).Fiducials = std::make_unique<NimbalProjectionState>(std::move(fid->second));
        map.erase(fid);
    }
    return map;
}

void associateFiducialsToSpatialProjections(nb::NimbalReader& reader, NimbalProjectionMap& map,
                                            const std::vector<nb::NimbalProjection>& records, bool user_created) {
    for (const auto& record : records) {
        if (record.Type != kTypeFiducials) {
            continue;
        }
        // Matches by Uuid, not by key. A record is converted only on a match, with its coordinates
        // read at once, and replaces any fiducial the state already has.
        for (auto& [key, state] : map) {
            if (state.Uuid == record.ParentUuid) {
                state.Fiducials =
                    std::make_unique<NimbalProjectionState>(convertProj(reader, user_created, record).second);
            }
        }
    }
}

NimbalProjectionMap GetProjectionStateMap(nb::NimbalReader& reader, const std::string& parent, bool user_created) {
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    const std::string base_uuid = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader).Uuid;
    // No shared reader is passed, so all coordinates are read before this returns.
    return ProjectionMapOver(reader, sections, parent, user_created, base_uuid);
}

NimbalProjectionMap BindAnalysisProjections(const std::shared_ptr<nb::NimbalReader>& stored_from,
                                            std::vector<NimbalAnalysisState>& analyses) {
    // `stored_from` must not be null. It is passed on as a shared pointer because the states it
    // ends up in can outlive this call.
    nb::NimbalReader& reader = *stored_from;
    const std::vector<nb::NimbalSection> sections = reader.GetSections();
    const std::string base_uuid = nb::nbutils::GetBaseFeatureBarcodeMatrix(reader).Uuid;
    NimbalAnalysisState* default_analysis = nullptr;
    for (auto& analysis : analyses) {
        analysis.Projections = ProjectionMapOver(reader, sections, analysis.Uuid, false, base_uuid, stored_from);
        // If several analyses are marked default, the first one receives the projections of the
        // base matrix. The pointer stays valid because the vector is not resized here.
        if (analysis.Default && default_analysis == nullptr) {
            default_analysis = &analysis;
        }
    }
    NimbalProjectionMap base = ProjectionMapOver(reader, sections, base_uuid, false, base_uuid, stored_from);
    if (default_analysis != nullptr) {
        // The t-SNE and UMAP projections of the base matrix move to the default analysis and take
        // its Uuid as parent. insert_or_assign lets them replace one the analysis already has
        // under the same key. Without a default analysis they stay in the run-level map.
        for (auto it = base.begin(); it != base.end();) {
            if (it->second.Type == kTypeTsne || it->second.Type == kTypeUmap) {
                it->second.ParentUuid = default_analysis->Uuid;
                default_analysis->Projections.insert_or_assign(it->first, std::move(it->second));
                it = base.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Entries already in `base` win, so the order of the merges sets the precedence: base matrix,
    // then the first run, then parentless projections.
    const auto merge = [&](NimbalProjectionMap extra) {
        for (auto& [key, state] : extra) {
            if (base.contains(key)) {
                server::logging::Print("Duplicate projection names detected in default analysis view: " + key);
                continue;
            }
            base.emplace(key, std::move(state));
        }
    };
    if (!sections.front().Runs.empty()) {
        merge(ProjectionMapOver(reader, sections, sections.front().Runs.front().Uuid, false, base_uuid, stored_from));
    }
    try {
        // The coordinates are read inside this try, not stored for later, so that unreadable data
        // shows up here. The merge runs only after the whole map is built: one unreadable record
        // leaves out all the parentless projections, and `base` stays unchanged.
        merge(ProjectionMapOver(reader, sections, std::string(), true, base_uuid));
    } catch (const peltakit::PeltakitError& e) {
        // Parentless projections that cannot be read are left out.
        server::logging::Print(std::string("Skipping unreadable parentless projections: ") + e.what());
    }
    return base;
}

nb::NimbalProjection saveProjectionSpatial(peltakit::peltaio::PeltaWriter& writer, const std::string& name,
                                           const NimbalProjectionState& state) {
    nb::NimbalProjection record = NewRecordFor(name, state);
    nb::Projection projection = ProjectionFromState(state, true);
    projection.ParentImageUUID.clear();
    nb::formats::WriteProjectionData(writer, record, projection);
    // Cleared after the write so that nothing set there remains. Without a parent image the saved
    // record is not considered for the image-based pairing in getProjectionStateMap; on the next
    // load fiducials find their spatial projection by ParentUuid.
    record.ParentImageUuid.clear();
    record.MicronsPerPixel = state.MicronsPerPixel;
    return record;
}

nb::NimbalProjection saveProjectionTsneUmap(peltakit::peltaio::PeltaWriter& writer, const std::string& name,
                                            const NimbalProjectionState& state) {
    nb::NimbalProjection record = NewRecordFor(name, state);
    // Diameters in the state, if any, are dropped: `false` leaves them out of both the check and
    // the matrix.
    nb::Projection projection = ProjectionFromState(state, false);
    nb::formats::WriteProjectionData(writer, record, projection);
    record.ParentImageUuid.clear();
    return record;
}

void saveProjections(peltakit::peltaio::PeltaWriter& writer, nb::NimbalSection& section,
                     const NimbalProjectionMap& map) {
    ForEachSavedProjection(map, [&](const std::string& name, const NimbalProjectionState& projection, bool spatial) {
        section.Projections.push_back(spatial ? saveProjectionSpatial(writer, name, projection)
                                              : saveProjectionTsneUmap(writer, name, projection));
    });
}

void SaveProjections(peltakit::peltaio::PeltaWriter& writer, nb::NimbalSection& section,
                     const NimbalMutableState& state) {
    ForEachSavedMap(state, [&](const NimbalProjectionMap& map) { saveProjections(writer, section, map); });
}

// Writes nothing, so calling it before SaveProjections refuses a bad state while there is still no
// output. SaveProjections makes the same check on each projection, but by then earlier ones may
// already have been written.
void CheckSavedProjections(const NimbalMutableState& state) {
    ForEachSavedMap(state, [](const NimbalProjectionMap& map) {
        ForEachSavedProjection(map, [](const std::string&, const NimbalProjectionState& projection, bool spatial) {
            CheckProjectionShape(projection, spatial);
        });
    });
}

} // namespace server::api::nimbal::fileio
