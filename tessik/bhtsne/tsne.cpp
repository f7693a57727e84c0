/*
 * Computes a t-SNE embedding: points whose input rows are close are pulled together in 2 or 3
 * dimensions while all points push each other apart. make_tsne() centres and scales the input in
 * place, turns distances into symmetric similarities P and chooses the starting layout; step_by()
 * then advances the returned state by gradient descent, a few iterations per call. Theta 0 takes
 * the exact path over dense N × N matrices, other values the Barnes-Hut path over sparse neighbour
 * rows and an SPTree. Parallel loops write to separate rows or logs and the order-sensitive sums
 * run on one thread, so the worker count does not alter the rounding of a seeded run.
 */
#include "tessik/bhtsne/tsne.h"

#include "tessik/bhtsne/sptree.h"
#include "tessik/bhtsne/vptree.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <stdexcept>

namespace tessik::bhtsne {

namespace {

// Factor on the input similarities from make_tsne() until the end of iteration stop_lying_iter.
// step_by() takes it off by multiplying with 1/12, so both places must use this one constant.
constexpr double kExaggeration = 12.0;
// Applies to a gradient without the constant factor 4 of the Kullback-Leibler derivative, which
// exact_gradient() and bh_gradient() both leave out. Adding the factor in one of them would
// quadruple its step and make the two modes behave differently.
constexpr double kLearningRate = 200.0;

/// Processor-time ticks to seconds, in single precision (the clock runs at
/// 10^6 ticks per second).
float ticks_to_seconds(std::clock_t start, std::clock_t end) {
    // The processor time of all threads is added up, so parallel phases can report more seconds
    // than have passed on the wall clock.
    return static_cast<float>(end - start) / static_cast<float>(CLOCKS_PER_SEC);
}

// Zero is a sign of its own, which matters in step_by(): a velocity that is still 0 counts as
// different from any non-zero gradient.
double sign(double x) { return x == 0.0 ? 0.0 : (x < 0.0 ? -1.0 : 1.0); }

// Widens before the multiplication: 46341 · 46341 is 2147488281, already too large for a 32-bit
// int. The argument must not be negative, or it turns into a huge index.
std::size_t sz(int v) { return static_cast<std::size_t>(v); }

/// Calls fn(begin, end) on the worker pool for blocks of rows 0 … n − 1.
/// Callers write only their own rows, so results do not depend on the split.
template <class Fn_>
void for_row_blocks(int n, int grain, Fn_&& fn) {
    // fn is shared by reference between the workers and may run several blocks at once, so its
    // captured state must be read-only or split by row.
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<int>(0, n, grain),
                              [&fn](const oneapi::tbb::blocked_range<int>& r) { fn(r.begin(), r.end()); });
}

/// β bisection for one point: the similarities p to its candidates at the
/// squared distances d (p_self, when given, is the dense variant's own slot
/// with its fixed DBL_MIN). Leaves p divided by the last sum.
void calibrate(const double* d, double* p, std::size_t count, double perplexity, double* p_self) {
    // Perplexity is the exponential of the entropy, so the search compares entropies with its
    // logarithm. Ten candidates of equal weight 0.1 have entropy ln 10, a perplexity of 10.
    const double target = std::log(perplexity);
    double beta = 1.0;
    double beta_min = -DBL_MAX;
    double beta_max = DBL_MAX;
    // Starting at DBL_MIN instead of 0 keeps the division and the logarithm below defined when
    // there are no candidates or every exponential underflows.
    double sum = DBL_MIN;
    for (int iter = 0; iter < 200; ++iter) {
        sum = DBL_MIN;
        double weighted = 0.0;
        for (std::size_t j = 0; j < count; ++j) {
            p[j] = std::exp(-beta * d[j]);
        }
        // The dense row includes the point itself at distance 0, which has just received exp(0) =
        // 1. It must be overwritten before the summing loop, or the point would count as its own
        // nearest neighbour; this is why the two loops are not merged.
        if (p_self != nullptr) {
            *p_self = DBL_MIN;
        }
        for (std::size_t j = 0; j < count; ++j) {
            sum += p[j];
            weighted += beta * d[j] * p[j];
        }
        // Entropy of the normalised row, H = ln(sum) + Σ β·d·p / sum, obtained without dividing
        // each p first.
        const double h = weighted / sum + std::log(sum);
        const double diff = h - target;
        if (diff < 1e-5 && -diff < 1e-5) {
            break;
        }
        // Too much entropy means the kernel is too wide, so β must grow. Until an upper bound is
        // known β doubles, afterwards it goes to the midpoint: 1, then 2, then 4, and if 4 proves
        // too narrow (4 + 2) / 2 = 3. The other branch mirrors this by halving, so β stays
        // positive.
        if (diff > 0) {
            beta_min = beta;
            beta = (beta_max == DBL_MAX || beta_max == -DBL_MAX) ? beta * 2.0 : (beta + beta_max) / 2.0;
        } else {
            beta_max = beta;
            beta = (beta_min == -DBL_MAX || beta_min == DBL_MAX) ? beta / 2.0 : (beta + beta_min) / 2.0;
        }
    }
    // p and sum come from the same pass even when the 200 rounds run out, because β is changed
    // only after both were computed. The row therefore still adds up to about 1.
    const double inv = 1.0 / sum;
    for (std::size_t j = 0; j < count; ++j) {
        p[j] *= inv;
    }
}

// Each pair is computed twice, once for each of its rows. Filling (b, a) from row a would save
// work but make blocks write into each other's rows.
std::vector<double> squared_distances(const double* x, int n, int d) {
    std::vector<double> dd(sz(n) * sz(n), 0.0);
    for_row_blocks(n, 16, [&](int begin, int end) {
        for (int a = begin; a < end; ++a) {
            const double* xa = x + sz(a) * sz(d);
            for (int b = 0; b < n; ++b) {
                const double* xb = x + sz(b) * sz(d);
                double s = 0.0;
                for (int k = 0; k < d; ++k) {
                    const double t = xa[k] - xb[k];
                    s += t * t;
                }
                dd[sz(a) * sz(n) + sz(b)] = s;
            }
        }
    });
    return dd;
}

// Sums (P − q/Z)·q·(y_a − y_b) over all b, with q = 1/(1 + |y_a − y_b|²). Z needs every q, so the
// work goes in three passes: all q in parallel, Z on one thread, then the rows of the gradient in
// parallel. The first term in the bracket attracts and the second repels.
void exact_gradient(const TSNEState& st, double* grad) {
    const int n = st.n_points;
    const int d = st.no_dims;
    const std::vector<double> dd = squared_distances(st.embedding, n, d);
    std::vector<double> q(sz(n) * sz(n), 0.0);
    for_row_blocks(n, 16, [&](int begin, int end) {
        for (int a = begin; a < end; ++a) {
            for (int b = 0; b < n; ++b) {
                if (a != b) {
                    q[sz(a) * sz(n) + sz(b)] = 1.0 / (1.0 + dd[sz(a) * sz(n) + sz(b)]);
                }
            }
        }
    });
    // One running sum in row-major order (the diagonal holds 0).
    double z = 0.0;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            if (a != b) {
                z += q[sz(a) * sz(n) + sz(b)];
            }
        }
    }
    const double inv_z = 1.0 / z;
    // The last pass accumulates into grad, which still holds the previous iteration's values.
    std::fill(grad, grad + sz(n) * sz(d), 0.0);
    for_row_blocks(n, 16, [&](int begin, int end) {
        for (int a = begin; a < end; ++a) {
            const double* ya = st.embedding + sz(a) * sz(d);
            for (int b = 0; b < n; ++b) {
                if (a == b) {
                    continue;
                }
                const double qab = q[sz(a) * sz(n) + sz(b)];
                const double mult = (st.p_dense[sz(a) * sz(n) + sz(b)] - qab * inv_z) * qab;
                const double* yb = st.embedding + sz(b) * sz(d);
                for (int k = 0; k < d; ++k) {
                    grad[sz(a) * sz(d) + sz(k)] += (ya[k] - yb[k]) * mult;
                }
            }
        }
    });
}

