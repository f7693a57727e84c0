#include "tessik/diff_exp/dist.h"

#include "tessik/cephes/betainc.h"
#include "tessik/cephes/gamma.h"
#include "tessik/core/error.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tessik::diff_exp {
namespace {

constexpr double kMachEp = 1.1102230246251565e-16;  // 2^-53
constexpr double kMinLog = -745.1332191019412;       // exp underflows below
constexpr double kMaxLog = 709.782712893384;         // exp overflows above
constexpr double kNewtonStop = 1.4210854715202004e-14;   // 2^-46
constexpr double kHalvingRetol = 2.842170943040401e-14;  // 2^-45
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ln Gamma(n) for n = 0 .. 255 (entry 0 is +inf), the values of gammaln
// itself, so that a lookup and a call give the same number.
constexpr std::size_t kLogGammaTableSize = 256;

const std::array<double, kLogGammaTableSize>& log_gamma_table() {
    static const std::array<double, kLogGammaTableSize> table = [] {
        std::array<double, kLogGammaTableSize> t{};
        for (std::size_t n = 0; n < kLogGammaTableSize; ++n) {
            t[n] = cephes::gammaln(static_cast<double>(n));
        }
        return t;
    }();
    return table;
}

// ln|Gamma(x)|, from the table when x is one of its integers.
inline double log_gamma(double x, const std::array<double, kLogGammaTableSize>& table) {
    if (x >= 0.0 && x <= 255.0) {
        const std::size_t n = static_cast<std::size_t>(x);
        if (x == static_cast<double>(n)) {
            return table[n];
        }
    }
    return cephes::gammaln(x);
}

// Totals below this keep their split log-probabilities (and log factorials)
// between the two passes of the exact test, at most 1 MiB per thread, instead
// of computing them twice; the values are the same either way.
constexpr std::size_t kExactBuffer = std::size_t{1} << 16;

} // namespace

double sseq_exact_test(std::uint64_t a, std::uint64_t b, double dispersion, double size_a, double size_b) {
    const std::uint64_t total = a + b; // a wrapped sum is caught by the checks of a and b
    if (a > kMaxExactTestTotal || b > kMaxExactTestTotal || total > kMaxExactTestTotal) {
        throw QueryError("count total " + std::to_string(a) + " + " + std::to_string(b) +
                         " of a feature exceeds the limit of the exact test (" +
                         std::to_string(kMaxExactTestTotal) + ")");
    }
    if (total == 0 || dispersion == 0.0 || size_a == 0.0 || size_b == 0.0) {
        return 1.0;
    }
    const auto& table = log_gamma_table();
    const double r = 1.0 / dispersion;
    const double n_a = r * size_a;
    const double n_b = r * size_b;
    // Log-probability of the split (k, total - k), up to a term common to
    // every k, which cancels in the ratio below.
    auto log_split = [&](std::uint64_t k) {
        const double kd = static_cast<double>(k);
        const double rest = static_cast<double>(total - k);
        return (log_gamma(n_a + kd, table) + log_gamma(n_b + rest, table)) -
               (log_gamma(kd + 1.0, table) + log_gamma(rest + 1.0, table));
    };

    // Two passes over the splits instead of an array of total + 1 values:
    // first the largest value overall and the largest one not above the
    // observed split's, then the two sums relative to them. Every value is
    // recomputed identically, so the result is that of the one-array form.
    // For totals below kExactBuffer the values, and the lnGamma(j + 1) that
    // the splits (k, total - k) share in pairs, are kept in per-thread
    // buffers of bounded size instead.
    const double observed = log_split(a);
    double g = kNegInf; // largest value
    double w = kNegInf; // largest value <= observed
    auto note = [&](double v) {
        if (v > g) {
            g = v;
        }
        if (v <= observed && v > w) {
            w = v;
        }
    };
    thread_local std::vector<double> buffer;
    thread_local std::vector<double> log_factorial;
    const bool buffered = total < kExactBuffer;
    if (buffered) {
        const std::size_t count = static_cast<std::size_t>(total) + 1;
        if (buffer.size() < count) {
            buffer.resize(count);
            log_factorial.resize(count);
        }
        for (std::size_t j = 0; j < count; ++j) {
            log_factorial[j] = log_gamma(static_cast<double>(j) + 1.0, table);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t rest = count - 1 - k;
            const double v = (log_gamma(n_a + static_cast<double>(k), table) +
                              log_gamma(n_b + static_cast<double>(rest), table)) -
                             (log_factorial[k] + log_factorial[rest]);
            buffer[k] = v;
            note(v);
        }
    } else {
        for (std::uint64_t k = 0; k <= total; ++k) {
            note(log_split(k));
        }
    }
    double s = 0.0; // splits no more likely than the observed one
    double n = 0.0; // all splits
    for (std::uint64_t k = 0; k <= total; ++k) {
        const double v = buffered ? buffer[k] : log_split(k);
        if (v <= observed) {
            s += std::exp(v - w);
        }
        n += std::exp(v - g);
    }
    return std::exp((std::log(s) + w) - (g + std::log(n)));
}

