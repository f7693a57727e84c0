#include "peltakit/imaging/checksum.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace peltakit::imaging {
namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

constexpr std::uint64_t Fmix(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

std::uint64_t Load64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

} // namespace

std::array<std::uint64_t, 2> MurmurHash3x64_128(std::string_view data, std::uint32_t seed) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t len = data.size();
    const std::size_t blocks = len / 16;
    std::uint64_t h1 = seed, h2 = seed;
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k1 = Load64(bytes + i * 16);
        std::uint64_t k2 = Load64(bytes + i * 16 + 8);
        k1 *= c1; k1 = Rotl(k1, 31); k1 *= c2; h1 ^= k1;
        h1 = Rotl(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
        k2 *= c2; k2 = Rotl(k2, 33); k2 *= c1; h2 ^= k2;
        h2 = Rotl(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
    }
    const unsigned char* tail = bytes + blocks * 16;
    std::uint64_t k1 = 0, k2 = 0;
    switch (len & 15) {
    case 15: k2 ^= std::uint64_t{tail[14]} << 48; [[fallthrough]];
    case 14: k2 ^= std::uint64_t{tail[13]} << 40; [[fallthrough]];
    case 13: k2 ^= std::uint64_t{tail[12]} << 32; [[fallthrough]];
    case 12: k2 ^= std::uint64_t{tail[11]} << 24; [[fallthrough]];
    case 11: k2 ^= std::uint64_t{tail[10]} << 16; [[fallthrough]];
    case 10: k2 ^= std::uint64_t{tail[9]} << 8; [[fallthrough]];
    case 9: k2 ^= std::uint64_t{tail[8]}; k2 *= c2; k2 = Rotl(k2, 33); k2 *= c1; h2 ^= k2; [[fallthrough]];
    case 8: k1 ^= std::uint64_t{tail[7]} << 56; [[fallthrough]];
    case 7: k1 ^= std::uint64_t{tail[6]} << 48; [[fallthrough]];
    case 6: k1 ^= std::uint64_t{tail[5]} << 40; [[fallthrough]];
    case 5: k1 ^= std::uint64_t{tail[4]} << 32; [[fallthrough]];
    case 4: k1 ^= std::uint64_t{tail[3]} << 24; [[fallthrough]];
    case 3: k1 ^= std::uint64_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= std::uint64_t{tail[1]} << 8; [[fallthrough]];
    case 1: k1 ^= std::uint64_t{tail[0]}; k1 *= c1; k1 = Rotl(k1, 31); k1 *= c2; h1 ^= k1; break;
    default: break;
    }
    h1 ^= len; h2 ^= len;
    h1 += h2; h2 += h1;
    h1 = Fmix(h1); h2 = Fmix(h2);
    h1 += h2; h2 += h1;
    return {h1, h2};
}

std::string GetChecksum(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
    const std::int64_t size = st.st_size;
    std::string data;
    auto readAt = [&](std::int64_t offset, std::int64_t count) {
        const std::size_t before = data.size();
        data.resize(before + static_cast<std::size_t>(count));
        if (::fseeko(file.get(), offset, SEEK_SET) != 0 ||
            std::fread(data.data() + before, 1, static_cast<std::size_t>(count), file.get()) != static_cast<std::size_t>(count)) {
            throw std::runtime_error("read " + path + ": short read");
        }
    };
    if (size < kChecksumWholeFileBelow) {
        readAt(0, size);
    } else {
        readAt(0, kChecksumSampleSize);
        readAt(size / 2, kChecksumSampleSize);
        readAt(size - kChecksumSampleSize, kChecksumSampleSize);
    }
    const auto [h1, h2] = MurmurHash3x64_128(data);
    unsigned char digest[16];
    for (int i = 0; i < 8; ++i) {
        digest[i] = static_cast<unsigned char>(h1 >> (56 - 8 * i));
        digest[8 + i] = static_cast<unsigned char>(h2 >> (56 - 8 * i));
    }
    std::uint64_t s = static_cast<std::uint64_t>(size);
    for (int i = 0; i < 16; ++i) {
        const auto low = static_cast<unsigned char>(s & 0x7f);
        s >>= 7;
        digest[i] = s != 0 ? static_cast<unsigned char>(low | 0x80) : low;
        if (s == 0) break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

} // namespace peltakit::imaging
