/*
 * Turns the weighted graph into a shuffled edge list with sampling periods, then moves the
 * embedding by stochastic gradient steps, one epoch per call. In an epoch each due edge pulls its
 * two ends together and then pushes its head away from randomly drawn rows. Positions change in
 * place, so later edges see earlier moves, and the results depend on edge order and on the order
 * of random draws. The state carries the epoch counter, the step size and the per-edge schedules
 * from one call to the next.
 */
#include "tessik/umap/optimize.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessik::umap {

namespace {

double clip(double v) { return v > 4.0 ? 4.0 : (v < -4.0 ? -4.0 : v); }

} // namespace

EdgeList make_edges(SparseMat& graph, std::uint64_t n_epochs, core::ChaCha20& rng) {
    double* values = graph.valuePtr();
    const auto stored = static_cast<std::size_t>(graph.nonZeros());
    double w_max = 0.0;
    for (std::size_t e = 0; e < stored; ++e) {
        w_max = std::max(w_max, values[e]);
    }
    // An edge below this would be due less than once in the whole run. With w_max 0.8 and 200
    // epochs the limit is 0.004.
    const double floor = w_max / static_cast<double>(n_epochs);
    for (std::size_t e = 0; e < stored; ++e) {
        if (values[e] < floor) {
            // The entry is zeroed but stays stored, so the sparsity pattern is unchanged and
            // spectral_layout still counts it in the degree.
            values[e] = 0.0;
        }
    }
    EdgeList edges;
    std::vector<double> weight;
    for (Eigen::Index r = 0; r < graph.outerSize(); ++r) {
        for (SparseMat::InnerIterator it(graph, r); it; ++it) {
            if (it.value() != 0.0) {
                edges.head.push_back(static_cast<std::uint64_t>(it.col()));
                edges.tail.push_back(static_cast<std::uint64_t>(r));
                weight.push_back(it.value());
            }
        }
    }
    const std::size_t m = weight.size();
    // Fisher–Yates shuffle from the end; the three arrays swap together so an edge keeps its
    // weight. With fewer than two edges nothing is drawn.
    for (std::size_t i = m > 1 ? m - 1 : 0; i >= 1; --i) {
        const auto j = static_cast<std::size_t>(rng.uniform_u64(static_cast<std::uint64_t>(i) + 1));
        std::swap(edges.head[i], edges.head[j]);
        std::swap(edges.tail[i], edges.tail[j]);
        std::swap(weight[i], weight[j]);
    }
    double top = 0.0;
    for (double w : weight) {
        top = std::max(top, w);
    }
    const auto epochs = static_cast<double>(n_epochs);
    edges.epochs_per_sample.resize(m);
    for (std::size_t e = 0; e < m; ++e) {
        // The period works out as top / weight: for weight 0.2, top 0.8 and 200 epochs, s is 50
        // and the edge is due every 4 epochs.
        const double s = weight[e] / top * epochs;
        edges.epochs_per_sample[e] = s > 0.0 ? epochs / s : -1.0;
    }
    return edges;
}

namespace {

/// One epoch with the embedding dimension fixed at compile time (Dims_ > 0)
/// or read from the state (Dims_ == 0).
template <int Dims_>
void epoch_body(State& st, core::ChaCha20& rng) {
    const double n = static_cast<double>(st.n);
    const std::size_t dim = Dims_ > 0 ? static_cast<std::size_t>(Dims_) : st.dim;
    const std::uint64_t rows = st.embedding.size() / dim;
    const double a = st.a;
    const double b = st.b;
    const double alpha = st.alpha;
    const double two_ab = 2.0 * a * b;
    const double two_gamma_b = 2.0 * st.gamma * b;
    double* emb = st.embedding.data();
    const std::size_t m = st.edge_head.size();
    for (std::size_t e = 0; e < m; ++e) {
        // An edge is due once the epoch reaches its mark. A mark of 2.5 with period 2.5 fires at
        // epochs 3, 5, 8 and 10.
        if (st.next_sample_epoch[e] > n) {
            continue;
        }
        const std::uint64_t j = st.edge_head[e];
        double* c = emb + j * dim;
        double* o = emb + st.edge_tail[e] * dim;
        double d2 = 0.0;
        for (std::size_t d = 0; d < dim; ++d) {
            const double t = c[d] - o[d];
            d2 += t * t;
        }
        double g = 0.0;
        // Coincident ends keep g at 0, which avoids dividing by zero and leaves them in place.
        if (d2 > 0.0) {
            // (d²)^(b−1) as (d²)^b / d²: one power per positive sample.
            const double pow_b = std::pow(d2, b);
            g = -two_ab * (pow_b / d2) / (a * pow_b + 1.0);
        }
        for (std::size_t d = 0; d < dim; ++d) {
            // g is negative, so delta points from head to tail; both ends move by the same clipped
            // amount in opposite directions.
            const double delta = clip(g * (c[d] - o[d]));
            c[d] += delta * alpha;
            o[d] -= delta * alpha;
        }
        st.next_sample_epoch[e] += st.epochs_per_sample[e];

        // Counts the negative-sampling periods since the edge's mark; the whole part is the number
        // of draws. Epoch 10, mark 4 and period 0.8 give 7.5, hence 7 draws. A negative q gives
        // none.
        const double q = (n - st.next_negative_sample_epoch[e]) / st.epochs_per_negative_sample[e];
        const auto samples = static_cast<std::int64_t>(std::floor(q));
        // Each sample's row is drawn one sample ahead and prefetched; the
        // draws happen in the same order as drawing each when it is used.
        std::uint64_t k = samples > 0 ? rng.uniform_u64(rows) : 0;
        for (std::int64_t s = 0; s < samples; ++s) {
            const std::uint64_t current = k;
            if (s + 1 < samples) {
                k = rng.uniform_u64(rows);
                __builtin_prefetch(emb + k * dim);
            }
            // The head cannot repel itself. The skipped draw still counts as one of the samples.
            if (current == j) {
                continue;
            }
            const double* other = emb + current * dim;
            double nd2 = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double t = c[d] - other[d];
                nd2 += t * t;
            }
            // The 0.001 keeps the force finite for very close points. Coincident points have no
            // direction, so h = 0 selects a fixed push of 4·alpha on each coordinate.
            const double h = nd2 > 0.0 ? two_gamma_b / ((nd2 + 0.001) * (a * std::pow(nd2, b) + 1.0)) : 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                c[d] += (h > 0.0 ? clip(h * (c[d] - other[d])) : 4.0) * alpha;
            }
        }
        st.next_negative_sample_epoch[e] += q * st.epochs_per_negative_sample[e];
    }
}

} // namespace

void run_epoch(State& st, core::ChaCha20& rng) {
    if (st.n >= st.n_epochs) {
        return;
    }
    // Fixing the common dimensions 2 and 3 at compile time lets the compiler unroll the coordinate
    // loops.
    switch (st.dim) {
    case 2: epoch_body<2>(st, rng); break;
    case 3: epoch_body<3>(st, rng); break;
    default: epoch_body<0>(st, rng); break;
    }
    // Uses n before the increment, so the new step size applies to the next epoch: with 200
    // epochs, epoch 50 leaves 0.75 of the initial value for epoch 51.
    st.alpha = st.initial_alpha * (1.0 - static_cast<double>(st.n) / static_cast<double>(st.n_epochs));
    st.n += 1;
}

} // namespace tessik::umap
