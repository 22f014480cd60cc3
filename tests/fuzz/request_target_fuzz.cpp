// Request targets as clients send them: a normalised target never holds a control byte,
// normalises to itself, and its connect-frame fields agree with it (the path is the target,
// no path piece is empty, every query piece has its key in the object).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "front/http_forward.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto t = kiv::front::normalizeTarget(in);
    if (!t) {
        if (t.error() != "malformed request target") __builtin_trap();
        return 0;
    }
    for (unsigned char c : *t)
        if (c < 0x20 || c == 0x7f) __builtin_trap();
    const auto again = kiv::front::normalizeTarget(*t);
    if (!again || *again != *t) __builtin_trap();
    const auto f = kiv::front::parseURL(*t, {{"Cookie", std::string(in)}});
    if (f.path != *t) __builtin_trap();
    for (const auto& p : f.path_array)
        if (p.get_string().empty()) __builtin_trap();
    for (const auto& q : f.query) {
        const std::string_view s = q.get_string();
        if (s.empty() || !f.query_object.contains(s.substr(0, s.find('=')))) __builtin_trap();
    }
    (void)boost::json::serialize(f.cookies);
    return 0;
}
