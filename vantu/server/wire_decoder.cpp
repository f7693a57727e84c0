/*
 * Decodes protobuf wire bytes into a message through reflection and, on failure, returns a text
 * that names the path of fields to the fault. decode_message runs one Cursor over the whole
 * buffer, and merge_message and merge_field call each other to descend into nested messages.
 * Helpers signal a fault by throwing DecodeError. Each merge_message level the error passes
 * through adds its record and field, and decode_message turns the result into text, so the
 * exception does not leave it. Fields the descriptor does not know are checked for form and
 * dropped.
 */
#include "vantu/server/wire_decoder.h"

#include <google/protobuf/reflection.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vantu::server {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Nesting budget for one decode. Each nested message or skipped group passes on one less, which
// bounds the call stack whatever the input holds.
constexpr int kRecursionLimit = 100;

// The values are the low three bits of a field key, so key() can cast straight to this type once
// it has ruled out 6 and 7.
enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5
};

// These spellings end up in the "invalid wire type" text, so changing one changes what callers
// see.
const char* wire_name(WireType w) {
    switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

/// A decoding failure: the reason and the enclosing fields, innermost first.
struct DecodeError {
    std::string reason;
    // Pairs of record name and field name. Helpers throw with this empty, and merge_message fills
    // it while the error unwinds.
    std::vector<std::pair<std::string, std::string>> stack;
};

/// Reads from one buffer; nested messages read the same buffer up to their
/// limit, so a field running past a nested message's end is noticed when
/// that message ends ("delimited length exceeded").
class Cursor {
public:
    // Holds only a view, so the bytes must outlive the cursor.
    explicit Cursor(std::string_view bytes) : my_bytes(bytes) {}

    // Offset from the start of the whole buffer, not of the current message, so it can be compared
    // directly with the end offsets merge_message receives.
    std::size_t pos() const noexcept { return my_pos; }
    std::size_t remaining() const noexcept { return my_bytes.size() - my_pos; }

    // Seven bits per byte, lowest group first, with the high bit meaning that more follows. For
    // example, 0x96 0x01 gives 0x16 | (1 << 7) = 150.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (my_pos >= my_bytes.size()) {
                throw DecodeError{"invalid varint", {}};
            }
            const auto b = static_cast<std::uint8_t>(my_bytes[my_pos++]);
            // Nine bytes already supply 63 bits, so the tenth may add only bit 63. A larger value
            // would overflow 64 bits or ask for an eleventh byte.
            if (i == 9 && b > 1) {
                throw DecodeError{"invalid varint", {}};
            }
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        throw DecodeError{"invalid varint", {}};
    }

    // The returned view points into the buffer. On underflow the position stays unchanged.
    std::string_view take(std::size_t n) {
        if (n > remaining()) {
            throw DecodeError{"buffer underflow", {}};
        }
        const std::string_view out = my_bytes.substr(my_pos, n);
        my_pos += n;
        return out;
    }

    template <typename T_>
    T_ fixed() {
        const std::string_view b = take(sizeof(T_));
        T_ v;
        // Copied rather than cast, because the value may start at any offset and need not be
        // aligned for T_.
        std::memcpy(&v, b.data(), sizeof(T_));
        return v;
    }

    /// A length prefix checked against what is left.
    std::size_t length() {
        const std::uint64_t len = varint();
        // Compared while still 64 bits wide, before the narrowing cast. It also means that pos()
        // plus the length cannot wrap around in the callers.
        if (len > remaining()) {
            throw DecodeError{"buffer underflow", {}};
        }
        return static_cast<std::size_t>(len);
    }

private:
    std::string_view my_bytes;
    std::size_t my_pos = 0;
};

// Splits a key into field number and wire type: 0x0A is 10, so the wire type is 10 & 7 = 2
// (LengthDelimited) and the tag is 10 >> 3 = 1. The 32-bit bound keeps the tag below 2^29, so
// merge_message can cast it to int without a change of value.
std::pair<std::uint32_t, WireType> key(Cursor& c) {
    const std::uint64_t k = c.varint();
    if (k > 0xFFFFFFFFull) {
        throw DecodeError{"invalid key value: " + std::to_string(k), {}};
    }
    const std::uint64_t wire = k & 7;
    if (wire > 5) {
        throw DecodeError{"invalid wire type value: " + std::to_string(wire), {}};
    }
    const auto tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) {
        throw DecodeError{"invalid tag value: 0", {}};
    }
    return {tag, static_cast<WireType>(wire)};
}

