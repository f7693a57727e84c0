#pragma once

// Deriving run metadata from a dataset's pipeline metrics, its run type and
// the feature types of its matrices, for datasets that store none. Nothing
// here fails: missing or mistyped metrics, label classes that do not fit and
// unknown run types give empty texts, zero counts and unknown values.

#include "peltakit/nimbal/metadata/pipestance.h"
#include "peltakit/nimbal/metadata/run_metadata.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal::metadata {

/// The part of a matrix's feature-type label class the conversion reads:
/// the labels and their offsets (label i owns features [Offsets[i],
/// Offsets[i + 1]), the last label up to the matrix's feature count).
struct FeatureTypeLabels {
    std::vector<std::string> Labels;
    std::vector<std::int64_t> Offsets;
};

/// The labels and offsets of any label-class record with `Labels` and
/// `Offsets` lists; none for nullptr.
template <class LabelClass_>
std::optional<FeatureTypeLabels> FeatureTypeLabelsOf(const LabelClass_* label_class) {
    if (label_class == nullptr) {
        return std::nullopt;
    }
    FeatureTypeLabels labels;
    labels.Labels.assign(label_class->Labels.begin(), label_class->Labels.end());
    labels.Offsets.reserve(label_class->Offsets.size());
    for (const auto offset : label_class->Offsets) {
        labels.Offsets.push_back(static_cast<std::int64_t>(offset));
    }
    return labels;
}

/// Derives a run's metadata.
/// @param pipestance_type the pipeline run type (0 when unknown)
/// @param run_type the run record's type text ("GEX", "SPATIAL", "ATAC", "ATAC-GEX", ...)
/// @param metrics the pipeline's metrics object; nullptr when the dataset has none
/// @param label_classes per matrix, its feature-type labels or none
/// @param feature_counts per matrix, its feature count
RunMetadata ConvertNimbalRunMetadata(PipestanceType pipestance_type, std::string_view run_type,
                                     const nlohmann::json* metrics,
                                     std::span<const std::optional<FeatureTypeLabels>> label_classes,
                                     std::span<const std::int64_t> feature_counts);

/// Features per library type over every matrix. Labels containing "Sum" are
/// skipped. An empty map when the two lists differ in length; the map so far
/// at the first matrix without labels (or with labels and offsets of
/// different lengths) and at the first negative count.
std::map<std::string, std::uint64_t>
extractLibrariesFromFBMFeatureTypes(std::span<const std::optional<FeatureTypeLabels>> label_classes,
                                    std::span<const std::int64_t> feature_counts);

/// Human for "GRCh38" or "hg19" anywhere in the text, mouse for "mm10",
/// human and mouse for both, else unknown.
Organism ConvertReferenceToOrganism(std::string_view reference) noexcept;

/// The version without a leading "oxbrin-".
std::string ConvertPipelineVersionFromRaw(std::string_view raw_version);

/// Whole for no targeting, an empty method or "templated_ligation";
/// targeted for "hybrid_capture"; unknown for any other method.
Transcriptome ConvertTranscriptomeFromTargeting(const std::optional<PipelineTargeting>& targeting) noexcept;

} // namespace peltakit::nimbal::metadata
