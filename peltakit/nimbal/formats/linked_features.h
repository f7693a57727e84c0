#pragma once

/// Rows of the feature-by-feature linkage matrix (compressed-row form).

#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <cstdint>
#include <vector>

namespace peltakit::nimbal::formats {

/// The links of one feature, three lists of one length; all empty when the
/// feature has no links.
struct LinkedFeatureData {
    std::vector<std::int64_t> Indices;
    std::vector<double> Scores;
    std::vector<double> Significances;

    friend bool operator==(const LinkedFeatureData&, const LinkedFeatureData&) = default;
};

/// Row `feature` of the linkage matrix: two pointers read from
/// "CSRPointers" at `feature`, then that range of "CSRIndices", "CSRScores"
/// and "CSRSignificances". The feature index comes first so the operation
/// can be handed on with the reader and record bound.
/// @throws FormatError for a negative feature, pointers out of order, lists
/// of unequal length or a linked index outside [0, "FeatureCount") (when
/// the record gives a count); the range reads' failures (a feature at or
/// past the last pointer among them).
LinkedFeatureData ReadLinkedFeatureData(std::int64_t feature, peltaio::PeltaReader& reader,
                                        const NimbalFeatureLinkage& linkage);

} // namespace peltakit::nimbal::formats
