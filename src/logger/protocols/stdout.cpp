/*
 * Puts log lines on standard output and standard error through one process-wide queue per stream,
 * so destinations for the same stream share its order and capacity. StreamDest::Write queues a
 * line, a drain hands the batch to writeLines, and WriteAllV gathers it into writev calls.
 * FlushStream waits on that same queue.
 */
#include <errno.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <memory>
#include <string>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"
#include "sync/immortal.hpp"

namespace kiv::logger::protocols {

namespace {

constexpr size_t kStreamQueue = 50;

using StreamWriter = QueuedWriter<std::string>;

void writeLines(int fd, const StreamWriter::Batch& lines) {
    // The views borrow the batch's strings, so the batch must stay unchanged until WriteAllV
    // returns.
    std::vector<std::string_view> parts(lines.begin(), lines.end());
    WriteAllV(fd, parts);
}

StreamWriter& streamWriter(int fd) {
    static auto& out = sync::Immortal<StreamWriter>(
        kStreamQueue, [](StreamWriter::Batch& b) { writeLines(1, b); }, "stdout writer");
    static auto& err = sync::Immortal<StreamWriter>(
        kStreamQueue, [](StreamWriter::Batch& b) { writeLines(2, b); }, "stderr writer");
    return fd == 2 ? err : out;
}

class StreamDest : public Destination {
public:
    explicit StreamDest(int fd) : w_(streamWriter(fd)) {}
    // The queue is shared with other destinations of the stream, so it stays open; FlushStream is
    // what waits for pending lines.
    Result<void> Close() override { return Ok(); }
    Result<void> Write(std::string_view line, bool, bool) override {
        // With false, a full queue makes the caller wait instead of losing the line.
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
        // Zero also ends the loop, since retrying without progress could spin forever.
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void WriteAllV(int fd, std::span<const std::string_view> parts) {
    size_t i = 0, off = 0; // first part not yet written whole, and how much of it was
    std::vector<iovec> iov;
    while (i < parts.size()) {
        iov.clear();
        for (size_t k = i; k < parts.size() && iov.size() < IOV_MAX; ++k) {
            std::string_view p = k == i ? parts[k].substr(off) : parts[k];
            if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
        }
        if (iov.empty()) return;
        ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ++i; // this part is lost; the next one may still go
            off = 0;
            continue;
        }
        auto left = static_cast<size_t>(n);
        // Skips the parts written whole. With parts of 5, 0 and 7 bytes and n = 8, left falls to
        // 3, the empty part passes, and the loop stops at i = 2 with off = 3.
        while (i < parts.size() && left >= parts[i].size() - off) {
            left -= parts[i].size() - off;
            ++i;
            off = 0;
        }
        off += left;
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