// Kullback-Leibler divergence Σ P·ln(P/Q) over the dense matrix, used only for the progress
// report. The diagonal gets DBL_MIN in q and is left out of Z.
double exact_cost(const TSNEState& st) {
    const int n = st.n_points;
    const std::vector<double> dd = squared_distances(st.embedding, n, st.no_dims);
    std::vector<double> q(sz(n) * sz(n));
    double z = DBL_MIN;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            const std::size_t ab = sz(a) * sz(n) + sz(b);
            if (a == b) {
                q[ab] = DBL_MIN;
            } else {
                q[ab] = 1.0 / (1.0 + dd[ab]);
                z += q[ab];
            }
        }
    }
    const double inv_z = 1.0 / z;
    double c = 0.0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double qi = q[i] * inv_z;
        // FLT_MIN on both sides keeps the quotient and logarithm finite when P or Q is 0; an entry
        // with P = 0 then contributes exactly 0.
        c += st.p_dense[i] * std::log((st.p_dense[i] + FLT_MIN) / (qi + FLT_MIN));
    }
    return c;
}

/// Terms of the normalisation sum held at once: 64 MiB.
constexpr std::size_t kTermBudget = std::size_t{1} << 23;

/// The attractive forces into `pos` (unless null) and the repulsive ones into
/// `neg` (both N × Dims_, zero on entry) and the normalisation sum Z, on the
/// worker pool. Each point's sums run in its own fixed order; the points go
/// in waves whose Z terms are logged in traversal order and then added in
/// point order, so Z is the running sum of one thread whatever the split.
/// Each wave is sized from the last one's terms per point to hold about
/// kTermBudget terms (a small theta visits nearly every cell).
template <int Dims_>
double bh_forces(TSNEState& st, const SPTree<Dims_>& tree, double* pos, double* neg) {
    const int n = st.n_points;
    const int workers = std::max(1, oneapi::tbb::this_task_arena::max_concurrency());
    double z = 0.0;
    // The first wave is a guess of 64 points per worker, since no term counts exist yet. With 4
    // workers and 10000 points it covers 256 points in 32 tasks of 8.
    int wave = std::min(n, workers * 64);
    for (int begin = 0; begin < n;) {
        const int end = begin + std::min(wave, n - begin);
        const int tasks = std::min(end - begin, workers * 8);
        // Rounded up so that the tasks cover the whole wave. The last tasks can then be left
        // without points: 33 points in 32 tasks give 2 per task, and task 17 onwards starts past
        // the end.
        const int per_task = (end - begin + tasks - 1) / tasks;
        // The logs live in the state so that their buffers are reused by later waves and
        // iterations. Shrinking to the current task count also drops logs of a larger earlier
        // wave, which would otherwise be added again below.
        st.q_terms.resize(sz(tasks));
        oneapi::tbb::parallel_for(0, tasks, [&](int t) {
            const int from = begin + t * per_task;
            const int to = std::min(end, from + per_task);
            std::vector<double>& terms = st.q_terms[sz(t)];
            // Has to come before the early return: a task without points must still discard what
            // the previous wave left in its log.
            terms.clear();
            if (from >= to) {
                return;
            }
            if (pos != nullptr) {
                tree.computeEdgeForces(st.p_row_start.data(), st.p_col.data(), st.p_val.data(), from, to, pos);
            }
            std::vector<const typename SPTree<Dims_>::Node*> stack;
            for (int p = from; p < to; ++p) {
                tree.visitNonEdge(
                    static_cast<std::uint32_t>(p), st.theta, neg + sz(p) * Dims_,
                    [&terms](double q) { terms.push_back(q); }, stack);
            }
        });
        std::size_t logged = 0;
        for (const std::vector<double>& terms : st.q_terms) {
            logged += terms.size();
            for (const double q : terms) {
                z += q;
            }
        }
        // Average number of terms per point in the wave just done, at least 1 because it is a
        // divisor in the next line. An average of 1000 makes the quotient 2^23 / 1000 = 8388
        // points.
        const std::size_t per_point = std::max<std::size_t>(1, logged / sz(end - begin));
        wave = static_cast<int>(std::clamp<std::size_t>(kTermBudget / per_point, sz(workers), sz(n)));
        begin = end;
    }
    return z;
}

