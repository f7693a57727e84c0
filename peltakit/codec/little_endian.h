#pragma once

/// Packed little-endian arrays: values stored back to back with no gaps, the
/// least significant byte first, as every numeric block of a container holds
/// them. On little-endian machines these are plain copies.

#include "peltakit/codec/codec_error.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace peltakit::codec {

/// Element types that have a packed little-endian form: the fixed-width
/// integers and IEEE 754 single and double.
template <class T_>
concept LittleEndianValue =
    (std::is_integral_v<T_> && !std::is_same_v<T_, bool>) || std::is_same_v<T_, float> || std::is_same_v<T_, double>;

namespace detail {

template <class T_>
T_ ByteSwap(T_ value) {
    using Bits =
        std::conditional_t<sizeof(T_) == 1, std::uint8_t,
                           std::conditional_t<sizeof(T_) == 2, std::uint16_t,
                                              std::conditional_t<sizeof(T_) == 4, std::uint32_t, std::uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T_));
    Bits swapped = 0;
    for (std::size_t i = 0; i < sizeof(T_); ++i) {
        swapped = static_cast<Bits>((swapped << 8) | ((bits >> (8 * i)) & 0xff));
    }
    std::memcpy(&value, &swapped, sizeof(T_));
    return value;
}

} // namespace detail

/// Reads one value from the sizeof(T_) bytes at `bytes`.
template <LittleEndianValue T_>
T_ LoadLittleEndian(const std::uint8_t* bytes) noexcept {
    T_ value;
    std::memcpy(&value, bytes, sizeof(T_));
    if constexpr (std::endian::native == std::endian::big && sizeof(T_) > 1) {
        value = detail::ByteSwap(value);
    }
    return value;
}

/// Writes one value to the sizeof(T_) bytes at `bytes`.
template <LittleEndianValue T_>
void StoreLittleEndian(T_ value, std::uint8_t* bytes) noexcept {
    if constexpr (std::endian::native == std::endian::big && sizeof(T_) > 1) {
        value = detail::ByteSwap(value);
    }
    std::memcpy(bytes, &value, sizeof(T_));
}

/// Decodes `bytes` into `out`.
/// @throws CodecError unless bytes.size() == out.size() * sizeof(T_).
template <LittleEndianValue T_>
void DecodeLittleEndian(std::span<const std::uint8_t> bytes, std::span<T_> out) {
    // Compare by division: out.size() * sizeof(T_) cannot overflow for a span
    // that exists, but the caller's byte count is checked without trusting it.
    if (bytes.size() % sizeof(T_) != 0 || bytes.size() / sizeof(T_) != out.size()) {
        throw CodecError("little-endian decode: " + std::to_string(bytes.size()) + " bytes do not hold " +
                         std::to_string(out.size()) + " values of " + std::to_string(sizeof(T_)) + " bytes");
    }
    if (out.empty()) {
        return;
    }
    if constexpr (std::endian::native == std::endian::little || sizeof(T_) == 1) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = LoadLittleEndian<T_>(bytes.data() + i * sizeof(T_));
        }
    }
}

/// Decodes `bytes` into a new vector of bytes.size() / sizeof(T_) values.
/// @throws CodecError when bytes.size() is not a multiple of sizeof(T_).
template <LittleEndianValue T_>
std::vector<T_> DecodeLittleEndian(std::span<const std::uint8_t> bytes) {
    std::vector<T_> out(bytes.size() / sizeof(T_));
    DecodeLittleEndian<T_>(bytes, std::span<T_>(out));
    return out;
}

/// Encodes `values` into `out`.
/// @throws std::invalid_argument unless out.size() == values.size() * sizeof(T_).
template <LittleEndianValue T_>
void EncodeLittleEndian(std::span<const T_> values, std::span<std::uint8_t> out) {
    if (out.size() % sizeof(T_) != 0 || out.size() / sizeof(T_) != values.size()) {
        throw std::invalid_argument("little-endian encode: " + std::to_string(values.size()) + " values do not fill " +
                                    std::to_string(out.size()) + " bytes");
    }
    if (values.empty()) {
        return;
    }
    if constexpr (std::endian::native == std::endian::little || sizeof(T_) == 1) {
        std::memcpy(out.data(), values.data(), out.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            StoreLittleEndian<T_>(values[i], out.data() + i * sizeof(T_));
        }
    }
}

/// Appends the packed little-endian bytes of `values` to `out`.
template <LittleEndianValue T_>
void AppendLittleEndian(std::span<const T_> values, std::vector<std::uint8_t>& out) {
    const std::size_t old_size = out.size();
    out.resize(old_size + values.size() * sizeof(T_));
    EncodeLittleEndian<T_>(values, std::span<std::uint8_t>(out).subspan(old_size));
}

/// The packed little-endian bytes of `values`.
template <LittleEndianValue T_>
std::vector<std::uint8_t> EncodeLittleEndian(std::span<const T_> values) {
    std::vector<std::uint8_t> out;
    AppendLittleEndian<T_>(values, out);
    return out;
}

} // namespace peltakit::codec
