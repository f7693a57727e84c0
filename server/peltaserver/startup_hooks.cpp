#include "server/peltaserver/startup_hooks.h"

#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/autocomplete/feature_search.h"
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
    hooks.create_stores.push_back([] { (void)api::nimbal::fileio::FragmentsFileStore(); });
    hooks.create_stores.push_back(autocomplete::CreateFeatureSearches);
    // Fragments reads log the cause of every failure with the server's diagnostics.
    hooks.create_stores.push_back([] {
        peltakit::nimbal::formats::SetFragmentsLogger(
            [](std::string_view message) { server::logging::Print(message); });
    });
    hooks.dataset_info_readers.nimbal = ReadNimbalDatasetInfo;
    // The working-copy store of the repertoire API joins here with its
    // package; so does the Trevik reader of dataset_info_readers.
    return hooks;
}

} // namespace server::peltaserver
