#pragma once

// A peltaserver started by a benchmark: PORT=0, the announced port read from
// its standard output (drained afterwards so a long log never blocks it),
// standard error discarded, SIGKILL on destruction.

#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/util/sys/subprocess.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class ServerProcess {
public:
    explicit ServerProcess(std::string program) {
        namespace sys = peltakit::util::sys;
        sys::SpawnOptions options;
        options.argv = {program};
        options.environment.emplace();
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("PORT=", 0) != 0 && entry.rfind("PELTA_SIGNING_KEY=", 0) != 0) {
                options.environment->push_back(entry);
            }
        }
        options.environment->push_back("PORT=0");
        // The key the synthetic datasets are signed with.
        options.environment->push_back("PELTA_SIGNING_KEY=" + peltakit::testing::TestSigningKeyHex());
        options.stdout_stream.target = sys::StreamTarget::kPipe;
        my_server = sys::Subprocess::Spawn(options);
        const int out = my_server.Stdout().get();
        std::string text;
        char c = 0;
        while (text.find('\n') == std::string::npos && ::read(out, &c, 1) == 1) {
            text.push_back(c);
        }
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("PORT ([0-9]+)"))) {
            throw std::runtime_error("no port line");
        }
        port = std::stoi(match[1]);
        my_drain = std::thread([out] {
            char buffer[4096];
            while (::read(out, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~ServerProcess() {
        // Killing the server ends its output, which ends the drain.
        my_server.Signal(SIGKILL);
        my_drain.join();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Peak resident memory in bytes (VmHWM).
    long PeakBytes() const {
        std::ifstream in("/proc/" + std::to_string(my_server.Pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stol(line.substr(6)) * 1024;
            }
        }
        return -1;
    }
    int port = -1;

private:
    peltakit::util::sys::Subprocess my_server;
    std::thread my_drain;
};

} // namespace bench
