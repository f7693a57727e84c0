/*
 * Handles the requests that load a Trevik file, alone or paired with an expression dataset, and
 * those that save a client state back to disk. Both loads start in OpenLoad, which answers the
 * request itself on failure, so a handler returns at once when it gets no reader. LoadFile then
 * gathers the list, run details, features and saved state into one JSON answer. Saves hold a lock
 * on the source path while SaveLocked writes a complete copy and only then renames it into place,
 * so readers of the target never meet a half-written file.
 */
#include "server/api/trevik/fileio/load_save_handlers.h"

#include "peltakit/peltaio/pelta_copy_writer.h"
#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/trevikfile/trevik_reader.h"
#include "server/api/common/renderer.h"
#include "server/api/errors/message_errors.h"
#include "server/api/nimbal/fileio/run_state.h"
#include "server/api/nimbal/fileio/track_groups.h"
#include "server/api/nimbal/utils/replacing_file.h"
#include "server/api/nimbal/utils/save_lock.h"
#include "server/api/trevik/clonotypes/clonotype_list.h"
#include "server/api/trevik/pairing/pairing.h"
#include "server/api/trevik/utils/frame.h"
#include "server/api/trevik/utils/samples.h"
#include "server/api/trevik/utils/store.h"
#include "server/api/utils/form_decoder.h"
#include "server/api/utils/json_body.h"
#include "server/api/utils/path_utils.h"
#include "server/api/utils/response_utils.h"
#include "server/logging/log.h"
#include "peltakit/util/sys/io_error.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace server::api::trevik::fileio {

namespace td = peltakit::trevikds;
namespace ds = peltakit::trevikfile::ds;
namespace nbio = server::api::nimbal::fileio;
using nlohmann::ordered_json;
using peltakit::peltaio::SemanticVersion;

