// WebSocket frames as a client sends them: a frame taken off a buffer never claims more bytes
// than it holds or a payload above 64 MiB, agrees with the length read from its header
// alone, and its payload framed again reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/ws_codec.hpp"

using namespace kiv::front;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const WSParse p = parseWSFrame(in);
    const auto peek = wsPeekPayloadLen(in);
    if (p.tooBig && (!peek || *peek != kMaxWSPayload + 1)) __builtin_trap();
    if (!p.complete) return 0;
    if (p.used > in.size() || p.frame.payload.size() > kMaxWSPayload) __builtin_trap();
    if (!peek || *peek != p.frame.payload.size()) __builtin_trap();
    const std::string again = wsFrame(p.frame.opcode, p.frame.payload);
    const WSParse q = parseWSFrame(again);
    if (!q.complete || q.used != again.size() || q.frame.payload != p.frame.payload ||
        q.frame.opcode != p.frame.opcode || !q.frame.fin)
        __builtin_trap();
    return 0;
}
