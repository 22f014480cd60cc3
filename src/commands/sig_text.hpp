// Text forms of settings for signatures and fingerprints. Texts and list items are quoted
// with escapes, so a separator inside a value can never pass for one between values: ["a b"]
// and ["a", "b"] give different texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace kiv::commands::sig {

inline std::string str(std::string_view s) {
    return text::Quote(s);
}
inline std::string num(int64_t n) {
    return std::to_string(n);
}
inline std::string num(double d) {
    return text::FormatFloat(d);
}
inline std::string flag(bool b) {
    return b ? "true" : "false";
}

template <class T, class F> std::string list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += one(items[i]);
    }
    return out + "]";
}
inline std::string list(const std::vector<std::string>& items) {
    return list(items, [](const std::string& s) { return str(s); });
}

// The fields joined by "|".
inline std::string join(std::initializer_list<std::string> fields) {
    return text::Join(std::span(fields.begin(), fields.size()), "|");
}

} // namespace kiv::commands::sig
