#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::shapegen {

/// A folder could not be read, or a source file could not be parsed.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The state of one walk over a parsed source file: the qualified names
/// selected so far (shared by every walk of a run) and the package of the
/// declarations being visited. The package of a C++ declaration is its
/// innermost named namespace; declarations outside any namespace take the
/// name of the folder that holds the file.
struct Visitor {
    std::set<std::string>* TypeDefs = nullptr;
    std::string PkgName;
};

/// Parses every C++ source file (.h, .hpp, .cpp, .cc, tests included) under
/// `pkg_path` and its sub-folders and selects the record types (struct or
/// class definitions, also those inside function bodies) whose name ends
/// with "State" or which have a field annotated with a text that contains
/// "json:" (`[[clang::annotate("json:name")]]`). Returns their qualified
/// names "package.Type", sorted in descending byte order.
/// @throws SourceError when a folder cannot be listed or a file cannot be parsed.
std::vector<std::string> GetTypedefs(const std::string& pkg_path);

} // namespace tools::shapegen
