/*
 * Computes a keyed HMAC-SHA256 digest over a byte range of a file and renders bytes as hexadecimal
 * text. HInterval reads the range in bounded chunks and feeds them in file order to one Hmac
 * object, so memory use does not grow with the range.
 */
#include "peltakit/peltaio/h_file.h"

#include "peltakit/peltaio/pelta_errors.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace peltakit::peltaio {

namespace {

struct MacFree {
    void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

/// An HMAC-SHA256 computation, freed on every path.
class Hmac {
public:
    // If a step throws, the smart pointer members already built release what was acquired.
    explicit Hmac(std::span<const std::uint8_t> key) {
        my_mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!my_mac) {
            throw PeltaError("HMAC is not available from OpenSSL");
        }
        my_ctx.reset(EVP_MAC_CTX_new(my_mac.get()));
        char digest_name[] = "SHA256";
        // OpenSSL takes the name as a non-const char pointer, hence the local array; length 0
        // makes it measure the string itself. The end marker must close the list.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
        if (!my_ctx || EVP_MAC_init(my_ctx.get(), key.data(), key.size(), params) != 1) {
            throw PeltaError("cannot start an HMAC-SHA256");
        }
    }
    void Update(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty() && EVP_MAC_update(my_ctx.get(), bytes.data(), bytes.size()) != 1) {
            throw PeltaError("HMAC-SHA256 update failed");
        }
    }
    // Ends the computation, so call it once, after the last Update. A length other than the full
    // digest size counts as failure, so no partly filled digest is returned.
    Digest Final() {
        Digest d{};
        std::size_t n = 0;
        if (EVP_MAC_final(my_ctx.get(), d.data(), &n, d.size()) != 1 || n != d.size()) {
            throw PeltaError("HMAC-SHA256 final failed");
        }
        return d;
    }

private:
    std::unique_ptr<EVP_MAC, MacFree> my_mac;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> my_ctx;
};

} // namespace

// The end is exclusive. When start is not negative and end is not above it, nothing is read and
// the result is the HMAC of an empty message.
Digest HFile::HInterval(std::span<const std::uint8_t> key, std::int64_t start, std::int64_t end) const {
    if (my_file == nullptr) {
        throw PeltaIoError("read", "", "no file to digest");
    }
    Hmac mac(key);
    std::vector<std::uint8_t> buffer(kReadSize);
    std::int64_t position = start;
    if (start < 0) {
        // A negative offset cannot be positioned: a failure, not an empty digest.
        my_file->ReadAt(start, std::span<std::uint8_t>(buffer).subspan(0, 1));
    }
    while (position < end) {
        // The minimum is taken in 64 bits before narrowing, so a huge range cannot be truncated.
        // If kReadSize were 8, the range 10 to 25 would take reads of 8 and 7 bytes.
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(end - position, static_cast<std::int64_t>(kReadSize)));
        const std::size_t n = my_file->ReadAt(position, std::span<std::uint8_t>(buffer).subspan(0, want));
        mac.Update(std::span<const std::uint8_t>(buffer).subspan(0, n));
        // A range reaching past the end of the file therefore yields the digest of the bytes
        // present, without an error.
        if (n < want) {
            break; // end of file
        }
        position += static_cast<std::int64_t>(n);
    }
    return mac.Final();
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0xa5 becomes "a5", and 0x05 keeps its leading zero as "05".
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0x0f]);
    }
    return s;
}

} // namespace peltakit::peltaio
