// Request heads as a connection receives them: the bytes cut at points a small generator
// seeded by the first two bytes picks, then parsed whole for comparison. Every cutting must
// give the same outcome, and a finished head must end right after its empty line with the
// rest of the bytes left untouched and hold no header a reader could frame differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/http_head.hpp"

using kiv::front::HTTPHeadParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t state = (uint32_t(data[0]) << 8 | data[1]) * 2654435761u + 1;
    const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

    HTTPHeadParser cut;
    size_t at = 0;
    while (at < in.size() && cut.status() == HTTPHeadParser::Status::NeedMore) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t n = std::min<size_t>(1 + state % 97, in.size() - at);
        const size_t used = cut.feed(in.substr(at, n));
        if (used > n) __builtin_trap();
        at += used;
        if (used < n && cut.status() == HTTPHeadParser::Status::NeedMore) __builtin_trap();
    }

    HTTPHeadParser whole;
    const size_t used = whole.feed(in);
    if (whole.status() != cut.status() || whole.error() != cut.error() || used != at ||
        whole.malformed() != cut.malformed())
        __builtin_trap();
    if (whole.malformed() && whole.status() != HTTPHeadParser::Status::Failed) __builtin_trap();
    if (cut.status() != HTTPHeadParser::Status::NeedMore && cut.feed(in) != 0) __builtin_trap();

    switch (whole.status()) {
    case HTTPHeadParser::Status::NeedMore:
        if (used != in.size()) __builtin_trap();
        break;
    case HTTPHeadParser::Status::Failed:
        if (whole.error().empty()) __builtin_trap();
        break;
    case HTTPHeadParser::Status::Done: {
        const auto& a = whole.head();
        const auto& b = cut.head();
        if (a.method != b.method || a.target != b.target || a.protocol != b.protocol ||
            a.headers != b.headers)
            __builtin_trap();
        // The head ends with a line feed, and its bytes alone make the same head.
        if (used == 0 || in[used - 1] != '\n') __builtin_trap();
        HTTPHeadParser again;
        if (again.feed(in.substr(0, used)) != used ||
            again.status() != HTTPHeadParser::Status::Done || again.head().headers != a.headers)
            __builtin_trap();
        // A finished head holds no line end, and no name a reader could take for another.
        for (const auto& [name, value] : a.headers) {
            if (name.find_first_of("\r\n") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                __builtin_trap();
            if (!name.empty() && (name.front() == ' ' || name.front() == '\t' ||
                                  name.back() == ' ' || name.back() == '\t'))
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
