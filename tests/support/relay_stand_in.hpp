// A stand-in relay for the relay client's tests: a loopback WebSocket server (plain or TLS) on its
// own event loop that answers the upgrade as told, records every frame the client sends and
// sends whatever bytes a test hands it.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "front/ws_codec.hpp"
#include "tls_identity.hpp"

namespace kivtest::relay {

using namespace kiv::front;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Hands values from the event loop's thread to the test's thread; the mutex guards each access to
// the deque.
template <class T> class Queue {
public:
    void push(T v) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    std::optional<T> pop(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        // The predicate is tested before waiting and after each wakeup, so an item pushed earlier
        // is taken at once and a spurious wakeup is ignored. Nothing within the limit gives
        // nullopt.
        if (!cv_.wait_for(lk, limit, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
};

// A frame as the relay sends it: unmasked, final or not.
inline std::string relayFrame(uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string f = wsFrame(opcode, payload);
    // Clears the FIN bit, the top bit of the first byte: a binary frame's 0x82 becomes 0x02.
    if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
    return f;
}

// One upgraded connection as the stand-in sees it.
class Peer {
public:
    std::string request; // the client's upgrade request head
    Queue<Frame> frames; // every frame the client sent, in order
    // Both functions are set before the peer is published. They capture the StandIn by raw
    // pointer, so send and close may only be called while it is alive.
    std::function<void(std::string)> writer;
    std::function<void()> closer;
    std::mutex mu;
    std::condition_variable cv;
    bool gone = false; // the client's side ended

    void send(std::string bytes) { writer(std::move(bytes)); }
    void close() { closer(); }
    bool waitGone(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return gone; });
    }
    // The next frame of a message (pings and pongs skipped).
    std::optional<Frame> nextData(std::chrono::milliseconds limit = 10s) {
        // The limit applies to each pop, so every skipped frame starts the wait afresh. Close and
        // continuation frames are skipped too.
        for (;;) {
            auto f = frames.pop(limit);
            if (!f || f->opcode == kWSBinary || f->opcode == kWSText) return f;
        }
    }
    std::string header(std::string_view name) const {
        // The leading line break ties the match to the start of a header line and rules out the
        // request line. The match is case-sensitive and needs exactly one space after the colon;
        // an absent header gives an empty string.
        const std::string needle = "\r\n" + std::string(name) + ": ";
        const auto at = request.find(needle);
        if (at == std::string::npos) return {};
        const auto from = at + needle.size();
        return request.substr(from, request.find("\r\n", from) - from);
    }
};

using PeerPtr = std::shared_ptr<Peer>;

// The upgrade answer for the client's key (the head, ended by the empty line).
using Answer = std::function<std::string(const std::string& key)>;

// The accept value RFC 6455 asks of the relay for the client's key.
inline std::string acceptFor(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20-byte digest encodes to 4 * (22 / 3) = 28 characters, and EVP_EncodeBlock also writes
    // a terminating zero, hence 29 bytes. The returned 28 then trims that zero off.
    std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string goodAnswer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptFor(key) + "\r\n\r\n";
}

// A single thread runs io_, so the coroutines and posted handlers never overlap and the write
// queues need no lock. Tests reach that thread through posted work, the locked queues and the
// atomic counter.
class StandIn {
    // First, so that it outlives every socket the peers below still hold.
    boost::asio::io_context io_;

public:
    // With `cert`, the stand-in speaks TLS with that identity.
    explicit StandIn(Answer answer = goodAnswer, const kivtest::Identity* cert = nullptr)
        : answer_(std::move(answer)) {
        acc_.open(tcp::v4());
        acc_.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system choose a free port, which is read back once the socket is bound.
        acc_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acc_.listen();
        port = acc_.local_endpoint().port();
        if (cert) {
            tls_.emplace(ssl::context::tls_server);
            // OpenSSL takes its own references to the certificate and key, so the identity need
            // not outlive the constructor.
            SSL_CTX_use_certificate(tls_->native_handle(), cert->cert.get());
            SSL_CTX_use_PrivateKey(tls_->native_handle(), cert->key.get());
        }
        // Spawned before the thread starts, because run() returns at once when the context has no
        // work.
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        th_ = std::thread([this] { io_.run(); });
    }
    ~StandIn() {
        // Stopping makes run() return even with reads pending; the join must finish before the
        // members that thread uses are destroyed.
        io_.stop();
        th_.join();
    }

    uint16_t port = 0;
    Queue<PeerPtr> peers;        // connections that finished the upgrade
    std::atomic<int> accepts{0}; // TCP connections taken

    PeerPtr nextPeer(std::chrono::milliseconds limit = 10s) {
        auto p = peers.pop(limit);
        return p ? *p : nullptr;
    }

private:
    // Each connection gets its own coroutine, so a client stuck in its handshake does not hold up
    // the next accept.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepts;
            if (tls_) {
                auto st = std::make_shared<ssl::stream<tcp::socket>>(std::move(s), *tls_);
                asio::co_spawn(io_, serveTLS(st), asio::detached);
            } else {
                auto st = std::make_shared<tcp::socket>(std::move(s));
                asio::co_spawn(io_, serve(st, st), asio::detached);
            }
        }
    }

