// The relay's answer to the upgrade: read whole or in pieces it gives the same verdict, never
// takes more than 64 KiB of head, and what follows an accepted head is exactly the rest of
// the input. The first byte picks the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front/relay.hpp"

using namespace kiv::front;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const size_t piece = 1 + data[0] % 32;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    UpgradeReader whole(key);
    whole.feed(in);
    UpgradeReader parts(key);
    size_t fed = 0;
    for (size_t at = 0; at < in.size() && parts.state() == UpgradeReader::State::More;
         at += piece) {
        const std::string_view p = in.substr(at, piece);
        parts.feed(p);
        fed = at + p.size();
    }
    if (whole.state() != parts.state() || whole.error() != parts.error()) __builtin_trap();
    if ((whole.state() == UpgradeReader::State::Refused) == whole.error().empty()) __builtin_trap();
    if (whole.state() == UpgradeReader::State::Accepted) {
        const std::string rest = whole.takeLeftover();
        const size_t head = in.size() - rest.size();
        if (head > kRelayMaxUpgradeHead || in.substr(head) != rest) __builtin_trap();
        // The pieces end at a piece boundary: their leftover is the tail of the last piece.
        const std::string partRest = parts.takeLeftover();
        if (in.substr(head, partRest.size()) != partRest || head + partRest.size() != fed)
            __builtin_trap();
    }
    return 0;
}
