// The relay protocol's pieces that need no socket.
#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "front/mesh.hpp"
#include "front/relay.hpp"
#include "front/ws.hpp"
#include "front/ws_codec.hpp"
#include "global/ids.hpp"
#include "text/text.hpp"
#include "workers/front.hpp"
#include "workers/registry.hpp"

namespace kiv::front {

namespace json = boost::json;
namespace urls = boost::urls;

// ---- the endpoint ----

namespace {

bool isLoopbackHost(const std::string& host) {
    if (text::ToLower(host) == "localhost") return true;
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
    return a.is_loopback();
}

} // namespace

Result<RelayEndpoint> parseRelayURL(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return Fail("the relay URL does not parse: " + parsed.error().message());
    const urls::url_view u = *parsed;
    const std::string scheme = text::ToLower(u.scheme());
    RelayEndpoint e;
    std::string defaultPort;
    if (scheme == "wss" || scheme == "https") {
        e.tls = true;
        defaultPort = "443";
    } else if (scheme == "ws" || scheme == "http") {
        defaultPort = "80";
    } else {
        return Fail("unsupported relay URL scheme " + text::Quote(u.scheme()) +
                    " (ws, wss, http or https)");
    }
    e.host = u.host_address();
    if (e.host.empty()) return Fail("no host in the relay URL");
    e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : defaultPort;
    // The encoded host keeps the brackets of an IPv6 literal, which the Host header needs, while
    // host_address above drops them for connecting.
    e.hostHeader = u.encoded_host();
    if (e.port != defaultPort) e.hostHeader += ":" + e.port;
    e.target = u.encoded_path();
    if (e.target.empty()) e.target = "/";
    if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
    // The query goes into the target but stays out of the shown form, so whatever it carries does
    // not reach text built from that form.
    e.shown = scheme + "://" + e.hostHeader + std::string(u.encoded_path());
    e.loopback = isLoopbackHost(e.host);
    return e;
}

// ---- frames ----

std::string wsClientFrame(uint8_t opcode, std::string_view payload) {
    // Frames from a client must be masked, so each frame draws a fresh four-byte key, which is
    // sent in clear just before the payload.
    const std::string key = global::RandomBytes(4);
    std::string out;
    // 14 is the longest possible head: 2 fixed bytes, 8 of extended length and 4 of key.
    out.reserve(14 + payload.size());
    wsdetail::appendHead(out, opcode, payload.size(), true);
    out += key;
    const std::size_t at = out.size();
    out += payload;
    // The mask is applied to the copy inside the output, so the caller's payload stays as it was.
    // Payload byte 5, for instance, is combined with key byte 1.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
    return out;
}

void RelayFrameReader::append(std::string_view bytes) {
    // Drop what was taken once it is most of the buffer, so that the buffer holds about one
    // frame and one read.
    if (head_ > 0 && head_ >= buf_.size() / 2) {
        // At this point the unread tail is no longer than the part being dropped, give or take a
        // byte, so the cost of moving it down stays in proportion to the bytes already consumed.
        buf_.erase(0, head_);
        head_ = 0;
    }
    buf_.append(bytes);
}

// Takes frames off the buffer until one yields an event. Call it repeatedly after each append
// until it returns the default event, since one read can hold several frames; fragments and
// ignored opcodes are consumed without returning.
RelayFrameReader::Event RelayFrameReader::next() {
    for (;;) {
        const std::string_view rest = std::string_view(buf_).substr(head_);
        // The announced length is checked before the payload has arrived, so an oversized frame is
        // refused without being buffered. The read position does not move, so a further call fails
        // the same way.
        if (const auto len = wsPeekPayloadLen(rest); len && *len > kRelayMaxMessage)
            return {Kind::Failed, "oversized websocket frame from relay (" + std::to_string(*len) +
                                      " bytes, cap " + std::to_string(kRelayMaxMessage) + ")"};
        WSParse p = parseWSFrame(rest);
        // The partial frame stays in the buffer and is parsed again from its start after the next
        // append.
        if (!p.complete) return {};
        head_ += p.used;
        WSFrame& f = p.frame;
        switch (f.opcode) {
        case kWSClose:
            return {Kind::Closed, "relay closed connection"};
        // A ping may arrive between the fragments of a message. It leaves the joined text alone,
        // so the message goes on afterwards; answering with the payload is up to the caller.
        case kWSPing:
            return {Kind::Ping, std::move(f.payload)};
        case kWSText:
        case kWSBinary:
        case kWSContinuation:
            // A message that fits in one frame is moved out directly and skips the joining buffer.
            if (f.fin && !joining_ && f.opcode != kWSContinuation)
                return {Kind::Message, std::move(f.payload)};
            // The cap on single frames does not bound their sum, so the joined size is checked
            // before each fragment is added.
            if (message_.size() + f.payload.size() > kRelayMaxMessage)
                return {Kind::Failed, "oversized fragmented message from relay"};
            message_ += f.payload;
            joining_ = true;
            if (f.fin) {
                joining_ = false;
                // The exchange leaves the joining buffer empty, ready for the next fragmented
                // message.
                return {Kind::Message, std::exchange(message_, {})};
            }
            continue;
        default: // pongs and the reserved opcodes
            continue;
        }
    }
}

// ---- the upgrade ----

std::string relayUpgradeRequest(std::string_view hostHeader, std::string_view target,
                                std::string_view key, std::string_view token) {
    // The key must be the one given to UpgradeReader, which derives the expected answer from it.
    // The final empty line ends the request head.
    std::string r;
    r.reserve(256 + token.size());
    r.append("GET ").append(target).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(hostHeader).append("\r\n");
    r.append("Upgrade: websocket\r\n");
    r.append("Connection: Upgrade\r\n");
    r.append("Sec-WebSocket-Version: 13\r\n");
    r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    r.append("Authorization: Bearer ").append(token).append("\r\n");
    r.append("\r\n");
    return r;
}

UpgradeReader::UpgradeReader(std::string key) : expected_(wsAcceptKey(key)) {}

UpgradeReader::State UpgradeReader::refuse(std::string e) {
    error_ = std::move(e);
    return state_ = State::Refused;
}

// Cuts the answer into lines, however the reads split them, and hands each complete line on. Once
// the state is Accepted or Refused, further bytes are ignored, so after acceptance the caller must
// send new bytes to the frame reader instead.
UpgradeReader::State UpgradeReader::feed(std::string_view bytes) {
    while (state_ == State::More && !bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // Both limits are tested before anything is stored, so a line that never ends is refused
        // as soon as it passes the cap, not when its newline comes.
        if (partial_.size() + take > kRelayMaxUpgradeLine)
            return refuse("upgrade answer has a line over " + std::to_string(kRelayMaxUpgradeLine) +
                          " bytes");
        if (total_ + take > kRelayMaxUpgradeHead)
            return refuse("upgrade answer over " + std::to_string(kRelayMaxUpgradeHead) + " bytes");
        total_ += take;
        partial_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (lf == std::string_view::npos) break;
        const std::string l = std::exchange(partial_, {});
        // The relay may send its first frames in the same read as the end of the head. Those bytes
        // are kept here, because they belong to the websocket stream and would otherwise be lost.
        if (line(l) == State::Accepted) leftover_.assign(bytes);
    }
    return state_;
}

// The first line must carry status 101; later lines are headers, of which one matters. The empty
// line ends the head and decides the outcome, so a missing or wrong accept value is noticed there.
// If the header is repeated, the last value counts.
UpgradeReader::State UpgradeReader::line(std::string_view l) {
    if (!statusSeen_) {
        statusSeen_ = true;
        if (l.find(" 101 ") == std::string_view::npos)
            return refuse("handshake rejected: " + std::string(text::TrimSpace(l)));
        return state_;
    }
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.remove_suffix(1);
    if (l.empty()) {
        if (!accept_ || *accept_ != expected_) return refuse("bad Sec-WebSocket-Accept");
        return state_ = State::Accepted;
    }
    const std::size_t colon = l.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        text::ToLower(text::TrimSpace(l.substr(0, colon))) == "sec-websocket-accept")
        accept_ = std::string(text::TrimSpace(l.substr(colon + 1)));
    return state_;
}

