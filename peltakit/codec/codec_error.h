#pragma once

#include "peltakit/error/peltakit_error.h"

#include <stdexcept>
#include <string>

namespace peltakit::codec {

/// Compressed data that cannot be decoded: a bad header, corrupt deflate
/// data, a checksum or length that does not match. The text starts with the
/// format ("gzip: ", "bgzf: ") and says where the fault lies.
class CodecError : public peltakit::PeltakitError {
public:
    explicit CodecError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// The data ended before the number of bytes the caller asked for: a stream
/// cut short, or a stream that holds fewer bytes than a descriptor promised.
/// The text starts with "unexpected end of data".
class TruncatedDataError : public CodecError {
public:
    explicit TruncatedDataError(const std::string& detail) : CodecError("unexpected end of data: " + detail) {}
};

} // namespace peltakit::codec