// Builds a new tree on every call because the tree's cells and mass centres describe the embedding
// as it was when built. The embedding must not be changed while this runs, since the tree reads it
// through a pointer.
template <int Dims_>
void bh_gradient(TSNEState& st, double* grad) {
    const int n = st.n_points;
    const SPTree<Dims_> tree(st.embedding, static_cast<std::uint32_t>(n));
    std::vector<double> pos(sz(n) * Dims_, 0.0);
    std::vector<double> neg(sz(n) * Dims_, 0.0);
    const double z = bh_forces<Dims_>(st, tree, pos.data(), neg.data());
    // The repulsive sums are collected without their factor 1/Z, because Z is known only after the
    // last point has been visited.
    const double inv_z = 1.0 / z;
    for (std::size_t i = 0; i < pos.size(); ++i) {
        grad[i] = pos[i] - neg[i] * inv_z;
    }
}

// Sums the divergence over the stored neighbour pairs only; a pair that is not stored has P = 0
// and would add nothing. The tree supplies an approximate Z, so the value is an estimate.
template <int Dims_>
double bh_cost(TSNEState& st) {
    const int n = st.n_points;
    const SPTree<Dims_> tree(st.embedding, static_cast<std::uint32_t>(n));
    // Only Z is wanted here, but the tree walk also writes forces, so it needs this scratch array;
    // the null argument skips the attractive part.
    std::vector<double> neg(sz(n) * Dims_, 0.0);
    const double z = bh_forces<Dims_>(st, tree, nullptr, neg.data());
    double c = 0.0;
    for (int p = 0; p < n; ++p) {
        const double* yp = st.embedding + sz(p) * Dims_;
        for (std::uint32_t e = st.p_row_start[sz(p)]; e < st.p_row_start[sz(p) + 1]; ++e) {
            const double* yj = st.embedding + sz(static_cast<int>(st.p_col[e])) * Dims_;
            // Starts at 1 to give 1 + |y_p − y_j|² directly, so that Q becomes 1/(s·Z).
            double s = 1.0;
            for (int k = 0; k < Dims_; ++k) {
                const double t = yp[k] - yj[k];
                s += t * t;
            }
            const double q = 1.0 / (s * z);
            const double v = st.p_val[e];
            c += v * std::log((v + FLT_MIN) / (q + FLT_MIN));
        }
    }
    return c;
}

