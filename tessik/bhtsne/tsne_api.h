#pragma once

// Flat interface of the t-SNE engine: three free functions over an opaque
// state handle with plain parameter types. The caller owns the state, the
// input and the embedding; calls on one state are never concurrent.

namespace tessik::bhtsne {

struct TSNEState;

/// Creates a run over the n_points × in_dims row-major `input` (centred and
/// scaled in place; not kept) that writes into the caller's n_points ×
/// no_dims `embedding` (kept until free_tsne()). `initial_embedding` is read
/// only here and only when `use_initial_embedding`. Asserts
/// "no_dims == 2 || no_dims == 3". Writes progress lines to standard error.
TSNEState* init_tsne(double* input, int n_points, int in_dims, double* embedding, int no_dims, double perplexity,
                     double theta, int seed, bool keep_embedding, const double* initial_embedding,
                     bool use_initial_embedding, int max_iter, int stop_lying_iter, int mom_switch_iter);

/// Runs at most n further iterations; true once the run has completed
/// max_iter iterations (that call prints the total fitting time; later calls
/// run nothing, print it again and return true).
bool step_tsne_by(TSNEState* state, int n);

/// Destroys the state and everything it allocated; null is ignored. Never
/// frees the input or the embedding.
void free_tsne(TSNEState* state);

} // namespace tessik::bhtsne
