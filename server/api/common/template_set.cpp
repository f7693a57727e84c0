/*
 * Turns page templates into flat lists of literal and field nodes, then renders them by walking
 * the list. Load feeds each matching file of a folder to Add, which parses the text once and
 * stores the nodes under the template's name. Execute needs no further parsing: it joins the
 * literals as they stand with field values passed through HTMLEscape. Syntax errors thus surface
 * while loading, whereas an unknown template or field shows up when a page is executed.
 */
#include "server/api/common/template_set.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace server::api::common {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool IsIdentifier(std::string_view s) {
    // The casts matter for bytes above 127: where char is signed they would be negative, and
    // passing such values to isalpha or isalnum is undefined.
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Lines count from 1, so the result is one more than the newlines before offset: offset 9 in "line
// one\n{{ .Title" gives 2.
int LineOf(std::string_view text, std::size_t offset) {
    int line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
        }
    }
    return line;
}

} // namespace

std::string HTMLEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\0': out += "\xEF\xBF\xBD"; break;
        default: out += c;
        }
    }
    return out;
}

// Each turn of the loop handles the literal up to the next "{{" and then that action. In "a {{-
// .Title -}} b" the literals "a " and " b" lose their spaces and the action shrinks to ".Title",
// so the value "T" renders as "aTb". A "-" without white space on its inner side is no trim
// marker, and "{{-.Title}}" is therefore refused as unsupported.
void TemplateSet::Add(const std::string& name, std::string_view text) {
    std::vector<Node> nodes;
    std::size_t pos = 0;
    bool trim_next_text = false;
    auto fail = [&](std::size_t at, const std::string& message) {
        throw TemplateError("template: " + name + ":" + std::to_string(LineOf(text, at)) + ": " + message);
    };
    // pos equals the size for an empty text or after an action that ends the text; the search then
    // finds nothing and the break below ends the loop.
    while (pos <= text.size()) {
        const std::size_t open = text.find("{{", pos);
        std::string_view literal =
            text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
        bool trim_before = false;
        std::size_t action_start = 0;
        if (open != std::string_view::npos) {
            action_start = open + 2;
            // "{{- " trims the white space before the action.
            if (action_start + 1 < text.size() && text[action_start] == '-' && IsSpace(text[action_start + 1])) {
                trim_before = true;
                action_start += 1;
            }
        }
        if (trim_next_text) {
            while (!literal.empty() && IsSpace(literal.front())) {
                literal.remove_prefix(1);
            }
        }
        if (trim_before) {
            while (!literal.empty() && IsSpace(literal.back())) {
                literal.remove_suffix(1);
            }
        }
        if (!literal.empty()) {
            nodes.push_back(Node{false, std::string(literal), LineOf(text, pos)});
        }
        if (open == std::string_view::npos) {
            break;
        }
        // The first "}}" closes the action whatever stands before it, so a comment cannot contain
        // that pair.
        const std::size_t close = text.find("}}", action_start);
        if (close == std::string_view::npos) {
            fail(open, "unclosed action");
        }
        std::string_view action = text.substr(action_start, close - action_start);
        trim_next_text = false;
        // " -}}" trims the white space after the action.
        if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
            trim_next_text = true;
            action.remove_suffix(1);
        }
        const std::string_view body = TrimSpace(action);
        if (body.size() >= 4 && body.substr(0, 2) == "/*" && body.substr(body.size() - 2) == "*/") {
            // comment: nothing to write
        } else if (body.size() >= 2 && body[0] == '.' && IsIdentifier(body.substr(1))) {
            nodes.push_back(Node{true, std::string(body.substr(1)), LineOf(text, open)});
        } else if (body.empty()) {
            fail(open, "missing value for command");
        } else {
            fail(open, "unsupported action {{" + std::string(body) + "}}");
        }
        pos = close + 2;
    }
    // Stored only once the whole text has parsed, so a throw leaves an earlier template of this
    // name untouched.
    my_templates[name] = std::move(nodes);
}

TemplateSet TemplateSet::Load(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    TemplateSet set;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        return set;
    }
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) {
        throw TemplateError("template folder " + folder.string() + ": " + ec.message());
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            throw TemplateError("template folder " + folder.string() + ": " + ec.message());
        }
        const fs::path& file = it->path();
        const std::string ext = file.extension().string();
        if (it->is_directory(ec) || (ext != ".tmpl" && ext != ".html")) {
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file sets the failbit of text, not of in, so it passes this test and becomes an
        // empty template.
        if (!in || in.bad()) {
            throw TemplateError("template " + file.string() + ": cannot be read");
        }
        fs::path relative = file.lexically_relative(folder);
        relative.replace_extension();
        // generic_string writes "/" on every platform, so template names do not vary with the
        // system.
        set.Add(relative.generic_string(), text.str());
    }
    // A failed increment makes the iterator equal to end, so the loop stops and the error is seen
    // here.
    if (ec) {
        throw TemplateError("template folder " + folder.string() + ": " + ec.message());
    }
    return set;
}

std::string TemplateSet::Execute(std::string_view name,
                                 const std::map<std::string, std::string, std::less<>>& fields) const {
    const auto it = my_templates.find(name);
    if (it == my_templates.end()) {
        throw TemplateError("template: \"" + std::string(name) + "\" is undefined");
    }
    std::string out;
    for (const Node& node : it->second) {
        if (!node.is_field) {
            out += node.text;
            continue;
        }
        const auto field = fields.find(node.text);
        // A field that is absent from the map is an error rather than blank output, and the text
        // built so far is discarded. Fields the template does not use are ignored.
        if (field == fields.end()) {
            throw TemplateError("template: " + std::string(name) + ":" + std::to_string(node.line) + ": executing \"" +
                                std::string(name) + "\" at <." + node.text + ">: can't evaluate field " + node.text);
        }
        out += HTMLEscape(field->second);
    }
    return out;
}

} // namespace server::api::common
