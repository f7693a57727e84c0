/*
 * Fuses clusters that differential expression cannot tell apart, one pair per pass. Each pass
 * takes the clusters' median scores, builds a complete-linkage dendrogram over them and tests the
 * rows that join two current clusters, nearest first. The first pair with no significant feature
 * is fused and the pass starts again from the new labels, while a set of tested pairs carries over
 * so that no pair is tested twice. When a pass fuses nothing, the labels are renumbered by size.
 */
#include "tessik/merge_clusters/merge_clusters.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/diff_exp/diff_exp.h"
#include "tessik/merge_clusters/linkage.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessik::merge_clusters {
namespace {

constexpr const char* kLogTarget = "tessik::merge_clusters";

/// Per cluster 0 .. k-1, the per-column medians of its barcodes' score rows.
std::vector<std::vector<double>> cluster_medians(kompa::DenseView<const double> scores,
                                                 const std::vector<std::int16_t>& labels, std::size_t k) {
    // Collects the row numbers of each cluster in one sweep. Labels outside 0 .. k-1 are left out
    // here, so a gap shows up as an empty cluster: labels {0, 2} give k = 2, label 2 is skipped
    // and cluster 1 has no members.
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int16_t label = labels[i];
        if (label >= 0 && static_cast<std::size_t>(label) < k) {
            members[static_cast<std::size_t>(label)].push_back(i);
        }
    }
    std::vector<std::vector<double>> medians(k, std::vector<double>(scores.cols, 0.0));
    std::vector<double> values;
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t n = members[j].size();
        // Must come before the median, since n - 1 would wrap for n = 0.
        if (n == 0) {
            throw QueryError("quantile failure!");
        }
        for (std::size_t col = 0; col < scores.cols; ++col) {
            values.clear();
            for (const std::size_t i : members[j]) {
                values.push_back(scores(i, col));
            }
            // Sorting relies on check_inputs having refused NaN, which has no place in the order
            // that std::sort needs.
            std::sort(values.begin(), values.end());
            // For n = 4 the median is the mean of values[1] and values[2]; for n = 5 both indices
            // are 2 and the middle value comes out unchanged.
            const double lower = values[(n - 1) / 2];
            const double upper = values[n / 2]; // ceil((n - 1)/2)
            medians[j][col] = lower + (upper - lower) * 0.5;
        }
    }
    return medians;
}

// Euclidean distances between the median rows, pushed in the order that condensed_index expects;
// complete_linkage would read the wrong pairs from any other order.
std::vector<double> condensed_distances(const std::vector<std::vector<double>>& medians) {
    const std::size_t k = medians.size();
    std::vector<double> distances;
    distances.reserve(k < 2 ? 0 : k * (k - 1) / 2);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            double sum = 0.0;
            for (std::size_t col = 0; col < medians[i].size(); ++col) {
                const double d = medians[i][col] - medians[j][col];
                sum += d * d;
            }
            distances.push_back(std::sqrt(sum));
        }
    }
    return distances;
}

// The indices come out ascending. The caller needs that twice: std::merge requires sorted input,
// and equal sets of cells must give equal keys in the set of tested pairs.
std::vector<std::size_t> members_of(const std::vector<std::int16_t>& labels, std::int16_t label) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == label) {
            members.push_back(i);
        }
    }
    return members;
}

// Surplus score rows or matrix columns are accepted, and only the rows that belong to a label are
// checked for finite values.
void check_inputs(std::size_t count_columns, kompa::DenseView<const double> scores,
                  const std::vector<std::int16_t>& labels) {
    if (scores.rows < labels.size()) {
        throw QueryError("merge_clusters: " + std::to_string(labels.size()) + " labels but only " +
                         std::to_string(scores.rows) + " score rows");
    }
    if (count_columns < labels.size()) {
        throw QueryError("merge_clusters: " + std::to_string(labels.size()) + " labels but only " +
                         std::to_string(count_columns) + " columns in the count matrix");
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        for (std::size_t col = 0; col < scores.cols; ++col) {
            if (!std::isfinite(scores(i, col))) {
                throw QueryError("merge_clusters: score (" + std::to_string(i) + ", " + std::to_string(col) +
                                 ") is not finite");
            }
        }
    }
}

} // namespace

std::map<std::int16_t, std::size_t> bincount(std::span<const std::int16_t> labels) {
    std::map<std::int16_t, std::size_t> counts;
    for (const std::int16_t label : labels) {
        ++counts[label];
    }
    return counts;
}

// The counts arrive ascending by label and the sort is stable, which is what puts the smaller old
// label first on equal sizes. For labels {2, 2, 0, 1, 1, 1} the order is 1, 2, 0, so the result is
// {1, 1, 2, 0, 0, 0}.
std::vector<std::int16_t> relabel_by_size(std::vector<std::int16_t> labels) {
    const std::map<std::int16_t, std::size_t> counts = bincount(labels);
    std::vector<std::pair<std::int16_t, std::size_t>> by_size(counts.begin(), counts.end());
    std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::map<std::int16_t, std::int16_t> renumber;
    for (std::size_t i = 0; i < by_size.size(); ++i) {
        // At most 65536 distinct labels; positions past 32767 wrap like the
        // 16-bit label type (no clustering comes near that).
        renumber[by_size[i].first] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
    }
    for (std::int16_t& label : labels) {
        label = renumber[label];
    }
    return labels;
}

