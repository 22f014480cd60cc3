#include <vector>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::text {
namespace {

struct Token {
    enum Kind { Literal, AnyOne, Star, Class };
    explicit Token(Kind k, char32_t r = 0) : kind(k), rune(r) {}

    Kind kind;
    char32_t rune;                                     // Literal
    bool negated = false;                              // Class
    std::vector<std::pair<char32_t, char32_t>> ranges; // Class
};

// One character of a class: "\" escapes; an unescaped "-" or "]" is not a character here.
bool ClassChar(std::string_view& p, char32_t& out) {
    if (p.empty() || p[0] == '-' || p[0] == ']') return false;
    if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return false;
    }
    const Rune r = DecodeRune(p);
    p.remove_prefix(r.size);
    out = r.value;
    return true;
}

// Compiles the whole pattern first so that a malformed pattern is an error whatever the name.
Result<std::vector<Token>> Compile(std::string_view p) {
    const Error syntax{"syntax error in pattern"};
    std::vector<Token> tokens;
    while (!p.empty()) {
        const char c = p[0];
        if (c == '*') {
            p.remove_prefix(1);
            if (tokens.empty() || tokens.back().kind != Token::Star)
                tokens.emplace_back(Token::Star);
        } else if (c == '?') {
            p.remove_prefix(1);
            tokens.emplace_back(Token::AnyOne);
        } else if (c == '[') {
            p.remove_prefix(1);
            Token t(Token::Class);
            if (!p.empty() && (p[0] == '^' || p[0] == '!')) {
                t.negated = true;
                p.remove_prefix(1);
            }
            for (;;) {
                if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
                    p.remove_prefix(1);
                    break;
                }
                char32_t lo, hi;
                if (!ClassChar(p, lo)) return syntax;
                hi = lo;
                if (!p.empty() && p[0] == '-') {
                    p.remove_prefix(1);
                    if (!ClassChar(p, hi)) return syntax;
                }
                t.ranges.emplace_back(lo, hi);
            }
            tokens.push_back(std::move(t));
        } else {
            if (c == '\\') {
                p.remove_prefix(1);
                if (p.empty()) return syntax;
            }
            const Rune r = DecodeRune(p);
            p.remove_prefix(r.size);
            tokens.emplace_back(Token::Literal, r.value);
        }
    }
    return tokens;
}

bool Matches(const Token& t, char32_t r) {
    switch (t.kind) {
    case Token::Literal:
        return r == t.rune;
    case Token::AnyOne:
        return r != '/';
    case Token::Class: {
        if (r == '/') return false;
        bool in = false;
        for (auto [lo, hi] : t.ranges)
            in = in || (lo <= r && r <= hi);
        return in != t.negated;
    }
    case Token::Star:
        break;
    }
    return false;
}

} // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
    auto compiled = Compile(pattern);
    if (!compiled) return Error{compiled.error()};
    const std::vector<Token>& tokens = *compiled;

    // Runes of the name, decoded once; an invalid byte is a rune of its own.
    std::vector<char32_t> runes;
    while (!name.empty()) {
        const Rune r = DecodeRune(name);
        runes.push_back(r.value);
        name.remove_prefix(r.size);
    }

    // Greedy scan that backtracks to the latest "*" only: a "*" cannot cross "/", and what
    // lies between stars is matched at its leftmost place, which leaves the most room.
    std::size_t t = 0, i = 0;
    std::size_t starT = std::string::npos, starI = 0;
    while (i < runes.size()) {
        if (t < tokens.size() && tokens[t].kind == Token::Star) {
            starT = t++;
            starI = i;
        } else if (t < tokens.size() && Matches(tokens[t], runes[i])) {
            ++t, ++i;
        } else if (starT != std::string::npos && runes[starI] != '/') {
            t = starT + 1;
            i = ++starI;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Token::Star)
        ++t;
    return t == tokens.size();
}

} // namespace kiv::text
