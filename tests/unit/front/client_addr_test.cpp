// The client address of a request and the form client text takes in log lines.
#include <gtest/gtest.h>

#include "front/listener.hpp"
#include "global/log.hpp"
#include "support.hpp"

namespace kiv::front {
namespace {

// Rows differ in what is trusted: whether headers count at all, whether the peer itself lies in
// the trusted ranges, and which header is read first. When a header is refused, the answer falls
// back to the peer address, not to an empty string.
TEST(ResolveRealIP, Table) {
    struct Case {
        std::string name;
        std::string peerIP, remote;
        Headers headers;
        ProxySettings s;
        std::string want;
    };
    const ProxySettings open{true, "", {}};
    const ProxySettings tenOnly{true, "", {"10.0.0.0/8"}};
    const std::vector<Case> cases = {
        {"trust off",
         "10.0.0.1",
         "10.0.0.1:5",
         {{"X-Forwarded-For", "1.2.3.4"}},
         {false, "", {}},
         "10.0.0.1"},
        {"rightmost without ranges",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "1.2.3.4, 10.0.0.5"}},
         open,
         "10.0.0.5"},
        {"trusted proxies skipped",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "1.2.3.4, 10.0.0.5"}},
         tenOnly,
         "1.2.3.4"},
        {"untrusted peer",
         "203.0.113.9",
         "",
         {{"X-Forwarded-For", "1.2.3.4"}},
         tenOnly,
         "203.0.113.9"},
        {"rightmost not an address",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "1.2.3.4, junk"}},
         open,
         "10.0.0.1"},
        {"bracketed with port",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "[2001:db8::1]:443"}},
         open,
         "2001:db8::1"},
        {"port after an IPv4", "10.0.0.1", "", {{"X-Real-IP", " 1.2.3.4:80 "}}, open, "1.2.3.4"},
        {"mapped address in dotted form",
         "10.0.0.1",
         "",
         {{"X-Real-IP", "::ffff:1.2.3.4"}},
         open,
         "1.2.3.4"},
        {"blank header: the next one",
         "10.0.0.1",
         "",
         {{"CF-Connecting-IP", "  "}, {"True-Client-IP", "5.6.7.8"}},
         open,
         "5.6.7.8"},
        {"duplicate: the peer, no later header",
         "10.0.0.1",
         "",
         {{"X-Real-IP", "1.1.1.1"}, {"x-real-ip", "2.2.2.2"}, {"X-Forwarded-For", "3.3.3.3"}},
         open,
         "10.0.0.1"},
        {"header names in any case",
         "10.0.0.1",
         "",
         {{"x-forwarded-for", "9.9.9.9"}},
         open,
         "9.9.9.9"},
        {"order of the list",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "4.4.4.4"}, {"CF-Connecting-IP", "1.1.1.1"}},
         open,
         "1.1.1.1"},
        {"real_ip_header only",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "4.4.4.4"}},
         {true, "X-Client", {}},
         "10.0.0.1"},
        {"real_ip_header used",
         "10.0.0.1",
         "",
         {{"x-client", "4.4.4.4"}},
         {true, "X-Client", {}},
         "4.4.4.4"},
        {"every header is a list",
         "10.0.0.1",
         "",
         {{"X-Real-IP", "1.2.3.4, 10.9.9.9"}},
         tenOnly,
         "1.2.3.4"},
        {"unix peer believes headers", "", "@", {{"X-Real-IP", "1.2.3.4"}}, tenOnly, "1.2.3.4"},
        {"unix peer without headers", "", "@", {}, open, "@"},
        {"leftmost whatever it is",
         "10.0.0.1",
         "",
         {{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}},
         tenOnly,
         "10.1.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveRealIP(c.peerIP, c.remote, c.headers, c.s), c.want);
    }
}

TEST(ResolveRealIP, ABadTrustedProxyEntryIsWarnedAboutOnceAndLeftOut) {
    // The sink holds its own share of the collector, so the lines stay valid for as long as the
    // sink is installed.
    auto log = std::make_shared<kivtest::Lines>();
    global::SetLogSink(
        [log](logger::Kind, std::string_view m, const logger::LineMeta&) { log->add(m); });
    const ProxySettings s{true, "", {"10.0.0.0/8", "nonsense\x01", "192.168.0.0/16"}};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(resolveRealIP("192.168.1.1", "", {{"X-Real-IP", "1.2.3.4"}}, s), "1.2.3.4");
    // Three calls must leave one line, and the control byte of the entry shows up as a question
    // mark.
    EXPECT_EQ(log->count("trusted_proxies: ignoring ç11-nonsense?çR- — "), 1) << log->joined();
    // The sink outlives the test unless it is taken out here.
    global::SetLogSink(nullptr);
}

TEST(LogSafe, Table) {
    const std::string long300(300, 'a');
    EXPECT_EQ(logSafe("plain text"), "plain text");
    // The literal is split so that the b is not read as a further hex digit of \x01. Replacement
    // goes byte by byte, so the two bytes of one UTF-8 letter become two question marks.
    EXPECT_EQ(logSafe("a\x01"
                      "b\nc\x7f\xc3\xa9"),
              "a?b?c???");
    EXPECT_EQ(logSafe(long300), std::string(256, 'a') + "...");
    // 256 bytes is the longest text kept whole; the dots appear only from 257 on.
    EXPECT_EQ(logSafe(std::string(256, 'b')), std::string(256, 'b'));
    EXPECT_EQ(logSafe(""), "");
}

} // namespace
} // namespace kiv::front
