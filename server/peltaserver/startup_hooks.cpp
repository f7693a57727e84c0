#include "server/peltaserver/startup_hooks.h"

#include "server/api/nimbal/fileio/fragments_location.h"
#include "server/api/trevik/utils/store.h"
#include "server/autocomplete/feature_search.h"
#include "server/logging/log.h"

#include "peltakit/nimbal/formats/fragments.h"

namespace server::peltaserver {

StartupHooks DefaultStartupHooks() {
    StartupHooks hooks;
    hooks.create_stores.push_back([] { (void)api::nimbal::fileio::FragmentsFileStore(); });
    hooks.create_stores.push_back(autocomplete::CreateFeatureSearches);
    // Fragments reads log the cause of every failure with the server's diagnostics.
    hooks.create_stores.push_back([] {
        peltakit::nimbal::formats::SetFragmentsLogger(
            [](std::string_view message) { server::logging::Print(message); });
    });
    // Working copies of repertoire databases live in the folder start-up
    // chose; shutdown deletes them once no request runs any more.
    hooks.create_working_copy_store = [](const std::string& folder) -> std::function<void()> {
        api::trevik::utils::SqliteDBStore(folder);
        return [] { api::trevik::utils::SqliteDBStore().ClearDatabases(); };
    };
    // The Nimbal and Trevik readers of dataset_info_readers join here.
    return hooks;
}

} // namespace server::peltaserver