namespace {

// LoadFile sets this over whatever end index the body carries, so a load returns the first page of
// at most 1000 chain rows.
constexpr std::int64_t kLoadPageEnd = 1000;
constexpr std::int64_t kLoadChartSize = 100;
constexpr const char* kVersionGate =
    "Only Trevik files from Oxbrin versions 5.0 and above supported in this browser.  You can still view older "
    "Trevik files in Pelta Browser version 4.2 or below.";
// Sent when the two files share no paired barcode.
constexpr const char* kUnrelated = "The VDJ file does not appear to be related to this gene expression dataset.";

// Form of the save request. An empty SaveAsPath means saving in place.
struct SaveAsForm {
    std::string Path;
    std::string SaveAsPath;
    static const api::utils::FormFields<SaveAsForm>& Fields() {
        // A function-local static is built once, on first use, and C++ guarantees that concurrent
        // first calls are serialized.
        static const api::utils::FormFields<SaveAsForm> fields{
            api::utils::Field("Path", &SaveAsForm::Path),
            api::utils::Field("SaveAsPath", &SaveAsForm::SaveAsPath),
        };
        return fields;
    }
};

// Sorts a run by the two-letter prefix of its chain types: {"TRA", "IGH"} gives "both", {"IGK"}
// gives "bcell". Other prefixes and names under two characters are ignored, so an empty list ends
// as "unknown".
std::string CellType(const std::vector<std::string>& chain_types) {
    bool t = false, b = false;
    for (const std::string& c : chain_types) {
        if (c.size() < 2) {
            continue;
        }
        if (c.compare(0, 2, "TR") == 0) {
            t = true;
        } else if (c.compare(0, 2, "IG") == 0) {
            b = true;
        }
    }
    if (t && b) {
        return "both";
    }
    if (b) {
        return "bcell";
    }
    if (t) {
        return "tcell";
    }
    return "unknown";
}

// A section without a version counts as 0.0.0, the lowest value, so such a file falls under the
// version gate in LoadFile.
SemanticVersion FormatVersionOf(ds::Reader& reader) {
    const auto section = reader.File().GetImmutableSection();
    if (section.FormatVersion.empty()) {
        return SemanticVersion::Parse("0.0.0");
    }
    return SemanticVersion::Parse(section.FormatVersion);
}

// The cell count and maximum frequency come from the clonotype list the caller has already built,
// so they agree with the list in the same answer. The largest CDR3 count is worked out here over
// the run's chain types and stays 0 when there are no counts.
ordered_json GetRunInfo(ds::Reader& reader, const std::string& path, std::int64_t cells, std::int64_t max_frequency,
                        const SemanticVersion& version) {
    const td::RunInfo info = reader.GetRunInfo();
    std::int64_t max_cdr3s = 0;
    for (const std::int64_t count : reader.GetTopCdr3Counts(info.ChainTypes)) {
        max_cdr3s = std::max(max_cdr3s, count);
    }
    bool read_only = false;
    std::string reason;
    // A newer format is read-only because saves are written with TREVIK_FORMAT_VERSION. Only this
    // case gives a reason; when the path itself rules out an in-place save, readOnly is true and
    // readOnlyReason stays empty.
    if (version > SemanticVersion::Parse(peltakit::trevikfile::TREVIK_FORMAT_VERSION)) {
        read_only = true;
        reason = "version";
    } else {
        read_only = !api::utils::CheckInlineSavePossible(path);
    }
    ordered_json j;
    j["filename"] = info.Filename;
    j["name"] = info.Name;
    j["description"] = info.Description;
    j["cellCount"] = cells;
    j["cellType"] = CellType(info.ChainTypes);
    j["chainTypes"] = info.ChainTypes;
    j["maxFrequency"] = max_frequency;
    j["maxCdr3s"] = max_cdr3s;
    j["readOnly"] = read_only;
    j["readOnlyReason"] = reason;
    j["fileType"] = info.Type;
    j["hasAntigenSignal"] = info.HasAntigenSignal;
    return j;
}

// Gives JSON null, not an empty array, both for runs of another type and for runs without antigen
// features.
ordered_json GetFeatures(ds::Reader& reader) {
    const td::RunInfo info = reader.GetRunInfo();
    if (info.Type != td::RunTypeZUVA) {
        return nullptr;
    }
    const auto features = reader.GetAntigenFeaturesWithMetrics();
    if (features.empty()) {
        return nullptr;
    }
    ordered_json list = ordered_json::array();
    for (const auto& f : features) {
        ordered_json j;
        j["id"] = f.ID;
        j["name"] = f.Name;
        j["maxSpecificityScore"] = f.MaxSpecificityScore;
        // Rounded up so that the whole number is never below the real maximum: 12.3 becomes 13.
        j["maxUmi"] = std::ceil(f.MaxUmi);
        if (!f.Allele.empty()) {
            j["allele"] = f.Allele;
        }
        j["targeting"] = f.Targeting;
        list.push_back(std::move(j));
    }
    return list;
}

/// Sample type to sample name to gem wells.
using SampleMetadataTypes = std::map<std::string, utils::SampleMetadataNames>;

// Skipping empty names keeps a type with no values out of the map. LoadFile relies on this when it
// omits sampleMetadata for an empty map.
void addItem(SampleMetadataTypes& types, const std::string& name, const std::string& type, std::int64_t gem_well) {
    if (name.empty()) {
        return;
    }
    types[type].AddOrUpdateName(name, gem_well);
}

// Groups the gem wells by sample type and then by name. If wells 1 and 2 both have donor "D1", the
// "Donor" type holds one name that covers both wells.
SampleMetadataTypes GetSampleMetadata(ds::Reader& reader) {
    const utils::SortedMetadata sorted = utils::GetSortedMetadata(reader);
    SampleMetadataTypes types;
    for (const std::int64_t gem_well : sorted.GemWells) {
        // at() throws if a listed gem well has no entry, so the sorted list and the metadata must
        // agree.
        const td::GemWellInfo& info = sorted.Metadata.PerGemWellInfo.at(gem_well);
        addItem(types, info.Donor, "Donor", gem_well);
        addItem(types, info.Origin, "Origin", gem_well);
        addItem(types, info.LibraryId, "Library Id", gem_well);
        for (const auto& [key, value] : info.AdditionalData) {
            // The value is the sample name and the key is its type, so an additional key spelled
            // "Donor" joins the built-in donor names.
            addItem(types, value, key, gem_well);
        }
    }
    return types;
}

// Flattens track groups, tracks and clusters into one list with an entry per cluster. The result
// is an empty array, not null, when the dataset has no clusters.
ordered_json getClusters(peltakit::nimbal::NimbalReader& gex) {
    const auto analyses = nbio::GetAnalysisState(gex);
    const nbio::NimbalTrackGroupInfo info = nbio::GetAllTrackGroupStates(gex, analyses);
    ordered_json list = ordered_json::array();
    for (std::size_t g = 0; g < info.TrackGroups.size(); ++g) {
        const auto& group = info.TrackGroups[g];
        for (std::size_t t = 0; t < group.Tracks.size(); ++t) {
            const auto& track = group.Tracks[t].Track;
            // The group name is added only where it tells several tracks apart: group "A" with
            // tracks "x" and "y" gives "A x" and "A y", while a group with the single track "x"
            // gives just "x".
            const std::string group_name =
                group.Tracks.size() > 1 && !group.Name.empty() ? group.Name + " " + track.Name : track.Name;
            for (std::size_t c = 0; c < track.GroupNames.size(); ++c) {
                ordered_json j;
                // id, groupId and trackId are zero-based positions in the track group info, and
                // the hash is made from the same three positions. Saved filters are matched by
                // that hash, so the loops must keep the indices of info unchanged.
                j["id"] = c;
                j["name"] = track.GroupNames[c];
                j["hash"] = pairing::NewClusterHash(info, static_cast<std::int64_t>(g), static_cast<std::int64_t>(t),
                                                    static_cast<std::int16_t>(c));
                j["groupId"] = g;
                j["groupName"] = group_name;
                j["parentUuid"] = group.ParentUuid;
                j["trackId"] = t;
                list.push_back(std::move(j));
            }
        }
    }
    return list;
}

/// The check of the expression dataset a saved state names.
ordered_json SavedNimbalMetadata(const common::Request& r, const td::ClientState& state) {
    // This default is also the answer when no dataset is named or when it cannot be read. A
    // missing or damaged expression file therefore leaves the Trevik load itself working.
    ordered_json meta;
    meta["clusters"] = nullptr;
    meta["nimbalVerified"] = false;
    if (state.NimbalPath.empty()) {
        return meta;
    }
    const utils::NimbalReaderPtr gex = utils::OnDatasetReadFailure(
        [&] { return utils::OpenNimbalReader(state.NimbalPath); },
        [&](const std::exception& e) -> utils::NimbalReaderPtr {
            logging::Printf("{} {}: saved expression dataset not opened: {}", r.method, r.path, e.what());
            return nullptr;
        });
    if (!gex) {
        return meta;
    }
    // A dataset can open and still fail while its clusters are read, so this step has its own
    // guard and log line.
    ordered_json clusters;
    const bool read = utils::OnDatasetReadFailure(
        [&] {
            clusters = getClusters(*gex);
            return true;
        },
        [&](const std::exception& e) {
            logging::Printf("{} {}: saved expression dataset clusters not read: {}", r.method, r.path, e.what());
            return false;
        });
    if (!read) {
        return meta;
    }
    // Starts true, so a state without cluster filters is verified as soon as the dataset can be
    // read. One unknown hash is enough to turn it false: with filters on h1 and h2 and a dataset
    // holding only h1, the result is false.
    bool verified = true;
    for (const auto& filter : state.ClonotypeListFilters) {
        if (!filter.Cluster.Exists()) {
            continue;
        }
        bool found = false;
        for (const auto& c : clusters) {
            found = found || c["hash"].get<std::string>() == filter.Cluster.Value;
        }
        verified = verified && found;
    }
    meta["clusters"] = std::move(clusters);
    meta["nimbalVerified"] = verified;
    return meta;
}

// Pairs the barcodes of both files and throws when the result is absent or empty; a single paired
// entry passes. The handler does not catch the exception, so nothing after the call runs.
void verifyFileCompatibilityOrPanic(ds::Reader& reader, peltakit::nimbal::NimbalReader& gex) {
    const pairing::MatchedBarcodes matched = pairing::MatchBarcodes(reader, gex, nullptr, false);
    if (!matched.Paired || matched.Paired->empty()) {
        throw errors::BarcodeWrongBarcodesError(kUnrelated);
    }
}

// Callers test only the reader. When it is null the response is already written, and the paths may
// or may not have been filled in.
struct LoadedPaths {
    utils::LoadPaths paths;
    utils::ReaderPtr reader; ///< nullptr when the request has been answered
};

/// Steps one and two of both loads: the paths (404 for a missing file) and
/// the dataset through the store (404 {} or 500 "reader" answers).
LoadedPaths OpenLoad(common::ResponseWriter& w, const common::Request& r, const common::Renderer& renderer) {
    // Set before the first check, so that the error answers carry the JSON content type too.
    utils::SetJSONContentType(w);
    LoadedPaths out;
    auto paths = utils::GetLoadPathsOr404JSON(w, r, renderer);
    if (!paths) {
        return out;
    }
    out.paths = std::move(*paths);
    out.reader = utils::GetDSOrErrorJSON(w, renderer, out.paths.trevik_path);
    return out;
}

// Turns a failed rename into an exception carrying errno, which is what the rollback in SaveLocked
// depends on. On POSIX an existing regular file at the new name is replaced atomically.
void Rename(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw peltakit::util::sys::IoError("rename", from + " to " + to, errno);
    }
}

} // namespace

