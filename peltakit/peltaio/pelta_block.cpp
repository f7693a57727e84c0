/*
 * Copies, compares and converts block descriptors, following the Index chain by recursion in each
 * case. Both FromJson overloads and the from_json hooks end in one Read template, so the two JSON
 * types are parsed by the same rules. Writing goes through ToJson in the same way.
 */
#include "peltakit/peltaio/pelta_block.h"

#include "peltakit/peltaio/json_fields.h"

namespace peltakit::peltaio {

namespace {

// `depth` counts the Index levels above `j`; callers outside start at 0.
template <class Json_>
PeltaBlock Read(const Json_& j, int depth) {
    if (!j.is_object()) {
        throw PeltaFormatError("block descriptor is not a JSON object");
    }
    constexpr std::string_view kWhat = "block descriptor";
    PeltaBlock b;
    b.Start = FieldInt64(j, "Start", kWhat);
    b.End = FieldInt64(j, "End", kWhat);
    b.Kind = FieldInt64(j, "Kind", kWhat);
    b.ArraySize = FieldInt64(j, "ArraySize", kWhat);
    b.ArrayWidth = FieldInt64(j, "ArrayWidth", kWhat);
    b.CompressionType = FieldInt64(j, "CompressionType", kWhat);
    // A missing Index and a null one both leave b.Index empty, so the null that ToJson writes
    // reads back as no index.
    if (const Json_* index = FindField(j, "Index"); index != nullptr && !index->is_null()) {
        // Tested before recursing, which bounds the call stack. A descriptor at depth 15 may hold
        // one at depth 16, but that one may not hold another.
        if (depth >= PeltaBlock::kMaxIndexNesting) {
            throw PeltaFormatError("block descriptor: \"Index\" nested too deeply");
        }
        b.Index = std::make_unique<PeltaBlock>(Read(*index, depth + 1));
    }
    return b;
}

} // namespace

PeltaBlock::PeltaBlock(const PeltaBlock& other)
    : Start(other.Start), End(other.End), Kind(other.Kind), ArraySize(other.ArraySize), ArrayWidth(other.ArrayWidth),
      CompressionType(other.CompressionType),
      Index(other.Index ? std::make_unique<PeltaBlock>(*other.Index) : nullptr) {}

PeltaBlock& PeltaBlock::operator=(const PeltaBlock& other) {
    if (this != &other) {
        // Copying first leaves this block unchanged if an allocation throws, and lets `other` be
        // part of this block's own Index chain. The move then replaces the old Index.
        PeltaBlock copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const PeltaBlock& a, const PeltaBlock& b) {
    if (a.Start != b.Start || a.End != b.End || a.Kind != b.Kind || a.ArraySize != b.ArraySize ||
        a.ArrayWidth != b.ArrayWidth || a.CompressionType != b.CompressionType) {
        return false;
    }
    // Reached with equal scalar fields: two empty indexes are equal, one empty and one set are
    // not.
    if (!a.Index || !b.Index) {
        return !a.Index && !b.Index;
    }
    return *a.Index == *b.Index;
}

nlohmann::ordered_json PeltaBlock::ToJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Start"] = Start;
    j["End"] = End;
    j["Kind"] = Kind;
    j["ArraySize"] = ArraySize;
    j["ArrayWidth"] = ArrayWidth;
    j["CompressionType"] = CompressionType;
    j["Index"] = Index ? Index->ToJson() : nlohmann::ordered_json(nullptr);
    return j;
}

PeltaBlock PeltaBlock::FromJson(const nlohmann::json& j) { return Read(j, 0); }
PeltaBlock PeltaBlock::FromJson(const nlohmann::ordered_json& j) { return Read(j, 0); }

void to_json(nlohmann::ordered_json& j, const PeltaBlock& block) { j = block.ToJson(); }
// nlohmann::json sorts its keys, so the field order of ToJson is lost here.
void to_json(nlohmann::json& j, const PeltaBlock& block) { j = nlohmann::json(block.ToJson()); }
// The descriptor is parsed in full before the assignment, so `block` keeps its old value when
// FromJson throws.
void from_json(const nlohmann::json& j, PeltaBlock& block) { block = PeltaBlock::FromJson(j); }
void from_json(const nlohmann::ordered_json& j, PeltaBlock& block) { block = PeltaBlock::FromJson(j); }

} // namespace peltakit::peltaio
