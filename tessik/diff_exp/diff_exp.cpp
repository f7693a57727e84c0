/*
 * Tests features for a difference in counts between two cell groups with the sSeq method, in two
 * stages. compute_sseq_params turns cell totals into size factors, then into means and variances
 * of the normalised counts, then into dispersions shrunk towards a common target.
 * sseq_differential_expression takes those parameters, sums the raw counts of each group, computes
 * a p-value per feature, adjusts the p-values and derives fold changes. The matrix walks have one
 * branch for stored vectors that are features and one for stored vectors that are cells, and both
 * give the same sums.
 */
#include "tessik/diff_exp/diff_exp.h"

#include "tessik/core/error.h"
#include "tessik/diff_exp/benjamini_hochberg.h"
#include "tessik/diff_exp/dist.h"
#include "tessik/diff_exp/stat.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

namespace tessik::diff_exp {
namespace {

// ---------------------------------------------------------------------------
// Parallel loops. Every split below hands each task a disjoint set of output
// entries, and every entry still receives its contributions in the order of
// the serial walk, so results do not depend on the number of threads.

/// Calls body(begin, end) over [0, n) on the oneTBB pool. An exception of a
/// task is caught there, the remaining tasks skip their work, and the first
/// exception is rethrown on the calling thread.
template <class Body_>
void run_parallel(std::size_t n, std::size_t grain, Body_&& body) {
    if (n == 0) {
        return;
    }
    std::exception_ptr error;
    std::mutex error_mutex;
    std::atomic<bool> failed{false};
    // blocked_range needs a positive grain size, so a grain of 0 is raised to 1.
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                  // The flag is just a hint to stop early, so relaxed order is
                                  // enough: a task that misses it does work whose result is
                                  // dropped, while the exception itself is handed over under the
                                  // mutex.
                                  if (failed.load(std::memory_order_relaxed)) {
                                      return;
                                  }
                                  try {
                                      body(range.begin(), range.end());
                                  } catch (...) {
                                      std::lock_guard<std::mutex> lock(error_mutex);
                                      if (!error) {
                                          error = std::current_exception();
                                      }
                                      failed.store(true, std::memory_order_relaxed);
                                  }
                              });
    // No lock is needed here, because parallel_for returns after its last task has ended.
    if (error) {
        std::rethrow_exception(error);
    }
}

/// Calls body(begin, end) for disjoint position ranges covering
/// [0, positions): multiples of 256 long (the block size of the sparse
/// layouts, so a range seeks straight to its first block), about four per
/// worker.
template <class Body_>
void run_position_ranges(std::size_t positions, Body_&& body) {
    if (positions == 0) {
        return;
    }
    const std::size_t workers = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    // Rounded up twice, to a quarter of a worker's share and then to whole blocks. For 20000
    // positions and 8 workers, 20000 / 32 gives 625, which becomes 768; that makes 27 chunks, the
    // last one covering just 19968 to 20000.
    std::size_t chunk = (positions + 4 * workers - 1) / (4 * workers);
    chunk = std::max<std::size_t>((chunk + 255) / 256 * 256, 256);
    const std::size_t chunks = (positions + chunk - 1) / chunk;
    run_parallel(chunks, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            body(i * chunk, std::min(positions, (i + 1) * chunk));
        }
    });
}

// ---------------------------------------------------------------------------
// Column lists.

/// Checks that a column list is ascending with every column below `cols`.
void check_column_list(std::span<const std::size_t> columns, std::size_t cols, const std::string& what) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] >= cols) {
            throw QueryError(what + ": cell index " + std::to_string(columns[i]) + " is not below the " +
                             std::to_string(cols) + " cells of the matrix");
        }
        // Equal neighbours pass, so a cell may be listed more than once. The order matters to the
        // callers: column_multiplicity describes repeats by a first position and a count, which
        // holds only when they stand next to each other.
        if (i > 0 && columns[i] < columns[i - 1]) {
            throw QueryError(what + ": the cell list is not in ascending order (" + std::to_string(columns[i - 1]) +
                             " before " + std::to_string(columns[i]) + ")");
        }
    }
}