// Works for both modes without asking which is active: make_tsne() fills either the dense matrix
// or the sparse values, and the other vector stays empty.
void scale_similarities(TSNEState& st, double factor) {
    for (double& v : st.p_dense) {
        v *= factor;
    }
    for (double& v : st.p_val) {
        v *= factor;
    }
}

/// One Gaussian draw by the polar method from `random`, scaled by 1e-4.
double gaussian_start(EngineRandom& random) {
    double x = 0.0;
    double y = 0.0;
    double r = 0.0;
    do {
        // A draw lies in 0 … 2^31 − 1, so times 2^-30 and minus 1 it falls in [−1, 1). x is drawn
        // before y; swapping them would change every seeded layout.
        x = static_cast<double>(random()) * 0x1.0p-30 - 1.0;
        y = static_cast<double>(random()) * 0x1.0p-30 - 1.0;
        r = x * x + y * y;
    } while (r >= 1.0 || r == 0.0);
    // Pairs outside the unit circle were rejected, and r = 0 too, as it would give ln(0)/0. For x
    // = y = 0.5, r is 0.5 and the result 0.5 · 1.665 · 0.0001 ≈ 8.3e-5. The second Gaussian value
    // that y could give is not used, so each coordinate costs at least two draws.
    return x * 0.0001 * std::sqrt(-2.0 * std::log(r) / r);
}

} // namespace

// Subtracts each column's mean in place. Distances between rows do not depend on the shift, so
// neither similarities nor forces change apart from rounding; on the embedding it stops the layout
// from drifting away from the origin.
void zeroMean(double* x, int n, int d) {
    std::vector<double> mean(sz(d), 0.0);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            mean[sz(k)] += x[sz(i) * sz(d) + sz(k)];
        }
    }
    for (double& m : mean) {
        m /= static_cast<double>(n);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            x[sz(i) * sz(d) + sz(k)] -= mean[sz(k)];
        }
    }
}

