#pragma once

/// The assignment hash: identifies a grouping (a list of group indices per
/// barcode) so that a stored differential-expression result can be matched
/// with the clustering it was computed on.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace peltakit::nimbal {

/// Type numbers of the two list kinds in the hashed stream. Fixed per kind,
/// so a hash never depends on which kind a process happened to hash first.
/// Hashes stored in datasets were made with 65 for 16-bit lists.
constexpr std::uint64_t kInt16ListTypeNumber = 65;
constexpr std::uint64_t kInt64ListTypeNumber = 66;

/// SHA-1 of the self-describing encoding of `values` (ArraySumStream), as 40
/// lower-case hexadecimal digits.
/// @throws peltakit::PeltakitError when the digest cannot be computed.
std::string SHA1ArraySum(std::span<const std::int16_t> values);
std::string SHA1ArraySum(std::span<const std::int64_t> values);

/// The hashed byte stream: a 13-byte type message for list type `t`
///     0C FF (2t-1) 02 01 02 FF (2t) 00 01 04 00 00
/// then the value message
///     L, FF (2t), 00, element count (unsigned form), elements (signed form)
/// where L is the byte length of everything after it. Unsigned form: a
/// number below 128 is one byte; a larger one is its big-endian bytes
/// without leading zeros, preceded by 256 minus their count. Signed form: v
/// as unsigned 2v when v >= 0, 2(-v) - 1 when v < 0.
std::vector<std::uint8_t> ArraySumStream(std::span<const std::int16_t> values);
std::vector<std::uint8_t> ArraySumStream(std::span<const std::int64_t> values);

} // namespace peltakit::nimbal