/// How often each column occurs in an ascending list, and the list position
/// of its first occurrence (repeats follow it directly).
struct ColumnMultiplicity {
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> first;
};

// For the list {2, 2, 5} and 6 columns, count[2] is 2 with first[2] = 0, and count[5] is 1 with
// first[5] = 2. A column that is not listed has first = 0 as well, so count must be looked at
// before first is used. Every column must be below cols, which check_column_list ensures
// beforehand.
ColumnMultiplicity column_multiplicity(std::span<const std::size_t> columns, std::size_t cols) {
    ColumnMultiplicity m{std::vector<std::uint32_t>(cols, 0), std::vector<std::size_t>(cols, 0)};
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const std::size_t c = columns[k];
        if (m.count[c] == 0) {
            m.first[c] = k;
        }
        // One more increment would wrap the count to 0, and the column would then look as if it
        // were not listed.
        if (m.count[c] == std::numeric_limits<std::uint32_t>::max()) {
            throw QueryError("cell " + std::to_string(c) + " is listed too many times");
        }
        ++m.count[c];
    }
    return m;
}

// Converting a double outside the range of the integer type is undefined behaviour, so both ends
// are handled before the cast. NaN and negative values fail the first test and give 0; fractions
// are cut off.
std::uint32_t saturate_u32(double x) {
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= 4294967295.0) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(x);
}

// Both public templates call this first, so a matrix with another value type stops the build
// instead of having its values read as counts. It does nothing at run time.
template <class Map_>
constexpr void check_count_map() {
    static_assert(std::is_same_v<typename Map_::Input, std::uint32_t> &&
                      std::is_same_v<typename Map_::Output, std::uint32_t>,
                  "the sSeq functions read raw 32-bit counts (the plain count map)");
}

// ---------------------------------------------------------------------------
// Walks of compute_sseq_params.

/// Per selected cell (list position k), the sum of its counts over all
/// features, accumulated in feature order.
template <class Map_>
std::vector<double> cell_totals_of(const kompa::AdaptiveMat<Map_>& matrix, std::span<const std::size_t> cells,
                                   const ColumnMultiplicity& multiplicity) {
    std::vector<double> totals(cells.size(), 0.0);
    const auto vectors = matrix.vectors();
    const Map_& map = matrix.map();
    if (!matrix.transposed()) {
        // Split by columns: each task walks every row in order over its own
        // column range, so every total still accumulates in feature order.
        run_position_ranges(matrix.cols(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = 0; r < vectors.size(); ++r) {
                vectors[r].for_each_nonzero_in(begin, end, [&](std::size_t c, std::uint32_t x) {
                    const std::uint32_t n = multiplicity.count[c];
                    if (n == 0) {
                        return;
                    }
                    const double y = static_cast<double>(map.apply(x, r, c));
                    // Repeats of a cell fill neighbouring list positions, and each position gets
                    // the full total of that cell. Two tasks cannot meet at a position, because
                    // each position belongs to one column and each column to one task.
                    for (std::size_t p = multiplicity.first[c]; p < multiplicity.first[c] + n; ++p) {
                        totals[p] += y;
                    }
                });
            }
        });
    } else {
        // Here a stored vector is a cell, so each list position is summed by itself, and a
        // repeated cell is walked once per repeat. The sum is kept in a local and written once at
        // the end.
        run_parallel(cells.size(), 64, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                const std::size_t c = cells[k];
                double sum = 0.0;
                vectors[c].for_each_nonzero(
                    [&](std::size_t r, std::uint32_t x) { sum += static_cast<double>(map.apply(x, r, c)); });
                totals[k] = sum;
            }
        });
    }
    return totals;
}

