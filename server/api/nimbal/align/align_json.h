#pragma once

// JSON of the alignment records: spots, bounds, slide and capture-area
// states and the slide design state. Single-precision values are written in
// the shortest decimal form that reads back as the same float, doubles in
// the shortest form that reads back as the same double.

#include "peltakit/gpr/gpr.h"
#include "peltakit/util/json/json_stream.h"
#include "server/slidesproto/brisel_schema/slide_state.h"

#include <nlohmann/json.hpp>

#include <string>

namespace server::api::nimbal::align {

using peltakit::util::json::JsonStream;

void WriteFloat(JsonStream& out, float value);
/// A spot: "x", "y", "row", "col", "dia", then "flag", "fidName", "imageX",
/// "imageY", "tissue" only when not zero, empty or false.
void WriteSpot(JsonStream& out, const peltakit::gpr::Spot& spot);
void WriteSpots(JsonStream& out, const peltakit::gpr::SpotArray& spots);
void WriteBounds(JsonStream& out, const peltakit::gpr::Bounds& bounds);

/// A spot object read with the same keys (matched without regard to case
/// when no exact match exists).
/// @throws utils::JSONDecodeError for values of the wrong type.
peltakit::gpr::Spot ReadSpot(const nlohmann::json& object);

/// NimbalGPRSlideState: {"serialNumber", "headers"}.
std::string EncodeSlideState(const peltakit::gpr::GPRHeaders& headers);
/// NimbalGPRAreaState: {"serialNumber", "area", "fiducials",
/// "fiducialBounds", "oligos", "oligoBounds"}.
std::string EncodeAreaState(const std::string& serialNumber, const std::string& area,
                            const peltakit::gpr::Spots& spots);
/// NimbalBriselSlideState.
std::string EncodeBriselState(const slidesproto::brisel_schema::NimbalBriselSlideState& state);

} // namespace server::api::nimbal::align
