#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tools::crateroll {

/// A licence text could not be fetched: a transport failure, a time-out or
/// an answer other than 2xx (an error page is never taken as licence text).
class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The setting that names the plain-file host of the licence texts.
inline constexpr const char* kLicenseUrlVariable = "CRATEROLL_LICENSE_URL";
/// Its value when unset or empty.
inline constexpr const char* kDefaultLicenseUrl = "https://raw.githubusercontent.com";

/// The base address from CRATEROLL_LICENSE_URL, without a trailing "/".
std::string LicenseBaseUrl();

/// The address of an identifier's text below `base_url`; the identifier is
/// percent-encoded, so it can only name a file in the text folder.
std::string LicenseTextUrl(const std::string& base_url, const std::string& identifier);

/// The largest licence text accepted (the longest licence texts are a few
/// tens of KiB).
inline constexpr std::size_t kMaxLicenseTextBytes = 1 << 20;

/// GETs `url` (http or https only, redirects followed to https only, 10 s to
/// connect, 120 s in all) and returns its body of at most
/// kMaxLicenseTextBytes.
/// @throws DownloadError on every failure, also for a longer body.
std::string HttpGet(const std::string& url);

} // namespace tools::crateroll
