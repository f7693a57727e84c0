#pragma once

#include "server/api/errors/api_error.h"
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace server::api::common {

/// A template file that cannot be read or parsed, or a template that cannot
/// be executed.
class TemplateError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// The HTML page templates of a folder. The template language is small:
/// literal text, "{{.Field}}" (the field's text, HTML-escaped), comments
/// "{{/* ... */}}", and "-" trim markers ("{{- .Field -}}") that remove the
/// white space on that side. Anything else inside "{{ }}" is a parse error.
class TemplateSet {
public:
    /// An empty set.
    TemplateSet() = default;

    /// Every file below `folder` whose name ends in ".tmpl" or ".html", named
    /// by its path relative to the folder without that extension ("app.tmpl"
    /// gives "app", "sub/page.html" gives "sub/page"). A folder that does not
    /// exist gives an empty set.
    /// @throws TemplateError when a file cannot be read or parsed.
    static TemplateSet Load(const std::filesystem::path& folder);

    /// Adds (or replaces) template `name` parsed from `text`.
    /// @throws TemplateError on a parse error.
    void Add(const std::string& name, std::string_view text);

    bool Has(std::string_view name) const { return my_templates.find(name) != my_templates.end(); }

    /// Executes template `name` with the given fields.
    /// @throws TemplateError when the template is undefined or uses a field
    /// that `fields` does not hold.
    std::string Execute(std::string_view name, const std::map<std::string, std::string, std::less<>>& fields) const;

private:
    struct Node {
        bool is_field = false;
        std::string text; // literal text, or the field name
        int line = 1;
    };
    std::map<std::string, std::vector<Node>, std::less<>> my_templates;
};

/// Escapes text for HTML: & < > " ' and NUL.
std::string HTMLEscape(std::string_view text);

} // namespace server::api::common
