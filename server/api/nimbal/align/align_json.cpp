/*
 * Turns slide, capture-area and slide design records into JSON text and reads single spots back.
 * Each Encode function fills its own stream in a fixed key order and hands the text over with Take
 * once the outermost object is closed. Spots, bounds and floats go through shared writers, so
 * their form is the same wherever they occur. A Key call must be followed by exactly one value,
 * object or array. ReadSpot uses the key names that WriteSpot writes, so a renamed key has to
 * change in both.
 */
#include "server/api/nimbal/align/align_json.h"

#include "peltakit/imaging/json_number.h"
#include "server/api/utils/json_body.h"

namespace server::api::nimbal::align {

// Plain widening would expose the rounding of the float: 0.1F becomes 0.10000000149011612 as a
// double. Float32AsDouble yields the double whose shortest form is the float's own, so the text
// reads 0.1.
void WriteFloat(JsonStream& out, float value) { out.Double(peltakit::imaging::Float32AsDouble(value)); }

// The optional keys are left out at their default value. This loses nothing on the way back,
// because ReadSpot starts from a default Spot and an absent key leaves its field alone.
void WriteSpot(JsonStream& out, const peltakit::gpr::Spot& s) {
    out.BeginObject();
    out.Key("x");
    WriteFloat(out, s.X);
    out.Key("y");
    WriteFloat(out, s.Y);
    out.Key("row");
    out.Int(s.Row);
    out.Key("col");
    out.Int(s.Col);
    out.Key("dia");
    WriteFloat(out, s.Diameter);
    if (s.Flag != 0) {
        out.Key("flag");
        out.Int(s.Flag);
    }
    if (!s.FiducialName.empty()) {
        out.Key("fidName");
        out.String(s.FiducialName);
    }
    if (s.ImageX != 0) {
        out.Key("imageX");
        WriteFloat(out, s.ImageX);
    }
    if (s.ImageY != 0) {
        out.Key("imageY");
        WriteFloat(out, s.ImageY);
    }
    if (s.Tissue) {
        out.Key("tissue");
        out.Bool(true);
    }
    out.EndObject();
}

// An array without spots is written as [], not as null.
void WriteSpots(JsonStream& out, const peltakit::gpr::SpotArray& spots) {
    out.BeginArray();
    for (const auto& s : spots.Items()) {
        WriteSpot(out, s);
    }
    out.EndArray();
}

// The corner keys are upper case, "X" and "Y", unlike the "x" and "y" of a spot.
void WriteBounds(JsonStream& out, const peltakit::gpr::Bounds& b) {
    auto point = [&](const char* key, const peltakit::gpr::FloatPoint& p) {
        out.Key(key);
        out.BeginObject();
        out.Key("X");
        WriteFloat(out, p.X);
        out.Key("Y");
        WriteFloat(out, p.Y);
        out.EndObject();
    };
    out.BeginObject();
    point("Min", b.Min);
    point("Max", b.Max);
    out.EndObject();
}

// Fills a default Spot key by key, and one member of the wrong type refuses the whole spot.
// Integer fields do not take fractions: a "row" of 1.7 is an error, not 1.
peltakit::gpr::Spot ReadSpot(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw utils::JSONDecodeError("json: a spot must be an object");
    }
    peltakit::gpr::Spot s;
    // Floats are read as floats, so that a value beyond their range is
    // refused instead of becoming infinity (written back as null).
    auto f = [&](const char* key, float& out) { utils::ReadKey(object, key, out); };
    f("x", s.X);
    f("y", s.Y);
    utils::ReadKey(object, "row", s.Row);
    utils::ReadKey(object, "col", s.Col);
    f("dia", s.Diameter);
    utils::ReadKey(object, "flag", s.Flag);
    utils::ReadKey(object, "fidName", s.FiducialName);
    f("imageX", s.ImageX);
    f("imageY", s.ImageY);
    utils::ReadKey(object, "tissue", s.Tissue);
    return s;
}

