#include "tessik/cephes/betainc.h"

#include "tessik/cephes/beta.h"
#include "tessik/cephes/constants.h"

#include <cmath>

namespace tessik::cephes {
namespace {

using namespace detail;

/// Iteration limit of the continued fractions.
constexpr int kMaxIterations = 300;
/// Relative change below which a continued fraction has converged.
constexpr double kThreshold = 3.0 * MACHEP;

// The two continued fractions differ only in their variable and in how the
// eight k terms start and move, so they share one evaluation. Two partial
// numerators are consumed per iteration.
struct FractionTerms {
    double k1, k2, k3, k4, k5, k6, k7, k8;
    double d2; // step of k2 per iteration
    double d6; // step of k6 per iteration
};

double continued_fraction(double x, FractionTerms k) {
    double pkm2 = 0.0;
    double qkm2 = 1.0;
    double pkm1 = 1.0;
    double qkm1 = 1.0;
    double ans = 1.0;
    double r = 1.0;
    for (int n = 0; n < kMaxIterations; ++n) {
        double xk = -(x * k.k1 * k.k2) / (k.k3 * k.k4);
        double pk = pkm1 + pkm2 * xk;
        double qk = qkm1 + qkm2 * xk;
        pkm2 = pkm1;
        pkm1 = pk;
        qkm2 = qkm1;
        qkm1 = qk;

        xk = (x * k.k5 * k.k6) / (k.k7 * k.k8);
        pk = pkm1 + pkm2 * xk;
        qk = qkm1 + qkm2 * xk;
        pkm2 = pkm1;
        pkm1 = pk;
        qkm2 = qkm1;
        qkm1 = qk;

        if (qk != 0.0) {
            r = pk / qk;
        }
        double t = 1.0;
        if (r != 0.0) {
            t = std::fabs((ans - r) / r);
            ans = r;
        }
        if (t < kThreshold) {
            return ans;
        }

        k.k1 += 1.0;
        k.k2 += k.d2;
        k.k3 += 2.0;
        k.k4 += 2.0;
        k.k5 += 1.0;
        k.k6 += k.d6;
        k.k7 += 2.0;
        k.k8 += 2.0;

        // Keep the convergents within range; their ratio is unchanged.
        if (std::fabs(qk) + std::fabs(pk) > BIG) {
            pkm2 *= BIGINV;
            pkm1 *= BIGINV;
            qkm2 *= BIGINV;
            qkm1 *= BIGINV;
        }
        if (std::fabs(qk) < BIGINV || std::fabs(pk) < BIGINV) {
            pkm2 *= BIG;
            pkm1 *= BIG;
            qkm2 *= BIG;
            qkm1 *= BIG;
        }
    }
    return ans;
}

// 1 - t for a complemented result, kept below 1 when t is tiny.
double complement(double t) { return t <= MACHEP ? 1.0 - MACHEP : 1.0 - t; }

} // namespace

double incbcf(double a, double b, double x) {
    return continued_fraction(x, FractionTerms{a, a + b, a, a + 1.0, 1.0, b - 1.0, a + 1.0, a + 2.0, 1.0, -1.0});
}

double incbd(double a, double b, double x) {
    const double z = x / (1.0 - x);
    return continued_fraction(z, FractionTerms{a, b - 1.0, a, a + 1.0, 1.0, a + b, a + 1.0, a + 2.0, -1.0, 1.0});
}

double pseries(double a, double b, double x) {
    const double ai = 1.0 / a;
    double u = (1.0 - b) * x;
    double v = u / (a + 1.0);
    const double t1 = v;
    double t = u;
    double n = 2.0;
    double s = 0.0;
    const double z = MACHEP * ai;
    while (std::fabs(v) > z) {
        u = (n - b) * x / n;
        t *= u;
        v = t / (a + n);
        s += v;
        n += 1.0;
    }
    s = ai + (t1 + s);

    u = a * std::log(x);
    if (a + b < MAXGAM_INCBET && std::fabs(u) < MAXLOG) {
        return std::pow(x, a) * (s * (1.0 / beta(a, b)));
    }
    const double l = std::log(s) + (u - betaln(a, b));
    return l < MINLOG ? 0.0 : std::exp(l);
}

double betainc(double a, double b, double x) {
    if (a < 0.0 || b < 0.0 || x < 0.0 || x > 1.0) {
        return kNaN;
    }
    if (x == 0.0) {
        return 0.0;
    }
    if (x == 1.0) {
        return 1.0;
    }
    if (x <= 0.95 && b * x <= 1.0) {
        return pseries(a, b, x);
    }

    // Work in the tail below the mean, where the expansions converge.
    const double w0 = 1.0 - x;
    bool swapped = false;
    double xc = w0;
    if (x > a / (a + b)) {
        swapped = true;
        const double t = a;
        a = b;
        b = t;
        xc = x;
        x = w0;
    }
    if (swapped && x <= 0.95 && b * x <= 1.0) {
        return complement(pseries(a, b, x));
    }

    double w = 0.0;
    if (x * (a + b - 2.0) - (a - 1.0) < 0.0) {
        w = incbcf(a, b, x);
    } else {
        w = incbd(a, b, x) / xc;
    }

    // w times x^a (1-x)^b / (a B(a, b)), directly while nothing overflows.
    const double y = a * std::log(x);
    const double tl = b * std::log(xc);
    double t = 0.0;
    if (a + b < MAXGAM_INCBET && std::fabs(y) < MAXLOG && std::fabs(tl) < MAXLOG) {
        t = std::pow(x, a) * std::pow(xc, b);
        t = t / a;
        t = w * t;
        t = (1.0 / beta(a, b)) * t;
    } else {
        const double l = (y + tl) - betaln(a, b) + std::log(w / a);
        t = l < MINLOG ? 0.0 : std::exp(l);
    }
    return swapped ? complement(t) : t;
}

} // namespace tessik::cephes
