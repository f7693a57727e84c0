#pragma once

// A peltaserver started for one test in a folder of its own (its working
// directory, so relative export paths land there): PORT=0, the announced
// port read from its standard output (sent to a file so that a long log never
// blocks it; standard error goes to peltaserver.err beside it), an HTTP
// client on 127.0.0.1, and SIGTERM then SIGKILL on destruction.

#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace server::testing {

inline std::string PeltaServerProgram() {
    const char* bin = std::getenv("PELTA_BUILD_BIN");
    if (bin != nullptr && *bin != '\0') {
        return std::string(bin) + "/peltaserver";
    }
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "peltaserver")
        .string();
}

/// Percent-encodes a form value (everything but the unreserved characters).
inline std::string FormEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

/// "?k1=v1&k2=v2" from the pairs, values encoded.
inline std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += out.empty() ? "?" : "&";
        out += key + "=" + FormEncode(value);
    }
    return out;
}

class PeltaServer {
public:
    explicit PeltaServer(const std::filesystem::path& folder) : my_out(folder / "peltaserver.out") {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "PORT" && name != "WEB_ROOT" && name != "DEBUG_ROOT" && name != "PELTA_SIGNING_KEY") {
                env_text.push_back(entry);
            }
        }
        env_text.push_back("PORT=0");
        // The key the fixtures sign with; the server has no built-in one.
        env_text.push_back("PELTA_SIGNING_KEY=" + peltakit::testing::TestSigningKeyHex());
        namespace sys = peltakit::util::sys;
        sys::SpawnOptions options;
        options.argv = {PeltaServerProgram()};
        options.environment = std::move(env_text);
        options.working_directory = folder;
        options.stdout_stream = {sys::StreamTarget::kFile, my_out};
        options.stderr_stream = {sys::StreamTarget::kFile, folder / "peltaserver.err"};
        try {
            my_server = sys::Subprocess::Spawn(options);
        } catch (const sys::IoError& e) {
            ADD_FAILURE() << e.what();
            return;
        }
        static const std::regex line("^PORT ([0-9]+)\n");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(my_out);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            std::smatch m;
            if (std::regex_search(s, m, line)) {
                my_port = std::stoi(m[1]);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GT(my_port, 0) << "peltaserver announced no port";
        my_client = std::make_unique<httplib::Client>("127.0.0.1", my_port > 0 ? my_port : 1);
        my_client->set_read_timeout(60, 0);
        my_client->set_url_encode(false);
    }

    ~PeltaServer() {
        if (my_server.Pid() <= 0) {
            return;
        }
        my_server.Signal(SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!my_server.TryWait()) {
            if (std::chrono::steady_clock::now() > end) {
                // The Subprocess destructor sends SIGKILL and reaps.
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    PeltaServer(const PeltaServer&) = delete;
    PeltaServer& operator=(const PeltaServer&) = delete;

    httplib::Client& Client() { return *my_client; }
    /// GET with the loopback Host header the server requires.
    httplib::Result Get(const std::string& target) { return my_client->Get(target, {{"Host", "127.0.0.1"}}); }
    /// POST of a JSON body with the loopback Host header.
    httplib::Result Post(const std::string& target, const std::string& json_body) {
        return my_client->Post(target, {{"Host", "127.0.0.1"}}, json_body, "application/json");
    }
    int Port() const noexcept { return my_port; }
    /// The server's process id (0 or less when it did not start).
    pid_t Pid() const noexcept { return my_server.Pid(); }

private:
    std::filesystem::path my_out;
    peltakit::util::sys::Subprocess my_server;
    int my_port = -1;
    std::unique_ptr<httplib::Client> my_client;
};

} // namespace server::testing