// An array, string or number as the body is rejected before a key is looked up.
void from_json(const nlohmann::json& j, TrevikMutableState& v) {
    if (!j.is_object()) {
        throw api::utils::JSONDecodeError("json: the state must be an object");
    }
    api::utils::ReadKey(j, "clientState", v.ClientState);
}

// Writes a copy of source to target with an added section that holds the client state. The section
// must be allocated before its index is written, and the writer closed before anyone renames the
// target.
void copyTrevikFileWithMutableState(const std::string& source, const std::string& target,
                                    const TrevikMutableState& state) {
    auto writer = peltakit::peltaio::NewPeltaCopyWriter(
        source, target, SemanticVersion::Parse(peltakit::trevikfile::TREVIK_FORMAT_VERSION));
    // Closes the writer when one of the steps below throws, so that no open handle is left on a
    // file the caller is about to remove.
    const peltakit::peltaio::CloseOnExit guard(*writer);
    writer->AllocateNewSection();
    // The section starts fresh and not from the one in the source, so the given state replaces the
    // saved one and nothing is merged here.
    peltakit::trevikfile::MutableSection section = peltakit::trevikfile::newPeltaSection();
    section.UpdateClientState(state.ClientState);
    writer->WriteSectionIndex(peltakit::trevikfile::ToJson(section));
    writer->Close();
}

