/*
 * Builds a run's metadata from its metrics object, run type and per-matrix feature labels, in a
 * normalized and a raw form. Metrics are read leniently, so a missing or mistyped value becomes
 * empty or zero instead of an error. Library counts derived from the label offsets feed the
 * feature-barcoding counts and, when no pipestance type is known, the decision about gene
 * expression. The raw texts are kept beside the values converted from them.
 */
#include "peltakit/nimbal/metadata/convert_run_metadata.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace peltakit::nimbal::metadata {

using nlohmann::json;

namespace {

constexpr std::string_view kCustomerVersionPrefix = "oxbrin-";

/// The text under `key`; empty when absent or not a text.
std::string MetricText(const json* metrics, std::string_view key) {
    // A null pointer and a value that is not an object both read as having no metrics.
    if (metrics == nullptr || !metrics->is_object()) {
        return {};
    }
    auto it = metrics->find(key);
    return it != metrics->end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// The number under `key` as an unsigned count: its whole part, clamped to
/// the unsigned range first (negative and NaN give 0, too large gives the
/// maximum), because converting an out-of-range float to an integer is
/// undefined. 0 when absent or not a number.
std::uint64_t MetricCount(const json* metrics, std::string_view key) {
    if (metrics == nullptr || !metrics->is_object()) {
        return 0;
    }
    auto it = metrics->find(key);
    if (it == metrics->end() || !it->is_number()) {
        return 0;
    }
    // Must come before the integer test, which is also true for unsigned values: a count above the
    // signed 64-bit maximum would otherwise go through int64_t.
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    const double v = it->get<double>();
    // Fractions are cut off further down, so 12.9 gives 12 and 0.5 gives 0.
    if (std::isnan(v) || v <= 0) {
        return 0;
    }
    // 2^64 is exactly representable; every double below it converts.
    constexpr double kLimit = 18446744073709551616.0;
    if (v >= kLimit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(v);
}

/// Library names counted as feature-barcoding libraries, and their type.
constexpr std::array<std::pair<std::string_view, FeatureBarcodingType>, 5> kFeatureBarcodingLibraries = {{
    {"Antibody Capture", FeatureBarcodingType::FBAntibody},
    {"CRISPR Guide Capture", FeatureBarcodingType::FBCrispr},
    {"Multiplexing Capture", FeatureBarcodingType::FBMultiplex},
    {"Antigen Capture", FeatureBarcodingType::FBAntigen},
    {"Custom", FeatureBarcodingType::FBCustom},
}};

// Stays at the maximum instead of wrapping round to a small total.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

} // namespace

// Adds up features per library name over all matrices, where entry m of both spans describes the
// same matrix. Spans of different length give an empty map. A missing label class, unequal label
// and offset counts or an unusable offset ends the walk, and the totals gathered so far are
// returned.
std::map<std::string, std::uint64_t>
extractLibrariesFromFBMFeatureTypes(std::span<const std::optional<FeatureTypeLabels>> label_classes,
                                    std::span<const std::int64_t> feature_counts) {
    std::map<std::string, std::uint64_t> libraries;
    if (label_classes.size() != feature_counts.size()) {
        return libraries;
    }
    for (std::size_t m = 0; m < label_classes.size(); ++m) {
        const std::optional<FeatureTypeLabels>& labels = label_classes[m];
        if (!labels || labels->Labels.size() != labels->Offsets.size()) {
            return libraries;
        }
        const std::size_t n = labels->Labels.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& label = labels->Labels[i];
            // Skipped labels add no entry, but their offset still ends the run of the label before
            // them.
            if (label.find("Sum") != std::string::npos) {
                continue;
            }
            // The last label runs up to the matrix's feature count: offsets {0, 100} with 120
            // features give 100 and 20.
            const std::int64_t end = i + 1 < n ? labels->Offsets[i + 1] : feature_counts[m];
            // Offsets come from a file: an overflowing difference is as
            // unusable as a negative one.
            std::int64_t count = 0;
            if (__builtin_sub_overflow(end, labels->Offsets[i], &count) || count < 0) {
                return libraries;
            }
            // A new name starts at zero, and the same name in several matrices is summed. A label
            // with an empty run still gets an entry, which later counts as the library being
            // present.
            std::uint64_t& entry = libraries[label];
            entry = SaturatingAdd(entry, static_cast<std::uint64_t>(count));
        }
    }
    return libraries;
}

Organism ConvertReferenceToOrganism(std::string_view reference) noexcept {
    // Matches anywhere in the text and is case-sensitive, so one reference naming both GRCh38 and
    // mm10 sets both flags. That is why the combined case is tested before the single ones.
    const bool human =
        reference.find("GRCh38") != std::string_view::npos || reference.find("hg19") != std::string_view::npos;
    const bool mouse = reference.find("mm10") != std::string_view::npos;
    if (human && mouse) {
        return Organism::OrganismHumanAndMouse;
    }
    if (human) {
        return Organism::OrganismHuman;
    }
    if (mouse) {
        return Organism::OrganismMouse;
    }
    return Organism::OrganismUnknown;
}

std::string ConvertPipelineVersionFromRaw(std::string_view raw_version) {
    // Removes one leading prefix, so "oxbrin-7.0.0" becomes "7.0.0"; a text without it is returned
    // unchanged.
    if (raw_version.starts_with(kCustomerVersionPrefix)) {
        raw_version.remove_prefix(kCustomerVersionPrefix.size());
    }
    return std::string(raw_version);
}

Transcriptome ConvertTranscriptomeFromTargeting(const std::optional<PipelineTargeting>& targeting) noexcept {
    // A panel name or gene count without a method still gives the whole transcriptome, because
    // only the method is examined.
    if (!targeting || targeting->Method.empty() || targeting->Method == "templated_ligation") {
        return Transcriptome::TranscriptomeWhole;
    }
    if (targeting->Method == "hybrid_capture") {
        return Transcriptome::TranscriptomeTargeted;
    }
    return Transcriptome::TranscriptomeUnknown;
}

RunMetadata ConvertNimbalRunMetadata(PipestanceType pipestance_type, std::string_view run_type,
                                     const nlohmann::json* metrics,
                                     std::span<const std::optional<FeatureTypeLabels>> label_classes,
                                     std::span<const std::int64_t> feature_counts) {
    // 1. Metrics.
    const std::string endedness = MetricText(metrics, "chemistry_endedness");
    const std::string raw_version = MetricText(metrics, "oxbrin_version");
    const std::string reference = MetricText(metrics, "reference_genomes");
    const std::string panel_name = MetricText(metrics, "target_panel_name");
    const std::string method = MetricText(metrics, "targeting_method");
    const std::uint64_t gene_count = MetricCount(metrics, "target_panel_gene_count");

    // 2. Targeting.
    std::optional<PipelineTargeting> targeting;
    // One of the three values is enough. With none, targeting stays absent rather than holding
    // empty fields.
    if (!panel_name.empty() || gene_count != 0 || !method.empty()) {
        targeting = PipelineTargeting{panel_name, gene_count, method};
    }

    // 3, 4. Libraries and feature-barcoding counts.
    std::map<std::string, std::uint64_t> libraries = extractLibrariesFromFBMFeatureTypes(label_classes, feature_counts);
    FeatureBarcodingCounts fb_counts;
    for (const auto& [name, count] : libraries) {
        for (const auto& [library, type] : kFeatureBarcodingLibraries) {
            // Needs the exact name, so "Gene Expression" adds nothing here. The library counts
            // themselves stay complete for the raw metadata.
            if (name == library) {
                fb_counts[type] = count;
            }
        }
    }

    // 5. Run-type facts.
    PipestanceMetadata facts;
    // A known pipestance type decides all these facts and run_type is then ignored. The version is
    // passed with its prefix still on.
    if (pipestance_type != PipestanceType::Invalid) {
        facts = pipestanceMetadataFromPipestanceType(pipestance_type, raw_version);
    } else {
        // No libraries at all counts as gene expression, while a map holding just "Antibody
        // Capture" does not.
        const bool gene_expression_library = libraries.empty() || libraries.count("Gene Expression") != 0;
        if (run_type == "GEX") {
            facts.GeneExpression = gene_expression_library;
            facts.Platform = RunPlatform::PlatformSingleCell;
        } else if (run_type == "SPATIAL") {
            facts.GeneExpression = gene_expression_library;
            facts.Platform = RunPlatform::PlatformSpatial;
        } else if (run_type == "ATAC") {
            facts.ATAC = true;
            facts.Platform = RunPlatform::PlatformSingleCell;
        } else if (run_type == "ATAC-GEX") {
            // Sets gene expression whatever libraries were found, unlike GEX and SPATIAL. A run
            // type matching none of these branches leaves the facts at their defaults.
            facts.ATAC = true;
            facts.GeneExpression = true;
            facts.Platform = RunPlatform::PlatformSingleCell;
        }
    }

    // 6. Chemistry.
    Chemistry chemistry = Chemistry::ChemistryUnknown;
    // Tested first, so this method decides the chemistry even when an endedness is given.
    if (method == "templated_ligation") {
        chemistry = Chemistry::ChemistryFixed;
    } else if (endedness == "five_prime") {
        chemistry = Chemistry::ChemistryFivePrime;
    } else if (endedness == "three_prime") {
        chemistry = Chemistry::ChemistryThreePrime;
    }

    // 7, 8. Assemble.
    PeltaMetadata pelta;
    pelta.Audience = facts.Audience;
    pelta.AudienceCSPD = facts.AudienceCSPD;
    pelta.Chemistry = chemistry;
    pelta.LibraryTypes.ATAC = facts.ATAC;
    pelta.LibraryTypes.GeneExpression = facts.GeneExpression;
    // Must be read before the map is moved from on the next line.
    pelta.LibraryTypes.FeatureBarcoding = !fb_counts.empty();
    pelta.FeatureBarcodingCounts = std::move(fb_counts);
    pelta.Organism = ConvertReferenceToOrganism(reference);
    pelta.PipelineVersion = ConvertPipelineVersionFromRaw(raw_version);
    pelta.Platform = facts.Platform;
    pelta.Subcommand = facts.Subcommand;
    // Reads targeting before it is moved into the raw metadata below.
    pelta.Transcriptome = ConvertTranscriptomeFromTargeting(targeting);

    RawPipelineMetadata raw;
    raw.Endedness = endedness;
    raw.LibraryCounts = std::move(libraries);
    raw.PipelineName = facts.PipelineName;
    // Kept with its prefix, unlike the converted version above.
    raw.PipelineVersion = raw_version;
    raw.ReferenceGenome = reference;
    raw.Targeting = std::move(targeting);

    RunMetadata result;
    result.PeltaMetadata = std::move(pelta);
    result.RawPipelineMetadata = std::move(raw);
    return result;
}

} // namespace peltakit::nimbal::metadata
