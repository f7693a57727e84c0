#include "server/peltaserver/startup_hooks.h"

namespace server::peltaserver {

StartupHooks DefaultStartupHooks() {
    StartupHooks hooks;
    // The working-copy store of the repertoire API, the fragments-location
    // store and the feature-search indices join here as their packages land;
    // so do the Nimbal and Trevik readers of dataset_info_readers.
    return hooks;
}

} // namespace server::peltaserver
