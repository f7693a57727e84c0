/*
 * Shared steps for request handlers: resolving form paths, opening datasets, building JSON text
 * and checking counts. GetLoadPathsOr404JSON decodes the form, resolves its paths and checks that
 * they exist; a resolved path can then go to a reader opener. Helpers that take a ResponseWriter
 * and return an empty optional or a null reader have already written the error answer, so the
 * caller must stop there. The AppendJSON functions add to a string the caller owns and leave its
 * overall structure to the caller.
 */
#include "server/api/trevik/utils/frame.h"

#include "peltakit/util/file/regular_file.h"
#include "server/api/trevik/utils/store.h"
#include "server/api/utils/form.h"
#include "server/api/utils/path_utils.h"
#include "server/api/utils/response_utils.h"
#include "server/logging/log.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace server::api::trevik::utils {

const api::utils::FormFields<TrevikPathForm>& TrevikPathForm::Fields() {
    // Built once, on the first call, with initialization that is safe across threads; the returned
    // reference stays valid for later requests.
    static const api::utils::FormFields<TrevikPathForm> fields{
        api::utils::Field("Path", &TrevikPathForm::Path),
    };
    return fields;
}

const api::utils::FormFields<LoadForm>& LoadForm::Fields() {
    static const api::utils::FormFields<LoadForm> fields{
        api::utils::Field("Path", &LoadForm::Path),
        api::utils::Field("NimbalPath", &LoadForm::NimbalPath),
        api::utils::Field("IgnoreOverlapCheck", &LoadForm::IgnoreOverlapCheck),
        api::utils::Field("AnalysisUuid", &LoadForm::AnalysisUuid),
    };
    return fields;
}

// An absolute path is kept as it is; anything else, an empty string included, goes through
// RelPath. Callers for whom empty means "not given" must test for that first, as
// GetLoadPathsAndForm does.
std::string ResolveRelPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    return api::utils::RelPath(path);
}

// A folder counts as existing too. stat follows symbolic links, so a dangling link counts as
// absent, as does a path that stat cannot reach for lack of permission.
bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LoadPaths GetLoadPathsAndForm(const common::Request& request) {
    LoadPaths out;
    api::utils::ParseAndDecodeFormOrPanic(request, LenientDecoder(), out.form);
    if (!out.form.Path.empty()) {
        out.trevik_path = ResolveRelPath(out.form.Path);
    }
    // Left empty when the form names no such path, which GetLoadPathsOr404JSON reads as "optional
    // dataset not requested" and skips its check.
    if (!out.form.NimbalPath.empty()) {
        out.nimbal_path = ResolveRelPath(out.form.NimbalPath);
    }
    return out;
}

// Adds a member without looking for an existing key, so the caller must keep keys unique: a
// repeated key would appear twice in the dumped text. A value that is not an object is replaced by
// an empty object first, losing what it held.
void AppendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
    if (!object.is_object()) {
        object = nlohmann::ordered_json::object();
    }
    auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
    using Base = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
    // The cast reaches the vector beneath ordered_map. The map's own emplace scans the existing
    // keys on each insert, which makes filling a large object quadratic.
    static_cast<Base&>(members).emplace_back(std::move(key), std::move(value));
}

