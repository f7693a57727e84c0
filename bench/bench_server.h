#pragma once

// A peltaserver started by a benchmark: PORT=0, the announced port read from
// its standard output (drained afterwards so a long log never blocks it),
// standard error discarded, SIGKILL on destruction.

#include "peltakit/testing/pelta_file_builder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("PORT=", 0) != 0 && entry.rfind("PELTA_SIGNING_KEY=", 0) != 0) {
                env_text.push_back(entry);
            }
        }
        env_text.push_back("PORT=0");
        // The key the synthetic datasets are signed with.
        env_text.push_back("PELTA_SIGNING_KEY=" + peltakit::testing::TestSigningKeyHex());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {program.data(), nullptr};
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&my_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        my_out = out[0];
        std::string text;
        char c = 0;
        while (text.find('\n') == std::string::npos && ::read(my_out, &c, 1) == 1) text.push_back(c);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("PORT ([0-9]+)"))) throw std::runtime_error("no port line");
        port = std::stoi(match[1]);
        my_drain = std::thread([fd = my_out] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~ServerProcess() {
        ::kill(my_pid, SIGKILL);
        int status = 0;
        ::waitpid(my_pid, &status, 0);
        my_drain.join();
        ::close(my_out);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Peak resident memory in bytes (VmHWM).
    long PeakBytes() const {
        std::ifstream in("/proc/" + std::to_string(my_pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
        }
        return -1;
    }
    int port = -1;

private:
    pid_t my_pid = -1;
    int my_out = -1;
    std::thread my_drain;
};

} // namespace bench
