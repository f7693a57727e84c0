#pragma once

#include "peltakit/error/peltakit_error.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace peltakit::peltaio {

/// The 32-byte key of the section signatures (HMAC-SHA256), shared with the
/// pipeline that writes the first section of every dataset.
using SigningKey = std::array<std::uint8_t, 32>;

/// PELTA_SIGNING_KEY is unset or not a key; the text says which and never
/// repeats the value.
class SigningKeyError : public peltakit::PeltakitError {
public:
    using peltakit::PeltakitError::PeltakitError;
};

/// The process's section signing key: the environment variable
/// PELTA_SIGNING_KEY (64 hexadecimal digits), read once on first use. There
/// is no built-in key. Start-up calls this to fail early. The key is never
/// logged or printed.
/// @throws SigningKeyError as SigningKeyFromSetting, on every call.
const SigningKey& SectionSigningKey();

/// The key a setting of PELTA_SIGNING_KEY holds (`value` null when unset).
/// @throws SigningKeyError kUnsetSigningKey when unset, "PELTA_SIGNING_KEY
/// must be 64 hexadecimal digits" for anything but 64 hexadecimal digits.
SigningKey SigningKeyFromSetting(const char* value);

/// The failure text of an unset PELTA_SIGNING_KEY.
inline constexpr const char* kUnsetSigningKey =
    "PELTA_SIGNING_KEY is not set: it must hold the section-signing key shared with the pipeline that writes "
    "the datasets (64 hexadecimal digits)";

/// The key written as `hex` (64 hexadecimal digits, either case).
/// @throws SigningKeyError "PELTA_SIGNING_KEY must be 64 hexadecimal
/// digits"; the text never repeats the value.
SigningKey ParseSigningKey(std::string_view hex);

} // namespace peltakit::peltaio
