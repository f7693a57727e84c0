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

constexpr double kMachEp = 1.1102230246251565e-16;      // 2^-53
constexpr double kMinLog = -745.1332191019412;          // exp underflows below
constexpr double kMaxLog = 709.782712893384;            // exp overflows above
constexpr double kNewtonStop = 1.4210854715202004e-14;  // 2^-46
constexpr double kHalvingRetol = 2.842170943040401e-14; // 2^-45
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
                         " of a feature exceeds the limit of the exact test (" + std::to_string(kMaxExactTestTotal) +
                         ")");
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
        const double v =
            (log_gamma(n_a + static_cast<double>(k), table) + log_gamma(n_b + static_cast<double>(rest), table)) -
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

namespace {

// The search for the median of Beta(a, b): a bracket [x0, x1] with
// I_x0 = yl < 0.5 <= yh = I_x1 around the current point x, y = I_x.
struct MedianSearch {
    double a;
    double b;
    double x0 = 0.0;
    double yl = 0.0;
    double x1 = 1.0;
    double yh = 1.0;
    bool reversed = false; // a and b swapped: x stands for 1 - x
    double tolerance = 0.0;
    double x = 0.0;
    double y = 0.0;
    // A swap resets the bracket and moves the median below 0.25, so it
    // cannot recur in exact arithmetic; the cap only guards against rounding
    // loops.
    int swaps_left = 64;
};

// What the search does after a phase.
enum class Next { Halve, Newton, End };

// The first point: the mean for shapes at most 1, else the normal
// approximation, whose quantile at 0.5 is 0 and leaves only the skewness
// term; Newton steps start at once when that point is already close.
Next start_search(MedianSearch& s) {
    if (s.a <= 1.0 || s.b <= 1.0) {
        s.tolerance = 1e-6;
        s.x = s.a / (s.a + s.b);
        s.y = cephes::betainc(s.a, s.b, s.x);
        return Next::Halve;
    }
    s.tolerance = 1e-4;
    const double q = 2.0 / (1.0 / (2.0 * s.a - 1.0) + 1.0 / (2.0 * s.b - 1.0));
    const double d = -2.0 * (1.0 / (2.0 * s.b - 1.0) - 1.0 / (2.0 * s.a - 1.0)) * (1.0 / 3.0 - 2.0 / (3.0 * q));
    if (d < kMinLog) {
        s.x = 0.0;
        return Next::End;
    }
    s.x = s.a / (s.a + s.b * std::exp(d));
    s.y = cephes::betainc(s.a, s.b, s.x);
    return std::fabs(2.0 * (s.y - 0.5)) < 0.2 ? Next::Newton : Next::Halve;
}

// Where the next halving step lands, as a fraction `di` of the bracket, and
// how many steps in a row moved the same end (`dir`: up when positive).
// Steps that keep moving one end reach further toward the other.
struct HalvingStride {
    int dir = 0;
    double di = 0.5;
};

// Swaps a and b (the median of the swapped shapes is 1 - x) and resets the
// bracket around the mirrored point.
void swap_shapes(MedianSearch& s) {
    const double t = s.a;
    s.a = s.b;
    s.b = t;
    s.reversed = !s.reversed;
    s.x = 1.0 - s.x;
    s.y = cephes::betainc(s.a, s.b, s.x);
    s.x0 = 0.0;
    s.yl = 0.0;
    s.x1 = 1.0;
    s.yh = 1.0;
}

// The point lies below the median: it becomes the lower end. Returns true
// when the shapes were swapped, which restarts the halving.
bool raise_lower_end(MedianSearch& s, HalvingStride& stride) {
    s.x0 = s.x;
    s.yl = s.y;
    if (stride.dir < 0) {
        stride.dir = 0;
        stride.di = 0.5;
    } else if (stride.dir > 3) {
        stride.di = 1.0 - (1.0 - stride.di) * (1.0 - stride.di);
    } else if (stride.dir > 1) {
        stride.di = 0.5 * stride.di + 0.5;
    } else {
        stride.di = (0.5 - s.y) / (s.yh - s.yl);
    }
    stride.dir += 1;
    if (s.x0 > 0.75 && s.swaps_left > 0) {
        --s.swaps_left;
        swap_shapes(s);
        return true;
    }
    return false;
}

// The point lies at or above the median: it becomes the upper end. Returns
// true when the search ends there (a swapped median at 1).
bool lower_upper_end(MedianSearch& s, HalvingStride& stride) {
    s.x1 = s.x;
    if (s.reversed && s.x1 < kMachEp) {
        s.x = 0.0;
        return true;
    }
    s.yh = s.y;
    if (stride.dir > 0) {
        stride.dir = 0;
        stride.di = 0.5;
    } else if (stride.dir < -3) {
        stride.di = stride.di * stride.di;
    } else if (stride.dir < -1) {
        stride.di = 0.5 * stride.di;
    } else {
        stride.di = (s.y - 0.5) / (s.yh - s.yl);
    }
    stride.dir -= 1;
    return false;
}

// Moves x to the stride's point of the bracket and evaluates it. Returns
// false when the bracket has shrunk onto 0, which ends the search at 0.
bool step_into_bracket(MedianSearch& s, HalvingStride& stride) {
    s.x = s.x0 + stride.di * (s.x1 - s.x0);
    if (s.x == 1.0) {
        s.x = 1.0 - kMachEp;
    }
    if (s.x == 0.0) {
        stride.di = 0.5;
        s.x = s.x0 + stride.di * (s.x1 - s.x0);
        if (s.x == 0.0) {
            return false;
        }
    }
    s.y = cephes::betainc(s.a, s.b, s.x);
    return true;
}

// Up to 100 halving steps from the current point, until the bracket or the
// distance of y from 0.5 falls below the tolerance.
Next halve_bracket(MedianSearch& s) {
    HalvingStride stride;
    for (int i = 0; i < 100; ++i) {
        if (i != 0) {
            if (!step_into_bracket(s, stride)) {
                return Next::End;
            }
            if (std::fabs((s.x1 - s.x0) / (s.x1 + s.x0)) < s.tolerance || std::fabs(2.0 * (s.y - 0.5)) < s.tolerance) {
                return Next::Newton;
            }
        }
        if (s.y < 0.5) {
            if (raise_lower_end(s, stride)) {
                return Next::Halve;
            }
        } else if (lower_upper_end(s, stride)) {
            return Next::End;
        }
    }
    if (s.x0 >= 1.0) {
        s.x = 1.0 - kMachEp;
        return Next::End;
    }
    if (s.x <= 0.0) {
        s.x = 0.0;
        return Next::End;
    }
    return Next::Newton;
}

// One Newton step's target from x: x - (I_x - 0.5) / density(x), pulled back
// inside the bracket. Sets `d` to the step; returns false when the step
// cannot be taken (the density overflows or the pulled-back point reaches 0
// or 1), with `ended` set when the density underflows. A pull-back leaves its
// fraction of the bracket in y, which the halving that follows a failed
// Newton phase starts from.
bool newton_target(MedianSearch& s, double c, double& z, double& d, bool& ended) {
    d = (s.a - 1.0) * std::log(s.x) + (s.b - 1.0) * std::log(1.0 - s.x) + c;
    if (d < kMinLog) {
        ended = true;
        return false;
    }
    if (d > kMaxLog) {
        return false;
    }
    d = std::exp(d);
    d = (s.y - 0.5) / d;
    z = s.x - d;
    if (z <= s.x0) {
        s.y = (s.x - s.x0) / (s.x1 - s.x0);
        z = s.x0 + 0.5 * s.y * (s.x - s.x0);
        if (z <= 0.0) {
            return false;
        }
    }
    if (z >= s.x1) {
        s.y = (s.x1 - s.x) / (s.x1 - s.x0);
        z = s.x1 - 0.5 * s.y * (s.x1 - s.x);
        if (z >= 1.0) {
            return false;
        }
    }
    return true;
}

// Keeps the point inside the bracket and tightens the bracket around it.
void clamp_to_bracket(MedianSearch& s) {
    if (s.y < s.yl) {
        s.x = s.x0;
        s.y = s.yl;
    } else if (s.y > s.yh) {
        s.x = s.x1;
        s.y = s.yh;
    } else if (s.y < 0.5) {
        s.x0 = s.x;
        s.yl = s.y;
    } else {
        s.x1 = s.x;
        s.yh = s.y;
    }
}

// Up to 8 Newton steps; when they do not converge, halving resumes with a
// tolerance near the precision of a double.
Next newton_steps(MedianSearch& s) {
    const double c = cephes::gammaln(s.a + s.b) - cephes::gammaln(s.a) - cephes::gammaln(s.b);
    for (int i = 0; i < 8; ++i) {
        if (i != 0) {
            s.y = cephes::betainc(s.a, s.b, s.x);
        }
        clamp_to_bracket(s);
        if (s.x == 1.0 || s.x == 0.0) {
            break;
        }
        double z = 0.0;
        double d = 0.0;
        bool ended = false;
        if (!newton_target(s, c, z, d, ended)) {
            if (ended) {
                return Next::End;
            }
            break;
        }
        s.x = z;
        if (std::fabs(d / s.x) < kNewtonStop) {
            return Next::End;
        }
    }
    s.tolerance = kHalvingRetol;
    return Next::Halve;
}

} // namespace

double beta_median(double a, double b) {
    MedianSearch s{a, b};
    Next next = start_search(s);
    bool newton_done = false; // Newton steps run at most once
    while (next != Next::End) {
        if (next == Next::Halve) {
            next = halve_bracket(s);
        } else if (newton_done) {
            next = Next::End;
        } else {
            newton_done = true;
            next = newton_steps(s);
        }
    }
    if (s.reversed) {
        return s.x < kMachEp ? 1.0 - kMachEp : 1.0 - s.x;
    }
    return s.x;
}

} // namespace tessik::diff_exp
