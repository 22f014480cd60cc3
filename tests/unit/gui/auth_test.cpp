/*
 * Checks the web interface's login side and its small HTTP helpers: password changes, session
 * lifetimes, login throttling, bind and origin checks, the WebSocket handshake, form fields and
 * cookies. Passwords, sessions and throttle entries live in state shared by the whole process, so
 * the tests that use sessions or throttling start from a FakeClock, which empties those two tables
 * and makes time move only when told. The password is not part of that and is reset by hand.
 */
#include <gtest/gtest.h>

#include "gui/gui.hpp"
#include "gui/internal.hpp"

using namespace kiv::gui;
using namespace std::chrono_literals;

namespace {

// Moving `now` forward takes the place of sleeping. The installed function captures `this`, so the
// object must stay where it was built, and the destructor takes the function out before `now` goes
// away.
struct FakeClock {
    Time now = Time(std::chrono::hours(24 * 365 * 50));
    FakeClock() {
        SetGuiNow([this] { return now; });
        clearSessions();
        clearLoginStates();
    }
    ~FakeClock() { SetGuiNow({}); }
};

} // namespace

TEST(GuiPassword, GeneratedFromTheAlphabet) {
    // The result is random, so several draws are checked. The alphabet leaves out l, o, I, O, 0
    // and 1.
    for (int i = 0; i < 20; ++i) {
        const auto p = generatePassword();
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
                  std::string::npos)
            << p;
    }
}

TEST(GuiPassword, SetPasswordKeepsOrLogsOut) {
    FakeClock clock;
    resetPassword();
    // The return value says whether the password changed, and a change is what ends the open
    // sessions.
    EXPECT_TRUE(SetPassword("secret"));
    EXPECT_FALSE(PasswordGenerated());
    const auto tok = newSession();
    EXPECT_FALSE(SetPassword("secret")); // same password: sessions stay
    EXPECT_TRUE(validSession(tok));
    EXPECT_TRUE(passwordMatches("secret"));
    EXPECT_FALSE(passwordMatches("secre"));
    EXPECT_TRUE(SetPassword("other")); // changed: everyone out
    EXPECT_FALSE(validSession(tok));
    EXPECT_TRUE(SetPassword("")); // removed: a generated one
    EXPECT_TRUE(PasswordGenerated());
    const auto gen = Password();
    EXPECT_FALSE(SetPassword("")); // a generated one survives reloads that set none
    EXPECT_EQ(Password(), gen);
    resetPassword();
    // After the reset the stored password is itself empty, so a plain comparison would accept an
    // empty input. This case needs its own refusal.
    EXPECT_FALSE(passwordMatches("")); // no password never lets anyone in
}

TEST(GuiSessions, IdleLifetimeAndEviction) {
    FakeClock clock;
    const auto idle = newSession();
    // One second past the two hours a session may stay unused. The failed check also removes it,
    // as the count shows.
    clock.now += 2h + 1s;
    EXPECT_FALSE(validSession(idle));
    EXPECT_EQ(sessionCount(), 0u);

    const auto kept = newSession();
    for (int i = 0; i < 23; ++i) {
        clock.now += 1h;
        // Each successful check counts as use and restarts the idle time, so hourly checks keep
        // the session alive for 23 hours.
        ASSERT_TRUE(validSession(kept)) << i;
    }
    clock.now += 1h + 1s; // past 24 h since login, though seen an hour ago
    EXPECT_FALSE(validSession(kept));

    clearSessions();
    std::vector<std::string> toks;
    for (size_t i = 0; i < kMaxSessions; ++i) {
        toks.push_back(newSession());
        // Spacing the logins a second apart gives every session a different last use, so which one
        // is oldest is clear.
        clock.now += 1s;
    }
    EXPECT_TRUE(validSession(toks[0])); // the first is now seen most recently
    const auto extra = newSession();
    EXPECT_EQ(sessionCount(), kMaxSessions);
    // Checking toks[0] made it the newest, which leaves toks[1] as the one unused for longest, and
    // the extra login pushes that one out. Eviction goes by last use, not by login order.
    EXPECT_FALSE(validSession(toks[1]));
    EXPECT_TRUE(validSession(toks[0]));
    EXPECT_TRUE(validSession(extra));
}

