/*
 * Fits the two parameters of the curve 1 / (1 + a·x^(2b)) to a target that is flat up to a minimum
 * distance and then decays exponentially. fit_ab samples the target, hands it to a Minimizer and
 * logs the outcome. The Minimizer runs a damped least-squares (Levenberg-Marquardt) loop: each
 * step solves a small linear system by LU decomposition, and is kept or dropped by comparing the
 * real drop in chi2 with the predicted one. Its constructor prepares the state that minimize()
 * then updates in place, so the results are read from its fields afterwards.
 */
#include "tessik/umap/curve_fit.h"

#include "tessik/core/log.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace tessik::umap {

namespace {

constexpr const char* kTarget = "umap::curve_fit";

} // namespace

// Evaluates the model at each x with p = (a, b). At x = 0 and positive b the value is 1; for p =
// (2, 1) and x = 1 it is 1/3.
Eigen::VectorXd curve(const Eigen::Vector2d& p, const Eigen::VectorXd& x) {
    Eigen::VectorXd f(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        f[i] = 1.0 / (1.0 + p[0] * std::pow(x[i], 2.0 * p[1]));
    }
    return f;
}

double chi2(const Eigen::VectorXd& y, const Eigen::VectorXd& f, const Eigen::VectorXd& sigma) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // A sigma of length one applies to all points; otherwise it needs one entry per point.
        const double s = sigma.size() == 1 ? sigma[0] : sigma[i];
        const double r = (y[i] - f[i]) / s;
        sum += r * r;
    }
    return sum;
}

// Builds the Jacobian by forward differences, one column per free parameter in mask order. The
// caller passes f = func(p), which saves evaluating the base point again. A mask of {false, true}
// gives a single column, for p[1].
Eigen::MatrixXd parameter_gradient(const Func1D& func, const Eigen::Vector2d& p, const std::vector<bool>& mask,
                                   const Eigen::VectorXd& f) {
    Eigen::Index free = 0;
    for (bool m : mask) {
        free += m ? 1 : 0;
    }
    Eigen::MatrixXd jac(f.size(), free);
    Eigen::Index col = 0;
    for (std::size_t c = 0; c < mask.size(); ++c) {
        if (!mask[c]) {
            continue;
        }
        // 2^-26 is the square root of the double epsilon, the usual compromise between truncation
        // and rounding error in a forward difference. Scaling by |p| keeps the step relative; a
        // zero parameter needs the absolute step, or the quotient would divide by zero.
        double d = std::fabs(p[static_cast<Eigen::Index>(c)]) * 0x1.0p-26;
        if (d == 0.0) {
            d = 0x1.0p-26;
        }
        Eigen::Vector2d shifted = p;
        shifted[static_cast<Eigen::Index>(c)] += d;
        jac.col(col++) = (func(shifted) - f) / d;
    }
    return jac;
}

LuDecomposition lu_decomp(const Eigen::MatrixXd& a) {
    if (a.rows() != a.cols()) {
        throw std::invalid_argument("Tried LU decomposition with a non-square matrix.");
    }
    const Eigen::Index n = a.rows();
    LuDecomposition out;
    out.p = Eigen::MatrixXd::Identity(n, n);
    for (Eigen::Index c = 0; c < n; ++c) {
        Eigen::Index best = c;
        for (Eigen::Index r = c + 1; r < n; ++r) {
            if (std::fabs(a(r, c)) > std::fabs(a(best, c))) {
                best = r;
            }
        }
        if (best != c) {
            out.p.row(c).swap(out.p.row(best));
        }
    }
    // The factors satisfy p·a = l·u, so solve() must apply the same permutation to its right-hand
    // side.
    const Eigen::MatrixXd b = out.p * a;
    out.l = Eigen::MatrixXd::Identity(n, n);
    out.u = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        // Column j of u comes first, because the entries of l below the diagonal are divided by
        // u(j, j). Both sums use only entries already computed.
        for (Eigen::Index i = 0; i <= j; ++i) {
            double s = 0.0;
            for (Eigen::Index m = 0; m < i; ++m) {
                s += out.u(m, j) * out.l(i, m);
            }
            out.u(i, j) = b(i, j) - s;
        }
        for (Eigen::Index i = j + 1; i < n; ++i) {
            double s = 0.0;
            for (Eigen::Index m = 0; m < j; ++m) {
                s += out.u(m, j) * out.l(i, m);
            }
            out.l(i, j) = (b(i, j) - s) / out.u(j, j);
        }
    }
    return out;
}

