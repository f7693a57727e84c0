#include "vantu/workflow/track_diff_exp.h"

#include "vantu/workflow/diff_exp_group.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "vantu/pelta/error.h"
#include "vantu/pelta/label_class.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/pelta/nimbal_section.h"
#include "vantu/pelta/track.h"
#include "vantu/pelta/utf8.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantu::workflow {
namespace {

constexpr std::string_view kUtilsTarget = "diff_exp::utils";
constexpr std::string_view kUtilsUiTarget = "diff_exp::utils_ui";

/// The type name a feature must carry to serve as the per-barcode totals.
constexpr std::string_view kSumTypeName = "Sum";

bool is_utf8(std::string_view text) { return pelta::detail::valid_utf8_prefix(text) == text.size(); }

std::string number_text(double x) {
    std::ostringstream out;
    out.precision(17);
    out << x;
    return out.str();
}

/// The id of the feature whose row holds the per-barcode totals of a library
/// type. Combined chromatin and expression datasets keep the totals of their
/// promoter and nearby-gene sums in the peaks' summary row.
std::string summary_feature_id(pelta::NimbalRunType run_type, std::string_view library_type) {
    if (run_type == pelta::NimbalRunType::AtacGex &&
        (library_type == "Promoter Sum" || library_type == "Nearby_gene Sum")) {
        return "type_sum_Peaks";
    }
    return "type_sum_" + std::string(library_type);
}

/// The per-barcode totals of every barcode: the row of the summary feature
/// of the library type when the matrix has one, else its UMI totals.
std::vector<double> read_barcode_totals(const pelta::NimbalReader& reader, const pelta::NimbalSection& section,
                                        const pelta::NimbalFeatureBarcodeMatrix& record,
                                        std::string_view library_type) {
    const std::vector<std::string> ids = pelta::read_feature_ids(reader, record);
    const pelta::LabelClass classes = pelta::_read_feature_barcode_feature_types(reader, record);
    const std::int32_t feature_count = record.get_feature_count();
    // The declared count must match the ids the file holds: it sizes a list
    // of names below.
    if (feature_count < 0 || ids.size() != static_cast<std::size_t>(feature_count)) {
        throw tessik::QueryError("differential expression: the matrix declares " + std::to_string(feature_count) +
                                 " features but lists " + std::to_string(ids.size()) + " feature ids");
    }
    const std::vector<std::string> type_names = feature_type_names(classes, feature_count);

    if (section.Runs.empty()) {
        throw tessik::QueryError("differential expression: the dataset lists no run, so its per-barcode totals "
                                 "cannot be chosen");
    }
    const std::string summary_id = summary_feature_id(section.Runs.front().get_type(), library_type);

    // The last matching feature wins.
    std::optional<std::size_t> summary;
    for (std::size_t f = 0; f < ids.size(); ++f) {
        if (ids[f] == summary_id && type_names[f] == kSumTypeName) {
            summary = f;
        }
    }
    if (summary) {
        return pelta::read_expression_counts(reader, record, *summary);
    }
    return pelta::read_umi_counts(reader, record);
}

/// Calls body(i) for every i below n on the oneTBB pool. The first error
/// stops the groups not yet begun and is rethrown on the calling thread; no
/// exception leaves a worker.
template <class Body_>
void for_each_group_in_parallel(std::size_t n, Body_&& body) {
    std::exception_ptr error;
    std::mutex error_mutex;
    std::atomic<bool> failed{false};
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                  for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                      if (failed.load(std::memory_order_relaxed)) {
                                          return;
                                      }
                                      try {
                                          body(i);
                                      } catch (...) {
                                          const std::lock_guard<std::mutex> lock(error_mutex);
                                          if (!error) {
                                              error = std::current_exception();
                                          }
                                          failed.store(true, std::memory_order_relaxed);
                                          return;
                                      }
                                  }
                              });
    if (error) {
        std::rethrow_exception(error);
    }
}

/// The labels of the clustering named `name`, read from the dataset anew.
std::vector<std::int16_t> read_named_clustering(std::string_view path, const std::string& name) {
    if (!is_utf8(path)) {
        throw tessik::QueryError("clustering_path");
    }
    const pelta::NimbalReader reader = pelta::NimbalReader::open(path);
    const pelta::NimbalSection section = reader.get_section();
    const auto found = std::find_if(section.Clusterings.begin(), section.Clusterings.end(),
                                    [&](const pelta::NimbalClustering& c) { return c.Name == name; });
    if (found == section.Clusterings.end()) {
        throw tessik::QueryError("differential expression: the dataset holds no clustering named \"" + name + "\"");
    }
    return pelta::read_clustering_assignments(reader, *found);
}

} // namespace

