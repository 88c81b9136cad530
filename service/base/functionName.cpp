#include "base/functionName.h"

#include <algorithm>
#include <cctype>

namespace base {

namespace {

constexpr std::string_view kOperator = "operator";

// The end of the operator's symbol that starts at from ("()", "<<", "->", "[]", " new"...), so
// that its brackets are not taken for a parameter list or template arguments.
size_t skipOperatorSymbol(std::string_view s, size_t from) {
    size_t i = from;
    while (i < s.size() && s[i] == ' ') ++i;
    if (s.compare(i, 2, "()") == 0 || s.compare(i, 2, "[]") == 0) return i + 2;
    size_t start = i;
    while (i < s.size() && std::string_view("<>=!+-*/%^&|~,").find(s[i]) != std::string_view::npos) ++i;
    // "->*" and "->" end in '>' and '*': taken whole above. Conversion operators and new/delete
    // are words: left to the general scan.
    return i > start ? i : from;
}

bool startsOperator(std::string_view s, size_t i) {
    if (s.compare(i, kOperator.size(), kOperator) != 0) return false;
    bool wordStart = i == 0 || s[i - 1] == ' ' || s[i - 1] == ':' || s[i - 1] == '*' || s[i - 1] == '&';
    size_t after = i + kOperator.size();
    bool wordEnd = after == s.size() || !(std::isalnum(static_cast<unsigned char>(s[after])) || s[after] == '_');
    return wordStart && wordEnd;
}

}  // namespace

std::string qualifiedName(std::string_view sig) {
    // The declarator runs up to the first parenthesis outside template arguments: the parameter
    // list. What follows it (qualifiers, "[with T = ...]", a lambda's own name) is dropped.
    int angle = 0;
    size_t paren = std::string_view::npos;
    for (size_t i = 0; i < sig.size(); ++i) {
        if (startsOperator(sig, i)) {
            i = skipOperatorSymbol(sig, i + kOperator.size()) - 1;
            continue;
        }
        char c = sig[i];
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == '(' && angle == 0) {
            // clang writes "(anonymous namespace)" where a name stands; a parameter list follows
            // a name or its template arguments.
            if (i == 0 || sig[i - 1] == ' ' || sig[i - 1] == ':') {
                size_t close = sig.find(')', i);
                if (close == std::string_view::npos) break;
                i = close;
                continue;
            }
            paren = i;
            break;
        }
    }
    std::string_view decl = sig.substr(0, paren);
    // MSVC names a lambda's call operator inside its function: f::<lambda_1>::operator ().
    if (size_t l = decl.find("::<lambda"); l != std::string_view::npos) decl = decl.substr(0, l);
    while (!decl.empty() && decl.back() == ' ') decl.remove_suffix(1);
    // The name is the last word outside template arguments; before it stand the return type and
    // the calling convention.
    angle = 0;
    size_t start = 0;
    for (size_t i = 0; i < decl.size(); ++i) {
        if (startsOperator(decl, i)) {
            i = skipOperatorSymbol(decl, i + kOperator.size()) - 1;
            continue;
        }
        char c = decl[i];
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == '(') i = std::min(decl.find(')', i), decl.size() - 1);  // "(anonymous namespace)"
        else if (c == ' ' && angle == 0) start = i + 1;
    }
    std::string_view name = decl.substr(start);
    // clang writes a pointer or reference return type against the name: "const char *ns::f()".
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
    return name.empty() ? std::string(sig) : std::string(name);
}

}  // namespace base
