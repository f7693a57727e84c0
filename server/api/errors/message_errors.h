#pragma once

#include "peltakit/error/message_error.h"
#include "server/api/errors/client_facing_error.h"

#include <string>

namespace server::api::errors {

// The "Type: message" error of the dataset library, under the server's name.
using peltakit::MessageError;

/// Barcode import: a file that is not a barcode table. 400.
class BarcodeInvalidFormatError : public MessageError {
public:
    explicit BarcodeInvalidFormatError(const std::string& message)
        : MessageError("BarcodeInvalidFormatError", 400, message) {}
};

/// Barcodes that do not belong to the dataset. 409.
class BarcodeWrongBarcodesError : public MessageError {
public:
    explicit BarcodeWrongBarcodesError(const std::string& message)
        : MessageError("BarcodeWrongBarcodesError", 409, message) {}
};

/// A barcode listed twice. 400.
class BarcodeDuplicateError : public MessageError {
public:
    explicit BarcodeDuplicateError(const std::string& message) : MessageError("BarcodeDuplicateError", 400, message) {}
};

/// A repertoire cluster filter that cannot be applied. 409.
class ClusterFilterError : public MessageError {
public:
    explicit ClusterFilterError(const std::string& message) : MessageError("ClusterFilterError", 409, message) {}
};

/// A genome range that does not parse. 400.
class LocationFormatError : public MessageError {
public:
    explicit LocationFormatError(const std::string& message) : MessageError("LocationFormatError", 400, message) {}
};

/// A differential-expression computation is already running. 429 when raised
/// by itself; the differential-expression handler wraps it in a ServerError of
/// kind ServerErrorInternal, so its request is answered 500.
class MultipleDiffExpRequestsError : public MessageError {
public:
    explicit MultipleDiffExpRequestsError(const std::string& message)
        : MessageError("MultipleDiffExpRequestsError", 429, message) {}
};

} // namespace server::api::errors
