#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/formats/fragments_multipart.h"
#include "peltakit/util/sys/equal_fold.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace peltakit::nimbal::formats {
namespace {

/// Room for the delimiter lines and part headers of a multipart answer on
/// top of the window itself; real ones need a few hundred bytes.
constexpr std::size_t kMultipartOverhead = 65536;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

/// The URL as it may appear in the log: scheme, host, port and path only.
/// User names, passwords and query strings (signed URLs carry their
/// credentials there) are left out.
std::string RedactedUrl(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "<malformed URL>";
    }
    auto part = [&](CURLUPart which) -> std::string {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
            return {};
        }
        std::string out = value;
        curl_free(value);
        return out;
    };
    std::string out = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
    if (const std::string port = part(CURLUPART_PORT); !port.empty()) {
        out += ":" + port;
    }
    return out + part(CURLUPART_PATH);
}

std::string Lower(std::string_view s) { return util::sys::LowerAscii(s); }

/// What one ranged GET collects while libcurl runs it.
struct Transfer {
    CURL* Handle = nullptr;
    std::size_t WindowLength = 0;
    /// The final answer's "Content-Type", when it had one.
    bool HasContentType = false;
    std::string ContentType;
    bool Multipart = false;
    bool HeadersDone = false;
    /// Set when the body was not wanted: a status other than 206.
    bool BadStatus = false;
    /// Set when a single-part body reached the window's length: the rest is
    /// not read.
    bool WindowComplete = false;
    /// Set when a multipart body outgrew its allowance.
    bool TooLarge = false;
    std::vector<std::uint8_t> Body;
};

// Header lines of every answer arrive here, redirects included; a status
// line starts the headers of a new answer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->HasContentType = false;
        t->ContentType.clear();
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == "content-type") {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        t->HasContentType = true;
        t->ContentType.assign(value);
    }
    return n;
}

// Returning fewer bytes than offered stops the transfer; the flags say why.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->HeadersDone) {
        t->HeadersDone = true;
        long status = 0;
        curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 206) {
            t->BadStatus = true; // never download a whole file that was not asked for
            return 0;
        }
        t->Multipart = t->HasContentType && Lower(t->ContentType).rfind("multipart/", 0) == 0;
    }
    if (t->Multipart) {
        if (t->Body.size() + n > t->WindowLength + kMultipartOverhead) {
            t->TooLarge = true;
            return 0;
        }
        t->Body.insert(t->Body.end(), data, data + n);
        return n;
    }
    const std::size_t room = t->WindowLength - t->Body.size();
    if (n >= room) {
        t->Body.insert(t->Body.end(), data, data + room);
        t->WindowComplete = true;
        return n > room ? 0 : n;
    }
    t->Body.insert(t->Body.end(), data, data + n);
    return n;
}

template <class T_>
void SetOption(CURL* h, CURLoption option, T_ value) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK) {
        throw FragmentsError(std::string("cannot configure the HTTP client: ") + curl_easy_strerror(rc));
    }
}

/// One ranged GET of `window` on `h`; the bodies to decode. The handle is
/// reused for the windows of one read, so its connection can be kept.
std::vector<std::vector<std::uint8_t>> FetchWindow(CURL* h, const std::string& url, const detail::Window& window,
                                                   const FragmentsHttpOptions& options) {
    Transfer t;
    t.Handle = h;
    t.WindowLength = static_cast<std::size_t>(window.End - window.Begin);
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string range = std::to_string(window.Begin) + "-" + std::to_string(window.End - 1);

    SetOption(h, CURLOPT_URL, url.c_str());
    SetOption(h, CURLOPT_HTTPGET, 1L);
    SetOption(h, CURLOPT_RANGE, range.c_str()); // "Range: bytes=<first>-<last>"
    SetOption(h, CURLOPT_FOLLOWLOCATION, 1L);
    SetOption(h, CURLOPT_MAXREDIRS, options.MaxRedirects);
    // Only web URLs, also where a redirect leads: a user-given address must
    // not reach local files or other protocols.
#if LIBCURL_VERSION_NUM >= 0x075500
    SetOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    SetOption(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    SetOption(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeout.count()));
    SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.TotalTimeout.count()));
    SetOption(h, CURLOPT_NOSIGNAL, 1L);
    SetOption(h, CURLOPT_ERRORBUFFER, error_text);
    SetOption(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    SetOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    SetOption(h, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));

    // The handle outlives this call; it must not keep pointers to its locals.
    struct Unhook {
        CURL* h;
        ~Unhook() {
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        }
    } unhook{h};
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (t.BadStatus || (rc == CURLE_OK && status != 206)) {
        throw FragmentsError("invalid response returned from server");
    }
    if (t.TooLarge) {
        throw FragmentsError("multipart answer larger than the requested range");
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.WindowComplete)) {
        std::string message = curl_easy_strerror(rc);
        if (error_text[0] != '\0') {
            message += std::string(": ") + error_text;
        }
        throw FragmentsError(message);
    }
    if (status != 206) {
        throw FragmentsError("invalid response returned from server");
    }

    std::vector<std::vector<std::uint8_t>> bodies;
    if (t.HasContentType) {
        const MediaType type = ParseMediaType(t.ContentType);
        if (type.Type.rfind("multipart/", 0) == 0) {
            const auto boundary = type.Parameters.find("boundary");
            for (const std::span<const std::uint8_t> part :
                 SplitMultipart(t.Body, boundary == type.Parameters.end() ? std::string() : boundary->second)) {
                bodies.emplace_back(part.begin(), part.end());
            }
            return bodies;
        }
    }
    // A single-part answer, with or without a Content-Type, is the window.
    bodies.push_back(std::move(t.Body));
    return bodies;
}

} // namespace

std::vector<Fragment> ReadFragmentsHTTP(const TabixIndex& index, const std::string& url, std::string_view chrom,
                                        std::int64_t start, std::int64_t end, const FragmentsHttpOptions& options) {
    try {
        InitCurlOnce();
        // One client per call, made on the first window.
        EasyHandle easy;
        return detail::ReadFragmentsWith(index, chrom, start, end, [&](const detail::Window& w) {
            if (!easy) {
                easy.reset(curl_easy_init());
                if (!easy) {
                    throw FragmentsError("cannot create an HTTP client");
                }
            }
            return FetchWindow(easy.get(), url, w, options);
        });
    } catch (const std::exception& e) {
        detail::LogFragments("fragments of " + std::string(chrom) + ":" + std::to_string(start) + "-" +
                             std::to_string(end) + " from " + RedactedUrl(url) + ": " + e.what());
        throw;
    }
}

} // namespace peltakit::nimbal::formats
