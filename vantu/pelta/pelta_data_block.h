#pragma once

// The typed array one block read produces. The alternatives follow the
// container's element kinds: tag = kind - 1 for kinds 1 to 11 and kind - 2
// for kinds 13 and 14; Strings are split string blocks, Bytes the JSON and
// byte blocks (and range reads of string blocks). Bool, Int, Int8 and Uint
// are never produced by this reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantu::pelta {

class PeltaDataBlock {
public:
    enum class Tag : std::uint8_t {
        Bool = 0,
        Int = 1,
        Int8 = 2,
        Int16 = 3,
        Int32 = 4,
        Int64 = 5,
        Uint = 6,
        Uint8 = 7,
        Uint16 = 8,
        Uint32 = 9,
        Uint64 = 10,
        Float32 = 11,
        Float64 = 12,
        Strings = 13,
        Bytes = 14,
    };

    // Alternative i holds tag i; Int and Uint take the 64-bit types, Bool one
    // byte per value, so several alternatives share a type and are reached by
    // tag, not by type.
    using Storage = std::variant<std::vector<std::uint8_t>, std::vector<std::int64_t>, std::vector<std::int8_t>,
                                 std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                                 std::vector<std::uint64_t>, std::vector<std::uint8_t>, std::vector<std::uint16_t>,
                                 std::vector<std::uint32_t>, std::vector<std::uint64_t>, std::vector<float>,
                                 std::vector<double>, std::vector<std::string>, std::vector<std::uint8_t>>;

    /// The element vector type of a tag.
    template <Tag T_>
    using Array = std::variant_alternative_t<static_cast<std::size_t>(T_), Storage>;

    /// An empty Bytes block.
    PeltaDataBlock() : my_storage(std::in_place_index<static_cast<std::size_t>(Tag::Bytes)>) {}

    /// A block of tag T_ owning `values`.
    template <Tag T_>
    static PeltaDataBlock make(Array<T_> values) {
        PeltaDataBlock block;
        block.my_storage.template emplace<static_cast<std::size_t>(T_)>(std::move(values));
        return block;
    }

    Tag tag() const noexcept { return static_cast<Tag>(my_storage.index()); }

    /// The array when the block has tag T_, else nullptr.
    template <Tag T_>
    const Array<T_>* get_if() const noexcept {
        return std::get_if<static_cast<std::size_t>(T_)>(&my_storage);
    }
    template <Tag T_>
    Array<T_>* get_if() noexcept {
        return std::get_if<static_cast<std::size_t>(T_)>(&my_storage);
    }

    /// Number of elements (bytes for Bytes, texts for Strings).
    std::size_t size() const noexcept {
        return std::visit([](const auto& v) { return v.size(); }, my_storage);
    }

    const Storage& storage() const noexcept { return my_storage; }

    /// The variant's name ("Int64", "Bytes", ...).
    static std::string_view tag_name(Tag tag) noexcept;

private:
    Storage my_storage;
};

inline std::string_view PeltaDataBlock::tag_name(Tag tag) noexcept {
    static constexpr std::string_view kNames[] = {"Bool",   "Int",     "Int8",    "Int16",   "Int32",
                                                  "Int64",  "Uint",    "Uint8",   "Uint16",  "Uint32",
                                                  "Uint64", "Float32", "Float64", "Strings", "Bytes"};
    return kNames[static_cast<std::size_t>(tag)];
}

} // namespace vantu::pelta
