// Channel messages and requests between real children, their relayed forms and the mesh
// outbox.
#include <fcntl.h>

#include <optional>
#include <thread>

#include "rig.hpp"

namespace kiv::front::msgtest {
namespace {

using Clock = std::chrono::steady_clock;

json::object request(const std::string& channel, const std::string& rid,
                     std::optional<double> timeout = std::nullopt) {
    json::object h{
        {"_command", "ipc_request"}, {"channel", channel}, {"_rid", rid}, {"data", {{"q", 1}}}};
    if (timeout) h["timeout"] = *timeout;
    return h;
}

int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ClampIPCTimeout, Bounds) {
    const std::pair<double, int64_t> cases[] = {
        {0.5, 500},   {0, 500},           {-3, 500},          {1, 1},
        {250.9, 250}, {3600000, 3600000}, {3600001, 3600000}, {1e300, 3600000}};
    for (auto [in, want] : cases)
        EXPECT_EQ(clampIPCTimeout(in), want) << in;
}

TEST_F(MessagingTest, RequestsWithoutAnAnswerGetNullAtTheRightTime) {
    auto asker = kid("asker", {"-listen", "self"});
    struct Case {
        std::string channel;
        std::optional<double> timeout;
        int64_t atLeast, below; // ms
    } cases[] = {
        {"nobody", std::nullopt, 0, 400},  // no listener, no remote: at once
        {"self", 300, 250, 5000},          // only the requester listens: after the time-out
        {"self", 0.5, 450, 5000},          // below 1 ms counts as 500
        {"self", std::nullopt, 450, 5000}, // no timeout, no ipc_timeout: 500
    };
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string rid = "r" + std::to_string(n++);
        const auto start = Clock::now();
        asker->send(request(c.channel, rid, c.timeout));
        const auto replies = asker->waitGot("ipc_reply", n);
        const int64_t took = msSince(start);
        ASSERT_EQ(replies.size(), n) << c.channel;
        EXPECT_EQ(replies.back().str("_rid"), rid);
        EXPECT_TRUE(replies.back().header.at("data").is_null());
        EXPECT_GE(took, c.atLeast) << rid;
        EXPECT_LT(took, c.below) << rid;
    }
    // The requester listening on the channel never sees its own request.
    EXPECT_TRUE(asker->got("ipc_message").empty());
}

TEST_F(MessagingTest, FirstAnswerWinsAndLateAnswersAreDropped) {
    auto a = kid("ansA", {"-listen", "q"}, {"reply=A"});
    auto b = kid("ansB", {"-listen", "q"}, {"reply=B"});
    auto quiet = kid("quiet", {"-listen", "slow"});
    auto asker = kid("asker", {"-ipc_timeout", "20000"});

    asker->send(request("q", "two"), "PAY");
    auto r = asker->waitGot("ipc_reply");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].str("_rid"), "two");
    const std::string winner = r[0].str("data");
    EXPECT_TRUE(winner == "A" || winner == "B") << winner;
    EXPECT_EQ(r[0].data, "PAY");
    // Both listeners got the request with the full key and the payload.
    for (Kid* k : {a.get(), b.get()}) {
        auto m = k->waitGot("ipc_message");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].str("_rid"), asker->child()->ID + ":two");
        EXPECT_TRUE(m[0].header.at("_needReply").as_bool());
        EXPECT_EQ(m[0].data, "PAY");
        EXPECT_EQ(json::serialize(m[0].header.at("data")), R"({"q":1})");
    }

    // An answer after the time-out: the requester already has null and hears nothing more.
    asker->send(request("slow", "late", 200));
    r = asker->waitGot("ipc_reply", 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[1].header.at("data").is_null());
    const auto m = quiet->waitGot("ipc_message");
    ASSERT_EQ(m.size(), 1u);
    quiet->send({{"_command", "ipc_reply"}, {"_rid", m[0].str("_rid")}, {"data", "late"}});
    // A marker request after it: once its null is in, the late answer had its chance.
    asker->send(request("nobody", "marker"));
    r = asker->waitGot("ipc_reply", 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].str("_rid"), "marker");
}

