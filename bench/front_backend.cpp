// The backend of the listener benchmarks, one program for both sides of each comparison.
//   front_backend PORT        a kiv child: echoes the data of its raw TCP sessions, answers
//                             each "http" session with the bench reply and echoes each "ws"
//                             message (connector frames on stdin and stdout); it also serves
//                             plain TCP echo on PORT (0: none), for nginx's stream proxy
//   front_backend serve PORT  an HTTP/1.1 and WebSocket server on PORT for nginx's http proxy:
//                             the same reply (keep-alive), the same echo, on one thread as a
//                             child has one
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

// What every request gets, from either side.
constexpr std::string_view kReplyBody = "Hello from the bench backend\n";
constexpr std::string_view kReplyType = "text/plain";

// Loops because a write may take only part of the bytes. Any result of zero or less ends it with
// false. Both callers use it on descriptors they leave in the mode they got them; the epoll server
// has its own loop, which keeps unsent bytes.
bool writeFull(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A plain text search, not a JSON parser: it needs "key":" with no space around the colon, finds
// string values only, and ends the value at the next quote without undoing escapes. A missing key
// and an empty value both give an empty string.
std::string field(std::string_view json, std::string_view key) {
    const std::string pat = "\"" + std::string(key) + "\":\"";
    const size_t at = json.find(pat);
    if (at == std::string_view::npos) return {};
    const size_t from = at + pat.size();
    const size_t end = json.find('"', from);
    return end == std::string_view::npos ? std::string()
                                         : std::string(json.substr(from, end - from));
}

// Returns a descriptor that is already listening, on loopback only. A failed bind or listen ends
// the whole process with status 2, so callers don't check the result.
int listenOn(uint16_t port) {
    const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 4096) != 0)
        std::exit(2);
    return ln;
}

// Never returns, so it needs a thread of its own beside the child's loop. Each connection gets a
// detached thread with blocking reads and writes, which holds its own copy of the descriptor and
// closes it.
void plainEcho(uint16_t port) {
    const int ln = listenOn(port);
    for (;;) {
        const int c = ::accept(ln, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0 || !writeFull(c, buf, static_cast<size_t>(n))) break;
            }
            ::close(c);
        }).detach();
    }
}

// The length here counts the 0x03 separator, unlike the frames that child() reads. A 10-byte
// header with 3 bytes of data gives 14, sent high byte first as 0, 0, 0, 14, and the whole frame
// takes 19 bytes.
void appendFrame(std::string& out, std::string_view header, std::string_view data) {
    const auto len = static_cast<uint32_t>(header.size() + 1 + data.size());
    out += '\x05';
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((len >> (8 * i)) & 0xff);
    out += header;
    out += '\x03';
    out += data;
}

// ---- the kiv child ----

int child() {
    // Frames are taken from large reads and the replies to one read go out in one write, as a
    // connector library would do it; the daemon, not this child, is what is measured.
    std::unordered_map<std::string, char> protocols; // session id to 'h' (http) or 'w' (ws)
    // `in` outlives a single read because a frame may be split between reads; `used` counts the
    // bytes at its front that are already handled.
    std::string in, out;
    size_t used = 0;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t r = ::read(0, chunk, sizeof chunk);
        if (r <= 0) return 0;
        // Handled bytes are dropped here, once per read. Erasing inside the frame loop would move
        // the buffer under the `header` and `data` views and shift the remaining bytes for each
        // frame.
        in.erase(0, used);
        used = 0;
        in.append(chunk, static_cast<size_t>(r));
        out.clear();
        while (in.size() - used >= 5) {
            const char* head = in.data() + used;
            uint32_t n = 0;
            for (int i = 1; i <= 4; ++i)
                n = (n << 8) | static_cast<unsigned char>(head[i]);
            // An incomplete frame stays in `in` until a later read brings the rest. With n = 50
            // the frame takes 5 + 50 + 1 = 56 bytes.
            if (in.size() - used < 5 + size_t{n} + 1) break; // the 0x03 is not counted
            const std::string_view body(head + 5, size_t{n} + 1);
            used += 5 + size_t{n} + 1;
            // The first 0x03 is the separator, so the data may itself contain that byte.
            const size_t end = body.find('\x03');
            const std::string_view header = body.substr(0, end);
            const std::string_view data = body.substr(end + 1);
            const std::string type = field(header, "_type");
            const std::string id = field(header, "_sessionId");
            if (type == "connect") {
                // Only "http" and "ws" sessions are stored. Any other protocol is left out of the
                // map and falls to the raw echo below. Connecting gets no reply.
                const std::string protocol = field(header, "protocol");
                if (protocol == "http" || protocol == "ws") protocols[id] = protocol[0];
                continue;
            }
            // Whatever the event is, it removes the session's entry and gets no reply.
            if (type == "event") {
                protocols.erase(id);
                continue;
            }
            if (type != "data") continue;
            const auto it = protocols.find(id);
            // An id with no entry counts as 't', the raw case, whose data goes back unchanged.
            const char protocol = it == protocols.end() ? 't' : it->second;
            // One data frame counts as one request: the reply is sent without looking at the data.
            if (protocol == 'h') {
                appendFrame(out,
                            "{\"_command\":\"write\",\"_session\":\"" + id +
                                "\",\"_headers\":{\"Content-Type\":\"" + std::string(kReplyType) +
                                "\"}}",
                            kReplyBody);
            } else if (protocol == 'w') {
                // The message's dataType is copied into the answer, so the echo is labelled with
                // the same type as the message.
                appendFrame(out,
                            "{\"_command\":\"write\",\"_session\":\"" + id + "\",\"dataType\":\"" +
                                field(header, "dataType") + "\"}",
                            data);
            } else {
                appendFrame(out, "{\"_command\":\"write\",\"_session\":\"" + id + "\"}", data);
            }
        }
        // `out` is empty when the read completed no frame that needs an answer, and then nothing
        // is written.
        if (!out.empty() && !writeFull(1, out.data(), out.size())) return 1;
    }
}

