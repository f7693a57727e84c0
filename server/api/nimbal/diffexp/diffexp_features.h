#pragma once

// The pieces the stored table and the computed table share: the default
// feature type and the per-row texts of the dataset's features.

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "server/api/nimbal/diffexp/diffexp.h"

#include <string>
#include <string_view>
#include <vector>

namespace server::api::nimbal::diffexp::detail {

/// The feature type of a request that names none.
constexpr std::string_view kDefaultFeatureType = "Gene Expression";

/// Feature ids, names and secondary names of the base matrix, equally long.
struct FeatureTexts {
    std::vector<std::string> Ids, Names, SecondaryNames;
};

/// @throws the reads' failures; DiffExpDataError when the three lists differ
/// in length.
FeatureTexts ReadFeatureTexts(peltakit::nimbal::NimbalReader& reader,
                              const peltakit::nimbal::NimbalFeatureBarcodeMatrix& matrix);

/// Fills the per-row texts of the table from the dataset's features.
/// @throws DiffExpDataError for a row naming no feature of the dataset.
void FillFeatureTexts(DiffExpStatsUI& table, const FeatureTexts& texts);

} // namespace server::api::nimbal::diffexp::detail
