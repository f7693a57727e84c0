#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace peltakit::peltaio {

/// The 32-byte key of the section signatures (HMAC-SHA256), shared with the
/// pipeline that writes the first section of every dataset.
using SigningKey = std::array<std::uint8_t, 32>;

/// The process's section signing key: the environment variable
/// PELTA_SIGNING_KEY (64 hexadecimal digits), read once on first use; when
/// unset, the development key (DevelopmentSigningKey). Start-up calls this to
/// fail early. The key is never logged or printed.
/// @throws std::runtime_error "PELTA_SIGNING_KEY must be 64 hexadecimal
/// digits" when the variable is set to anything else (every call does).
const SigningKey& SectionSigningKey();

/// The fixed development key: bytes 0x00, 0x01, ..., 0x1f. It only opens
/// files signed with that same key.
const SigningKey& DevelopmentSigningKey();

/// The key written as `hex` (64 hexadecimal digits, either case).
/// @throws std::runtime_error "PELTA_SIGNING_KEY must be 64 hexadecimal
/// digits"; the text never repeats the value.
SigningKey ParseSigningKey(std::string_view hex);

} // namespace peltakit::peltaio
