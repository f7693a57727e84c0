#pragma once

/// The request frame of the "/trevik" handlers: client paths, the common
/// forms, opening the dataset through the working-copy store with its JSON
/// error answers, and opening a paired expression dataset.
///
/// A handler that gets nullptr back from one of the Get...OrErrorJSON
/// functions has had its answer written and simply returns; every other
/// failure is thrown to the error layer.

#include "peltakit/error/peltakit_error.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/trevikfile/ds/reader.h"
#include "server/api/common/renderer.h"
#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"
#include "server/api/errors/api_error.h"
#include "server/api/errors/client_facing_error.h"
#include "server/api/errors/message_errors.h"
#include "server/api/utils/form_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace server::api::trevik::utils {

using ReaderPtr = std::unique_ptr<peltakit::trevikfile::ds::Reader>;
using NimbalReaderPtr = std::unique_ptr<peltakit::nimbal::NimbalReader>;

/// An export target that exists and cannot be replaced: 409 with the file
/// system's message.
class overwriteError : public errors::ClientFacingError {
public:
    explicit overwriteError(const std::string& message)
        : errors::ClientFacingError(409, message, "overwriteError: " + message) {}
};

/// A request value outside what the handler accepts (a negative count, a
/// page outside the list): 400 with the message.
class BadRequestError : public errors::MessageError {
public:
    explicit BadRequestError(const std::string& message) : errors::MessageError("BadRequestError", 400, message) {}
};

/// The most entries a chart or list request may ask for; larger counts are
/// cut to it, so that one request cannot make an unbounded allocation.
inline constexpr std::int64_t kMaxRequestedCount = 100000;
/// `count` itself when it lies in [0, kMaxRequestedCount], the cap above it.
/// @throws BadRequestError "<name> must not be negative".
std::int64_t CheckedCount(const std::string& name, std::int64_t count);

/// a + b for counts and offsets summed from the dataset's own values, which
/// a hostile file can set anywhere in the 64-bit range.
/// @throws std::overflow_error "stored count out of range" when the sum
/// leaves that range.
std::int64_t CheckedSum(std::int64_t a, std::int64_t b);

/// NewNimbalReader gave neither a reader nor an error.
class UnknownReaderError : public errors::ApiError {
public:
    explicit UnknownReaderError(const std::string& reader_type)
        : errors::ApiError("UnknownReaderError: Unknown error encounter opening reader for " + reader_type) {}
};

struct TrevikPathForm {
    std::string Path;
    static const api::utils::FormFields<TrevikPathForm>& Fields();
};

struct LoadForm {
    std::string Path;
    std::string NimbalPath;
    bool IgnoreOverlapCheck = false;
    std::string AnalysisUuid;
    static const api::utils::FormFields<LoadForm>& Fields();
};

using api::utils::LenientDecoder;
using api::utils::StrictDecoder;

/// `path` when it begins with "/", else joined to the program's folder and
/// cleaned (the empty path included).
std::string ResolveRelPath(const std::string& path);

struct LoadPaths {
    std::string trevik_path;
    std::string nimbal_path;
    LoadForm form;
};

/// Parses and decodes LoadForm and resolves its non-empty paths.
/// @throws the form's parse and decode errors.
LoadPaths GetLoadPathsAndForm(const common::Request& request);

/// As GetLoadPathsAndForm; none when a 404 naming the missing .trevik or
/// .nimbal file has been answered.
std::optional<LoadPaths> GetLoadPathsOr404JSON(common::ResponseWriter& w, const common::Request& request,
                                               const common::Renderer& renderer);

/// Opens the resolved Trevik path through the store. FileNotFound is
/// answered 404 {} and ReaderError 500 {"errorType": "reader", "error": ...};
/// both give nullptr. Other errors are thrown unanswered.
ReaderPtr GetDSOrErrorJSON(common::ResponseWriter& w, const common::Renderer& renderer, const std::string& trevik_path);
/// GetDSOrErrorJSON of ResolveRelPath(form.Path).
ReaderPtr GetDSFromFormOrErrorJSON(common::ResponseWriter& w, const common::Renderer& renderer,
                                   const std::string& path);

/// Opens an expression dataset; only a regular file is opened.
/// @throws the reader's errors; peltakit::util::RegularFileError "%q is not
/// a regular file"; UnknownReaderError.
NimbalReaderPtr OpenNimbalReader(const std::string& path);

