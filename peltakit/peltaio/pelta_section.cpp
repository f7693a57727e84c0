/*
 * Converts the two-key head of a section between PeltaSection and JSON. The Read template serves
 * both nlohmann object types, so the two FromJson overloads follow the same rules, while ToJson
 * builds an ordered object to fix the key order.
 */
#include "peltakit/peltaio/pelta_section.h"

#include "peltakit/peltaio/json_fields.h"

namespace peltakit::peltaio {

namespace {

template <class Json_>
PeltaSection Read(const Json_& j) {
    if (!j.is_object()) {
        throw PeltaFormatError("section object is not a JSON object");
    }
    PeltaSection s;
    s.Uuid = FieldString(j, "Uuid", "section");
    // An absent or null version leaves the default in place; any other non-string is refused
    // before Parse sees it.
    if (const Json_* v = FindField(j, "FormatVersion"); v != nullptr && !v->is_null()) {
        if (!v->is_string()) {
            throw PeltaFormatError("section: \"FormatVersion\" is not a string");
        }
        s.FormatVersion = SemanticVersion::Parse(v->template get_ref<const std::string&>());
    }
    return s;
}

} // namespace

nlohmann::ordered_json PeltaSection::ToJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Uuid"] = Uuid;
    j["FormatVersion"] = FormatVersion.String();
    return j;
}

PeltaSection PeltaSection::FromJson(const nlohmann::json& j) { return Read(j); }
PeltaSection PeltaSection::FromJson(const nlohmann::ordered_json& j) { return Read(j); }

} // namespace peltakit::peltaio
