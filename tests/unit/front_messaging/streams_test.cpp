// Streams between real children, local and relayed.
#include <map>

#include "rig.hpp"

namespace kiv::front::msgtest {
namespace {

using Clock = std::chrono::steady_clock;

json::object openCmd(const std::string& channel, const std::string& sid,
                     std::optional<double> timeout = std::nullopt) {
    json::object h{{"_command", "stream_open"},
                   {"channel", channel},
                   {"_sid", sid},
                   {"header", {{"kind", "test"}}}};
    if (timeout) h["timeout"] = *timeout;
    return h;
}

json::object cmd(std::string_view command, const std::string& sid) {
    return {{"_command", command}, {"_sid", sid}};
}

std::vector<std::string> types(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (typeOf(f).starts_with("stream_")) out.push_back(typeOf(f));
    return out;
}

TEST_F(MessagingTest, NoPeerTimeOutsRejectTheOpener) {
    auto quiet = kid("quiet", {"-listen", "s"});
    auto opener = kid("opener", {});
    relay.subscribe("r");
    struct Case {
        std::string channel, sid;
        std::optional<double> timeout;
        int64_t atLeast, below; // ms
        bool netClose;
    } cases[] = {
        {"nobody", "a", std::nullopt, 0, 2000, false}, // nobody can receive it: at once
        {"s", "b", 300, 250, 4000, false},
        {"s", "c", 0.5, 450, 4000, false},
        {"s", "d", std::nullopt, 4900, 9000, false},
        {"r", "e", 300, 250, 4000, true}, // only a remote subscriber
    };
    // Every case runs at once; each rejection is timed from its own open.
    std::vector<Clock::time_point> opened;
    for (const auto& c : cases) {
        opened.push_back(Clock::now());
        opener->send(openCmd(c.channel, c.sid, c.timeout));
    }
    std::map<std::string, int64_t> took;
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            for (const auto& f : opener->got("stream_rejected")) {
                const std::string sid = f.str("_sid");
                if (took.contains(sid)) continue;
                for (size_t i = 0; i < std::size(cases); ++i)
                    if (cases[i].sid == sid)
                        took[sid] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - opened[i])
                                        .count();
            }
            return took.size() == std::size(cases);
        },
        20s));
    for (const auto& c : cases) {
        EXPECT_GE(took[c.sid], c.atLeast) << c.sid;
        EXPECT_LT(took[c.sid], c.below) << c.sid;
    }
    const auto closes = relay.sent("net_stream_close");
    ASSERT_EQ(relay.sent("net_stream_open").size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].str("sid"), relay.sent("net_stream_open")[0].str("sid"));
    EXPECT_EQ(quiet->got("stream_request").size(), 3u);
}

