#pragma once

#include <stdexcept>
#include <string>

namespace kompa {

/// Base of every exception the sparse-matrix library throws.
class KompaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Operand shapes of a product, an operator or a kernel call do not fit.
/// Always carries exactly "Dimension mismatch".
class DimensionMismatch : public KompaError {
public:
    DimensionMismatch() : KompaError("Dimension mismatch") {}
};

/// A scalar value map was built from a function that does not send 0.0 to 0.0.
/// Always carries exactly "Function must map 0 to 0".
class InvalidMapFunction : public KompaError {
public:
    InvalidMapFunction() : KompaError("Function must map 0 to 0") {}
};

/// An index given by a caller (factor index, listed column, position of a
/// stored entry) lies outside the array or shape it refers to.
class IndexOutOfRange : public KompaError {
public:
    using KompaError::KompaError;
};

/// Input that breaks a documented precondition (unsorted or repeated
/// positions, lists of unequal length, a shape that does not match the stored
/// vectors, an unknown axis).
class InvalidInput : public KompaError {
public:
    using KompaError::KompaError;
};

/// An integer sum that does not fit the 32-bit result it must be returned in.
class SumOverflow : public KompaError {
public:
    using KompaError::KompaError;
};

} // namespace kompa