template <class Map_>
std::vector<std::int16_t> merge_clusters(const kompa::AdaptiveMat<Map_>& counts, kompa::DenseView<const double> scores,
                                         std::vector<std::int16_t> labels, const CancelCheck& cancel) {
    if (labels.empty()) {
        return labels;
    }
    check_inputs(counts.cols(), scores, labels);

    // Pairs are remembered by their cells and not by their labels, because labels shift after each
    // fusion. The shift keeps the clusters' relative order, so an untouched pair gives the same
    // key in later passes.
    std::set<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> tested;
    // Ends because each further pass requires a fusion, which lowers the number of clusters by
    // one. With a single cluster left there are no merges to look at.
    for (;;) {
        const std::map<std::int16_t, std::size_t> label_counts = bincount(labels);
        const std::size_t k = label_counts.size();
        const auto medians = cluster_medians(scores, labels, k);
        const std::vector<linkage::Merge> merges =
            linkage::number_merges(linkage::complete_linkage(condensed_distances(medians), k), k);
        // With labels 0 .. k-1 in use this is k - 1, the last leaf id of the dendrogram; merged
        // nodes start at k. The labels are not empty here, so rbegin is valid.
        const std::size_t max_label = static_cast<std::size_t>(label_counts.rbegin()->first);

        bool merged = false;
        for (const linkage::Merge& row : merges) {
            // Only merges of two current clusters, not of a merged node.
            if (row.first > max_label || row.second > max_label) {
                continue;
            }
            const auto a = static_cast<std::int16_t>(row.first);
            const auto b = static_cast<std::int16_t>(row.second);
            std::vector<std::size_t> cells_a = members_of(labels, a);
            std::vector<std::size_t> cells_b = members_of(labels, b);
            // Both lists are still needed below, so they are passed as lvalues and copied into the
            // set. A pair found there was already tested in an earlier pass and not fused.
            if (!tested.emplace(cells_a, cells_b).second) {
                continue;
            }
            check_cancel(cancel);
            std::vector<std::size_t> cells;
            cells.reserve(cells_a.size() + cells_b.size());
            // Keeps the joint list ascending. The parameters are estimated from the cells of these
            // two clusters alone, not from the whole matrix.
            std::merge(cells_a.begin(), cells_a.end(), cells_b.begin(), cells_b.end(), std::back_inserter(cells));

            log::info(kLogTarget, "computing DE params on " + std::to_string(counts.rows()) + " x " +
                                      std::to_string(cells.size()) + " matrix");
            const diff_exp::SSeqParams params =
                diff_exp::compute_sseq_params(counts, std::nullopt, std::span<const std::size_t>(cells), std::nullopt);
            log::info(kLogTarget, "computing DE on " + std::to_string(cells_a.size()) + " vs " +
                                      std::to_string(cells_b.size()) + " cells");
            const diff_exp::DiffExpResult result =
                diff_exp::sseq_differential_expression(counts, cells_a, cells_b, params, cancel);
            // A NaN p-value compares false and so does not count as significant.
            const std::size_t n_de =
                static_cast<std::size_t>(std::count_if(result.adjusted_p_values.begin(), result.adjusted_p_values.end(),
                                                       [](double p) { return p < kSignificance; }));
            if (n_de > 0) {
                continue;
            }
            log::info(kLogTarget, "found " + std::to_string(n_de) + " DE genes, merging clusters " +
                                      std::to_string(static_cast<int>(a) + 1) + " and " +
                                      std::to_string(static_cast<int>(b) + 1) + ".");
            // number_merges puts the smaller id first, so a < b. Cluster b takes the label a and
            // the labels above b move down by one, which keeps them gapless for the next
            // cluster_medians: with a = 1 and b = 3, labels {0, 1, 2, 3, 4} become {0, 1, 2, 1,
            // 3}.
            for (std::int16_t& label : labels) {
                if (label == b) {
                    label = a;
                } else if (label > b) {
                    label = static_cast<std::int16_t>(label - 1);
                }
            }
            merged = true;
            // The remaining rows refer to the old labels and medians, so the pass has to stop here
            // and rebuild the dendrogram.
            break;
        }
        if (!merged) {
            break;
        }
    }
    // Renumbering waits until the end, since the passes need only gapless labels and not an order
    // by size.
    return relabel_by_size(std::move(labels));
}

// The template's body is in this source file, so these two instantiations supply the code for the
// extern declarations in the header. Another map type needs its own pair of lines.
template std::vector<std::int16_t> merge_clusters(const kompa::CountMatrix&, kompa::DenseView<const double>,
                                                  std::vector<std::int16_t>, const CancelCheck&);
template std::vector<std::int16_t> merge_clusters(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&,
                                                  kompa::DenseView<const double>, std::vector<std::int16_t>,
                                                  const CancelCheck&);

} // namespace tessik::merge_clusters
