#pragma once

// Pipeline run types ("pipestance types") and the facts each implies.

#include "peltakit/nimbal/metadata/run_metadata.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace peltakit::nimbal::metadata {

/// The pipeline run that produced a dataset. Values above 17 behave like 0
/// (`Invalid`) everywhere.
enum class PipestanceType : std::uint32_t {
    Invalid = 0,
    CustomerCount = 1,
    CustomerAggregate = 2,
    CustomerReanalyze = 3,
    DevelopmentCount = 4,
    DevelopmentAggregate = 5,
    DevelopmentReanalyze = 6,
    ATACDevelopmentCount = 7,
    ATACCustomerCount = 8,
    ATACCustomerAggregate = 9,
    ATACCustomerReanalyze = 10,
    SpatialDevelopmentCount = 11,
    SpatialCustomerCount = 12,
    ATACGexCount = 13,
    SpatialDevelopmentAggregate = 14,
    SpatialCustomerAggregate = 15,
    ATACGexCustomerAggregate = 16,
    ATACGexCustomerReanalyze = 17,
};

/// The name table: 19 names for 18 values (8 has two names).
inline constexpr std::array<std::pair<std::string_view, PipestanceType>, 19> pipestanceTypeMap = {{
    {"invalid", PipestanceType::Invalid},
    {"SC_RNA_COUNTER_CS", PipestanceType::CustomerCount},
    {"SC_RNA_AGGREGATOR_CS", PipestanceType::CustomerAggregate},
    {"SC_RNA_REANALYZER_CS", PipestanceType::CustomerReanalyze},
    {"SC_RNA_COUNTER_PD", PipestanceType::DevelopmentCount},
    {"SC_RNA_AGGREGATOR_PD", PipestanceType::DevelopmentAggregate},
    {"SC_RNA_REANALYZER_PD", PipestanceType::DevelopmentReanalyze},
    {"ANALYZER_ATACSEQ_SINGLECELL_PD", PipestanceType::ATACDevelopmentCount},
    {"ANALYZER_ATACSEQ_SINGLECELL_CS", PipestanceType::ATACCustomerCount},
    {"SC_ATAC_COUNTER_CS", PipestanceType::ATACCustomerCount},
    {"SC_ATAC_AGGREGATOR_CS", PipestanceType::ATACCustomerAggregate},
    {"SC_ATAC_REANALYZER_CS", PipestanceType::ATACCustomerReanalyze},
    {"SPATIAL_RNA_COUNTER_PD", PipestanceType::SpatialDevelopmentCount},
    {"SPATIAL_RNA_COUNTER_CS", PipestanceType::SpatialCustomerCount},
    {"SC_ATAC_GEX_COUNTER", PipestanceType::ATACGexCount},
    {"SPATIAL_RNA_AGGREGATOR_PD", PipestanceType::SpatialDevelopmentAggregate},
    {"SPATIAL_RNA_AGGREGATOR_CS", PipestanceType::SpatialCustomerAggregate},
    {"SC_ATAC_GEX_AGGREGATOR_CS", PipestanceType::ATACGexCustomerAggregate},
    {"SC_ATAC_GEX_REANALYZER_CS", PipestanceType::ATACGexCustomerReanalyze},
}};

/// The facts a run type implies.
struct PipestanceMetadata {
    bool ATAC = false;
    bool GeneExpression = false;
    std::string PipelineName;
    metadata::Audience Audience = Audience::AudienceUnknown;
    metadata::Audience AudienceCSPD = Audience::AudienceUnknown; ///< the run type's own audience
    RunPlatform Platform = RunPlatform::PlatformUnknown;
    metadata::Subcommand Subcommand = Subcommand::SubcommandUnknown;
};

/// The name of a run type; "invalid" for a value no name maps to. Value 8
/// answers "ANALYZER_ATACSEQ_SINGLECELL_CS".
std::string_view toString(PipestanceType type) noexcept;

/// Who a run was produced for: internal whenever the run type is an
/// internal one; otherwise customer for a raw version beginning with
/// "oxbrin-", internal for any other non-empty version, and the run type's
/// own audience for an empty version.
Audience determineAudience(PipestanceType type, std::string_view raw_version) noexcept;

/// The columns of the run-type table for `type`, its name and its audience.
PipestanceMetadata pipestanceMetadataFromPipestanceType(PipestanceType type, std::string_view raw_version);

} // namespace peltakit::nimbal::metadata
