// Request frames as a connection receives them: cut at arbitrary points, then every payload
// split the way the dispatcher splits it. The same bytes also go through the client's reply
// reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using kiv::control::RequestReader;
    RequestReader rd;
    // The first byte picks the chunk size, so frames are also cut inside separators.
    size_t chunk = in.empty() ? 1 : static_cast<uint8_t>(in[0]) % 64 + 1;
    bool closed = false;
    for (size_t at = 0; at < in.size() && !closed; at += chunk) {
        if (rd.Feed(in.substr(at, chunk)) == RequestReader::Status::Oversized) break;
        std::string payload;
        for (;;) {
            auto st = rd.Next(payload);
            if (st == RequestReader::Status::NeedMore) break;
            if (st != RequestReader::Status::Frame) {
                closed = true;
                break;
            }
            if (payload.find('\x04') != std::string::npos) __builtin_trap();
            auto req = kiv::control::SplitRequest(payload);
            if (req.ok() && req->Path.find('\x06') != std::string::npos) __builtin_trap();
        }
    }
    kiv::control::ReplyReader reply;
    reply.Feed(in, [](std::string_view) {});
    (void)kiv::control::ParseQueryAnswer(in);
    return 0;
}
