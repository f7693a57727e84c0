#pragma once

// Our own proto3 binary decoder for the analysis server's requests. It is
// driven by the message layouts (the descriptors of the generated messages)
// and fills the generated messages through reflection, so the failure texts
// are ours: "failed to decode Protobuf message: ", then one
// "<Record>.<field>: " entry per enclosing field from the innermost out, then
// the reason ("invalid wire type: LengthDelimited (expected Varint)", ...).
//
// Rules: a known field must arrive in its own wire type (repeated numbers
// also packed, both forms mixed); the last scalar wins, nested messages
// merge, repeated fields append; strings must be UTF-8; unknown fields and
// groups are skipped; messages and groups nest at most 100 levels.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantu::server {

/// The server's record name of a message: the protocol's name, except
/// KcLusteringParameters and VecInt32.
std::string record_name(const google::protobuf::Descriptor& message);
/// The server's field name: the protocol's field name in lower snake case.
std::string field_name(const google::protobuf::FieldDescriptor& field);

/// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF).
bool valid_utf8(std::string_view text);

/// Decodes `bytes` into `out` (which should be empty). Returns the failure
/// message, or none on success.
std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out);

} // namespace vantu::server
