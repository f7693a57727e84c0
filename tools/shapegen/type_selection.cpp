/*
 * Parses the C++ files below a folder with libclang and collects "qualifier.Name" for the structs
 * and classes that are selected by name or by a json annotation. GetTypedefs lists and sorts the
 * files, WalkFile parses them one at a time, and Visit walks each syntax tree. All of them fill
 * one shared set, so repeated names collapse. The qualifier starts as the file's folder name and
 * is replaced by the innermost named namespace.
 */
#include "tools/shapegen/type_selection.h"

#include <clang-c/Index.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace tools::shapegen {

namespace fs = std::filesystem;

namespace {

// Takes over the CXString: the text is copied before the dispose call, which ends the life of the
// pointer. A null text becomes "".
std::string Text(CXString s) {
    const char* c = clang_getCString(s);
    std::string out = c != nullptr ? c : "";
    clang_disposeString(s);
    return out;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsSourceFile(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

struct IndexDeleter {
    void operator()(void* index) const { clang_disposeIndex(index); }
};
struct UnitDeleter {
    void operator()(CXTranslationUnitImpl* unit) const { clang_disposeTranslationUnit(unit); }
};

// Whether one field of a record carries an annotation that contains "json:".
CXChildVisitResult FindJsonAnnotation(CXCursor cursor, CXCursor, CXClientData data) {
    if (clang_getCursorKind(cursor) == CXCursor_AnnotateAttr &&
        Text(clang_getCursorSpelling(cursor)).find("json:") != std::string::npos) {
        *static_cast<bool*>(data) = true;
        return CXChildVisit_Break;
    }
    return CXChildVisit_Continue;
}

// The flag behind data is shared with FindJsonAnnotation. A break there ends only the inner visit,
// so the flag is tested again to stop this one.
CXChildVisitResult FindTaggedField(CXCursor cursor, CXCursor, CXClientData data) {
    if (clang_getCursorKind(cursor) == CXCursor_FieldDecl) {
        clang_visitChildren(cursor, FindJsonAnnotation, data);
        if (*static_cast<bool*>(data)) {
            return CXChildVisit_Break;
        }
    }
    return CXChildVisit_Continue;
}

// "ListState" passes by its name without a look at its fields. "Tagged" needs a field annotated
// with "json:", and one with "db:name" does not count.
bool IsSelected(CXCursor record, const std::string& name) {
    if (EndsWith(name, "State")) {
        return true;
    }
    bool tagged = false;
    clang_visitChildren(record, FindTaggedField, &tagged);
    return tagged;
}

CXChildVisitResult Visit(CXCursor cursor, CXCursor, CXClientData data) {
    auto& visitor = *static_cast<Visitor*>(data);
    if (!clang_Location_isFromMainFile(clang_getCursorLocation(cursor))) {
        return CXChildVisit_Continue;
    }
    const CXCursorKind kind = clang_getCursorKind(cursor);
    if (kind == CXCursor_Namespace) {
        const std::string name = Text(clang_getCursorSpelling(cursor));
        // Works on a copy so that declarations after this namespace keep the outer qualifier. The
        // copied pointer still leads to the same set.
        Visitor inner = visitor;
        // An unnamed namespace keeps the enclosing qualifier. For server::api::clonotypes each
        // level replaces the last, which leaves "clonotypes".
        if (!name.empty() && clang_Cursor_isAnonymous(cursor) == 0) {
            inner.PkgName = name;
        }
        clang_visitChildren(cursor, Visit, &inner);
        // The children were visited just above; recursing would visit them again under the outer
        // qualifier.
        return CXChildVisit_Continue;
    }
    if ((kind == CXCursor_StructDecl || kind == CXCursor_ClassDecl) && clang_isCursorDefinition(cursor) != 0 &&
        clang_Cursor_isAnonymous(cursor) == 0) {
        const std::string name = Text(clang_getCursorSpelling(cursor));
        if (!name.empty() && IsSelected(cursor, name)) {
            visitor.TypeDefs->insert(visitor.PkgName + "." + name);
        }
    }
    // Recursing also reaches types nested in records and function bodies, such as LocalState
    // inside Handle.
    return CXChildVisit_Recurse;
}

void WalkFile(void* index, const fs::path& file, const std::string& folder_name, std::set<std::string>& types) {
    // Forces C++ for ".h" files, which clang would otherwise take for C.
    const char* const args[] = {"-x", "c++", "-std=c++20"};
    CXTranslationUnit raw = nullptr;
    const CXErrorCode rc = clang_parseTranslationUnit2(
        index, file.c_str(), args, 3, nullptr, 0,
        CXTranslationUnit_SingleFileParse | CXTranslationUnit_KeepGoing | CXTranslationUnit_Incomplete, &raw);
    // Owned before the check, so the unit is released even when the error is thrown.
    std::unique_ptr<CXTranslationUnitImpl, UnitDeleter> unit(raw);
    if (rc != CXError_Success || !unit) {
        throw SourceError("cannot parse " + file.string() + " (error " + std::to_string(static_cast<int>(rc)) + ")");
    }
    Visitor visitor{&types, folder_name};
    clang_visitChildren(clang_getTranslationUnitCursor(unit.get()), Visit, &visitor);
}

} // namespace

std::vector<std::string> GetTypedefs(const std::string& pkg_path) {
    std::error_code ec;
    if (!fs::is_directory(pkg_path, ec)) {
        throw SourceError("cannot read folder " + pkg_path);
    }
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(pkg_path, ec);
    if (ec) {
        throw SourceError("cannot read folder " + pkg_path + ": " + ec.message());
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            throw SourceError("cannot read folder below " + pkg_path + ": " + ec.message());
        }
        // A separate code, so a file whose type cannot be read is skipped without disturbing the
        // walk's own ec.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && IsSourceFile(it->path())) {
            files.push_back(it->path());
        }
    }
    // An iterator that reports an error becomes the end iterator, so the loop just stops. This
    // check keeps a half-read folder from passing as complete.
    if (ec) {
        throw SourceError("cannot read folder below " + pkg_path + ": " + ec.message());
    }
    // Directory order is unspecified; sorting fixes which parse error is reported first.
    std::sort(files.begin(), files.end());

    std::unique_ptr<void, IndexDeleter> index(clang_createIndex(0, 0));
    std::set<std::string> types;
    for (const auto& file : files) {
        WalkFile(index.get(), file, file.parent_path().filename().string(), types);
    }
    // Reverse order puts "sub.TopState" before "charts.Answer".
    return {types.rbegin(), types.rend()};
}

} // namespace tools::shapegen