/// OpenNimbalReader, or nullptr when the dataset does not open: the failure
/// is logged and the request ends with status 200 and no body. Failures
/// other than reading (see OnDatasetReadFailure) are thrown on.
NimbalReaderPtr OpenNimbalReaderOrEndRequest(const common::Request& request, const std::string& path);

/// Whether `path` names an existing regular file (following links).
bool IsRegularFile(const std::string& path);
/// Whether the status of `path` can be read.
bool PathExists(const std::string& path);

/// Closes a dataset reader when the handler returns, on every path.
struct ReaderCloser {
    peltakit::trevikfile::ds::Reader* reader;
    ~ReaderCloser() {
        if (reader != nullptr) {
            reader->Close();
        }
    }
};

/// Appends a member to a JSON object without looking for an existing one:
/// an ordered object finds its keys by a linear search, which is quadratic
/// over the million-member maps of the larger answers. `key` must be new.
void AppendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

/// Appends the compact JSON text of `value` as the renderer encodes it
/// (invalid UTF-8 replaced, nothing escaped for HTML yet): the pieces of an
/// answer too large to build as a JSON tree are written as text with these.
void AppendJSON(std::string& out, const nlohmann::ordered_json& value);
/// The same for a string: plain printable ASCII is copied as it is, anything
/// else goes through the JSON encoder.
void AppendJSONString(std::string& out, std::string_view text);
/// The same for an integer.
void AppendJSONInt(std::string& out, std::int64_t value);
/// Appends the members of a JSON object without its braces, with a leading
/// comma when there are any; nothing for an empty object.
void AppendJSONMembers(std::string& out, const nlohmann::ordered_json& object);

/// Sets "Content-Type" to "application/json".
void SetJSONContentType(common::ResponseWriter& w);

/// The common frame of a GET handler: content type, the query decoded into
/// a fresh `Form_` with `decoder`, the dataset of its `Path` opened (an
/// answered failure ends the request), `body` run, the reader closed on
/// every path.
template <class Form_, class Body_>
void RunWithDataset(common::ResponseWriter& w, const common::Request& r, const common::Renderer& renderer,
                    const api::utils::FormDecoder& decoder, Body_&& body) {
    SetJSONContentType(w);
    Form_ form;
    api::utils::ParseAndDecodeFormOrPanic(r, decoder, form);
    ReaderPtr reader = GetDSFromFormOrErrorJSON(w, renderer, form.Path);
    if (!reader) {
        return;
    }
    ReaderCloser closer{reader.get()};
    body(form, *reader);
}

/// {"error": text, "errorType": kind}.
void AnswerTypedError(common::ResponseWriter& w, const common::Renderer& renderer, int status, const std::string& text,
                      const std::string& kind);

/// Logs a request that ends with status 200 and an empty body.
void LogEmptyAnswer(const common::Request& request, const std::string& why);

/// Runs the queries of a view whose failure the user interface shows as an
/// empty view: a failure of the dataset library (a SQLite error, a bad
/// stored value, an unreadable section) is logged and false returned, and
/// the handler then ends with status 200 and no body. Anything else (an
/// allocation failure, a logic error) is no verdict on the dataset: it is
/// thrown on, and the error layer answers it 500.
template <class Fn_>
bool RunQueriesOrEndRequest(const common::Request& request, Fn_&& fn) {
    try {
        fn();
        return true;
    } catch (const peltakit::PeltakitError& e) {
        LogEmptyAnswer(request, e.what());
        return false;
    }
}

/// Runs `fn`, which reads an expression dataset (and the repertoire dataset
/// beside it), and returns what it returns. A failure to read them is passed
/// to `on_failure`, whose answer is returned instead: the dataset library's
/// kinds (formats, SQLite, I/O, stored records), the request code's
/// (errors::ApiError: a missing run record or analysis, a cluster the
/// dataset does not hold) and the JSON library's (stored JSON read with its
/// own conversions). Anything else (an allocation failure, a logic error) is
/// thrown on, and the error layer answers it 500.
template <class Fn_, class OnFailure_>
decltype(auto) OnDatasetReadFailure(Fn_&& fn, OnFailure_&& on_failure) {
    try {
        return std::forward<Fn_>(fn)();
    } catch (const peltakit::PeltakitError& e) {
        return std::forward<OnFailure_>(on_failure)(e);
    } catch (const errors::ApiError& e) {
        return std::forward<OnFailure_>(on_failure)(e);
    } catch (const nlohmann::json::exception& e) {
        return std::forward<OnFailure_>(on_failure)(e);
    }
}

} // namespace server::api::trevik::utils