/// Per feature, the sums of the normalised values and of their squares over
/// the selected cells (with their multiplicity), added in ascending cell
/// order.
template <class ViewMap_>
void normalised_sums(const kompa::AdaptiveMat<ViewMap_>& view, std::span<const std::size_t> cells,
                     const ColumnMultiplicity& multiplicity, std::vector<double>& s1, std::vector<double>& s2) {
    const std::size_t rows = view.rows();
    s1.assign(rows, 0.0);
    s2.assign(rows, 0.0);
    const auto vectors = view.vectors();
    const ViewMap_& map = view.map();
    if (!view.transposed()) {
        run_parallel(rows, 16, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                double a = 0.0;
                double b = 0.0;
                vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
                    const std::uint32_t n = multiplicity.count[c];
                    if (n == 0) {
                        return;
                    }
                    const double y = map.apply(x, r, c);
                    // Added n times instead of once as n * y, because the other branch meets a
                    // repeated cell n times in its list. Both layouts thus perform the same
                    // additions in the same order and round alike.
                    for (std::uint32_t i = 0; i < n; ++i) {
                        a += y;
                        b += y * y;
                    }
                });
                s1[r] = a;
                s2[r] = b;
            }
        });
    } else {
        run_position_ranges(rows, [&](std::size_t begin, std::size_t end) {
            // Each task goes through the whole cell list but touches just its own range of
            // features. The list is walked with its repeats, so the multiplicity is not applied
            // again here.
            for (const std::size_t c : cells) {
                vectors[c].for_each_nonzero_in(begin, end, [&](std::size_t r, std::uint32_t x) {
                    const double y = map.apply(x, r, c);
                    s1[r] += y;
                    s2[r] += y * y;
                });
            }
        });
    }
}

// ---------------------------------------------------------------------------
// Walk of sseq_differential_expression.

/// Per feature, the count sums over cells A and over cells B (64-bit; a
/// column listed k times in a list counts k times there).
template <class Map_>
void group_sums(const kompa::AdaptiveMat<Map_>& matrix, std::span<const std::size_t> cells_a,
                std::span<const std::size_t> cells_b, std::vector<std::uint64_t>& sums_a,
                std::vector<std::uint64_t>& sums_b) {
    const std::size_t rows = matrix.rows();
    sums_a.assign(rows, 0);
    sums_b.assign(rows, 0);
    const ColumnMultiplicity in_a = column_multiplicity(cells_a, matrix.cols());
    const ColumnMultiplicity in_b = column_multiplicity(cells_b, matrix.cols());
    const auto vectors = matrix.vectors();
    const Map_& map = matrix.map();
    if (!matrix.transposed()) {
        run_parallel(rows, 16, [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                std::uint64_t a = 0;
                std::uint64_t b = 0;
                vectors[r].for_each_nonzero([&](std::size_t c, std::uint32_t x) {
                    const std::uint64_t y = map.apply(x, r, c);
                    // A column outside a list has count 0 and adds nothing, so no test is needed,
                    // and a column in both lists adds to both sums. The product is formed in 64
                    // bits because y is.
                    a += in_a.count[c] * y;
                    b += in_b.count[c] * y;
                });
                sums_a[r] = a;
                sums_b[r] = b;
            }
        });
    } else {
        // The distinct columns of both lists, ascending.
        std::vector<std::size_t> columns;
        columns.reserve(cells_a.size() + cells_b.size());
        // set_union keeps the repeats within a list: {1, 1, 3} and {1, 4} give {1, 1, 3, 4}. They
        // must be removed, since ka and kb already hold the multiplicity; otherwise column 1 would
        // be visited twice and count 4 times for the first list instead of 2. Both lists must be
        // ascending for this.
        std::set_union(cells_a.begin(), cells_a.end(), cells_b.begin(), cells_b.end(), std::back_inserter(columns));
        columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
        run_position_ranges(rows, [&](std::size_t begin, std::size_t end) {
            for (const std::size_t c : columns) {
                const std::uint64_t ka = in_a.count[c];
                const std::uint64_t kb = in_b.count[c];
                vectors[c].for_each_nonzero_in(begin, end, [&](std::size_t r, std::uint32_t x) {
                    const std::uint64_t y = map.apply(x, r, c);
                    sums_a[r] += ka * y;
                    sums_b[r] += kb * y;
                });
            }
        });
    }
}

// 17 significant digits are enough to tell any two doubles apart, so the error text shows the
// offending value itself and not a rounded one.
std::string number_text(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
}

} // namespace

