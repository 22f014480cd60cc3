// The request firewall on a clock the tests move: the token bucket and its debt, bans and how
// they are extended, method and path rules (the decoded path included), the address lists with
// unreadable entries, the bounded table, clean-up, event counting with the summary line, and
// the periodic tasks on the I/O lane.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front/vanguard.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace kiv::front {
namespace {

using namespace std::chrono_literals;
using workers::VanguardConfig;
using workers::VanguardState;
using workers::VanguardVerdict;
using Clock = VanguardState::Clock;

struct FakeClock {
    std::atomic<Clock::rep> at{std::chrono::duration_cast<Clock::duration>(1000h).count()};
    Clock::time_point now() const { return Clock::time_point(Clock::duration(at.load())); }
    void advance(Clock::duration d) { at += d.count(); }
};

struct Lines {
    std::mutex mu;
    std::vector<std::string> got;
    workers::VanguardLogFn fn() {
        return [this](std::string_view l) {
            std::lock_guard lk(mu);
            got.emplace_back(l);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return got;
    }
};

// A state on the fake clock, without periodic tasks.
struct Rig {
    explicit Rig(VanguardConfig c) : st(std::move(c), lines.fn(), [this] { return clock.now(); }) {}
    FakeClock clock;
    Lines lines;
    VanguardState st;
};

std::vector<workers::cidrRange> ranges(std::initializer_list<const char*> texts) {
    std::vector<workers::cidrRange> out;
    for (const char* t : texts)
        out.push_back(*workers::parseCIDR(t));
    return out;
}

std::string show(const VanguardVerdict& v) {
    return v.allowed ? "pass" : std::to_string(v.status) + " " + v.reason;
}

TEST(VanguardTest, AddressesAreKeyedByTheirCanonicalText) {
    const std::pair<std::string, std::string> cases[] = {
        {" 10.0.0.1 ", "10.0.0.1"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {" not an address ", " not an address "},
        {std::string(100, 'x'), std::string(64, 'x')},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(canonIP(in), want) << in;
}

// Requests in order on one address: time advanced before each, then the verdict expected.
TEST(VanguardTest, TokenBucketKeepsItsDebt) {
    struct Step {
        Clock::duration after;
        const char* want;
    };
    struct Case {
        const char* name;
        double rate, burst;
        std::vector<Step> steps;
    };
    const char* limited = "429 rate limit";
    const Case cases[] = {
        {"rate 10 without burst: ten at once, not eleven",
         10,
         0,
         {{0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, "pass"},
          {0s, limited},
          {100ms, limited},
          {200ms, "pass"}}},
        {"burst 3 at rate 1",
         1,
         3,
         {{0s, "pass"}, {0s, "pass"}, {0s, "pass"}, {0s, limited}, {2s, "pass"}, {0s, limited}}},
        {"refill never passes the burst",
         1,
         2,
         {{0s, "pass"}, {1h, "pass"}, {0s, "pass"}, {0s, limited}}},
        // The refused requests cost a token too: sending every second at rate 1 after a burst
        // keeps the balance below zero; only a pause pays the debt back.
        {"a client faster than the rate stays refused",
         1,
         1,
         {{0s, "pass"},
          {500ms, limited},
          {500ms, limited},
          {1s, limited},
          {1s, limited},
          {2500ms, "pass"}}},
        // The bucket holds at least one token, or a rate below 1/s would pass nothing at all.
        {"rate 0.5 passes one request every 2 s",
         0.5,
         0,
         {{0s, "pass"}, {2s, "pass"}, {2s, "pass"}, {1s, limited}}},
        {"burst 0.5 at rate 2 still holds one token", 2, 0.5, {{0s, "pass"}, {0s, limited}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VanguardConfig cfg;
        cfg.RateLimit = c.rate;
        cfg.RateBurst = c.burst;
        Rig r(cfg);
        int i = 0;
        for (const auto& s : c.steps) {
            r.clock.advance(s.after);
            EXPECT_EQ(show(r.st.Check("192.0.2.1", "GET", "/")), s.want) << "request " << i++;
        }
        EXPECT_EQ(show(r.st.Check("192.0.2.2", "GET", "/")), "pass"); // others have their own
    }
}

TEST(VanguardTest, ExceedingTheRateBansThenTheBanEnds) {
    VanguardConfig cfg;
    cfg.RateLimit = 10;
    cfg.BanTTL = 60000ms;
    Rig r(cfg);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(r.st.Check("10.0.0.7", "GET", "/").allowed);
    EXPECT_EQ(show(r.st.Check("10.0.0.7", "GET", "/")), "429 rate limit");

    // A direct client is dropped at connection level; behind a proxy its requests get 429.
    EXPECT_EQ(show(r.st.CheckConnIP("10.0.0.7")), "0 ip banned");
    EXPECT_EQ(show(r.st.CheckConnIP("::ffff:10.0.0.7")), "0 ip banned");
    EXPECT_EQ(show(r.st.Check("10.0.0.7", "", "")), "429 ip banned");
    EXPECT_TRUE(r.st.CheckConnIP("10.0.0.8").allowed);

    r.clock.advance(59999ms);
    EXPECT_FALSE(r.st.CheckConnIP("10.0.0.7").allowed);
    r.clock.advance(1ms);
    EXPECT_TRUE(r.st.CheckConnIP("10.0.0.7").allowed);
    EXPECT_TRUE(r.st.Check("10.0.0.7", "GET", "/").allowed);
}

TEST(VanguardTest, BannedPathBansTheAddressWhenADurationIsSet) {
    for (const auto ttl : {Clock::duration(600s), Clock::duration::zero()}) {
        SCOPED_TRACE(ttl.count());
        VanguardConfig cfg;
        cfg.BanPaths = {workers::compileVanguardPattern("/admin*")};
        cfg.BanPathTTL = ttl;
        Rig r(cfg);
        EXPECT_EQ(show(r.st.Check("10.0.0.9", "GET", "/admin/x")), "403 banned path: /admin*");
        EXPECT_TRUE(r.st.Check("10.0.0.10", "GET", "/index").allowed);
        if (ttl == Clock::duration::zero()) {
            EXPECT_TRUE(r.st.CheckConnIP("10.0.0.9").allowed);
            EXPECT_EQ(r.st.entries(), 0u); // no rate limit and no ban: nothing tracked
            continue;
        }
        EXPECT_EQ(show(r.st.CheckConnIP("10.0.0.9")), "0 ip banned");
        EXPECT_EQ(show(r.st.Check("10.0.0.9", "GET", "/index")), "429 ip banned");
        r.clock.advance(600s);
        EXPECT_TRUE(r.st.CheckConnIP("10.0.0.9").allowed);
        EXPECT_TRUE(r.st.Check("10.0.0.9", "GET", "/index").allowed);
    }
}

TEST(VanguardTest, BansAreOnlyExtended) {
    Rig r(VanguardConfig{});
    r.st.banIP("10.0.0.1", 600s);
    r.st.banIP("10.0.0.1", 1s); // shorter: the running ban stays
    r.st.banIP("10.0.0.1", 0s);
    r.clock.advance(2s);
    EXPECT_FALSE(r.st.CheckConnIP("10.0.0.1").allowed);
    r.st.banIP("::ffff:10.0.0.1", 1000s); // the same address: ends at 1002 s now
    r.clock.advance(999s);
    EXPECT_FALSE(r.st.CheckConnIP("10.0.0.1").allowed);
    r.clock.advance(1s);
    EXPECT_TRUE(r.st.CheckConnIP("10.0.0.1").allowed);

    // A ban of decades neither wraps nor ends early.
    r.st.banIP("10.0.0.2", Clock::duration::max());
    r.clock.advance(24h * 365 * 50);
    EXPECT_FALSE(r.st.CheckConnIP("10.0.0.2").allowed);
}

TEST(VanguardTest, PathsAreMatchedAsSentAndDecoded) {
    struct Case {
        std::vector<const char*> patterns;
        bool ci;
        const char* target;
        const char* want; // the matching pattern, or "" when the path passes
    };
    const Case cases[] = {
        {{"*.env"}, true, "/.ENV", "*.env"},
        {{"*.env"}, false, "/.ENV", ""},
        {{"*.env"}, true, "/%2eenv", "*.env"},
        {{"*.env"}, true, "/%2E%45NV", "*.env"},
        {{"*.env"}, false, "/x?y=.env", ""}, // the query is not part of the path
        {{"/admin*"}, false, "/%61dmin/users", "/admin*"},
        {{"/admin*"}, false, "/static/%2e%2e/admin", "/admin*"},
        {{"/admin*"}, false, "/static/../admin", "/admin*"},
        {{"/admin"}, false, "//admin/", "/admin"},
        {{"/admin"}, false, "/admin%00.png", "/admin"}, // decoded form cut at a control byte
        {{"/admin"}, false, "/admin/.", "/admin"},
        {{"*.php"}, false, "/a%2ephp", "*.php"},
        {{"*.php"}, false, "/a.ph%zz", ""}, // undecodable: only the path as sent is tried
        {{"*.php"}, false, "/a.php%zz", ""},
        {{"/a*", "*.env"}, false, "/a.env", "/a*"}, // first pattern in order wins
        {{"*.env", "/a*"}, false, "/a.env", "*.env"},
        {{"exact"}, false, "exact", "exact"}, // not a "/" path: compared as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        VanguardConfig cfg;
        for (const char* p : c.patterns) {
            cfg.BanPaths.push_back(workers::compileVanguardPattern(p));
            if (c.ci) cfg.BanPaths.back().makeCI();
        }
        Rig r(cfg);
        const auto v = r.st.Check("10.0.0.1", "GET", c.target);
        EXPECT_EQ(show(v), *c.want ? "403 banned path: " + std::string(c.want) : "pass");
    }
}

TEST(VanguardTest, MethodRules) {
    VanguardConfig cfg;
    cfg.BanMethods = {"TRACE"};
    cfg.AllowMethods = {"GET", "TRACE"};
    Rig r(cfg);
    const std::pair<const char*, const char*> cases[] = {
        {"trace", "405 banned method: TRACE"}, // the ban list comes first
        {"POST", "405 method not in allowlist: POST"},
        {"get", "pass"},
        {"", "pass"}, // a raw TCP connection has no method
    };
    for (const auto& [method, want] : cases)
        EXPECT_EQ(show(r.st.Check("10.0.0.1", method, "/")), want) << method;

    VanguardConfig banOnly;
    banOnly.BanMethods = {"DELETE"};
    Rig b(banOnly);
    EXPECT_TRUE(b.st.Check("10.0.0.1", "PATCH", "/").allowed);
    EXPECT_FALSE(b.st.Check("10.0.0.1", "delete", "/").allowed);
}

TEST(VanguardTest, AddressLists) {
    struct Case {
        const char* name;
        std::vector<workers::cidrRange> allow, ban;
        std::vector<std::string> unreadAllow, unreadBan;
        const char* address;
        const char* conn; // CheckConnIP
        const char* req;  // Check
    };
    const auto ten = ranges({"10.0.0.0/8"});
    const Case cases[] = {
        {"banned range", {}, ten, {}, {}, "10.1.2.3", "0 ip blocked", "403 ip blocked"},
        {"banned, IPv4-mapped",
         {},
         ten,
         {},
         {},
         "::ffff:10.1.2.3",
         "0 ip blocked",
         "403 ip blocked"},
        {"outside the ban list", {}, ten, {}, {}, "192.168.1.5", "pass", "pass"},
        {"no address matches no range", {}, ten, {}, {}, "garbage", "pass", "pass"},
        // The allow list screens peers only: a forwarded client address is not held to it.
        {"outside the allow list", ten, {}, {}, {}, "192.168.1.5", "0 ip not in allowlist", "pass"},
        {"inside the allow list", ten, {}, {}, {}, "10.9.9.9", "pass", "pass"},
        {"no address is in an allow list",
         ten,
         {},
         {},
         {},
         "garbage",
         "0 ip not in allowlist",
         "pass"},
        {"IPv6 peer against an IPv4 allow list",
         ten,
         {},
         {},
         {},
         "2001:db8::1",
         "0 ip not in allowlist",
         "pass"},
        {"ban list wins over allow list",
         ten,
         ranges({"10.0.0.5"}),
         {},
         {},
         "10.0.0.5",
         "0 ip blocked",
         "403 ip blocked"},
        // An allow list of unreadable entries only allows nobody rather than everybody.
        {"allow list with nothing readable",
         {},
         {},
         {"10.0.0.0/33"},
         {},
         "127.0.0.1",
         "0 ip not in allowlist",
         "pass"},
        {"allow list with one entry unreadable",
         ten,
         {},
         {"bogus"},
         {},
         "10.0.0.1",
         "pass",
         "pass"},
        {"ban list with nothing readable", {}, {}, {}, {"bogus"}, "10.0.0.1", "pass", "pass"},
        {"settings that refuse nothing", {}, {}, {}, {}, "10.0.0.1", "pass", "pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VanguardConfig cfg;
        cfg.AllowIPs = c.allow;
        cfg.BanIPs = c.ban;
        cfg.UnreadAllowIPs = c.unreadAllow;
        cfg.UnreadBanIPs = c.unreadBan;
        cfg.LogDisabled = true;
        Rig r(cfg);
        EXPECT_EQ(show(r.st.CheckConnIP(c.address)), c.conn);
        EXPECT_EQ(show(r.st.Check(c.address, "GET", "/")), c.req);
    }
}

TEST(VanguardTest, UnreadEntriesAreNamedWhenTheStateIsMade) {
    auto cfg = std::make_shared<VanguardConfig>();
    cfg->UnreadAllowIPs = {"10.0.0.0/33", "bad\nname"};
    cfg->UnreadBanIPs = {"nope"};
    Lines lines;
    auto st = makeVanguardState(cfg, lines.fn());
    ASSERT_TRUE(st);
    const auto got = lines.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("allow_ip"), std::string::npos);
    EXPECT_NE(got[0].find("\"10.0.0.0/33\", \"bad\\nname\""), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("every connection is dropped"), std::string::npos);
    EXPECT_NE(got[1].find("ban_ip"), std::string::npos);
    EXPECT_NE(got[1].find("\"nope\""), std::string::npos);
    EXPECT_FALSE(st->CheckConnIP("127.0.0.1").allowed);
    st->close();

    cfg->AllowIPs = ranges({"10.0.0.0/8"});
    cfg->UnreadBanIPs.clear();
    Lines partly;
    makeVanguardState(cfg, partly.fn())->close();
    ASSERT_EQ(partly.all().size(), 1u);
    EXPECT_EQ(partly.all()[0].find("every connection"), std::string::npos);

    Lines none;
    makeVanguardState(std::make_shared<VanguardConfig>(), none.fn())->close();
    EXPECT_TRUE(none.all().empty());
    EXPECT_EQ(makeVanguardState(nullptr, none.fn()), nullptr);
}

// The table holds 100000 addresses; the next one evicts one of a sample, and a sample prefers
// entries without a running ban.
TEST(VanguardTest, TableIsBoundedAndEvictsIdleBeforeBanned) {
    VanguardConfig cfg;
    cfg.RateLimit = 1;
    Rig r(cfg);
    auto addr = [](size_t i) {
        return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
               std::to_string(i & 255);
    };
    constexpr size_t kBanned = 8;
    for (size_t i = 0; i < kBanned; ++i)
        r.st.banIP(addr(i), 1h);
    for (size_t i = kBanned; i < VanguardState::kMaxEntries; ++i) {
        r.st.Check(addr(i), "", "");
        if (i % 1000 == 0) r.clock.advance(1ms);
    }
    ASSERT_EQ(r.st.entries(), VanguardState::kMaxEntries);

    const std::string newcomer = addr(VanguardState::kMaxEntries);
    EXPECT_TRUE(r.st.Check(newcomer, "", "").allowed);
    EXPECT_EQ(r.st.entries(), VanguardState::kMaxEntries);
    // The newcomer is tracked: its one token is spent.
    EXPECT_EQ(show(r.st.Check(newcomer, "", "")), "429 rate limit");

    for (size_t i = 1; i <= 2000; ++i)
        r.st.Check(addr(VanguardState::kMaxEntries + i), "", "");
    EXPECT_EQ(r.st.entries(), VanguardState::kMaxEntries);
    for (size_t i = 0; i < kBanned; ++i)
        EXPECT_EQ(show(r.st.CheckConnIP(addr(i))), "0 ip banned") << addr(i);
}

TEST(VanguardTest, CleanupDropsIdleEntriesButNotRunningBans) {
    VanguardConfig cfg;
    cfg.RateLimit = 1;
    Rig r(cfg);
    r.st.Check("10.0.0.1", "GET", "/"); // idle from here on
    r.st.banIP("10.0.0.2", 1h);
    r.clock.advance(3min);
    r.st.Check("10.0.0.3", "GET", "/");
    r.clock.advance(2min);
    r.st.cleanup(r.clock.now()); // 10.0.0.1 is exactly 5 min idle: kept
    EXPECT_EQ(r.st.entries(), 3u);
    r.clock.advance(1s);
    r.st.cleanup(r.clock.now());
    EXPECT_EQ(r.st.entries(), 2u);
    EXPECT_EQ(show(r.st.CheckConnIP("10.0.0.2")), "0 ip banned");

    r.clock.advance(1h);
    r.st.cleanup(r.clock.now());
    EXPECT_EQ(r.st.entries(), 0u);
    EXPECT_TRUE(r.st.CheckConnIP("10.0.0.2").allowed);
}

TEST(VanguardTest, EventsAreCountedEvenWhenTheirLinesAreOff) {
    const std::string summary412 = "ç64-[ç214-Vgdç64-]çR- in last ç11-60sçR-, ç1-412çR- events";
    for (const bool off : {true, false}) {
        SCOPED_TRACE(off);
        VanguardConfig cfg;
        cfg.LogDisabled = off;
        cfg.LogSummary = 60s;
        Rig r(cfg);
        for (int i = 0; i < 412; ++i)
            r.st.report("blocked " + std::to_string(i));
        EXPECT_EQ(r.lines.all().size(), off ? 0u : 412u);
        r.st.summarize();
        r.st.summarize(); // a silent interval writes nothing
        const auto got = r.lines.all();
        ASSERT_EQ(got.size(), off ? 1u : 413u);
        EXPECT_EQ(got.back(), summary412);
        if (!off) {
            EXPECT_EQ(got.front(), "blocked 0");
        }
    }
    VanguardState silent(VanguardConfig{}, nullptr); // no log function: counted, nothing written
    silent.report("x");
    silent.summarize();
}

TEST(VanguardTest, SummaryTaskRunsOnItsTimerUntilClosed) {
    auto cfg = std::make_shared<VanguardConfig>();
    cfg->LogDisabled = true;
    cfg->LogSummary = 20ms;
    Lines lines;
    // The events the summary lines counted so far (a tick may fall between two reports).
    auto summed = [&] {
        long n = 0;
        for (const auto& l : lines.all()) {
            const auto at = l.find("ç1-");
            EXPECT_NE(at, std::string::npos) << l;
            if (at != std::string::npos) n += std::stol(l.substr(at + 4));
        }
        return n;
    };
    auto st = makeVanguardState(cfg, lines.fn());
    st->report("a");
    st->report("b");
    st->report("c");
    ASSERT_TRUE(kivtest::Eventually([&] { return summed() == 3; }, 30s));
    st->report("d");
    ASSERT_TRUE(kivtest::Eventually([&] { return summed() == 4; }, 30s));

    st->close();
    st->close();
    const auto written = lines.all().size();
    st->report("e");
    // Nothing comes any more: a timer on the same lane, due after several summary periods,
    // fires after any summary tick that close failed to stop would have.
    std::atomic<bool> passed{false};
    auto marker = runtime::Timer::After(
        5 * cfg->LogSummary, [&] { passed = true; }, runtime::Lane::IO);
    ASSERT_TRUE(kivtest::Eventually([&] { return passed.load(); }, 30s));
    EXPECT_EQ(lines.all().size(), written);
    EXPECT_TRUE(st->Check("10.0.0.1", "GET", "/").allowed); // checks outlive close
}

TEST(VanguardTest, InstallFillsTheFirewallHooks) {
    workers::FrontHooks hooks;
    InstallVanguard(hooks);
    ASSERT_TRUE(hooks.newVanguardState && hooks.closeVanguardState);
    workers::SetFrontHooks(hooks);
    auto cfg = std::make_shared<VanguardConfig>();
    cfg->BanIPs = ranges({"192.0.2.0/24"});
    auto st = workers::newVanguardState(cfg, nullptr);
    ASSERT_TRUE(st);
    EXPECT_EQ(show(st->CheckConnIP("192.0.2.9")), "0 ip blocked");
    cfg->BanIPs.clear(); // the state keeps the settings it was made with
    EXPECT_FALSE(st->CheckConnIP("192.0.2.9").allowed);
    workers::closeVanguardState(*st);
    EXPECT_EQ(workers::newVanguardState(nullptr, nullptr), nullptr);
    workers::SetFrontHooks({});
}

} // namespace
} // namespace kiv::front
