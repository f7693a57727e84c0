/*
 * Hands the command line and default start-up hooks to the server's Main, whose result is the exit
 * status.
 */
#include "server/peltaserver/run_web_server.h"

int main(int argc, char** argv) {
    return server::peltaserver::Main(argc, argv, server::peltaserver::DefaultStartupHooks());
}
