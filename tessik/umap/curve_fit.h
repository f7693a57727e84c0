#pragma once

// The fit of the UMAP curve 1 / (1 + a·x^(2b)) to the target membership
// curve of spread and min_dist: weighted least squares on a fixed grid by a
// Levenberg–Marquardt minimiser with a forward-difference Jacobian refreshed
// on even iterations and Broyden updates on odd ones.

#include <Eigen/Core>

#include <string>
#include <vector>

namespace tessik::umap {

/// The model values 1 / (1 + p₀·x^(2·p₁)) at every x.
Eigen::VectorXd curve(const Eigen::Vector2d& p, const Eigen::VectorXd& x);

/// Σ ((y_i − f_i)/σ_i)²; a σ of length 1 applies to every point.
double chi2(const Eigen::VectorXd& y, const Eigen::VectorXd& f, const Eigen::VectorXd& sigma);

/// The model function with references to its start parameters and its grid.
struct Func1D {
    const Eigen::Vector2d& p0;
    const Eigen::VectorXd& x;
    Eigen::VectorXd operator()(const Eigen::Vector2d& p) const { return curve(p, x); }
};

/// Forward-difference Jacobian (rows: grid points, columns: free
/// parameters) at p with the model values f there.
Eigen::MatrixXd parameter_gradient(const Func1D& func, const Eigen::Vector2d& p, const std::vector<bool>& mask,
                                   const Eigen::VectorXd& f);

/// P·A = L·U with pivot rows chosen on the unchanged A.
struct LuDecomposition {
    Eigen::MatrixXd l;
    Eigen::MatrixXd u;
    Eigen::MatrixXd p;

    /// The solution h of A·h = g.
    Eigen::VectorXd solve(const Eigen::VectorXd& g) const;
};

/// Throws std::invalid_argument("Tried LU decomposition with a non-square
/// matrix.") for a non-square A.
LuDecomposition lu_decomp(const Eigen::MatrixXd& a);

/// The Levenberg–Marquardt minimiser and its final report values.
struct Minimizer {
    const Func1D& func;
    const Eigen::VectorXd& y;
    const Eigen::VectorXd& sigma;
    const std::vector<bool>& mask;
    Eigen::VectorXd w;
    Eigen::Vector2d p;
    Eigen::VectorXd f;
    Eigen::MatrixXd j;
    Eigen::MatrixXd covariance;
    Eigen::Vector2d errors = Eigen::Vector2d::Zero();
    double lambda = 1.0;
    int evaluations = 0;
    int max_iterations = 20;
    int n_free = 2;
    double chi2 = 0.0;
    double dof = 0.0;
    double reduced_chi2 = 0.0;
    std::string convergence;
    double gradient_tolerance = 1e-5;
    double parameter_tolerance = 1e-5;
    double chi2_tolerance = 1e-5;
    double acceptance = 1e-3;
    double damping_up = 11.0;
    double damping_down = 9.0;

    Minimizer(const Func1D& func, const Eigen::VectorXd& y, const Eigen::VectorXd& sigma,
              const std::vector<bool>& mask);

    /// Iterates until a stop test holds, then fills the covariance and errors.
    void minimize();
};

/// The fitted (a, b) for `spread` and `min_dist`, with the fit's report
/// logged at Info (target "umap::curve_fit"). spread must be a positive
/// finite number (the caller checks).
Eigen::Vector2d fit_ab(double spread, double min_dist);

} // namespace tessik::umap
