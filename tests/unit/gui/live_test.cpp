/*
 * Checks what the dashboard sends and accepts: WebSocket frames, client commands, log history,
 * worker lists with their per-second series, and dashboards. The gui functions are called
 * directly, without a server, and finished frames are read back with parseClientFrame and
 * Boost.JSON. List tests register workers through Registered and feed samples under the same ids
 * to a collector of their own, whose clock is a local variable. The reference list comes from
 * Snapshot(24) minus its last, still filling second, which leaves 23 entries. Samples must go in
 * before the clock moves on, and a later sample then makes their second a complete one.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "commands/blocks.hpp"
#include "gui/internal.hpp"
#include "registered.hpp"
#include "text/json.hpp"
#include "workers/registry.hpp"

using namespace kiv;
using namespace kiv::gui;
namespace json = boost::json;

namespace {

// Builds one final frame (0x80 is the FIN bit) as a client would send it. Lengths below 126 sit in
// the second byte; longer ones use the marker 126 and two bytes, high byte first. The eight-byte
// form is not written, so a payload must stay within 65535 bytes.
std::string clientFrame(int opcode, std::string_view payload, bool masked) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const unsigned char m = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(m | payload.size()));
    } else {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(key, 4);
    // Masking XORs byte i with key[i % 4], so the key starts at its first byte with the payload,
    // not with the frame.
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

using guitest::Registered;

} // namespace

TEST(GuiFrames, ClientFrames) {
    const std::string cmd = R"({"cmd":"stop","worker":"web"})";
    // The parser has to take unmasked frames as well, because other tests read the server's own
    // frames with it.
    for (bool masked : {false, true}) {
        const auto f = clientFrame(1, cmd, masked);
        ClientFrame out;
        size_t used = 0;
        ASSERT_EQ(parseClientFrame(f, used, out), FrameStatus::Done);
        EXPECT_EQ(used, f.size());
        EXPECT_EQ(out.opcode, 1);
        EXPECT_EQ(out.payload, cmd);
        // Every prefix is incomplete, never a failure.
        for (size_t n = 0; n < f.size(); ++n)
            EXPECT_EQ(parseClientFrame(f.substr(0, n), used, out), FrameStatus::Incomplete) << n;
    }
    // 300 bytes no longer fit the short length: the header carries 126 and then 0x01 0x2C, since 1
    // * 256 + 44 = 300.
    const std::string big(300, 'x');
    ClientFrame out;
    size_t used = 0;
    ASSERT_EQ(parseClientFrame(clientFrame(1, big, true), used, out), FrameStatus::Done);
    EXPECT_EQ(out.payload, big);
    // 2 MiB announced: refused on the header alone.
    const std::string huge("\x81\xFF\x00\x00\x00\x00\x00\x20\x00\x00", 10);
    // The second byte 0xFF is the mask bit plus 127, which announces an eight-byte length. With
    // just these ten bytes present the answer must be Failed, not Incomplete, or the server would
    // go on collecting a payload it is going to refuse.
    EXPECT_EQ(parseClientFrame(huge, used, out), FrameStatus::Failed);
}

// The lengths sit on both sides of each change of header form: 125 (0x7D) is the last to fit the
// second byte, 126 and 65535 use the two-byte form, and 65536 is the first to need eight bytes.
TEST(GuiFrames, ServerTextFrames) {
    struct Case {
        size_t len;
        // Heads with zero bytes are given an explicit length, because a plain literal would end at
        // the first zero.
        std::string head;
    };
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        const auto f = wsTextFrame(std::string(c.len, 'a'));
        EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.len;
        EXPECT_EQ(f.size(), c.head.size() + c.len);
    }
    // 0x88 is a final close frame, 2 its payload length, and 0x03F0 the code 1008, policy
    // violation.
    EXPECT_EQ(kPolicyCloseFrame, std::string_view("\x88\x02\x03\xF0"));
}

TEST(GuiFrames, CommandsAndPong) {
    auto c = decodeClientCmd(R"({"cmd":"ws_ping","ts":12.5})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cmd, "ws_ping");
    // The whole text is compared, so the key order (ts before type) and the number format count
    // too: 12.5 keeps its fraction and 0 is written without one.
    EXPECT_EQ(wsPong(c->ts), R"({"ts":12.5,"type":"ws_pong"})");
    EXPECT_EQ(wsPong(0), R"({"ts":0,"type":"ws_pong"})");
    EXPECT_FALSE(decodeClientCmd("not json"));
    // Valid JSON is not enough: anything but an object has to be turned down like unreadable text.
    EXPECT_FALSE(decodeClientCmd("[1]"));
}

TEST(GuiLive, ReloadConfigGoesToTheHookEvenForUnknownNames) {
    // The hook may run on another thread, so the name it receives is passed back under this mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::string got;
    SetReloadHooks({}, [&](const std::string& n) {
        std::lock_guard lk(mu);
        got = n;
        cv.notify_all();
    });
    handleGuiCmd({"reload_config", "nobody", 0});
    // The lock is taken after the command has been handed over. Were it held before, a hook called
    // on this same thread would lock the mutex a second time.
    std::unique_lock lk(mu);
    // The predicate is tested before waiting, so a hook that ran already is not missed; 30 seconds
    // is just the limit for a hook that does not come.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !got.empty(); }));
    EXPECT_EQ(got, "nobody");
    // The hook refers to locals of this test, so it has to be taken out before they go.
    SetReloadHooks({}, {});
}

TEST(GuiLive, LogHistoryKeepsTheNewest200AndForgetsRemovedWorkers) {
    clearLogHistory();
    Registered reg;
    reg.add("hist", "hist-id");
    for (int i = 0; i < 201; ++i)
        fanOutLog({"hist-id", 1, "line " + std::to_string(i)});
    fanOutLog({"gone-id", 1, "x"});
    auto h = logHistoryCopy();
    size_t mine = 0;
    // Counted by id, since the copy may still hold the line of gone-id, which no worker is
    // registered for. After the prune the copy must consist of these 200 lines alone.
    for (const auto& l : h)
        if (l.WorkerID == "hist-id") ++mine;
    EXPECT_EQ(mine, kLogHistory);
    pruneLogHistory();
    h = logHistoryCopy();
    ASSERT_EQ(h.size(), kLogHistory);
    EXPECT_EQ(h.front().Text, "line 1");
    EXPECT_EQ(h.back().Text, "line 200");
}

TEST(GuiLive, WorkerListSeriesFromAPrivateCollector) {
    Registered reg;
    auto empty = reg.add("empty", "w-empty");
    auto busy = reg.add("busy", "w-busy");
    auto child = std::make_shared<workers::Children>();
    // The id ties figures to rows: the samples below carry the same "c1" as their ChildID.
    child->ID = "c1";
    child->Status = std::string(workers::StatusStopped);
    {
        std::lock_guard lk(busy->childrensMutex);
        busy->children.push_back(child);
    }
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // The clock is captured by reference, so adding to t moves the collector's time and no test
    // has to wait for real seconds.
    collector::Collector col([&] { return t; });
    for (int s = 0; s < 5; ++s) {
        collector::Sample cs;
        cs.WorkerID = "w-busy";
        cs.ChildID = "c1";
        cs.CPU = 10 + s;
        cs.RSS = 1000;
        col.Offer(cs);
        col.step();
        collector::Sample ws;
        ws.WorkerID = "w-busy";
        ws.ActiveConns = s;
        col.Offer(ws);
        col.step();
        t += std::chrono::seconds(1);
    }
    auto snap = col.Snapshot(24);
    // The last entry is the second still being filled. Without it the snapshot has 23 entries,
    // index 22 being the newest complete second.
    snap.pop_back();
    const auto text = buildWorkerList(snap);
    auto list = json::parse(text).as_array();
    // Written without the JSON writer, the objects still carry their keys in its byte order.
    std::function<void(const json::value&)> sorted = [&](const json::value& v) {
        if (v.is_array())
            for (const auto& x : v.as_array())
                sorted(x);
        if (!v.is_object()) return;
        std::string_view prev;
        for (const auto& m : v.as_object()) {
            EXPECT_LT(prev, m.key()) << "key order in " << json::serialize(v).substr(0, 80);
            prev = m.key();
            sorted(m.value());
        }
    };
    const auto frame = workersFrame(text::Json::Object({{"type", "tick"}, {"cpu_pct", 1.5}}), snap);
    size_t used = 0;
    ClientFrame f;
    ASSERT_EQ(parseClientFrame(frame, used, f), FrameStatus::Done);
    EXPECT_EQ(used, frame.size());
    EXPECT_EQ(f.opcode, 1);
    const auto msg = json::parse(f.payload);
    sorted(msg);
    // Both sides go through the same parser and writer, so this compares content, not spelling.
    EXPECT_EQ(json::serialize(msg.at("workers")), json::serialize(json::parse(text)));
    // These point into list, which must not be changed while they are in use. Rows are looked up
    // by id, so their place in the list does not matter.
    json::object* e = nullptr;
    json::object* b = nullptr;
    for (auto& v : list) {
        if (v.at("id") == "w-empty") e = &v.as_object();
        if (v.at("id") == "w-busy") b = &v.as_object();
    }
    ASSERT_TRUE(e && b);
    // A worker without children or samples still gets a complete row: an empty array, uptime 0,
    // and series of full length filled with zeros.
    EXPECT_TRUE(e->at("children").as_array().empty());
    EXPECT_EQ(e->at("uptime").as_int64(), 0);
    for (const char* k : {"cpu", "mem", "conn", "ior", "iow"}) {
        ASSERT_EQ(e->at(k).as_array().size(), 23u) << k;
        for (auto& v : e->at(k).as_array())
            EXPECT_EQ(v.to_number<double>(), 0) << k;
    }
    // Five seconds seen, the newest still filling: the last four entries hold data.
    const auto& cpu = b->at("cpu").as_array();
    ASSERT_EQ(cpu.size(), 23u);
    EXPECT_EQ(cpu[18].to_number<double>(), 0);
    // CPU was 10, 11, 12, 13 and 14 in the five seconds. The 14 went with the dropped second, so
    // 10 to 13 stand at indexes 19 to 22 and index 18 is still 0. The connections 0 to 4 shift the
    // same way, which puts 3 at the end.
    EXPECT_EQ(cpu[19].to_number<double>(), 10);
    EXPECT_EQ(cpu[22].to_number<double>(), 13);
    EXPECT_EQ(b->at("conn").as_array()[22].to_number<int64_t>(), 3);
    const auto& kids = b->at("children").as_array();
    ASSERT_EQ(kids.size(), 1u);
    // Children are numbered from 1, not from 0.
    EXPECT_EQ(kids[0].at("idx").as_int64(), 1);
    EXPECT_EQ(kids[0].at("uptime").as_int64(), 0); // stopped
    EXPECT_EQ(kids[0].at("mem").as_array()[22].to_number<int64_t>(), 1000);
    (void)empty;
}

// The tick reads the collector's seconds in place while the ring turns and slots are freed
// and reused, and keeps each row's series from one list to the next, reading only the seconds
// that passed. Both lists must match one built from a copy every second, also when the clock
// steps back (two seconds with the same time in the window, holding different figures), a
// child joins late, a worker leaves, a child's slot is freed and taken by another, and lists
// are made twice in a second or after a few seconds or a whole series without one.
TEST(GuiLive, WorkerListReadInPlaceMatchesOneFromACopy) {
    Registered reg;
    std::vector<std::shared_ptr<workers::Children>> kids;
    // Stopped children show no running uptime, so two lists made one after the other cannot differ
    // because the clock ticked in between.
    auto addChild = [&](const workers::WorkerPtr& w, std::string id) {
        auto c = std::make_shared<workers::Children>();
        c->ID = std::move(id);
        c->Status = std::string(workers::StatusStopped);
        std::lock_guard lk(w->childrensMutex);
        w->children.push_back(c);
        kids.push_back(c);
    };
    for (int i = 0; i < 3; ++i)
        addChild(reg.add("cached" + std::to_string(i), "w-cached" + std::to_string(i)),
                 "cached-child" + std::to_string(i));
    // Child 3 belongs to the first worker, which therefore has two children; i % 3 below leads
    // from a child's index to its worker.
    addChild(reg.list[0], "cached-child-late");
    // Whether child i has figures in second s.
    auto sampled = [](size_t i, int s) {
        switch (i) {
        case 1:
            return s < 30 || s >= 100; // gone long enough for its slot to be freed
        case 2:
            return s >= 10; // joins late
        case 3:
            return s >= 95; // may take the slot child 1 left
        default:
            return true;
        }
    };
    auto listed = [](int s) { return !(s >= 40 && s < 45) && !(s >= 60 && s < 90); };
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    collector::Collector col([&] { return t; });
    // Kept across all rounds, so each list made with it builds on what earlier rounds left there.
    auto texts = newRowTextCache();
    for (int s = 0; s < 110; ++s) {
        for (size_t i = 0; i < kids.size(); ++i) {
            if (!sampled(i, s)) continue;
            collector::Sample cs;
            cs.ChildID = kids[i]->ID;
            // The figures differ by second and by child, so a value taken from the wrong slot
            // shows. At s = 100 child 0 has 50 and child 3 has 53.
            cs.CPU = 0.5 * s + static_cast<double>(i);
            cs.RSS = 1000 * s + static_cast<int64_t>(i);
            cs.IORead = s % 3;
            col.Offer(cs);
            col.step();
            collector::Sample ws;
            ws.WorkerID = "w-cached" + std::to_string(i % 3);
            ws.ActiveConns = s;
            col.Offer(ws);
            col.step();
        }
        // After s = 20 the clock goes back three seconds, so round 21 carries the same time as
        // round 17. Child 0 had 8.5 in one and 10.5 in the other; a lookup by time alone would mix
        // them up.
        t += std::chrono::seconds(s == 20 ? -3 : 1);
        if (s == 30) { // the last worker leaves
            // It has to leave reg.list as well, or the destructor would unregister it again.
            // Samples for this worker and its child go on arriving, now without a row to show
            // them.
            workers::UnregisterWorker(reg.list.back());
            reg.list.pop_back();
        }
        if (s == 50 || s == 55) { // the first worker's children change places
            // Swapped at 50 and back at 55, so child 0 stands second during rounds 50 to 54. A
            // kept series must follow the child and not its position.
            std::lock_guard lk(reg.list[0]->childrensMutex);
            std::swap(reg.list[0]->children[0], reg.list[0]->children[1]);
        }
        col.Offer(collector::Sample{}); // opens the next second, which stays empty
        col.step();
        auto snap = col.Snapshot(24);
        snap.pop_back();
        // The list from the copy is the yardstick for both others: the one read in place and the
        // one using the kept texts.
        const auto copied = buildWorkerList(snap);
        const auto text = buildWorkerList(col);
        ASSERT_EQ(text, copied) << "second " << s;
        if (listed(s)) ASSERT_EQ(buildWorkerList(col, texts.get()), copied) << "kept, second " << s;
        // In a round such as 35 this is the second kept list within one second, with no new second
        // to read; it must come out unchanged.
        if (s % 7 == 0) ASSERT_EQ(buildWorkerList(col, texts.get()), copied) << "again " << s;
        // The newest complete second is this round's, whatever second came before it.
        const auto parsed = json::parse(text);
        const auto& first = parsed.as_array().at(0).as_object();
        // The condition turns into the index 0 or 1 and follows child 0 through the swap.
        const auto& kid = first.at("children").as_array().at(s >= 50 && s < 55).as_object();
        ASSERT_EQ(kid.at("id").as_string(), kids[0]->ID);
        EXPECT_EQ(kid.at("cpu").as_array().at(22).to_number<double>(), 0.5 * s) << s;
        EXPECT_EQ(kid.at("mem").as_array().at(22).to_number<int64_t>(), 1000 * s) << s;
        EXPECT_EQ(first.at("conn").as_array().at(22).to_number<int64_t>(), s) << s;
    }
}

// The tick reads a collector's seconds in place; its frame must be the one built from a copy
// of the same complete seconds.
TEST(GuiLive, FrameFromTheLiveSecondsMatchesOneFromTheirCopy) {
    Registered reg;
    auto w = reg.add("inplace", "w-inplace");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto c = std::make_shared<workers::Children>();
        c->ID = "inplace-child" + std::to_string(i);
        c->Status = std::string(workers::StatusStopped);
        std::lock_guard lk(w->childrensMutex);
        w->children.push_back(c);
        ids.push_back(c->ID);
    }
    // Two seconds of figures, then a sample that opens a third: the first two are complete.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    collector::Collector col([&] { return t; });
    // The message is given without workers; workersFrame adds the list, either from the live
    // collector or from a snapshot.
    const auto msg = text::Json::Object({{"type", "tick"}});
    for (int round = 0; round < 3; ++round) {
        std::vector<collector::Sample> batch;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (round == 1 && i == 1) continue; // missing from one second
            collector::Sample cs;
            cs.ChildID = ids[i];
            // Child 2 gets 3.25, 4.5 and 5.75 in the three rounds; the last belongs to the second
            // still filling and must not show.
            cs.CPU = 1.25 * (round + 1) + static_cast<double>(i);
            cs.RSS = 4096 * (round + 1);
            cs.IORead = round;
            cs.IOWrite = 7 * static_cast<int64_t>(i);
            batch.push_back(cs);
        }
        collector::Sample ws;
        ws.WorkerID = "w-inplace";
        ws.ActiveConns = 5 + round;
        batch.push_back(ws);
        // A round goes in as one batch, worker and children together, before the clock moves.
        col.OfferAll(batch);
        t += std::chrono::seconds(1);
    }
    auto snap = col.Snapshot(24);
    snap.pop_back();
    const std::string live = workersFrame(msg, col);
    ASSERT_EQ(live, workersFrame(msg, snap));
    // The tick writes its message itself: the frame is the one of the message built as a
    // tree, whatever the figures (zero, whole, with a fraction, large).
    auto texts = newRowTextCache();
    // One string serves all cases, so writeTickFrame must replace what the case before left in it
    // and not append.
    std::string tick;
    for (const std::array<int64_t, 8>& v : std::vector<std::array<int64_t, 8>>{
             {0, 0, 0, 0, 0, 0, 0, 0},
             {1234, 1 << 30, 150, 7, 99, 100, 5, 1},
             {10000, int64_t{1} << 40, 123456789, 987654321, 3, 20, 101, 9999}}) {
        sysFigures fig;
        // Percentages, rates and loads are whole hundredths: 1234 stands for 12.34, 7 for 0.07 and
        // 100 for a plain 1. Memory is passed on unscaled.
        fig.cpuPct = v[0];
        fig.memUsed = v[1];
        fig.netRx = v[2];
        fig.netTx = v[3];
        fig.load1 = v[4];
        fig.load5 = v[5];
        fig.load15 = v[6];
        fig.memTotal = v[7]; // not in a tick
        writeTickFrame(tick, fig, col, *texts);
        const auto hundredths = [](int64_t x) { return static_cast<double>(x) / 100.0; };
        const auto message = text::Json::Object({{"type", "tick"},
                                                 {"cpu_pct", hundredths(v[0])},
                                                 {"mem_used", v[1]},
                                                 {"net_rx_kbps", hundredths(v[2])},
                                                 {"net_tx_kbps", hundredths(v[3])},
                                                 {"load_avg_1", hundredths(v[4])},
                                                 {"load_avg_5", hundredths(v[5])},
                                                 {"load_avg_15", hundredths(v[6])}});
        // The collector does not change between the cases, so the later ones also cover a new head
        // in front of kept rows.
        ASSERT_EQ(tick, workersFrame(message, snap)) << v[0];
    }
    // Not equal by being empty: the newest complete second shows.
    size_t used = 0;
    ClientFrame f;
    ASSERT_EQ(parseClientFrame(live, used, f), FrameStatus::Done);
    const auto parsed = json::parse(f.payload);
    bool seen = false;
    for (const auto& v : parsed.at("workers").as_array()) {
        if (v.at("id") != "w-inplace") continue;
        seen = true;
        // Connections were 5, 6 and 7; the newest complete second is round 1, hence 6.
        EXPECT_EQ(v.at("conn").as_array().at(22).to_number<int64_t>(), 6);
        const auto& kid = v.at("children").as_array().at(2);
        EXPECT_EQ(kid.at("cpu").as_array().at(22).to_number<double>(), 4.5);
        EXPECT_EQ(kid.at("cpu").as_array().at(21).to_number<double>(), 3.25);
        // Child 1 had no sample in round 1. The gap has to show as 0, not as the 4096 of the
        // second before.
        EXPECT_EQ(v.at("children").as_array().at(1).at("mem").as_array().at(22), 0);
    }
    // Without this, a list lacking the worker would pass, as the loop would have checked nothing.
    EXPECT_TRUE(seen);
}

// The tick writes a row's figures again only when what it shows changed; its list must be the
// one written afresh, uptimes included, whatever changed in between (or nothing but the clock).
TEST(GuiLive, WorkerListFromKeptRowTextsMatchesAFreshOne) {
    // This is the gui's clock, from which uptimes are reckoned. It is separate from t, the
    // collector's clock further down.
    Time now = Time(std::chrono::seconds(1'800'000'000));
    SetGuiNow([&] { return now; });
    // Puts the real clock back however the test ends. The guard is declared after now and so
    // destroyed before it, which keeps the gui from reading a variable that is gone.
    struct ClockBack {
        ~ClockBack() { SetGuiNow({}); }
    } clockBack;
    Registered reg;
    std::vector<workers::WorkerPtr> ws;
    std::vector<std::shared_ptr<workers::Children>> kids;
    auto addChild = [&](const workers::WorkerPtr& w, std::string id) {
        auto c = std::make_shared<workers::Children>();
        c->ID = std::move(id);
        c->Status = std::string(workers::StatusRunning);
        // Every child starts out 90 seconds old at the time it is added, so a child added later is
        // younger than the first ones.
        c->StartTime = now - std::chrono::seconds(90);
        c->PID = 4000 + static_cast<int32_t>(kids.size());
        std::lock_guard lk(w->childrensMutex);
        w->children.push_back(c);
        kids.push_back(c);
    };
    for (int i = 0; i < 3; ++i) {
        ws.push_back(reg.add("rows" + std::to_string(i), "w-rows" + std::to_string(i)));
        addChild(ws.back(), "rows-child" + std::to_string(i));
    }
    // These refer to the objects behind the pointers, not to elements of the vectors, so they stay
    // valid when addChild makes kids grow.
    auto& k0 = *kids[0];
    auto& w1 = *ws[1];
    // One change a step, so that a figure the kept text does not look at shows.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"only the clock", [] {}},
        {"child status", [&] { k0.Status = std::string(workers::StatusStopped); }},
        {"child running again", [&] { k0.Status = std::string(workers::StatusRunning); }},
        {"child start", [&] { k0.StartTime = now; }},
        {"child pid", [&] { k0.PID = 4100; }},
        {"child errors", [&] { k0.Errors = 1; }},
        {"child nr", [&] { k0.NormalRestarts = 2; }},
        {"child er", [&] { k0.ErrorRestarts = 3; }},
        {"child wr", [&] { k0.WatchRestarts = 4; }},
        {"child active", [&] { k0.activeConns = 5; }},
        {"child total", [&] { k0.totalConns = 6; }},
        {"worker errors", [&] { w1.Info.Errors = 7; }},
        {"worker nr", [&] { w1.Info.NormalRestarts = 8; }},
        {"worker er", [&] { w1.Info.ErrorRestarts = 9; }},
        {"worker wr", [&] { w1.Info.WatchRestarts = 10; }},
        {"worker status", [&] { w1.Status = std::string(workers::StatusRestarting); }},
        {"worker name", [&] { ws[2]->Edit()->Name = "renamed"; }},
        {"a second child", [&] { addChild(ws[1], "rows-child-late"); }},
        {"child memory", [] {}},
        {"child cpu", [] {}},
        {"worker connections", [] {}},
        {"the first worker leaves",
         [&] {
             workers::UnregisterWorker(ws[0]);
             std::erase(reg.list, ws[0]);
         }},
        {"only the clock again", [] {}},
    };
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    collector::Collector col([&] { return t; });
    auto texts = newRowTextCache();
    for (size_t s = 0; s < steps.size(); ++s) {
        // The change is made before the round's list is built, so the kept text of the round
        // before is out of date exactly where this step touched it.
        steps[s].second();
        const std::string_view step = steps[s].first;
        // Each series change on a worker of its own: from then on its row changes every step.
        collector::Sample mem, cpu, conn;
        mem.ChildID = kids[1]->ID;
        mem.RSS = step == "child memory" ? 2000 : 1000;
        cpu.ChildID = kids[2]->ID;
        // 0.5 lasts for one second, then 0 follows again. The series still changes from round to
        // round afterwards, as the 0.5 moves one entry back each time.
        cpu.CPU = step == "child cpu" ? 0.5 : 0;
        conn.WorkerID = "w-rows0";
        conn.ActiveConns = step == "worker connections" ? 3 : 0;
        for (const auto& x : {mem, cpu, conn}) {
            col.Offer(x);
            col.step();
        }
        t += std::chrono::seconds(1);
        col.Offer(collector::Sample{});
        col.step();
        auto snap = col.Snapshot(24);
        snap.pop_back();
        // The uptime grows by a second in each step, even where nothing else in the row changes.
        now += std::chrono::seconds(1);
        // An expectation that does not end the test: the remaining steps still run, and the step's
        // name tells which change was missed.
        EXPECT_EQ(buildWorkerList(col, texts.get()), buildWorkerList(snap)) << steps[s].first;
    }
    // The clock moved the uptimes: a kept text did not keep them.
    const auto list = json::parse(buildWorkerList(col, texts.get()));
    const auto& first = list.as_array().at(0).as_object();
    EXPECT_EQ(first.at("id"), "w-rows1");
    // 23 steps of one second on top of 90 give 113. The child added in step 18 would be at 96, so
    // the worker's uptime comes from its older child.
    EXPECT_EQ(first.at("uptime").as_int64(), 90 + static_cast<int64_t>(steps.size()));
}

TEST(GuiLive, DashboardsOmitEmptyFields) {
    Registered reg;
    auto w = reg.add("dash", "w-dash");
    auto d = std::make_shared<workers::DashConfig>();
    d->Cols = 4;
    d->Rows = 2;
    workers::DashModule m;
    m.ID = 1;
    m.Type = "gauge";
    m.Name = "load";
    m.Max = 100;
    d->Modules.push_back(m);
    {
        // EditLocked is called with workerMutex held by the caller, and the lock is released
        // before buildDashboards runs.
        std::lock_guard lk(w->workerMutex);
        w->EditLocked()->Dashboard = d;
    }
    auto out = buildDashboards();
    ASSERT_TRUE(out);
    auto o = json::parse(text::ToJson(*out)).as_object();
    auto& cfg = o.at("w-dash").as_object();
    EXPECT_EQ(cfg.at("name"), "dash"); // the worker's name stands in
    auto& mod = cfg.at("modules").as_array()[0].as_object();
    // Of the module's fields Max was given a value, while min, source and color were left at their
    // defaults; those must be absent from the object, not written as zero or empty.
    EXPECT_FALSE(mod.contains("min"));
    EXPECT_TRUE(mod.contains("max"));
    EXPECT_FALSE(mod.contains("source"));
    EXPECT_FALSE(mod.contains("color"));
}
