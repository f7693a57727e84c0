/*
 * Wraps LAPACK's column-major routines for a thin orthonormal factor and a thin singular value
 * decomposition. Both functions take their matrix by value because LAPACK overwrites it, return
 * early when a dimension is 0, and turn a non-zero info into a QueryError.
 */
#include "tessik/pca/dense_lapack.h"

#include "tessik/core/error.h"

#include <lapacke.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessik::pca {

namespace {

// A negative info names the offending argument by position: -4 is reported as argument 4. A
// positive one gets an explanation only for dgesdd, where it means no convergence.
[[noreturn]] void lapack_failed(const char* routine, lapack_int info) {
    std::string what = std::string(routine) + " failed with info " + std::to_string(info);
    if (info < 0) {
        what += " (argument " + std::to_string(-info) + " had an illegal value)";
    } else if (std::string(routine) == "LAPACKE_dgesdd") {
        what += " (the singular value decomposition did not converge)";
    }
    throw QueryError(what);
}

} // namespace

kompa::ColMatrix thin_q(kompa::ColMatrix a) {
    const auto rows = static_cast<lapack_int>(a.rows());
    const auto cols = static_cast<lapack_int>(a.cols());
    const lapack_int k = std::min(rows, cols);
    if (k == 0) {
        return kompa::ColMatrix(a.rows(), 0);
    }
    std::vector<double> tau(static_cast<std::size_t>(k));
    lapack_int info = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, rows, cols, a.data(), rows, tau.data());
    if (info != 0) {
        lapack_failed("LAPACKE_dgeqrf", info);
    }
    // dorgqr builds Q in the first k columns of the factored array.
    info = LAPACKE_dorgqr(LAPACK_COL_MAJOR, rows, k, k, a.data(), rows, tau.data());
    if (info != 0) {
        lapack_failed("LAPACKE_dorgqr", info);
    }
    // Only the first k columns hold Q; a 3 x 5 input shrinks to 3 x 3, while a tall input keeps
    // its shape.
    a.conservativeResize(Eigen::NoChange, k);
    return a;
}

ThinSvd thin_svd(kompa::ColMatrix a) {
    const auto rows = static_cast<lapack_int>(a.rows());
    const auto cols = static_cast<lapack_int>(a.cols());
    const lapack_int r = std::min(rows, cols);
    ThinSvd out{kompa::ColMatrix(rows, r), Eigen::VectorXd(r), kompa::ColMatrix(r, cols)};
    if (r == 0) {
        return out;
    }
    // Job 'S' computes just the first r singular vectors on each side, which is why vt has r rows
    // and leading dimension r.
    const lapack_int info = LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', rows, cols, a.data(), rows, out.s.data(),
                                           out.u.data(), rows, out.vt.data(), r);
    if (info != 0) {
        lapack_failed("LAPACKE_dgesdd", info);
    }
    return out;
}

} // namespace tessik::pca
