#include "tessik/umap/knn.h"

#include "tessik/simd-euclidean/distance.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>

namespace tessik::umap {

Metric Metric::euclidean() {
    return Metric{Metric::Kind::Euclidean, &simd_euclidean::euclidean, &simd_euclidean::euclidean,
                  &simd_euclidean::euclidean_correction};
}

Metric Metric::pearson() {
    return Metric{Metric::Kind::Pearson, &simd_euclidean::pearson, &simd_euclidean::pearson_search,
                  &simd_euclidean::pearson_correction};
}

namespace {

/// Vantage-point tree stored implicitly over a permutation of the row ids:
/// the range [lo, hi) has its vantage point at lo, the points nearer than
/// threshold[lo] in [lo + 1, mid) and the others in [mid, hi), mid =
/// (lo + 1 + hi) / 2. Built deterministically (the middle item of a range
/// becomes its vantage point).
class VantagePointTree {
public:
    VantagePointTree(const DenseMat& x, const Metric& metric)
        : my_x(x), my_metric(metric), my_items(static_cast<std::size_t>(x.rows())),
          my_threshold(static_cast<std::size_t>(x.rows()), 0.0) {
        std::iota(my_items.begin(), my_items.end(), std::uint32_t{0});
        build(0, my_items.size());
    }

    /// The candidate list of one search: at most `capacity` (distance, index)
    /// pairs in ascending order, and the radius that prunes the tree.
    struct CountBasedNeighborhood {
        std::size_t capacity = 0;
        double radius = DBL_MAX;
        std::vector<std::pair<double, std::uint64_t>> items;

        void offer(double dist, std::uint64_t index) {
            if (items.size() >= capacity && !(dist < radius)) {
                return;
            }
            const std::pair<double, std::uint64_t> entry{dist, index};
            items.insert(std::upper_bound(items.begin(), items.end(), entry), entry);
            if (items.size() >= capacity) {
                items.resize(capacity);
                radius = items.back().first;
            }
        }
    };

    void search(std::size_t target, CountBasedNeighborhood& hood) const {
        visit(0, my_items.size(), row(target), hood);
    }

private:
    std::span<const double> row(std::size_t i) const {
        return {my_x.data() + i * static_cast<std::size_t>(my_x.cols()), static_cast<std::size_t>(my_x.cols())};
    }

    double dist(std::uint32_t a, std::span<const double> t) const { return my_metric.search_distance(row(a), t); }

    void build(std::size_t lo, std::size_t hi) {
        std::vector<std::pair<double, std::uint32_t>> scratch;
        build(lo, hi, scratch);
    }

    void build(std::size_t lo, std::size_t hi, std::vector<std::pair<double, std::uint32_t>>& scratch) {
        if (hi - lo < 2) {
            return;
        }
        std::swap(my_items[lo], my_items[lo + (hi - lo) / 2]);
        const std::span<const double> v = row(my_items[lo]);
        const std::size_t mid = (lo + 1 + hi) / 2;
        // Each distance to the vantage point is computed once, then the
        // range is split at its median.
        scratch.clear();
        for (std::size_t i = lo + 1; i < hi; ++i) {
            scratch.emplace_back(dist(my_items[i], v), my_items[i]);
        }
        const auto split = scratch.begin() + static_cast<std::ptrdiff_t>(mid - lo - 1);
        std::nth_element(scratch.begin(), split, scratch.end());
        for (std::size_t i = lo + 1; i < hi; ++i) {
            my_items[i] = scratch[i - lo - 1].second;
        }
        my_threshold[lo] = mid < hi ? scratch[mid - lo - 1].first : 0.0;
        build(lo + 1, mid, scratch);
        build(mid, hi, scratch);
    }

