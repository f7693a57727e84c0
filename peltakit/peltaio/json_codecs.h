#pragma once

/// The JSON forms of the container's own values for the record binder: a
/// semantic version as its text, a block descriptor as its object.

#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/util/json/binder.h"

#include <nlohmann/json.hpp>

#include <string>

namespace peltakit::util::json {

template <>
struct JsonCodec<peltaio::SemanticVersion> {
    template <class Json_>
    static void Read(const Json_& j, peltaio::SemanticVersion& out, const Where& where) {
        if (!j.is_string()) {
            where.Fail(JsonProblem::NotString, "is not a version text", j.type_name());
        }
        try {
            out = peltaio::SemanticVersion::Parse(j.template get_ref<const std::string&>());
        } catch (const peltaio::SemanticVersionError& e) {
            where.Fail(JsonProblem::Invalid, std::string("is not a semantic version: ") + e.what(), j.type_name());
        }
    }
    static nlohmann::ordered_json Write(const peltaio::SemanticVersion& value) { return value.String(); }
    static void Stream(JsonStream& out, const peltaio::SemanticVersion& value) { out.String(value.String()); }
};

/// A malformed descriptor fails with peltaio::PeltaFormatError.
template <>
struct JsonCodec<peltaio::PeltaBlock> {
    template <class Json_>
    static void Read(const Json_& j, peltaio::PeltaBlock& out, const Where&) {
        out = peltaio::PeltaBlock::FromJson(j);
    }
    static nlohmann::ordered_json Write(const peltaio::PeltaBlock& value) { return value.ToJson(); }
};

} // namespace peltakit::util::json
