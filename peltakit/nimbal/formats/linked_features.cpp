/*
 * Reads one row of a compressed-row linkage matrix. Two neighbouring pointers give the row's
 * half-open range, and that same range is then cut from three parallel blocks, so entry k of each
 * list describes the same link. Only the needed pointers and values are requested, and the result
 * is checked before it is returned.
 */
#include "peltakit/nimbal/formats/linked_features.h"

#include "peltakit/nimbal/formats/block_reads.h"

namespace peltakit::nimbal::formats {

LinkedFeatureData ReadLinkedFeatureData(std::int64_t feature, peltaio::PeltaReader& reader,
                                        const NimbalFeatureLinkage& linkage) {
    constexpr std::string_view kRecord = NimbalFeatureLinkage::kJsonName;
    const std::string what = std::string(kRecord) + " \"" + linkage.Name + "\"";
    if (feature < 0) {
        throw FormatError(what + ": negative feature index " + std::to_string(feature));
    }
    // Row r lies between pointers r and r + 1, so two are read: with pointers 0, 4, 9, feature 1
    // gets 4 and 9 and thus five links.
    const std::vector<std::int64_t> pointers =
        ReadInt64RangeFromBlock(reader, RequireBlock(linkage.CSRPointers, kRecord, "CSRPointers"), feature, 2);
    if (pointers.size() != 2) {
        throw FormatError(what + ": no row pointers for feature " + std::to_string(feature));
    }
    const std::int64_t start = pointers[0];
    const std::int64_t end = pointers[1];
    // An empty row returns before the three value blocks are required, so they may be absent here.
    if (start == end) {
        return {};
    }
    if (start < 0 || end < start) {
        throw FormatError(what + ": row " + std::to_string(feature) + " spans [" + std::to_string(start) + ", " +
                          std::to_string(end) + ")");
    }
    LinkedFeatureData data;
    data.Indices =
        ReadInt64RangeFromBlock(reader, RequireBlock(linkage.CSRIndices, kRecord, "CSRIndices"), start, end - start);
    data.Scores =
        ReadFloat64RangeFromBlock(reader, RequireBlock(linkage.CSRScores, kRecord, "CSRScores"), start, end - start);
    data.Significances = ReadFloat64RangeFromBlock(
        reader, RequireBlock(linkage.CSRSignificances, kRecord, "CSRSignificances"), start, end - start);
    if (data.Scores.size() != data.Indices.size() || data.Significances.size() != data.Indices.size()) {
        throw FormatError(what + ": row " + std::to_string(feature) + " lists differ in length");
    }
    // Without a positive "FeatureCount" there is no upper bound to test, and only negative indices
    // are refused.
    for (std::int64_t index : data.Indices) {
        if (index < 0 || (linkage.FeatureCount > 0 && index >= linkage.FeatureCount)) {
            throw FormatError(what + ": linked feature index " + std::to_string(index) + " outside [0, " +
                              std::to_string(linkage.FeatureCount) + ")");
        }
    }
    return data;
}

} // namespace peltakit::nimbal::formats
