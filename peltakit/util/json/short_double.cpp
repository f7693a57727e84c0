#include "peltakit/util/json/short_double.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace peltakit::util::json {

namespace {

/// Values at or above this are left to std::to_chars: below it an integer
/// is exact in a double and has at most 15 digits.
constexpr double kDigitLimit = 1e15;
/// The most decimals tried.
constexpr int kMaxDecimals = 6;
constexpr double kPow10[kMaxDecimals + 1] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
/// Values in a row that are no short decimals before the test pauses, and
/// how many values it then pauses for.
constexpr unsigned kMissesBeforePause = 8;
constexpr unsigned kPauseValues = 1024;

/// "00" .. "99".
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

/// Writes the decimal digits of `m` so that they end at `end`; returns
/// where they start.
char* DigitsEndingAt(char* end, std::uint64_t m) {
    while (m >= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * (m % 100), 2);
        m /= 100;
    }
    if (m >= 10) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * m, 2);
    } else {
        *--end = static_cast<char>('0' + m);
    }
    return end;
}

char* CopyOf(char* at, const char* from, std::size_t n) {
    std::memcpy(at, from, n);
    return at + n;
}

char* Repeat(char* at, char c, std::size_t n) {
    std::memset(at, c, n);
    return at + n;
}

/// Writes |value| = m / 10^k (m > 0, below 10^15) as std::to_chars would:
/// in fixed notation unless the scientific one is shorter.
char* WriteDecimal(char* at, std::uint64_t m, int k) {
    char buffer[16];
    char* const end = buffer + sizeof buffer;
    const char* digits = DigitsEndingAt(end, m);
    const auto n = static_cast<int>(end - digits);
    // The decimal exponent of the first digit; trailing zeros are no
    // significant digits.
    const int e = n - 1 - k;
    int d = n;
    while (d > 1 && digits[d - 1] == '0') {
        --d;
    }
    const auto du = static_cast<std::size_t>(d);
    const int fixed_length = e >= 0 ? (d <= e + 1 ? e + 1 : d + 1) : d - e + 1;
    const int scientific_length = d + (d > 1 ? 1 : 0) + 4; // |e| < 100 here
    if (fixed_length <= scientific_length) {
        if (e < 0) {
            at = CopyOf(at, "0.", 2);
            at = Repeat(at, '0', static_cast<std::size_t>(-e - 1));
            return CopyOf(at, digits, du);
        }
        const auto whole = static_cast<std::size_t>(e + 1);
        if (du <= whole) {
            at = CopyOf(at, digits, du);
            return Repeat(at, '0', whole - du);
        }
        at = CopyOf(at, digits, whole);
        *at++ = '.';
        return CopyOf(at, digits + whole, du - whole);
    }
    *at++ = digits[0];
    if (d > 1) {
        *at++ = '.';
        at = CopyOf(at, digits + 1, du - 1);
    }
    *at++ = 'e';
    *at++ = e < 0 ? '-' : '+';
    return CopyOf(at, kDigitPairs + 2 * (e < 0 ? -e : e), 2);
}

/// The short-decimal path: false (nothing written) for any other value.
bool TryShort(char*& at, double value) {
    if (value == 0) {
        if (std::signbit(value)) {
            *at++ = '-';
        }
        *at++ = '0';
        return true;
    }
    const double a = std::fabs(value);
    if (!(a < kDigitLimit)) {
        return false;
    }
    for (int k = 0; k <= kMaxDecimals; ++k) {
        const double t = a * kPow10[k];
        if (t >= kDigitLimit) {
            return false;
        }
        // A candidate m; the division decides. m and 10^k are exact, and
        // the quotient is rounded correctly, so it equals `a` exactly when
        // the decimal m / 10^k reads back as `a`.
        const auto m = static_cast<std::uint64_t>(t + 0.5);
        if (m == 0 || static_cast<double>(m) / kPow10[k] != a) {
            continue;
        }
        if (value < 0) {
            *at++ = '-';
        }
        at = WriteDecimal(at, m, k);
        return true;
    }
    return false;
}

} // namespace

char* WriteUnsigned(char* at, std::uint64_t m) {
    char buffer[20];
    char* const end = buffer + sizeof buffer;
    const char* digits = DigitsEndingAt(end, m);
    return CopyOf(at, digits, static_cast<std::size_t>(end - digits));
}

char* WriteShortDouble(char* at, double value) {
    if (TryShort(at, value)) {
        return at;
    }
    return std::to_chars(at, at + kShortDoubleRoom, value).ptr;
}

char* ShortDoubleWriter::Write(char* at, double value) {
    if (my_skip > 0) {
        --my_skip;
    } else if (TryShort(at, value)) {
        my_misses = 0;
        return at;
    } else if (++my_misses == kMissesBeforePause) {
        my_misses = 0;
        my_skip = kPauseValues;
    }
    return std::to_chars(at, at + kShortDoubleRoom, value).ptr;
}

} // namespace peltakit::util::json