TEST_F(MessagingTest, ChannelMessagesCarryDataButNotThePayload) {
    auto l1 = kid("l1", {"-listen", "news"});
    auto l2 = kid("l2", {"-listen", "news"});
    auto net = kid("net", {"-kiv_network", "news"});
    auto sender = kid("sender", {"-listen", "news"});
    relay.subscribe("news");
    sender->send({{"_command", "ipc_send"}, {"channel", "news"}, {"data", json::array{1, "two"}}},
                 "BYTES");
    for (Kid* k : {l1.get(), l2.get()}) {
        auto m = k->waitGot("ipc_message");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].str("channel"), "news");
        EXPECT_EQ(json::serialize(m[0].header.at("data")), R"([1,"two"])");
        EXPECT_FALSE(m[0].header.contains("_rid"));
        EXPECT_EQ(m[0].data, "");
    }
    ASSERT_TRUE(relay.waitSent("net_send"));
    const auto out = relay.sent("net_send")[0];
    EXPECT_EQ(out.str("from"), "dA");
    EXPECT_EQ(out.data, "");
    // Local messages go to listen workers only; the sender hears nothing of its own.
    EXPECT_TRUE(sender->got("ipc_message").empty());
    EXPECT_TRUE(net->got("ipc_message").empty());
    // Missing channel: nothing at all.
    sender->send({{"_command", "ipc_send"}, {"data", 1}});
    sender->send({{"_command", "ipc_send"}, {"channel", "news"}, {"data", "last"}});
    ASSERT_EQ(l1->waitGot("ipc_message", 2).size(), 2u);
    EXPECT_EQ(l1->got("ipc_message")[1].str("data"), "last");
    EXPECT_EQ(relay.announced(), std::vector<std::string>{"news"});
}

// Children of different users listen on one channel: each one's messages, requests, answers
// and streams reach only children of its own user, root's as any other's; an answer from
// the relay is still taken.
TEST_F(MessagingTest, ChildrenOfOneUserAloneReachEachOther) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto alice = kivtest::EnsureUser("kivmsgalice");
    const auto bob = kivtest::EnsureUser("kivmsgbob");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0); // the children's working folder
    auto aliceL = kid("aliceL", {"-listen", "ch"}, {"accept"}, &alice);
    auto aliceS = kid("aliceS", {}, {}, &alice);
    auto bobL = kid("bobL", {"-listen", "ch"}, {"accept"}, &bob);
    auto bobS = kid("bobS", {}, {}, &bob);
    auto rootL = kid("rootL", {"-listen", "ch"}, {"accept"});
    const std::vector<Kid*> all{aliceL.get(), aliceS.get(), bobL.get(), bobS.get(), rootL.get()};
    ASSERT_EQ(ipcUserOf(aliceS->child()), alice.uid);
    ASSERT_EQ(ipcUserOf(rootL->child()), 0);
    relay.subscribe("far");

    aliceS->send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "alice"}});
    bobS->send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "bob"}});
    rootL->send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "root"}});

    // The key of the request from `asker` that `listener` got.
    const auto keyOf = [](Kid& listener, Kid& asker) {
        const std::string want = asker.child()->ID + ":";
        std::string key;
        kivtest::Eventually([&] {
            for (const auto& f : listener.got("ipc_message"))
                if (f.str("_rid").starts_with(want)) key = f.str("_rid");
            return !key.empty();
        });
        return key;
    };
    // Alice answers bob's request first, with its key: not taken; bob's own answer is.
    bobS->send(request("ch", "rb", 20000), "BOB");
    const std::string key = keyOf(*bobL, *bobS);
    ASSERT_EQ(key, bobS->child()->ID + ":rb");
    aliceS->send({{"_command", "ipc_reply"}, {"_rid", key}, {"data", "forged"}});
    aliceS->send(request("ch", "ra", 20000), "ALICE");
    const std::string aliceKey = keyOf(*aliceL, *aliceS);
    ASSERT_FALSE(aliceKey.empty());
    aliceL->send({{"_command", "ipc_reply"}, {"_rid", aliceKey}, {"data", "a"}});
    ASSERT_EQ(aliceS->waitGot("ipc_reply").at(0).str("data"), "a"); // the forgery was read
    bobL->send({{"_command", "ipc_reply"}, {"_rid", key}, {"data", "b"}});
    ASSERT_EQ(bobS->waitGot("ipc_reply").at(0).str("data"), "b");

    // Alice's stream is offered to her listener alone; bob naming its id joins nothing.
    aliceS->send({{"_command", "stream_open"}, {"channel", "ch"}, {"_sid", "s"}});
    ASSERT_EQ(aliceS->waitGot("stream_opened").size(), 1u);
    const std::string stream = aliceL->waitGot("stream_request").at(0).str("_sid");
    bobL->send({{"_command", "stream_accept"}, {"_sid", stream}});

    // A request that went to the relay takes the relay's answer.
    aliceS->send(request("far", "rf", 20000));
    ASSERT_TRUE(relay.waitSent("net_request"));
    workers::IPCReply(nullptr, {{"_rid", relay.sent("net_request")[0].str("rid")}, {"data", "f"}},
                      "FAR");
    ASSERT_EQ(aliceS->waitGot("ipc_reply", 2).at(1).data, "FAR");

    // Two rounds of a request answered at once: the first has every sender's frames read,
    // the second everything they wrote to a receiver read by it.
    int n = 0;
    for (int round = 0; round < 2; ++round)
        for (Kid* k : all) {
            const std::string rid = "flush" + std::to_string(n++);
            const size_t had = k->got("ipc_reply").size();
            k->send(request("nobody", rid));
            const auto r = k->waitGot("ipc_reply", had + 1);
            ASSERT_EQ(r.size(), had + 1) << k->name();
            ASSERT_EQ(r.back().str("_rid"), rid);
        }

    const auto messages = [](Kid& k) {
        std::vector<std::string> out;
        for (const auto& f : k.got("ipc_message"))
            out.push_back(json::serialize(f.header.at("data")) + "/" + f.data);
        return out;
    };
    EXPECT_EQ(messages(*aliceL), (std::vector<std::string>{R"("alice"/)", R"({"q":1}/ALICE)"}));
    EXPECT_EQ(messages(*bobL), (std::vector<std::string>{R"("bob"/)", R"({"q":1}/BOB)"}));
    EXPECT_TRUE(messages(*rootL).empty());
    EXPECT_EQ(aliceS->got("ipc_reply").size(), 4u); // ra, rf and the two flushes
    EXPECT_EQ(bobS->got("ipc_reply").size(), 3u);
    EXPECT_EQ(aliceS->got("stream_attach").size(), 1u);
    EXPECT_EQ(aliceL->got("stream_attached").size(), 1u);
    for (Kid* k : {bobL.get(), rootL.get()}) {
        EXPECT_TRUE(k->got("stream_request").empty()) << k->name();
        EXPECT_TRUE(k->got("stream_attached").empty()) << k->name();
    }
}

