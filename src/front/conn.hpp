// One accepted client connection of a stream listener: a plain TCP or unix socket, or TCP
// under TLS, on its own strand. Every operation on the socket runs on that strand; what other
// threads ask of it (supervision closing a session) is posted there. Internal to the front.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "workers/front.hpp"

namespace kiv::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using TLSStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

class Conn final : public workers::SessionConn, public std::enable_shared_from_this<Conn> {
public:
    using executor_type = Strand;

    // The socket must live on `strand`.
    Conn(Strand strand, tcp::socket s);
    Conn(Strand strand, unix_stream::socket s);
    ~Conn() override;

    executor_type get_executor() const { return strand_; }

    // AsyncReadStream and AsyncWriteStream, so the asio and beast algorithms run on it.
    template <class Buffers, class Token> auto async_read_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& bufs) {
                std::visit([&](auto& s) { layer(s).async_read_some(bufs, std::move(handler)); },
                           s_);
            },
            token, b);
    }
    template <class Buffers, class Token> auto async_write_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& bufs) {
                std::visit([&](auto& s) { layer(s).async_write_some(bufs, std::move(handler)); },
                           s_);
            },
            token, b);
    }

    // Puts the TCP connection under TLS and runs the server handshake until `deadline`;
    // false when it failed or timed out (the connection is then closed).
    asio::awaitable<bool> handshake(const std::shared_ptr<asio::ssl::context>& ctx,
                                    Clock::time_point deadline);

    // Writes all of `bytes`; false on failure. A plain socket is written at once as far as it
    // takes, and waited on only when full.
    asio::awaitable<bool> writeAll(std::string_view bytes);
    asio::awaitable<bool> writeAll(std::vector<asio::const_buffer> buffers);

    // A plain socket (no TLS) can be read in two steps, so that no buffer is held while the
    // connection is idle: wait until it is readable, then read what it holds without waiting.
    // waitReadable's error is that of the wait (the connection closed meanwhile, ...).
    asio::awaitable<boost::system::error_code> waitReadable();
    // Up to `n` bytes the socket holds now; 0 with asio::error::would_block when it holds
    // none, 0 with eof at the end of the stream.
    size_t readNow(char* buf, size_t n, boost::system::error_code& ec);
    // As much of `bytes` as a plain socket takes now; would_block when it takes none,
    // operation_not_supported under TLS.
    size_t writeNow(std::string_view bytes, boost::system::error_code& ec);

    // Deadlines: when one passes, the connection is closed, so the operation waiting on it
    // ends with an error. Setting replaces, clearing removes. On the strand only.
    void setReadDeadline(Clock::time_point t) { arm(read_, t); }
    void clearReadDeadline() { disarm(read_); }
    void setWriteDeadline(Clock::time_point t) { arm(write_, t); }
    void clearWriteDeadline() { disarm(write_); }

    // As writeNow, from another thread, for a writer whose strand writes nothing meanwhile.
    // The strand's close waits for it, so the descriptor is never someone else's by then;
    // would_block under TLS, once closed, or before the strand made the socket non-blocking.
    size_t writeNowShared(std::string_view bytes, boost::system::error_code& ec);

    // Closes the socket (once); on the strand only. A closing write of the server (a
    // WebSocket close frame) is let finish first unless `force`.
    void close(bool force = false);
    bool closed() const { return closed_; }

    bool isTLS() const { return std::holds_alternative<std::unique_ptr<TLSStream>>(s_); }
    bool isUnix() const { return std::holds_alternative<unix_stream::socket>(s_); }
    // The descriptor beneath any TLS layer.
    int nativeHandle();

    // The peer's IP for a TCP connection (an IPv4-mapped address in dotted form), else
    // empty; and the peer's address as text: "ip:port" ("[ip]:port" for IPv6) for TCP, the
    // socket's remote name (or "@" when it has none) for unix.
    const std::string& peerIP() const { return peerIP_; }
    const std::string& remoteText() const { return remote_; }

    // ---- SessionConn: called from any thread; posted to the strand ----
    void Close() override;
    void SetReadDeadline(Clock::time_point t) override;
    void WriteWebSocketClose(std::string_view payload, Clock::time_point deadline) override;

private:
    struct Deadline {
        explicit Deadline(const Strand& s) : timer(s) {}
        asio::steady_timer timer;
        uint64_t gen = 0;
    };
    template <class S> static S& layer(S& s) { return s; }
    static TLSStream& layer(std::unique_ptr<TLSStream>& s) { return *s; }
    static asio::awaitable<void> finalWrite(std::shared_ptr<Conn> self, std::string frame,
                                            Clock::time_point deadline);
    void arm(Deadline& d, Clock::time_point t);
    void disarm(Deadline& d);
    void readAddresses();
    // `fn(socket)` on a plain socket put in non-blocking mode; operation_not_supported under
    // TLS.
    // Runs `fn` on a plain socket in non-blocking mode (set here when `setMode`).
    template <class F>
    size_t onPlainNow(boost::system::error_code& ec, F&& fn, bool setMode = true);

    Strand strand_;
    std::variant<tcp::socket, unix_stream::socket, std::unique_ptr<TLSStream>> s_;
    Deadline read_, write_;
    bool closed_ = false;
    std::mutex sharedWriteMu_; // over writeNowShared and the socket's close
    int finalWrites_ = 0;      // server-side closing writes still going
    bool closeAfter_ = false;  // a Close came while one was going
    std::string peerIP_;
    std::string remote_;
};

using ConnPtr = std::shared_ptr<Conn>;

// An address in the canonical text form: IPv4 dotted (also for an IPv4-mapped IPv6
// address), IPv6 compressed.
std::string canonicalIP(const asio::ip::address& a);

} // namespace kiv::front