TEST_F(MessagingTest, AStreamFromOpeningToItsLastPeer) {
    auto p1 = kid("p1", {"-listen", "s"}, {"accept", "echo"});
    auto p2 = kid("p2", {"-listen", "s"});
    auto other = kid("other", {"-listen", "elsewhere"});
    auto opener = kid("opener", {"-listen", "s"});
    relay.subscribe("s");
    opener->send(openCmd("s", "m1"));
    // The opener's own sid is taken while the stream is open.
    opener->send(openCmd("s", "m1"));
    ASSERT_EQ(opener->waitGot("stream_rejected").size(), 1u);

    // The first accept brings "stream_attach" and "stream_opened", a later one only the attach.
    ASSERT_EQ(opener->waitGot("stream_opened").size(), 1u);
    const std::string id = p2->waitGot("stream_request").at(0).str("_sid");
    p2->send(cmd("stream_accept", id));
    const auto attach = opener->waitGot("stream_attach", 2);
    ASSERT_EQ(attach.size(), 2u);
    auto seq = types(opener->got());
    std::erase(seq, "stream_rejected");
    EXPECT_EQ(seq, (std::vector<std::string>{"stream_attach", "stream_opened", "stream_attach"}));
    for (const auto& a : attach)
        EXPECT_EQ(a.str("_sid"), "m1");

    const auto req = p1->waitGot("stream_request");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].str("_sid"), id);
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(json::serialize(req[0].header.at("header")), R"({"kind":"test"})");
    ASSERT_TRUE(relay.waitSent("net_stream_open"));
    EXPECT_EQ(relay.sent("net_stream_open")[0].str("sid"), id);
    // The opener is no peer of its own stream, nor is a child of another channel.
    opener->send(cmd("stream_accept", id));
    other->send(cmd("stream_accept", id));

    // A remote peer joins too: the opener's data reaches every peer once.
    ipcNetStreamAccept(1, id, "rp", "dB", std::nullopt);
    ASSERT_EQ(opener->waitGot("stream_attach", 3).size(), 3u);
    opener->send({{"_command", "stream_data"}, {"_sid", "m1"}, {"dataType", "text"}}, "to-all");
    for (Kid* k : {p1.get(), p2.get()}) {
        const auto d = k->waitGot("stream_data");
        ASSERT_EQ(d.size(), 1u) << k->name();
        EXPECT_EQ(d[0].str("_sid"), id);
        EXPECT_EQ(d[0].str("dataType"), "text");
        EXPECT_EQ(d[0].data, "to-all");
    }
    ASSERT_TRUE(relay.waitSent("net_stream_data"));
    EXPECT_EQ(relay.sent("net_stream_data").size(), 1u);
    EXPECT_EQ(relay.sent("net_stream_data")[0].str("sid"), id);
    // p1 echoes: the opener gets it with its own sid and p1's peer id.
    const auto back = opener->waitGot("stream_data");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].str("_sid"), "m1");
    EXPECT_EQ(back[0].str("_peer"), p1->got("stream_attached")[0].str("_peer"));
    EXPECT_EQ(back[0].data, "to-all");
    // Relayed data for this stream counts only from the named peer's own daemon.
    ipcNetStreamData(1, id, "dX", "rp", json::value(nullptr), "forged");
    ipcNetStreamData(1, id, "dB", "rp", json::value(nullptr), "real");
    const auto fromRemote = opener->waitGot("stream_data", 2);
    ASSERT_EQ(fromRemote.size(), 2u);
    EXPECT_EQ(fromRemote[1].data, "real");
    EXPECT_EQ(fromRemote[1].str("_peer"), "rp");

    // The peers leave one by one; the last one's leaving closes the stream.
    ipcNetStreamClose(1, id, "dB", "rp");
    ASSERT_EQ(opener->waitGot("stream_detach").size(), 1u);
    p1->send(cmd("stream_close", id));
    ASSERT_EQ(opener->waitGot("stream_detach", 2).size(), 2u);
    p2->send(cmd("stream_close", id));
    ASSERT_EQ(opener->waitGot("stream_close").size(), 1u);
    const auto tail = types(opener->got());
    EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
              (std::vector<std::string>{"stream_detach", "stream_detach", "stream_detach",
                                        "stream_close"}));
    EXPECT_TRUE(other->got("stream_attached").empty());
    EXPECT_EQ(opener->got("stream_attached").size(), 0u);
    // The sid is free again.
    opener->send(openCmd("s", "m1"));
    EXPECT_EQ(opener->waitGot("stream_attach", 4).size(), 4u);
}

