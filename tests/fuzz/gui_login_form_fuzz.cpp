// Login bodies and Cookie headers from the network: the form reader and the cookie reader
// take any bytes, and a value read back from a re-encoded form is the value itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/internal.hpp"

using namespace kiv::gui;

namespace {

std::string encode(std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto v = formValue(in, "password")) {
        auto back = formValue("password=" + encode(*v), "password");
        if (!back || *back != *v) __builtin_trap();
    }
    (void)cookieValue(in, "kiv_session");
    (void)throttleKey(in);
    return 0;
}