namespace {

/// The save itself; the caller holds the file's save lock.
void SaveLocked(const std::string& path, const std::string& save_as_path, const TrevikMutableState& state) {
    // Three ways to mean the source itself: no target, the same text, or another path to the same
    // file, such as a link. Comparing text alone would miss the last.
    const bool in_place = save_as_path.empty() || save_as_path == path || nimbal::utils::SameFile(path, save_as_path);
    if (!in_place) {
        // The copy goes to a scratch file beside the target, renamed over it
        // only once complete: a failed save leaves no partial target. A
        // target that is not a regular file is refused (409) first.
        nimbal::utils::ReplacingFile target(save_as_path);
        // The copy writer opens the scratch path by name, so the stream held on it is closed
        // first.
        target.CloseStream();
        copyTrevikFileWithMutableState(path, target.ScratchPath(), state);
        target.Commit();
        return;
    }
    // The swap goes through the file itself: when `path` is a symbolic link,
    // the renames replace its target and the link stays.
    const std::string target = nimbal::utils::ResolvedPath(path);
    const std::string dir = api::utils::DirName(target);
    const std::string name = api::utils::BaseName(target);
    // For /data/run the copy is /data/~run and the backup /data/run.orig. Staying in one directory
    // matters because rename does not work across file systems. The names are fixed for each file,
    // so two saves at once would share them; the caller's lock prevents that.
    const std::string scratch = dir + "/~" + name;
    const std::string backup = dir + "/" + name + ".orig";
    try {
        copyTrevikFileWithMutableState(target, scratch, state);
    } catch (...) {
        // The original has not been touched yet, so removing the partial copy is all the cleanup
        // needed.
        std::remove(scratch.c_str());
        throw;
    }
    // Until the next rename succeeds, nothing exists under the target name and the original
    // content lives only in the backup.
    Rename(target, backup);
    try {
        Rename(scratch, target);
    } catch (...) {
        // Puts the original back. Plain std::rename is used because a throw from Rename here would
        // hide the error that is being passed on.
        std::rename(backup.c_str(), target.c_str());
        throw;
    }
    // The new content is already in place, so an error from this step means only that the backup
    // could not be deleted.
    if (std::remove(backup.c_str()) != 0) {
        throw peltakit::util::sys::IoError("remove", backup, errno);
    }
}

} // namespace

