#include "server/api/nimbal/fileio/fragments_location.h"

#include "peltakit/error/peltakit_error.h"
#include "peltakit/peltaio/pelta_file.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "server/api/common/renderer.h"
#include "server/api/nimbal/utils/load_reader.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/response_utils.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace server::api::nimbal::fileio {

namespace nb = peltakit::nimbal;
namespace nbf = peltakit::nimbal::formats;
namespace pio = peltakit::peltaio;

namespace {

constexpr const char* kFileType = "file";
constexpr const char* kUrlType = "url";
// Peaks from the middle one that the test window spans at most.
constexpr std::size_t kWindowPeaks = 10;

template <class Json_>
void WriteDescriptor(Json_& j, const PathDescriptor& d) {
    j = Json_::object();
    j["type"] = d.Type;
    j["path"] = d.Path;
}

/// Only absolute http and https URLs without blanks or control characters
/// are fetched; anything else (file://, ftp://, a header smuggled in with a
/// line break) is never handed to the transport.
bool FetchableUrl(const std::string& url) {
    const auto bad = [](unsigned char c) { return c <= 0x20 || c == 0x7f; };
    if (std::any_of(url.begin(), url.end(), bad)) {
        return false;
    }
    std::string lower;
    for (const unsigned char c : url.substr(0, 8)) {
        lower.push_back(static_cast<char>(std::tolower(c)));
    }
    const auto has_host = [&](std::size_t scheme_length) { return url.size() > scheme_length; };
    return (lower.rfind("http://", 0) == 0 && has_host(7)) || (lower.rfind("https://", 0) == 0 && has_host(8));
}

/// The test window: contig name and [start, end) covering up to ten
/// consecutive peaks on one contig from the middle peak.
struct TestWindow {
    std::string Contig;
    std::int64_t Start = 0;
    std::int64_t End = 0;
};

} // namespace

void to_json(nlohmann::json& j, const PathDescriptor& d) { WriteDescriptor(j, d); }
void to_json(nlohmann::ordered_json& j, const PathDescriptor& d) { WriteDescriptor(j, d); }
void from_json(const nlohmann::json& j, PathDescriptor& d) {
    api::utils::ReadKey(j, "type", d.Type);
    api::utils::ReadKey(j, "path", d.Path);
}

FragmentsIOError NewFragmentsIOError(const std::string& message) { return FragmentsIOError(message); }
InvalidFragmentsError NewInvalidFragmentsError(const std::string& message) { return InvalidFragmentsError(message); }

const std::vector<std::string>& DefaultFragmentsFileNames() {
    static const std::vector<std::string> names = {"atac_fragments.tsv.gz", "fragments.tsv.gz"};
    return names;
}

void from_json(const nlohmann::json& j, FragmentPathRequest& r) {
    if (!j.is_object()) {
        throw api::utils::JSONDecodeError("json: the body is not a JSON object");
    }
    api::utils::ReadKey(j, "fragmentPath", r.FragmentPath);
}

bool verifyFragmentsPath(nb::NimbalReader& reader, const PathDescriptor& descriptor,
                         const nbf::FragmentsHttpOptions& http_options) {
    const nb::NimbalSection section = reader.GetImmutableSection();
    if (section.Runs.empty()) {
        throw std::runtime_error("dataset has no run");
    }
    const pio::Scaffold scaffold = nb::formats::ReadRunScaffold(reader, section.Runs.front());
    if (section.FragmentsIndex.empty()) {
        throw std::runtime_error("dataset has no fragments index");
    }
    const nbf::TabixIndex index = nbf::ReadFragmentsIndex(reader, section.FragmentsIndex.front());
    if (section.PeakLocations.empty()) {
        throw std::runtime_error("dataset has no peak locations");
    }
    const nbf::PeakLocationLists peaks = nbf::ReadPeakLocations(reader, section.PeakLocations.front());
    const std::size_t n = peaks.ContigIds.size();
    if (peaks.Starts.size() != n || peaks.Ends.size() != n) {
        throw std::runtime_error("peak locations: contig, start and end lists differ in length");
    }
    if (n == 0) {
        return false;
    }

    const std::size_t m = n / 2;
    const std::uint32_t contig = peaks.ContigIds[m];
    TestWindow window;
    window.Start = peaks.Starts[m];
    window.End = peaks.Ends[m];
    for (std::size_t i = 1; i < kWindowPeaks && m + i < n && peaks.ContigIds[m + i] == contig; ++i) {
        window.End = peaks.Ends[m + i];
    }
    if (contig >= scaffold.Contigs.size()) {
        throw std::runtime_error("peak contig index " + std::to_string(contig) + " outside the run's scaffold of " +
                                 std::to_string(scaffold.Contigs.size()) + " contigs");
    }
    window.Contig = scaffold.Contigs[contig].Name;

    if (descriptor.Type == kFileType) {
        // A candidate that cannot be opened is an error of its own, not a
        // "not from this dataset".
        pio::PeltaFile file = pio::PeltaFile::OpenRead(descriptor.Path);
        bool verified = false;
        try {
            verified = !nbf::ReadFragments(index, file, window.Contig, window.Start, window.End).empty();
        } catch (const peltakit::PeltakitError&) {
            // The fragments read has written the cause to its log. A failure
            // that is not the file's (out of memory) reaches the error layer.
            verified = false;
        }
        file.Close();
        return verified;
    }
    if (descriptor.Type == kUrlType) {
        if (!FetchableUrl(descriptor.Path)) {
            return false;
        }
        try {
            return !nbf::ReadFragmentsHTTP(index, descriptor.Path, window.Contig, window.Start, window.End,
                                           http_options)
                        .empty();
        } catch (const peltakit::PeltakitError&) {
            return false;
        }
    }
    return false;
}

