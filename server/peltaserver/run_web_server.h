#pragma once

#include "server/api/router.h"
#include "server/peltaserver/startup_hooks.h"

#include <string>

namespace server::peltaserver {

/// The whole program: reads WEB_ROOT and DEBUG_ROOT, checks the section
/// signing key, parses the command line, builds the router and runs the web
/// server until a termination signal ends the process. Returns only the exit
/// status of a command-line or start-up failure; every other end of the
/// process goes through the signal task.
int Main(int argc, const char* const* argv, StartupHooks hooks);

/// Start-up after the router is built: reads PORT and TREVIK_DB_DIR, listens
/// on 127.0.0.1, prints "PORT %d" on standard output and the banner on
/// standard error, creates the stores, starts the signal task and serves.
/// Returns when serving ended because shutdown began; ends the process with
/// status 1 on a listening failure or any other serving error.
void RunWebServer(const api::Router& router, const StartupHooks& hooks);

/// The bound port from a listener address text "host:port": the second piece
/// after splitting at ":"; -1 when that is not a port.
int PortFromAddress(const std::string& address);

} // namespace server::peltaserver
