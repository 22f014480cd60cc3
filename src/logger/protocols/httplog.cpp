// HTTP(S) destination: each line is the "text/plain" body of one POST request. One
// connection per request; the response head is read and the rest discarded. Connecting
// gives up after 5 seconds and the whole exchange after 10 more, so a receiver that never
// answers only holds up this destination's own writer and queue. TLS peers are verified
// against the system's CA store and the URL's host name (SNI set for names).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"
#include "sync/immortal.hpp"
#include "tlsclient/http_target.hpp"
#include "tlsclient/tlsclient.hpp"

namespace kiv::logger::protocols {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::atomic<std::chrono::milliseconds> connectTimeout{std::chrono::seconds(5)};
std::atomic<std::chrono::milliseconds> requestTimeout{std::chrono::seconds(10)};

tlsclient::ExtraCA& extraCA() {
    static auto& ca = sync::Immortal<tlsclient::ExtraCA>();
    return ca;
}
constexpr auto kCloseGrace = std::chrono::milliseconds(2000);

using Target = tlsclient::HTTPTarget;

// The caller has checked the scheme, so a host is all the target can lack. Credentials in the
// URL are not sent.
Result<Target> parseTarget(const std::string& dest) {
    auto u = boost::urls::parse_uri(dest);
    if (!u) return Fail("httplog: invalid destination " + dest + ": " + u.error().message());
    auto t = tlsclient::TargetOf(*u);
    if (!t) return Fail("httplog: invalid destination " + dest + ": no host");
    return t;
}

// Sends requests from the job draining the destination's queue, on an io_context of its own.
class Sender {
public:
    explicit Sender(Target t)
        : target_(std::move(t)),
          tls_(target_.tls ? tlsclient::Context(extraCA().Get())
                           : asio::ssl::context(asio::ssl::context::tls_client)) {}

    void Post(std::string body) {
        if (aborted_) return;
        ioc_.restart();
        asio::co_spawn(ioc_, exchange(std::move(body)), asio::detached);
        if (aborted_) return; // an Abort that came before restart() must still count
        ioc_.run();
    }

    // From another thread: ends the request in flight; nothing more is sent.
    void Abort() {
        aborted_ = true;
        ioc_.stop();
    }

private:
    template <class Stream> asio::awaitable<void> request(Stream& s, std::string body) {
        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        http::request<http::string_body> req{http::verb::post, target_.path, 11};
        req.set(http::field::host, target_.hostHeader);
        req.set(http::field::content_type, "text/plain");
        req.keep_alive(false);
        req.body() = std::move(body);
        req.prepare_payload();
        // In a coroutine the check takes each co_await after the move for a read of the by-value
        // parameter `body`; nothing reads it again.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        co_await http::async_write(s, req, tok);
        if (ec) co_return;
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> res;
        co_await http::async_read_header(s, buf, res, tok);
    }

    asio::awaitable<void> exchange(std::string body) {
        auto ex = co_await asio::this_coro::executor;
        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        tcp::resolver resolver(ex);
        auto addrs = co_await resolver.async_resolve(target_.host, target_.port, tok);
        if (ec) co_return;
        beast::tcp_stream stream(ex);
        stream.expires_after(connectTimeout.load());
        co_await stream.async_connect(addrs, tok);
        if (ec) co_return;
        // One deadline for the TLS handshake, the request and the response head.
        stream.expires_after(requestTimeout.load());
        if (!target_.tls) {
            co_await request(stream, std::move(body));
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> s(std::move(stream), tls_);
        if (!tlsclient::NamePeer(s.native_handle(), target_.host)) co_return;
        co_await s.async_handshake(asio::ssl::stream_base::client, tok);
        if (ec) co_return;
        co_await request(s, std::move(body));
    }

    Target target_;
    asio::ssl::context tls_;
    asio::io_context ioc_;
    std::atomic<bool> aborted_{false};
};

class HTTPDest : public Destination {
public:
    HTTPDest(std::shared_ptr<Sender> sender, std::shared_ptr<QueuedWriter<std::string>> q,
             bool dropIfBusy)
        : sender_(std::move(sender)), queue_(std::move(q)), dropIfBusy_(dropIfBusy) {}

    Result<void> Write(std::string_view line, bool, bool) override {
        if (!queue_) return Fail("httplog: not initialised");
        queue_->Put(WithLineFeed(line), dropIfBusy_);
        return Ok();
    }

    Result<void> Close() override {
        if (!queue_) return Ok();
        // The writer sends what is left; a receiver that holds it up longer than the grace
        // loses the rest, so that Close never waits on the network for long.
        if (!queue_->Finish(kCloseGrace)) {
            sender_->Abort();
            queue_->Finish();
        }
        queue_.reset();
        return Ok();
    }

private:
    std::shared_ptr<Sender> sender_;
    std::shared_ptr<QueuedWriter<std::string>> queue_;
    bool dropIfBusy_;
};

} // namespace

void SetHTTPTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
    connectTimeout = connect;
    requestTimeout = request;
}

void SetHTTPExtraCAFile(std::string path) {
    extraCA().Set(std::move(path));
}

Result<DestPtr> NewHTTP(const CoreConfig& c) {
    const std::string& d = c.Destination;
    if (d.rfind("http://", 0) != 0 && d.rfind("https://", 0) != 0)
        return Fail("httplog: invalid destination (expected http:// or https://)");
    auto target = parseTarget(d);
    if (!target) return Fail(target.error());
    auto sender = std::make_shared<Sender>(std::move(target.value()));
    auto q = std::make_shared<QueuedWriter<std::string>>(
        static_cast<size_t>(c.QueueSize > 0 ? c.QueueSize : 100),
        [sender](std::vector<std::string>& bodies) {
            for (auto& body : bodies)
                sender->Post(std::move(body));
        },
        "http log writer");
    return DestPtr(std::make_shared<HTTPDest>(std::move(sender), std::move(q), c.DropIfBusy));
}

} // namespace kiv::logger::protocols
