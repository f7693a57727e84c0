#include "server/peltaserver/startup_hooks.h"

#include "server/api/nimbal/fileio/fragments_location.h"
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
    // The working-copy store of the repertoire API joins here with its
    // package; so do the Nimbal and Trevik readers of dataset_info_readers.
    return hooks;
}

} // namespace server::peltaserver