void check_depth(int depth) {
    if (depth <= 0) {
        throw DecodeError{"recursion limit reached", {}};
    }
}

// Moves past a field without storing it, yet still rejects bad varints, short buffers and
// unbalanced groups. The tag matters only for groups, whose end key must carry the same number as
// their start.
void skip_field(Cursor& c, WireType wire, std::uint32_t tag, int depth) {
    // Checked for every wire type, so at depth 0 even an unknown scalar fails, whereas a known
    // scalar is still read.
    check_depth(depth);
    switch (wire) {
    case WireType::Varint: c.varint(); break;
    case WireType::SixtyFourBit: c.take(8); break;
    case WireType::ThirtyTwoBit: c.take(4); break;
    case WireType::LengthDelimited: c.take(c.length()); break;
    case WireType::StartGroup:
        for (;;) {
            const auto [inner_tag, inner_wire] = key(c);
            if (inner_wire == WireType::EndGroup) {
                if (inner_tag != tag) {
                    throw DecodeError{"unexpected end group tag", {}};
                }
                // Leaves the for loop, not the switch. The break after the loop ends the case.
                break;
            }
            skip_field(c, inner_wire, inner_tag, depth - 1);
        }
        break;
    case WireType::EndGroup: throw DecodeError{"unexpected end group tag", {}};
    }
}

WireType expected_wire(const FieldDescriptor& f) {
    switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return WireType::SixtyFourBit;
    case FieldDescriptor::CPPTYPE_FLOAT: return WireType::ThirtyTwoBit;
    case FieldDescriptor::CPPTYPE_STRING:
    case FieldDescriptor::CPPTYPE_MESSAGE: return WireType::LengthDelimited;
    default: return WireType::Varint;
    }
}

void check_wire(WireType expected, WireType actual) {
    if (expected != actual) {
        throw DecodeError{
            std::string("invalid wire type: ") + wire_name(actual) + " (expected " + wire_name(expected) + ")", {}};
    }
}