// Large stream data may go from its sender's pipe to its receiver's without passing through
// the daemon; whatever the sizes (one larger than a pipe holds), however the sender's writes
// cut the frames and while the receiver falls behind, every frame arrives whole and in order,
// the small ones between them in their place, in both directions.
TEST_F(MessagingTest, LargeStreamDataArrivesWholeAndInOrder) {
    auto peer = kid("peer", {"-listen", "bulk"}, {"accept", "echo"});
    auto opener = kid("opener", {});
    opener->send(openCmd("bulk", "b"));
    ASSERT_EQ(opener->waitGot("stream_opened").size(), 1u);
    const std::string id = peer->got("stream_request").at(0).str("_sid");
    const size_t sizes[] = {65536, 16384, 300, 100000, 70000,  1500000, 65536, 20000,
                            65536, 65536, 0,   65536,  200000, 65536,   40000};
    std::vector<std::string> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string d(sizes[i], '\0');
        for (size_t j = 0; j < d.size(); ++j)
            d[j] = static_cast<char>('a' + (i * 7 + j / 4093) % 26);
        opener->send({{"_command", "stream_data"}, {"_sid", "b"}, {"dataType", i}}, d);
        sent.push_back(std::move(d));
    }
    // The peer gets them with the stream's id and their data types; its echoes reach the
    // opener with the opener's sid and the peer's id.
    const std::string peerID = peer->waitGot("stream_attached").at(0).str("_peer");
    for (Kid* k : {peer.get(), opener.get()}) {
        const auto got = k->waitGot("stream_data", sent.size(), 60s);
        ASSERT_EQ(got.size(), sent.size()) << k->name();
        for (size_t i = 0; i < sent.size(); ++i) {
            if (k == peer.get()) {
                EXPECT_EQ(got[i].str("_sid"), id) << i;
                EXPECT_EQ(got[i].header.at("dataType").to_number<double>(), double(i));
            } else {
                EXPECT_EQ(got[i].str("_sid"), "b") << i;
                EXPECT_EQ(got[i].str("_peer"), peerID) << i;
            }
            EXPECT_TRUE(got[i].data == sent[i])
                << k->name() << " " << i << ": " << got[i].data.size() << " bytes";
        }
    }
}

TEST_F(MessagingTest, AMemberThatExitsLeavesItsStreams) {
    auto peer = kid("peer", {"-listen", "s"}, {"accept"});
    auto mediator = kid("mediator", {"-listen", "t"}, {"accept"});
    auto second = kid("second", {"-listen", "t"}, {"accept"});
    // mediator opens on s (peer joins); peer opens on t (mediator and second join).
    mediator->send(openCmd("s", "mine"));
    peer->send(openCmd("t", "theirs"));
    ASSERT_EQ(mediator->waitGot("stream_opened").size(), 1u);
    ASSERT_EQ(peer->waitGot("stream_attach", 2).size(), 2u);
    // The mediator hearing its stream opened does not mean the peer has heard it joined.
    const auto attached = peer->waitGot("stream_attached");
    ASSERT_EQ(attached.size(), 1u);
    const std::string own = attached[0].str("_sid");

    mediator->w->Stop();
    // Its own stream closes for its peer; the stream it joined loses it as a peer only.
    const auto closed = peer->waitGot("stream_close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].str("_sid"), own);
    const auto detach = peer->waitGot("stream_detach");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].str("_sid"), "theirs");
    EXPECT_TRUE(second->got("stream_close").empty());
}

TEST_F(MessagingTest, RelayedStreamsHearOnlyTheirMediator) {
    auto net = kid("net", {"-kiv_network", "mesh"}, {"accept", "echo"});
    ipcInjectStreamOpen(1, "dB", "mesh", "rs1", json::object{{"h", 1}});
    const auto req = net->waitGot("stream_request");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].str("_sid"), "rs1");
    ASSERT_TRUE(relay.waitSent("net_stream_accept"));
    const auto acc = relay.sent("net_stream_accept")[0];
    EXPECT_EQ(acc.str("sid"), "rs1");
    EXPECT_EQ(acc.str("peer"), net->waitGot("stream_attached")[0].str("_peer"));
    // The same sid again is ignored.
    ipcInjectStreamOpen(1, "dB", "mesh", "rs1", std::nullopt);

    ipcNetStreamData(1, "rs1", "dX", "", json::value(nullptr), "forged");
    ipcNetStreamData(1, "rs1", "dB", "", json::value("binary"), "real");
    const auto d = net->waitGot("stream_data");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].data, "real");
    EXPECT_EQ(d[0].str("dataType"), "binary");
    // The echo goes back to the mediator's daemon with the peer id.
    ASSERT_TRUE(relay.waitSent("net_stream_data"));
    EXPECT_EQ(relay.sent("net_stream_data")[0].str("peer"), acc.str("peer"));

    ipcNetStreamClose(1, "rs1", "dX", "");
    ipcNetStreamClose(1, "rs1", "dB", "");
    ASSERT_EQ(net->waitGot("stream_close").size(), 1u);
    EXPECT_EQ(net->got("stream_request").size(), 1u);
    EXPECT_EQ(net->got("stream_data").size(), 1u);
}