// Dense variant: row a of the n × n output p receives the similarities of all points as seen from
// a, normalised per row. The matrix is not symmetric yet, because each point finds its own β;
// make_tsne() adds the two halves.
void computeGaussianPerplexity(const double* x, int n, int d, double* p, double perplexity) {
    const std::vector<double> dd = squared_distances(x, n, d);
    for_row_blocks(n, 16, [&](int begin, int end) {
        for (int a = begin; a < end; ++a) {
            double* row = p + sz(a) * sz(n);
            calibrate(dd.data() + sz(a) * sz(n), row, sz(n), perplexity, row + a);
        }
    });
}

// Sparse variant: every point gets exactly k slots, filled from its nearest neighbours in a
// vantage-point tree. The rows are fixed in size, so their starts are known beforehand and the
// workers can fill them independently. n·k must fit in 32 bits, the width of the row starts.
void computeGaussianPerplexity(const double* x, int n, int d, std::vector<std::uint32_t>& row_start,
                               std::vector<std::uint32_t>& col, std::vector<double>& val, double perplexity, int k,
                               EngineRandom& random) {
    if (static_cast<double>(k) < perplexity) {
        std::fprintf(stderr, "Perplexity should be lower than K!\n");
    }
    row_start.assign(sz(n) + 1, 0);
    col.assign(sz(n) * sz(k), 0);
    val.assign(sz(n) * sz(k), 0.0);
    for (int i = 0; i <= n; ++i) {
        row_start[sz(i)] = static_cast<std::uint32_t>(sz(i) * sz(k));
    }
    VpTree<std::uint32_t, euclidean_distance> tree(euclidean_distance{d, x});
    std::vector<std::uint32_t> ids(sz(n));
    std::iota(ids.begin(), ids.end(), 0u);
    // The tree is built on the calling thread and advances the run's generator, so this must stay
    // ahead of the random starting layout for a seed to keep its result.
    tree.create(ids, random);
    std::fprintf(stderr, "Building tree...\n");
    for (int i = 0; i < n; i += 10000) {
        std::fprintf(stderr, " - point %d of %d\n", i, n);
    }
    // Every point's search and calibration is its own: the rows come out the
    // same for any split over the worker pool.
    for_row_blocks(n, 64, [&](int begin, int end) {
        std::vector<std::uint32_t> found;
        std::vector<double> dist;
        std::vector<double> sq(sz(k));
        for (int i = begin; i < end; ++i) {
            // Asks for one more than k because the search also returns the query point, which is
            // dropped below.
            tree.search(static_cast<std::uint32_t>(i), k + 1, found, dist);
            // The first result is the point itself; a point with fewer than K
            // others leaves its remaining slots at column 0 with similarity 0.
            const std::size_t got = found.size() > 0 ? found.size() - 1 : 0;
            for (std::size_t m = 0; m < got; ++m) {
                // The tree returns plain distances, while calibrate() expects squared ones. Slot m
                // takes result m + 1, here and for the columns below, so that values and columns
                // stay paired.
                sq[m] = dist[m + 1] * dist[m + 1];
            }
            double* row = val.data() + sz(i) * sz(k);
            calibrate(sq.data(), row, got, perplexity, nullptr);
            for (std::size_t m = 0; m < got; ++m) {
                col[sz(i) * sz(k) + m] = found[m + 1];
            }
        }
    });
}

