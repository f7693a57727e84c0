#pragma once

// Renumbering of cluster labels by size, and the merging of neighbouring
// clusters between which the sSeq test finds no differentially expressed
// feature. Log records go to the target "tessik::merge_clusters".

#include "kompa/adaptive_mat.h"
#include "kompa/dense_view.h"
#include "kompa/value_maps.h"
#include "tessik/core/dense.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace tessik::merge_clusters {

/// A merge is refused when some feature's adjusted p-value is below this.
inline constexpr double kSignificance = 0.05;

/// The number of times each label occurs, ascending by label; labels that
/// do not occur are absent.
std::map<std::int16_t, std::size_t> bincount(std::span<const std::int16_t> labels);

/// Renumbers the labels by cluster size: the largest cluster becomes 0, the
/// next 1, and so on; equal sizes keep the smaller old label first. Every
/// label takes part, negative ones too.
std::vector<std::int16_t> relabel_by_size(std::vector<std::int16_t> labels);

/// Merges neighbouring clusters without differentially expressed features,
/// one pair per pass, until a pass merges nothing; returns the final labels
/// renumbered by size.
/// @param counts  features x barcodes count matrix (plain count map; stored
///                by rows or as a transposed view), a column per barcode
/// @param scores  one row per barcode (row i is barcode i), finite values;
///                the clusters' per-column medians are compared
/// @param labels  one label per barcode, exactly 0 .. k-1 with every value
///                used (as relabel_by_size leaves them)
/// @throws QueryError "quantile failure!" when a label of 0 .. k-1 has no
///         barcode; QueryError when there are fewer score rows or matrix
///         columns than labels, or a score is not finite; the errors of the
///         sSeq functions; whatever `cancel` throws (checked before each
///         pair's test and within it).
template <class Map_>
std::vector<std::int16_t> merge_clusters(const kompa::AdaptiveMat<Map_>& counts, kompa::DenseView<const double> scores,
                                         std::vector<std::int16_t> labels, const CancelCheck& cancel = {});

extern template std::vector<std::int16_t> merge_clusters(const kompa::CountMatrix&, kompa::DenseView<const double>,
                                                         std::vector<std::int16_t>, const CancelCheck&);
extern template std::vector<std::int16_t>
merge_clusters(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&, kompa::DenseView<const double>,
               std::vector<std::int16_t>, const CancelCheck&);

} // namespace tessik::merge_clusters
