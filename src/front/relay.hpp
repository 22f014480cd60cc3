// Internals of the relay client that its tests and fuzz targets reach: the wire pieces that
// need no socket (client frames, the frame and message reader, the upgrade answer reader,
// the endpoint a URL names, the back-off), the inbound sink and the replaceable settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "text/result.hpp"

namespace kiv::front {

// The most one relay message (header, separator, payload) may hold, in both directions.
inline constexpr std::size_t kRelayMaxMessage = 8388608;
// Bounds of the relay's upgrade answer: one line, and the whole head.
inline constexpr std::size_t kRelayMaxUpgradeLine = 8192;
inline constexpr std::size_t kRelayMaxUpgradeHead = 65536;

// ---- the endpoint ----

struct RelayEndpoint {
    bool tls = false;
    std::string host;       // without IPv6 brackets
    std::string port;       // the URL's, else 443 with TLS and 80 without
    std::string hostHeader; // the authority as the Host header carries it
    std::string target;     // path and query, "/" for an empty path
    std::string shown;      // the URL without credentials, query or fragment
    bool loopback = false;  // host is a loopback address or "localhost"
};

// "ws" and "http" connect in the clear, "wss" and "https" over TLS; any other scheme, a URL
// that does not parse and one without a host are refused.
Result<RelayEndpoint> parseRelayURL(std::string_view url);
// The warning a token sent to `ep` earns: it travels unencrypted to another host. Empty when
// it is encrypted or stays on this host.
std::string cleartextTokenWarning(const RelayEndpoint& ep);

// ---- frames ----

// One masked final client frame of `opcode` around `payload`, in one buffer.
std::string wsClientFrame(uint8_t opcode, std::string_view payload);

// Takes the relay's frames off a growing buffer and joins fragments into messages.
class RelayFrameReader {
public:
    enum class Kind {
        More,    // no complete frame yet: read and append
        Message, // one whole message in `bytes`
        Ping,    // answer with a pong carrying `bytes`
        Closed,  // the relay closed the session
        Failed,  // the stream breaks the caps; `bytes` says how
    };
    struct Event {
        Kind kind = Kind::More;
        std::string bytes;
    };

    explicit RelayFrameReader(std::string start = {}) : buf_(std::move(start)) {}
    void append(std::string_view bytes);
    // The next event the buffered bytes give. After Closed or Failed the reader is done.
    Event next();
    std::size_t buffered() const { return buf_.size() - head_; }

private:
    std::string buf_;
    std::size_t head_ = 0; // bytes of buf_ already taken
    std::string message_;  // the fragmented message being joined
    bool joining_ = false;
};

// ---- the upgrade ----

// The upgrade request for `target` on `hostHeader` with the client's key and the token.
std::string relayUpgradeRequest(std::string_view hostHeader, std::string_view target,
                                std::string_view key, std::string_view token);

// Reads the relay's answer to the upgrade, bytes as they come, and judges it against the
// key the request carried.
class UpgradeReader {
public:
    enum class State { More, Accepted, Refused };
    explicit UpgradeReader(std::string key);
    // Takes more bytes; once Accepted, leftover() holds the bytes that followed the head.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    const std::string& error() const { return error_; }
    std::string takeLeftover() { return std::move(leftover_); }

private:
    State line(std::string_view l);
    State refuse(std::string e);

    std::string expected_;
    std::string partial_; // the line being read
    std::size_t total_ = 0;
    bool statusSeen_ = false;
    std::optional<std::string> accept_;
    State state_ = State::More;
    std::string error_;
    std::string leftover_;
};

// ---- inbound messages ----

// Where inbound relay messages go: the messaging side in the daemon, a recorder in tests.
struct RelayInbound {
    std::function<void(uint64_t via, std::string_view channel, const boost::json::value& data,
                       std::string_view payload)>
        send;
    std::function<void(uint64_t via, std::string_view origin, std::string_view channel,
                       std::string_view rid, const boost::json::value& data,
                       std::string_view payload)>
        request;
    std::function<void(const boost::json::object& header, std::string_view payload)> reply;
    std::function<void(uint64_t via, std::string_view origin, std::string_view channel,
                       std::string_view sid, const std::optional<boost::json::object>& header)>
        streamOpen;
    std::function<void(uint64_t via, std::string_view sid, std::string_view peer,
                       std::string_view origin, const std::optional<boost::json::object>& header)>
        streamAccept;
    std::function<void(uint64_t via, std::string_view sid, std::string_view origin,
                       std::string_view peer, const boost::json::value& dataType,
                       std::string_view payload)>
        streamData;
    std::function<void(uint64_t via, std::string_view sid, std::string_view origin,
                       std::string_view peer)>
        streamClose;
    std::function<void(uint64_t via)> disconnected;
};

// The messaging side of this process.
RelayInbound MessagingInbound();
// Replaces where inbound messages go (a null member does nothing); tests only.
void SetRelayInbound(RelayInbound sink);

// One inbound message handed to `sink`; a "subscriptions" message goes to `subscriptions`
// with its `channels` value. Malformed messages and unknown types are dropped. Integers in
// the header stay integers.
void dispatchRelayMessage(uint64_t via, std::string_view message, const RelayInbound& sink,
                          const std::function<void(const boost::json::value&)>& subscriptions);

// The names a "subscriptions" `channels` value gives: its string elements when it is a list.
std::vector<std::string> relayChannelNames(const boost::json::value& channels);

// ---- timing ----

// How long to wait before the next session: the back-off doubles after each session shorter
// than `stable`, up to `max`, and starts again from `start` after a stable one.
class RelayBackoff {
public:
    RelayBackoff(std::chrono::nanoseconds start, std::chrono::nanoseconds max,
                 std::chrono::nanoseconds stable)
        : start_(start), max_(max), stable_(stable), cur_(start) {}
    // The base delay after a session that lasted `lasted` (none: it never connected).
    std::chrono::nanoseconds after(std::optional<std::chrono::nanoseconds> lasted);

private:
    std::chrono::nanoseconds start_, max_, stable_, cur_;
};

// Between 0 and half of `d`, from two random bytes (0 when they cannot be had).
std::chrono::nanoseconds relayJitter(std::chrono::nanoseconds d);

// What tests shorten or replace; clients made after a change use it.
struct RelaySettings {
    std::string builtInURL; // the endpoint an empty daemon:kiv_network_url selects
    std::chrono::nanoseconds backoffStart = std::chrono::milliseconds(500);
    std::chrono::nanoseconds backoffMax = std::chrono::seconds(30);
    std::chrono::nanoseconds stable = std::chrono::seconds(20);
    std::chrono::nanoseconds keepAlive = std::chrono::seconds(25);
    std::chrono::nanoseconds readIdle = std::chrono::seconds(70);
    std::chrono::nanoseconds dial = std::chrono::seconds(10);
    std::chrono::nanoseconds tlsHandshake = std::chrono::seconds(15);
    std::chrono::nanoseconds upgradeWrite = std::chrono::seconds(10);
    std::chrono::nanoseconds upgradeRead = std::chrono::seconds(15);
    std::chrono::nanoseconds write = std::chrono::seconds(10);
    // The clock a session's length is measured with.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Told each base delay the run loop picks (before its jitter).
    std::function<void(std::chrono::nanoseconds)> onBackoff;
};
RelaySettings DefaultRelaySettings();
void SetRelaySettings(RelaySettings s);

// The distinct non-empty kiv_network names of the registered workers, in byte order.
std::vector<std::string> kivNetLocalChannels();

} // namespace kiv::front
