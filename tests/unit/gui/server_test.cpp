// The dashboard server on loopback, driven by a Beast client.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "config_parser/config.hpp"
#include "global/config.hpp"
#include "gui/gui.hpp"
#include "gui/internal.hpp"
#include "registered.hpp"
#include "support.hpp"

using namespace kiv;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Probing stays off in every configuration these tests use: nothing may leave loopback.
constexpr const char* kNoProbe = "daemon { gui_probe_targets \"\"; }";

// A failed ASSERT leaves just this function: the daemon keeps the configuration it had and the
// calling test runs on.
void setConfig(const std::string& text) {
    config_parser::VisitedFiles visited;
    auto c = config_parser::Parse(text, "/", visited);
    ASSERT_TRUE(c.ok()) << c.error();
    global::SetDaemonConfig(*c);
}

// One blocking connection to the server. The socket is built from ctx, so ctx has to stay declared
// before it.
struct Client {
    asio::io_context ctx;
    tcp::socket sock{ctx};
    explicit Client(uint16_t port) {
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{20, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Sends one HTTP/1.1 request (11) and waits for its answer; the connection can then be used
    // again. An empty cookie or body means that the header or form is left out.
    http::response<http::string_body> request(http::verb verb, const std::string& target,
                                              const std::string& cookie = "",
                                              const std::string& body = "") {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1");
        if (!cookie.empty()) req.set(http::field::cookie, "kiv_session=" + cookie);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/x-www-form-urlencoded");
            req.body() = body;
        }
        // Works out Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();
        http::write(sock, req);
        // The buffer lasts for one call. That works because the next request is sent after this
        // answer has been read, so nothing of a later answer can be left in it.
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        return res;
    }
};

// Gives each test a running server with a known password on a free loopback port, and stops it
// afterwards. The tests reach it through port, which SetUp fills in.
class GuiServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A test may leave a fixed clock behind, as the one about replayed log lines does, so the
        // real one is put back before the server starts.
        SetGuiNowReal();
        setConfig("daemon { gui_password \"pw-123\"; gui_probe_targets \"\"; }");
        auto r = gui::Start("127.0.0.1:0");
        ASSERT_TRUE(r.ok()) << r.error();
        auto urls = gui::URLs();
        ASSERT_EQ(urls.size(), 1u);
        ASSERT_TRUE(urls[0].starts_with("http://localhost:"));
        port = static_cast<uint16_t>(std::stoi(urls[0].substr(17)));
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        gui::Stop();
        setConfig(kNoProbe);
    }
    static void SetGuiNowReal() { gui::SetGuiNow({}); }
    // Logs in over a connection of its own and returns the bare session token, which request and
    // the handshakes send back as kiv_session.
    std::string login() {
        Client c(port);
        auto res = c.request(http::verb::post, "/login", "", "password=pw-123");
        EXPECT_EQ(res.result_int(), 302);
        const std::string cookie(res[http::field::set_cookie]);
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
        // The connection is plain HTTP, and a cookie marked Secure would not be meant for it.
        EXPECT_EQ(cookie.find("Secure"), std::string::npos);
        const auto semi = cookie.find(';');
        // "kiv_session=" takes 12 characters; the token runs from there to the first semicolon.
        return cookie.substr(12, semi - 12);
    }
    uint16_t port = 0;
};

// Reads server frames until one of `type` (or a close frame, returned as "close:<code>").
std::string nextFrame(tcp::socket& s, std::string& buf) {
    // What is already in buf is tried first, since the read that brought the handshake or an
    // earlier frame may have brought more. The socket is read when buf holds no whole frame.
    for (;;) {
        gui::ClientFrame f;
        size_t used = 0;
        if (gui::parseClientFrame(buf, used, f) == gui::FrameStatus::Done) {
            buf.erase(0, used);
            // A close frame (opcode 8) carries its code high byte first: 0x03 0xF0 gives 3 * 256 +
            // 240, returned as "close:1008".
            if (f.opcode == 8)
                return "close:" + std::to_string((static_cast<unsigned char>(f.payload[0]) << 8) |
                                                 static_cast<unsigned char>(f.payload[1]));
            return f.payload;
        }
        char chunk[65536];
        boost::system::error_code ec;
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        // Any read error ends up here, not just an orderly end of the stream.
        if (ec) return "eof";
        buf.append(chunk, n);
    }
}