// Replaces the sparse matrix by (P + Pᵀ)/2, where an absent entry counts as 0. It finds each
// entry's counterpart, counts the new row lengths, then fills the rows. With entries (0,1) = 0.4,
// (1,0) = 0.2 and (2,0) = 0.6, the result holds 0.3 at (0,1), (1,0), (2,0) and (0,2). Entries
// without a counterpart are doubled, so the table can grow to twice its size.
void symmetrizeMatrix(std::vector<std::uint32_t>& row_start, std::vector<std::uint32_t>& col, std::vector<double>& val,
                      int n) {
    // Position of (j, i) in row j for every entry (i, j), or none: the
    // searches are each entry's own, so they run on the worker pool.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mirror(row_start[sz(n)], kNone);
    for_row_blocks(n, 256, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            for (std::uint32_t e = row_start[sz(i)]; e < row_start[sz(i) + 1]; ++e) {
                const std::uint32_t j = col[e];
                for (std::uint32_t f = row_start[j]; f < row_start[j + 1]; ++f) {
                    if (col[f] == static_cast<std::uint32_t>(i)) {
                        mirror[e] = f;
                        break;
                    }
                }
            }
        }
    });
    // An entry takes one place in its own row. Without a counterpart it needs a second one in the
    // row of its column; with one, the counterpart counts itself. The example above gives row
    // lengths 2, 1, 1.
    std::vector<std::uint32_t> counts(sz(n), 0);
    for (int i = 0; i < n; ++i) {
        for (std::uint32_t e = row_start[sz(i)]; e < row_start[sz(i) + 1]; ++e) {
            ++counts[sz(i)];
            if (mirror[e] == kNone) {
                ++counts[col[e]];
            }
        }
    }
    std::vector<std::uint32_t> new_start(sz(n) + 1, 0);
    for (int i = 0; i < n; ++i) {
        new_start[sz(i) + 1] = new_start[sz(i)] + counts[sz(i)];
    }
    const std::size_t total = new_start[sz(n)];
    std::vector<std::uint32_t> new_col(total, 0);
    std::vector<double> new_val(total, 0.0);
    // Number of places already filled in each new row. Rows receive entries from other rows as
    // well, so they are not filled one after the other and their columns need not be sorted.
    std::vector<std::uint32_t> offset(sz(n), 0);
    for (int i = 0; i < n; ++i) {
        const auto ui = static_cast<std::uint32_t>(i);
        for (std::uint32_t e = row_start[sz(i)]; e < row_start[sz(i) + 1]; ++e) {
            const std::uint32_t j = col[e];
            const std::size_t m = mirror[e];
            bool wrote = false;
            if (m != kNone) {
                // A mutual pair is met twice, once from each side. Only the side with the smaller
                // index writes, and it writes both places; otherwise the pair would appear twice.
                if (ui <= j) {
                    const double sum = val[e] + val[m];
                    new_col[new_start[sz(i)] + offset[sz(i)]] = j;
                    new_val[new_start[sz(i)] + offset[sz(i)]] = sum;
                    new_col[new_start[j] + offset[j]] = ui;
                    new_val[new_start[j] + offset[j]] = sum;
                    wrote = true;
                }
            } else {
                new_col[new_start[sz(i)] + offset[sz(i)]] = j;
                new_val[new_start[sz(i)] + offset[sz(i)]] = val[e];
                new_col[new_start[j] + offset[j]] = ui;
                new_val[new_start[j] + offset[j]] = val[e];
                wrote = true;
            }
            if (wrote) {
                ++offset[sz(i)];
                // An entry on the diagonal is its own counterpart and was written twice to the
                // same place, so its row advances by one only. Its doubled sum is put right by the
                // halving below.
                if (j != ui) {
                    ++offset[j];
                }
            }
        }
    }
    for (double& v : new_val) {
        v *= 0.5;
    }
    row_start = std::move(new_start);
    col = std::move(new_col);
    val = std::move(new_val);
}

