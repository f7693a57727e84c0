#pragma once

// Small unordered sets of the dataset library: 64-bit integers (Int64Set),
// texts compared byte for byte (StringSet) and the reduced IntSet.
//
// They are plain value types over a hash set: copying copies the members, a
// default-constructed set is empty, and `Add`/`Remove` are the only
// operations that change a set in place.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace peltakit::util::set {

/// An unordered set of `Value_` with the set arithmetic the dataset code
/// needs. `Int64Set` and `StringSet` below are the two instances in use.
template <class Value_>
class Set {
public:
    using value_type = Value_;

    Set() = default;
    /// A set of the given values; duplicates collapse.
    Set(std::initializer_list<Value_> values) : my_members(values.begin(), values.end()) {}
    explicit Set(std::span<const Value_> values) : my_members(values.begin(), values.end()) {}

    /// Adds `value`; adding a member again changes nothing.
    void Add(const Value_& value) { my_members.insert(value); }
    void Add(std::initializer_list<Value_> values) { my_members.insert(values.begin(), values.end()); }
    void Add(std::span<const Value_> values) { my_members.insert(values.begin(), values.end()); }

    /// Removes `value` when it is a member; anything else is ignored.
    void Remove(const Value_& value) { my_members.erase(value); }
    void Remove(std::initializer_list<Value_> values) {
        for (const Value_& v : values) {
            my_members.erase(v);
        }
    }
    void Remove(std::span<const Value_> values) {
        for (const Value_& v : values) {
            my_members.erase(v);
        }
    }

    bool Contains(const Value_& value) const { return my_members.find(value) != my_members.end(); }

    /// A new list of all members, in no defined order.
    std::vector<Value_> Values() const { return std::vector<Value_>(my_members.begin(), my_members.end()); }

    /// A new set with the same members.
    Set Copy() const { return *this; }

    /// A new set holding the members of this set and of every set in
    /// `others`; none of them changes. With no other set this is a copy.
    template <class... Sets_>
        requires(std::is_same_v<Sets_, Set> && ...)
    Set Union(const Sets_&... others) const {
        Set result = *this;
        (result.my_members.insert(others.my_members.begin(), others.my_members.end()), ...);
        return result;
    }
    Set Union(std::span<const Set> others) const {
        Set result = *this;
        for (const Set& other : others) {
            result.my_members.insert(other.my_members.begin(), other.my_members.end());
        }
        return result;
    }

    /// A new set with the members of this set that are not in `other`.
    Set Difference(const Set& other) const {
        Set result;
        for (const Value_& v : my_members) {
            if (!other.Contains(v)) {
                result.my_members.insert(v);
            }
        }
        return result;
    }

    /// True when both sets have the same members.
    bool Equals(const Set& other) const { return Size() == other.Size() && AllIn(other); }

    /// True when every member of this set is in `other`.
    bool IsSubsetOf(const Set& other) const { return Size() <= other.Size() && AllIn(other); }

    std::size_t Size() const noexcept { return my_members.size(); }
    bool Empty() const noexcept { return my_members.empty(); }

private:
    bool AllIn(const Set& other) const {
        for (const Value_& v : my_members) {
            if (!other.Contains(v)) {
                return false;
            }
        }
        return true;
    }

    std::unordered_set<Value_> my_members;
};

/// An unordered set of 64-bit signed integers.
using Int64Set = Set<std::int64_t>;
/// An unordered set of texts, compared byte for byte.
using StringSet = Set<std::string>;

extern template class Set<std::int64_t>;
extern template class Set<std::string>;

/// A new Int64Set of `values` (duplicates collapse).
Int64Set Int64s(std::initializer_list<std::int64_t> values = {});
Int64Set Int64s(std::span<const std::int64_t> values);

/// A new StringSet of `values` (duplicates collapse).
StringSet Strings(std::initializer_list<std::string> values = {});
StringSet Strings(std::span<const std::string> values);

/// The reduced set of platform-sized (64-bit) integers the repertoire code
/// uses: only adding, membership and listing.
class IntSet {
public:
    IntSet() = default;

    void Add(std::int64_t value) { my_members.insert(value); }
    void Add(std::initializer_list<std::int64_t> values) { my_members.insert(values.begin(), values.end()); }
    void Add(std::span<const std::int64_t> values) { my_members.insert(values.begin(), values.end()); }
    bool Contains(std::int64_t value) const { return my_members.find(value) != my_members.end(); }
    /// A new list of all members, in no defined order.
    std::vector<std::int64_t> Values() const { return std::vector<std::int64_t>(my_members.begin(), my_members.end()); }

private:
    std::unordered_set<std::int64_t> my_members;
};

/// A new IntSet of `values` (duplicates collapse).
IntSet Ints(std::initializer_list<std::int64_t> values = {});
IntSet Ints(std::span<const std::int64_t> values);

} // namespace peltakit::util::set
