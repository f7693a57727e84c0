#pragma once

// ChaCha20 keystream generator: the fixed-seed random source of the graph
// clustering's node order and of the UMAP epochs. Outputs the keystream of
// the 20-round ChaCha block function as 32-bit little-endian words, block
// after block (block counter from 0, 64-bit counter in state words 12-13, the
// stream number in words 14-15). A 64-bit value is two consecutive words, the
// first one as the low half, also across a block boundary.
//
// Everything is header-only and constexpr-friendly; one generator is used by
// one thread at a time.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessik::core {

class ChaCha20 {
public:
    /// A 32-byte key, in the byte order it is written down.
    using Key = std::array<std::uint8_t, 32>;

    /// A generator at the start of the keystream of `key` and `stream`.
    explicit ChaCha20(const Key& key, std::uint64_t stream = 0) noexcept {
        my_input[0] = 0x61707865;
        my_input[1] = 0x3320646e;
        my_input[2] = 0x79622d32;
        my_input[3] = 0x6b206574;
        for (std::size_t i = 0; i < 8; ++i) {
            my_input[4 + i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                              static_cast<std::uint32_t>(key[4 * i + 2]) << 16 |
                              static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
        }
        my_input[12] = 0;
        my_input[13] = 0;
        my_input[14] = static_cast<std::uint32_t>(stream);
        my_input[15] = static_cast<std::uint32_t>(stream >> 32);
    }

    /// The next keystream word.
    std::uint32_t next_u32() noexcept {
        if (my_index == my_block.size()) {
            refill();
        }
        return my_block[my_index++];
    }

    /// Two consecutive words, the first as the low half.
    std::uint64_t next_u64() noexcept {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return hi << 32 | lo;
    }

    /// A uniform integer in [0, range) for 0 < range < 2^32 by widening
    /// multiplication with rejection: zone = (range << leading zeros) - 1
    /// modulo 2^32; a word v is accepted when the low half of v·range is at
    /// most zone, and the result is the high half.
    std::uint32_t uniform_u32(std::uint32_t range) noexcept {
        const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
        for (;;) {
            const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * range;
            if (static_cast<std::uint32_t>(m) <= zone) {
                return static_cast<std::uint32_t>(m >> 32);
            }
        }
    }

    /// The same with 64-bit values and a 128-bit product, for 0 < range.
    std::uint64_t uniform_u64(std::uint64_t range) noexcept {
        const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
        for (;;) {
            const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * range;
            if (static_cast<std::uint64_t>(m) <= zone) {
                return static_cast<std::uint64_t>(m >> 64);
            }
        }
    }

    /// A uniform index in [0, range) for 0 < range: 32-bit draws below 2^32,
    /// 64-bit draws from there on.
    std::uint64_t uniform_index(std::uint64_t range) noexcept {
        if (range <= 0xFFFFFFFFu) {
            return uniform_u32(static_cast<std::uint32_t>(range));
        }
        return uniform_u64(range);
    }

private:
    static constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept { return std::rotl(x, n); }

    static constexpr void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
        x[a] += x[b];
        x[d] ^= x[a];
        x[d] = rotl(x[d], 16);
        x[c] += x[d];
        x[b] ^= x[c];
        x[b] = rotl(x[b], 12);
        x[a] += x[b];
        x[d] ^= x[a];
        x[d] = rotl(x[d], 8);
        x[c] += x[d];
        x[b] ^= x[c];
        x[b] = rotl(x[b], 7);
    }

    /// Computes the block at the current counter and advances the counter.
    void refill() noexcept {
        std::array<std::uint32_t, 16> x = my_input;
        for (int round = 0; round < 10; ++round) {
            quarter(x, 0, 4, 8, 12);
            quarter(x, 1, 5, 9, 13);
            quarter(x, 2, 6, 10, 14);
            quarter(x, 3, 7, 11, 15);
            quarter(x, 0, 5, 10, 15);
            quarter(x, 1, 6, 11, 12);
            quarter(x, 2, 7, 8, 13);
            quarter(x, 3, 4, 9, 14);
        }
        for (std::size_t i = 0; i < 16; ++i) {
            my_block[i] = x[i] + my_input[i];
        }
        if (++my_input[12] == 0) {
            ++my_input[13];
        }
        my_index = 0;
    }

    std::array<std::uint32_t, 16> my_input{};
    std::array<std::uint32_t, 16> my_block{};
    /// Next word of my_block to hand out; 16 means "compute the next block".
    std::size_t my_index = 16;
};

} // namespace tessik::core
