#pragma once

/// Where the fragments file of a chromatin-accessibility dataset lies. The
/// fragments stay in the pipeline's BGZF file beside the dataset (or at a
/// path or URL the user names); the dataset holds only its tabix index. The
/// process-wide store remembers one location per dataset file, found by
/// probing the default names beside the dataset or set by the user, and
/// checks every candidate against the dataset before remembering it by
/// reading the fragments of a window the dataset's own peaks define.

#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "server/api/common/handler.h"
#include "server/api/errors/message_errors.h"

#include <absl/base/thread_annotations.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace server::api::nimbal::fileio {

/// Location of a fragments file: `Type` "file" (local path) or "url"
/// (remote file); both texts empty when no fragments file is known.
/// JSON {"type": ..., "path": ...}.
struct PathDescriptor {
    std::string Type;
    std::string Path;

    bool Empty() const noexcept { return Type.empty(); }
    friend bool operator==(const PathDescriptor&, const PathDescriptor&) = default;
};
void to_json(nlohmann::json& j, const PathDescriptor& d);
void to_json(nlohmann::ordered_json& j, const PathDescriptor& d);
void from_json(const nlohmann::json& j, PathDescriptor& d);

/// A named local fragments file whose status cannot be read. 404.
class FragmentsIOError : public errors::MessageError {
public:
    explicit FragmentsIOError(const std::string& message) : MessageError("FragmentsIOError", 404, message) {}
};
FragmentsIOError NewFragmentsIOError(const std::string& message);

/// A candidate that does not hold this dataset's fragments. 400.
class InvalidFragmentsError : public errors::MessageError {
public:
    explicit InvalidFragmentsError(const std::string& message) : MessageError("InvalidFragmentsError", 400, message) {}
};
InvalidFragmentsError NewInvalidFragmentsError(const std::string& message);

inline constexpr const char* kFragmentsNotAccessible = "The specified fragments file could not be accessed.";
inline constexpr const char* kFragmentsNotFromDataset = "The specified fragments file is not from this dataset.";

/// Default names of the fragments file, probed in this order in the
/// dataset's folder.
const std::vector<std::string>& DefaultFragmentsFileNames();

/// The body of the setting endpoints: {"fragmentPath": ...} (keys without
/// regard to case, unknown keys ignored).
struct FragmentPathRequest {
    std::string FragmentPath;
};
void from_json(const nlohmann::json& j, FragmentPathRequest& r);

/// Checks that `descriptor` holds the fragments of the dataset: reads the
/// first run's scaffold, the first fragments index and the first peak
/// locations of section 0 and reads the fragments of the window of up to ten
/// consecutive peaks (same contig) from the middle peak. Verified when that
/// read yields at least one fragment; a failed fragment read, a URL that is
/// not http or https, or an unknown type is "not verified".
/// @throws the dataset's read errors; std::runtime_error for a dataset
/// without run, fragments index or peak locations, or a peak on a contig the
/// scaffold lacks; peltaio::PeltaIoError when a local candidate cannot be
/// opened.
bool verifyFragmentsPath(peltakit::nimbal::NimbalReader& reader, const PathDescriptor& descriptor,
                         const peltakit::nimbal::formats::FragmentsHttpOptions& http_options = {});

/// The process-wide store of fragments locations, keyed by the path the
/// dataset's reader was opened with. Safe for concurrent use.
class FragmentsLocationStore {
public:
    explicit FragmentsLocationStore(
        peltakit::nimbal::formats::FragmentsHttpOptions http_options = DefaultHttpOptions());

    /// The remembered location (possibly the empty descriptor). On the first
    /// question for a dataset, the first default file that exists beside it
    /// is verified and remembered when it verifies; otherwise the empty
    /// descriptor is remembered, which stops further probing.
    /// @throws verifyFragmentsPath's errors (nothing is remembered then).
    PathDescriptor GetFragmentsPath(peltakit::nimbal::NimbalReader& reader);

    /// Verifies {type, path} and remembers it for the dataset, replacing any
    /// entry; returns what was stored.
    /// @throws FragmentsIOError for a "file" whose status cannot be read;
    /// InvalidFragmentsError when it does not verify; verifyFragmentsPath's
    /// errors. A failure leaves the previous entry in place.
    PathDescriptor SetFragmentsPath(peltakit::nimbal::NimbalReader& reader, const std::string& type,
                                    const std::string& path);

    /// Forgets the dataset's entry; the next GetFragmentsPath probes again.
    void UnsetFragmentsPath(peltakit::nimbal::NimbalReader& reader);

    /// The first default file that exists beside the dataset, as a "file"
    /// descriptor; the empty descriptor when there is none.
    PathDescriptor _getFragmentsPath(peltakit::nimbal::NimbalReader& reader) const;

    /// Limits of the remote reads of a verification.
    const peltakit::nimbal::formats::FragmentsHttpOptions& HttpOptions() const noexcept { return my_http_options; }

    /// 10 s to connect, 30 s for the read of the test window.
    static peltakit::nimbal::formats::FragmentsHttpOptions DefaultHttpOptions();

private:
    peltakit::nimbal::formats::FragmentsHttpOptions my_http_options;
    std::mutex my_mu;
    std::map<std::string, PathDescriptor> my_path_map ABSL_GUARDED_BY(my_mu);
};

/// The singleton store, created on the first call (exactly once, also when
/// called concurrently). Start-up calls it before serving.
FragmentsLocationStore& FragmentsFileStore();

/// The handler of both setting endpoints: `type` "file" or "url". Answers
/// 200 {"fragmentsInfo": the stored descriptor}.
common::Handler setFragmentsPath(const std::string& type, const common::RendererPtr& renderer);
/// POST "/peaks/fragments/set".
common::Handler SetFragmentsFilePath(const common::RendererPtr& renderer);
/// POST "/peaks/fragments/seturl".
common::Handler SetFragmentsUrlPath(const common::RendererPtr& renderer);

} // namespace server::api::nimbal::fileio
