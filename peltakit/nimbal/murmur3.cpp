/*
 * Computes the 128-bit x64 form of MurmurHash3 over a byte span and returns it as two 64-bit
 * halves. Whole 16-byte blocks are mixed into two states that start from the same seed, then come
 * the leftover bytes and the length, and a final mix ties both halves together. Nothing is kept
 * between calls.
 */
#include "peltakit/nimbal/murmur3.h"

#include <bit>

namespace peltakit::nimbal {

namespace {

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937fULL;

// Reads eight bytes with the lowest address as the lowest byte, so the hash does not depend on the
// byte order or alignment rules of the machine.
std::uint64_t Load64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint64_t Mix64(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> MurmurHash3x64_128(std::span<const std::uint8_t> data,
                                                           std::uint32_t seed) noexcept {
    const std::size_t length = data.size();
    const std::size_t blocks = length / 16;
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;
    const std::uint8_t* p = data.data();

    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k1 = Load64(p + i * 16);
        std::uint64_t k2 = Load64(p + i * 16 + 8);
        k1 *= kC1;
        k1 = std::rotl(k1, 31);
        k1 *= kC2;
        h1 ^= k1;
        h1 = std::rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= kC2;
        k2 = std::rotl(k2, 33);
        k2 *= kC1;
        h2 ^= k2;
        h2 = std::rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    // The last 0..15 bytes: bytes 8..14 go to k2, bytes 0..7 to k1.
    const std::uint8_t* tail = p + blocks * 16;
    const std::size_t rest = length & 15;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    // With 10 bytes left, tail[9] is shifted by 8 and tail[8] by 0.
    for (std::size_t i = rest; i > 8; --i) {
        k2 ^= static_cast<std::uint64_t>(tail[i - 1]) << ((i - 9) * 8);
    }
    if (rest > 8) {
        k2 *= kC2;
        k2 = std::rotl(k2, 33);
        k2 *= kC1;
        h2 ^= k2;
    }
    for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i) {
        k1 ^= static_cast<std::uint64_t>(tail[i - 1]) << ((i - 1) * 8);
    }
    if (rest > 0) {
        k1 *= kC1;
        k1 = std::rotl(k1, 31);
        k1 *= kC2;
        h1 ^= k1;
    }

    // The length separates inputs that differ only in trailing zero bytes, which add nothing to k1
    // or k2.
    h1 ^= static_cast<std::uint64_t>(length);
    h2 ^= static_cast<std::uint64_t>(length);
    h1 += h2;
    h2 += h1;
    h1 = Mix64(h1);
    h2 = Mix64(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

} // namespace peltakit::nimbal
