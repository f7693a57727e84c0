#include "tessik/core/chacha.h"
#include "tessik/core/pcg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tessik::core::ChaCha20;
using tessik::core::Pcg128;

/// The keystream bytes of `n` words, as lower-case hex.
std::string keystream_hex(ChaCha20& g, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t w = g.next_u32();
        for (int b = 0; b < 4; ++b) {
            const auto byte = static_cast<std::uint8_t>(w >> (8 * b));
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

ChaCha20::Key hex_key(const std::string& hex) {
    ChaCha20::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return key;
}

// Keystreams made with OpenSSL, the zero-nonce, zero-counter ChaCha20
// stream cipher encrypting zero bytes:
//   head -c 128 /dev/zero | openssl enc -chacha20 -K <key> -iv 00..00 | xxd -p
// The all-zero key gives the well-known first block of the RFC 8439 vectors.
TEST(ChaCha20, MatchesOpenSslKeystream) {
    struct Case {
        std::string key, stream;
    };
    const Case cases[] = {
        {std::string(64, '0'), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                               "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"fddf6f7089fe38f91d1ea81628a9ff7dbe1095bf616df70f03b779287bc3a4e6",
         "cf50411b2c65b92539b05bdb38e443560b44ed468b63c268b75a11c9627015e3"
         "294d73ccd9f23eb4d06b0a23673c1a30bf21223b5a5ca5e5b55ae4f43368e7b7"
         "1259cbd2a14fa4abad064a53a3958be94f98ad57e7153930cc5519844c0a89c2"
         "cd5e1fab12dc5a29fb1c077df22df9db5f27e2c7786410e4aca5a9d2ad919a80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ChaCha20 g(hex_key(c.key));
        EXPECT_EQ(keystream_hex(g, c.stream.size() / 8), c.stream);
    }
}

TEST(ChaCha20, SixtyFourBitValuesTakeTheLowWordFirstAcrossBlocks) {
    const ChaCha20::Key key = hex_key("fddf6f7089fe38f91d1ea81628a9ff7dbe1095bf616df70f03b779287bc3a4e6");
    ChaCha20 words(key);
    std::vector<std::uint32_t> w(34);
    for (auto& x : w) {
        x = words.next_u32();
    }
    ChaCha20 g(key);
    g.next_u32(); // odd offset: the 8th value straddles the first block boundary
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g.next_u64(), static_cast<std::uint64_t>(w[2 * i + 2]) << 32 | w[2 * i + 1]);
    }
}

TEST(ChaCha20, UniformIndexStaysInRangeAndRejectsTheZone) {
    // range 3: zone = (3 << 30) - 1 = 0xBFFFFFFF; a word is accepted when the
    // low half of w·3 is at most that, the value is the high half.
    const ChaCha20::Key key{};
    ChaCha20 words(key), g(key);
    for (int i = 0; i < 200; ++i) {
        std::uint64_t m;
        do {
            m = static_cast<std::uint64_t>(words.next_u32()) * 3;
        } while (static_cast<std::uint32_t>(m) > 0xBFFFFFFFu);
        EXPECT_EQ(g.uniform_index(3), m >> 32);
    }
    ChaCha20 big(key);
    for (int i = 0; i < 100; ++i) {
        EXPECT_LT(big.uniform_index(std::uint64_t{1} << 40 | 7), (std::uint64_t{1} << 40 | 7));
    }
}

// Outputs from a Python big-integer rendering of the generator
// (s = s*M mod 2**128; x = (s >> 64) ^ (s & (2**64 - 1)); rotr(x, s >> 122)).
TEST(Pcg128, MatchesReferenceOutputs) {
    struct Case {
        std::uint64_t high, low;
        std::vector<std::uint64_t> outputs;
    };
    const Case cases[] = {
        {0xad6cad067346f087ULL,
         0x45cdb581f973f2edULL,
         {0x5603f242407deca2ULL, 0xd6845f75e9e21acdULL, 0x5a22d8b76f39f418ULL, 0xade49a5f17af5dd3ULL}},
        {0x0CD795EE171A6E5CULL,
         0x0BC33785378FB067ULL,
         {0xef7a565a988b253aULL, 0x4803db1a6bebc968ULL, 0x2d11ea5653771d69ULL, 0x6977d2424ac42a55ULL}},
    };
    for (const Case& c : cases) {
        Pcg128 g(c.high, c.low);
        for (const std::uint64_t want : c.outputs) {
            EXPECT_EQ(g.next_u64(), want);
        }
    }
}

TEST(Pcg128, FirstProductStartAndUnitValues) {
    // The UMAP spectral start block: the state after the first multiplication
    // is given; its first [0, 1) value is 0.17582435717949163.
    Pcg128 g = Pcg128::with_first_product(0x8F5C4F6E8B5B475CULL, 0xE7E7A147E34DDEE3ULL);
    EXPECT_EQ(static_cast<std::uint64_t>(g.state() >> 64), 0xd71e4fbbdb2b172fULL);
    EXPECT_EQ(g.next_unit53(), 0.17582435717949163);

    // [-1, 1) from the mantissa: 0x5603f242407deca2 >> 12 as the mantissa of
    // a value in [1, 2).
    Pcg128 s(0xad6cad067346f087ULL, 0x45cdb581f973f2edULL);
    const double v = 1.0 + static_cast<double>(0x5603f242407deca2ULL >> 12) * 0x1.0p-52;
    EXPECT_EQ(s.next_signed_unit(), (v - 1.0) * 2.0 - 1.0);
}

TEST(Pcg128, UniformIntegersFollowTheirZones) {
    for (const std::uint32_t t : {1u, 3u, 10u, 4000000000u}) {
        SCOPED_TRACE(t);
        Pcg128 raw(1, 2), g(1, 2);
        const std::uint32_t zone = 0xFFFFFFFFu - static_cast<std::uint32_t>((std::uint64_t{1} << 32) % t);
        for (int i = 0; i < 50; ++i) {
            std::uint64_t m;
            do {
                m = static_cast<std::uint64_t>(raw.next_u32()) * t;
            } while (static_cast<std::uint32_t>(m) > zone);
            EXPECT_EQ(g.uniform_below_u32(t), m >> 32);
        }
    }
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{100000}, ~std::uint64_t{0} - 5}) {
        SCOPED_TRACE(n);
        Pcg128 raw(3, 4), g(3, 4);
        const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
        for (int i = 0; i < 50; ++i) {
            unsigned __int128 m;
            do {
                m = static_cast<unsigned __int128>(raw.next_u64()) * n;
            } while (static_cast<std::uint64_t>(m) > zone);
            EXPECT_EQ(g.uniform_below_u64(n), static_cast<std::uint64_t>(m >> 64));
        }
    }
}

} // namespace
