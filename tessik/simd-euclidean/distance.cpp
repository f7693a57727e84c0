/*
 * Computes Euclidean and Pearson correlation distances between two equal-length slices of doubles.
 * The Euclidean forms share one lane-based summation and differ only in the final root. The
 * Pearson form makes one pass for the means and a second for the centred sums, and its search form
 * takes the root of that result. No state is kept between calls.
 */
#include "tessik/simd-euclidean/distance.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace tessik::simd_euclidean {

namespace {

/// Sums (x_i − y_i)² in `Lanes_` independent accumulators, so the compiler
/// keeps them in one vector register, then adds the tail one by one.
template <std::size_t Lanes_>
double lane_sum(const double* x, const double* y, std::size_t n) {
    double acc[Lanes_] = {};
    std::size_t i = 0;
    for (; i + Lanes_ <= n; i += Lanes_) {
        for (std::size_t l = 0; l < Lanes_; ++l) {
            const double d = x[i + l] - y[i + l];
            acc[l] += d * d;
        }
    }
    double sum = 0.0;
    for (std::size_t l = 0; l < Lanes_; ++l) {
        sum += acc[l];
    }
    // Picks up where the block loop stopped: with n = 15 and two lanes, seven blocks cover indices
    // 0 to 13 and only index 14 is added here.
    for (; i < n; ++i) {
        const double d = x[i] - y[i];
        sum += d * d;
    }
    return sum;
}

} // namespace

double squared_euclidean(std::span<const double> x, std::span<const double> y) {
    assert(x.size() == y.size());
    const std::size_t n = x.size();
    if (n >= 16) {
        return lane_sum<4>(x.data(), y.data(), n);
    }
    return lane_sum<2>(x.data(), y.data(), n);
}

double euclidean(std::span<const double> x, std::span<const double> y) { return std::sqrt(squared_euclidean(x, y)); }

double pearson(std::span<const double> x, std::span<const double> y) {
    assert(x.size() == y.size());
    const std::size_t n = x.size();
    // Returning early keeps the means below from dividing by zero.
    if (n == 0) {
        return 0.0;
    }
    double mx = 0.0;
    double my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx;
        const double dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // Has to come before the s_xy test: two constant slices also have s_xy = 0 and would otherwise
    // give 1 instead of 0.
    if (sxx == 0.0 && syy == 0.0) {
        return 0.0;
    }
    if (sxy == 0.0) {
        return 1.0;
    }
    // fmax turns a NaN (one constant slice: 0/0 in the quotient) into 0.
    return std::fmax(1.0 - sxy / std::sqrt(sxx * syy), 0.0);
}

double pearson_search(std::span<const double> x, std::span<const double> y) { return std::sqrt(pearson(x, y)); }

} // namespace tessik::simd_euclidean