// Skips frames of other types and returns the raw JSON text of the first match. A close or the end
// of the stream is returned as it is, so callers can wait for a close by naming a type that does
// not come. After 1000 other frames the result is empty.
std::string waitType(tcp::socket& s, std::string& buf, std::string_view type) {
    for (int i = 0; i < 1000; ++i) {
        auto p = nextFrame(s, buf);
        if (p.starts_with("close:") || p == "eof") return p;
        auto v = boost::json::parse(p);
        if (v.at("type").as_string() == type) return p;
    }
    return "";
}

} // namespace

TEST(GuiStart, RefusesAnExposedBindWithoutPassword) {
    setConfig(kNoProbe);
    auto r = gui::Start("0.0.0.0:0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "refusing to start GUI on non-loopback address \"0.0.0.0:0\" without an explicit "
              "password — set daemon:gui_password, bind to 127.0.0.1, or set "
              "daemon:gui_allow_insecure_bind true to accept a generated password there");
    EXPECT_FALSE(gui::IsRunning());
    // With the permission given and still no password set, the start succeeds and a password of 16
    // characters is made up.
    setConfig("daemon { gui_allow_insecure_bind true; gui_probe_targets \"\"; }");
    r = gui::Start("0.0.0.0:0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(gui::PasswordGenerated());
    EXPECT_EQ(gui::Password().size(), 16u);
    // A second start reports success but must leave the first address in place, which BindSpec
    // shows.
    EXPECT_TRUE(gui::Start("127.0.0.1:1").ok()); // running: nothing changes
    EXPECT_EQ(gui::BindSpec(), "0.0.0.0:0");
    gui::Stop();
    EXPECT_FALSE(gui::IsRunning());
    EXPECT_EQ(gui::BindSpec(), "");
    setConfig(kNoProbe);
}

TEST_F(GuiServer, Routes) {
    struct Case {
        http::verb verb;
        std::string target;
        int status;
        // An empty bodyPart is found in every body, and an empty location is skipped below, so
        // empty means unchecked.
        std::string bodyPart, location;
    };
    const std::vector<Case> cases = {
        {http::verb::get, "/", 200, "KIV Process Manager", ""},
        {http::verb::get, "/login", 302, "", "/"},
        {http::verb::put, "/login", 405, "method not allowed", ""},
        {http::verb::get, "/logout", 302, "", "/"},
        {http::verb::get, "/scripts.js", 200, "registerModule", ""},
        {http::verb::get, "/modules/gauge.js", 200, "gauge", ""},
        {http::verb::get, "/index.html", 301, "", "./"},
        {http::verb::get, "/nothing", 404, "404 page not found", ""},
        {http::verb::get, "/ws", 401, "unauthorized", ""},
        {http::verb::post, "/login", 401, "Incorrect password", ""},
    };
    // All cases share one connection, so the server has to keep it open after redirects and errors
    // too. No cookie is sent: these are the answers for a visitor without a session.
    Client c(port);
    for (const auto& k : cases) {
        auto res = c.request(k.verb, k.target);
        EXPECT_EQ(res.result_int(), k.status) << k.target;
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << k.target;
        EXPECT_NE(res.body().find(k.bodyPart), std::string::npos) << k.target;
        if (!k.location.empty()) {
            EXPECT_EQ(res[http::field::location], k.location) << k.target;
        }
    }
    auto page = c.request(http::verb::get, "/");
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page["Content-Security-Policy"], gui::kContentSecurityPolicy);
    EXPECT_EQ(page[http::field::cache_control], "no-store");
}

