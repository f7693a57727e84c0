/*
 * Adapts the engine's unique_ptr interface to plain functions over a raw handle. init_tsne gives
 * up ownership with release(), so each handle has to reach free_tsne once, after its last step.
 */
#include "tessik/bhtsne/tsne_api.h"

#include "tessik/bhtsne/tsne.h"

#include <cassert>

namespace tessik::bhtsne {

TSNEState* init_tsne(double* input, int n_points, int in_dims, double* embedding, int no_dims, double perplexity,
                     double theta, int seed, bool keep_embedding, const double* initial_embedding,
                     bool use_initial_embedding, int max_iter, int stop_lying_iter, int mom_switch_iter) {
    // With NDEBUG the assert disappears, and make_tsne's own check throws std::invalid_argument
    // instead.
    assert(no_dims == 2 || no_dims == 3);
    return make_tsne(input, n_points, in_dims, embedding, no_dims, perplexity, theta, seed, keep_embedding,
                     initial_embedding, use_initial_embedding, max_iter, stop_lying_iter, mom_switch_iter)
        .release();
}

bool step_tsne_by(TSNEState* state, int n) { return state->step_by(n); }

void free_tsne(TSNEState* state) { delete state; }

} // namespace tessik::bhtsne
