/*
 * Runs the socket side of one client connection: it reads the peer's address at construction, can
 * move a TCP socket under TLS, and then reads, writes and closes it. State changes happen on the
 * strand, and calls from other threads are posted there, except writeNowShared, which shares a
 * mutex with close. Each deadline is a timer with a generation number, and its expiry closes the
 * connection, which ends the pending operation with an error. A closing WebSocket frame is counted
 * while it is written, so that an ordinary close waits for it.
 */
#include "front/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

namespace kiv::front {

using asio::as_tuple;
using asio::use_awaitable;

std::string canonicalIP(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

Conn::Conn(Strand strand, tcp::socket s)
    : strand_(std::move(strand)), s_(std::move(s)), read_(strand_), write_(strand_) {
    readAddresses();
}

Conn::Conn(Strand strand, unix_stream::socket s)
    : strand_(std::move(strand)), s_(std::move(s)), read_(strand_), write_(strand_) {
    readAddresses();
}

Conn::~Conn() = default;

// Stored once, so both texts stay available after the socket is closed. If the TCP endpoint cannot
// be read, both stay empty.
void Conn::readAddresses() {
    boost::system::error_code ec;
    if (auto* t = std::get_if<tcp::socket>(&s_)) {
        const auto ep = t->remote_endpoint(ec);
        if (ec) return;
        peerIP_ = canonicalIP(ep.address());
        // Canonical IPv4 text has no colon, so a colon means IPv6, and brackets keep the port
        // apart: "[2001:db8::1]:443".
        const bool v6 = peerIP_.find(':') != std::string::npos;
        remote_ = (v6 ? "[" + peerIP_ + "]" : peerIP_) + ":" + std::to_string(ep.port());
    } else if (auto* u = std::get_if<unix_stream::socket>(&s_)) {
        const auto ep = u->remote_endpoint(ec);
        remote_ = ec || ep.path().empty() ? "@" : ep.path();
    }
}

int Conn::nativeHandle() {
    return std::visit(
        [](auto& s) -> int {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, std::unique_ptr<TLSStream>>)
                return s ? s->lowest_layer().native_handle() : -1;
            else
                return s.native_handle();
        },
        s_);
}

// The handler holds only a weak pointer, so a pending timer does not keep the connection alive.
// `d` is a member of the connection and may be touched only after lock() succeeds. The object must
// be owned by a shared_ptr, or the lock fails and the deadline has no effect.
void Conn::arm(Deadline& d, Clock::time_point t) {
    const uint64_t gen = ++d.gen;
    d.timer.expires_at(t);
    d.timer.async_wait([weak = weak_from_this(), &d, gen](const boost::system::error_code& ec) {
        if (ec) return;
        const auto self = weak.lock();
        // Setting a new expiry cannot recall a handler that is already queued with success. If
        // that one carries gen 4 and the deadline was set again, gen is 5 and the old handler does
        // nothing.
        if (!self || d.gen != gen) return; // replaced or cleared meanwhile
        // Forced, so that a peer that does not read cannot hold the connection open through a
        // closing write.
        self->close(true);
    });
}

void Conn::disarm(Deadline& d) {
    // Cancelling alone would miss a handler already queued, so the generation moves on too.
    ++d.gen;
    d.timer.cancel();
}

void Conn::close(bool force) {
    if (closed_) return;
    // The request is remembered, and finalWrite carries it out when the last closing write ends.
    if (finalWrites_ > 0 && !force) {
        closeAfter_ = true;
        return;
    }
    // Taken before closed_ changes, so writeNowShared either finishes its write on the open
    // descriptor or sees the connection closed.
    std::lock_guard shared(sharedWriteMu_);
    closed_ = true;
    ++read_.gen;
    ++write_.gen;
    read_.timer.cancel();
    write_.timer.cancel();
    boost::system::error_code ignored;
    std::visit(
        [&](auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, std::unique_ptr<TLSStream>>) {
                if (!s) return;
                // Under TLS the TCP socket beneath is shut down directly, without a closing
                // exchange at the TLS level, so close never has to wait for the peer.
                s->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
                s->lowest_layer().close(ignored);
            } else {
                s.shutdown(S::shutdown_both, ignored);
                s.close(ignored);
            }
        },
        s_);
}

asio::awaitable<bool> Conn::handshake(const std::shared_ptr<asio::ssl::context>& ctx,
                                      Clock::time_point deadline) {
    auto* plain = std::get_if<tcp::socket>(&s_);
    if (!plain || closed_) co_return false;
    // The socket is moved out before the variant is reassigned. After the next line `plain` points
    // to nothing usable, and only `tls` may be used.
    auto stream = std::make_unique<TLSStream>(std::move(*plain), *ctx);
    s_ = std::move(stream);
    auto& tls = *std::get<std::unique_ptr<TLSStream>>(s_);
    setReadDeadline(deadline);
    const auto done =
        co_await tls.async_handshake(TLSStream::server, asio::as_tuple(asio::use_awaitable));
    clearReadDeadline();
    // A deadline that passes during the handshake has already closed the connection; close() then
    // returns at once.
    if (std::get<0>(done) || closed_) {
        close();
        co_return false;
    }
    co_return true;
}

// Only the pointer is passed on, so the caller must keep the bytes alive until the write
// completes.
asio::awaitable<bool> Conn::writeAll(std::string_view bytes) {
    std::vector<asio::const_buffer> one{asio::const_buffer(bytes.data(), bytes.size())};
    const bool ok = co_await writeAll(std::move(one));
    co_return ok;
}

