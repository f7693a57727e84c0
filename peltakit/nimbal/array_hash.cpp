/*
 * Turns a list of integers into a self-describing byte stream and hashes that stream to hex text.
 * Each public overload picks the type number of its element width, Stream writes the type message
 * and then the value message through the two number encoders, and Sha1Hex digests the result. No
 * state is kept between calls, so equal lists of one width give equal text.
 */
#include "peltakit/nimbal/array_hash.h"

#include "peltakit/error/peltakit_error.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace peltakit::nimbal {

namespace {

void PutUnsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    std::uint8_t bytes[8];
    int n = 0;
    // Collects the low byte first; the loop below emits them in reverse. 256 gives n = 2 and the
    // bytes FE 01 00.
    for (std::uint64_t x = v; x != 0; x >>= 8) {
        bytes[n++] = static_cast<std::uint8_t>(x & 0xff);
    }
    out.push_back(static_cast<std::uint8_t>(256 - n));
    for (int i = n - 1; i >= 0; --i) {
        out.push_back(bytes[i]);
    }
}

void PutSigned(std::vector<std::uint8_t>& out, std::int64_t v) {
    // 2(-v) - 1 computed as 2(-(v + 1)) + 1 so that the most negative value
    // does not overflow.
    const std::uint64_t u =
        v >= 0 ? static_cast<std::uint64_t>(v) << 1 : (static_cast<std::uint64_t>(-(v + 1)) << 1) | 1u;
    PutUnsigned(out, u);
}

template <class Value_>
std::vector<std::uint8_t> Stream(std::span<const Value_> values, std::uint64_t t) {
    std::vector<std::uint8_t> out;
    // Type message: its length byte, then the definition of list type t.
    std::vector<std::uint8_t> type;
    PutSigned(type, -static_cast<std::int64_t>(t));
    type.insert(type.end(), {0x02, 0x01, 0x02});
    PutSigned(type, static_cast<std::int64_t>(t));
    type.insert(type.end(), {0x00, 0x01, 0x04, 0x00, 0x00});
    PutUnsigned(out, type.size());
    out.insert(out.end(), type.begin(), type.end());

    // Built apart because its byte length must precede it. An empty list with t = 65 still yields
    // FF 82 00 00, so length 4.
    std::vector<std::uint8_t> body;
    PutSigned(body, static_cast<std::int64_t>(t));
    body.push_back(0x00);
    PutUnsigned(body, values.size());
    for (Value_ v : values) {
        PutSigned(body, static_cast<std::int64_t>(v));
    }
    PutUnsigned(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

std::string Sha1Hex(const std::vector<std::uint8_t>& bytes) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The null test comes first, so a failed allocation throws before any digest call uses the
    // context.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw peltakit::PeltakitError("could not compute SHA-1 digest");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, always two digits: 0x0a becomes "0a".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

} // namespace

std::vector<std::uint8_t> ArraySumStream(std::span<const std::int16_t> values) {
    return Stream(values, kInt16ListTypeNumber);
}

// Equal values hash differently in the two widths, since the type number is part of the stream.
std::vector<std::uint8_t> ArraySumStream(std::span<const std::int64_t> values) {
    return Stream(values, kInt64ListTypeNumber);
}

std::string SHA1ArraySum(std::span<const std::int16_t> values) { return Sha1Hex(ArraySumStream(values)); }

std::string SHA1ArraySum(std::span<const std::int64_t> values) { return Sha1Hex(ArraySumStream(values)); }

} // namespace peltakit::nimbal
