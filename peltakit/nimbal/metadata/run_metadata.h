#pragma once

#include "peltakit/error/peltakit_error.h"
#include "peltakit/util/json/binder.h"

// Run metadata: who a run is for, its chemistry, library types, organism,
// pipeline version, platform, pipeline subcommand and transcriptome. Newer
// datasets store it as the JSON of a run's "Metadata" block; for older ones
// it is derived (see convert_run_metadata.h).
//
// JSON form: each record's Bind list gives its keys (the field names);
// enumerations are stored as their numbers; FeatureBarcodingCounts is an
// object keyed by the decimal number of the feature-barcoding type
// ({"1": 20}); absent records are null. Written with the keys in name order.
// Reading matches keys exactly first and then without regard to ASCII case,
// ignores unknown keys and reads null as the field's default; a value of the
// wrong type (an enumeration outside 0..255, a negative count, a text where a
// number belongs, ...) fails with RunMetadataError.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace peltakit::nimbal::metadata {

// Every enumeration is 8-bit unsigned and ends with a *Maximum value that
// only bounds it; String() of that value or of any greater one (a stored
// file may hold any byte) is "unknown".

enum class Audience : std::uint8_t {
    AudienceUnknown = 0,
    AudienceInternal = 1,
    AudienceCustomer = 2,
    AudienceMaximum = 3,
};

enum class Chemistry : std::uint8_t {
    ChemistryUnknown = 0,
    ChemistryThreePrime = 1,
    ChemistryFivePrime = 2,
    ChemistryFixed = 3,
    ChemistryMaximum = 4,
};

enum class FeatureBarcodingType : std::uint8_t {
    FBUnknown = 0,
    FBAntibody = 1,
    FBCrispr = 2,
    FBMultiplex = 3,
    FBAntigen = 4,
    FBCustom = 5,
    FBMaximum = 6,
};

enum class Organism : std::uint8_t {
    OrganismUnknown = 0,
    OrganismHuman = 1,
    OrganismMouse = 2,
    OrganismHumanAndMouse = 3,
    OrganismMaximum = 4,
};

enum class RunPlatform : std::uint8_t {
    PlatformUnknown = 0,
    PlatformSingleCell = 1,
    PlatformSpatial = 2,
    PlatformMaximum = 3,
};

enum class Subcommand : std::uint8_t {
    SubcommandUnknown = 0,
    SubcommandCount = 1,
    SubcommandAggr = 2,
    SubcommandReanalyze = 3,
    SubcommandMulti = 4,
    SubcommandMaximum = 5,
};

enum class Transcriptome : std::uint8_t {
    TranscriptomeUnknown = 0,
    TranscriptomeWhole = 1,
    TranscriptomeTargeted = 2,
    TranscriptomeMaximum = 3,
};

/// Display texts: "unknown", "internal", "customer".
std::string_view String(Audience value) noexcept;
/// "unknown", "three prime", "five prime", "fixed".
std::string_view String(Chemistry value) noexcept;
/// "unknown", "antibody", "crispr", "multiplex", "antigen", "custom".
std::string_view String(FeatureBarcodingType value) noexcept;
/// "unknown", "human", "mouse", "human and mouse".
std::string_view String(Organism value) noexcept;
/// "unknown", "single cell", "spatial".
std::string_view String(RunPlatform value) noexcept;
/// "unknown", "count", "aggr", "reanalyze", "multi".
std::string_view String(Subcommand value) noexcept;
/// "unknown", "whole", "targeted".
std::string_view String(Transcriptome value) noexcept;

/// Number of features per feature-barcoding library type.
using FeatureBarcodingCounts = std::map<FeatureBarcodingType, std::uint64_t>;

/// Stored run metadata that cannot be decoded. The text starts with
/// "invalid run metadata: ".
class RunMetadataError : public peltakit::PeltakitError {
public:
    explicit RunMetadataError(const std::string& message) : peltakit::PeltakitError(message) {}
};

namespace detail {

// Field codecs of the run metadata records. Each fails with RunMetadataError
// in the records' own words: "\"<key>\" must be an integer from 0 to <max>,
// not <value>", ...

/// The value of an 8-bit enumeration: an integer from 0 to 255 (values past
/// the table are kept; they display as "unknown").
/// @throws RunMetadataError naming `key`.
std::uint8_t ReadEnumNumber(const nlohmann::json& j, std::string_view key);

/// An enumeration stored as its number.
struct EnumNumber {
    template <class Enum_>
    void Read(const nlohmann::json& j, Enum_& out, const util::json::Where& where) const {
        out = static_cast<Enum_>(ReadEnumNumber(j, where.Key));
    }
    template <class Enum_>
    nlohmann::ordered_json Write(const Enum_& value) const {
        return static_cast<unsigned>(value);
    }
};

/// An unsigned 64-bit count.
struct Count {
    void Read(const nlohmann::json& j, std::uint64_t& out, const util::json::Where& where) const;
    nlohmann::ordered_json Write(std::uint64_t value) const { return value; }
};

/// Feature-barcoding counts: an object keyed by the type's decimal number
/// (0 to 255), each value a count.
struct FeatureBarcodingObject {
    void Read(const nlohmann::json& j, FeatureBarcodingCounts& out, const util::json::Where& where) const;
    nlohmann::ordered_json Write(const FeatureBarcodingCounts& value) const;
};

/// Library counts: an object keyed by library type name, each value a count.
struct LibraryCountObject {
    void Read(const nlohmann::json& j, std::map<std::string, std::uint64_t>& out, const util::json::Where& where) const;
    nlohmann::ordered_json Write(const std::map<std::string, std::uint64_t>& value) const;
};

/// Throws the RunMetadataError for a member the binder refuses (a text,
/// boolean or record of the wrong JSON type).
[[noreturn]] void FailField(const util::json::FieldFailure& failure);

} // namespace detail

