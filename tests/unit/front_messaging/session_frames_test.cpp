// Session frames over the four listener protocols: what a child's commands do to a session,
// to one that has ended and to one that never was.
#include "../front/rig.hpp"

namespace kiv::front::test {
namespace {

json::object cmd(std::string_view command, const std::string& session) {
    return {{"_command", command}, {"_session", session}};
}

// The client side of one session, whatever its protocol.
struct Client {
    Fd fd;
    sockaddr_in udpTo{};
    std::string readFrame() { // one unmasked server frame of a "ws" session: opcode, payload
        const std::string head = kivtest::ReadN(fd.get(), 2);
        if (head.size() < 2) return {};
        const size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
        return std::string(1, head[0]) + kivtest::ReadN(fd.get(), len);
    }
};

Client openTCP(uint16_t port) {
    return {kivtest::DialTCP(port)};
}

Client openHTTP(uint16_t port) {
    Client c{kivtest::DialTCP(port)};
    kivtest::SendAll(c.fd.get(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    return c;
}

Client openWS(uint16_t port) {
    Client c{kivtest::DialTCP(port)};
    kivtest::SendAll(c.fd.get(),
                     "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string b = kivtest::ReadN(c.fd.get(), 1);
        if (b.empty()) break;
        head += b;
    }
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    return c;
}

Client openUDP(uint16_t port) {
    Client c{Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    c.udpTo.sin_family = AF_INET;
    c.udpTo.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &c.udpTo.sin_addr);
    ::sendto(c.fd.get(), "dgram", 5, 0, reinterpret_cast<sockaddr*>(&c.udpTo), sizeof c.udpTo);
    return c;
}

// Nothing arrives within a short look (used only where nothing is the expected outcome).
bool quiet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 300) == 0;
}

TEST_F(HTTPFrontTest, SessionFramesOverEveryProtocol) {
    struct Case {
        std::string protocol;
        std::function<Client(uint16_t)> open;
        // What the child's "write" of "ok" puts on the wire (empty: nothing, the session is
        // a datagram's and gone).
        std::function<void(Client&)> expectWrite;
        // After the write: the protocol's own edge cases, on the live session.
        std::function<void(Client&, Kid&, const std::string& id)> more;
    };
    const Case cases[] = {
        {"tcp", openTCP, [](Client& c) { EXPECT_EQ(kivtest::ReadN(c.fd.get(), 2), "ok"); },
         [](Client& c, Kid& k, const std::string& id) {
             // The server's close of a tcp session only closes the connection.
             workers::SessionPtr s;
             {
                 std::lock_guard lk(k.child->sessionsMu);
                 s = k.child->sessions.at(id);
             }
             s->closeFromServer(1012, "Service Restart");
             bool closed = false;
             EXPECT_EQ(kivtest::ReadUntilClosed(c.fd.get(), &closed), "");
             EXPECT_TRUE(closed);
         }},
        {"http", openHTTP,
         [](Client& c) {
             const std::string resp = kivtest::ReadUntilClosed(c.fd.get());
             EXPECT_NE(resp.find("HTTP/1.1 200"), std::string::npos) << resp;
             EXPECT_TRUE(resp.ends_with("\r\n\r\nok")) << resp;
         },
         nullptr},
        {"ws", openWS, [](Client& c) { EXPECT_EQ(c.readFrame(), "\x81ok"); },
         [](Client& c, Kid& k, const std::string& id) {
             // "writeRaw" goes out unframed; "closeConnection" without a code sends 1000 and
             // no reason.
             k.reply(cmd("writeRaw", id), "RAW");
             EXPECT_EQ(kivtest::ReadN(c.fd.get(), 3), "RAW");
             k.reply(cmd("closeConnection", id));
             EXPECT_EQ(c.readFrame(), std::string("\x88\x03\xe8", 3));
         }},
        {"udp", openUDP, [](Client& c) { EXPECT_TRUE(quiet(c.fd.get())); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Rig rig;
        rig.w->Edit()->ServerURLs = {c.protocol + "://127.0.0.1:0"};
        rig.start();
        Kid& k = rig.kid();
        Client client = c.open(rig.port());
        ASSERT_TRUE(k.waitFrames(1));
        ASSERT_EQ(k.got[0].str("_type"), "connect");
        EXPECT_EQ(k.got[0].str("protocol"), c.protocol);
        const std::string id = k.got[0].str("_sessionId");

        // A command for a session the child does not have changes nothing.
        k.reply(cmd("write", "no-such-session-id00"), "lost");
        k.reply(cmd("closeConnection", "no-such-session-id00"));
        k.reply(cmd("write", id), "ok"); // a udp datagram's reply finds no session
        c.expectWrite(client);
        if (c.more) c.more(client, k, id);

        // Once the session has ended, its commands change nothing either. A datagram's
        // session ends by itself, with the same event.
        client.fd.reset();
        ASSERT_TRUE(kivtest::Eventually([&] {
            k.pump();
            return k.got.back().str("_event") == "connectionClosed";
        })) << c.protocol;
        const size_t before = k.got.size();
        k.reply(cmd("write", id), "late");
        k.reply(cmd("closeConnection", id));
        EXPECT_TRUE(kivtest::Eventually([&] { return k.child->activeConns.load() == 0; }));
        std::lock_guard lk(k.child->sessionsMu);
        EXPECT_TRUE(k.child->sessions.empty());
        k.pump();
        EXPECT_EQ(k.got.size(), before);
    }
}

// A child's frames reach a "ws" client whole and in order, also when the socket stops taking
// them halfway through one: the rest and every later frame wait for the connection's writer,
// and the close the child asks for comes after them all.
TEST_F(HTTPFrontTest, AWebSocketClientThatReadsLateGetsEveryFrameWholeAndInOrder) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.start();
    Kid& k = rig.kid();
    Client client = openWS(rig.port());
    ASSERT_TRUE(k.waitFrames(1));
    const std::string id = k.got[0].str("_sessionId");
    constexpr int kFrames = 160;
    constexpr size_t kSize = 60000; // far more in all than the socket takes unread
    for (int i = 0; i < kFrames; ++i)
        k.reply({{"_command", "write"}, {"_session", id}, {"dataType", "binary"}},
                std::string(kSize, static_cast<char>('a' + i % 26)));
    k.reply(cmd("closeConnection", id));
    for (int i = 0; i < kFrames; ++i) {
        const std::string head = kivtest::ReadN(client.fd.get(), 4);
        ASSERT_EQ(head.size(), 4u) << "frame " << i;
        EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x82);
        ASSERT_EQ(static_cast<unsigned char>(head[1]), 126);
        const size_t len = (size_t{static_cast<unsigned char>(head[2])} << 8) |
                           static_cast<unsigned char>(head[3]);
        ASSERT_EQ(len, kSize) << "frame " << i;
        EXPECT_EQ(kivtest::ReadN(client.fd.get(), len),
                  std::string(kSize, static_cast<char>('a' + i % 26)))
            << "frame " << i;
    }
    EXPECT_EQ(client.readFrame(), std::string("\x88\x03\xe8", 3));
}

TEST(SessionFrames, ParkedMessagesAreKeptAsPrivateCopiesAndNoConnectionMeansNoClose) {
    for (const char* protocol : {"tcp", "ws"}) {
        auto s = std::make_shared<workers::kivSession>("parked-id", protocol);
        std::string buf = "first";
        EXPECT_TRUE(s->routeData({{"_type", "data"}}, buf).ok());
        buf = "second";
        EXPECT_TRUE(s->routeData({{"_type", "data"}}, buf).ok());
        buf.assign("XXXXXX");
        ASSERT_EQ(s->pendingData.size(), 2u);
        EXPECT_EQ(s->pendingData[0].data, "first");
        EXPECT_EQ(s->pendingData[1].data, "second");
        s->closeFromServer(1012, "Service Restart"); // no connection: nothing to do
        EXPECT_EQ(s->closed.load(), 0) << protocol;
    }
}

} // namespace
} // namespace kiv::front::test
