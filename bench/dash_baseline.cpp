// The dashboard benchmark's baseline: a bare Beast WebSocket server that sends what a
// dashboard sends, with no dashboard behind it. FILE holds recorded messages, one a line: the
// first goes to each client on connecting, the others follow one a second, in turn.
//   dash_baseline FILE     listens on a free loopback port, prints it, serves until killed
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::vector<std::string> messages;

asio::awaitable<void> serve(tcp::socket sock) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(sock));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    // One frame per message, as the dashboard writes them.
    ws.auto_fragment(false);
    co_await ws.async_write(asio::buffer(messages[0]), asio::use_awaitable);
    asio::steady_timer timer(ws.get_executor());
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0;; i = (i + 1) % (messages.size() - 1)) {
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        co_await ws.async_write(asio::buffer(messages[1 + i]), asio::use_awaitable);
    }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dash_baseline FILE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
        messages.push_back(line);
    if (messages.size() < 2) {
        std::fprintf(stderr, "dash_baseline: %s needs a first message and at least one more\n",
                     argv[1]);
        return 1;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, listen(acceptor), asio::detached);
    io.run();
}
