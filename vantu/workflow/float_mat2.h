#pragma once

// The analysis database's result values and its one error type.

#include "tessik/core/dense.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantu::workflow {

/// A dense matrix of f64 (rows x columns) with value equality: equal shapes
/// and every pair of elements equal as f64, so any NaN makes two matrices
/// unequal and 0.0 equals -0.0. The equality is what lets a recomputation
/// that yields the same scores keep everything that depends on them.
struct FloatMat2 {
    tessik::DenseMat data;

    FloatMat2() = default;
    explicit FloatMat2(tessik::DenseMat m) : data(std::move(m)) {}
    FloatMat2(std::size_t rows, std::size_t cols)
        : data(tessik::DenseMat::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols))) {}

    std::size_t rows() const noexcept { return static_cast<std::size_t>(data.rows()); }
    std::size_t cols() const noexcept { return static_cast<std::size_t>(data.cols()); }

    friend bool operator==(const FloatMat2& a, const FloatMat2& b) {
        if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
            return false;
        }
        const double* x = a.data.data();
        const double* y = b.data.data();
        const std::size_t n = a.rows() * a.cols();
        for (std::size_t i = 0; i < n; ++i) {
            if (!(x[i] == y[i])) {
                return false;
            }
        }
        return true;
    }
};

/// Cluster labels, one per barcode.
using Labels = std::vector<std::int16_t>;

/// The workflow error: one message text. Its display form is
/// "Error(" + message + ")".
struct Error {
    std::string message;

    std::string display() const { return "Error(" + message + ")"; }
    friend bool operator==(const Error&, const Error&) = default;
};

/// A value of a derived query: a shared immutable value or an error.
template <typename T_>
struct Result {
    std::shared_ptr<const T_> value;
    std::optional<Error> error;

    static Result ok(T_ v) { return Result{std::make_shared<const T_>(std::move(v)), std::nullopt}; }
    static Result fail(std::string message) { return Result{nullptr, Error{std::move(message)}}; }
    static Result fail(Error e) { return Result{nullptr, std::move(e)}; }

    bool is_ok() const noexcept { return !error.has_value(); }

    /// Same shared object, equal values, or equal errors.
    friend bool operator==(const Result& a, const Result& b) {
        if (a.error || b.error) {
            return a.error == b.error;
        }
        return a.value == b.value || (a.value && b.value && *a.value == *b.value);
    }
};

} // namespace vantu::workflow
