/*
 * Builds handlers for a fixed test text, rendered template pages and the files below a root
 * folder. The file handler turns the request path into a disk path and lets stat() decide: a file
 * is sent, a folder is redirected, answered by its index page or listed. Failed system calls are
 * turned into a status through errno, so errno must be read before another call can change it.
 * Each answer sets its headers first, then the status, then the body. The handlers own copies of
 * their settings and change none of them between requests.
 */
#include "server/api/pages.h"

#include "server/api/common/renderer.h"
#include "server/api/common/template_set.h"
#include "server/api/router.h"
#include "peltakit/util/sys/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

namespace server::api {
namespace {

// The extension decides when it is known, and the content is looked at only otherwise. A name such
// as ".json" counts as having no extension in std::filesystem, so it is judged by content.
std::string ContentTypeOf(const std::string& path, const std::string& content) {
    static const std::map<std::string, std::string, std::less<>> by_extension = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
    };
    std::string ext = std::filesystem::path(path).extension().string();
    // Lower-cased so that "A.PNG" finds ".png". The parameter is unsigned because tolower() is
    // undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto it = by_extension.find(ext);
    if (it != by_extension.end()) {
        return it->second;
    }
    // No known extension: text when the first bytes hold no control bytes.
    const std::size_t probe = std::min<std::size_t>(content.size(), 512);
    // Bytes from 0x80 up pass, so UTF-8 text counts as text, while a single NUL makes the file
    // binary. An empty file has nothing to reject and is text.
    const bool text = std::none_of(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(probe), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
    });
    return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void PlainError(common::ResponseWriter& w, int status, const std::string& text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Stops browsers from guessing another type for the error text.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(text + "\n");
}

void AnswerOpenError(common::ResponseWriter& w, int error) {
    // ENOTDIR arises when a path goes on below a regular file, as "/x/y" does where "x" is a file;
    // to the client that is simply a missing page.
    if (error == ENOENT || error == ENOTDIR) {
        PlainError(w, 404, "404 page not found");
    } else if (error == EACCES || error == EPERM) {
        PlainError(w, 403, "403 Forbidden");
    } else {
        PlainError(w, 500, "500 Internal Server Error");
    }
}

std::string HttpDate(std::time_t when) {
    std::tm utc{};
    // gmtime_r() fills a local struct, whereas gmtime() shares a buffer between threads. Time 0
    // gives "Thu, 01 Jan 1970 00:00:00 GMT" in the default C locale.
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Reads the whole file through a close-on-exec descriptor, so that a child
// process started meanwhile inherits nothing. False with errno set on failure.
bool ReadWholeFile(const std::string& path, std::string& content) {
    peltakit::util::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal arrived before any data was read, so the read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            fd.Close(); // closes before errno is restored, so the caller sees read()'s error
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        // Short reads are fine, since only a read of 0 bytes ends the loop. Bytes are appended, so
        // the caller passes an empty string, and after a failure it may hold part of the file.
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void ServeFile(common::ResponseWriter& w, const std::string& path, const struct stat& status) {
    std::string body;
    // The whole file is read before any header is set, so a failed read can still be answered with
    // an error status.
    if (!ReadWholeFile(path, body)) {
        AnswerOpenError(w, errno);
        return;
    }
    w.Header().Set("Content-Type", ContentTypeOf(path, body));
    w.Header().Set("Last-Modified", HttpDate(status.st_mtim.tv_sec));
    w.WriteHeader(200);
    w.Write(body);
}

void ListFolder(common::ResponseWriter& w, const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        // The slash lets a folder's link lead straight to its listing, without the redirect.
        if (entry.is_directory(ec)) {
            name += "/";
        }
        names.push_back(std::move(name));
    }
    if (ec) {
        PlainError(w, 500, "Error reading directory");
        return;
    }
    // Directory iteration has no defined order. Sorting is by byte value, so upper case comes
    // before lower case.
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    for (const std::string& name : names) {
        // The link is escaped twice, first as a URL path and then as an HTML attribute; the
        // visible name needs only the HTML step. "a&b.txt" appears as "a&amp;b.txt" in both
        // places.
        body += "<a href=\"" + common::HTMLEscape(EscapePath(name)) + "\">" + common::HTMLEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
}

} // namespace

common::Handler TestRouteHandler(const common::RendererPtr& renderer) {
    // The captured pointer keeps the renderer alive as long as the handler.
    return [renderer](common::ResponseWriter& w, const common::Request&) { renderer->Text(w, 200, "This works!"); };
}

common::Handler PageHandler(const common::RendererPtr& renderer, std::string template_name, std::string title,
                            bool raise_render_errors) {
    return [renderer, template_name = std::move(template_name), title = std::move(title),
            raise_render_errors](common::ResponseWriter& w, const common::Request&) {
        try {
            renderer->HTML(w, 200, template_name, common::Page{title});
        } catch (const common::RenderError&) {
            if (raise_render_errors) {
                throw;
            }
        }
    };
}

common::Handler StaticFilesHandler(std::string root, std::string url_prefix) {
    return [root = std::move(root), url_prefix = std::move(url_prefix)](common::ResponseWriter& w,
                                                                        const common::Request& r) {
        // The router has already cleaned the path, so it holds no ".." segment.
        const std::string relative = r.path.substr(std::min(url_prefix.size(), r.path.size()));
        const std::string path = relative.empty() ? root : root + "/" + relative;
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            AnswerOpenError(w, errno);
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            // The listing's links are relative, so without the trailing slash a browser would
            // resolve them against the parent folder. For "/nimbal/debug/sub" the Location is
            // "sub/", which itself resolves to "/nimbal/debug/sub/".
            if (!r.path.empty() && r.path.back() != '/') {
                std::string base = r.path.substr(r.path.rfind('/') + 1);
                w.Header().Set("Location", EscapePath(base) + "/");
                w.WriteHeader(301);
                return;
            }
            const std::string index = path + "/index.html";
            struct stat index_status {};
            // A folder that happens to be called index.html doesn't count, and the listing is sent
            // instead.
            if (::stat(index.c_str(), &index_status) == 0 && S_ISREG(index_status.st_mode)) {
                ServeFile(w, index, index_status);
            } else {
                ListFolder(w, path);
            }
            return;
        }
        ServeFile(w, path, status);
    };
}

} // namespace server::api
