/*
 * Works out where a licence text lives and fetches it with libcurl. The path runs from
 * LicenseBaseUrl, which picks the host, through LicenseTextUrl, which appends the encoded
 * identifier, to HttpGet, which takes whatever address it is given. AppendBody gathers the answer
 * in a Body that lives on HttpGet's stack for the length of the transfer. Refused sizes, transport
 * errors and statuses outside 2xx all end as DownloadError.
 */
#include "tools/crateroll/license_download.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace tools::crateroll {

namespace {

// Frees the handle on each way out of HttpGet, including the throws.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Body {
    std::string text;
    bool too_long = false;
};

/// Appends to the body; a body over the cap stops the transfer (a short
/// count makes curl fail with a write error).
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    Body& body = *static_cast<Body*>(user);
    const std::size_t n = size * count;
    // The subtraction cannot wrap, because the text never grows past the cap. With 6 bytes of room
    // left, a chunk of 6 is stored and one of 7 is refused whole.
    if (n > kMaxLicenseTextBytes - body.text.size()) {
        body.too_long = true;
        return 0;
    }
    body.text.append(data, n);
    return n;
}

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+';
}

} // namespace

std::string LicenseBaseUrl() {
    const char* value = std::getenv(kLicenseUrlVariable);
    std::string base = (value != nullptr && *value != '\0') ? value : kDefaultLicenseUrl;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

std::string LicenseTextUrl(const std::string& base_url, const std::string& identifier) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    // The bytes must be unsigned, or one above 127 would give a negative index into kHex. A "/"
    // (0x2F) splits into 2 and 15 and becomes "%2F".
    for (const unsigned char c : identifier) {
        // "." alone or ".." would still walk the folder tree.
        if (Unreserved(c) && !(c == '.' && (identifier == "." || identifier == ".."))) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 15]);
        }
    }
    return base_url + "/spdx/license-list-data/v3.6/text/" + encoded + ".txt";
}

std::string HttpGet(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw DownloadError("GET " + url + ": cannot create an HTTP client");
    }
    Body body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS, even from an http start (a local host).
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Refuses a body whose announced length is over the cap; AppendBody catches one that grows
    // past it unannounced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxLicenseTextBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(c);
    // Tested before the general error, so that an oversized body is reported as such and not as a
    // failed write.
    if (body.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
        throw DownloadError("GET " + url + ": the licence text is longer than " + std::to_string(kMaxLicenseTextBytes) +
                            " bytes");
    }
    if (rc != CURLE_OK) {
        throw DownloadError("GET " + url + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // To curl a 404 page is a successful transfer, so the status needs its own check.
    if (status < 200 || status > 299) {
        throw DownloadError("GET " + url + ": HTTP status " + std::to_string(status));
    }
    return std::move(body.text);
}

} // namespace tools::crateroll
