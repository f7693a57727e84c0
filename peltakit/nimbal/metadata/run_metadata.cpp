#include "peltakit/nimbal/metadata/run_metadata.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/util/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace peltakit::nimbal::metadata {

using nlohmann::json;

namespace {

template <std::size_t N_>
std::string_view TextOf(const std::array<std::string_view, N_>& texts, std::uint8_t value) noexcept {
    return value < N_ ? texts[value] : std::string_view("unknown");
}

constexpr std::array<std::string_view, 3> kAudienceTexts = {"unknown", "internal", "customer"};
constexpr std::array<std::string_view, 4> kChemistryTexts = {"unknown", "three prime", "five prime", "fixed"};
constexpr std::array<std::string_view, 6> kFeatureBarcodingTexts = {"unknown",   "antibody", "crispr",
                                                                    "multiplex", "antigen",  "custom"};
constexpr std::array<std::string_view, 4> kOrganismTexts = {"unknown", "human", "mouse", "human and mouse"};
constexpr std::array<std::string_view, 3> kPlatformTexts = {"unknown", "single cell", "spatial"};
constexpr std::array<std::string_view, 5> kSubcommandTexts = {"unknown", "count", "aggr", "reanalyze", "multi"};
constexpr std::array<std::string_view, 3> kTranscriptomeTexts = {"unknown", "whole", "targeted"};

} // namespace