// Returns false when path is not a regular file, and throws when the save itself fails.
bool SaveTrevikState(const std::string& path, const std::string& save_as_path, const TrevikMutableState& state) {
    const nimbal::utils::SaveLock lock(path);
    // Checked under the lock: another in-place save of the file may be
    // between its two renames until then.
    if (!utils::IsRegularFile(path)) {
        return false;
    }
    SaveLocked(path, save_as_path, state);
    return true;
}

// Loads a Trevik file and its first page of clonotypes. The cheap checks come first, namely the
// paths, the format version and the opening of the expression dataset, so a request that cannot
// succeed ends before any list is counted.
common::Handler LoadFile(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        LoadedPaths loaded = OpenLoad(w, r, *renderer);
        if (!loaded.reader) {
            return;
        }
        const utils::LoadPaths* paths = &loaded.paths;
        // Closes the reader on every way out, exceptions included. It is declared after loaded and
        // so is destroyed first, while the reader still exists.
        utils::ReaderCloser closer{loaded.reader.get()};
        utils::ReaderPtr& reader = loaded.reader;
        const SemanticVersion version = FormatVersionOf(*reader);
        // The bound is inclusive: 3.1.0 itself is refused and 3.1.1 passes.
        if (version <= SemanticVersion::Parse("3.1.0")) {
            api::utils::RenderErrorJSON(*renderer, w, 400, kVersionGate);
            return;
        }
        utils::NimbalReaderPtr gex;
        if (!paths->nimbal_path.empty()) {
            gex = utils::OpenNimbalReaderOrEndRequest(r, paths->nimbal_path);
            if (!gex) {
                return;
            }
        }
        clonotypes::ClonotypeFilters filters;
        api::utils::UnmarshalJSONFromBody(r, filters);
        // Has to follow the decoding of the body, which could otherwise set its own end index.
        filters.List.EndIdx = kLoadPageEnd;
        const SampleMetadataTypes samples = GetSampleMetadata(*reader);
        // Takes the filters by mutable reference, so the barcode groups below are built from the
        // filters as this call leaves them. Moving the group call ahead of it could make groups
        // and list disagree.
        const clonotypes::ClonotypeLoadData data = clonotypes::CreateClonotypeListAndChart(
            *reader, filters, gex.get(), kLoadChartSize, paths->form.IgnoreOverlapCheck);
        const ordered_json run =
            GetRunInfo(*reader, paths->trevik_path, data.List.BarcodeCount, data.List.MaxFrequency, version);
        const ordered_json features = GetFeatures(*reader);
        const td::ClonotypeBarcodeGroups groups = clonotypes::GetClonotypeBarcodeGroups(*reader, gex.get(), filters);

        td::ClientState client_state;
        try {
            // An unreadable saved state is logged and replaced by an empty one, so the data can
            // still be viewed. Only library and JSON errors are handled this way; other exceptions
            // end the request. The state must be settled here because the dataset check below uses
            // it.
            client_state = reader->File().GetMutableSection().ClientState;
        } catch (const peltakit::PeltakitError& e) {
            logging::Printf("{}: saved client state not read: {}", paths->trevik_path, e.what());
            client_state = td::ClientState{};
        } catch (const nlohmann::json::exception& e) {
            logging::Printf("{}: saved client state not read: {}", paths->trevik_path, e.what());
            client_state = td::ClientState{};
        }

        // The answer is written as text: the barcode groups and the list's
        // offsets hold a member per clonotype, too many to build as a JSON
        // tree first. The members keep their order.
        ordered_json head = ordered_json::object();
        // The dataset named in the saved state is checked only when the request names none of its
        // own.
        head["nimbalMetadata"] = paths->nimbal_path.empty()
                                     ? SavedNimbalMetadata(r, client_state)
                                     : ordered_json{{"clusters", nullptr}, {"nimbalVerified", false}};
        head["features"] = features;
        head["run"] = ordered_json{{"info", run}};
        // The key is left out altogether when no gem well has sample names.
        if (!samples.empty()) {
            ordered_json meta = ordered_json::object();
            for (const auto& [type, names] : samples) {
                ordered_json by_name = ordered_json::object();
                for (const auto& [name, wells] : names.Names) {
                    by_name[name] = wells;
                }
                meta[type] = std::move(by_name);
            }
            head["sampleMetadata"] = std::move(meta);
        }
        head["version"] = version.String();
        ordered_json tail = ordered_json::object();
        // Present only when the list step produced a chart.
        if (data.TopClonotypes) {
            tail["topClonotypes"] = ordered_json(*data.TopClonotypes);
        }
        ordered_json saved;
        to_json(saved, client_state);
        tail["clientState"] = std::move(saved);

        // The final order is clonotypeBarcodes, the head members, clonotypeList, then the tail
        // members. The comma before clonotypeList is written here, while those around the head and
        // tail members are left to AppendJSONMembers.
        std::string answer = "{\"clonotypeBarcodes\":";
        clonotypes::AppendJSON(answer, groups);
        utils::AppendJSONMembers(answer, head);
        answer += ",\"clonotypeList\":";
        clonotypes::AppendJSON(answer, data.List);
        utils::AppendJSONMembers(answer, tail);
        answer += '}';
        renderer->JSONEncoded(w, 200, std::move(answer));
    };
}

