#pragma once

#include "peltakit/error/peltakit_error.h"

// Run metadata: who a run is for, its chemistry, library types, organism,
// pipeline version, platform, pipeline subcommand and transcriptome. Newer
// datasets store it as the JSON of a run's "Metadata" block; for older ones
// it is derived (see convert_run_metadata.h).
//
// JSON form: the keys are the field names; enumerations are stored as their
// numbers; FeatureBarcodingCounts is an object keyed by the decimal number of
// the feature-barcoding type ({"1": 20}); absent records are null. Reading
// matches keys exactly first and then without regard to ASCII case, ignores
// unknown keys and reads null as the field's default; a value of the wrong
// type (an enumeration outside 0..255, a negative count, a text where a
// number belongs, ...) fails with RunMetadataError.

#include <nlohmann/json_fwd.hpp>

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

/// Which libraries a run has.
struct LibraryTypes {
    bool ATAC = false;
    bool FeatureBarcoding = false;
    bool GeneExpression = false;
};

/// The enumerated run metadata.
struct PeltaMetadata {
    metadata::Audience Audience = Audience::AudienceUnknown;          ///< who the run was produced for
    metadata::Audience AudienceCSPD = Audience::AudienceUnknown;      ///< audience implied by the run type alone
    metadata::Chemistry Chemistry = Chemistry::ChemistryUnknown;
    metadata::FeatureBarcodingCounts FeatureBarcodingCounts;
    metadata::LibraryTypes LibraryTypes;
    metadata::Organism Organism = Organism::OrganismUnknown;          ///< organism of the reference
    std::string PipelineVersion;                                      ///< without its product prefix
    RunPlatform Platform = RunPlatform::PlatformUnknown;
    metadata::Subcommand Subcommand = Subcommand::SubcommandUnknown;
    metadata::Transcriptome Transcriptome = Transcriptome::TranscriptomeUnknown;
};

/// The targeted panel of a run.
struct PipelineTargeting {
    std::string PanelName;
    std::uint64_t GeneCount = 0;
    std::string Method;
};

/// Metadata as the pipeline wrote it.
struct RawPipelineMetadata {
    std::string Endedness;
    std::map<std::string, std::uint64_t> LibraryCounts;  ///< library type name to feature count
    std::string PipelineName;
    std::string PipelineVersion;  ///< as the pipeline wrote it
    std::string ReferenceGenome;
    std::optional<PipelineTargeting> Targeting;
};

/// The run metadata record.
struct RunMetadata {
    std::optional<metadata::PeltaMetadata> PeltaMetadata;
    std::optional<metadata::RawPipelineMetadata> RawPipelineMetadata;

    /// Compact JSON.
    std::string MarshalJSON() const;
    /// Replaces this record by the one `data` holds. Throws RunMetadataError.
    void UnmarshalJSON(std::string_view data);
};

/// Stored run metadata that cannot be decoded.
class RunMetadataError : public peltakit::PeltakitError {
public:
    explicit RunMetadataError(const std::string& message) : peltakit::PeltakitError(message) {}
};

// Bindings for nlohmann::json; from_json throws RunMetadataError.
void from_json(const nlohmann::json& j, RunMetadata& value);
void to_json(nlohmann::json& j, const RunMetadata& value);
void from_json(const nlohmann::json& j, PeltaMetadata& value);
void to_json(nlohmann::json& j, const PeltaMetadata& value);
void from_json(const nlohmann::json& j, RawPipelineMetadata& value);
void to_json(nlohmann::json& j, const RawPipelineMetadata& value);
void from_json(const nlohmann::json& j, PipelineTargeting& value);
void to_json(nlohmann::json& j, const PipelineTargeting& value);

} // namespace peltakit::nimbal::metadata
