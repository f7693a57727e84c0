/*
 * Reads the id, name and secondary name lists of a feature matrix and copies the entries a table's
 * rows refer to into that table. The reader guarantees three lists of equal length, and the fill
 * step relies on this when it checks a row's index against the ids alone.
 */
#include "server/api/nimbal/diffexp/diffexp_features.h"

#include "peltakit/nimbal/formats/matrix_reads.h"

#include <fmt/format.h>

namespace server::api::nimbal::diffexp::detail {

namespace nb = peltakit::nimbal;

FeatureTexts ReadFeatureTexts(nb::NimbalReader& reader, const nb::NimbalFeatureBarcodeMatrix& matrix) {
    FeatureTexts texts;
    texts.Ids = nb::formats::ReadFeatureIds(reader, matrix);
    texts.Names = nb::formats::ReadFeatureNames(reader, matrix);
    texts.SecondaryNames =
        nb::formats::ReadFeatureSecondaryNames(reader, matrix, static_cast<std::int64_t>(texts.Ids.size()));
    if (texts.Names.size() != texts.Ids.size() || texts.SecondaryNames.size() != texts.Ids.size()) {
        throw DiffExpDataError("dataset feature ids, names and secondary names differ in length");
    }
    return texts;
}

// Appends one text per row in the order of FeatureIndices, so the three text lists must be empty
// on entry to line up with the rows.
void FillFeatureTexts(DiffExpStatsUI& table, const FeatureTexts& texts) {
    for (const std::int64_t f : table.FeatureIndices) {
        if (f < 0 || f >= static_cast<std::int64_t>(texts.Ids.size())) {
            throw DiffExpDataError(
                fmt::format("feature index {} is not below the dataset's {} features", f, texts.Ids.size()));
        }
        const auto i = static_cast<std::size_t>(f);
        table.FeatureIds.push_back(texts.Ids[i]);
        table.FeatureNames.push_back(texts.Names[i]);
        table.FeatureSecondaryNames.push_back(texts.SecondaryNames[i]);
    }
}

} // namespace server::api::nimbal::diffexp::detail
