#pragma once

#include <cstdint>

/// Double-precision special functions of the differential-expression test:
/// ports of the classic gamma, beta and incomplete-beta routines. All are
/// pure and thread-safe; domain errors give NaN, overflow an infinity, and
/// nothing is reported.
namespace tessik::cephes {

/// Gamma(x). NaN at the poles (0 and the negative integers) and at -inf;
/// +inf above 171.62...
double gamma(double x);

/// ln|Gamma(x)|; `sign` receives the sign of Gamma(x) (+1 or -1). +inf at the
/// poles; NaN and +-inf are returned unchanged (with sign +1).
double gammaln_sign(double x, std::int32_t& sign);

/// ln|Gamma(x)| without its sign.
inline double gammaln(double x) {
    std::int32_t sign = 1;
    return gammaln_sign(x, sign);
}

/// Gamma(x) by Stirling's formula; meant for x > 33 (callers ensure it).
/// +inf from 171.62... on.
double stirf(double x);

} // namespace tessik::cephes