/// One numeric value of a scalar field's wire form.
void read_number(Cursor& c, const FieldDescriptor& f, Message& m, const Reflection& r) {
    const bool rep = f.is_repeated();
    switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = c.fixed<double>();
        rep ? r.AddDouble(&m, &f, v) : r.SetDouble(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = c.fixed<float>();
        rep ? r.AddFloat(&m, &f, v) : r.SetFloat(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
        // Keeps the low 32 bits. A negative int32 is sent as a ten-byte varint, so -1 arrives as
        // 64 set bits and becomes -1 again here.
        const auto v = static_cast<std::int32_t>(c.varint());
        rep ? r.AddInt32(&m, &f, v) : r.SetInt32(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<std::uint32_t>(c.varint());
        rep ? r.AddUInt32(&m, &f, v) : r.SetUInt32(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = static_cast<std::int64_t>(c.varint());
        rep ? r.AddInt64(&m, &f, v) : r.SetInt64(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
        const std::uint64_t v = c.varint();
        rep ? r.AddUInt64(&m, &f, v) : r.SetUInt64(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = c.varint() != 0;
        rep ? r.AddBool(&m, &f, v) : r.SetBool(&m, &f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
        // Open enumerations: any number stays as it came.
        const auto v = static_cast<std::int32_t>(c.varint());
        rep ? r.AddEnumValue(&m, &f, v) : r.SetEnumValue(&m, &f, v);
        break;
    }
    default: break;
    }
}

void merge_message(Cursor& c, std::size_t end, Message& m, int depth);

void merge_field(Cursor& c, const FieldDescriptor& f, WireType wire, Message& m, int depth) {
    const Reflection& r = *m.GetReflection();
    const WireType expected = expected_wire(f);
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        check_wire(expected, wire);
        check_depth(depth);
        const std::size_t len = c.length();
        // A singular message field that occurs twice is merged into the same submessage, while a
        // repeated one gains a new element each time.
        Message* sub = f.is_repeated() ? r.AddMessage(&m, &f) : r.MutableMessage(&m, &f);
        merge_message(c, c.pos() + len, *sub, depth - 1);
        return;
    }
    if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        check_wire(expected, wire);
        const std::string_view bytes = c.take(c.length());
        // Only string fields must be UTF-8. Bytes fields share the same cpp_type and are stored as
        // they come.
        if (f.type() == FieldDescriptor::TYPE_STRING && !valid_utf8(bytes)) {
            throw DecodeError{"invalid string value: data is not UTF-8 encoded", {}};
        }
        f.is_repeated() ? r.AddString(&m, &f, std::string(bytes)) : r.SetString(&m, &f, std::string(bytes));
        return;
    }
    // A repeated number is accepted in both forms: packed here, or one value per key through the
    // check below. An empty run adds nothing.
    if (f.is_repeated() && wire == WireType::LengthDelimited) {
        // The packed form: values up to the run's end.
        const std::size_t len = c.length();
        const std::size_t end = c.pos() + len;
        while (c.pos() < end) {
            read_number(c, f, m, r);
        }
        // Values are read against the whole buffer, so the last one can cross the run's end. With
        // a length of 1 and the bytes 0x96 0x01, the varint takes two bytes and the position ends
        // one past the end.
        if (c.pos() != end) {
            throw DecodeError{"delimited length exceeded", {}};
        }
        return;
    }
    check_wire(expected, wire);
    read_number(c, f, m, r);
}

// Reads fields until the position reaches end, an offset in the whole buffer. What was already
// stored stays in m when a later field fails.
void merge_message(Cursor& c, std::size_t end, Message& m, int depth) {
    const Descriptor& d = *m.GetDescriptor();
    while (c.pos() < end) {
        const auto [tag, wire] = key(c);
        const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(tag));
        if (f == nullptr) {
            skip_field(c, wire, tag, depth);
            continue;
        }
        // Covers known fields only. A fault in a key or a skipped field adds no entry at this
        // level, though the enclosing levels still add theirs.
        try {
            merge_field(c, *f, wire, m, depth);
        } catch (DecodeError& e) {
            // The error is caught by reference and rethrown with a bare throw, so this entry stays
            // on the same object as it travels outwards.
            e.stack.emplace_back(record_name(d), field_name(*f));
            throw;
        }
    }
    if (c.pos() != end) {
        throw DecodeError{"delimited length exceeded", {}};
    }
}

} // namespace

// Gives the record name used in error texts. Two names are respelled and all others pass through
// unchanged.
std::string record_name(const Descriptor& message) {
    const std::string& name = message.name();
    if (name == "KCLusteringParameters") {
        return "KcLusteringParameters";
    }
    if (name == "vecInt32") {
        return "VecInt32";
    }
    return name;
}

std::string field_name(const FieldDescriptor& field) {
    // Word boundaries: lower or digit before upper, and the last upper of a
    // run of capitals that a lower-case letter follows ("generateTSNE" ->
    // "generate_tsne", "GroupClusters" -> "group_clusters").
    const std::string& s = field.name();
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const bool upper = std::isupper(static_cast<unsigned char>(ch)) != 0;
        // An underscore already in the name is not doubled, and no name gains a leading one.
        if (upper && i > 0 && !out.empty() && out.back() != '_') {
            const char prev = s[i - 1];
            const bool prev_lower = std::islower(static_cast<unsigned char>(prev)) != 0 ||
                                    std::isdigit(static_cast<unsigned char>(prev)) != 0;
            const bool prev_upper = std::isupper(static_cast<unsigned char>(prev)) != 0;
            // Decides where a run of capitals ends. In "UMAPParams" the second P follows a capital
            // and precedes "a", so the result is "umap_params".
            const bool next_lower = i + 1 < s.size() && std::islower(static_cast<unsigned char>(s[i + 1])) != 0;
            if (prev_lower || (prev_upper && next_lower)) {
                out += '_';
            }
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Returns nothing on success and the error text on failure. It merges into out without clearing
// it, so earlier contents remain and a failed decode can leave out partly filled.
std::optional<std::string> decode_message(std::string_view bytes, Message& out) {
    Cursor c(bytes);
    try {
        merge_message(c, bytes.size(), out, kRecursionLimit);
    } catch (const DecodeError& e) {
        std::string text = "failed to decode Protobuf message: ";
        // The innermost field comes first: a fault in Inner.second, reached through Outer.first,
        // reads "Inner.second: Outer.first: " and then the reason.
        for (const auto& [record, field] : e.stack) {
            text += record + "." + field + ": ";
        }
        return text + e.reason;
    }
    return std::nullopt;
}

// For each lead byte, n is the number of continuation bytes and cp collects the code point. For
// 0xC3 0xA9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9. Empty input is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the sequence's last byte, so this rejects a sequence cut off by
        // the end and keeps the reads below in range.
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects code points written in more bytes than they need (0xC0 0x80 yields 0, below
        // 0x80), those above 0x10FFFF, and the surrogates.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace vantu::server
