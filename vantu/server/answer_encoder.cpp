/*
 * Turns a protobuf message into wire bytes, giving the library each message that fits the limit
 * and walking larger ones through reflection. The recursion runs from encode_answer to
 * encode_fields, encode_field and encode_nested, then back to encode_answer, so the choice is made
 * anew for each submessage. The helpers share no state: each appends to the caller's string and
 * leaves what is already there alone. Lengths come before contents on the wire, so a submessage is
 * measured, and a packed run built aside, before its body is appended.
 */
#include "vantu/server/answer_encoder.h"

#include <google/protobuf/descriptor.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vantu::server {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

/// Wire types of the keys.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// Seven bits go out per byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes AC 02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 leaves 2. Zero skips the
// loop and still yields one byte.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The wire type fills the low three bits and the field number the rest, so field 1 with wire type
// 2 gives 0x0A. From field 16 on the key takes two bytes.
void put_key(std::string& out, const FieldDescriptor& f, std::uint32_t wire) {
    put_varint(out, (static_cast<std::uint64_t>(f.number()) << 3) | wire);
}

template <typename T_>
void put_fixed(std::string& out, T_ v) {
    // The wire is little-endian, as is every machine this server runs on.
    static_assert(std::endian::native == std::endian::little);
    // The width follows from the deduced type alone, so callers must pass the exact 4- or 8-byte
    // type of the field. The float 1.0 goes out as 00 00 80 3F.
    char bytes[sizeof(T_)];
    std::memcpy(bytes, &v, sizeof(T_));
    out.append(bytes, sizeof(T_));
}

/// The wire type of one value of a numeric field.
std::uint32_t numeric_wire(const FieldDescriptor& f) {
    switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    default: return kVarint;
    }
}

// Interleaves the signs so that small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3. The
// left shift is done unsigned to avoid signed overflow, while v >> 63 is all ones for a negative v
// and flips the bits. A 32-bit value widened to 64 bits gives the same result as a 32-bit zigzag.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

/// Value `index` of a numeric field (-1: the singular value), written bare.
void put_number(std::string& out, const Message& m, const Reflection& r, const FieldDescriptor& f, int index) {
    // The index picks the getter as well as the element, because reflection has separate calls for
    // singular and repeated fields and rejects the wrong one.
    const bool rep = index >= 0;
    switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
        put_fixed(out, rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
        break;
    case FieldDescriptor::TYPE_FLOAT: put_fixed(out, rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f)); break;
    case FieldDescriptor::TYPE_FIXED64:
        put_fixed(out, rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
        break;
    case FieldDescriptor::TYPE_SFIXED64:
        put_fixed(out, rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
        break;
    case FieldDescriptor::TYPE_FIXED32:
        put_fixed(out, rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
        break;
    case FieldDescriptor::TYPE_SFIXED32:
        put_fixed(out, rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
        break;
    case FieldDescriptor::TYPE_INT32:
        // A negative number is sign-extended: ten bytes.
        put_varint(out, static_cast<std::uint64_t>(
                            static_cast<std::int64_t>(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f))));
        break;
    case FieldDescriptor::TYPE_ENUM:
        // Enums are signed on the wire too, so a negative value is widened the same way as an
        // int32.
        put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(rep ? r.GetRepeatedEnumValue(m, &f, index)
                                                                                 : r.GetEnumValue(m, &f))));
        break;
    case FieldDescriptor::TYPE_INT64:
        put_varint(out, static_cast<std::uint64_t>(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f)));
        break;
    case FieldDescriptor::TYPE_UINT32:
        put_varint(out, rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
        break;
    case FieldDescriptor::TYPE_UINT64:
        put_varint(out, rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
        break;
    case FieldDescriptor::TYPE_SINT32:
        put_varint(out, zigzag(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f)));
        break;
    case FieldDescriptor::TYPE_SINT64:
        put_varint(out, zigzag(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f)));
        break;
    case FieldDescriptor::TYPE_BOOL:
        put_varint(out, (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? 1 : 0);
        break;
    default: throw std::invalid_argument("not a numeric field: " + f.full_name());
    }
}

void encode_fields(const Message& m, std::string& out, std::size_t library_limit);

// The length is written before the body exists, so it must equal the number of bytes encode_answer
// then appends. An empty submessage comes out as its key and a zero length.
void encode_nested(const Message& nested, const FieldDescriptor& f, std::string& out, std::size_t library_limit) {
    put_key(out, f, kLengthDelimited);
    put_varint(out, nested.ByteSizeLong());
    encode_answer(nested, out, library_limit);
}

void put_bytes(std::string& out, const FieldDescriptor& f, const std::string& value) {
    put_key(out, f, kLengthDelimited);
    put_varint(out, value.size());
    out.append(value);
}

void encode_field(const Message& m, const Reflection& r, const FieldDescriptor& f, std::string& out,
                  std::size_t library_limit) {
    // Checked before anything of this field is written, but the fields encoded earlier are already
    // in `out` when it throws.
    if (f.type() == FieldDescriptor::TYPE_GROUP) {
        throw std::invalid_argument("group field in an answer: " + f.full_name());
    }
    if (!f.is_repeated()) {
        if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
            encode_nested(r.GetMessage(m, &f), f, out, library_limit);
        } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            std::string scratch;
            // Reflection may return a reference into the message or fill the scratch and refer to
            // that, so the scratch has to outlive the put_bytes call.
            put_bytes(out, f, r.GetStringReference(m, &f, &scratch));
        } else {
            put_key(out, f, numeric_wire(f));
            put_number(out, m, r, f, -1);
        }
        return;
    }
    // At least 1 here, since ListFields reports a repeated field only when it has elements. A
    // packed run is therefore never written empty.
    const int count = r.FieldSize(m, &f);
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
        for (int i = 0; i < count; ++i) {
            encode_nested(r.GetRepeatedMessage(m, &f, i), f, out, library_limit);
        }
    } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        std::string scratch;
        for (int i = 0; i < count; ++i) {
            put_bytes(out, f, r.GetRepeatedStringReference(m, &f, i, &scratch));
        }
    } else if (f.is_packed()) {
        // One run: the values are written to a scratch first for its length.
        std::string run;
        for (int i = 0; i < count; ++i) {
            put_number(run, m, r, f, i);
        }
        // A packed field has one key, and its wire type is length-delimited whatever the number
        // type. The varints 1 and 300 make the run 01 AC 02, preceded by the length 3.
        put_key(out, f, kLengthDelimited);
        put_varint(out, run.size());
        out.append(run);
    } else {
        for (int i = 0; i < count; ++i) {
            put_key(out, f, numeric_wire(f));
            put_number(out, m, r, f, i);
        }
    }
}

void encode_fields(const Message& m, std::string& out, std::size_t library_limit) {
    const Reflection& r = *m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r.ListFields(m, &fields); // set fields, in field-number order
    // Only set fields are listed, which is what leaves out zero proto3 scalars: encode_field
    // itself never tests for a default value.
    for (const FieldDescriptor* f : fields) {
        encode_field(m, r, *f, out, library_limit);
    }
}

} // namespace

void encode_answer(const Message& message, std::string& out, std::size_t library_limit) {
    // The bound is inclusive, so even a limit of 0 leaves empty messages to the library. That also
    // ends the recursion at empty submessages.
    if (message.ByteSizeLong() <= library_limit) {
        message.AppendToString(&out);
        return;
    }
    encode_fields(message, out, library_limit);
}

} // namespace vantu::server