// ---- inbound messages ----

RelayInbound MessagingInbound() {
    RelayInbound s;
    s.send = ipcInjectSend;
    s.request = ipcInjectRequest;
    s.reply = [](const json::object& header, std::string_view payload) {
        workers::IPCReply(nullptr, header, payload);
    };
    s.streamOpen = ipcInjectStreamOpen;
    s.streamAccept = ipcNetStreamAccept;
    s.streamData = ipcNetStreamData;
    s.streamClose = ipcNetStreamClose;
    s.disconnected = ipcNetCleanupOnDisconnect;
    return s;
}

namespace {

// A missing key and a value that is not a string both give an empty view. The view points into the
// header object and must not outlive it.
std::string_view str(const json::object& h, std::string_view key) {
    const json::value* v = h.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Returns a reference, so a missing key needs a null value that outlives the call; hence the
// static one.
const json::value& any(const json::object& h, std::string_view key) {
    static const json::value null;
    const json::value* v = h.if_contains(key);
    return v ? *v : null;
}

std::optional<json::object> obj(const json::object& h, std::string_view key) {
    const json::value* v = h.if_contains(key);
    if (v && v->is_object()) return v->get_object();
    return std::nullopt;
}

} // namespace

// Splits a message into a JSON header and an optional raw payload at the first 0x03 byte, then
// picks the handler by the header's type. Valid JSON cannot hold that byte unescaped, so it cannot
// cut a valid header short, and the payload may contain it freely. Malformed headers, unknown
// types and unset handlers are dropped silently. The views passed to handlers last only for the
// call.
void dispatchRelayMessage(uint64_t via, std::string_view message, const RelayInbound& sink,
                          const std::function<void(const json::value&)>& subscriptions) {
    const std::size_t cut = message.find('\x03');
    const std::string_view head = message.substr(0, cut);
    const std::string_view payload =
        cut == std::string_view::npos ? std::string_view() : message.substr(cut + 1);
    boost::system::error_code ec;
    // Boost.JSON keeps integral numbers as integers, so a count a child sent arrives as one.
    json::value v = json::parse(head, ec);
    if (ec || !v.is_object()) return;
    const json::object& h = v.get_object();
    const std::string_view type = str(h, "_type");
    if (type == "subscriptions") {
        if (subscriptions) subscriptions(any(h, "channels"));
    } else if (type == "net_send") {
        if (sink.send) sink.send(via, str(h, "channel"), any(h, "data"), payload);
    } else if (type == "net_request") {
        if (sink.request)
            sink.request(via, str(h, "from"), str(h, "channel"), str(h, "rid"), any(h, "data"),
                         payload);
    } else if (type == "net_reply") {
        const std::string_view rid = str(h, "rid");
        // A reply is matched to its request by this id, so one without it, or with a non-string
        // id, is dropped.
        if (!rid.empty() && sink.reply) {
            json::object reply;
            reply["_rid"] = rid;
            reply["data"] = any(h, "data");
            sink.reply(reply, payload);
        }
    } else if (type == "net_stream_open") {
        if (sink.streamOpen)
            sink.streamOpen(via, str(h, "from"), str(h, "channel"), str(h, "sid"),
                            obj(h, "header"));
    } else if (type == "net_stream_accept") {
        if (sink.streamAccept)
            sink.streamAccept(via, str(h, "sid"), str(h, "peer"), str(h, "from"), obj(h, "header"));
    } else if (type == "net_stream_data") {
        if (sink.streamData)
            sink.streamData(via, str(h, "sid"), str(h, "from"), str(h, "peer"), any(h, "dataType"),
                            payload);
    } else if (type == "net_stream_close") {
        if (sink.streamClose) sink.streamClose(via, str(h, "sid"), str(h, "from"), str(h, "peer"));
    }
}

std::string cleartextTokenWarning(const RelayEndpoint& ep) {
    if (ep.tls || ep.loopback) return {};
    return "kiv-network: the relay access token goes to " + ep.hostHeader +
           " unencrypted; use a wss URL";
}

// Anything but an array gives an empty list, including the null passed on when the header has no
// channels; entries that are not strings are skipped.
std::vector<std::string> relayChannelNames(const json::value& channels) {
    std::vector<std::string> out;
    if (!channels.is_array()) return out;
    for (const auto& c : channels.get_array())
        if (c.is_string()) out.emplace_back(c.get_string());
    return out;
}

// ---- timing ----

std::chrono::nanoseconds RelayBackoff::after(std::optional<std::chrono::nanoseconds> lasted) {
    if (lasted && *lasted >= stable_) cur_ = start_;
    const auto d = cur_;
    if (cur_ < max_) cur_ = std::min(cur_ * 2, max_);
    return d;
}

// Gives a random extra between zero and half of the delay. For 10 s, random bytes 0x80 0x00 make
// 32768 of 65535, about 2.5 s. If no random bytes can be had, the result is zero rather than a
// failure.
std::chrono::nanoseconds relayJitter(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return std::chrono::nanoseconds(0);
    std::string b;
    try {
        b = global::RandomBytes(2);
    } catch (const std::exception&) {
        return std::chrono::nanoseconds(0);
    }
    // The casts to unsigned char keep bytes from 0x80 up from turning negative before the shift.
    const unsigned v = (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
    const double r = static_cast<double>(v) / 65535.0;
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * r * 0.5));
}

std::vector<std::string> kivNetLocalChannels() {
    std::vector<std::string> names;
    {
        // The registry lock covers just the collection of names; sorting works on the local copy
        // after it is released.
        std::lock_guard lk(workers::registryMutex);
        for (const auto& w : workers::workerRegistry) {
            const auto cfg = w->Settings();
            if (!cfg->KIVNetwork.empty()) names.push_back(cfg->KIVNetwork);
        }
    }
    // Sorting brings equal names together, which unique needs to remove duplicates when several
    // workers share a channel.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace kiv::front
