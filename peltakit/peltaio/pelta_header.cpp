/*
 * Converts a section header to JSON text and back. Encoding goes through an ordered object, so the
 * key order of the text is fixed by the order of assignments in ToJson. Parsing turns text into a
 * JSON value and then looks up each field by name, so there the order does not matter.
 */
#include "peltakit/peltaio/pelta_header.h"

#include "peltakit/peltaio/json_fields.h"

namespace peltakit::peltaio {

nlohmann::ordered_json PeltaHeader::ToJson() const {
    // ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys by
    // name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = Version.String();
    j["headerSize"] = HeaderSize;
    j["blockOffset"] = BlockOffset;
    j["indexBlock"] = IndexBlock ? IndexBlock->ToJson() : nlohmann::ordered_json(nullptr);
    j["nextHeaderOffset"] = NextHeaderOffset;
    j["timestamp"] = Timestamp;
    j["p1"] = P1;
    j["p2"] = P2;
    j["mode"] = Mode;
    return j;
}

std::string PeltaHeader::Encode() const { return ToJson().dump(); }

PeltaHeader PeltaHeader::Parse(std::string_view text) {
    const nlohmann::json j = ParseStoredJson(text, "invalid header JSON");
    return FromJson(j);
}

PeltaHeader PeltaHeader::FromJson(const nlohmann::json& j) {
    if (!j.is_object()) {
        throw PeltaFormatError("invalid header JSON: not an object");
    }
    constexpr std::string_view kWhat = "header";
    PeltaHeader h;
    // An explicit null is treated like a missing key and leaves the default version in place.
    if (const nlohmann::json* v = FindField(j, "version"); v != nullptr && !v->is_null()) {
        if (!v->is_string()) {
            throw PeltaFormatError("header: \"version\" is not a string");
        }
        h.Version = SemanticVersion::Parse(v->get_ref<const std::string&>());
    }
    h.HeaderSize = FieldInt64(j, "headerSize", kWhat);
    h.BlockOffset = FieldInt64(j, "blockOffset", kWhat);
    // ToJson writes null for an absent block, so accepting null here is what lets such a header
    // round-trip.
    if (const nlohmann::json* v = FindField(j, "indexBlock"); v != nullptr && !v->is_null()) {
        h.IndexBlock = PeltaBlock::FromJson(*v);
    }
    h.NextHeaderOffset = FieldInt64(j, "nextHeaderOffset", kWhat);
    h.Timestamp = FieldString(j, "timestamp", kWhat);
    h.P1 = FieldInt64(j, "p1", kWhat);
    h.P2 = FieldInt64(j, "p2", kWhat);
    h.Mode = FieldInt64(j, "mode", kWhat);
    return h;
}

} // namespace peltakit::peltaio
