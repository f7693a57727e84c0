/*
 * Fetches the layout of one slide over HTTP and hands the bytes to the GPR text readers. A call
 * first checks the settings and the serial number, then forms one URL and runs one blocking
 * libcurl transfer, whose data gathers in a local Download through a write callback. The outcome
 * is sorted in a fixed order: transport failure, HTTP status with the store's error code, empty
 * body. Calls share only libcurl's global setup; handle and buffer belong to the call.
 */
#include "peltakit/gpr/gpr_download.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace peltakit::gpr {
namespace {

std::string Setting(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0' ? std::string(fallback) : std::string(value);
}

// Empty text fails too, so an empty serial number is refused like one with a wrong character.
bool AllOf(std::string_view text, bool (*ok)(char)) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!ok(c)) {
            return false;
        }
    }
    return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Region names are lower-case words joined by "-"; checked before they
// become part of a host name.
bool IsRegionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsBucketChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsSerialChar(char c) { return IsAlnum(c) || c == '-'; }

// call_once makes simultaneous first downloads wait for a single curl_global_init, which is not
// thread-safe in every libcurl build.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

struct Download {
    std::string body;
    bool tooLarge = false;
};

// libcurl hands over the body in chunks, and a return value other than the chunk's size makes it
// abort the transfer. The limit is checked before appending, so the body never grows past
// kMaxGPRBytes.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* out = static_cast<Download*>(target);
    const std::size_t bytes = size * count;
    if (out->body.size() + bytes > static_cast<std::size_t>(kMaxGPRBytes)) {
        out->tooLarge = true;
        return 0;
    }
    out->body.append(data, bytes);
    return bytes;
}

/// The <Code> of a store error answer, or "".
std::string ErrorCode(const std::string& body) {
    const auto open = body.find("<Code>");
    if (open == std::string::npos) {
        return "";
    }
    const auto start = open + 6;
    const auto close = body.find("</Code>", start);
    if (close == std::string::npos) {
        return "";
    }
    return body.substr(start, close - start);
}

} // namespace

// Without a dash, find gives npos and the whole serial number is the prefix: "XYZ" becomes
// "gpr/XYZ/XYZ.gpr".
std::string GPRObjectKey(const std::string& serial) {
    const std::string prefix = serial.substr(0, serial.find('-'));
    return "gpr/" + prefix + "/" + serial + ".gpr";
}

std::string GetGPRBytes(const std::string& serial) {
    const std::string region = Setting("KIVO_SPATIAL_REGION", kDefaultRegion);
    const std::string bucket = Setting("KIVO_SPATIAL_BUCKET", kDefaultBucket);
    std::string endpoint = Setting("KIVO_SPATIAL_ENDPOINT", "");
    if (endpoint.empty()) {
        throw SlideEndpointUnsetError();
    }
    if (region.size() > 63 || !AllOf(region, IsRegionChar)) {
        throw std::runtime_error("invalid object-store region: \"" + region + "\"");
    }
    if (bucket.size() > 255 || !AllOf(bucket, IsBucketChar)) {
        throw std::runtime_error("invalid object-store bucket: \"" + bucket + "\"");
    }
    if (endpoint.rfind("https://", 0) != 0 && endpoint.rfind("http://", 0) != 0) {
        throw std::runtime_error("object-store endpoint must be an http or https URL: \"" + endpoint + "\"");
    }
    // The loop ends because a checked region holds no braces, so a replacement cannot form a new
    // placeholder. 8 is the length of "{region}".
    for (auto at = endpoint.find("{region}"); at != std::string::npos; at = endpoint.find("{region}")) {
        endpoint.replace(at, 8, region);
    }
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    // A serial number becomes part of the object's path: only letters,
    // digits and "-" can never change which object is named.
    if (serial.size() > 128 || !AllOf(serial, IsSerialChar)) {
        throw UnknownSlideError(serial);
    }
    const std::string url = endpoint + "/" + bucket + "/" + GPRObjectKey(serial);

    GlobalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw std::runtime_error("could not set up the object-store client");
    }
    CURL* h = curl.get();
    Download download;
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: its 3xx status falls outside 200-299 below and ends as an error.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Keeps libcurl from using signals for timeouts, which is a hazard in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
    // A stalled transfer (under 1 byte/s for 30 s) counts as failed.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    // Stops early when the server announces the size; Collect holds the same limit when it does
    // not.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxGPRBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    // An HTTP error status still gives CURLE_OK, since CURLOPT_FAILONERROR is not set, so the
    // store's error body reaches ErrorCode below.
    const CURLcode code = curl_easy_perform(h);
    // Any transport failure fails the download: bytes of a broken-off
    // transfer are never parsed as a layout.
    if (code != CURLE_OK) {
        throw SlideRequestError(url);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        const std::string error = ErrorCode(download.body);
        // S3 answers AccessDenied instead of NoSuchKey when the caller may not list the bucket, so
        // both codes count as an unknown slide.
        if (error == "NoSuchKey" || error == "AccessDenied") {
            throw UnknownSlideError(serial);
        }
        if (error == "NoSuchBucket") {
            throw SlideSourceError(bucket);
        }
        throw SlideUnknownError(url);
    }
    if (download.body.empty()) {
        throw UnknownSlideError(serial);
    }
    // The body is a member of a local, so without std::move the return would copy it.
    return std::move(download.body);
}

GPR ParseGPRHeadersFromService(const std::string& serial) { return ParseGPRHeadersFromReader(GetGPRBytes(serial)); }

GPR ParseGPRFromService(const std::string& serial, const std::string& area) {
    return ParseGPRFromReader(GetGPRBytes(serial), area);
}

} // namespace peltakit::gpr
