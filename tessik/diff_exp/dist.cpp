#include "tessik/diff_exp/dist.h"

#include "tessik/cephes/betainc.h"
#include "tessik/cephes/gamma.h"
#include "tessik/core/dense.h"
#include "tessik/core/error.h"

#include <algorithm>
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

// Log-probability of the split (k, total - k) of the exact test, up to a
// term common to every k, which cancels in its ratio.
inline double log_split(std::uint64_t total, std::uint64_t k, double n_a, double n_b,
                        const std::array<double, kLogGammaTableSize>& table) {
    const double kd = static_cast<double>(k);
    const double rest = static_cast<double>(total - k);
    return (log_gamma(n_a + kd, table) + log_gamma(n_b + rest, table)) -
           (log_gamma(kd + 1.0, table) + log_gamma(rest + 1.0, table));
}

// Terms of the exact test whose log lies this far below the value it is
// taken relative to have exp() == 0 exactly (exp underflows below about
// -745.13); the margin covers the rounding of the bounds below.
constexpr double kVanishingLog = 800.0;

// From this total on, the walk also leaves out splits whose terms are not
// 0 but together below 2^-60 of either sum (each sum holds a term of 1): they
// cannot change a double result by more than its last bit. Below it, only
// exact zeros are left out and the result keeps the bits of the full sum.
constexpr std::uint64_t kNegligibleFrom = std::uint64_t{1} << 24;

// Terms visited one by one between two bound checks of the walk.
constexpr std::uint64_t kWalkBlock = 64;

// The exact test for large totals. The sums of the short form add, split by
// split, exp(v - g) over every split and exp(v - observed) over the splits
// no more likely than the observed one (g the largest value; the largest
// value not above the observed one is the observed value itself). Most
// splits of a large total lie so far below both that their terms are exactly
// 0.0, which adds nothing to a sum and cannot be a maximum: the walk skips
// whole stretches of them, proven by a bound, and visits every other split
// in the order of the short form, so the result has the same bits. Beyond
// kNegligibleFrom it also skips terms too small to change the result.
//
// The bound: v(k) = A(k) + B(total - k) with A(k) = lnG(n_a + k) - lnG(k + 1)
// and B(r) = lnG(n_b + r) - lnG(r + 1), each monotone (increasing when its
// size is at least 1, else decreasing), so over [k1, k2] v lies between the
// sums of the smaller and of the larger end values of A and B.
double exact_test_walk(std::uint64_t total, double n_a, double n_b, double observed,
                       const std::array<double, kLogGammaTableSize>& table, const CancelCheck& cancel) {
    auto split = [&](std::uint64_t k) { return log_split(total, k, n_a, n_b, table); };
    struct Range {
        double lower;
        double upper;
    };
    auto range = [&](std::uint64_t k1, std::uint64_t k2) {
        const double g_a1 = log_gamma(n_a + static_cast<double>(k1), table);
        const double f_a1 = log_gamma(static_cast<double>(k1) + 1.0, table);
        const double g_a2 = log_gamma(n_a + static_cast<double>(k2), table);
        const double f_a2 = log_gamma(static_cast<double>(k2) + 1.0, table);
        const double g_b1 = log_gamma(n_b + static_cast<double>(total - k1), table);
        const double f_b1 = log_gamma(static_cast<double>(total - k1) + 1.0, table);
        const double g_b2 = log_gamma(n_b + static_cast<double>(total - k2), table);
        const double f_b2 = log_gamma(static_cast<double>(total - k2) + 1.0, table);
        const double a1 = g_a1 - f_a1;
        const double a2 = g_a2 - f_a2;
        const double b1 = g_b1 - f_b1;
        const double b2 = g_b2 - f_b2;
        // Far above the rounding of lnG and of the sums of four of them.
        const double slack = 1e-11 * (std::fabs(g_a1) + std::fabs(f_a1) + std::fabs(g_a2) + std::fabs(f_a2) +
                                      std::fabs(g_b1) + std::fabs(f_b1) + std::fabs(g_b2) + std::fabs(f_b2)) +
                             1e-9;
        return Range{std::min(a1, a2) + std::min(b1, b2) - slack, std::max(a1, a2) + std::max(b1, b2) + slack};
    };
    // Visits every split in order except the stretches `skippable` proves
    // unneeded, trying ever longer stretches while they can be skipped.
    auto walk = [&](auto&& skippable, auto&& visit) {
        std::uint64_t k = 0;
        std::uint64_t length = kWalkBlock;
        while (k <= total) {
            check_cancel(cancel);
            const std::uint64_t last = total - k < length - 1 ? total : k + length - 1;
            if (skippable(range(k, last))) {
                k = last + 1;
                length = length > (std::uint64_t{1} << 62) ? length : length * 2;
                continue;
            }
            if (length > kWalkBlock) {
                length /= 2;
                continue;
            }
            for (; k <= last; ++k) {
                visit(split(k));
            }
            if (last == total) {
                break;
            }
        }
    };

    // Pass 1: the largest value, from a start at likely maxima so that most
    // stretches fall below it at once.
    double g = observed;
    const double mode = n_a > 1.0 && n_b > 1.0 ? static_cast<double>(total) * (n_a - 1.0) / (n_a + n_b - 2.0) : 0.0;
    const auto mode_k = static_cast<std::uint64_t>(std::min(static_cast<double>(total), std::max(0.0, mode)));
    for (const std::uint64_t k : {std::uint64_t{0}, total, mode_k}) {
        g = std::max(g, split(k));
    }
    walk([&](const Range& r) { return r.upper < g; }, [&](double v) { g = std::max(g, v); });

    // Pass 2: the two sums; a stretch is skipped when exp(v - g) vanishes
    // for each of its splits and either none is at or below the observed
    // value or exp(v - observed) vanishes for each. Negligible: at most
    // 2^-60 / (total + 1) each, so 2^-60 of a sum in all.
    const double vanishing =
        total < kNegligibleFrom ? kVanishingLog : 60.0 * std::log(2.0) + std::log(static_cast<double>(total) + 1.0);
    const double w = observed;
    double s = 0.0;
    double n = 0.0;
    walk(
        [&](const Range& r) {
            return r.upper < g - vanishing && (r.lower > observed || r.upper < observed - vanishing);
        },
        [&](double v) {
            if (v <= observed) {
                s += std::exp(v - w);
            }
            n += std::exp(v - g);
        });
    return std::exp((std::log(s) + w) - (g + std::log(n)));
}

} // namespace