TEST_F(MessagingTest, ListeningStartsAtTheNextRebuild) {
    auto late = kid("late", {});
    auto sender = kid("sender", {});
    {
        std::lock_guard lk(late->w->workerMutex);
        late->w->EditLocked()->Listen = "ch";
    }
    sender->send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "before"}});
    // Not yet known as a listener: a request is answered at once with null.
    sender->send(request("ch", "r"));
    ASSERT_EQ(sender->waitGot("ipc_reply").size(), 1u);
    workers::RebuildIPCRegistry();
    sender->send({{"_command", "ipc_send"}, {"channel", "ch"}, {"data", "after"}});
    const auto m = late->waitGot("ipc_message");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].str("data"), "after");
}

TEST_F(MessagingTest, RelayedRequestsAndMessages) {
    auto net = kid("net", {"-kiv_network", "mesh"}, {"reply=X"});
    ipcInjectSend(1, "mesh", json::value("hi"), "P");
    ipcInjectRequest(1, "dB", "mesh", "c1:r1", json::value(7), "Q");
    auto m = net->waitGot("ipc_message", 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].str("data"), "hi");
    EXPECT_EQ(m[0].data, "P");
    EXPECT_EQ(m[1].str("_rid"), "net:dB:c1:r1");
    EXPECT_EQ(m[1].data, "Q");
    ASSERT_TRUE(relay.waitSent("net_reply"));
    const auto r = relay.sent("net_reply")[0];
    EXPECT_EQ(r.str("to"), "dB");
    EXPECT_EQ(r.str("rid"), "c1:r1");
    EXPECT_EQ(r.str("data"), "X");
    EXPECT_EQ(r.data, "Q");

    // A second answer to the same key goes nowhere; a channel nobody serves is refused.
    net->send({{"_command", "ipc_reply"}, {"_rid", "net:dB:c1:r1"}, {"data", "again"}});
    ipcInjectRequest(1, "dB", "elsewhere", "c1:r2", json::value(nullptr), "");
    ASSERT_TRUE(relay.waitSent("net_reply", 2));
    const auto all = relay.sent("net_reply");
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].str("rid"), "c1:r2");
    EXPECT_TRUE(all[1].header.at("data").is_null());
}

