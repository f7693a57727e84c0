/*
 * Evaluates Gamma and ln|Gamma| in double precision, choosing the method by the size of the
 * argument. Large positive arguments go to Stirling's formula, large negative ones are reflected
 * onto their positive counterpart, and the rest are shifted into [2, 3), where a rational
 * approximation holds, while a running product records the shifts. gamma relies on stirf beyond 33
 * on either side; gammaln_sign has its own Stirling series and calls itself once to reflect. No
 * state is kept between calls.
 */
#include "tessik/cephes/gamma.h"

#include "tessik/cephes/constants.h"

#include <cmath>

namespace tessik::cephes {
namespace {

using namespace detail;

// Gamma(2 + x) = P(x)/Q(x) for 0 <= x < 1, highest power first.
constexpr double P[] = {
    1.60119522476751861407E-4, 1.19135147006586384913E-3, 1.04213797561761569935E-2, 4.76367800457137231464E-2,
    2.07448227648435975150E-1, 4.94214826801497100753E-1, 9.99999999999999996796E-1,
};
constexpr double Q[] = {
    -2.31581873324120129819E-5, 5.39605580493303397842E-4,  -4.45641913851797240494E-3, 1.18139785222060435552E-2,
    3.58236398605498653373E-2,  -2.34591795718243348568E-1, 7.14304917030273074085E-2,  1.00000000000000000320E0,
};

// Stirling correction 1 + (1/x) STIR(1/x), for 33 <= x <= 172.
constexpr double STIR[] = {
    7.87311395793093628397E-4, -2.29549961613378126380E-4, -2.68132617805781232825E-3,
    3.47222221605458667310E-3, 8.33333333333482257126E-2,
};

// Stirling series of ln Gamma: A(1/x^2)/x.
constexpr double A[] = {
    8.11614167470508450300E-4,  -5.95061904284301438324E-4, 7.93650340457716943945E-4,
    -2.77777777730099687205E-3, 8.33333333333331927722E-2,
};

// ln Gamma on [2, 3]: t B(t)/C(t), C monic with its leading 1 left out.
constexpr double B[] = {
    -1.37825152569120859100E3, -3.88016315134637840924E4, -3.31612992738871184744E5,
    -1.16237097492762307383E6, -1.72173700820839662146E6, -8.53555664245765465627E5,
};
constexpr double C[] = {
    -3.51815701436523470549E2, -1.70642106651881159223E4, -2.20528590553854454839E5,
    -1.13933444367982507207E6, -2.53252307177582951285E6, -2.01889141433532773231E6,
};

} // namespace

double stirf(double x) {
    if (x >= MAXGAM) {
        return kInf;
    }
    double w = 1.0 / x;
    w = 1.0 + w * polevl(w, STIR, 4);
    double y = std::exp(x);
    if (x > MAXSTIR) {
        // x^(x - 0.5) would overflow on its own: take its square root twice.
        const double v = std::pow(x, 0.5 * x - 0.25);
        // Dividing by e^x between the two factors keeps every step finite: at x = 150, v is about
        // 1e162, so v * v would overflow, while v / y is about 1e97.
        y = v * (v / y);
    } else {
        y = std::pow(x, x - 0.5) / y;
    }
    return SQTPI * y * w;
}

double gamma(double x) {
    if (std::isnan(x)) {
        return x;
    }
    if (std::isinf(x)) {
        return x > 0 ? x : kNaN;
    }
    const double q = std::fabs(x);
    if (q > 33.0) {
        if (x > 0.0) {
            return stirf(x);
        }
        // Reflection: Gamma(x) = -pi / (q Gamma(q) sin(pi q)) with q = -x.
        double p = std::floor(q);
        if (p == q) {
            return kNaN;
        }
        // The parity must be read before p is rounded up below: q = 40.75 has floor 40, even, so
        // the sign is -1, although p then becomes 41.
        const std::int32_t i = saturating_i32(p);
        const double sign = (i % 2 == 0) ? -1.0 : 1.0;
        double z = q - p;
        if (z > 0.5) {
            p += 1.0;
            z = q - p;
        }
        z = q * std::sin(PI * z);
        if (z == 0.0) {
            return sign * kInf;
        }
        z = std::fabs(z);
        // From q = 171.62... on stirf gives +inf, so the quotient is a zero that still carries the
        // sign.
        z = PI / (z * stirf(q));
        return sign * z;
    }

    // Reduce the argument to [2, 3) and keep the product of the steps in z.
    double z = 1.0;
    // For example, 4.5 steps to 3.5 and 2.5 with z = 3.5 * 2.5 = 8.75, and Gamma(4.5) = 8.75
    // Gamma(2.5).
    while (x >= 3.0) {
        x -= 1.0;
        z *= x;
    }
    bool near_zero = false;
    while (x < 0.0) {
        if (x > -1e-9) {
            near_zero = true;
            break;
        }
        z /= x;
        x += 1.0;
    }
    if (!near_zero) {
        while (x < 2.0) {
            if (x < 1e-9) {
                near_zero = true;
                break;
            }
            z /= x;
            x += 1.0;
        }
    }
    if (near_zero) {
        // Negative integers end here too: -3 steps exactly through -2 and -1 to 0, so an equality
        // test finds the pole.
        if (x == 0.0) {
            return kNaN;
        }
        return z / ((1.0 + EULER * x) * x);
    }
    // Whole arguments from 1 to 33 land exactly on 2, where Gamma is 1, so the product is the
    // answer: 5 gives 4 * 3 * 2 = 24.
    if (x == 2.0) {
        return z;
    }
    x -= 2.0;
    const double p = polevl(x, P, 6);
    const double qq = polevl(x, Q, 7);
    return z * p / qq;
}

double gammaln_sign(double x, std::int32_t& sign) {
    sign = 1;
    if (std::isnan(x) || std::isinf(x)) {
        return x;
    }

    if (x < -34.0) {
        // Reflection formula; the recursive call's sign is of no use here.
        const double q = -x;
        std::int32_t ignored = 1;
        const double w = gammaln_sign(q, ignored);
        const double p = std::floor(q);
        if (p == q) {
            return kInf;
        }
        const std::int32_t i = saturating_i32(p);
        sign = (i % 2 == 0) ? -1 : 1;
        double z = q - p;
        // The distance to the nearest integer stays positive here because its sine goes into a
        // logarithm.
        if (z > 0.5) {
            z = (p + 1.0) - q;
        }
        z = q * std::sin(PI * z);
        if (z == 0.0) {
            return kInf;
        }
        return LOGPI - std::log(z) - w;
    }

    if (x < 13.0) {
        // Shift into [2, 3) and correct by the product of the shifts.
        double z = 1.0;
        double p = 0.0;
        double u = x;
        // u is recomputed from the untouched x at each step, so rounding errors do not pile up; p
        // holds the total shift.
        while (u >= 3.0) {
            p -= 1.0;
            u = x + p;
            z *= u;
        }
        while (u < 2.0) {
            if (u == 0.0) {
                return kInf;
            }
            z /= u;
            p += 1.0;
            u = x + p;
        }
        // An odd number of negative divisors leaves z negative: -0.5 divides by -0.5, 0.5 and 1.5,
        // giving sign -1.
        if (z < 0.0) {
            sign = -1;
            z = -z;
        }
        if (u == 2.0) {
            return std::log(z);
        }
        p -= 2.0;
        const double t = x + p;
        const double r = t * polevl(t, B, 5) / p1evl(t, C, 6);
        return std::log(z) + r;
    }

    if (x > MAXLGM) {
        return kInf;
    }

    double q = (x - 0.5) * std::log(x) - x + LS2PI;
    // The next term, about 1 / (12 x), is by now smaller than the rounding error of q.
    if (x > 1.0e8) {
        return q;
    }
    const double p = 1.0 / (x * x);
    if (x > 1000.0) {
        q += ((7.9365079365079365079365e-4 * p - 2.7777777777777777777778e-3) * p + 0.0833333333333333333333) / x;
    } else {
        q += polevl(p, A, 4) / x;
    }
    return q;
}

} // namespace tessik::cephes