void AppendJSON(std::string& out, const nlohmann::ordered_json& value) {
    // Compact output. The replace handler turns invalid UTF-8 into the replacement character,
    // where the default handler would make dump throw.
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AppendJSONString(std::string& out, std::string_view text) {
    // Printable ASCII without quotes or backslashes needs no escaping and is copied directly,
    // sparing a temporary JSON value. Bytes from 0x80 up fail the test whether char is signed or
    // not, so UTF-8 text takes the dump path.
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        AppendJSON(out, nlohmann::ordered_json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void AppendJSONInt(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Splices members into an object being written by hand: {"a":1} is added as ,"a":1 without its
// braces. The text in `out` must therefore already hold a member, and the caller writes the
// closing brace.
void AppendJSONMembers(std::string& out, const nlohmann::ordered_json& object) {
    const std::string text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // An empty object dumps as "{}", two characters, and adds nothing, which avoids a stray comma.
    if (text.size() > 2) {
        out += ',';
        out.append(text, 1, text.size() - 2);
    }
}

void SetJSONContentType(common::ResponseWriter& w) { api::utils::SetContentType(w, "application/json"); }

void AnswerTypedError(common::ResponseWriter& w, const common::Renderer& renderer, int status, const std::string& text,
                      const std::string& kind) {
    nlohmann::ordered_json body;
    body["error"] = text;
    body["errorType"] = kind;
    renderer.JSON(w, status, body);
}

std::optional<LoadPaths> GetLoadPathsOr404JSON(common::ResponseWriter& w, const common::Request& request,
                                               const common::Renderer& renderer) {
    LoadPaths paths = GetLoadPathsAndForm(request);
    // Checked first, so when both files are missing the answer names the trevik one.
    if (!PathExists(paths.trevik_path)) {
        AnswerTypedError(w, renderer, 404, "Could not find the specified .trevik file", "trevik");
        return std::nullopt;
    }
    if (!paths.nimbal_path.empty() && !PathExists(paths.nimbal_path)) {
        AnswerTypedError(w, renderer, 404, "Could not find the specified .nimbal file", "nimbal");
        return std::nullopt;
    }
    return paths;
}

// Returns null once an error answer is written: 404 with an empty object for FileNotFound, 500
// with the message for ReaderError. Other exceptions reach the caller.
ReaderPtr GetDSOrErrorJSON(common::ResponseWriter& w, const common::Renderer& renderer,
                           const std::string& trevik_path) {
    try {
        return SqliteDBStore().OpenReader(trevik_path);
    } catch (const FileNotFound& e) {
        logging::Print(e.what());
        api::utils::SetContentType(w, "application/json");
        renderer.JSON(w, 404, nlohmann::ordered_json::object());
    } catch (const ReaderError& e) {
        api::utils::SetContentType(w, "application/json");
        nlohmann::ordered_json body;
        body["errorType"] = "reader";
        body["error"] = e.what();
        renderer.JSON(w, 500, body);
    }
    return nullptr;
}

ReaderPtr GetDSFromFormOrErrorJSON(common::ResponseWriter& w, const common::Renderer& renderer,
                                   const std::string& path) {
    return GetDSOrErrorJSON(w, renderer, ResolveRelPath(path));
}

NimbalReaderPtr OpenNimbalReader(const std::string& path) {
    if (!IsRegularFile(path)) {
        throw peltakit::util::RegularFileError(Quote(path) + " is not a regular file");
    }
    NimbalReaderPtr reader = peltakit::nimbal::NewNimbalReader(path);
    // A null reader becomes an exception, so callers of this function never need to test the
    // result.
    if (!reader) {
        throw UnknownReaderError("Nimbal");
    }
    return reader;
}

// Negative counts are refused, but large ones are silently lowered to kMaxRequestedCount, so a
// caller may work with fewer than the request asked for.
std::int64_t CheckedCount(const std::string& name, std::int64_t count) {
    if (count < 0) {
        throw BadRequestError(name + " must not be negative");
    }
    return std::min(count, kMaxRequestedCount);
}

std::int64_t CheckedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // The builtin reports overflow instead of running into undefined signed arithmetic; INT64_MAX
    // plus 1 throws.
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::overflow_error("stored count out of range");
    }
    return sum;
}

NimbalReaderPtr OpenNimbalReaderOrEndRequest(const common::Request& request, const std::string& path) {
    return OnDatasetReadFailure([&] { return OpenNimbalReader(path); },
                                [&](const std::exception& e) -> NimbalReaderPtr {
                                    LogEmptyAnswer(request, std::string("cannot open expression dataset: ") + e.what());
                                    return nullptr;
                                });
}

// Writes to the log and leaves the response alone. The status in the text is fixed, so it fits
// only requests that do end with an empty 200.
void LogEmptyAnswer(const common::Request& request, const std::string& why) {
    logging::Printf("{} {}: answered 200 without a body: {}", request.method, request.path, why);
}

} // namespace server::api::trevik::utils
