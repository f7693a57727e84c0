#pragma once

// Helpers of the benchmarks that compare with a peer program: running the
// peer's script or a shell command, feeding a program's standard input,
// reading the figures a peer prints, handing it inputs as raw binary files,
// and the memory high-water mark.

#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

/// The resident-memory high-water mark of this process, in MiB.
inline double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// The shell running `command` (built from fixed text and paths the
/// benchmark made, quoted with shell_quote), with the benchmark's own
/// standard streams; callers pipe what they read or write.
inline peltakit::util::sys::SpawnOptions shell(const std::string& command) {
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", command};
    options.stdin_stream = {sys::StreamTarget::kInherit, {}};
    options.stdout_stream = {sys::StreamTarget::kInherit, {}};
    options.stderr_stream = {sys::StreamTarget::kInherit, {}};
    return options;
}

/// Runs a shell command and says whether it exited with status 0.
inline bool run_shell(const std::string& command) {
    namespace sys = peltakit::util::sys;
    try {
        return sys::Subprocess::Spawn(shell(command)).Wait() == 0;
    } catch (const sys::IoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

/// Runs a shell command and returns its exit code and standard output; a
/// shell that cannot be started has exit code -1.
inline peltakit::util::sys::CapturedRun capture_shell(const std::string& command) {
    namespace sys = peltakit::util::sys;
    try {
        return sys::RunCapturingOutput(shell(command));
    } catch (const sys::IoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return {};
    }
}

/// A program (looked up on PATH) whose standard input the benchmark writes
/// through in(), its standard output into `output`.
class FedProgram {
public:
    FedProgram(const std::vector<std::string>& argv, const std::filesystem::path& output) {
        namespace sys = peltakit::util::sys;
        sys::SpawnOptions options;
        options.argv = argv;
        options.search_path = true;
        options.stdin_stream = {sys::StreamTarget::kPipe, {}};
        options.stdout_stream = {sys::StreamTarget::kFile, output};
        options.stderr_stream = {sys::StreamTarget::kInherit, {}};
        my_child = sys::Subprocess::Spawn(options);
        my_in = ::fdopen(my_child.Stdin().get(), "w");
        if (my_in == nullptr) {
            throw sys::IoError("open", "the input of " + argv.front(), errno);
        }
        my_child.Stdin().Release(); // the stream owns it now
    }
    ~FedProgram() {
        if (my_in != nullptr) {
            std::fclose(my_in);
        }
    }
    FedProgram(const FedProgram&) = delete;
    FedProgram& operator=(const FedProgram&) = delete;

    std::FILE* in() const { return my_in; }
    /// Ends the input and waits for the program; true when it exited with 0.
    bool Finish() {
        std::fclose(std::exchange(my_in, nullptr));
        return my_child.Wait() == 0;
    }

private:
    peltakit::util::sys::Subprocess my_child;
    std::FILE* my_in = nullptr;
};

/// Runs a shell command and returns its standard output. Throws when it
/// fails.
inline std::string run_command(const std::string& command) {
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options = shell(command);
    options.stdout_stream = {sys::StreamTarget::kPipe, {}};
    std::string out;
    int status = -1;
    try {
        sys::Subprocess child = sys::Subprocess::Spawn(options);
        out = sys::ReadToEnd(child.Stdout(), "the output of " + command);
        status = child.Wait();
    } catch (const sys::IoError& e) {
        throw std::runtime_error("cannot run " + command + ": " + e.what());
    }
    if (status != 0) {
        throw std::runtime_error("command failed (status " + std::to_string(status) + "): " + command + "\n" + out);
    }
    return out;
}

/// The Python of the Debian packages the peers come from (/usr/bin/python3),
/// else whichever python3 the shell finds.
inline std::string debian_python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

/// `s` in single quotes for the shell.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char ch : s) {
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return q + "'";
}

/// The rest of the last line of `out` that starts with `key` (e.g. "time: ").
inline std::string peer_value(const std::string& out, const std::string& key) {
    std::size_t at = out.rfind("\n" + key);
    at = at == std::string::npos ? (out.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (at == std::string::npos) {
        throw std::runtime_error("no \"" + key + "\" in the peer's output:\n" + out);
    }
    const std::size_t begin = at + key.size();
    return out.substr(begin, out.find('\n', begin) - begin);
}

/// Writes `bytes` bytes from `data` to `path`.
inline void write_binary(const std::filesystem::path& path, const void* data, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// One command-line option: its name, whether a value follows, and what to
/// do with the value (empty for a flag).
struct Option {
    const char* name;
    bool takes_value;
    std::function<void(const std::string&)> set;
};

/// Applies the options of argv in order; throws on an unknown one or a
/// missing value.
inline void parse_options(int argc, char** argv, std::initializer_list<Option> options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const Option* match = nullptr;
        for (const Option& o : options) {
            if (a == o.name) {
                match = &o;
            }
        }
        if (match == nullptr) {
            throw std::runtime_error("unknown option " + a);
        }
        if (match->takes_value && i + 1 >= argc) {
            throw std::runtime_error(a + " needs a value");
        }
        match->set(match->takes_value ? std::string(argv[++i]) : std::string());
    }
}

/// Runs body() and turns an exception into "<name>: <message>" on standard
/// error and exit status 1.
template <class Body_>
int guarded_main(const char* name, Body_&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

} // namespace bench