// Sums without losing small terms beside large ones. For {1e16, 1, -1e16} a plain loop gives 0,
// because 1e16 + 1 rounds back to 1e16. Here the lost 1 is kept as a partial of its own, the two
// large values then cancel, and the result is 1. An empty list gives 0.
double exact_sum(std::span<const double> values) {
    // Shewchuk's partials: after each value the partials are non-overlapping
    // and their exact sum is the exact sum so far.
    std::vector<double> partials;
    for (const double v : values) {
        double x = v;
        std::size_t kept = 0;
        for (std::size_t j = 0; j < partials.size(); ++j) {
            double y = partials[j];
            // The error formula below recovers the exact rounding error of x + y only when x is
            // the larger in magnitude.
            if (std::fabs(x) < std::fabs(y)) {
                std::swap(x, y);
            }
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (!(lo == 0.0)) {
                // kept never runs ahead of j, so this overwrites entries that have already been
                // read.
                partials[kept++] = lo;
            }
            x = hi;
        }
        partials.resize(kept);
        partials.push_back(x);
    }
    double sum = 0.0;
    // The partials run from small to large magnitude, and this last pass adds them with ordinary
    // rounding.
    for (const double p : partials) {
        sum += p;
    }
    return sum;
}

namespace {

/// The shrinkage target's rank in percent, checked before any work and with
/// the texts the percentile gives, also when no feature would need it.
double zeta_percentile(std::optional<double> zeta_quantile) {
    // The argument is a fraction and the result a percentage: 0.9 becomes 90, and no argument
    // means 99.5.
    const double zeta_pct = zeta_quantile ? 100.0 * *zeta_quantile : 99.5;
    // Written as a negated comparison so that NaN is refused here too.
    if (!(0.0 <= zeta_pct)) {
        throw QueryError("assertion failed: zero <= pct");
    }
    if (!(zeta_pct <= 100.0)) {
        throw QueryError("assertion failed: pct <= hundred");
    }
    return zeta_pct;
}

/// The caller's cell totals, one per selected cell, checked: finite and not
/// negative.
std::vector<double> checked_cell_totals(std::span<const double> cell_totals, std::size_t n_cells) {
    if (cell_totals.size() != n_cells) {
        throw QueryError("sSeq parameters: " + std::to_string(cell_totals.size()) + " cell totals for " +
                         std::to_string(n_cells) + " selected cells");
    }
    std::vector<double> totals(cell_totals.begin(), cell_totals.end());
    for (std::size_t k = 0; k < totals.size(); ++k) {
        if (!std::isfinite(totals[k]) || totals[k] < 0.0) {
            // k is the position in the list of totals, which differs from the matrix column when a
            // cell list was given.
            throw QueryError("sSeq parameters: the total of cell " + std::to_string(k) + " is " +
                             number_text(totals[k]) + "; totals must be finite and not negative");
        }
    }
    return totals;
}

/// The median of the cell totals, which every size factor divides by.
double median_cell_total(const std::vector<double>& totals) {
    const double median = percentile(totals, 50.0);
    // The median can be 0 although some cells have counts, as with totals 0, 0 and 9. Dividing by
    // it would make the size factors infinite or NaN, so the whole computation stops here.
    if (!(median > 0.0)) {
        throw QueryError("sSeq parameters: the median cell total is 0, so no size factors can be formed");
    }
    return median;
}

/// Size factors (total / median): indexed by column when a cell list was
/// given (columns outside it keep 0), else by cell.
std::vector<double> size_factors_of(const std::vector<double>& totals, double median,
                                    std::span<const std::size_t> selected, std::size_t num_cols, bool by_column) {
    std::vector<double> factors;
    // Totals 100, 200 and 400 have the median 200 and give the factors 0.5, 1 and 2. The entries
    // must be found by matrix column later, both by the normalising view and by the group sums of
    // the test, so with a cell list they are spread over all columns instead of being kept in list
    // order.
    if (by_column) {
        factors.assign(num_cols, 0.0);
        for (std::size_t k = 0; k < selected.size(); ++k) {
            factors[selected[k]] = totals[k] / median;
        }
    } else {
        factors.resize(totals.size());
        for (std::size_t k = 0; k < totals.size(); ++k) {
            factors[k] = totals[k] / median;
        }
    }
    return factors;
}

/// Means and variances of the size-normalised counts over the `n` selected
/// cells; a feature is used when its variance is positive.
template <class Map_>
void normalised_moments(const kompa::AdaptiveMat<Map_>& matrix,
                        const std::shared_ptr<std::vector<double>>& size_factors, std::span<const std::size_t> selected,
                        const ColumnMultiplicity& multiplicity, double n, SSeqParams& params) {
    const std::size_t num_rows = matrix.rows();
    // The view normalises each count as it is read, so no second matrix of doubles is built. It is
    // local to this function and is gone before compute_sseq_params moves the factors out.
    const auto view = kompa::compose_map(matrix, kompa::SizeNormalized(size_factors));
    std::vector<double> s1;
    std::vector<double> s2;
    normalised_sums(view, selected, multiplicity, s1, s2);
    params.means.resize(num_rows);
    params.variances.resize(num_rows);
    params.used.resize(num_rows);
    for (std::size_t g = 0; g < num_rows; ++g) {
        const double mean = s1[g] / n;
        params.means[g] = mean;
        // The mean of the squares minus the square of the mean, divided by n and not n - 1. Values
        // 1 and 3 give s1 = 4 and s2 = 10, so the mean is 2 and the variance 5 - 4 = 1.
        params.variances[g] = s2[g] / n - mean * mean;
        // A feature without counts in the selected cells has variance 0 and is left out, as is one
        // whose normalised values are all equal up to rounding. A used feature has at least one
        // nonzero value and so a positive mean, which moment_dispersions divides by.
        params.used[g] = params.variances[g] > 0.0;
    }
}

/// Method-of-moments dispersions (negative ones become 0); returns those of
/// the used features, in feature order.
std::vector<double> moment_dispersions(const std::vector<double>& size_factors, double n, SSeqParams& params) {
    const std::size_t num_rows = params.means.size();
    double r = 0.0;
    for (const double s : size_factors) {
        // A factor of 0 marks a column outside the cell list or a cell without counts. Neither has
        // a reciprocal, so both are left out of r.
        if (s != 0.0) {
            r += 1.0 / s;
        }
    }
    params.moment_dispersions.assign(num_rows, 0.0);
    std::vector<double> d_used;
    for (std::size_t g = 0; g < num_rows; ++g) {
        if (!params.used[g]) {
            continue;
        }
        const double mean = params.means[g];
        // When all n size factors are 1, r equals n and this reduces to (variance - mean) / mean².
        // For n = 4, mean 2 and variance 6 it gives (24 - 8) / (4 * 4) = 1. It is negative when
        // the counts vary less than a Poisson distribution would.
        const double d = (params.variances[g] * n - mean * r) / (mean * mean * r);
        params.moment_dispersions[g] = d > 0.0 ? d : 0.0;
        // The value after clipping is stored, so features with dispersion 0 also count in the
        // percentile and the mean of the shrinkage.
        d_used.push_back(params.moment_dispersions[g]);
    }
    return d_used;
}

/// Shrinks the moment dispersions towards zeta, the `zeta_pct` percentile
/// of the used ones, with the weight delta.
void shrink_dispersions(const std::vector<double>& d_used, double zeta_pct, SSeqParams& params) {
    const std::size_t num_rows = params.means.size();
    const bool any_positive = std::any_of(d_used.begin(), d_used.end(), [](double d) { return d > 0.0; });
    if (!d_used.empty()) {
        params.zeta = percentile(d_used, zeta_pct);
        // The exact sum keeps small dispersions from being lost beside very large ones in the
        // mean.
        const double mu = exact_sum(d_used) / static_cast<double>(d_used.size());
        double a = 0.0;
        double b = 0.0;
        for (const double d : d_used) {
            a += (d - mu) * (d - mu);
        }
        for (const double d : d_used) {
            b += (d - params.zeta) * (d - params.zeta);
        }
        // This counts all features of the matrix, whereas a and b above run over the used ones.
        const double g = static_cast<double>(num_rows);
        if (b == 0.0 && any_positive) {
            // Every moment dispersion equals the target (one used feature, or
            // all alike): any weight gives the target, and 0/0 would turn
            // every dispersion into NaN.
            params.delta = 0.0;
        } else {
            // Spread around the mean over spread around the target. For used dispersions 1 and 3,
            // zeta = 3 and 4 features, mu is 2, a = 2 and b = 4, so delta is (2/3) / (4/2) = 1/3.
            // The loop below then moves 1 to 1/3 * 3 + 2/3 * 1 = 5/3 and leaves 3 where it is.
            params.delta = (a / (g - 1.0)) / (b / (g - 2.0));
        }
    }
    params.dispersions.assign(num_rows, 0.0);
    // When every used moment dispersion is 0, the target is 0 as well and delta is 0/0, a NaN.
    // This test keeps it out of the dispersions, which then all stay 0. Features that are not used
    // keep 0 in either case.
    if (any_positive) {
        for (std::size_t g = 0; g < num_rows; ++g) {
            if (params.used[g]) {
                params.dispersions[g] =
                    params.delta * params.zeta + (1.0 - params.delta) * params.moment_dispersions[g];
            }
        }
    }
}

} // namespace