/// Which libraries a run has.
struct LibraryTypes {
    bool ATAC = false;
    bool FeatureBarcoding = false;
    bool GeneExpression = false;

    static constexpr std::string_view kJsonName = "LibraryTypes";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("ATAC", self.ATAC);
        b("FeatureBarcoding", self.FeatureBarcoding);
        b("GeneExpression", self.GeneExpression);
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailField(failure); }
};

/// The enumerated run metadata.
struct PeltaMetadata {
    metadata::Audience Audience = Audience::AudienceUnknown;     ///< who the run was produced for
    metadata::Audience AudienceCSPD = Audience::AudienceUnknown; ///< audience implied by the run type alone
    metadata::Chemistry Chemistry = Chemistry::ChemistryUnknown;
    metadata::FeatureBarcodingCounts FeatureBarcodingCounts;
    metadata::LibraryTypes LibraryTypes;
    metadata::Organism Organism = Organism::OrganismUnknown; ///< organism of the reference
    std::string PipelineVersion;                             ///< without its product prefix
    RunPlatform Platform = RunPlatform::PlatformUnknown;
    metadata::Subcommand Subcommand = Subcommand::SubcommandUnknown;
    metadata::Transcriptome Transcriptome = Transcriptome::TranscriptomeUnknown;

    static constexpr std::string_view kJsonName = "PeltaMetadata";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("Audience", self.Audience, detail::EnumNumber{});
        b("AudienceCSPD", self.AudienceCSPD, detail::EnumNumber{});
        b("Chemistry", self.Chemistry, detail::EnumNumber{});
        b("FeatureBarcodingCounts", self.FeatureBarcodingCounts, detail::FeatureBarcodingObject{});
        b("LibraryTypes", self.LibraryTypes);
        b("Organism", self.Organism, detail::EnumNumber{});
        b("PipelineVersion", self.PipelineVersion);
        b("Platform", self.Platform, detail::EnumNumber{});
        b("Subcommand", self.Subcommand, detail::EnumNumber{});
        b("Transcriptome", self.Transcriptome, detail::EnumNumber{});
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailField(failure); }
};

/// The targeted panel of a run.
struct PipelineTargeting {
    std::string PanelName;
    std::uint64_t GeneCount = 0;
    std::string Method;

    /// Named in messages by its key in RawPipelineMetadata.
    static constexpr std::string_view kJsonName = "Targeting";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("PanelName", self.PanelName);
        b("GeneCount", self.GeneCount, detail::Count{});
        b("Method", self.Method);
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailField(failure); }
};

/// Metadata as the pipeline wrote it.
struct RawPipelineMetadata {
    std::string Endedness;
    std::map<std::string, std::uint64_t> LibraryCounts; ///< library type name to feature count
    std::string PipelineName;
    std::string PipelineVersion; ///< as the pipeline wrote it
    std::string ReferenceGenome;
    std::optional<PipelineTargeting> Targeting;

    static constexpr std::string_view kJsonName = "RawPipelineMetadata";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("Endedness", self.Endedness);
        b("LibraryCounts", self.LibraryCounts, detail::LibraryCountObject{});
        b("PipelineName", self.PipelineName);
        b("PipelineVersion", self.PipelineVersion);
        b("ReferenceGenome", self.ReferenceGenome);
        b("Targeting", self.Targeting);
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailField(failure); }
};

/// The run metadata record.
struct RunMetadata {
    std::optional<metadata::PeltaMetadata> PeltaMetadata;
    std::optional<metadata::RawPipelineMetadata> RawPipelineMetadata;

    static constexpr std::string_view kJsonName = "run metadata";
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("PeltaMetadata", self.PeltaMetadata);
        b("RawPipelineMetadata", self.RawPipelineMetadata);
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailField(failure); }

    /// Compact JSON, keys in name order.
    std::string MarshalJSON() const;
    /// Replaces this record by the one `data` holds. Throws RunMetadataError.
    void UnmarshalJSON(std::string_view data);
};

// Bindings for nlohmann::json (keys in name order); from_json throws
// RunMetadataError. A null RunMetadata reads as the empty record.
void from_json(const nlohmann::json& j, RunMetadata& value);
void to_json(nlohmann::json& j, const RunMetadata& value);
void from_json(const nlohmann::json& j, PeltaMetadata& value);
void to_json(nlohmann::json& j, const PeltaMetadata& value);
void from_json(const nlohmann::json& j, RawPipelineMetadata& value);
void to_json(nlohmann::json& j, const RawPipelineMetadata& value);
void from_json(const nlohmann::json& j, PipelineTargeting& value);
void to_json(nlohmann::json& j, const PipelineTargeting& value);

} // namespace peltakit::nimbal::metadata
