#include "tessik/cephes/beta.h"

#include "tessik/cephes/constants.h"
#include "tessik/cephes/gamma.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace tessik::cephes {
namespace {

using namespace detail;

// ln|B(a, b)| for a much larger than b, where lnGamma(a + b) - lnGamma(a)
// would lose all precision; `sign` receives the sign of Gamma(b).
double betaln_asymp(double a, double b, std::int32_t& sign) {
    double r = gammaln_sign(b, sign);
    r -= b * std::log(a);
    r += b * (1 - b) / (2 * a);
    r += b * (1 - b) * (1 - 2 * b) / (12 * a * a);
    r += -b * b * (1 - b) * (1 - b) / (12 * a * a * a);
    return r;
}

// The case of a non-positive integer n as one argument and y as the other:
// defined only when y is an integer and 1 - n - y > 0.
bool negint_reflection(std::int32_t n, double y, double& reflected, std::int32_t& m) {
    m = saturating_i32(y);
    reflected = (1.0 - static_cast<double>(n)) - y;
    return y == static_cast<double>(m) && reflected > 0;
}

// Shared special case of both functions. Returns true with `n` and `other`
// set when one argument is a non-positive integer in the 32-bit range, and
// true with `overflow` set when it is one outside that range.
bool nonpositive_integer(double a, double b, std::int32_t& n, double& other, bool& overflow) {
    overflow = false;
    if (a <= 0.0 && a == std::floor(a)) {
        if (equals_its_i32(a)) {
            n = saturating_i32(a);
            other = b;
        } else {
            overflow = true;
        }
        return true;
    }
    if (b <= 0.0 && b == std::floor(b)) {
        if (equals_its_i32(b)) {
            n = saturating_i32(b);
            other = a;
        } else {
            overflow = true;
        }
        return true;
    }
    return false;
}

// Gamma(a) Gamma(b) / Gamma(a + b) from the three gamma values, dividing the
// one closer in magnitude to Gamma(a + b) first; `y` is Gamma(a + b) != 0.
double gamma_ratio(double ga, double gb, double y) {
    if (std::fabs(std::fabs(ga) - std::fabs(y)) > std::fabs(std::fabs(gb) - std::fabs(y))) {
        return (gb / y) * ga;
    }
    return (ga / y) * gb;
}

} // namespace

double beta(double a, double b) {
    std::int32_t n = 0;
    double other = 0.0;
    bool overflow = false;
    if (nonpositive_integer(a, b, n, other, overflow)) {
        if (overflow) {
            return kInf;
        }
        double reflected = 0.0;
        std::int32_t m = 0;
        if (!negint_reflection(n, other, reflected, m)) {
            return kInf;
        }
        const double sign = (m % 2 == 0) ? 1.0 : -1.0;
        return sign * beta(reflected, other);
    }

    if (std::fabs(a) < std::fabs(b)) {
        std::swap(a, b);
    }
    if (std::fabs(a) > ASYMP * std::fabs(b) && a > ASYMP) {
        std::int32_t sign = 1;
        const double r = betaln_asymp(a, b, sign);
        return sign * std::exp(r);
    }

    double y = a + b;
    if (std::fabs(y) > MAXGAM || std::fabs(a) > MAXGAM || std::fabs(b) > MAXGAM) {
        std::int32_t sign = 1;
        std::int32_t s = 1;
        y = gammaln_sign(y, s);
        sign *= s;
        y = gammaln_sign(b, s) - y;
        sign *= s;
        y = gammaln_sign(a, s) + y;
        sign *= s;
        if (y > MAXLOG) {
            return sign * kInf;
        }
        return sign * std::exp(y);
    }

    y = gamma(y);
    const double ga = gamma(a);
    const double gb = gamma(b);
    if (y == 0.0) {
        return kInf;
    }
    return gamma_ratio(ga, gb, y);
}

double betaln(double a, double b) {
    std::int32_t n = 0;
    double other = 0.0;
    bool overflow = false;
    if (nonpositive_integer(a, b, n, other, overflow)) {
        if (overflow) {
            return kInf;
        }
        double reflected = 0.0;
        std::int32_t m = 0;
        if (!negint_reflection(n, other, reflected, m)) {
            return kInf;
        }
        return betaln(reflected, other);
    }

    if (std::fabs(a) < std::fabs(b)) {
        std::swap(a, b);
    }
    if (std::fabs(a) > ASYMP * std::fabs(b) && a > ASYMP) {
        std::int32_t sign = 1;
        return betaln_asymp(a, b, sign);
    }

    double y = a + b;
    if (std::fabs(y) > MAXGAM || std::fabs(a) > MAXGAM || std::fabs(b) > MAXGAM) {
        std::int32_t s = 1;
        y = gammaln_sign(y, s);
        y = gammaln_sign(b, s) - y;
        y = gammaln_sign(a, s) + y;
        return y;
    }

    y = gamma(y);
    const double ga = gamma(a);
    const double gb = gamma(b);
    if (y == 0.0) {
        return kInf;
    }
    return std::log(std::fabs(gamma_ratio(ga, gb, y)));
}

} // namespace tessik::cephes
