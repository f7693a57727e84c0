#pragma once

// One GET or POST with libcurl for benchmarks that time answers of tens of
// megabytes: the body is read 1 MiB a read into a buffer reserved up front,
// as a client that reads a large document would. The HTTP library's own
// client reads 4 KiB at a time into a growing string, which for answers of
// tens of megabytes costs about as much as the server's work. Header-only;
// link CURL::libcurl.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

struct CurlAnswer {
    /// The HTTP status; 0 when the transfer failed.
    long status = 0;
    std::string body;
};

namespace detail {

inline std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct CurlCleanup {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

struct SlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

/// One request on a new connection, with `reserve` bytes reserved for the
/// answer's body: a GET, or with a `body` a POST of it as application/json.
inline CurlAnswer CurlRequest(const std::string& url, std::size_t reserve, const std::string* body) {
    std::unique_ptr<CURL, detail::CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        throw std::runtime_error("curl_easy_init failed");
    }
    CurlAnswer answer;
    answer.body.reserve(reserve);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    std::unique_ptr<curl_slist, detail::SlistFree> headers;
    if (body != nullptr) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, detail::AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 600L);
    if (curl_easy_perform(curl.get()) != CURLE_OK) {
        return answer;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace detail

/// GET `url` on a new connection, with `reserve` bytes reserved for the body.
inline CurlAnswer CurlGet(const std::string& url, std::size_t reserve) {
    return detail::CurlRequest(url, reserve, nullptr);
}

/// POST `body` (application/json) to `url` on a new connection, with
/// `reserve` bytes reserved for the answer's body.
inline CurlAnswer CurlPost(const std::string& url, const std::string& body, std::size_t reserve) {
    return detail::CurlRequest(url, reserve, &body);
}

} // namespace bench
