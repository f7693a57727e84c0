/*
 * Turns JSON header text into PeltaHeader and PeltaBlock values, and gives PeltaBlock the deep
 * copy and comparison that its owning Index pointer does not provide by itself. PeltaHeader::parse
 * hands its reader to PeltaBlock::read_json for the index block, and that function calls itself
 * for a nested Index. Both give read_json_record a field table and a callback that switches on a
 * position in that table, so the case numbers must stay in step with the table's order.
 */
#include "vantu/pelta/pelta_header.h"

#include "vantu/pelta/json_reader.h"

namespace vantu::pelta {

// Copying *other.Index runs this constructor again, so a whole chain of indices is cloned and the
// two blocks share nothing; a null Index ends the recursion.
PeltaBlock::PeltaBlock(const PeltaBlock& other)
    : Start(other.Start), End(other.End), Kind(other.Kind), ArraySize(other.ArraySize), ArrayWidth(other.ArrayWidth),
      CompressionType(other.CompressionType),
      Index(other.Index ? std::make_unique<PeltaBlock>(*other.Index) : nullptr) {}

PeltaBlock& PeltaBlock::operator=(const PeltaBlock& other) {
    if (this != &other) {
        // The copy is finished before anything here changes, so a failed allocation leaves this
        // block as it was, and assigning a block from its own Index works. The next line picks the
        // move assignment, so it does not recurse.
        PeltaBlock copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool PeltaBlock::operator==(const PeltaBlock& other) const {
    if (Start != other.Start || End != other.End || Kind != other.Kind || ArraySize != other.ArraySize ||
        ArrayWidth != other.ArrayWidth || CompressionType != other.CompressionType) {
        return false;
    }
    // With either side null the blocks match only if both are, which also guards the dereferences
    // below.
    if (!Index || !other.Index) {
        return !Index && !other.Index;
    }
    return *Index == *other.Index;
}

PeltaBlock PeltaBlock::read_json(JsonReader& in) {
    static constexpr JsonField kFields[] = {
        {"Start", true},           {"End", true},    {"Kind", true}, {"ArraySize", true}, {"ArrayWidth", true},
        {"CompressionType", true}, {"Index", false},
    };
    PeltaBlock block;
    read_json_record(in, kFields, "struct PeltaBlock", "struct PeltaBlock with 7 elements", [&](std::size_t field) {
        switch (field) {
        case 0: block.Start = in.read_integer<std::int64_t>(); break;
        case 1: block.End = in.read_integer<std::int64_t>(); break;
        case 2: block.Kind = in.read_integer<std::int32_t>(); break;
        case 3: block.ArraySize = in.read_integer<std::int64_t>(); break;
        case 4: block.ArrayWidth = in.read_integer<std::int32_t>(); break;
        case 5: block.CompressionType = in.read_integer<std::int32_t>(); break;
        // Position 6, Index, is the one optional field; left out or null, it stays a null pointer.
        default:
            // The nesting is recursive; the reader's depth limit bounds it.
            if (!in.consume_null()) {
                block.Index = std::make_unique<PeltaBlock>(read_json(in));
            }
        }
    });
    return block;
}

PeltaHeader PeltaHeader::parse(std::string_view text) {
    static constexpr JsonField kFields[] = {
        {"version", true},
        {"headerSize", true},
        {"blockOffset", true},
        {"indexBlock", true},
        {"nextHeaderOffset", true},
        {"timestamp", true},
        {"p1", true},
        {"p2", true},
        {"mode", true},
    };
    JsonReader in(text);
    PeltaHeader header;
    read_json_record(in, kFields, "struct PeltaHeader", "struct PeltaHeader with 9 elements", [&](std::size_t field) {
        switch (field) {
        case 0: header.version = in.read_string(); break;
        case 1: header.headerSize = in.read_integer<std::int32_t>(); break;
        case 2: header.blockOffset = in.read_integer<std::int64_t>(); break;
        case 3: header.indexBlock = PeltaBlock::read_json(in); break;
        case 4: header.nextHeaderOffset = in.read_integer<std::int64_t>(); break;
        case 5: header.timestamp = in.read_string(); break;
        case 6: header.p1 = in.read_integer<std::int64_t>(); break;
        case 7: header.p2 = in.read_integer<std::int64_t>(); break;
        default: header.mode = in.read_integer<std::int64_t>(); break;
        }
    });
    in.finish();
    return header;
}

} // namespace vantu::pelta