std::string_view String(Audience value) noexcept { return TextOf(kAudienceTexts, static_cast<std::uint8_t>(value)); }
std::string_view String(Chemistry value) noexcept {
    return TextOf(kChemistryTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(FeatureBarcodingType value) noexcept {
    return TextOf(kFeatureBarcodingTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(Organism value) noexcept { return TextOf(kOrganismTexts, static_cast<std::uint8_t>(value)); }
std::string_view String(RunPlatform value) noexcept {
    return TextOf(kPlatformTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(Subcommand value) noexcept {
    return TextOf(kSubcommandTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(Transcriptome value) noexcept {
    return TextOf(kTranscriptomeTexts, static_cast<std::uint8_t>(value));
}

// ---------------------------------------------------------------- reading

namespace {

[[noreturn]] void Fail(const std::string& message) { throw RunMetadataError("invalid run metadata: " + message); }

/// `key` between double quotes, for messages.
std::string Quoted(std::string_view key) {
    std::string text;
    text.reserve(key.size() + 2);
    text.push_back('"');
    text.append(key);
    text.push_back('"');
    return text;
}

/// The member under `key`, matched exactly first and then without regard
/// to ASCII case; nullptr when absent or null (null leaves the default).
const json* Member(const json& object, std::string_view key) {
    const json* member = peltaio::FindField(object, key);
    return member == nullptr || member->is_null() ? nullptr : member;
}

void RequireObject(const json& j, std::string_view what) {
    if (!j.is_object()) {
        Fail(std::string(what) + " must be an object, not " + j.type_name());
    }
}

void ReadText(const json& object, std::string_view key, std::string& out) {
    if (const json* v = Member(object, key)) {
        if (!v->is_string()) {
            Fail(Quoted(key) + " must be a string, not " + v->type_name());
        }
        out = v->get<std::string>();
    }
}

void ReadBool(const json& object, std::string_view key, bool& out) {
    if (const json* v = Member(object, key)) {
        if (!v->is_boolean()) {
            Fail(Quoted(key) + " must be a boolean, not " + v->type_name());
        }
        out = v->get<bool>();
    }
}

/// A non-negative integer no larger than `max`.
std::uint64_t ReadUnsignedValue(const json& v, std::string_view what, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= max) {
            return u;
        }
    }
    Fail(std::string(what) + " must be an integer from 0 to " + std::to_string(max) + ", not " + v.dump());
}

template <class Enum_>
void ReadEnum(const json& object, std::string_view key, Enum_& out) {
    if (const json* v = Member(object, key)) {
        out = static_cast<Enum_>(ReadUnsignedValue(*v, Quoted(key), 255));
    }
}

void ReadCount(const json& object, std::string_view key, std::uint64_t& out) {
    if (const json* v = Member(object, key)) {
        out = ReadUnsignedValue(*v, Quoted(key), std::numeric_limits<std::uint64_t>::max());
    }
}

/// A decimal key of 0 to 255, as the feature-barcoding counts use.
FeatureBarcodingType ParseTypeKey(const std::string& key) {
    unsigned value = 0;
    if (key.empty() || key.size() > 3) {
        Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
    }
    for (char c : key) {
        if (c < '0' || c > '9') {
            Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) {
        Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
    }
    return static_cast<FeatureBarcodingType>(value);
}

} // namespace

void from_json(const json& j, PipelineTargeting& value) {
    value = PipelineTargeting{};
    RequireObject(j, "\"Targeting\"");
    ReadText(j, "PanelName", value.PanelName);
    ReadCount(j, "GeneCount", value.GeneCount);
    ReadText(j, "Method", value.Method);
}

void from_json(const json& j, PeltaMetadata& value) {
    value = PeltaMetadata{};
    RequireObject(j, "\"PeltaMetadata\"");
    ReadEnum(j, "Audience", value.Audience);
    ReadEnum(j, "AudienceCSPD", value.AudienceCSPD);
    ReadEnum(j, "Chemistry", value.Chemistry);
    if (const json* counts = Member(j, "FeatureBarcodingCounts")) {
        RequireObject(*counts, "\"FeatureBarcodingCounts\"");
        for (auto it = counts->begin(); it != counts->end(); ++it) {
            value.FeatureBarcodingCounts[ParseTypeKey(it.key())] = ReadUnsignedValue(
                *it, "feature-barcoding count \"" + it.key() + "\"", std::numeric_limits<std::uint64_t>::max());
        }
    }
    if (const json* libraries = Member(j, "LibraryTypes")) {
        RequireObject(*libraries, "\"LibraryTypes\"");
        ReadBool(*libraries, "ATAC", value.LibraryTypes.ATAC);
        ReadBool(*libraries, "FeatureBarcoding", value.LibraryTypes.FeatureBarcoding);
        ReadBool(*libraries, "GeneExpression", value.LibraryTypes.GeneExpression);
    }
    ReadEnum(j, "Organism", value.Organism);
    ReadText(j, "PipelineVersion", value.PipelineVersion);
    ReadEnum(j, "Platform", value.Platform);
    ReadEnum(j, "Subcommand", value.Subcommand);
    ReadEnum(j, "Transcriptome", value.Transcriptome);
}

void from_json(const json& j, RawPipelineMetadata& value) {
    value = RawPipelineMetadata{};
    RequireObject(j, "\"RawPipelineMetadata\"");
    ReadText(j, "Endedness", value.Endedness);
    if (const json* counts = Member(j, "LibraryCounts")) {
        RequireObject(*counts, "\"LibraryCounts\"");
        for (auto it = counts->begin(); it != counts->end(); ++it) {
            value.LibraryCounts[it.key()] = ReadUnsignedValue(*it, "library count \"" + it.key() + "\"",
                                                              std::numeric_limits<std::uint64_t>::max());
        }
    }
    ReadText(j, "PipelineName", value.PipelineName);
    ReadText(j, "PipelineVersion", value.PipelineVersion);
    ReadText(j, "ReferenceGenome", value.ReferenceGenome);
    if (const json* targeting = Member(j, "Targeting")) {
        from_json(*targeting, value.Targeting.emplace());
    }
}

void from_json(const json& j, RunMetadata& value) {
    value = RunMetadata{};
    if (j.is_null()) {
        return;
    }
    RequireObject(j, "run metadata");
    if (const json* pelta = Member(j, "PeltaMetadata")) {
        from_json(*pelta, value.PeltaMetadata.emplace());
    }
    if (const json* raw = Member(j, "RawPipelineMetadata")) {
        from_json(*raw, value.RawPipelineMetadata.emplace());
    }
}

// ---------------------------------------------------------------- writing

void to_json(json& j, const PipelineTargeting& value) {
    j = json::object();
    j["PanelName"] = value.PanelName;
    j["GeneCount"] = value.GeneCount;
    j["Method"] = value.Method;
}

void to_json(json& j, const PeltaMetadata& value) {
    json counts = json::object();
    for (const auto& [type, count] : value.FeatureBarcodingCounts) {
        counts[std::to_string(static_cast<unsigned>(type))] = count;
    }
    j = json::object();
    j["Audience"] = static_cast<unsigned>(value.Audience);
    j["AudienceCSPD"] = static_cast<unsigned>(value.AudienceCSPD);
    j["Chemistry"] = static_cast<unsigned>(value.Chemistry);
    j["FeatureBarcodingCounts"] = std::move(counts);
    j["LibraryTypes"] = {{"ATAC", value.LibraryTypes.ATAC},
                         {"FeatureBarcoding", value.LibraryTypes.FeatureBarcoding},
                         {"GeneExpression", value.LibraryTypes.GeneExpression}};
    j["Organism"] = static_cast<unsigned>(value.Organism);
    j["PipelineVersion"] = value.PipelineVersion;
    j["Platform"] = static_cast<unsigned>(value.Platform);
    j["Subcommand"] = static_cast<unsigned>(value.Subcommand);
    j["Transcriptome"] = static_cast<unsigned>(value.Transcriptome);
}

void to_json(json& j, const RawPipelineMetadata& value) {
    j = json::object();
    j["Endedness"] = value.Endedness;
    j["LibraryCounts"] = json::object();
    for (const auto& [name, count] : value.LibraryCounts) {
        j["LibraryCounts"][name] = count;
    }
    j["PipelineName"] = value.PipelineName;
    j["PipelineVersion"] = value.PipelineVersion;
    j["ReferenceGenome"] = value.ReferenceGenome;
    j["Targeting"] = value.Targeting ? json(*value.Targeting) : json(nullptr);
}

void to_json(json& j, const RunMetadata& value) {
    j = json::object();
    j["PeltaMetadata"] = value.PeltaMetadata ? json(*value.PeltaMetadata) : json(nullptr);
    j["RawPipelineMetadata"] = value.RawPipelineMetadata ? json(*value.RawPipelineMetadata) : json(nullptr);
}

std::string RunMetadata::MarshalJSON() const {
    // Texts from a dataset may hold bytes that are not UTF-8; they are
    // replaced rather than failing the whole record.
    return json(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

void RunMetadata::UnmarshalJSON(std::string_view data) {
    if (!util::json::JsonNestingWithin(data)) {
        Fail(util::json::JsonTooDeepMessage());
    }
    json j;
    try {
        j = json::parse(data);
    } catch (const json::exception& e) {
        Fail(e.what());
    }
    from_json(j, *this);
}

} // namespace peltakit::nimbal::metadata
