#pragma once

/// Saving the posted mutable state into a dataset file: section 0 copied
/// unchanged, then exactly one new signed section built from the state. An
/// in-place save writes the scratch file "~<name>" and swaps it in through
/// the backup "<name>.orig".

#include "peltakit/nimbal/nimbal_section.h"
#include "peltakit/peltaio/pelta_writer.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <cstdint>
#include <string>

namespace server::api::nimbal::fileio {

/// Saves `state` into the dataset at `path`, or into `save_as_path` when
/// that names another file. An empty `save_as_path`, the same text, or
/// another spelling of the same file (same device and inode: "./x", a
/// symbolic link) saves in place; the in-place swap renames the file a
/// symbolic link `path` resolves to, so the link stays. Saves of one dataset
/// are serialised.
/// @throws the copy's, the writers' and the renames' errors; before anything
/// is created or truncated, a bad-input ServerError or ProjectionFileIOError
/// for a posted state a later load or export could not read (tracks and
/// indices that do not fit the dataset, projections of fewer than two rows).
void SaveNimbalState(const std::string& path, const std::string& save_as_path, const NimbalMutableState& state);

/// Writes `destination` as section 0 of `source` plus one section from
/// `state`. The writer is closed on every way out.
void copyNimbalFileWithMutableState(const std::string& source, const std::string& destination,
                                    const NimbalMutableState& state);

/// The scratch and backup paths of an in-place save of `path`.
std::string ScratchPathFor(const std::string& path);
std::string BackupPathFor(const std::string& path);

/// Sizes of the dataset that posted indices must fit.
struct SaveLimits {
    std::int64_t Barcodes = 0;
    std::int64_t Features = 0;
};

// The section writers, in the order a save runs them.
void SaveNimbalCellTracks(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                          const NimbalMutableState& state);
void SaveNimbalGeneLists(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                         const NimbalMutableState& state);
void SaveOverrideTracks(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                        const NimbalMutableState& state);
void SaveBoolFilters(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                     const NimbalMutableState& state);
void SaveSpatialImageSettings(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                              const NimbalMutableState& state);
void SaveNimbalAnalyses(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                        const NimbalMutableState& state);
void SaveNimbalAnalysisClusterings(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                                   const NimbalMutableState& state);
void SaveClonotypeFiles(peltakit::peltaio::PeltaWriter& w, peltakit::nimbal::NimbalSection& s,
                        const NimbalMutableState& state);

} // namespace server::api::nimbal::fileio
