/*
 * Fills the start-up hooks of the real server and reads the dataset description for bug reports.
 * RunWebServer calls the working-copy hook first, then starts the signal task, then runs the
 * create_stores entries in the order they are pushed here, all before serving begins.
 */
#include "server/peltaserver/startup_hooks.h"

#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/nimbal/utils/feature_searches.h"
#include "server/api/trevik/utils/store.h"
#include "server/logging/log.h"

#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/nimbal_reader.h"

namespace server::peltaserver {

std::optional<api::bugreport::FirstRunInfo> ReadNimbalDatasetInfo(const std::string& path) {
    try {
        const auto reader = peltakit::nimbal::NewNimbalReader(path);
        const peltakit::nimbal::NimbalSection section = reader->GetImmutableSection();
        if (section.Runs.empty()) {
            return std::nullopt;
        }
        // This reference points into the local section, so the section must stay alive until the
        // fields are taken.
        const peltakit::nimbal::NimbalRun& run = section.Runs.front();
        api::bugreport::FirstRunInfo info;
        info.Name = run.Name;
        info.Description = run.Description;
        info.Type = run.Type;
        info.FormatVersion = reader->NumSections() > 0 ? reader->GetHeader(0).Version.String() : "0.0.0";
        return info;
    } catch (...) {
        return std::nullopt;
    }
}

StartupHooks DefaultStartupHooks() {
    StartupHooks hooks;
    // Called only for its effect, so the store is asked for before the first request; the result
    // is dropped.
    hooks.create_stores.push_back([] { (void)api::nimbal::fileio::FragmentsFileStore(); });
    hooks.create_stores.push_back(api::nimbal::utils::CreateFeatureSearches);
    // Fragments reads log the cause of every failure with the server's diagnostics.
    hooks.create_stores.push_back([] {
        peltakit::nimbal::formats::SetFragmentsLogger(
            [](std::string_view message) { server::logging::Print(message); });
    });
    hooks.dataset_info_readers.nimbal = ReadNimbalDatasetInfo;
    // Working copies of repertoire databases live in the folder start-up
    // chose; shutdown deletes them once no request runs any more.
    hooks.create_working_copy_store = [](const std::string& folder) -> std::function<void()> {
        // The call with the folder must come first: the returned function asks for the store
        // without naming a folder.
        api::trevik::utils::SqliteDBStore(folder);
        return [] { api::trevik::utils::SqliteDBStore().ClearDatabases(); };
    };
    return hooks;
}

} // namespace server::peltaserver
