/*
 * Numeric helpers on doubles that keep no state between calls. Quantile sorts a private copy and
 * reads one or two ranks from it, while the other functions make a single elementwise pass over
 * the caller's data or a copy.
 */
#include "server/nimbalmath/vector_math.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace server::nimbalmath {

double Quantile(std::span<const double> v, double q) {
    if (v.empty()) {
        throw std::invalid_argument("Quantile of an empty vector");
    }
    // Every comparison with NaN is false, so the negated form refuses a NaN q too.
    if (!(q >= 0.0 && q <= 1.0)) {
        throw std::invalid_argument("Quantile outside [0, 1]");
    }
    std::vector<double> sorted(v.begin(), v.end());
    // A plain < is no strict weak order once NaN is present; NaN goes first.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        if (std::isnan(a)) {
            return !std::isnan(b);
        }
        if (std::isnan(b)) {
            return false;
        }
        return a < b;
    });
    const double pos = static_cast<double>(sorted.size() - 1) * q;
    const double f = std::floor(pos);
    const auto i = static_cast<std::size_t>(f);
    const double frac = pos - f;
    // {1, 2, 3, 4} at 0.5 gives pos 1.5, so 2 * 0.5 + 3 * 0.5 = 2.5. At q = 1 pos is the last
    // index, and returning here avoids reading past the end.
    if (frac == 0.0) {
        return sorted[i];
    }
    return sorted[i] * (1.0 - frac) + sorted[i + 1] * frac;
}

DenseVector VectorAddScalar(DenseVector& v, bool in_place, double s) {
    DenseVector copy;
    // The assignment yields copy itself, so target refers to it and v stays unchanged.
    DenseVector& target = in_place ? v : (copy = v);
    for (double& x : target) {
        x += s;
    }
    return in_place ? v : copy;
}

DenseVector VectorLog2(DenseVector& v, bool in_place) {
    DenseVector copy;
    DenseVector& target = in_place ? v : (copy = v);
    for (double& x : target) {
        x = std::log2(x);
    }
    return in_place ? v : copy;
}

void VectorLog1p(std::span<double> v) {
    for (double& x : v) {
        x = std::log1p(x);
    }
}

void VectorNaNToZero(std::span<double> v) {
    for (double& x : v) {
        if (std::isnan(x)) {
            x = 0.0;
        }
    }
}

} // namespace server::nimbalmath
