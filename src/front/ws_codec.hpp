// The WebSocket frame codec (RFC 6455 framing, no extensions) shared by the listeners' "ws"
// sessions and the relay client: frames are built unmasked and final; frames are read masked
// or not. Every multi-byte number is big-endian. Header-only, no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::front {

inline constexpr uint64_t kMaxWSPayload = 67108864; // 64 MiB

enum WSOpcode : uint8_t {
    kWSContinuation = 0,
    kWSText = 1,
    kWSBinary = 2,
    kWSClose = 8,
    kWSPing = 9,
    kWSPong = 10,
};

namespace wsdetail {

// The first bytes of a final frame of `n` payload bytes; `mask` sets the mask bit (a client's
// frame, whose key follows).
inline void appendHead(std::string& out, uint8_t opcode, uint64_t n, bool mask) {
    const unsigned m = mask ? 0x80 : 0;
    out += static_cast<char>(0x80 | (opcode & 0x0f));
    if (n < 126) {
        out += static_cast<char>(m | n);
    } else if (n <= 65535) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>((n >> 8) & 0xff);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(m | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((n >> shift) & 0xff);
    }
}

} // namespace wsdetail

// One unmasked final frame.
inline std::string wsFrame(uint8_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(10 + payload.size());
    wsdetail::appendHead(out, opcode, payload.size(), false);
    out += payload;
    return out;
}

struct WSFrame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;
};

struct WSParse {
    bool complete = false;
    bool tooBig = false;
    std::size_t used = 0; // bytes of the buffer the frame took; the rest follows it
    WSFrame frame;
};

namespace wsdetail {

inline uint64_t be(std::string_view b, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// (header length without the mask key, payload length) once the length bytes are here.
struct Head {
    bool known = false;
    bool tooBig = false;
    std::size_t size = 0;
    uint64_t len = 0;
};

inline Head head(std::string_view b) {
    Head h;
    if (b.size() < 2) return h;
    const unsigned len7 = static_cast<unsigned char>(b[1]) & 0x7f;
    if (len7 < 126) {
        h.size = 2;
        h.len = len7;
    } else if (len7 == 126) {
        if (b.size() < 4) return h;
        h.size = 4;
        h.len = be(b, 2, 2);
    } else {
        if (b.size() < 10) return h;
        h.size = 10;
        h.len = be(b, 2, 8);
        if ((h.len >> 32) != 0 || h.len > kMaxWSPayload) h.tooBig = true;
    }
    h.known = true;
    return h;
}

} // namespace wsdetail

// One frame off the front of `buf`: incomplete (more bytes needed), too big (a 64-bit
// length with its upper half set or above 64 MiB), or the frame and how many bytes it took.
inline WSParse parseWSFrame(std::string_view buf) {
    WSParse r;
    const wsdetail::Head h = wsdetail::head(buf);
    if (!h.known) return r;
    if (h.tooBig) {
        r.tooBig = true;
        return r;
    }
    const bool masked = (static_cast<unsigned char>(buf[1]) & 0x80) != 0;
    const std::size_t keyAt = h.size;
    const std::size_t dataAt = keyAt + (masked ? 4 : 0);
    if (buf.size() < dataAt || buf.size() - dataAt < h.len) return r;
    r.frame.fin = (static_cast<unsigned char>(buf[0]) & 0x80) != 0;
    r.frame.opcode = static_cast<uint8_t>(buf[0] & 0x0f);
    r.frame.payload.assign(buf.substr(dataAt, static_cast<std::size_t>(h.len)));
    if (masked)
        for (std::size_t i = 0; i < r.frame.payload.size(); ++i)
            r.frame.payload[i] = static_cast<char>(r.frame.payload[i] ^ buf[keyAt + i % 4]);
    r.complete = true;
    r.used = dataAt + static_cast<std::size_t>(h.len);
    return r;
}

// The payload length from a frame header alone; none until its length bytes are here; a
// length above the limit reads as 64 MiB + 1.
inline std::optional<uint64_t> wsPeekPayloadLen(std::string_view buf) {
    const wsdetail::Head h = wsdetail::head(buf);
    if (!h.known) return std::nullopt;
    if (h.tooBig) return kMaxWSPayload + 1;
    return h.len;
}

// A close code a peer may be sent: 1000 to 1003, 1007 to 1014 and 3000 to 4999; any other
// becomes 1000.
inline uint16_t wsCloseCode(double code) {
    if (!(code >= 0 && code < 65536)) return 1000;
    const auto c = static_cast<uint16_t>(code);
    const bool ok =
        (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
    return ok ? c : 1000;
}

// The payload of a close frame: the code and the reason cut to 123 bytes, never inside a
// UTF-8 sequence (so the frame's payload stays within 125 bytes).
inline std::string wsClosePayload(uint16_t code, std::string_view reason) {
    if (reason.size() > 123) {
        std::size_t cut = 123;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80)
            --cut;
        reason = reason.substr(0, cut);
    }
    std::string p;
    p.reserve(2 + reason.size());
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    p += reason;
    return p;
}

// The payload of a ping: now in Unix microseconds, 8 bytes.
inline std::string pingStamp(std::chrono::system_clock::time_point now) {
    const auto us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((us >> (56 - 8 * i)) & 0xff);
    return out;
}

// The round trip in milliseconds a pong's payload gives: only an 8-byte stamp at most 600
// seconds old and not in the future counts.
inline std::optional<double> pingRTT(std::string_view payload,
                                     std::chrono::system_clock::time_point now) {
    if (payload.size() != 8) return std::nullopt;
    const uint64_t sent = wsdetail::be(payload, 0, 8);
    const auto us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    if (sent > us || us - sent > 600000000) return std::nullopt;
    const uint64_t d = us - sent;
    return static_cast<double>(d) / 1000.0;
}

} // namespace kiv::front
