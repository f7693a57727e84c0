/*
 * Turns the metadata enums into display texts and moves the metadata records to and from JSON.
 * Reading parses the text, then hands each record to the shared record reader; the field classes
 * in detail check counts and count maps, and bad input ends in a RunMetadataError. Writing goes
 * through the shared record writer and then a key-sorting JSON object. Reading builds new values
 * first and assigns them at the end, so a failed read leaves the target as it was.
 */
#include "peltakit/nimbal/metadata/run_metadata.h"

#include "peltakit/util/json/outside_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace peltakit::nimbal::metadata {

using nlohmann::json;

namespace {

// Numbers past the table are expected, since reading accepts 0 to 255 for an enum: a chemistry of
// 9 is kept as a number and shown as "unknown".
template <std::size_t N_>
std::string_view TextOf(const std::array<std::string_view, N_>& texts, std::uint8_t value) noexcept {
    return value < N_ ? texts[value] : std::string_view("unknown");
}

// In these tables a text's position is its enum number, so new texts go where the number says and
// existing ones must not be reordered.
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
std::string_view String(Chemistry value) noexcept { return TextOf(kChemistryTexts, static_cast<std::uint8_t>(value)); }
std::string_view String(FeatureBarcodingType value) noexcept {
    return TextOf(kFeatureBarcodingTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(Organism value) noexcept { return TextOf(kOrganismTexts, static_cast<std::uint8_t>(value)); }
std::string_view String(RunPlatform value) noexcept { return TextOf(kPlatformTexts, static_cast<std::uint8_t>(value)); }
std::string_view String(Subcommand value) noexcept {
    return TextOf(kSubcommandTexts, static_cast<std::uint8_t>(value));
}
std::string_view String(Transcriptome value) noexcept {
    return TextOf(kTranscriptomeTexts, static_cast<std::uint8_t>(value));
}

// ---------------------------------------------------------------- reading

namespace {

// Being noreturn lets callers end in Fail without a return value or a break.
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

void RequireObject(const json& j, std::string_view what) {
    if (!j.is_object()) {
        Fail(std::string(what) + " must be an object, not " + j.type_name());
    }
}

/// A non-negative integer no larger than `max`.
std::uint64_t ReadUnsignedValue(const json& v, std::string_view what, std::uint64_t max) {
    // The parser stores only whole numbers without a minus sign as unsigned, so -1, 5.0 and "5"
    // are all refused. A json built in code must hold an unsigned number to pass.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= max) {
            return u;
        }
    }
    Fail(std::string(what) + " must be an integer from 0 to " + std::to_string(max) + ", not " + v.dump());
}

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

/// A decimal key of 0 to 255, as the feature-barcoding counts use.
FeatureBarcodingType ParseTypeKey(const std::string& key) {
    unsigned value = 0;
    // An empty key would otherwise read as type 0. Three digits at most also keep the sum below
    // 1000, so it cannot overflow.
    if (key.empty() || key.size() > 3) {
        Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
    }
    for (char c : key) {
        if (c < '0' || c > '9') {
            Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
        }
        // "128" builds up as 1, 12, 128.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Three digits can still be too large for the one-byte enum: "256" passes the loop and stops
    // here.
    if (value > 255) {
        Fail("feature-barcoding type \"" + key + "\" is not a number from 0 to 255");
    }
    return static_cast<FeatureBarcodingType>(value);
}

} // namespace

namespace detail {

std::uint8_t ReadEnumNumber(const json& j, std::string_view key) {
    // The limit of 255 is what makes the narrowing cast lossless.
    return static_cast<std::uint8_t>(ReadUnsignedValue(j, Quoted(key), 255));
}

void Count::Read(const json& j, std::uint64_t& out, const util::json::Where& where) const {
    out = ReadUnsignedValue(j, Quoted(where.Key), kMaxCount);
}

void FeatureBarcodingObject::Read(const json& j, FeatureBarcodingCounts& out, const util::json::Where& where) const {
    RequireObject(j, Quoted(where.Key));
    // Filled aside, so a bad key or count halfway through leaves the caller's map untouched.
    FeatureBarcodingCounts counts;
    // Objects are walked in key order, and "01" sorts before "1", so {"01": 5, "1": 7} gives 7 for
    // type 1.
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Keys that name one type ("1", "01") keep the later count.
        counts[ParseTypeKey(it.key())] =
            ReadUnsignedValue(*it, "feature-barcoding count \"" + it.key() + "\"", kMaxCount);
    }
    out = std::move(counts);
}

nlohmann::ordered_json FeatureBarcodingObject::Write(const FeatureBarcodingCounts& value) const {
    // Starts as an object so that an empty map is written as {} and not as null.
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (const auto& [type, count] : value) {
        // JSON keys are text, so the type is written as its decimal number, the form ParseTypeKey
        // reads back.
        counts[std::to_string(static_cast<unsigned>(type))] = count;
    }
    return counts;
}

void LibraryCountObject::Read(const json& j, std::map<std::string, std::uint64_t>& out,
                              const util::json::Where& where) const {
    RequireObject(j, Quoted(where.Key));
    std::map<std::string, std::uint64_t> counts;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Library names are free text, so unlike the barcoding keys they are taken unchecked; only
        // the count can fail.
        counts[it.key()] = ReadUnsignedValue(*it, "library count \"" + it.key() + "\"", kMaxCount);
    }
    out = std::move(counts);
}

nlohmann::ordered_json LibraryCountObject::Write(const std::map<std::string, std::uint64_t>& value) const {
    return util::json::ToJsonValue(value);
}

void FailField(const util::json::FieldFailure& failure) {
    // A member goes by its key. A record's own value goes by its key in the
    // enclosing record, except the whole run metadata, which names itself.
    std::string subject;
    if (!failure.Key.empty()) {
        subject = Quoted(failure.Key);
    } else if (failure.Record == RunMetadata::kJsonName) {
        subject = std::string(failure.Record);
    } else {
        subject = Quoted(failure.Record);
    }
    // The cases have no break because Fail throws in each; a new case must end the same way or it
    // would run into the next. Problems without a case of their own use the text the failure
    // brings along.
    switch (failure.Problem) {
    case util::json::JsonProblem::NotString: Fail(subject + " must be a string, not " + std::string(failure.TypeName));
    case util::json::JsonProblem::NotBoolean:
        Fail(subject + " must be a boolean, not " + std::string(failure.TypeName));
    case util::json::JsonProblem::NotObject: Fail(subject + " must be an object, not " + std::string(failure.TypeName));
    default: Fail(subject + " " + failure.Text);
    }
}

} // namespace detail