double sseq_exact_test(std::uint64_t a, std::uint64_t b, double dispersion, double size_a, double size_b,
                       const CancelCheck& cancel) {
    const std::uint64_t total = a + b; // a wrapped sum is caught by the checks of a and b
    if (a > kMaxExactTestTotal || b > kMaxExactTestTotal || total > kMaxExactTestTotal) {
        throw QueryError("count total " + std::to_string(a) + " + " + std::to_string(b) +
                         " of a feature exceeds the limit of the exact test (" +
                         std::to_string(kMaxExactTestTotal) + ")");
    }
    if (total == 0 || dispersion == 0.0 || size_a == 0.0 || size_b == 0.0) {
        return 1.0;
    }
    check_cancel(cancel);
    const auto& table = log_gamma_table();
    const double r = 1.0 / dispersion;
    const double n_a = r * size_a;
    const double n_b = r * size_b;

    // Two passes over the splits instead of an array of total + 1 values:
    // first the largest value overall and the largest one not above the
    // observed split's, then the two sums relative to them. Every value is
    // computed identically, so the result is that of the one-array form.
    // For totals below kExactBuffer the values, and the lnGamma(j + 1) that
    // the splits (k, total - k) share in pairs, are kept in per-thread
    // buffers of bounded size; larger totals skip the splits whose terms
    // are exactly 0 (exact_test_walk).
    const double observed = log_split(total, a, n_a, n_b, table);
    if (total >= kExactBuffer) {
        return exact_test_walk(total, n_a, n_b, observed, table, cancel);
    }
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
    double s = 0.0; // splits no more likely than the observed one
    double n = 0.0; // all splits
    for (std::uint64_t k = 0; k <= total; ++k) {
        const double v = buffer[k];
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
                    const PValueContext& context, const CancelCheck& cancel) {
    if (used && a > context.threshold && b > context.threshold) {
        return sseq_beta_approximation(a, b, mean, dispersion, context.size_a, context.size_b);
    }
    return sseq_exact_test(a, b, dispersion, context.size_a, context.size_b, cancel);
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