// Solves a·h = g in two sweeps: forward through l, whose unit diagonal needs no division, then
// backward through u.
Eigen::VectorXd LuDecomposition::solve(const Eigen::VectorXd& g) const {
    const Eigen::Index n = g.size();
    Eigen::VectorXd v = p * g;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index m = 0; m < i; ++m) {
            v[i] -= l(i, m) * v[m];
        }
    }
    Eigen::VectorXd h(n);
    for (Eigen::Index i = n - 1; i >= 0; --i) {
        double s = v[i];
        for (Eigen::Index m = i + 1; m < n; ++m) {
            s -= u(i, m) * h[m];
        }
        h[i] = s / u(i, i);
    }
    return h;
}

// Evaluates the model, Jacobian and chi2 at the starting point, so minimize() can begin with a
// consistent state. There must be more data points than free parameters, since reduced_chi2
// divides by their difference.
Minimizer::Minimizer(const Func1D& func_, const Eigen::VectorXd& y_, const Eigen::VectorXd& sigma_,
                     const std::vector<bool>& mask_)
    : func(func_), y(y_), sigma(sigma_), mask(mask_), p(func_.p0) {
    n_free = 0;
    for (bool m : mask) {
        n_free += m ? 1 : 0;
    }
    w.resize(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double s = sigma.size() == 1 ? sigma[0] : sigma[i];
        w[i] = 1.0 / (s * s);
    }
    f = func(p);
    j = parameter_gradient(func, p, mask, f);
    covariance = Eigen::MatrixXd::Zero(n_free, n_free);
    // Two free parameters allow 20 iterations, counting rejected steps too.
    max_iterations = 10 * n_free;
    chi2 = umap::chi2(y, f, sigma);
    dof = static_cast<double>(y.size() - n_free);
    reduced_chi2 = chi2 / dof;
}

// Repeats damped steps until a tolerance or the iteration limit is met, then derives the
// covariance and parameter errors. The tolerances are tested only after an accepted step; a
// rejected one can end the loop only through the limit.
void Minimizer::minimize() {
    int iteration = 0;
    Eigen::MatrixXd h_last;
    for (;;) {
        const Eigen::VectorXd residual = y - f;
        const Eigen::VectorXd g = j.transpose() * w.asDiagonal() * residual;
        const Eigen::MatrixXd hess = j.transpose() * w.asDiagonal() * j;
        // Kept without damping, because the covariance after the loop is the inverse of this
        // matrix.
        h_last = hess;
        Eigen::MatrixXd damped = hess;
        // Damping scales each diagonal entry by 1 + lambda: a large lambda gives short, cautious
        // steps, a small one approaches Gauss-Newton.
        for (Eigen::Index i = 0; i < hess.rows(); ++i) {
            damped(i, i) += lambda * hess(i, i);
        }
        const Eigen::VectorXd h = lu_decomp(damped).solve(g);
        // h holds only the free parameters; spreading it over delta leaves masked ones at zero
        // change.
        Eigen::Vector2d delta = Eigen::Vector2d::Zero();
        Eigen::Index fi = 0;
        for (std::size_t c = 0; c < mask.size(); ++c) {
            if (mask[c]) {
                delta[static_cast<Eigen::Index>(c)] = h[fi++];
            }
        }
        // The drop in chi2 that the linearised model predicts for this step. A rho near 1
        // therefore means that the model described the step well.
        double q = h.dot(g);
        for (Eigen::Index i = 0; i < h.size(); ++i) {
            q += lambda * hess(i, i) * h[i] * h[i];
        }
        double gmax = 0.0;
        for (Eigen::Index i = 0; i < g.size(); ++i) {
            gmax = std::fmax(gmax, std::fabs(g[i]));
        }
        double rmax = 0.0;
        for (Eigen::Index i = 0; i < 2; ++i) {
            rmax = std::fmax(rmax, std::fabs(delta[i] / p[i])); // fmax ignores a NaN ratio
        }
        const Eigen::Vector2d p_try = p + delta;
        const Eigen::VectorXd f_try = func(p_try);
        const double chi2_try = umap::chi2(y, f_try, sigma);
        const double red_try = chi2_try / dof;
        ++iteration;
        log::info(kTarget, fmt::format(">>>>iterations {}", iteration));
        const double rho = (chi2 - chi2_try) / q;
        // A NaN rho fails this comparison, so such a step is rejected and p, f and chi2 stay as
        // they were.
        if (rho > acceptance) {
            lambda = std::fmax(lambda / damping_down, 1e-7);
            if (iteration % 2 == 0 || n_free == 0) {
                j = parameter_gradient(func, p_try, mask, f_try);
                evaluations += n_free;
            } else {
                // Broyden's rank-one update corrects j without new model evaluations, so that j·h
                // equals f_try - f. It needs the old f and must run before f is overwritten below.
                const Eigen::VectorXd change = f_try - f - j * h;
                j += change * h.transpose() / h.dot(h);
            }
            p = p_try;
            f = f_try;
            chi2 = chi2_try;
            reduced_chi2 = red_try;
            if (gmax < gradient_tolerance) {
                convergence = "Gradient converged";
                break;
            }
            if (rmax < parameter_tolerance) {
                convergence = "Parameters converged";
                break;
            }
            if (red_try < chi2_tolerance) {
                convergence = "Chi2 converged";
                break;
            }
            if (iteration >= max_iterations) {
                convergence = "Reached max. number of iterations";
                break;
            }
        } else {
            lambda = std::fmin(lambda * damping_up, 1e7);
            // Replaces any rank-one approximation with fresh differences at the unchanged p before
            // the retry with stronger damping.
            j = parameter_gradient(func, p, mask, f);
            if (iteration >= max_iterations) {
                convergence = "Reached max. number of iterations";
                break;
            }
        }
    }
    const LuDecomposition lu = lu_decomp(h_last);
    covariance = Eigen::MatrixXd(h_last.rows(), h_last.cols());
    // Solving for each unit vector yields the inverse column by column.
    for (Eigen::Index c = 0; c < h_last.cols(); ++c) {
        covariance.col(c) = lu.solve(Eigen::VectorXd::Unit(h_last.rows(), c));
    }
    Eigen::Index fi = 0;
    for (std::size_t c = 0; c < mask.size(); ++c) {
        if (mask[c]) {
            errors[static_cast<Eigen::Index>(c)] = std::sqrt(reduced_chi2 * covariance(fi, fi));
            ++fi;
        }
    }
}