// Mend (with the end of a session clearing only what came through it): relayed streams of
// the ended session close for their peers, remote peers of the session leave local streams.
TEST_F(MessagingTest, ARelaySessionEndClearsOnlyItsOwnStreams) {
    auto net = kid("net", {"-kiv_network", "mesh"}, {"accept"});
    auto opener = kid("opener", {});
    relay.subscribe("mesh");
    ipcInjectStreamOpen(1, "dB", "mesh", "via1", std::nullopt);
    ipcInjectStreamOpen(2, "dC", "mesh", "via2", std::nullopt);
    ASSERT_EQ(net->waitGot("stream_attached", 2).size(), 2u);
    opener->send(openCmd("mesh", "local"));
    ASSERT_TRUE(relay.waitSent("net_stream_open"));
    const std::string id = relay.sent("net_stream_open")[0].str("sid");
    ipcNetStreamAccept(1, id, "peer1", "dB", std::nullopt);
    ipcNetStreamAccept(2, id, "peer2", "dC", std::nullopt);
    ASSERT_EQ(opener->waitGot("stream_attach", 2).size(), 2u);

    ipcNetCleanupOnDisconnect(1);
    const auto closed = net->waitGot("stream_close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].str("_sid"), "via1");
    const auto detach = opener->waitGot("stream_detach");
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].str("_peer"), "peer1");
    // What came through session 2 still works.
    ipcNetStreamData(2, "via2", "dC", "", json::value(nullptr), "still");
    ASSERT_EQ(net->waitGot("stream_data").size(), 1u);
    ipcNetStreamData(2, id, "dC", "peer2", json::value(nullptr), "up");
    ASSERT_EQ(opener->waitGot("stream_data").size(), 1u);
    EXPECT_TRUE(opener->got("stream_close").empty());

    ipcNetCleanupOnDisconnect(2);
    EXPECT_EQ(net->waitGot("stream_close", 2).size(), 2u);
    EXPECT_EQ(opener->waitGot("stream_close").size(), 1u);
}

// Mend: one child mediates at most so many open streams; the next is rejected at once.
TEST_F(MessagingTest, OpenStreamsPerMediatorAreCapped) {
    auto quiet = kid("quiet", {"-listen", "s"});
    auto opener = kid("opener", {});
    for (size_t i = 0; i < kMaxStreamsPerMediator; ++i)
        opener->send(openCmd("s", "s" + std::to_string(i), 60000));
    ASSERT_EQ(quiet->waitGot("stream_request", kMaxStreamsPerMediator, 30s).size(),
              kMaxStreamsPerMediator);
    opener->send(openCmd("s", "over", 60000));
    const auto r = opener->waitGot("stream_rejected");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].str("_sid"), "over");
    // Closing one makes room again.
    opener->send(cmd("stream_close", "s0"));
    opener->send(openCmd("s", "again", 60000));
    EXPECT_EQ(quiet->waitGot("stream_request", kMaxStreamsPerMediator + 1).size(),
              kMaxStreamsPerMediator + 1);
    EXPECT_EQ(opener->got("stream_rejected").size(), 1u);
}

} // namespace
} // namespace kiv::front::msgtest
