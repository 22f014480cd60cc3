// The relay's frames as the client reads them, in pieces of any size: no message passes the
// 8 MiB cap, the reader never holds more than it was given, it stops at a close or a broken
// cap, and every message goes through inbound dispatch without a fault. The first byte picks
// the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/relay.hpp"
#include "front/ws_codec.hpp"

using namespace kiv::front;

namespace {

RelayInbound checkingSink() {
    RelayInbound s;
    s.send = [](uint64_t, std::string_view, const boost::json::value&, std::string_view p) {
        if (p.size() > kRelayMaxMessage) __builtin_trap();
    };
    s.request = [](uint64_t, std::string_view, std::string_view, std::string_view,
                   const boost::json::value&, std::string_view) {};
    s.reply = [](const boost::json::object& h, std::string_view) {
        if (!h.contains("_rid") || !h.at("_rid").is_string() || h.at("_rid").get_string().empty())
            __builtin_trap();
    };
    s.streamData = [](uint64_t, std::string_view, std::string_view, std::string_view,
                      const boost::json::value&, std::string_view) {};
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const RelayInbound sink = checkingSink();
    const size_t piece = 1 + data[0] % 64;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    RelayFrameReader r;
    size_t given = 0;
    for (size_t at = 0;;) {
        const auto ev = r.next();
        if (r.buffered() > given) __builtin_trap();
        switch (ev.kind) {
        case RelayFrameReader::Kind::More:
            if (at >= in.size()) return 0;
            r.append(in.substr(at, piece));
            given += std::min(piece, in.size() - at);
            at += piece;
            break;
        case RelayFrameReader::Kind::Message: {
            if (ev.bytes.size() > kRelayMaxMessage) __builtin_trap();
            dispatchRelayMessage(1, ev.bytes, sink, [](const boost::json::value& v) {
                for (const auto& n : relayChannelNames(v))
                    (void)n;
            });
            // What the client would send back reads as the same message.
            const WSParse p = parseWSFrame(wsClientFrame(kWSBinary, ev.bytes));
            if (!p.complete || p.frame.payload != ev.bytes) __builtin_trap();
            break;
        }
        case RelayFrameReader::Kind::Ping:
            break;
        case RelayFrameReader::Kind::Closed:
        case RelayFrameReader::Kind::Failed:
            if (ev.bytes.empty()) __builtin_trap();
            return 0;
        }
    }
}
