#pragma once

// Canonical proto3 encoding of answers of any size. The protobuf library
// refuses to encode a message of 2 GiB or more; this encoder hands it only
// the parts below that limit and writes the fields of larger messages itself,
// in the same canonical form (fields in number order, zero scalars left out,
// repeated numbers packed), so the bytes are those the library would give.

#include <google/protobuf/message.h>

#include <climits>
#include <cstddef>
#include <string>

namespace vantu::server {

/// Largest message the protobuf library encodes in one call.
inline constexpr std::size_t kLibraryEncodeLimit = INT_MAX;

/// Appends the canonical encoding of `message` to `out`. Messages whose
/// encoding is at most `library_limit` bytes are encoded by the library, the
/// others field by field (the limit is a parameter so that tests can reach
/// the second path with small messages).
/// @throws std::invalid_argument for a group field, which proto3 answers
/// never hold.
void encode_answer(const google::protobuf::Message& message, std::string& out,
                   std::size_t library_limit = kLibraryEncodeLimit);

} // namespace vantu::server
