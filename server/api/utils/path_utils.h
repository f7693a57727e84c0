#pragma once

#include <string>
#include <string_view>

namespace server::api::utils {

/// The shortest path equal to `path` by purely lexical processing: repeated
/// slashes become one, "." segments go, ".." removes the segment before it
/// (at the root it is dropped), a trailing slash goes. "" gives ".".
std::string CleanPath(std::string_view path);

/// `base` and `path` joined with "/" and cleaned; empty parts are left out,
/// and two empty parts give "".
std::string JoinPath(std::string_view base, std::string_view path);

/// The folder part of a slash-separated path: "." when it has no slash, "/"
/// for a file directly under the root.
std::string DirName(const std::string& path);

/// The last element of a slash-separated path (the whole text when it has no
/// slash).
std::string BaseName(const std::string& path);

/// The folder of the program at `program_path`: a relative path is first
/// joined to `initial_working_dir` (after dropping a leading "./" when the
/// path is longer than two characters); then the last element is removed and
/// the result cleaned.
std::string ExecutableDirFrom(std::string_view program_path, std::string_view initial_working_dir);

/// The folder of the running program, as the operating system reports its
/// file. Worked out on the first call, which start-up makes before anything
/// can change the working directory.
const std::string& ExecutableDir();

/// `path` joined to `base` (cleaned).
std::string RelPathFrom(std::string_view base, std::string_view path);
/// `path` joined to the folder of the running program.
std::string RelPath(std::string_view path);

/// `path` itself when it begins with "/", else RelPathFrom(base, path).
std::string RelOrAbsPathFrom(std::string_view base, std::string_view path);
/// `path` itself when it begins with "/", else RelPath(path). An empty path
/// gives the program's folder.
std::string RelOrAbsPath(std::string_view path);

/// Whether the file's status can be read and at least one of its write
/// permission bits (owner, group, others) is set. Never fails.
bool CheckInlineSavePossible(const std::string& path);

} // namespace server::api::utils
