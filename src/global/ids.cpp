/*
 * Draws bytes from the kernel's random source and turns them into short printable identifiers.
 */
#include "global/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kiv::global {

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // One call may return fewer bytes than asked, so the rest is requested again; an interrupting
    // signal only repeats the call.
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cryptographic random source unavailable: ") +
                                     std::strerror(errno));
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string RandomHash() {
    static constexpr std::string_view alphabet =
        "abcdefghjkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    static_assert(alphabet.size() == 55);
    std::string raw = RandomBytes(18);
    std::string out;
    out.reserve(20);
    for (size_t i = 0; i < raw.size(); ++i) {
        // Dashes go in before characters 6 and 12, so 18 random bytes become 20 characters.
        if (i == 6 || i == 12) out.push_back('-');
        out.push_back(alphabet[static_cast<unsigned char>(raw[i]) % alphabet.size()]);
    }
    return out;
}

} // namespace kiv::global