// Returns the fitted (a, b). spread must be positive, as it sets the grid step and divides the
// exponent. With spread = 1 and min_dist = 0.1 the grid has 300 points from 0 to 2.99, and the
// target at x = 1.1 is exp(-1), about 0.368.
Eigen::Vector2d fit_ab(double spread, double min_dist) {
    const double h = spread / 100.0;
    const auto points = static_cast<Eigen::Index>(std::ceil((3.0 * spread) / h));
    Eigen::VectorXd x(points);
    Eigen::VectorXd y(points);
    for (Eigen::Index i = 0; i < points; ++i) {
        x[i] = static_cast<double>(i) * h;
        y[i] = x[i] < min_dist ? 1.0 : std::exp(-(x[i] - min_dist) / spread);
    }
    const Eigen::VectorXd sigma = Eigen::VectorXd::Ones(points);
    const std::vector<bool> mask{true, true};
    const Eigen::Vector2d p0(2.0, 1.0);
    const Func1D func{p0, x};
    Minimizer fit(func, y, sigma, mask);
    fit.minimize();

    const double mean = y.mean();
    // R2 compares the remaining squared error with the spread of the target around its mean; 1
    // would be a perfect fit.
    const double r2 = 1.0 - (y - fit.f).squaredNorm() / (y.array() - mean).square().sum();
    log::info(kTarget, fmt::format("\t #Chi2:\t{:.6f}", fit.chi2));
    log::info(kTarget, fmt::format("\t #Red. Chi2:\t{:.6f}", fit.reduced_chi2));
    log::info(kTarget, fmt::format("\t #R2:\t{:.6f}", r2));
    log::info(kTarget, fmt::format("\t #Func. Evaluations:\t{}", fit.evaluations));
    log::info(kTarget, fmt::format("\t #Converged by:\t{}", fit.convergence));
    log::info(kTarget, "---- Parameters ----");
    for (Eigen::Index i = 0; i < 2; ++i) {
        if (mask[static_cast<std::size_t>(i)]) {
            log::info(kTarget, fmt::format("{:.8f} +/- {:.8f} ({:.2f} %)\t(init: {})", fit.p[i], fit.errors[i],
                                           std::fabs(fit.errors[i] / fit.p[i]) * 100.0, p0[i]));
        } else {
            log::info(kTarget, fmt::format("{:.8f}", fit.p[i]));
        }
    }
    return fit.p;
}

} // namespace tessik::umap