TEST_F(MessagingTest, RelayedRequestsBeyondTheCapAreRefused) {
    auto net = kid("net", {"-kiv_network", "mesh"});
    for (size_t i = 0; i < kMaxRemotePending; ++i)
        ipcInjectRequest(1, "dB", "mesh", "r" + std::to_string(i), json::value(nullptr), "");
    EXPECT_TRUE(relay.sent("net_reply").empty());
    ipcInjectRequest(1, "dB", "mesh", "over", json::value(nullptr), "");
    const auto r = relay.sent("net_reply");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].str("rid"), "over");
    EXPECT_TRUE(r[0].header.at("data").is_null());
    ipcNetCleanupOnDisconnect(1);
}

// Mend: a request reusing a pending id replaces the older one, whose waiter then neither
// answers nor removes the newer entry.
TEST_F(MessagingTest, ARequestReusingAPendingIdSupersedesTheOlder) {
    auto quiet = kid("quiet", {"-listen", "q"});
    auto asker = kid("asker", {});
    asker->send(request("q", "same", 300));
    asker->send(request("q", "same", 20000));
    // A later request with a later deadline: its null answer shows that the older time-out
    // has passed.
    asker->send(request("q", "marker", 400));
    const auto m = quiet->waitGot("ipc_message", 3);
    ASSERT_EQ(m.size(), 3u);
    const auto timedOut = asker->waitGot("ipc_reply");
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].str("_rid"), "marker");
    // Past the older time-out, the newer request still takes its answer.
    quiet->send({{"_command", "ipc_reply"}, {"_rid", m[1].str("_rid")}, {"data", "fresh"}});
    const auto r = asker->waitGot("ipc_reply", 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].str("_rid"), "same");
    EXPECT_EQ(r[1].str("data"), "fresh");
}

// Mend: one child holds at most so many pending requests; the next is answered at once.
TEST_F(MessagingTest, PendingRequestsPerChildAreCapped) {
    auto quiet = kid("quiet", {"-listen", "q"});
    auto asker = kid("asker", {});
    for (size_t i = 0; i < kMaxPendingPerChild; ++i)
        asker->send(request("q", "r" + std::to_string(i), 60000));
    ASSERT_EQ(quiet->waitGot("ipc_message", kMaxPendingPerChild, 60s).size(), kMaxPendingPerChild);
    asker->send(request("q", "over", 60000));
    const auto r = asker->waitGot("ipc_reply");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].str("_rid"), "over");
    EXPECT_TRUE(r[0].header.at("data").is_null());
}

// Mend: a stalled listener loses its deliveries at once; the others are served without
// waiting out its stall.
TEST_F(MessagingTest, AStalledListenerDoesNotHoldUpTheOthers) {
    stallAfter(3000ms);
    auto stuck = kid("stuck", {"-listen", "q"}, {"stall"});
    auto good = kid("good", {"-listen", "q"}, {"reply=ok"});
    auto asker = kid("asker", {"-ipc_timeout", "30000"});
    // More than the child's stdin pipe holds (1 MiB): the child stalls.
    const std::string big(500000, 'b');
    for (int i = 0; i < 4; ++i)
        asker->send({{"_command", "ipc_send"}, {"channel", "q"}, {"data", big}});
    ASSERT_TRUE(kivtest::Eventually([&] { return stuck->child()->stdinIsStalled(); }, 30s));
    ASSERT_EQ(good->waitGot("ipc_message", 4).size(), 4u);
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i)
        asker->send(request("q", "r" + std::to_string(i)));
    EXPECT_EQ(asker->waitGot("ipc_reply", 4).size(), 4u);
    EXPECT_LT(msSince(start), 2500);
}