// Runs the helpers above in a fixed order, each needing what the one before it left in params:
// normalised_moments fills means, variances and used, moment_dispersions reads these, and
// shrink_dispersions reads the result. Arguments that do not depend on the counts are checked
// before the matrix is walked.
template <class Map_>
SSeqParams compute_sseq_params(const kompa::AdaptiveMat<Map_>& matrix, std::optional<double> zeta_quantile,
                               std::optional<std::span<const std::size_t>> cells,
                               std::optional<std::span<const double>> cell_totals) {
    check_count_map<Map_>();
    const std::size_t num_rows = matrix.rows();
    const std::size_t num_cols = matrix.cols();
    const double zeta_pct = zeta_percentile(zeta_quantile);

    // Owns the numbers that selected points to when no list is given, so it has to live as long as
    // selected is used.
    std::vector<std::size_t> all_cells;
    std::span<const std::size_t> selected;
    if (cells) {
        check_column_list(*cells, num_cols, "sSeq parameters");
        selected = *cells;
    } else {
        all_cells.resize(num_cols);
        std::iota(all_cells.begin(), all_cells.end(), std::size_t{0});
        selected = all_cells;
    }
    const std::size_t n_cells = selected.size();
    const double n = static_cast<double>(n_cells);
    const ColumnMultiplicity multiplicity = column_multiplicity(selected, num_cols);

    // Totals from the caller replace the walk over the matrix; they are matched to the cells by
    // list position, not by column.
    const std::vector<double> totals =
        cell_totals ? checked_cell_totals(*cell_totals, n_cells) : cell_totals_of(matrix, selected, multiplicity);
    const double median = median_cell_total(totals);
    // Held by a shared pointer because the normalising map in normalised_moments takes the factors
    // in that form.
    auto size_factors =
        std::make_shared<std::vector<double>>(size_factors_of(totals, median, selected, num_cols, cells.has_value()));

    SSeqParams params;
    params.num_cells = saturate_u32(n);
    params.num_features = saturate_u32(static_cast<double>(num_rows));
    normalised_moments(matrix, size_factors, selected, multiplicity, n, params);
    const std::vector<double> d_used = moment_dispersions(*size_factors, n, params);
    shrink_dispersions(d_used, zeta_pct, params);
    // This has to come last: it empties the shared vector, which both the moments and the
    // dispersions read.
    params.size_factors = std::move(*size_factors);
    return params;
}