// Attaches an expression dataset to a Trevik file by returning its clusters as a bare array, with
// the same entries that LoadFile puts under nimbalMetadata. The version gate of LoadFile is not
// applied here.
common::Handler LoadNimbalFile(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        LoadedPaths loaded = OpenLoad(w, r, *renderer);
        if (!loaded.reader) {
            return;
        }
        const utils::LoadPaths* paths = &loaded.paths;
        utils::ReaderCloser closer{loaded.reader.get()};
        utils::ReaderPtr& reader = loaded.reader;
        utils::NimbalReaderPtr gex = utils::OpenNimbalReaderOrEndRequest(r, paths->nimbal_path);
        if (!gex) {
            return;
        }
        // Must come before the answer is written, so that an unrelated dataset ends in an error
        // and not in a cluster list.
        verifyFileCompatibilityOrPanic(*reader, *gex);
        renderer->JSON(w, 200, getClusters(*gex));
    };
}

// Saves the client state in the body to the path in the form. The file check and the body decoding
// both come before SaveLocked, so a missing file or malformed body leaves the disk unchanged.
common::Handler SaveFileAs(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& r) {
        utils::SetJSONContentType(w);
        SaveAsForm form;
        api::utils::ParseAndDecodeFormOrPanic(r, utils::StrictDecoder(), form);
        // The whole request holds the file's save lock, so that the source
        // check never falls between the renames of another save.
        const nimbal::utils::SaveLock lock(form.Path);
        if (!utils::IsRegularFile(form.Path)) {
            renderer->JSON(w, 404, ordered_json::object());
            return;
        }
        // Refused outright, so that a request without a body cannot replace the saved state with a
        // default one.
        if (r.body.empty()) {
            throw api::utils::JSONDecodeError("json: empty request body");
        }
        TrevikMutableState state;
        api::utils::UnmarshalJSONFromBody(r, state);
        // Called directly and not through SaveTrevikState, because this handler already holds the
        // lock that function would take.
        SaveLocked(form.Path, form.SaveAsPath, state);
        ordered_json answer;
        // Echoes the form value, so it is empty when the in-place save was requested with an empty
        // SaveAsPath.
        answer["path"] = form.SaveAsPath;
        renderer->JSON(w, 200, answer);
    };
}

// Clears the shared store of databases and answers with an empty object once that is done. Nothing
// is read from the request, so the call affects the whole store and not one file.
common::Handler ClearDatabases(const common::RendererPtr& renderer) {
    return [renderer](common::ResponseWriter& w, const common::Request& /*r*/) {
        utils::SetJSONContentType(w);
        utils::SqliteDBStore().ClearDatabases();
        renderer->JSON(w, 200, ordered_json::object());
    };
}

} // namespace server::api::trevik::fileio