std::vector<std::string> feature_type_names(const pelta::LabelClass& classes, std::int32_t feature_count) {
    try {
        classes.validate();
    } catch (const pelta::Error& e) {
        throw tessik::QueryError(std::string("differential expression: the feature-type classes are malformed: ") +
                                 e.what());
    }
    const std::size_t count = static_cast<std::size_t>(feature_count);
    // A label's text may appear at several positions. Applying each position
    // in turn would give every feature the label of the last position whose
    // text's first range covers it; so each distinct text's first range is
    // applied once, in the order of the text's last position. Every index is
    // visited at most once.
    struct Text {
        std::size_t first;
        std::size_t last;
    };
    std::unordered_map<std::string_view, Text> texts;
    texts.reserve(classes.labels.size());
    for (std::size_t i = 0; i < classes.labels.size(); ++i) {
        const auto [it, fresh] = texts.try_emplace(classes.labels[i], Text{i, i});
        it->second.last = i;
    }
    std::vector<Text> order;
    order.reserve(texts.size());
    for (const auto& [text, positions] : texts) {
        order.push_back(positions);
    }
    std::sort(order.begin(), order.end(), [](const Text& a, const Text& b) { return a.last < b.last; });
    std::vector<std::string> names(count);
    for (const Text& t : order) {
        const std::size_t p = t.first;
        const std::string& label = classes.labels[p];
        // validate() guarantees offsets within the index list and not decreasing.
        const std::size_t begin = static_cast<std::size_t>(classes.offsets[p]);
        const std::size_t end =
            p + 1 < classes.offsets.size() ? static_cast<std::size_t>(classes.offsets[p + 1]) : classes.indices.size();
        for (std::size_t k = begin; k < end; ++k) {
            const std::int64_t feature = classes.indices[k];
            if (feature < 0 || static_cast<std::uint64_t>(feature) >= count) {
                throw tessik::QueryError("differential expression: the feature-type class \"" + label +
                                         "\" lists feature " + std::to_string(feature) + ", but the matrix has " +
                                         std::to_string(count) + " features");
            }
            names[static_cast<std::size_t>(feature)] = label;
        }
    }
    return names;
}

DiffExpMatrix init_matrix(std::string_view matrix_path, std::string_view library_type,
                          std::optional<std::span<const std::uint32_t>> gene_selection, bool use_umi,
                          double zeta_quintile, std::optional<std::span<const std::size_t>> cells) {
    if (!is_utf8(matrix_path)) {
        throw tessik::QueryError("matrix_path");
    }
    // 0.0 and -0.0 both compare equal to 0.0: no quantile, the default target.
    const std::optional<double> zeta = zeta_quintile == 0.0 ? std::nullopt : std::optional<double>(zeta_quintile);
    if (zeta && !(*zeta >= 0.0 && *zeta <= 1.0)) {
        throw tessik::QueryError("differential expression: zeta_quintile " + number_text(*zeta) +
                                 " does not lie within [0, 1]");
    }

    std::optional<std::pair<pelta::AdaptiveFeatureBarcodeMatrix, std::vector<std::size_t>>> loaded;
    std::vector<double> totals;
    {
        // The reader closes the file when this block ends, on every path.
        const pelta::NimbalReader reader = pelta::NimbalReader::open(matrix_path);
        const pelta::NimbalSection section = reader.get_section();
        if (section.Matrices.empty()) {
            throw tessik::QueryError("differential expression: the dataset lists no feature-barcode matrix");
        }
        const pelta::NimbalFeatureBarcodeMatrix& record = section.Matrices.front();
        loaded.emplace(pelta::read_adaptive_csr_matrix(reader, record, library_type, gene_selection, std::nullopt,
                                                       kMinFeatureTotal));
        if (loaded->first.barcodes.empty()) {
            throw tessik::QueryError("differential expression: the feature-barcode matrix has no barcodes");
        }
        if (use_umi) {
            totals = read_barcode_totals(reader, section, record, library_type);
        }
    }

    if (use_umi && cells) {
        std::vector<double> narrowed;
        narrowed.reserve(cells->size());
        for (const std::size_t cell : *cells) {
            if (cell >= totals.size()) {
                throw tessik::QueryError("differential expression: cell index " + std::to_string(cell) +
                                         " is not below the " + std::to_string(totals.size()) +
                                         " per-barcode totals of the dataset");
            }
            narrowed.push_back(totals[cell]);
        }
        totals = std::move(narrowed);
    }

    // Without any loaded feature the totals taken from the counts are all 0;
    // say why instead of reporting a median total of 0.
    if (loaded->first.matrix.rows() == 0 && totals.empty()) {
        throw tessik::QueryError("differential expression: no feature of library type \"" + std::string(library_type) +
                                 "\" has any count");
    }

    tessik::log::info(kUtilsTarget, "computing sseq parameters");
    std::optional<std::span<const double>> cell_totals;
    if (!totals.empty()) {
        cell_totals = std::span<const double>(totals);
    }
    tessik::diff_exp::SSeqParams params =
        tessik::diff_exp::compute_sseq_params(loaded->first.matrix, zeta, cells, cell_totals);
    return DiffExpMatrix{std::move(loaded->first), std::move(loaded->second), std::move(params)};
}