TEST(GuiThrottle, BlockWindowAndPruning) {
    FakeClock clock;
    const std::string ip = "192.0.2.1";
    // Four failures are still free. The fifth starts a block of at most 30 s, and once that has
    // passed the count begins again from zero.
    for (int i = 0; i < 4; ++i)
        loginFailed(ip);
    EXPECT_EQ(loginBlocked(ip).count(), 0);
    loginFailed(ip);
    const auto left = loginBlocked(ip);
    EXPECT_GT(left, 0ms);
    EXPECT_LE(left, 30s);
    clock.now += 30s;
    EXPECT_EQ(loginBlocked(ip).count(), 0);
    for (int i = 0; i < 4; ++i)
        loginFailed(ip); // the count started again
    EXPECT_EQ(loginBlocked(ip).count(), 0);
    clock.now += 11min; // a new window: one failure
    // Together with the four from before the pause this would be eight, well over the limit of
    // five, so it passes only because the old window was dropped.
    for (int i = 0; i < 4; ++i)
        loginFailed(ip);
    EXPECT_EQ(loginBlocked(ip).count(), 0);
    loginSucceeded(ip);

    // A full table: unblocked entries give way before a blocked one.
    clearLoginStates();
    for (int i = 0; i < 5; ++i)
        loginFailed("blocked");
    // Starts at 1 because "blocked" already fills one place, so the table ends up exactly full.
    // The index is spread over two octets: 300 becomes 10.0.1.44.
    for (size_t i = 1; i < kMaxLoginStates; ++i)
        loginFailed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(loginStateCount(), kMaxLoginStates);
    // Each new address needs a place in the full table. Dropping the blocked entry would lift its
    // block early, so others must go first.
    for (int i = 0; i < 50; ++i)
        loginFailed("198.51.100." + std::to_string(i));
    EXPECT_LE(loginStateCount(), kMaxLoginStates);
    EXPECT_GT(loginBlocked("blocked"), 0ms);
}

TEST(GuiThrottle, KeysPerAddressPer64AndOneForLoopback) {
    // An IPv6 client usually has a whole /64 to pick addresses from, so only the first four groups
    // form the key. IPv4-mapped addresses become plain IPv4, so one client doesn't get two
    // counters, and the zone after % is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"128.0.0.1", "128.0.0.1"},
        // Any local process can send from all of these: one client.
        {"127.0.0.1", "loopback"},
        {"127.200.3.4", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.9", "loopback"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(throttleKey(in), want) << in;
}

TEST(GuiHttp, ExposedBinds) {
    // An empty host means all interfaces. A name other than localhost counts as exposed, since the
    // text alone doesn't show where it leads.
    const std::vector<std::pair<std::string, bool>> cases = {
        {":6789", true},
        {"0.0.0.0:6789", true},
        {"localhost:6789", false},
        {"127.0.0.5:6789", false},
        {"[::1]:6789", false},
        {"myhost:6789", true},
        {"192.168.1.2:6789", true},
        {"[::]:6789", true},
    };
    for (const auto& [bind, exposed] : cases)
        EXPECT_EQ(isExposedGuiBind(bind), exposed) << bind;
}

TEST(GuiHttp, ReachableURLs) {
    EXPECT_EQ(urlsFor("127.0.0.1:80", 80), std::vector<std::string>{"http://localhost:80"});
    EXPECT_EQ(urlsFor("[::1]:81", 81), std::vector<std::string>{"http://localhost:81"});
    EXPECT_EQ(urlsFor("10.1.2.3:82", 82), std::vector<std::string>{"http://10.1.2.3:82"});
    const auto all = urlsFor(":83", 83);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "http://localhost:83");
    // One entry for localhost plus one for each local address.
    EXPECT_EQ(all.size(), 1 + localIPAddrs().size());
}

TEST(GuiHttp, OriginCheck) {
    struct Case {
        std::string origin, host;
        bool secure, ok;
    };
    const std::vector<Case> cases = {
        {"", "x:1", false, true},
        {"http://example.test", "example.test:80", false, true},
        {"http://example.test:80", "example.test", false, true},
        {"https://Example.test:443", "example.test", true, true},
        {"http://other.test", "example.test", false, false},
        {"http://example.test:8080", "example.test", false, false},
        {"not a url", "example.test", false, false},
        {"file:///x", "example.test", false, false},
        {"http://127.0.0.1:6790", "127.0.0.1:6790", false, true},
        {"http://[::1]:6790", "[::1]:6790", false, true},
        // A port that is not a number, whatever the parser makes of the rest.
        {"http://127.0.0.1:6790.evil.example", "127.0.0.1:6790", false, false},
        {"http://localhost:80.evil.example/x", "localhost", false, false},
        {"http://127.0.0.1:99999", "127.0.0.1:99999", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wsOriginOK(c.origin, c.host, c.secure), c.ok) << c.origin << " " << c.host;
}

TEST(GuiHttp, HandshakeBytes) {
    // The answer is the base64 form of a SHA-1 over the key and a fixed suffix: 20 bytes, so 28
    // characters.
    EXPECT_EQ(wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(switchingProtocols("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(GuiHttp, FormAndCookie) {
    EXPECT_EQ(formValue("password=a+b%21", "password"), "a b!");
    // An empty field is a value and differs from a missing one, which returns nothing, as
    // "passwordx" does below.
    EXPECT_EQ(formValue("x=1&password=&y=2", "password"), "");
    // A pair with a broken percent escape is skipped, and the search goes on to the next one of
    // that name.
    EXPECT_EQ(formValue("password=%zz&password=ok", "password"), "ok");
    EXPECT_FALSE(formValue("passwordx=1", "password"));
    EXPECT_EQ(cookieValue("a=1; kiv_session=abc; kiv_session=def", "kiv_session"), "abc");
    EXPECT_FALSE(cookieValue("a=1", "kiv_session"));
}
