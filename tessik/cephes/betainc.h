#pragma once

namespace tessik::cephes {

/// I_x(a, b), the regularised incomplete beta integral, for a, b >= 0 and
/// 0 <= x <= 1 (NaN outside). Zero shape parameters are accepted and run
/// through the general steps. A result near 1 reached through the complement
/// stays at most 1 - 2^-53 (the largest double below 1).
double betainc(double a, double b, double x);

/// I_x(a, b) by its power series; used by betainc for small b x.
double pseries(double a, double b, double x);

/// Continued fraction no. 1 of the incomplete beta integral, at most 300
/// iterations (the last answer is returned when it does not converge).
double incbcf(double a, double b, double x);

/// Continued fraction no. 2 of the incomplete beta integral, in z = x/(1-x);
/// same iteration limit as incbcf.
double incbd(double a, double b, double x);

} // namespace tessik::cephes