    void visit(std::size_t lo, std::size_t hi, std::span<const double> t, CountBasedNeighborhood& hood) const {
        if (lo >= hi) {
            return;
        }
        const double d = dist(my_items[lo], t);
        hood.offer(d, my_items[lo]);
        if (hi - lo < 2) {
            return;
        }
        const std::size_t mid = (lo + 1 + hi) / 2;
        const double thr = my_threshold[lo];
        // Points of the near side lie within thr of the vantage point, those
        // of the far side at thr or more: the triangle inequality bounds
        // their distance to the target from below.
        if (d < thr) {
            if (d - hood.radius <= thr) {
                visit(lo + 1, mid, t, hood);
            }
            if (thr - d <= hood.radius) {
                visit(mid, hi, t, hood);
            }
        } else {
            if (thr - d <= hood.radius) {
                visit(mid, hi, t, hood);
            }
            if (d - hood.radius <= thr) {
                visit(lo + 1, mid, t, hood);
            }
        }
    }

    const DenseMat& my_x;
    Metric my_metric;
    std::vector<std::uint32_t> my_items;
    std::vector<double> my_threshold;
};

/// √(1 − u·v) for centred unit-length rows: the Pearson search distance
/// of the original rows, floored at 0 as the Pearson distance is.
double unit_pearson_search(std::span<const double> u, std::span<const double> v) {
    double dot = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        dot += u[i] * v[i];
    }
    return std::sqrt(std::fmax(1.0 - dot, 0.0));
}

/// The rows centred and scaled to unit length, or nothing when a row is
/// constant (its Pearson distances follow special rules that the unit
/// form does not keep).
std::optional<DenseMat> unit_rows(const DenseMat& x) {
    DenseMat u = x.colwise() - x.rowwise().mean();
    for (Eigen::Index i = 0; i < u.rows(); ++i) {
        const double norm = u.row(i).norm();
        if (norm == 0.0) {
            return std::nullopt;
        }
        u.row(i) /= norm;
    }
    return u;
}

/// Searches the rows of `x` with metric.search_distance; with `exact` set,
/// the distances of the final candidates are recomputed with
/// metric.distance on the rows of `exact` and the candidates re-ordered by
/// them (the unit-row form rounds an exact duplicate's 0 to about 1e-16).
KnnResult search_all(const DenseMat& x, std::size_t k, const Metric& metric, const DenseMat* exact);

} // namespace

KnnResult knn_search(const DenseMat& x, std::size_t k, const Metric& metric) {
    // For Pearson, 1 − r is 1 − u·v for the centred unit rows u and v: one
    // dot product per distance instead of means, sums and a square root.
    if (metric.kind == Metric::Kind::Pearson && x.cols() > 0) {
        if (const std::optional<DenseMat> u = unit_rows(x)) {
            const Metric unit{Metric::Kind::Pearson, metric.distance, &unit_pearson_search, metric.correction};
            return search_all(*u, k, unit, &x);
        }
    }
    return search_all(x, k, metric, nullptr);
}

namespace {

KnnResult search_all(const DenseMat& x, std::size_t k, const Metric& metric, const DenseMat* exact) {
    const auto n = static_cast<std::size_t>(x.rows());
    KnnResult result;
    result.n = n;
    result.k = k;
    result.indices.assign(n * k, kNoNeighbor);
    result.distances.assign(n * k, std::numeric_limits<double>::infinity());
    const VantagePointTree tree(x, metric);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
        VantagePointTree::CountBasedNeighborhood hood;
        hood.items.reserve(k + 2);
        for (std::size_t i = range.begin(); i < range.end(); ++i) {
            hood.capacity = k + 1;
            hood.radius = DBL_MAX;
            hood.items.clear();
            tree.search(i, hood);
            for (auto& [d, p] : hood.items) {
                if (exact != nullptr) {
                    const auto cols = static_cast<std::size_t>(exact->cols());
                    d = metric.distance({exact->data() + i * cols, cols}, {exact->data() + p * cols, cols});
                } else {
                    d = metric.correction(d);
                }
            }
            if (exact != nullptr) {
                std::sort(hood.items.begin(), hood.items.end());
            }
            std::size_t slot = 0;
            for (const auto& [d, p] : hood.items) {
                if (p == i) {
                    continue;
                }
                if (slot == k) {
                    break;
                }
                result.indices[i * k + slot] = p;
                result.distances[i * k + slot] = d;
                ++slot;
            }
        }
    });
    return result;
}

} // namespace

} // namespace tessik::umap