TEST_F(GuiServer, LoginThrottleAndIndex) {
    // Failed attempts from other tests, such as the POST without a password in Routes, could
    // otherwise bring the block on too early.
    gui::clearLoginStates();
    const std::string tok = login();
    Client c(port);
    auto index = c.request(http::verb::get, "/", tok);
    EXPECT_EQ(index.result_int(), 200);
    EXPECT_NE(index.body().find("scripts.js"), std::string::npos);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(c.request(http::verb::post, "/login", "", "password=wrong").result_int(), 401);
    // Five wrong passwords were each answered with 401. The sixth attempt has the right one and is
    // still refused, so the block comes before the password check.
    auto blocked = c.request(http::verb::post, "/login", "", "password=pw-123");
    EXPECT_EQ(blocked.result_int(), 429);
    const int retry = std::stoi(std::string(blocked[http::field::retry_after]));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 30);
    EXPECT_NE(
        blocked.body().find("Too many attempts — try again in " + std::to_string(retry) + " s"),
        std::string::npos);
    // An oversized body is one more wrong password.
    gui::clearLoginStates();
    // The password field is right, yet 2000 characters of filler make the body too long, and the
    // answer has to be 401 and not the redirect of a login.
    Client big(port);
    EXPECT_EQ(
        big.request(http::verb::post, "/login", "", "password=pw-123&x=" + std::string(2000, 'a'))
            .result_int(),
        401);
    // Leaves no failed attempt behind that would count against later logins.
    gui::clearLoginStates();
}

TEST_F(GuiServer, WebSocketHandshakeLiveAndLogout) {
    const std::string tok = login();
    {
        // The session is valid in both requests, so each refusal comes from the handshake itself:
        // first a foreign Origin (403), then, with Origin gone, a missing key (400). Both go over
        // one connection.
        Client bad(port);
        http::request<http::string_body> req{http::verb::get, "/ws", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::cookie, "kiv_session=" + tok);
        req.set(http::field::origin, "http://evil.test");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        http::write(bad.sock, req);
        boost::beast::flat_buffer b;
        http::response<http::string_body> res;
        http::read(bad.sock, b, res);
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(res.body(), "forbidden: cross-origin websocket\n");
        req.erase(http::field::origin);
        req.erase(http::field::sec_websocket_key);
        http::write(bad.sock, req);
        http::response<http::string_body> res2;
        http::read(bad.sock, b, res2);
        EXPECT_EQ(res2.result_int(), 400);
    }
    Client ws(port);
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Written by hand so that the answer can be compared byte for byte. The temporary string lives
    // until the end of the statement, and write returns after sending it all.
    asio::write(ws.sock,
                asio::buffer("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: kiv_session=" + tok + "\r\nSec-WebSocket-Key: " + key +
                             "\r\n\r\n"));
    std::string buf;
    asio::read_until(ws.sock, asio::dynamic_buffer(buf), "\r\n\r\n");
    const std::string want = gui::switchingProtocols(key);
    ASSERT_GE(buf.size(), want.size());
    EXPECT_EQ(buf.substr(0, want.size()), want);
    // read_until may read past the blank line. Just the handshake is removed, because the rest is
    // the start of the first frame.
    buf.erase(0, want.size());

    auto init = boost::json::parse(nextFrame(ws.sock, buf)).as_object();
    EXPECT_EQ(init.at("type"), "init");
    EXPECT_EQ(init.at("ver"), "2.12.0");
    EXPECT_TRUE(init.contains("workers"));
    EXPECT_FALSE(init.contains("pings")); // probing is off
    EXPECT_FALSE(init.contains("dashboards"));

    // A masked ping frame.
    const std::string ping = R"({"cmd":"ws_ping","ts":12.5})";
    std::string f = "\x81";
    // The length goes straight into the second byte, which works below 126: the command has 27
    // bytes, so the byte is 0x9B with the mask bit.
    f.push_back(static_cast<char>(0x80 | ping.size()));
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < ping.size(); ++i)
        f.push_back(static_cast<char>(ping[i] ^ mask[i % 4]));
    asio::write(ws.sock, asio::buffer(f));
    EXPECT_EQ(waitType(ws.sock, buf, "ws_pong"), R"({"ts":12.5,"type":"ws_pong"})");
    EXPECT_NE(waitType(ws.sock, buf, "tick"), "");

    // No worker is registered under this id; the line still goes out to an open dashboard.
    gui::PushLog("some-worker", 2, "<img src=x onerror=alert(1)>");
    const auto log = waitType(ws.sock, buf, "log");
    // The raw text is searched, since parsing would turn the escape back into the character. The
    // opening angle bracket must arrive escaped.
    EXPECT_NE(log.find("\\u003cimg"), std::string::npos) << log;

    // The logout comes over another connection, yet it has to end the open socket of the same
    // session with code 1008.
    Client out(port);
    auto res = out.request(http::verb::get, "/logout", tok);
    EXPECT_EQ(res.result_int(), 302);
    EXPECT_NE(std::string(res[http::field::set_cookie]).find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(waitType(ws.sock, buf, "never"), "close:1008");
}

