#pragma once

// Writing projections the client holds: one projection as a CSV of barcode
// coordinates, several as a zip archive of such files.

#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/nimbal/fileio/state_records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::fileio {

/// One projection to export, optionally limited to the visible groups of a
/// track.
struct ProjectionExportData {
    static constexpr std::string_view kJsonName = "projection export";
    std::optional<NimbalTrackState> Track;
    NimbalProjectionState Projection;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("track", s.Track);
        b("projection", s.Projection);
    }
};

/// The JSON body of a projection export.
struct ProjectionExportBody {
    static constexpr std::string_view kJsonName = "projection export body";
    std::vector<ProjectionExportData> Projections;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("projections", s.Projections);
    }
    static void OnJsonFailure(const peltakit::util::json::FieldFailure& f) { StateRecordFailure(f); }
};

/// A coordinate in plain decimal notation with the fewest digits that read
/// back as the same value, never with an exponent (1e21 is written as 1 and
/// 21 zeros, 0.00001 as 0.00001).
std::string FormatCoordinate(double value);

/// The name of the zip entry of the projection at 1-based `position`: its
/// name with every "/", "\" and ".." taken out (so an entry can never point
/// outside the folder it is unpacked into), or the position when nothing is
/// left; then "-Projection.csv".
std::string ProjectionEntryName(const std::string& name, std::size_t position);

/// Writes "Barcode", "X Coordinate", "Y Coordinate" and one row per barcode
/// that is not null and, with a track, is assigned to a visible group.
/// @throws errors::ServerError (bad input) for a projection with fewer than
/// two coordinate lists or lists shorter than `barcodes`, or a track whose
/// assignments are shorter or name a group outside its visibility list;
/// std::runtime_error when the stream fails.
void WriteProjectionToCSV(std::ostream& out, std::span<const std::string> barcodes,
                          const NimbalProjectionState& projection, const NimbalTrackState* track);

/// One projection: its CSV at `path`; none or several: a zip archive with
/// one deflated CSV entry per projection. The old file is replaced only once
/// the new one is complete.
/// @throws as WriteProjectionToCSV; GetBarcodes' errors; std::runtime_error
/// for file and archive errors.
void ExportProjectionCSV(const std::string& path, peltakit::nimbal::NimbalReader& reader,
                         const std::vector<ProjectionExportData>& projections);

} // namespace server::api::nimbal::fileio
