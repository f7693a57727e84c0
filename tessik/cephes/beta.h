#pragma once

namespace tessik::cephes {

/// B(a, b) = Gamma(a) Gamma(b) / Gamma(a + b), signed. Non-positive integer
/// arguments give the reflected value where one exists, else +inf.
double beta(double a, double b);

/// ln|B(a, b)|, with the same special cases as beta().
double betaln(double a, double b);

} // namespace tessik::cephes