// The parameters may come from a wider set of cells than the two groups, since this function reads
// just the size factors of the listed cells and the per-feature values. The counts themselves are
// summed raw; differences in depth enter through size_a and size_b.
template <class Map_>
DiffExpResult sseq_differential_expression(const kompa::AdaptiveMat<Map_>& matrix, std::span<const std::size_t> cells_a,
                                           std::span<const std::size_t> cells_b, const SSeqParams& params,
                                           const CancelCheck& cancel) {
    check_count_map<Map_>();
    const std::size_t num_rows = matrix.rows();
    // The loops below index these three lists by matrix row, so each must have exactly one entry
    // per feature.
    if (params.means.size() != num_rows || params.dispersions.size() != num_rows || params.used.size() != num_rows) {
        throw QueryError("sSeq test: the parameters describe " + std::to_string(params.means.size()) +
                         " features, the matrix has " + std::to_string(num_rows));
    }
    // Each listed cell is used as an index into both the matrix and the size factors, so it must
    // be below the smaller of the two sizes.
    const std::size_t cols = std::min(matrix.cols(), params.size_factors.size());
    check_column_list(cells_a, cols, "sSeq test, first group");
    check_column_list(cells_b, cols, "sSeq test, second group");

    // A cell listed twice adds its factor twice, which matches group_sums, where its counts also
    // go in twice.
    double size_a = 0.0;
    for (const std::size_t c : cells_a) {
        size_a += params.size_factors[c];
    }
    double size_b = 0.0;
    for (const std::size_t c : cells_b) {
        size_b += params.size_factors[c];
    }

    DiffExpResult result;
    group_sums(matrix, cells_a, cells_b, result.sums_a, result.sums_b);

    result.p_values.assign(num_rows, 0.0);
    const PValueContext context{kBigCountThreshold, size_a, size_b};
    // Each task writes just the p-values of its own features. The cancel check is made before
    // every feature and is also passed into the test itself; an exception from either place ends
    // the loop and reaches the caller through run_parallel.
    run_parallel(num_rows, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t g = first; g < last; ++g) {
            check_cancel(cancel);
            result.p_values[g] = sseq_p_value(result.sums_a[g], result.sums_b[g], params.means[g],
                                              params.dispersions[g], params.used[g], context, cancel);
        }
    });

    // The number of tests is the number of used features; the others neither raise it nor have
    // their own p-value changed.
    result.adjusted_p_values = benjamini_hochberg(result.p_values, params.used);

    result.log2_fold_changes.resize(num_rows);
    result.normalized_means_a.assign(num_rows, 0.0);
    result.normalized_means_b.assign(num_rows, 0.0);
    for (std::size_t g = 0; g < num_rows; ++g) {
        // Adding 1 to the sums and to the sizes keeps both logarithms finite when a group has no
        // counts or no cells. Sums 7 and 0 with sizes 3 and 1 give log2(8/4) - log2(1/2) = 1 + 1 =
        // 2, so a positive value means more in the first group.
        const double a1 = static_cast<double>(result.sums_a[g] + 1);
        const double b1 = static_cast<double>(result.sums_b[g] + 1);
        result.log2_fold_changes[g] = std::log2(a1 / (size_a + 1.0)) - std::log2(b1 / (size_b + 1.0));
        // The size is 0 for an empty group or one whose cells all have factor 0; the mean then
        // stays 0 instead of becoming NaN or infinite. The 1 added for the fold change is not part
        // of these means.
        if (size_a != 0.0) {
            result.normalized_means_a[g] = static_cast<double>(result.sums_a[g]) / size_a;
        }
        if (size_b != 0.0) {
            result.normalized_means_b[g] = static_cast<double>(result.sums_b[g]) / size_b;
        }
    }
    result.tested = params.used;
    result.means = params.means;
    result.dispersions = params.dispersions;
    return result;
}

// The template bodies are defined in this source file, so other sources can link only against the
// matrix types instantiated here: the plain count matrix and its transposed form. Another map type
// needs its own line for both functions.
template SSeqParams compute_sseq_params(const kompa::CountMatrix&, std::optional<double>,
                                        std::optional<std::span<const std::size_t>>,
                                        std::optional<std::span<const double>>);
template SSeqParams compute_sseq_params(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&,
                                        std::optional<double>, std::optional<std::span<const std::size_t>>,
                                        std::optional<std::span<const double>>);
template DiffExpResult sseq_differential_expression(const kompa::CountMatrix&, std::span<const std::size_t>,
                                                    std::span<const std::size_t>, const SSeqParams&,
                                                    const CancelCheck&);
template DiffExpResult sseq_differential_expression(const kompa::AdaptiveMat<kompa::TransposeMap<kompa::CountMap>>&,
                                                    std::span<const std::size_t>, std::span<const std::size_t>,
                                                    const SSeqParams&, const CancelCheck&);

} // namespace tessik::diff_exp