// Prepares a run and returns its state, with no iteration done. `input` is overwritten by centring
// and scaling. The state keeps the `embedding` pointer without copying the values, so that buffer
// must hold n × no_dims values and outlive the run.
std::unique_ptr<TSNEState> make_tsne(double* input, int n_points, int in_dims, double* embedding, int no_dims,
                                     double perplexity, double theta, int seed, bool keep_embedding,
                                     const double* initial_embedding, bool use_initial_embedding, int max_iter,
                                     int stop_lying_iter, int mom_switch_iter) {
    if (no_dims != 2 && no_dims != 3) {
        throw std::invalid_argument("unsupported dimension");
    }
    // The run's own generator; a kept embedding draws only for the neighbour
    // tree, from the sequence of an unseeded generator.
    unsigned start_seed = 1;
    if (!keep_embedding) {
        if (seed < 0) {
            std::fprintf(stderr, "Using current time as random seed...\n");
            seed = static_cast<int>(std::time(nullptr));
        } else {
            std::fprintf(stderr, "Using random seed: %d\n", seed);
        }
        start_seed = static_cast<unsigned>(seed);
    }
    EngineRandom random(start_seed);
    const int n = n_points;
    // A violation ends the whole process, so callers must limit the perplexity first: 100 points
    // allow at most 33. The check also ensures that the 3 · perplexity neighbours used by the
    // sparse path exist.
    if (static_cast<double>(n - 1) < 3.0 * perplexity) {
        std::fprintf(stderr, "Perplexity too large for the number of data points!\n");
        std::exit(1);
    }
    std::fprintf(stderr, "Using no_dims = %d, perplexity = %f, and theta = %f\n", no_dims, perplexity, theta);
    std::fprintf(stderr, "Using max_iter = %d, stop_lying_iter = %d, mom_switch_iter = %d\n", max_iter, stop_lying_iter,
                 mom_switch_iter);

    auto st = std::make_unique<TSNEState>();
    st->n_points = n;
    st->embedding = embedding;
    st->no_dims = no_dims;
    st->theta = theta;
    st->max_iter = max_iter;
    st->stop_lying_iter = stop_lying_iter;
    st->mom_switch_iter = mom_switch_iter;
    const std::size_t coords = sz(n) * sz(no_dims);
    st->gradient.assign(coords, 0.0);
    st->velocity.assign(coords, 0.0);
    st->gains.assign(coords, 1.0);

    std::fprintf(stderr, "Computing input similarities...\n");
    const std::clock_t start = std::clock();
    zeroMean(input, n, in_dims);
    // One common factor brings the largest absolute value to 1. Scaling each column by itself
    // would change the relative distances between points; a common factor is absorbed by the β
    // search.
    double max_x = 0.0;
    const std::size_t entries = sz(n) * sz(in_dims);
    for (std::size_t i = 0; i < entries; ++i) {
        max_x = std::max(max_x, std::fabs(input[i]));
    }
    // Identical rows centre to all zeros: scaling by 1/0 would turn them into
    // NaN, so they stay zeros and every point gets the same similarities.
    if (max_x > 0.0) {
        const double inv = 1.0 / max_x;
        for (std::size_t i = 0; i < entries; ++i) {
            input[i] *= inv;
        }
    }
    // step_by() repeats this test on the stored theta to choose its engine, so theta must not
    // change during a run: only the similarities of the chosen mode are filled.
    const bool exact = theta == 0.0;
    if (exact) {
        std::fprintf(stderr, "Exact?");
        st->p_dense.assign(sz(n) * sz(n), 0.0);
        computeGaussianPerplexity(input, n, in_dims, st->p_dense.data(), perplexity);
        std::fprintf(stderr, "Symmetrizing...\n");
        for (int a = 0; a < n; ++a) {
            for (int b = a + 1; b < n; ++b) {
                // The sum is not halved, because the division by the total that follows removes
                // any common factor.
                const double s = st->p_dense[sz(a) * sz(n) + sz(b)] + st->p_dense[sz(b) * sz(n) + sz(a)];
                st->p_dense[sz(a) * sz(n) + sz(b)] = s;
                st->p_dense[sz(b) * sz(n) + sz(a)] = s;
            }
        }
        const double total = std::accumulate(st->p_dense.begin(), st->p_dense.end(), 0.0);
        scale_similarities(*st, 1.0 / total);
    } else {
        // Truncated to a whole number: perplexity 30 gives 90 neighbours, 10.5 gives 31.
        const int k = static_cast<int>(3.0 * perplexity);
        computeGaussianPerplexity(input, n, in_dims, st->p_row_start, st->p_col, st->p_val, perplexity, k, random);
        symmetrizeMatrix(st->p_row_start, st->p_col, st->p_val, n);
        const double total = std::accumulate(st->p_val.begin(), st->p_val.end(), 0.0);
        scale_similarities(*st, 1.0 / total);
    }
    const std::clock_t end = std::clock();
    // Comes after the normalisation, which would cancel it. The similarities now sum to 12 instead
    // of 1, strengthening attraction over repulsion so that groups can form early.
    scale_similarities(*st, kExaggeration);

    // Three possible starts: small random values, a copy of initial_embedding, or the values
    // already in the buffer when only keep_embedding is set. If both flags are set, the copy wins.
    if (!use_initial_embedding && !keep_embedding) {
        for (std::size_t i = 0; i < coords; ++i) {
            embedding[i] = gaussian_start(random);
        }
    } else if (use_initial_embedding) {
        std::copy(initial_embedding, initial_embedding + coords, embedding);
    }
    const float seconds = ticks_to_seconds(start, end);
    if (exact) {
        std::fprintf(stderr, "Input similarities computed in %4.2f seconds!\nLearning embedding...\n", seconds);
    } else {
        std::fprintf(stderr, "Input similarities computed in %4.2f seconds (sparsity = %f)!\nLearning embedding...\n",
                     seconds,
                     static_cast<double>(st->p_row_start[sz(n)]) / (static_cast<double>(n) * static_cast<double>(n)));
    }
    return st;
}