// A receiver that stops reading holds back the sender of channel messages or stream data
// (whose large frames may go from pipe to pipe), not the daemon: what waits for it stays
// within the bound (its pipe, then a tail of at most 1 MiB and one frame, never the outbox),
// the sender's later frames wait in the sender's own output until the receiver counts as
// stalled, and the I/O lane serves everybody else meanwhile.
TEST_F(MessagingTest, AReceiverThatStopsReadingHoldsBackOnlyItsSender) {
    stallAfter(4000ms);
    auto good = kid("good", {"-listen", "p"}, {"reply=ok"});
    auto asker = kid("asker", {"-ipc_timeout", "30000"});
    const std::string big(500000, 'b');
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream data" : "channel messages");
        const std::string n = stream ? "s" : "m";
        std::unique_ptr<Kid> stuck, sender;
        json::object frame;
        std::string payload;
        if (stream) {
            // The stuck child opens the stream; the sender, its peer, sends it data.
            stuck = kid("stuck" + n, {}, {"stall"});
            sender = kid("sender" + n, {"-listen", "q", "-ipc_timeout", "30000"}, {"accept"});
            stuck->send({{"_command", "stream_open"}, {"channel", "q"}, {"_sid", "s"}});
            const auto attached = sender->waitGot("stream_attached");
            ASSERT_EQ(attached.size(), 1u);
            frame = {{"_command", "stream_data"}, {"_sid", attached[0].str("_sid")}};
            payload = big;
        } else {
            stuck = kid("stuck" + n, {"-listen", "q"}, {"stall"});
            sender = kid("sender" + n, {"-ipc_timeout", "30000"});
            frame = {{"_command", "ipc_send"}, {"channel", "q"}, {"data", big}};
        }
        // The bytes waiting in the stuck child's tail; unknown while a writer holds its pipe.
        const auto waiting = [&]() -> std::optional<size_t> {
            const auto c = stuck->child();
            std::unique_lock lk(c->stdinMu, std::try_to_lock);
            if (!lk.owns_lock()) return std::nullopt;
            return c->stdinTail.size();
        };
        const auto bounded = [&] {
            const auto n = waiting();
            return !n || *n <= kDirectTailBytes + big.size() + 100;
        };
        // About 3 MB: more than the stuck child's pipe and tail take, less than the sender's
        // own output pipe holds on top.
        for (int i = 0; i < 6; ++i)
            sender->send(frame, payload);
        sender->send(request("p", "behind"));
        ASSERT_TRUE(kivtest::Eventually(
            [&] {
                const auto n = waiting();
                return !n || *n > 0;
            },
            10s));

        const auto start = Clock::now();
        const size_t asked = asker->got("ipc_reply").size();
        for (int i = 0; i < 4; ++i)
            asker->send(request("p", n + std::to_string(i)));
        EXPECT_EQ(asker->waitGot("ipc_reply", asked + 4).size(), asked + 4);
        EXPECT_LT(msSince(start), 3000);
        EXPECT_FALSE(stuck->child()->stdinIsStalled());
        EXPECT_TRUE(sender->got("ipc_reply").empty()); // its request waits behind its frames
        EXPECT_TRUE(bounded());
        EXPECT_EQ(stuck->child()->meshOutboxBytes.load(), 0);

        // Once the stuck child counts as stalled, its deliveries are dropped and the sender
        // goes on.
        const auto reply = sender->waitGot("ipc_reply", 1, 30s);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_TRUE(stuck->child()->stdinIsStalled());
        EXPECT_TRUE(bounded());
    }
}

