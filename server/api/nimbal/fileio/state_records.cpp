#include "server/api/nimbal/fileio/state_records.h"

#include "server/api/utils/json_body.h"

#include <limits>

namespace server::api::nimbal::fileio {

using api::utils::JSONDecodeError;
using peltakit::util::json::FieldFailure;
using peltakit::util::json::JsonProblem;
using peltakit::util::json::Where;

NimbalProjectionState::NimbalProjectionState(const NimbalProjectionState& other)
    : Coordinates(other.Coordinates), NullIndices(other.NullIndices), UserCreated(other.UserCreated),
      SpotDiameters(other.SpotDiameters), Type(other.Type), Uuid(other.Uuid), Name(other.Name),
      ParentUuid(other.ParentUuid),
      Fiducials(other.Fiducials ? std::make_unique<NimbalProjectionState>(*other.Fiducials) : nullptr),
      MicronsPerPixel(other.MicronsPerPixel) {}

NimbalProjectionState& NimbalProjectionState::operator=(const NimbalProjectionState& other) {
    if (this != &other) {
        NimbalProjectionState copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void StateRecordFailure(const FieldFailure& failure) {
    if (failure.Problem == JsonProblem::NotObject && !failure.Expected.empty()) {
        throw JSONDecodeError("json: " + std::string(failure.Expected) + " is not an object");
    }
    api::utils::BodyFieldFailure(failure);
}

namespace {

template <class Json_>
void ReadCoordinateRows(const Json_& j, std::vector<std::vector<double>>& out) {
    if (!j.is_array()) throw JSONDecodeError("json: \"coords\" is not a list");
    std::vector<std::vector<double>> rows;
    rows.reserve(j.size());
    for (const auto& row : j) {
        if (!row.is_array()) throw JSONDecodeError("json: \"coords\" row is not a list");
        std::vector<double> values;
        values.reserve(row.size());
        for (const auto& v : row) {
            if (v.is_null()) values.push_back(std::numeric_limits<double>::quiet_NaN());
            else if (v.is_number()) values.push_back(v.template get<double>());
            else throw JSONDecodeError("json: \"coords\" value is not a number");
        }
        rows.push_back(std::move(values));
    }
    out = std::move(rows);
}

template <class Json_>
void ReadSettings(const Json_& j, nlohmann::json& out) {
    if (!j.is_object()) throw JSONDecodeError("json: \"settings\" is not an object");
    out = nlohmann::json(j);
}

} // namespace

void CoordinateRows::Read(const nlohmann::json& j, std::vector<std::vector<double>>& out, const Where&) const {
    ReadCoordinateRows(j, out);
}

void CoordinateRows::Read(const nlohmann::ordered_json& j, std::vector<std::vector<double>>& out,
                          const Where&) const {
    ReadCoordinateRows(j, out);
}

nlohmann::ordered_json CoordinateRows::Write(const std::vector<std::vector<double>>& rows) const {
    return peltakit::util::json::ToJsonValue(rows);
}

void CoordinateRows::Stream(JsonStream& out, const std::vector<std::vector<double>>& rows) const {
    peltakit::util::json::StreamValue(out, rows);
}

void SettingsObject::Read(const nlohmann::json& j, nlohmann::json& out, const Where&) const { ReadSettings(j, out); }

void SettingsObject::Read(const nlohmann::ordered_json& j, nlohmann::json& out, const Where&) const {
    ReadSettings(j, out);
}

std::string EncodeNimbalState(const NimbalState& state) {
    JsonStream out;
    // A first guess of the text's size from its largest parts: every barcode
    // and, per barcode, its assignments and coordinates.
    std::size_t per_barcode = 24;
    for (const auto& group : state.Run.TrackGroupInfo.TrackGroups) per_barcode += 3 * group.Tracks.size();
    for (const auto& analysis : state.Run.Analyses) per_barcode += 40 * analysis.Projections.size();
    per_barcode += 40 * state.Run.Projections.size();
    out.Reserve(state.Run.Barcodes.size() * per_barcode + (std::size_t{1} << 16));
    peltakit::util::json::StreamRecord(out, state);
    return out.Take();
}

} // namespace server::api::nimbal::fileio
