// Browser bytes as the dashboard socket reads them: frames parsed from the front of the
// buffer one after another, and each text frame decoded as a command. A frame never claims
// more bytes than it was given, an incomplete frame stays incomplete when cut shorter, and
// a parsed frame parses the same again from its own bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/internal.hpp"

using namespace kiv::gui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        ClientFrame f;
        size_t used = 0;
        const auto st = parseClientFrame(in, used, f);
        if (st != FrameStatus::Done) {
            if (st == FrameStatus::Incomplete) {
                ClientFrame g;
                size_t u = 0;
                if (parseClientFrame(in.substr(0, in.size() / 2), u, g) == FrameStatus::Done)
                    __builtin_trap();
            }
            break;
        }
        if (used == 0 || used > in.size() || f.payload.size() > kMaxClientFrame) __builtin_trap();
        ClientFrame again;
        size_t u2 = 0;
        if (parseClientFrame(in.substr(0, used), u2, again) != FrameStatus::Done || u2 != used ||
            again.payload != f.payload || again.opcode != f.opcode)
            __builtin_trap();
        if (f.opcode == 1) (void)decodeClientCmd(f.payload);
        in.remove_prefix(used);
    }
    return 0;
}