asio::awaitable<bool> Conn::writeAll(std::vector<asio::const_buffer> buffers) {
    // Plain sockets first take what they can without a wait: most writes end there, and a
    // completion that needs no wait would still go through the loop's queue.
    auto* t = std::get_if<tcp::socket>(&s_);
    auto* u = std::get_if<unix_stream::socket>(&s_);
    if (t || u) {
        boost::system::error_code ec;
        if (t && !t->non_blocking()) t->non_blocking(true, ec);
        if (u && !u->non_blocking()) u->non_blocking(true, ec);
        if (ec) co_return false;
        auto left = asio::buffer_size(buffers);
        while (left > 0) {
            const size_t n = t ? t->write_some(buffers, ec) : u->write_some(buffers, ec);
            // A full socket is not a failure: n is then 0 and the wait below takes over.
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
                co_return false;
            left -= n;
            if (left == 0) break;
            // Drop what went out.
            size_t skip = n;
            // With buffers of 100 and 50 bytes and n = 120, the first is erased and the second
            // advances by 20, leaving 30. Bytes remain here, so the iterator stops before the end.
            auto it = buffers.begin();
            while (skip > 0 && skip >= it->size())
                skip -= (it++)->size();
            buffers.erase(buffers.begin(), it);
            if (skip > 0) buffers.front() += skip;
            // After a partial write the loop tries again at once, and it waits only when nothing
            // was taken.
            if (n == 0) {
                const auto [wec] =
                    t ? co_await t->async_wait(tcp::socket::wait_write, as_tuple(use_awaitable))
                      : co_await u->async_wait(unix_stream::socket::wait_write,
                                               as_tuple(use_awaitable));
                if (wec || closed_) co_return false;
            }
        }
        co_return true;
    }
    // Under TLS the composed write calls async_write_some on this object until all buffers are
    // out.
    const auto done = co_await asio::async_write(*this, buffers, as_tuple(use_awaitable));
    co_return !std::get<0>(done);
}

// Under TLS the error stays operation_not_supported, because readiness of the TCP socket does not
// tell whether decrypted data can be read.
asio::awaitable<boost::system::error_code> Conn::waitReadable() {
    boost::system::error_code ec = asio::error::operation_not_supported;
    if (auto* t = std::get_if<tcp::socket>(&s_))
        std::tie(ec) = co_await t->async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    else if (auto* u = std::get_if<unix_stream::socket>(&s_))
        std::tie(ec) =
            co_await u->async_wait(unix_stream::socket::wait_read, as_tuple(use_awaitable));
    co_return ec;
}

// `fn` must report through the same `ec`, which is cleared before it runs. It is not called under
// TLS or when the mode is not right, and the result is then 0.
template <class F> size_t Conn::onPlainNow(boost::system::error_code& ec, F&& fn, bool setMode) {
    ec = asio::error::operation_not_supported;
    return std::visit(
        [&](auto& s) -> size_t {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, std::unique_ptr<TLSStream>>) {
                return 0;
            } else {
                ec = {};
                if (!s.non_blocking()) {
                    if (!setMode)
                        ec = asio::error::would_block;
                    else
                        s.non_blocking(true, ec);
                }
                if (ec) return 0;
                return fn(s);
            }
        },
        s_);
}

size_t Conn::readNow(char* buf, size_t n, boost::system::error_code& ec) {
    return onPlainNow(ec, [&](auto& s) { return s.read_some(asio::buffer(buf, n), ec); });
}

size_t Conn::writeNow(std::string_view bytes, boost::system::error_code& ec) {
    return onPlainNow(
        ec, [&](auto& s) { return s.write_some(asio::buffer(bytes.data(), bytes.size()), ec); });
}

size_t Conn::writeNowShared(std::string_view bytes, boost::system::error_code& ec) {
    // Held through the write, so the strand cannot close the descriptor halfway.
    std::lock_guard lk(sharedWriteMu_);
    if (closed_) {
        ec = asio::error::would_block;
        return 0;
    }
    // Another thread may not change the socket's mode under the strand.
    return onPlainNow(
        ec, [&](auto& s) { return s.write_some(asio::buffer(bytes.data(), bytes.size()), ec); },
        false);
}

void Conn::Close() {
    // The shared pointer keeps the connection alive until the posted call runs.
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void Conn::SetReadDeadline(Clock::time_point t) {
    asio::post(strand_, [self = shared_from_this(), t] {
        if (!self->closed_) self->setReadDeadline(t);
    });
}

void Conn::WriteWebSocketClose(std::string_view payload, Clock::time_point deadline) {
    // One unmasked close frame; a Close that comes while it is being written waits for it.
    std::string frame;
    frame += static_cast<char>(0x88);
    // The length fits one byte because the payload is cut to 125: 200 bytes are sent as a length
    // of 125 and the first 125 bytes. The frame is a copy, since the view may be gone when the
    // posted call runs.
    frame += static_cast<char>(std::min<size_t>(payload.size(), 125));
    frame.append(payload.substr(0, 125));
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), deadline]() mutable {
        if (self->closed_) return;
        // Counted before the coroutine starts, so a Close posted right after this call already
        // finds a write in progress.
        ++self->finalWrites_;
        asio::co_spawn(self->strand_, finalWrite(self, std::move(frame), deadline), asio::detached);
    });
}

asio::awaitable<void> Conn::finalWrite(std::shared_ptr<Conn> self, std::string frame,
                                       Clock::time_point deadline) {
    self->setWriteDeadline(deadline);
    (void)co_await self->writeAll(frame);
    self->clearWriteDeadline();
    // With two closing frames under way, only the end of the second closes the connection. The
    // close happens here only if one was asked for in the meantime.
    if (--self->finalWrites_ == 0 && self->closeAfter_) self->close();
}

} // namespace kiv::front