void from_json(const json& j, PipelineTargeting& value) { value = util::json::ReadRecord<PipelineTargeting>(j); }

void from_json(const json& j, PeltaMetadata& value) { value = util::json::ReadRecord<PeltaMetadata>(j); }

void from_json(const json& j, RawPipelineMetadata& value) { value = util::json::ReadRecord<RawPipelineMetadata>(j); }

void from_json(const json& j, RunMetadata& value) {
    // A JSON null stands for a default record, so it clears what the target held before.
    value = j.is_null() ? RunMetadata{} : util::json::ReadRecord<RunMetadata>(j);
}

// ---------------------------------------------------------------- writing

// The stored form has its keys in name order: the records' lists go through
// nlohmann::json, whose objects sort their keys.

void to_json(json& j, const PipelineTargeting& value) { j = json(util::json::WriteRecord(value)); }

void to_json(json& j, const PeltaMetadata& value) { j = json(util::json::WriteRecord(value)); }

void to_json(json& j, const RawPipelineMetadata& value) { j = json(util::json::WriteRecord(value)); }

void to_json(json& j, const RunMetadata& value) { j = json(util::json::WriteRecord(value)); }

// The result is a single line without indentation, with non-ASCII characters kept as UTF-8 instead
// of escapes. A text with replaced bytes does not read back as it was.
std::string RunMetadata::MarshalJSON() const {
    // Texts from a dataset may hold bytes that are not UTF-8; they are
    // replaced rather than failing the whole record.
    return json(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

void RunMetadata::UnmarshalJSON(std::string_view data) {
    json j;
    try {
        j = util::json::ParseOutsideJson(data, "");
    } catch (const util::json::OutsideJsonError& e) {
        // Parse errors become RunMetadataError, so callers see malformed JSON and a wrong count as
        // the same type of error.
        Fail(e.what());
    }
    // Reached only once the whole text has parsed; the object is assigned after its record has
    // been read completely.
    from_json(j, *this);
}

} // namespace peltakit::nimbal::metadata
