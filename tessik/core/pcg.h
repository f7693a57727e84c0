#pragma once

// The 128-bit multiplicative congruential generator with XSL-RR output of the
// PCG family: the fixed-seed random source of the SVD start block, the
// spectral start block of the UMAP layout and the k-means seeding.
//
// One draw: state <- state × multiplier (mod 2^128); then the 64-bit output
// is (high half XOR low half of the new state) rotated right by the state's
// top six bits (state >> 122).

#include <bit>
#include <cstdint>

namespace tessik::core {

class Pcg128 {
public:
    using State = unsigned __int128;

    /// The PCG 128-bit multiplier.
    static constexpr State kMultiplier =
        static_cast<State>(0x2360ED051FC65DA4ULL) << 64 | static_cast<State>(0x4385DF649FCCF645ULL);

    /// A generator whose state is (high, low); the first draw multiplies it.
    constexpr Pcg128(std::uint64_t high, std::uint64_t low) noexcept : my_state(static_cast<State>(high) << 64 | low) {}

    /// The generator whose state after the first draw's multiplication is
    /// (high, low): that value times the inverse of the multiplier.
    static constexpr Pcg128 with_first_product(std::uint64_t high, std::uint64_t low) noexcept {
        const State target = static_cast<State>(high) << 64 | low;
        Pcg128 g(0, 0);
        g.my_state = target * inverse_multiplier();
        return g;
    }

    constexpr State state() const noexcept { return my_state; }

    /// The next 64-bit output.
    constexpr std::uint64_t next_u64() noexcept {
        my_state *= kMultiplier;
        const auto hi = static_cast<std::uint64_t>(my_state >> 64);
        const auto lo = static_cast<std::uint64_t>(my_state);
        return std::rotr(hi ^ lo, static_cast<int>(my_state >> 122));
    }

    /// The low 32 bits of a 64-bit output.
    constexpr std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64()); }

    /// A double in [-1, 1): v in [1, 2) with the 52 mantissa bits u >> 12,
    /// then (v - 1)·2 - 1.
    double next_signed_unit() noexcept {
        const double v = std::bit_cast<double>(next_u64() >> 12 | 0x3FF0000000000000ULL);
        return (v - 1.0) * 2.0 - 1.0;
    }

    /// A double in [0, 1): (u >> 11)·2^-53.
    double next_unit53() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    /// A uniform integer in [0, n) for 0 < n from 64-bit outputs: zone =
    /// (n << leading zeros) - 1; v is accepted when the low half of the
    /// 128-bit product v·n is at most zone, and the result is its high half.
    constexpr std::uint64_t uniform_below_u64(std::uint64_t n) noexcept {
        const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
        for (;;) {
            const State m = static_cast<State>(next_u64()) * n;
            if (static_cast<std::uint64_t>(m) <= zone) {
                return static_cast<std::uint64_t>(m >> 64);
            }
        }
    }

    /// A uniform integer in [0, t) for 0 < t < 2^32 from 32-bit outputs:
    /// zone = 2^32 - 1 - (2^32 mod t); v is accepted when the low half of the
    /// 64-bit product v·t is at most zone, and the result is its high half.
    constexpr std::uint32_t uniform_below_u32(std::uint32_t t) noexcept {
        const std::uint32_t zone = 0xFFFFFFFFu - static_cast<std::uint32_t>((std::uint64_t{1} << 32) % t);
        for (;;) {
            const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * t;
            if (static_cast<std::uint32_t>(m) <= zone) {
                return static_cast<std::uint32_t>(m >> 32);
            }
        }
    }

private:
    /// The inverse of the (odd) multiplier modulo 2^128 by Newton's iteration:
    /// each step doubles the number of correct low bits (x = m is right to 3).
    static constexpr State inverse_multiplier() noexcept {
        State x = kMultiplier;
        for (int i = 0; i < 6; ++i) {
            x *= 2 - kMultiplier * x;
        }
        return x;
    }

    State my_state;
};

static_assert(Pcg128::with_first_product(1, 2).state() * Pcg128::kMultiplier ==
              (static_cast<Pcg128::State>(1) << 64 | 2));

} // namespace tessik::core
