// A child's stdout, fed to the frame parser in chunks the way the stdout reader does. The
// first byte picks the chunk size. The child has no hooks, no logs and no stdin; it holds one
// WebSocket session so that session commands run too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "workers/frames.hpp"
#include "workers/front.hpp"

namespace {

using namespace kiv::workers;

struct Setup {
    WorkerPtr worker = std::make_shared<Worker>();
    ChildPtr child = std::make_shared<Children>();
    SessionPtr session = std::make_shared<kivSession>("s", "ws");

    Setup() {
        FrameTimings t;
        t.sessionGrace = std::chrono::milliseconds(0); // a full session queue never waits
        SetFrameTimings(t);
        worker->Edit()->Name = "fuzz";
        worker->ID = "wid";
        child->Worker = worker;
        child->ID = "cid";
        session->child = child;
        child->sessions[session->id] = session;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 97;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string buf;
    for (size_t i = 0; i < input.size(); i += chunk) {
        buf.append(input.substr(i, chunk));
        const size_t used = s.child->processStdoutBuf(buf);
        if (used > buf.size()) std::abort();
        buf.erase(0, used);
        // Text never waits: whatever is kept starts a possible frame.
        if (!buf.empty() && buf[0] != kFrameStart) std::abort();
    }

    while (s.session->cmdCh.try_pop()) {
    }
    s.session->closed.store(0);
    return 0;
}
