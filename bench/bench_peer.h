#pragma once

// Helpers of the benchmarks that compare with a peer program: running the
// peer's script, reading the figures it prints, handing it inputs as raw
// binary files, and the memory high-water mark.

#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

/// The resident-memory high-water mark of this process, in MiB.
inline double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// Runs a shell command (built from fixed text and paths the benchmark made,
/// quoted with shell_quote) and returns its standard output; standard input
/// and error are the benchmark's own. Throws when it fails.
inline std::string run_command(const std::string& command) {
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", command};
    options.stdin_stream = {sys::StreamTarget::kInherit, {}};
    options.stdout_stream = {sys::StreamTarget::kPipe, {}};
    options.stderr_stream = {sys::StreamTarget::kInherit, {}};
    std::string out;
    int status = -1;
    try {
        sys::Subprocess shell = sys::Subprocess::Spawn(options);
        out = sys::ReadToEnd(shell.Stdout(), "the output of " + command);
        status = shell.Wait();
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
