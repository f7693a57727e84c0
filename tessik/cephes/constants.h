#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Constants and helpers shared by the gamma, beta and incomplete-beta
// routines. Each constant is the double nearest to the decimal written.
namespace tessik::cephes::detail {

/// From here on stirf gives +inf; above it the beta functions use logarithms.
inline constexpr double MAXGAM = 171.6243769563027;
/// The a + b limit of the direct formula of betainc and pseries. This is the
/// value for non-IEEE arithmetic, kept on purpose: results depend on it.
inline constexpr double MAXGAM_INCBET = 34.84425627277176;
/// Above it stirf splits the power so that it does not overflow.
inline constexpr double MAXSTIR = 143.01608;
/// sqrt(2 pi).
inline constexpr double SQTPI = 2.50662827463100050242;
/// ln(pi).
inline constexpr double LOGPI = 1.14472988584940017414;
/// ln(sqrt(2 pi)).
inline constexpr double LS2PI = 0.91893853320467274178;
/// ln|Gamma| overflows above it.
inline constexpr double MAXLGM = 2.556348e305;
/// Largest argument of exp that does not overflow.
inline constexpr double MAXLOG = 709.782712893384;
/// Below it exp underflows to 0.
inline constexpr double MINLOG = -745.1332191019412;
/// 2^-53: the tolerance of the series and continued fractions.
inline constexpr double MACHEP = 1.1102230246251565e-16;
/// 2^52 and 2^-52: rescaling bound and factor of the continued fractions.
inline constexpr double BIG = 4503599627370496.0;
inline constexpr double BIGINV = 2.220446049250313e-16;
/// Ratio of the arguments above which beta uses its asymptotic expansion.
inline constexpr double ASYMP = 1e6;
/// Euler's constant.
inline constexpr double EULER = 0.5772156649015329;
inline constexpr double PI = 3.14159265358979323846;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Converts to a 32-bit integer with saturation: NaN gives 0, values beyond
/// the range give its ends, fractions are cut toward zero. (A plain cast is
/// undefined for NaN and out-of-range values.)
inline std::int32_t saturating_i32(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x <= -2147483648.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (x >= 2147483647.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(x);
}

/// Whether x equals its saturating 32-bit integer (false for every integer
/// outside the 32-bit range).
inline bool equals_its_i32(double x) { return x == static_cast<double>(saturating_i32(x)); }

/// c[0] x^N + ... + c[N], by Horner's rule in the order written.
inline double polevl(double x, const double* c, int n) {
    double ans = c[0];
    for (int i = 1; i <= n; ++i) {
        ans = ans * x + c[i];
    }
    return ans;
}

/// x^N + c[0] x^(N-1) + ... + c[N-1]: a monic polynomial whose leading 1 is
/// not stored.
inline double p1evl(double x, const double* c, int n) {
    double ans = x + c[0];
    for (int i = 1; i < n; ++i) {
        ans = ans * x + c[i];
    }
    return ans;
}

} // namespace tessik::cephes::detail
