#include <errno.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"

namespace kiv::logger::protocols {

namespace {

constexpr size_t kStreamQueue = 50;

using StreamWriter = QueuedWriter<std::string>;

StreamWriter& streamWriter(int fd) {
    static Immortal<StreamWriter> out(kStreamQueue, [](std::string& l) { WriteAll(1, l); });
    static Immortal<StreamWriter> err(kStreamQueue, [](std::string& l) { WriteAll(2, l); });
    return fd == 2 ? err.get() : out.get();
}

class StreamDest : public Destination {
public:
    explicit StreamDest(int fd) : w_(streamWriter(fd)) {}
    Result<void> Close() override { return Ok(); }
    Result<void> Write(std::string_view line, bool, bool) override {
        w_.Put(WithLineFeed(line), false);
        return Ok();
    }

private:
    StreamWriter& w_;
};

} // namespace

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

Result<DestPtr> NewStream(int fd) {
    return DestPtr(std::make_shared<StreamDest>(fd));
}

Result<DestPtr> NewStdout(const CoreConfig&) {
    return NewStream(1);
}

void FlushStream(int fd) {
    streamWriter(fd).WaitIdle();
}

} // namespace kiv::logger::protocols
