#pragma once

// The analysis server program: options, logging, the service state, the
// idle watchdog, the listener, the readiness announcement and serving.

namespace vantu::server {

/// Runs the program; returns its exit status (or ends the process itself
/// through the watchdog or the readiness announcement).
int server_main(int argc, char** argv);

} // namespace vantu::server
