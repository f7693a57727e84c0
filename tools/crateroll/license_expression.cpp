/*
 * Turns a licence expression into the list of identifiers to print. Tokenize splits the text into
 * words and parentheses, and Parser walks the tokens once, with one method per precedence level:
 * ParseOr calls ParseAnd, which calls ParseTerm, which returns to ParseOr for a parenthesis. Each
 * level appends to its caller's list and reports a syntax error by returning false, which ends the
 * whole parse.
 */
#include "tools/crateroll/license_expression.h"

#include <algorithm>
#include <cctype>

namespace tools::crateroll {

namespace {

enum class TokenKind { Identifier, And, Or, With, Open, Close, End };

struct Token {
    TokenKind kind;
    std::string text;
};

// Never fails: whatever is not a space or parenthesis joins a word, so "MIT/Apache-2.0" is one
// identifier. Operators are matched in upper case only; "and" is an identifier.
std::vector<Token> Tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(') {
            tokens.push_back({TokenKind::Open, "("});
            ++i;
        } else if (c == ')') {
            tokens.push_back({TokenKind::Close, ")"});
            ++i;
        } else {
            std::size_t j = i;
            while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '(' && s[j] != ')') {
                ++j;
            }
            std::string word(s.substr(i, j - i));
            TokenKind kind = TokenKind::Identifier;
            if (word == "AND") {
                kind = TokenKind::And;
            } else if (word == "OR") {
                kind = TokenKind::Or;
            } else if (word == "WITH") {
                kind = TokenKind::With;
            }
            tokens.push_back({kind, std::move(word)});
            i = j;
        }
    }
    // The parser relies on this end mark: Peek reads without a bounds check, and Next is called
    // only after Peek has seen another kind of token.
    tokens.push_back({TokenKind::End, ""});
    return tokens;
}

// Recursive descent over or-expression := and-expression ("OR" and-expression)*,
// and-expression := term ("AND" term)*, term := "(" or-expression ")" |
// identifier ["WITH" identifier]. Nesting is bounded so that a hostile
// expression cannot exhaust the stack.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : my_tokens(std::move(tokens)) {}

    LicenseExpression Parse() {
        LicenseExpression result;
        std::vector<std::string> ids;
        // The whole input must be used up. Without the test for End, "MIT)" and "MIT Apache-2.0"
        // would both pass as MIT.
        const bool ok = ParseOr(ids, 0) && Peek() == TokenKind::End;
        result.has_exception = my_exception;
        if (!ok) {
            result.malformed = true;
            return result;
        }
        // Keeps the first occurrence of each identifier, so "MIT AND Zlib AND MIT" gives MIT,
        // Zlib.
        for (auto& id : ids) {
            if (std::find(result.identifiers.begin(), result.identifiers.end(), id) == result.identifiers.end()) {
                result.identifiers.push_back(std::move(id));
            }
        }
        return result;
    }

private:
    // Counts open parentheses: 64 nested ones are accepted, the 65th makes the expression
    // malformed. Chains of AND and OR are loops and add no depth.
    static constexpr int kMaxDepth = 64;

    TokenKind Peek() const { return my_tokens[my_pos].kind; }
    const Token& Next() { return my_tokens[my_pos++]; }

    bool ParseOr(std::vector<std::string>& ids, int depth) {
        std::vector<std::string> first;
        if (!ParseAnd(first, depth)) {
            return false;
        }
        // Later alternatives are parsed only to check their syntax, and their identifiers are
        // dropped. In "MIT AND Zlib OR BSD-3-Clause" the first ParseAnd collects MIT and Zlib, and
        // BSD-3-Clause lands in `ignored`. An exception in a dropped alternative still sets
        // my_exception.
        while (Peek() == TokenKind::Or) {
            Next();
            std::vector<std::string> ignored;
            if (!ParseAnd(ignored, depth)) {
                return false;
            }
        }
        ids.insert(ids.end(), first.begin(), first.end());
        return true;
    }

    bool ParseAnd(std::vector<std::string>& ids, int depth) {
        if (!ParseTerm(ids, depth)) {
            return false;
        }
        while (Peek() == TokenKind::And) {
            Next();
            if (!ParseTerm(ids, depth)) {
                return false;
            }
        }
        return true;
    }

    bool ParseTerm(std::vector<std::string>& ids, int depth) {
        if (Peek() == TokenKind::Open) {
            if (depth >= kMaxDepth) {
                return false;
            }
            Next();
            if (!ParseOr(ids, depth + 1) || Peek() != TokenKind::Close) {
                return false;
            }
            Next();
            return true;
        }
        if (Peek() != TokenKind::Identifier) {
            return false;
        }
        std::string id = Next().text;
        if (Peek() == TokenKind::With) {
            Next();
            if (Peek() != TokenKind::Identifier) {
                return false;
            }
            Next();
            // The operand succeeds but adds no identifier, so "MIT AND (Apache-2.0 WITH
            // LLVM-exception)" yields MIT alone, with the flag set.
            my_exception = true;
            return true;
        }
        ids.push_back(std::move(id));
        return true;
    }

    std::vector<Token> my_tokens;
    std::size_t my_pos = 0;
    bool my_exception = false;
};

} // namespace

LicenseExpression ParseLicenseExpression(std::string_view expression) { return Parser(Tokenize(expression)).Parse(); }

} // namespace tools::crateroll