FragmentsLocationStore::FragmentsLocationStore(nbf::FragmentsHttpOptions http_options)
    : my_http_options(http_options) {}

nbf::FragmentsHttpOptions FragmentsLocationStore::DefaultHttpOptions() {
    nbf::FragmentsHttpOptions options;
    options.ConnectTimeout = std::chrono::seconds(10);
    options.TotalTimeout = std::chrono::seconds(30);
    return options;
}

PathDescriptor FragmentsLocationStore::_getFragmentsPath(nb::NimbalReader& reader) const {
    const std::filesystem::path folder = std::filesystem::path(reader.Path()).parent_path();
    for (const std::string& name : DefaultFragmentsFileNames()) {
        const std::filesystem::path candidate = folder / name;
        if (utils::FileStatusReadable(candidate.string())) {
            return PathDescriptor{kFileType, candidate.string()};
        }
    }
    return {};
}

// Locking: the map is guarded by my_mu, but the verification of a candidate
// (a local read or ranged HTTP reads that may wait for their time-outs) runs
// with the lock released, so one slow or silent fragments server never holds
// up the other datasets' requests. Each operation therefore looks up under
// the lock, probes and verifies outside it, and takes the lock again to
// store, re-checking there what may have changed meanwhile.

PathDescriptor FragmentsLocationStore::GetFragmentsPath(nb::NimbalReader& reader) {
    const std::string& key = reader.Path();
    {
        const std::lock_guard lock(my_mu);
        if (const auto it = my_path_map.find(key); it != my_path_map.end()) {
            return it->second;
        }
    }
    const PathDescriptor probed = _getFragmentsPath(reader);
    const bool verified = !probed.Empty() && verifyFragmentsPath(reader, probed, my_http_options);

    const std::lock_guard lock(my_mu);
    // An entry stored while this probe ran (a location the user set, or
    // another request's probe) is newer than this result and wins.
    const auto [it, inserted] = my_path_map.try_emplace(key, verified ? probed : PathDescriptor{});
    return it->second;
}

PathDescriptor FragmentsLocationStore::SetFragmentsPath(nb::NimbalReader& reader, const std::string& type,
                                                        const std::string& path) {
    const bool has_nul = path.find('\0') != std::string::npos;
    if (type == kFileType && (has_nul || !utils::FileStatusReadable(path))) {
        throw NewFragmentsIOError(kFragmentsNotAccessible);
    }
    const PathDescriptor candidate{type, path};
    if (has_nul || !verifyFragmentsPath(reader, candidate, my_http_options)) {
        throw NewInvalidFragmentsError(kFragmentsNotFromDataset);
    }
    // The user's choice replaces whatever was stored while it was verified.
    const std::lock_guard lock(my_mu);
    my_path_map[reader.Path()] = candidate;
    return candidate;
}

void FragmentsLocationStore::UnsetFragmentsPath(nb::NimbalReader& reader) {
    const std::lock_guard lock(my_mu);
    my_path_map.erase(reader.Path());
}

FragmentsLocationStore& FragmentsFileStore() {
    static FragmentsLocationStore store;
    return store;
}

common::Handler setFragmentsPath(const std::string& type, const common::RendererPtr& renderer) {
    return [type, renderer](common::ResponseWriter& w, const common::Request& r) {
        api::utils::SetContentType(w, "application/json");
        const auto reader = utils::GetLoadReaderOr404JSON(w, r, *renderer);
        if (!reader) {
            return;
        }
        FragmentPathRequest body;
        api::utils::UnmarshalJSONFromBody(r, body);
        const PathDescriptor stored = FragmentsFileStore().SetFragmentsPath(*reader, type, body.FragmentPath);
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer["fragmentsInfo"] = stored;
        renderer->JSON(w, 200, answer);
    };
}

common::Handler SetFragmentsFilePath(const common::RendererPtr& renderer) {
    return setFragmentsPath(kFileType, renderer);
}

common::Handler SetFragmentsUrlPath(const common::RendererPtr& renderer) {
    return setFragmentsPath(kUrlType, renderer);
}

} // namespace server::api::nimbal::fileio