// Mend: the senders one receiver holds back wait out one stall deadline together, not one
// each after the other, and none waits for a receiver that counts as stalled: once it is
// marked, every sender answers its HTTP clients at once and its later frames go on.
TEST_F(MessagingTest, SendersHeldByOneReceiverAreReleasedTogetherOnceItStalls) {
    stallAfter(3000ms);
    auto good = kid("good", {"-listen", "p"}, {"reply=ok"});
    auto stuck = kid("stuck", {"-listen", "q"}, {"stall"});
    constexpr int kSenders = 5;
    std::vector<std::unique_ptr<Kid>> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(kid("sender" + std::to_string(i),
                              {"-server", "http://127.0.0.1:0", "-ipc_timeout", "30000"},
                              {"http"}));
    // Together more than the stuck child's pipe and tail take: each sender is held.
    const std::string big(500000, 'b');
    for (auto& s : senders) {
        for (int i = 0; i < 3; ++i)
            s->send({{"_command", "ipc_send"}, {"channel", "q"}, {"data", big}});
        s->send(request("p", "behind"));
    }
    ASSERT_TRUE(kivtest::Eventually([&] { return stuck->child()->stdinIsStalled(); }, 30s));

    // Each sender answers its HTTP clients at once, one after the other.
    for (auto& s : senders) {
        SCOPED_TRACE(s->name());
        uint16_t port = 0;
        {
            std::lock_guard lk(s->w->serversMu);
            ASSERT_EQ(s->w->servers.size(), 1u);
            port = s->w->servers[0]->port();
        }
        const auto asked = Clock::now();
        Fd fd = kivtest::DialTCP(port);
        ASSERT_TRUE(kivtest::SendAll(fd.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const std::string answer = kivtest::ReadUntilClosed(fd.get(), nullptr, 30s);
        EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
        EXPECT_LT(msSince(asked), 1500);
    }
    // What each sender asked behind its held frames goes on too.
    for (auto& s : senders)
        EXPECT_EQ(s->waitGot("ipc_reply", 1, 5s).size(), 1u) << s->name();
}

// Mend: the end of one relay session clears only what came through it.
TEST_F(MessagingTest, ARelaySessionEndClearsOnlyItsOwnRequests) {
    auto net = kid("net", {"-kiv_network", "mesh"});
    ipcInjectRequest(1, "dB", "mesh", "one", json::value(nullptr), "");
    ipcInjectRequest(2, "dC", "mesh", "two", json::value(nullptr), "");
    const auto m = net->waitGot("ipc_message", 2);
    ASSERT_EQ(m.size(), 2u);
    ipcNetCleanupOnDisconnect(1);
    net->send({{"_command", "ipc_reply"}, {"_rid", "net:dB:one"}, {"data", 1}});
    net->send({{"_command", "ipc_reply"}, {"_rid", "net:dC:two"}, {"data", 2}});
    ASSERT_TRUE(relay.waitSent("net_reply"));
    // A marker after both answers: the first answer's chance has passed once it is out.
    ipcInjectRequest(2, "dC", "elsewhere", "marker", json::value(nullptr), "");
    ASSERT_TRUE(relay.waitSent("net_reply", 2));
    const auto r = relay.sent("net_reply");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].str("rid"), "two");
    EXPECT_EQ(r[1].str("rid"), "marker");
    ipcNetCleanupOnDisconnect(2);
}

TEST(MeshOutbox, AFullOutboxDropsItsOldestFrames) {
    struct Case {
        std::string name;
        size_t frames;
        size_t payload;
        std::vector<std::string> want; // what the child reads, in order
    };
    const size_t big = size_t(kMeshOutboxBytes) / 2 + 1;
    std::vector<std::string> slots{"0"}; // frame 0 is in the writer's hands
    for (size_t i = 2; i <= kMeshOutboxFrames; ++i)
        slots.push_back(std::to_string(i));
    const Case cases[] = {
        {"one frame over the slots", kMeshOutboxFrames + 1, 1, slots},
        {"over the byte budget", 4, big, {"0", "3"}},
    };
    for (const auto& c : cases) {
        test::Rig rig; // one child slot with a pipe the test reads
        const workers::ChildPtr child = rig.kid().child;
        std::unique_lock hold(child->stdinMu); // the writer waits here with frame 0
        const std::string payload(c.payload, 'p');
        meshDeliver(child, {{"n", "0"}}, payload);
        ASSERT_TRUE(kivtest::Eventually([&] {
            std::lock_guard lk(child->meshOutboxMu);
            return child->meshOutbox.front()->writing;
        }));
        for (size_t i = 1; i < c.frames; ++i)
            meshDeliver(child, {{"n", std::to_string(i)}}, payload);
        // One frame alone over the budget is dropped as it comes.
        meshDeliver(child, {{"n", "huge"}}, std::string(size_t(kMeshOutboxBytes) + 1, 'h'));
        hold.unlock();
        std::vector<std::string> got;
        // The pipe is drained as the writer fills it.
        EXPECT_TRUE(kivtest::Eventually([&] {
            rig.kid().pump();
            got.clear();
            for (const auto& f : rig.kid().got)
                got.push_back(f.str("n"));
            return got.size() >= c.want.size();
        })) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_TRUE(kivtest::Eventually([&] {
            std::lock_guard lk(child->meshOutboxMu);
            return child->meshOutbox.empty() && child->meshOutboxBytes.load() == 0;
        })) << c.name;
    }
}

} // namespace
} // namespace kiv::front::msgtest