// ---- the HTTP and WebSocket server ----

bool hasToken(std::string_view head, std::string_view name, std::string_view value) {
    // The copy makes the match ignore case, so `name` and `value` must be passed in lower case.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break ties the name to the start of a header line, so it can't match inside
    // another header's name or value.
    const std::string pat = "\r\n" + std::string(name) + ":";
    const size_t at = lower.find(pat);
    if (at == std::string::npos) return false;
    const size_t eol = lower.find("\r\n", at + pat.size());
    // Looks for the value anywhere in the line, so "connection: keep-alive, close" contains
    // "close".
    return lower.substr(at + pat.size(), eol - at - pat.size()).find(value) != std::string::npos;
}

// The position is found in a lower-case copy but the value is cut from the original, since the
// WebSocket key is case-sensitive. Lowering changes no lengths, so offsets fit both.
std::string headerValue(std::string_view head, std::string_view lowerName) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string pat = "\r\n" + std::string(lowerName) + ":";
    const size_t at = lower.find(pat);
    if (at == std::string::npos) return {};
    size_t from = at + pat.size();
    const size_t eol = head.find("\r\n", from);
    while (from < eol && head[from] == ' ')
        ++from;
    std::string v(head.substr(from, eol - from));
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    return v;
}

// The WebSocket handshake answer: SHA-1 of the key and the protocol's fixed GUID, in base64. The
// 20-byte digest becomes 28 characters, and the returned count leaves out the terminating zero.
std::string acceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Builds a single final frame without a mask, as a server sends it. Sizes below 126 fit in the
// second byte; 300 becomes 126 followed by the bytes 1 and 44; above 65535 the marker is 127 with
// eight length bytes.
std::string wsFrame(uint8_t opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff);
    }
    f += payload;
    return f;
}

// The state of one connection. `peers` in serve() owns it, while epoll holds a plain pointer to
// it, so it must stay at one address until its descriptor is closed.
struct Peer {
    int fd;
    std::string in, out;
    bool ws = false;
    // Set once the last answer is queued: parsing stops, and serve() closes the connection when
    // `out` is empty.
    bool closeAfter = false;
    // Whether EPOLLOUT is currently registered, so that epoll_ctl is called only on a change.
    bool wantOut = false;
};

