#pragma once

#include "peltakit/peltaio/pelta_file.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace peltakit::peltaio {

/// A 32-byte HMAC-SHA256 digest.
using Digest = std::array<std::uint8_t, 32>;

/// Digests byte ranges of an open file: the signature primitive of the
/// container. Wraps (does not own) a reader's input or a writer's output;
/// the file must outlive it.
class HFile {
public:
    explicit HFile(const PeltaFile* file = nullptr) : my_file(file) {}

    /// The HMAC-SHA256 under `key` of the file bytes [start, end), read in
    /// 131072-byte pieces. A range running past the end of the file digests
    /// the bytes up to the end; an empty or reversed range digests nothing.
    /// Reads at absolute offsets, so the file position is unchanged.
    /// @throws PeltaIoError when a read fails (a negative start included), so
    /// that no digest of a partial range passes as a good one.
    Digest HInterval(std::span<const std::uint8_t> key, std::int64_t start, std::int64_t end) const;

    /// Read piece size of HInterval (128 KiB).
    static constexpr std::size_t kReadSize = 131072;

private:
    const PeltaFile* my_file;
};

/// The lower-case hexadecimal form of `bytes`, high half of each byte first.
std::string LowerHex(std::span<const std::uint8_t> bytes);

} // namespace peltakit::peltaio
