#pragma once

#include <memory>
#include <utility>

namespace peltakit::nimbal::filters {

/// An optional value kept on the heap, so that a record can hold an optional
/// member of its own type (a filter node's "not" child). Unlike a bare
/// unique_ptr it copies deeply, so records holding it stay plain values.
template <class Value_>
class OptionalBox {
public:
    OptionalBox() = default;
    OptionalBox(const Value_& value) : my_value(std::make_unique<Value_>(value)) {}
    OptionalBox(Value_&& value) : my_value(std::make_unique<Value_>(std::move(value))) {}
    OptionalBox(const OptionalBox& other)
        : my_value(other.my_value ? std::make_unique<Value_>(*other.my_value) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) {
            my_value = other.my_value ? std::make_unique<Value_>(*other.my_value) : nullptr;
        }
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;
    ~OptionalBox() = default;

    bool has_value() const noexcept { return my_value != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    /// The value; the box must hold one.
    Value_& operator*() noexcept { return *my_value; }
    const Value_& operator*() const noexcept { return *my_value; }
    Value_* operator->() noexcept { return my_value.get(); }
    const Value_* operator->() const noexcept { return my_value.get(); }
    /// The value, or nullptr when the box is empty.
    const Value_* get() const noexcept { return my_value.get(); }

    template <class... Args_>
    Value_& emplace(Args_&&... args) {
        my_value = std::make_unique<Value_>(std::forward<Args_>(args)...);
        return *my_value;
    }
    void reset() noexcept { my_value.reset(); }

private:
    std::unique_ptr<Value_> my_value;
};

} // namespace peltakit::nimbal::filters