double sseq_beta_approximation(std::uint64_t a, std::uint64_t b, double mean, double dispersion, double size_a,
                               double size_b) {
    const double alpha = (mean * size_a) / (dispersion * mean + 1.0);
    const double beta = (size_b / size_a) * alpha;
    const double median = beta_median(alpha, beta);
    const double total = static_cast<double>(a + b);
    const double e = (static_cast<double>(a) + 0.5) / total;
    if (median > e) {
        return 2.0 * cephes::betainc(alpha, beta, e);
    }
    const double f = (static_cast<double>(b) + 0.5) / total;
    return 2.0 * cephes::betainc(beta, alpha, f);
}

double sseq_p_value(std::uint64_t a, std::uint64_t b, double mean, double dispersion, bool used,
                    const PValueContext& context) {
    if (used && a > context.threshold && b > context.threshold) {
        return sseq_beta_approximation(a, b, mean, dispersion, context.size_a, context.size_b);
    }
    return sseq_exact_test(a, b, dispersion, context.size_a, context.size_b);
}

double beta_median(double a_in, double b_in) {
    double a = a_in;
    double b = b_in;
    // Bracket [x0, x1] of the median with I_x0 = yl < 0.5 <= yh = I_x1.
    double x0 = 0.0;
    double yl = 0.0;
    double x1 = 1.0;
    double yh = 1.0;
    bool reversed = false;   // a and b swapped: x stands for 1 - x
    bool newton_done = false;
    double tolerance = 0.0;
    double x = 0.0;
    double y = 0.0;

    enum class Phase { Halving, Newton, End };
    Phase phase = Phase::Halving;

    if (a <= 1.0 || b <= 1.0) {
        tolerance = 1e-6;
        x = a / (a + b);
        y = cephes::betainc(a, b, x);
    } else {
        tolerance = 1e-4;
        // Initial guess from the normal approximation; its quantile at 0.5
        // is 0, which leaves only the skewness term.
        const double q = 2.0 / (1.0 / (2.0 * a - 1.0) + 1.0 / (2.0 * b - 1.0));
        double d = -2.0 * (1.0 / (2.0 * b - 1.0) - 1.0 / (2.0 * a - 1.0)) * (1.0 / 3.0 - 2.0 / (3.0 * q));
        if (d < kMinLog) {
            x = 0.0;
            phase = Phase::End;
        } else {
            x = a / (a + b * std::exp(d));
            y = cephes::betainc(a, b, x);
            phase = std::fabs(2.0 * (y - 0.5)) < 0.2 ? Phase::Newton : Phase::Halving;
        }
    }

    // A swap resets the bracket and moves the median below 0.25, so it cannot
    // recur in exact arithmetic; the cap only guards against rounding loops.
    int swaps_left = 64;

    while (phase != Phase::End) {
        if (phase == Phase::Halving) {
            int dir = 0;
            double di = 0.5;
            bool restart = false;
            phase = Phase::Newton; // unless the loop decides otherwise
            bool decided = false;
            for (int i = 0; i < 100; ++i) {
                if (i != 0) {
                    x = x0 + di * (x1 - x0);
                    if (x == 1.0) {
                        x = 1.0 - kMachEp;
                    }
                    if (x == 0.0) {
                        di = 0.5;
                        x = x0 + di * (x1 - x0);
                        if (x == 0.0) {
                            phase = Phase::End;
                            decided = true;
                            break;
                        }
                    }
                    y = cephes::betainc(a, b, x);
                    if (std::fabs((x1 - x0) / (x1 + x0)) < tolerance || std::fabs(2.0 * (y - 0.5)) < tolerance) {
                        phase = Phase::Newton;
                        decided = true;
                        break;
                    }
                }
                if (y < 0.5) {
                    x0 = x;
                    yl = y;
                    if (dir < 0) {
                        dir = 0;
                        di = 0.5;
                    } else if (dir > 3) {
                        di = 1.0 - (1.0 - di) * (1.0 - di);
                    } else if (dir > 1) {
                        di = 0.5 * di + 0.5;
                    } else {
                        di = (0.5 - y) / (yh - yl);
                    }
                    dir += 1;
                    if (x0 > 0.75 && swaps_left > 0) {
                        --swaps_left;
                        const double t = a;
                        a = b;
                        b = t;
                        reversed = !reversed;
                        x = 1.0 - x;
                        y = cephes::betainc(a, b, x);
                        x0 = 0.0;
                        yl = 0.0;
                        x1 = 1.0;
                        yh = 1.0;
                        restart = true;
                        break;
                    }
                } else {
                    x1 = x;
                    if (reversed && x1 < kMachEp) {
                        x = 0.0;
                        phase = Phase::End;
                        decided = true;
                        break;
                    }
                    yh = y;
                    if (dir > 0) {
                        dir = 0;
                        di = 0.5;
                    } else if (dir < -3) {
                        di = di * di;
                    } else if (dir < -1) {
                        di = 0.5 * di;
                    } else {
                        di = (y - 0.5) / (yh - yl);
                    }
                    dir -= 1;
                }
            }
            if (restart) {
                phase = Phase::Halving;
                continue;
            }
            if (!decided) {
                if (x0 >= 1.0) {
                    x = 1.0 - kMachEp;
                    phase = Phase::End;
                } else if (x <= 0.0) {
                    x = 0.0;
                    phase = Phase::End;
                } else {
                    phase = Phase::Newton;
                }
            }
            continue;
        }

        // Newton phase, entered at most once.
        if (newton_done) {
            phase = Phase::End;
            continue;
        }
        newton_done = true;
        const double c = cephes::gammaln(a + b) - cephes::gammaln(a) - cephes::gammaln(b);
        phase = Phase::Halving; // when the iterations do not converge
        for (int i = 0; i < 8; ++i) {
            if (i != 0) {
                y = cephes::betainc(a, b, x);
            }
            if (y < yl) {
                x = x0;
                y = yl;
            } else if (y > yh) {
                x = x1;
                y = yh;
            } else if (y < 0.5) {
                x0 = x;
                yl = y;
            } else {
                x1 = x;
                yh = y;
            }
            if (x == 1.0 || x == 0.0) {
                break;
            }
            double d = (a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) + c;
            if (d < kMinLog) {
                phase = Phase::End;
                break;
            }
            if (d > kMaxLog) {
                break;
            }
            d = std::exp(d);
            d = (y - 0.5) / d;
            double z = x - d;
            if (z <= x0) {
                y = (x - x0) / (x1 - x0);
                z = x0 + 0.5 * y * (x - x0);
                if (z <= 0.0) {
                    break;
                }
            }
            if (z >= x1) {
                y = (x1 - x) / (x1 - x0);
                z = x1 - 0.5 * y * (x1 - x);
                if (z >= 1.0) {
                    break;
                }
            }
            x = z;
            if (std::fabs(d / x) < kNewtonStop) {
                phase = Phase::End;
                break;
            }
        }
        if (phase == Phase::Halving) {
            tolerance = kHalvingRetol;
        }
    }

    if (reversed) {
        x = x < kMachEp ? 1.0 - kMachEp : 1.0 - x;
    }
    return x;
}

} // namespace tessik::diff_exp