    asio::awaitable<void> serveTLS(std::shared_ptr<ssl::stream<tcp::socket>> st) {
        auto [ec] = co_await st->async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
        // A failed handshake leaves the connection counted in accepts but never adds it to peers.
        if (ec) co_return;
        // The aliasing pointer refers to the inner TCP socket but shares ownership of the whole
        // TLS stream, so closing through it works on the TCP socket directly, with no TLS
        // shutdown.
        co_await serve(st, std::shared_ptr<tcp::socket>(st, &st->next_layer()));
    }

    template <class S>
    asio::awaitable<void> serve(std::shared_ptr<S> st, std::shared_ptr<tcp::socket> sock) {
        std::string buf;
        // The read may run past the empty line. n counts up to and including it, and the bytes
        // after it stay in buf as the start of the first frames.
        auto [ec, n] = co_await asio::async_read_until(*st, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto peer = std::make_shared<Peer>();
        peer->request = buf.substr(0, n);
        buf.erase(0, n);
        const std::string key = peer->header("Sec-WebSocket-Key");
        const std::string head = answer_(key);
        auto out = std::make_shared<std::deque<std::string>>();
        // The function holds only a weak pointer to itself, since a strong one would be a cycle
        // that never frees the stream. The peer's writer and the keep argument of readFrames own
        // it.
        auto writeNext = std::make_shared<std::function<void()>>();
        *writeNext = [st, out, wn = std::weak_ptr<std::function<void()>>(writeNext)] {
            // The buffer does not copy, so the string has to stay at the front of the deque until
            // the write completes.
            asio::async_write(*st, asio::buffer(out->front()),
                              [st, out, wn](boost::system::error_code e, size_t) {
                                  if (e) return;
                                  out->pop_front();
                                  if (auto f = wn.lock(); f && !out->empty()) (*f)();
                              });
        };
        peer->writer = [this, out, writeNext](std::string bytes) {
            asio::post(io_, [out, writeNext, b = std::move(bytes)]() mutable {
                out->push_back(std::move(b));
                // A size of 1 means no write is under way, so this one starts the chain; with 2 or
                // more, the completion handler goes on to the next. After a failed write the front
                // stays in place, so later sends only queue up.
                if (out->size() == 1) (*writeNext)();
            });
        };
        // Closing does not wait for queued writes, so bytes sent just before may be lost.
        peer->closer = [this, sock] {
            asio::post(io_, [sock] {
                boost::system::error_code ignored;
                sock->shutdown(tcp::socket::shutdown_both, ignored);
                sock->close(ignored);
            });
        };
        // The answer is queued before the peer is published, so nothing a test sends can go out
        // ahead of it.
        peer->send(head);
        peers.push(peer);
        co_await readFrames(st, peer, std::move(buf), writeNext);
    }

    // Parses what buf already holds before reading, as frames may have arrived along with the
    // upgrade head. The peer and keep arguments live in the coroutine, so writing still works if
    // the test drops its PeerPtr.
    template <class S>
    asio::awaitable<void> readFrames(std::shared_ptr<S> st, PeerPtr peer, std::string buf,
                                     std::shared_ptr<std::function<void()>> keep) {
        std::string chunk(65536, '\0');
        for (;;) {
            for (;;) {
                WSParse p = parseWSFrame(buf);
                if (!p.complete) break;
                // The mask bit is read from the raw second byte, so the frame must be built before
                // its bytes are erased.
                Frame f{p.frame.fin, p.frame.opcode,
                        (static_cast<unsigned char>(buf[1]) & 0x80) != 0,
                        std::move(p.frame.payload)};
                buf.erase(0, p.used);
                peer->frames.push(std::move(f));
            }
            auto [ec, n] = co_await st->async_read_some(asio::buffer(chunk),
                                                        asio::as_tuple(asio::use_awaitable));
            // The client's end of stream, a reset and the peer's own close() all end here, and
            // each one sets gone.
            if (ec) break;
            buf.append(chunk.data(), n);
        }
        {
            // Set under the lock so that waitGone cannot miss the change between testing the flag
            // and going to sleep.
            std::lock_guard lk(peer->mu);
            peer->gone = true;
        }
        peer->cv.notify_all();
        (void)keep;
    }

    Answer answer_;
    tcp::acceptor acc_{io_};
    std::optional<ssl::context> tls_;
    std::thread th_;
};

} // namespace kivtest::relay
