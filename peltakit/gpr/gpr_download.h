#pragma once

#include "peltakit/error/peltakit_error.h"

// The GPR file of one slide, downloaded by serial number from the maker's
// public object store (S3 API, anonymous: requests are not signed and no
// credentials are ever loaded or sent).
//
// Settings, read from the environment on every download (an empty value
// counts as unset):
//   KIVO_SPATIAL_REGION    region of the store; default "us-west-2"
//   KIVO_SPATIAL_BUCKET    bucket holding the layouts; default kDefaultBucket
//   KIVO_SPATIAL_ENDPOINT  base URL of the store's regional endpoint, where
//                          "{region}" is replaced by the region. No default:
//                          the layouts are trusted and the serial number is
//                          sent, so only a store the user names is asked;
//                          unset, every download fails with
//                          SlideEndpointUnsetError. Tests point it at a stub
//                          on 127.0.0.1 ("http://127.0.0.1:<port>").
// The object of serial number S is "<endpoint>/<bucket>/gpr/<P>/<S>.gpr",
// P being S up to its first "-".

#include "peltakit/gpr/gpr.h"
#include "peltakit/error/client_facing_error.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace peltakit::gpr {

inline constexpr std::string_view kDefaultRegion = "us-west-2";
/// The maker's public slide-layout bucket; deployments may set their own.
inline constexpr std::string_view kDefaultBucket = "kivo-spatial-slide-layouts";
/// Largest object accepted; slide layouts are a few MB.
inline constexpr long long kMaxGPRBytes = 256LL << 20;

/// An unknown or unreadable slide; 400.
class UnknownSlideError : public peltakit::ClientFacingError {
public:
    explicit UnknownSlideError(const std::string& slideId)
        : ClientFacingError(400, Text(slideId), Text(slideId)), my_slide(slideId) {}
    const std::string& SlideID() const noexcept { return my_slide; }

private:
    static std::string Text(const std::string& slideId) {
        return "Unrecognized slide number: " + slideId + "\nPlease confirm that Lumora serial number is valid.";
    }
    std::string my_slide;
};

/// KIVO_SPATIAL_ENDPOINT is unset, so no store may be asked; 400.
class SlideEndpointUnsetError : public peltakit::ClientFacingError {
public:
    SlideEndpointUnsetError() : ClientFacingError(400, Text(), Text()) {}

private:
    static std::string Text() {
        return "Slide layouts cannot be downloaded by serial number: the setting KIVO_SPATIAL_ENDPOINT is not set. "
               "Set it to the base URL of the object store that publishes them, or import the slide's layout file "
               "instead.";
    }
};

/// The bucket does not exist.
class SlideSourceError : public peltakit::PeltakitError {
public:
    explicit SlideSourceError(const std::string& bucket) : peltakit::PeltakitError("Unknown slide source: " + bucket) {}
};

/// The store answered with an error this code does not know.
class SlideUnknownError : public peltakit::PeltakitError {
public:
    explicit SlideUnknownError(const std::string& url)
        : peltakit::PeltakitError("Unable to download slide file.\nAttempted URL:" + url) {}
};

/// No answer, or the transfer broke off.
class SlideRequestError : public peltakit::PeltakitError {
public:
    explicit SlideRequestError(const std::string& url)
        : peltakit::PeltakitError("Attempting to download slide file, hit RequestError\nAttempted URL:" + url) {}
};

/// The bytes of the slide's GPR file.
/// @throws SlideEndpointUnsetError before anything else when
/// KIVO_SPATIAL_ENDPOINT is unset or empty, UnknownSlideError (also for a
/// serial number that is not letters, digits and "-", and for an empty
/// object), SlideSourceError,
/// SlideUnknownError, SlideRequestError, and std::runtime_error for settings
/// that cannot form a URL.
std::string GetGPRBytes(const std::string& serial);

/// The object key of a serial number: "gpr/<prefix>/<serial>.gpr".
std::string GPRObjectKey(const std::string& serial);

GPR ParseGPRHeadersFromService(const std::string& serial);
GPR ParseGPRFromService(const std::string& serial, const std::string& area);

} // namespace peltakit::gpr
