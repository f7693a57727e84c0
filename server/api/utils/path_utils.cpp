/*
 * Handles slash-separated paths as text and resolves relative ones against the folder of the
 * running program. JoinPath and the Rel functions all end in CleanPath, so their results have one
 * normal form, while DirName and BaseName cut the text as it stands. The file system is consulted
 * just to find the program's folder, once, and to read a file's permission bits.
 */
#include "server/api/utils/path_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace server::api::utils {

// Reads the path one element at a time and builds the result in out, which has no trailing slash
// except for the root itself.
std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0;
    // out[0, dotdot) can no longer be removed by "..".
    std::size_t dotdot = 0;
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // Looking at path[r + 1] in this condition stays in range because a lone dot at the
            // end took the branch above.
            r += 2;
            // Removes the last element and the slash before it: for "/a/./b/../c", out goes from
            // "/a/b" to "/a" and then to "/a/c". The root slash lies below dotdot and stays.
            if (out.size() > dotdot) {
                out.pop_back();
                while (out.size() > dotdot && out.back() != '/') {
                    out.pop_back();
                }
                if (out.size() > dotdot && out.back() == '/') {
                    out.pop_back();
                }
            } else if (!rooted) {
                // A relative path has nothing left to remove, so the ".." is kept and protected by
                // moving dotdot. For "a/../../b", out goes from "a" to empty, then "..", then
                // "../b".
                if (!out.empty()) {
                    out.push_back('/');
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            for (; r < n && path[r] != '/'; ++r) {
                out.push_back(path[r]);
            }
        }
    }
    // Reached when a relative path cancels out, as "a/.." does.
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string JoinPath(std::string_view base, std::string_view path) {
    if (base.empty() && path.empty()) {
        return "";
    }
    if (base.empty()) {
        return CleanPath(path);
    }
    if (path.empty()) {
        return CleanPath(base);
    }
    std::string joined(base);
    joined.push_back('/');
    joined.append(path);
    return CleanPath(joined);
}

std::string ExecutableDirFrom(std::string_view program_path, std::string_view initial_working_dir) {
    std::string full(program_path);
    if (!full.empty() && full[0] != '/' && !initial_working_dir.empty()) {
        if (full.size() > 2 && full.compare(0, 2, "./") == 0) {
            full.erase(0, 2);
        }
        full = std::string(initial_working_dir) + "/" + full;
    }
    const auto slash = full.rfind('/');
    // The slash is kept so that a program directly under the root gives "/" and not an empty text,
    // which CleanPath would turn into ".".
    const std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    return CleanPath(dir);
}

const std::string& ExecutableDir() {
    static const std::string dir = [] {
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        // readlink adds no terminating zero, so the length bounds the text. On failure the program
        // path is empty and the folder becomes ".".
        std::string program = length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : "";
        std::string working_dir;
        // Called with a null buffer, getcwd allocates the text itself, which is why it is freed
        // after the copy.
        if (char* cwd = ::getcwd(nullptr, 0)) {
            working_dir = cwd;
            ::free(cwd);
        }
        return ExecutableDirFrom(program, working_dir);
    }();
    return dir;
}

std::string RelPathFrom(std::string_view base, std::string_view path) { return JoinPath(base, path); }

std::string RelPath(std::string_view path) { return RelPathFrom(ExecutableDir(), path); }

std::string RelOrAbsPathFrom(std::string_view base, std::string_view path) {
    if (!path.empty() && path[0] == '/') {
        return std::string(path);
    }
    return RelPathFrom(base, path);
}

std::string RelOrAbsPath(std::string_view path) { return RelOrAbsPathFrom(ExecutableDir(), path); }

bool CheckInlineSavePossible(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    return (status.st_mode & 0222) != 0;
}

std::string DirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    // The text is not cleaned first, so "a/b/" gives "a/b", and BaseName gives an empty text for
    // it.
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace server::api::utils
