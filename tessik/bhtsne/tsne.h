#pragma once

// The Barnes-Hut t-SNE engine as a resumable run: make_tsne() prepares (seed,
// checks, input normalisation, input similarities, early exaggeration, initial
// layout) and TSNEState::step_by() runs any number of gradient iterations.
// All loop state lives in the TSNEState, so splitting the iterations into
// steps does not change the result. Progress lines go to standard error.

#include "tessik/bhtsne/engine_random.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessik::bhtsne {

/// One run. Created only by make_tsne(); the caller owns it.
struct TSNEState {
    int n_points = 0;
    /// The caller's N × no_dims row-major output, updated in place; not owned.
    double* embedding = nullptr;
    int no_dims = 2;
    /// Barnes-Hut accuracy; exactly 0 selects the exact O(N²) algorithm.
    double theta = 0.5;
    int max_iter = 1000;
    /// Iteration at the end of which early exaggeration is removed.
    int stop_lying_iter = 250;
    /// Iteration at the end of which momentum goes from 0.5 to 0.8.
    int mom_switch_iter = 250;
    /// Iterations done so far: the number of the next one.
    int iter = 0;
    /// Seconds of iteration time so far (cost evaluations excluded).
    float total_time = 0.0f;
    /// Seconds of iteration time since the last progress line.
    float report_time = 0.0f;
    /// Exact mode: the N × N input similarities, row-major.
    std::vector<double> p_dense;
    /// Approximate mode: the compressed-row input similarities.
    std::vector<std::uint32_t> p_row_start;
    std::vector<std::uint32_t> p_col;
    std::vector<double> p_val;
    std::vector<double> gradient;
    std::vector<double> velocity;
    std::vector<double> gains;
    /// Scratch of the approximate mode: the normalisation sum's terms of each
    /// task of a wave of points, in the order the sum adds them.
    std::vector<std::vector<double>> q_terms;

    /// Runs iterations iter … min(max_iter, iter + n) − 1; true once iter has
    /// reached max_iter (and then also prints the total fitting time).
    /// Throws std::invalid_argument("unsupported dimension") for a state
    /// whose no_dims is neither 2 nor 3.
    bool step_by(int n);
};

/// Prepares a run over the n_points × in_dims row-major `input` (centred and
/// scaled in place) and writes the initial layout into `embedding` (kept by
/// the state; it must outlive it). A negative seed takes the calendar time.
/// Throws std::invalid_argument("unsupported dimension") unless no_dims is 2
/// or 3; ends the process with status 1 when 3·perplexity > n_points − 1.
std::unique_ptr<TSNEState> make_tsne(double* input, int n_points, int in_dims, double* embedding, int no_dims,
                                     double perplexity, double theta, int seed, bool keep_embedding,
                                     const double* initial_embedding, bool use_initial_embedding, int max_iter,
                                     int stop_lying_iter, int mom_switch_iter);

/// Subtracts from every column of the n × d row-major matrix its mean.
void zeroMean(double* x, int n, int d);

/// Dense input similarities: fills the n × d-point N × N row-major `p` with
/// each point's conditional similarities at the given perplexity.
void computeGaussianPerplexity(const double* x, int n, int d, double* p, double perplexity);

/// Sparse input similarities over each point's k nearest neighbours
/// (vantage-point tree, drawing from `random`): compressed rows of k entries.
void computeGaussianPerplexity(const double* x, int n, int d, std::vector<std::uint32_t>& row_start,
                               std::vector<std::uint32_t>& col, std::vector<double>& val, double perplexity, int k,
                               EngineRandom& random);

/// Replaces the compressed-row P of n rows by (P + Pᵀ) / 2.
void symmetrizeMatrix(std::vector<std::uint32_t>& row_start, std::vector<std::uint32_t>& col, std::vector<double>& val,
                      int n);

} // namespace tessik::bhtsne
