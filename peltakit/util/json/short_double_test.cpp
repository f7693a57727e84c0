// The short-decimal double writer against std::to_chars, the text it must
// reproduce byte for byte: edge values, seeded sweeps over bit patterns,
// short decimals and their neighbours, and runs that switch between the
// fast path and the pause.
#include "peltakit/util/json/short_double.h"

#include "peltakit/util/json/json_stream.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace peltakit::util::json {
namespace {

std::string Expected(double v) {
    char text[64];
    return {text, std::to_chars(text, text + sizeof text, v).ptr};
}

std::string Written(double v) {
    char text[kShortDoubleRoom];
    return {text, WriteShortDouble(text, v)};
}

/// The values whose text differs, at most a few of them.
std::vector<std::string> Differences(const std::vector<double>& values) {
    std::vector<std::string> wrong;
    for (const double v : values) {
        if (Written(v) != Expected(v) && wrong.size() < 5) {
            wrong.push_back(Expected(v) + " written as " + Written(v));
        }
    }
    return wrong;
}

TEST(WriteShortDouble, EdgeValues) {
    const double max = std::numeric_limits<double>::max();
    std::vector<double> values = {0.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  max,
                                  1e15,
                                  1e15 - 1,
                                  999999999999999.9,
                                  99999999999999.99,
                                  123456789012345.0,
                                  12345678901234.5,
                                  9007199254740992.0,
                                  1e16,
                                  1e22,
                                  1e23,
                                  10000.0,
                                  100000.0,
                                  123000.0,
                                  0.1,
                                  0.3,
                                  1.0 / 3,
                                  0.001,
                                  0.0001,
                                  0.00012,
                                  1e-5,
                                  1.5e-6,
                                  1e-6,
                                  1e-7,
                                  1234567.000001,
                                  2.5,
                                  1e-300};
    for (int e = -320; e <= 308; ++e) {
        for (const double mantissa : {1.0, 2.5, 9.999}) {
            values.push_back(mantissa * std::pow(10.0, e));
        }
    }
    const std::size_t base = values.size();
    for (std::size_t i = 0; i < base; ++i) {
        values.push_back(-values[i]);
        values.push_back(std::nextafter(values[i], 0.0));
        values.push_back(std::nextafter(values[i], max));
    }
    EXPECT_EQ(Differences(values), std::vector<std::string>{});
    EXPECT_EQ(Written(-0.0), "-0");
    EXPECT_EQ(Written(0.0), "0");
}

TEST(WriteShortDouble, SeededSweeps) {
    std::mt19937_64 rng(20261227);
    std::vector<double> values;
    // Random bit patterns: almost all take std::to_chars.
    while (values.size() < 500000) {
        const std::uint64_t bits = rng();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) {
            values.push_back(v);
        }
    }
    // Decimals of 1 to 16 digits with 0 to 8 decimals, and the doubles on
    // either side of each (which are no short decimals).
    const double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    for (int i = 0; i < 500000; ++i) {
        std::uint64_t limit = 1;
        for (std::uint64_t d = rng() % 16 + 1; d > 0; --d) {
            limit *= 10;
        }
        double v = static_cast<double>(rng() % limit) / scale[rng() % 9];
        v = rng() % 2 == 0 ? v : -v;
        values.push_back(v);
        values.push_back(std::nextafter(v, 1e300));
        values.push_back(std::nextafter(v, -1e300));
    }
    // Grids: integers, halves, quarters, thousandths, millionths.
    for (int i = -200000; i <= 200000; ++i) {
        for (const double step : {1.0, 0.5, 0.25, 0.001, 1e-6}) {
            values.push_back(i * step);
        }
    }
    EXPECT_EQ(Differences(values), std::vector<std::string>{});
}

TEST(ShortDoubleWriter, RunsReadTheSameAcrossPauses) {
    // Arbitrary doubles pause the test; short decimals after them, and
    // alternations of the two, must still give std::to_chars' text.
    std::vector<double> values;
    for (int i = 0; i < 5000; ++i) {
        values.push_back(std::sin(i * 0.37));
    }
    for (int i = 0; i < 5000; ++i) {
        values.push_back(i % 3 == 0 ? std::cos(i) : i * 0.5);
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        expected += (i > 0 ? "," : "") + Expected(values[i]);
    }
    expected += "]";
    JsonStream out;
    out.Doubles(values);
    EXPECT_EQ(out.Text(), expected);
}

} // namespace
} // namespace peltakit::util::json