::vantu::DiffExpResponse get_track_diff_exp_values(::vantu::DiffExpRequest request) {
    if (!request.has_matrixpointer()) {
        throw tessik::QueryError("Matrix_pointer is nil");
    }
    const ::vantu::MatrixPointer& pointer = request.matrixpointer();

    // The cell list keeps request order and repeats; the sSeq functions check
    // that it ascends.
    const std::vector<std::size_t> cell_list(pointer.cellselection().begin(), pointer.cellselection().end());
    std::optional<std::span<const std::size_t>> cells;
    if (!cell_list.empty()) {
        cells = std::span<const std::size_t>(cell_list);
    }
    std::optional<std::span<const std::uint32_t>> gene_selection;
    if (pointer.geneselection_size() > 0) {
        gene_selection = std::span<const std::uint32_t>(pointer.geneselection().data(),
                                                        static_cast<std::size_t>(pointer.geneselection_size()));
    }

    DiffExpMatrix data = init_matrix(pointer.nimbalfilename(), request.librarytype(), gene_selection, request.use_umi(),
                                     request.zeta_quintile(), cells);
    const std::size_t num_barcodes = data.matrix.matrix.cols();

    std::vector<DiffExpGroup> groups;
    if (request.has_track()) {
        const auto& entries = request.track().groupclusters();
        std::vector<std::span<const std::uint32_t>> group_clusters;
        group_clusters.reserve(static_cast<std::size_t>(entries.size()));
        for (const ::vantu::vecInt32& entry : entries) {
            group_clusters.emplace_back(entry.groupclusters().data(),
                                        static_cast<std::size_t>(entry.groupclusters_size()));
        }
        // Without a cell selection every barcode takes part.
        std::vector<std::size_t> all_barcodes;
        if (!cells) {
            all_barcodes.resize(num_barcodes);
            std::iota(all_barcodes.begin(), all_barcodes.end(), std::size_t{0});
        }
        const std::span<const std::uint32_t> cluster_indices(request.clusterindices().data(),
                                                             static_cast<std::size_t>(request.clusterindices_size()));
        groups = groups_from_track(group_clusters, cluster_indices,
                                   cells ? *cells : std::span<const std::size_t>(all_barcodes));
    } else {
        const std::vector<std::int16_t> assignments =
            read_named_clustering(pointer.nimbalfilename(), request.clustername());
        if (assignments.size() != num_barcodes) {
            throw tessik::QueryError("differential expression: the clustering \"" + request.clustername() +
                                     "\" labels " + std::to_string(assignments.size()) +
                                     " barcodes, but the matrix has " + std::to_string(num_barcodes));
        }
        groups = groups_from_assignments(assignments, cells);
    }

    std::vector<::vantu::ClusterDiffExpStats> stats(groups.size());
    const std::string& cluster_name = request.clustername();
    for_each_group_in_parallel(groups.size(), [&](std::size_t i) {
        const DiffExpGroup& group = groups[i];
        tessik::log::info(kUtilsUiTarget,
                          "computing differential expression for cluster " + std::to_string(group.cluster));
        const tessik::diff_exp::DiffExpResult result = tessik::diff_exp::sseq_differential_expression(
            data.matrix.matrix, group.cells_in, group.cells_out, data.params);
        ::vantu::ClusterDiffExpStats& s = stats[i];
        s.set_clustername(cluster_name);
        s.mutable_umiaveragecounts()->Add(result.normalized_means_a.begin(), result.normalized_means_a.end());
        s.mutable_log2foldchanges()->Add(result.log2_fold_changes.begin(), result.log2_fold_changes.end());
        s.mutable_pvalues()->Add(result.adjusted_p_values.begin(), result.adjusted_p_values.end());
        // The id is signed 16-bit; the message carries it sign-extended.
        s.set_clusteridx(static_cast<std::uint32_t>(static_cast<std::int32_t>(group.cluster)));
    });

    ::vantu::DiffExpResponse response;
    response.mutable_featureindices()->Reserve(static_cast<int>(data.feature_indices.size()));
    for (const std::size_t index : data.feature_indices) {
        // The message holds 32-bit indices: the low 32 bits are sent.
        response.add_featureindices(static_cast<std::uint32_t>(index));
    }
    for (std::string& name : data.matrix.feature_names) {
        response.add_featurenames(std::move(name));
    }
    for (::vantu::ClusterDiffExpStats& s : stats) {
        *response.add_groupgenestats() = std::move(s);
    }
    return response;
}

} // namespace vantu::workflow