// The barcode is written twice, as the top-level serial number and inside the headers. Block maps
// become objects from area name to block number, in the map's own iteration order.
std::string EncodeSlideState(const peltakit::gpr::GPRHeaders& h) {
    JsonStream out;
    auto map = [&](const char* key, const peltakit::gpr::BlockMap& m) {
        out.Key(key);
        out.BeginObject();
        for (const auto& [area, block] : m) {
            out.Key(area);
            out.Int(block);
        }
        out.EndObject();
    };
    out.BeginObject();
    out.Key("serialNumber");
    out.String(h.Barcode);
    out.Key("headers");
    out.BeginObject();
    out.Key("barcode");
    out.String(h.Barcode);
    out.Key("galFile");
    out.String(h.GALFile);
    out.Key("blockMaps");
    out.BeginObject();
    map("fiducials", h.Maps.Fiducials);
    map("oligos", h.Maps.Oligos);
    out.EndObject();
    out.Key("fiducialNames");
    // Written as null whatever the headers contain.
    out.Null();
    out.EndObject();
    out.EndObject();
    return out.Take();
}

// Serial number and area are written as passed in, and both may be empty. The bounds are taken
// from the same arrays as the lists and go axis by axis: spots at (10, 20) and (30, -5) give Min
// (10, -5) and Max (30, 20), which are corners and not spots.
std::string EncodeAreaState(const std::string& serialNumber, const std::string& area,
                            const peltakit::gpr::Spots& spots) {
    JsonStream out;
    out.BeginObject();
    out.Key("serialNumber");
    out.String(serialNumber);
    out.Key("area");
    out.String(area);
    out.Key("fiducials");
    WriteSpots(out, spots.Fiducial);
    out.Key("fiducialBounds");
    WriteBounds(out, spots.Fiducial.GetBounds());
    out.Key("oligos");
    WriteSpots(out, spots.Oligo);
    out.Key("oligoBounds");
    WriteBounds(out, spots.Oligo.GetBounds());
    out.EndObject();
    return out.Take();
}

// Writes the fiducial design first and the spot design second. Empty landmark, ring or vertex
// lists still appear as [], so a reader finds each key.
std::string EncodeBriselState(const slidesproto::brisel_schema::NimbalBriselSlideState& state) {
    JsonStream out;
    auto points = [&](const char* key, const std::vector<slidesproto::brisel_schema::Point2D>& list) {
        out.Key(key);
        out.BeginArray();
        for (const auto& p : list) {
            out.BeginObject();
            out.Key("x");
            WriteFloat(out, p.x);
            out.Key("y");
            WriteFloat(out, p.y);
            out.EndObject();
        }
        out.EndArray();
    };
    out.BeginObject();
    out.Key("fiducialDesign");
    out.BeginObject();
    out.Key("landmarks");
    out.BeginArray();
    for (const auto& l : state.fiducialDesign.landmarks) {
        out.BeginObject();
        out.Key("id");
        out.String(l.id);
        out.Key("x");
        WriteFloat(out, l.x);
        out.Key("y");
        WriteFloat(out, l.y);
        points("exteriorPolygonVertices", l.exteriorPolygonVertices);
        points("interiorPolygonVertices", l.interiorPolygonVertices);
        out.EndObject();
    }
    out.EndArray();
    out.Key("fiducials");
    out.BeginArray();
    for (const auto& f : state.fiducialDesign.fiducials) {
        out.BeginObject();
        out.Key("x");
        WriteFloat(out, f.x);
        out.Key("y");
        WriteFloat(out, f.y);
        out.Key("rings");
        out.BeginArray();
        for (const auto& r : f.rings) {
            out.BeginObject();
            out.Key("innerRadius");
            WriteFloat(out, r.innerRadius);
            out.Key("outerRadius");
            WriteFloat(out, r.outerRadius);
            out.EndObject();
        }
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    out.Key("spotDesign");
    out.BeginObject();
    out.Key("diameter");
    WriteFloat(out, state.spotDesign.diameter);
    out.Key("spots");
    out.BeginArray();
    for (const auto& s : state.spotDesign.spots) {
        out.BeginObject();
        out.Key("row");
        // Grid positions are unsigned in this record, whereas the row and column of a gpr Spot are
        // signed and go through Int.
        out.UInt(s.row);
        out.Key("col");
        out.UInt(s.col);
        out.Key("x");
        WriteFloat(out, s.x);
        out.Key("y");
        WriteFloat(out, s.y);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    out.EndObject();
    return out.Take();
}

} // namespace server::api::nimbal::align
