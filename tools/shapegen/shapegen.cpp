#include "tools/shapegen/shapegen.h"

#include "tools/common/subprocess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

namespace tools::shapegen {

const char* const kUsage = "shapegen: TypeScript declarations from the server's record types\n"
                           "\n"
                           "Usage:\n"
                           "    shapegen <pkgPath> <output> [options]\n"
                           "    shapegen -h | --help | --version\n"
                           "\n"
                           "Options:\n"
                           "    -h --help       Show this message.\n"
                           "    --version       Show version.";

namespace {

std::string RegexEscape(const std::string& s) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (const char c : s) {
        if (special.find(c) != std::string::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string Setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw GeneratorError(std::string(name) + " is not set: it names the struct-to-TypeScript generator");
    }
    return value;
}

// An output file opened for appending, closed on every path.
class AppendFile {
public:
    explicit AppendFile(const std::string& path) : my_path(path) {
        my_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (my_fd < 0) {
            Fail("open");
        }
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() {
        if (my_fd >= 0) {
            ::close(my_fd);
        }
    }
    bool empty() const {
        const off_t end = ::lseek(my_fd, 0, SEEK_END);
        if (end < 0) {
            Fail("seek");
        }
        return end == 0;
    }
    void write(const std::string& text) const {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(my_fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("write");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void close() {
        const int fd = my_fd;
        my_fd = -1;
        if (::close(fd) != 0) {
            Fail("close");
        }
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw OutputError(std::string(what) + " " + my_path + ": " + std::strerror(errno));
    }
    std::string my_path;
    int my_fd = -1;
};

} // namespace

std::string CleanTypeScript(std::string text, const std::vector<std::string>& types) {
    struct Replacement {
        const char* pattern;
        const char* format;
    };
    static const Replacement kReplacements[] = {
        {R"([[:space:]]\|[[:space:]]null)", ""},
        {R"(\[[[:digit:]]\])", "[]"},
        {R"((([[:space:]])(\[\])+)([[:alnum:]_]+))", "$2$4$3"},
        {R"((\r?\n[[:space:]]+)([^[:alnum:]_?]+)(\??:))", "$1'$2'$3"},
        {R"(map\[([[:alnum:]_]+)\]([[:alnum:]_]+))", "Record<$1, $2>"},
    };
    for (const auto& r : kReplacements) {
        text = std::regex_replace(text, std::regex(r.pattern), r.format);
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto dot = types[i].find('.');
        const std::string name = dot == std::string::npos ? types[i] : types[i].substr(dot + 1);
        bool contained = false;
        for (std::size_t j = 0; j < types.size() && !contained; ++j) {
            contained = j != i && types[j].find(name) != std::string::npos;
        }
        if (contained || name.empty()) {
            continue;
        }
        text = std::regex_replace(text, std::regex(RegexEscape(name) + "([[:alnum:]_]+)"), "$1");
    }
    return text;
}

std::string RunStruct2TS(const std::vector<std::string>& types) {
    std::vector<std::string> argv = {Setting(kRunnerVariable), "run", Setting(kGeneratorVariable), "-mCTDHNi"};
    argv.insert(argv.end(), types.begin(), types.end());
    common::SubprocessResult run;
    try {
        run = common::RunProgram(argv, common::Capture::StdoutOnly);
    } catch (const common::SubprocessError& e) {
        throw GeneratorError(e.what());
    }
    if (run.status != 0) {
        throw GeneratorError(argv[0] + " " + argv[2] + " failed with exit status " + std::to_string(run.status));
    }
    return CleanTypeScript(std::move(run.output), types);
}

void Save(const std::string& text, const std::string& output) {
    namespace fs = std::filesystem;
    AppendFile out(output);
    out.write(text);
    AppendFile index((fs::path(output).parent_path() / "index.ts").string());
    if (index.empty()) {
        index.write("// this file was automatically generated, DO NOT EDIT\n");
    }
    const std::string name = fs::path(output).stem().string();
    index.write("export * as " + name + " from './" + name + "';\n");
    index.close();
    out.close();
}

} // namespace tools::shapegen