// Takes whole requests (or frames) off the front of `p.in` and appends their answers.
void answer(Peer& p) {
    // `at` is the end of the last complete request or frame. What lies behind it is kept for the
    // next call.
    size_t at = 0;
    while (!p.closeAfter) {
        const std::string_view rest = std::string_view(p.in).substr(at);
        if (!p.ws) {
            const size_t end = rest.find("\r\n\r\n");
            if (end == std::string_view::npos) break;
            // Keeps the line break of the last header, which the header lookups need to find its
            // end.
            const std::string_view head = rest.substr(0, end + 2);
            // A missing or unreadable length gives 0, and a negative one is raised to 0 below.
            // With `end` at 100 and a length of 20, the request is complete at 124 bytes.
            const long length = std::atol(headerValue(head, "content-length").c_str());
            if (rest.size() < end + 4 + static_cast<size_t>(std::max(length, 0L))) break;
            at += end + 4 + static_cast<size_t>(std::max(length, 0L));
            if (hasToken(head, "upgrade", "websocket")) {
                p.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         acceptKey(headerValue(head, "sec-websocket-key")) + "\r\n\r\n";
                // Bytes already received behind the upgrade request are parsed as frames from the
                // next turn of this same loop.
                p.ws = true;
                continue;
            }
            const bool close = hasToken(head, "connection", "close");
            p.out += "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kReplyType) +
                     "\r\nContent-Length: " + std::to_string(kReplyBody.size()) + "\r\n" +
                     (close ? "Connection: close\r\n" : "") + "\r\n" + std::string(kReplyBody);
            p.closeAfter = close;
            continue;
        }
        if (rest.size() < 2) break;
        const auto* u = reinterpret_cast<const unsigned char*>(rest.data());
        uint64_t len = u[1] & 0x7f;
        size_t pos = 2;
        if (len == 126) {
            if (rest.size() < 4) break;
            len = (uint64_t{u[2]} << 8) | u[3];
            pos = 4;
        } else if (len == 127) {
            if (rest.size() < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | u[2 + i];
            pos = 10;
        }
        const bool masked = (u[1] & 0x80) != 0;
        // The four mask bytes sit between the length and the payload. A masked 300-byte frame has
        // them at 4, its payload at 8, and is complete at 308 bytes.
        const size_t keyAt = pos;
        if (masked) pos += 4;
        if (rest.size() < pos + len) break;
        std::string payload(rest.substr(pos, len));
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ rest[keyAt + i % 4]);
        at += pos + len;
        const uint8_t op = u[0] & 0x0f;
        // Text and binary go back under their own opcode, and a ping (9) is answered by a pong
        // (10) with the same payload. Other opcodes are consumed without an answer, except close.
        if (op == 1 || op == 2) p.out += wsFrame(op, payload);
        if (op == 9) p.out += wsFrame(10, payload);
        if (op == 8) {
            p.out += wsFrame(8, payload);
            p.closeAfter = true;
        }
    }
    p.in.erase(0, at);
}

int serve(uint16_t port) {
    const int ln = listenOn(port);
    ::fcntl(ln, F_SETFL, ::fcntl(ln, F_GETFL) | O_NONBLOCK); // accepts until none is left
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the listener; every other registration carries its Peer.
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ln, &ev);
    // The unique_ptr keeps each Peer in place when the map rehashes, so the pointers held by epoll
    // stay valid.
    std::unordered_map<int, std::unique_ptr<Peer>> peers;
    epoll_event ready[256];
    char buf[65536];
    for (;;) {
        const int n = ::epoll_wait(ep, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            if (!ready[i].data.ptr) {
                for (;;) {
                    const int c = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    const int on = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    auto p = std::make_unique<Peer>();
                    p->fd = c;
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.ptr = p.get();
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    peers.emplace(c, std::move(p));
                }
                continue;
            }
            Peer& p = *static_cast<Peer*>(ready[i].data.ptr);
            bool dead = false;
            // Hang-ups and errors go through read() too, which takes any data still waiting before
            // it reports the end.
            if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t r = ::read(p.fd, buf, sizeof buf);
                    if (r > 0) {
                        p.in.append(buf, static_cast<size_t>(r));
                        // A short read means the socket is drained for now. Epoll is
                        // level-triggered here, so bytes that arrive later are reported again.
                        if (static_cast<size_t>(r) < sizeof buf) break;
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) dead = true;
                    break;
                }
                // Runs even when `dead` is set, so requests that came just before the end of input
                // still get an attempt at an answer.
                answer(p);
            }
            while (!p.out.empty()) {
                const ssize_t w = ::write(p.fd, p.out.data(), p.out.size());
                if (w > 0) {
                    p.out.erase(0, static_cast<size_t>(w));
                    continue;
                }
                // The socket's send buffer is full: the rest stays in `out` until EPOLLOUT reports
                // room.
                if (w < 0 && errno == EAGAIN) break;
                dead = true;
                break;
            }
            if (p.out.empty() && p.closeAfter) dead = true;
            if (dead) {
                ::close(p.fd);
                // Destroys the Peer, so `p` must not be used afterwards. Closing the descriptor
                // has already taken it out of the epoll set, and one wait reports a descriptor
                // once, so no later entry in `ready` points to it.
                peers.erase(p.fd);
                continue;
            }
            // EPOLLOUT is requested only while output is pending. A socket with room is always
            // writable, so leaving it on would wake the loop without end.
            const bool wantOut = !p.out.empty();
            if (wantOut != p.wantOut) {
                p.wantOut = wantOut;
                epoll_event e{};
                e.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
                e.data.ptr = &p;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &e);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "serve")
        return serve(static_cast<uint16_t>(std::atoi(argv[2])));
    if (argc < 2) return 2;
    // 0, or text that is not a number, starts no echo listener. The thread is detached and ends
    // with the process when child() returns at the end of stdin.
    if (const int port = std::atoi(argv[1]); port > 0)
        std::thread(plainEcho, static_cast<uint16_t>(port)).detach();
    return child();
}
