#pragma once

#include "peltakit/peltaio/semantic_version.h"

#include <nlohmann/json.hpp>

#include <string>

namespace peltakit::peltaio {

/// The common head of every stored section object and record: "Uuid" (a
/// random version 4 UUID, canonical lower-case form) and "FormatVersion".
/// Dataset section objects add their record lists after these two keys.
struct PeltaSection {
    std::string Uuid;
    SemanticVersion FormatVersion;

    /// {"Uuid", "FormatVersion"} in that order.
    nlohmann::ordered_json ToJson() const;
    /// Reads the head of a section object; other keys are ignored, keys
    /// match without regard to case, missing ones read as "" and 0.0.0.
    /// @throws PeltaFormatError, SemanticVersionError
    static PeltaSection FromJson(const nlohmann::json& j);
    static PeltaSection FromJson(const nlohmann::ordered_json& j);
};

} // namespace peltakit::peltaio
