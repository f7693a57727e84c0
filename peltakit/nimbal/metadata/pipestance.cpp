/*
 * Answers what a pipeline run type implies: library kinds, platform, subcommand, audience and
 * pipeline name. The facts sit in a constant table indexed by the type's number, while names come
 * from the name table in the header. The audience also depends on the raw version text, which can
 * override the table except for internal run types. The functions share only constant data, so
 * they can be called in any order.
 */
#include "peltakit/nimbal/metadata/pipestance.h"

namespace peltakit::nimbal::metadata {
namespace {

/// One row of the run-type table: what a run type implies.
struct PipestanceRow {
    bool atac;
    bool gene_expression;
    RunPlatform platform;
    Subcommand subcommand;
    // Unknown only in rows 0 and 13, where the version text alone can settle the audience.
    Audience audience;
};

constexpr RunPlatform kSingleCell = RunPlatform::PlatformSingleCell;
constexpr RunPlatform kSpatial = RunPlatform::PlatformSpatial;
constexpr Subcommand kCount = Subcommand::SubcommandCount;
constexpr Subcommand kAggr = Subcommand::SubcommandAggr;
constexpr Subcommand kReanalyze = Subcommand::SubcommandReanalyze;
constexpr Audience kInternal = Audience::AudienceInternal;
constexpr Audience kCustomer = Audience::AudienceCustomer;
constexpr Audience kUnknownAudience = Audience::AudienceUnknown;

// Indexed by the type's value; a value past the end uses row 0.
constexpr std::array<PipestanceRow, 18> kPipestanceRows = {{
    {false, false, RunPlatform::PlatformUnknown, Subcommand::SubcommandUnknown, kUnknownAudience}, // 0 Invalid
    {false, true, kSingleCell, kCount, kCustomer},                                                 // 1 CustomerCount
    {false, true, kSingleCell, kAggr, kCustomer},        // 2 CustomerAggregate
    {false, true, kSingleCell, kReanalyze, kCustomer},   // 3 CustomerReanalyze
    {false, true, kSingleCell, kCount, kInternal},       // 4 DevelopmentCount
    {false, true, kSingleCell, kAggr, kInternal},        // 5 DevelopmentAggregate
    {false, true, kSingleCell, kReanalyze, kInternal},   // 6 DevelopmentReanalyze
    {true, false, kSingleCell, kCount, kInternal},       // 7 ATACDevelopmentCount
    {true, false, kSingleCell, kCount, kCustomer},       // 8 ATACCustomerCount
    {true, false, kSingleCell, kAggr, kCustomer},        // 9 ATACCustomerAggregate
    {true, false, kSingleCell, kReanalyze, kCustomer},   // 10 ATACCustomerReanalyze
    {false, true, kSpatial, kCount, kInternal},          // 11 SpatialDevelopmentCount
    {false, true, kSpatial, kCount, kCustomer},          // 12 SpatialCustomerCount
    {true, true, kSingleCell, kCount, kUnknownAudience}, // 13 ATACGexCount
    {false, true, kSpatial, kAggr, kInternal},           // 14 SpatialDevelopmentAggregate
    {false, true, kSpatial, kAggr, kCustomer},           // 15 SpatialCustomerAggregate
    {true, true, kSingleCell, kAggr, kCustomer},         // 16 ATACGexCustomerAggregate
    {true, true, kSingleCell, kReanalyze, kCustomer},    // 17 ATACGexCustomerReanalyze
}};

// Rows carry no key of their own, so a new run type needs its row at exactly its number. The enum
// can hold numbers without an enumerator, hence the check before indexing: 18 gives row 0.
const PipestanceRow& RowOf(PipestanceType type) noexcept {
    const auto value = static_cast<std::uint32_t>(type);
    return value < kPipestanceRows.size() ? kPipestanceRows[value] : kPipestanceRows[0];
}

constexpr std::string_view kCustomerVersionPrefix = "oxbrin-";

} // namespace

// The view points at a string literal in the name table, so it stays valid for the whole program.
std::string_view toString(PipestanceType type) noexcept {
    // The first name listed for a value is its name.
    for (const auto& [name, value] : pipestanceTypeMap) {
        if (value == type) {
            return name;
        }
    }
    return "invalid";
}

Audience determineAudience(PipestanceType type, std::string_view raw_version) noexcept {
    const Audience run_type_audience = RowOf(type).audience;
    // Tested before the version, so DevelopmentCount stays internal even with "oxbrin-6.1.2".
    if (run_type_audience == Audience::AudienceInternal) {
        return Audience::AudienceInternal;
    }
    if (raw_version.starts_with(kCustomerVersionPrefix)) {
        return Audience::AudienceCustomer;
    }
    // Reached by versions without the prefix: CustomerCount with "dev-oxbrin-7" is internal,
    // against its table row.
    if (!raw_version.empty()) {
        return Audience::AudienceInternal;
    }
    // With no version, ATACGexCount stays unknown and CustomerCount is customer.
    return run_type_audience;
}

PipestanceMetadata pipestanceMetadataFromPipestanceType(PipestanceType type, std::string_view raw_version) {
    const PipestanceRow& row = RowOf(type);
    PipestanceMetadata result;
    result.ATAC = row.atac;
    result.GeneExpression = row.gene_expression;
    result.PipelineName = std::string(toString(type));
    result.Audience = determineAudience(type, raw_version);
    // Taken straight from the row, so it can differ from the audience above: CustomerCount with
    // version "dev-oxbrin-7" gives internal there and customer here.
    result.AudienceCSPD = row.audience;
    result.Platform = row.platform;
    result.Subcommand = row.subcommand;
    return result;
}

} // namespace peltakit::nimbal::metadata