// Advances the run by at most n iterations and returns true once max_iter is reached. All progress
// is kept in the state, so five calls with 10 give the same layout as one with 50. Calling it on a
// finished run does no iteration and returns true again.
bool TSNEState::step_by(int n) {
    if (no_dims != 2 && no_dims != 3) {
        throw std::invalid_argument("unsupported dimension");
    }
    const bool exact = theta == 0.0;
    const std::size_t coords = sz(n_points) * sz(no_dims);
    std::clock_t start = std::clock();
    // Added in 64 bits so that a large n cannot overflow; the result is at most max_iter and fits
    // an int again.
    const int stop = static_cast<int>(std::min<long long>(max_iter, static_cast<long long>(iter) + n));
    for (; iter < stop; ++iter) {
        if (exact) {
            exact_gradient(*this, gradient.data());
        } else if (no_dims == 2) {
            bh_gradient<2>(*this, gradient.data());
        } else {
            bh_gradient<3>(*this, gradient.data());
        }
        // The comparison is strict, so iteration mom_switch_iter itself still uses 0.5.
        const double momentum = iter > mom_switch_iter ? 0.8 : 0.5;
        for (std::size_t i = 0; i < coords; ++i) {
            // Velocity runs against the gradient while a coordinate keeps descending, so differing
            // signs mean steady progress and raise the gain by 0.2; equal signs mean it overshot
            // and cut the gain by a fifth. From 1.0 that is 1.2 or 0.8. It must read the velocity
            // of the previous iteration, hence before the update below.
            gains[i] = sign(gradient[i]) != sign(velocity[i]) ? gains[i] + 0.2 : gains[i] * 0.8;
            if (gains[i] < 0.01) {
                gains[i] = 0.01;
            }
        }
        for (std::size_t i = 0; i < coords; ++i) {
            velocity[i] = momentum * velocity[i] - kLearningRate * gains[i] * gradient[i];
            embedding[i] += velocity[i];
        }
        zeroMean(embedding, n_points, no_dims);
        // Tested after the update, so iteration stop_lying_iter is the last with exaggerated
        // similarities. It relies on iter taking this value exactly once; a value outside 0 …
        // max_iter − 1 leaves the factor in place for the whole run.
        if (iter == stop_lying_iter) {
            scale_similarities(*this, 1.0 / kExaggeration);
        }
        // With max_iter 1000 this reports at 50, 100, … 950 and 999. The cost is taken after the
        // update and the possible rescaling above, so reports before stop_lying_iter contain the
        // factor 12 and are not comparable with later ones.
        if (iter > 0 && (iter % 50 == 0 || iter == max_iter - 1)) {
            const std::clock_t end = std::clock();
            const double cost = exact ? exact_cost(*this) : (no_dims == 2 ? bh_cost<2>(*this) : bh_cost<3>(*this));
            const float elapsed = ticks_to_seconds(start, end);
            total_time += elapsed;
            report_time += elapsed;
            std::fprintf(stderr, "Iteration %d: error is %f (50 iterations in %4.2f seconds)\n", iter, cost,
                         static_cast<double>(report_time));
            report_time = 0.0f;
            // The clock was read before the cost was computed and restarts after it, so the
            // reported times cover the iterations but not the cost evaluation.
            start = std::clock();
        }
    }
    // Saves the time since the last report, so that a report interval spread over several calls is
    // added up in report_time.
    const float elapsed = ticks_to_seconds(start, std::clock());
    total_time += elapsed;
    report_time += elapsed;
    if (iter >= max_iter) {
        std::fprintf(stderr, "Fitting performed in %4.2f seconds.\n", static_cast<double>(total_time));
        return true;
    }
    return false;
}

} // namespace tessik::bhtsne
