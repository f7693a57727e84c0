#pragma once

// The dense decompositions of the randomised SVD, done by LAPACK: the
// orthonormal factor of a thin QR decomposition and the thin
// divide-and-conquer singular value decomposition.

#include "kompa/dense_view.h"

#include <Eigen/Core>

namespace tessik::pca {

/// The orthonormal factor Q (rows x min(rows, cols)) of the QR decomposition
/// of `a` (dgeqrf, then dorgqr).
/// @throws QueryError with LAPACK's report when a routine fails.
kompa::ColMatrix thin_q(kompa::ColMatrix a);

/// a = u·diag(s)·vt with u (rows x r), s (r values, non-increasing) and vt
/// (r x cols), r = min(rows, cols).
struct ThinSvd {
    kompa::ColMatrix u;
    Eigen::VectorXd s;
    kompa::ColMatrix vt;
};

/// The thin singular value decomposition of `a` by divide and conquer
/// (dgesdd with jobz 'S').
/// @throws QueryError with LAPACK's report when it fails (no convergence,
///         or a not-a-number in the input).
ThinSvd thin_svd(kompa::ColMatrix a);

} // namespace tessik::pca