// Upgrades `ws` to the dashboard socket with the session `tok`; `buf` keeps what follows the
// handshake.
void openDashboard(Client& ws, const std::string& tok, std::string& buf) {
    // No Origin is sent here, and the upgrade is expected to go through without one.
    const std::string key = "x3JJHMbDL1EzLkh9GBhXDw==";
    asio::write(ws.sock, asio::buffer("GET /ws HTTP/1.1\r\nHost: x\r\nCookie: kiv_session=" + tok +
                                      "\r\nSec-WebSocket-Key: " + key + "\r\n\r\n"));
    asio::read_until(ws.sock, asio::dynamic_buffer(buf), "\r\n\r\n");
    // Cuts off as many bytes as the expected answer has, so buf must be empty when passed in. The
    // answer itself is not compared here.
    buf.erase(0, gui::switchingProtocols(key).size());
}

TEST_F(GuiServer, ReplayedLogLinesKeepTheTimeTheyWereWritten) {
    guitest::Registered reg; // the history keeps only registered workers' lines
    reg.add("stamp", "stamp-worker");
    // The odd milliseconds matter: a time cut to whole seconds would not match at the end.
    const auto written = gui::Time{} + std::chrono::milliseconds(1767322954567);
    gui::SetGuiNow([written] { return written; });
    gui::PushLog("stamp-worker", 1, "written early");
    // The line may reach the history after PushLog has returned, so the test polls for it before
    // the page is opened.
    ASSERT_TRUE(kivtest::Eventually([] {
        for (const auto& l : gui::logHistoryCopy())
            if (l.WorkerID == "stamp-worker") return true;
        return false;
    }));
    // The page opens 15 s later.
    const auto opened = written + std::chrono::seconds(15);
    // Captured by value, because this clock stays set when the test's locals are gone, until the
    // next SetUp replaces it.
    gui::SetGuiNow([opened] { return opened; });
    const std::string tok = login();
    Client ws(port);
    std::string buf;
    openDashboard(ws, tok, buf);
    // The replay comes right after init, before the first tick.
    for (;;) {
        const auto p = nextFrame(ws.sock, buf);
        // "eof" and "close:" do not begin with a brace, so a lost connection ends the test here
        // and not in the parser.
        ASSERT_TRUE(p.starts_with("{")) << p;
        auto m = boost::json::parse(p).as_object();
        ASSERT_NE(m.at("type"), "tick") << "the line was not replayed";
        if (m.at("type") != "log" || m.at("worker_id") != "stamp-worker") continue;
        EXPECT_EQ(m.at("text"), "written early");
        ASSERT_TRUE(m.contains("time")) << p;
        // The time of writing. Had the line been stamped when it was replayed, it would be 15000
        // more, 1767322969567.
        EXPECT_EQ(m.at("time"), 1767322954567);
        break;
    }
}

TEST_F(GuiServer, StopClosesDashboardsGoingAway) {
    const std::string tok = login();
    Client ws(port);
    std::string buf;
    openDashboard(ws, tok, buf);
    // Reading init first makes sure that the dashboard is being served before the server is
    // stopped.
    EXPECT_NE(nextFrame(ws.sock, buf).find("\"init\""), std::string::npos);
    // TearDown stops the server once more, so Stop has to cope with one that is already stopped.
    gui::Stop();
    // 1001 means going away, which lets the page tell a stopped server from the 1008 of an ended
    // session. The session itself must not outlive the stop either.
    EXPECT_EQ(waitType(ws.sock, buf, "never"), "close:1001");
    EXPECT_FALSE(gui::validSession(tok));
}
