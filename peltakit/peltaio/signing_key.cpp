/*
 * Turns an environment setting into a key and keeps the outcome for the life of the process. The
 * first SectionSigningKey call runs LoadKey, which goes through SigningKeyFromSetting to
 * ParseSigningKey; later calls return the stored key or throw the stored text again.
 */
#include "peltakit/peltaio/signing_key.h"

#include "peltakit/util/sys/equal_fold.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>

namespace peltakit::peltaio {

namespace {

constexpr const char* kBadKey = "PELTA_SIGNING_KEY must be 64 hexadecimal digits";

/// The key, or the failure to throw on every call: a bad setting must keep
/// failing rather than fall back to another key.
using KeyOrFailure = std::variant<SigningKey, std::string>;

KeyOrFailure LoadKey() {
    try {
        return SigningKeyFromSetting(std::getenv("PELTA_SIGNING_KEY"));
    } catch (const SigningKeyError& e) {
        // Returning the text lets the static in SectionSigningKey finish initialising; an escaping
        // exception would make the next call load again.
        return std::string(e.what());
    }
}

} // namespace

SigningKey SigningKeyFromSetting(const char* value) {
    if (value == nullptr) {
        throw SigningKeyError(kUnsetSigningKey);
    }
    return ParseSigningKey(value);
}

SigningKey ParseSigningKey(std::string_view hex) {
    // Checked first so that the last pair, hex[62] and hex[63], is in range.
    if (hex.size() != 64) {
        throw SigningKeyError(kBadKey);
    }
    SigningKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = peltakit::util::sys::HexDigitValue(hex[2 * i]);
        const int lo = peltakit::util::sys::HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            throw SigningKeyError(kBadKey);
        }
        // The first digit is the high half: "1e" gives 1 * 16 + 14 = 30.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

const SigningKey& SectionSigningKey() {
    static const KeyOrFailure loaded = LoadKey(); // thread-safe, once
    if (const auto* failure = std::get_if<std::string>(&loaded)) {
        throw SigningKeyError(*failure);
    }
    return std::get<SigningKey>(loaded);
}

} // namespace peltakit::peltaio
