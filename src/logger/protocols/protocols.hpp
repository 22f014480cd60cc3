// Destination set-up (internal to the logger).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.hpp"
#include "safeio/fd.hpp"
#include "text/result.hpp"

namespace kiv::logger::protocols {

using DestPtr = std::shared_ptr<Destination>;

Result<DestPtr> NewStdout(const CoreConfig& c);
Result<DestPtr> NewStderr(const CoreConfig& c);
Result<DestPtr> NewFile(const CoreConfig& c);
Result<DestPtr> NewSyslog(const CoreConfig& c);
Result<DestPtr> NewUDP(const CoreConfig& c);
Result<DestPtr> NewHTTP(const CoreConfig& c);

// A destination on the process-wide queue of standard output (1) or standard error (2).
Result<DestPtr> NewStream(int fd);
// Waits until the process-wide stream queue (1 = stdout, 2 = stderr) is drained.
void FlushStream(int fd);

// Resolves "host:port" ("[v6]:port" for IPv6) and connects a socket of `socktype`
// (SOCK_DGRAM or SOCK_STREAM) to the first address that answers; a stream connect gives up
// after `timeout`. The socket is close-on-exec and blocking.
Result<Fd> Dial(std::string_view hostport, int socktype, std::chrono::milliseconds timeout);

// A line as the queued writers put it out: followed by a line feed.
inline std::string WithLineFeed(std::string_view line) {
    std::string l;
    l.reserve(line.size() + 1);
    l += line;
    l += '\n';
    return l;
}

// Writes all of `data` to `fd`, retrying after interruptions; errors are dropped.
void WriteAll(int fd, std::string_view data);
// Writes `parts` to `fd` in order with as few writev calls as the kernel allows, retrying
// after interruptions and short writes; a part the kernel refuses is dropped and the next
// one tried, as a write of each on its own would.
void WriteAllV(int fd, std::span<const std::string_view> parts);

// Where the local syslog service listens ("/dev/log"); tests point it elsewhere.
void SetLocalSyslogPath(std::string path);

// Time limits of HTTP requests: connecting, then handshake, request and response head
// (5 s and 10 s); tests shorten them.
void SetHTTPTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request);

// An extra CA file that HTTPS destinations built afterwards trust besides the system store
// (tests); empty for none.
void SetHTTPExtraCAFile(std::string path);

} // namespace kiv::logger::protocols
