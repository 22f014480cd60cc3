// A child for the frame benchmark: reads frames from stdin (length = header + data) and
// answers each with a dashboard value frame on stdout (length = header + 1 + data).
#include <unistd.h>

#include <cstdint>
#include <string>

#include "frame_echo.hpp"

namespace {

bool readFull(char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(0, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int main() {
    const std::string header(kEchoAnswerHeader);
    std::string out;
    out += '\x05';
    const uint32_t len = static_cast<uint32_t>(header.size() + 1);
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((len >> (8 * i)) & 0xff);
    out += header;
    out += '\x03';
    std::string body;
    for (;;) {
        char head[5];
        if (!readFull(head, 5)) return 0;
        uint32_t n = 0;
        for (int i = 1; i <= 4; ++i)
            n = (n << 8) | static_cast<unsigned char>(head[i]);
        body.resize(n + 1); // the 0x03 between header and data is not counted
        if (!readFull(body.data(), body.size())) return 0;
        if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    }
}
