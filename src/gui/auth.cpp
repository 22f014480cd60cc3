// Password, login sessions, the login throttle and the small HTTP texts of the dashboard.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "global/ids.hpp"
#include "global/log.hpp"
#include "gui/internal.hpp"
#include "sync/immortal.hpp"
#include "text/text.hpp"

namespace kiv::gui {

// ---- clock ----

namespace {

// Atomic, so the clock can be swapped while other threads read it. Null stands for the real clock.
std::atomic<std::shared_ptr<const std::function<Time()>>>& nowFn =
    sync::Immortal<std::atomic<std::shared_ptr<const std::function<Time()>>>>();

} // namespace

// An empty function stores null and so brings the real clock back.
void SetGuiNow(std::function<Time()> fn) {
    nowFn.store(fn ? std::make_shared<const std::function<Time()>>(std::move(fn)) : nullptr);
}

Time guiNow() {
    // The local shared pointer keeps the function alive through the call, even if SetGuiNow
    // replaces it meanwhile.
    if (auto f = nowFn.load()) return (*f)();
    return Clock::now();
}

// ---- password ----

namespace {

// Leaves out l, o, I, O, 0 and 1, which are easily mistaken for one another when a password is
// copied by hand.
constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// generated tells a password made here from one that was configured. Both fields are changed under
// one hold of mu, so they describe the same password.
struct PasswordState {
    std::shared_mutex mu; // guiPasswordMu
    std::string password;
    bool generated = false;
};
PasswordState& pw() {
    static auto& v = sync::Immortal<PasswordState>();
    return v;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

} // namespace

std::string generatePassword() {
    static_assert(kAlphabet.size() == 56);
    std::string out;
    while (out.size() < 16) {
        const std::string bytes = global::RandomBytes(32);
        for (unsigned char b : bytes) {
            if (out.size() >= 16) break;
            // 224 is the largest multiple of 56 that fits in a byte, so each character comes from
            // exactly four byte values. Using all 256 values would give the first 32 characters a
            // fifth one and make them likelier.
            if (b < 4 * 56) out.push_back(kAlphabet[b % 56]);
        }
    }
    return out;
}

// Leaves no password set, after which passwordMatches refuses everything. Sessions are not
// touched.
void resetPassword() {
    std::unique_lock lk(pw().mu);
    pw().password.clear();
    pw().generated = false;
}

std::string Password() {
    std::shared_lock lk(pw().mu);
    return pw().password;
}

bool PasswordGenerated() {
    std::shared_lock lk(pw().mu);
    return pw().generated;
}

bool passwordMatches(std::string_view given) {
    const std::string current = Password();
    // Digests have one length, so neither the compare nor its time tells the password's.
    const auto a = digest(given), b = digest(current);
    // The empty check is needed because an empty guess has the same digest as an unset password.
    return !current.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns true if the password was replaced, which also ends the sessions. An empty `next` asks
// for a generated password.
bool SetPassword(const std::string& next) {
    bool hadOne = false, generated = false;
    {
        std::unique_lock lk(pw().mu);
        auto& s = pw();
        // A generated password survives further calls with an empty `next`, so a config reload
        // that still sets no password logs nobody out.
        if (next.empty() && s.generated && !s.password.empty()) return false;
        // The same password again changes nothing for its users. If it had been generated, it now
        // counts as configured, so a later empty `next` will replace it.
        if (!next.empty() && next == s.password) {
            s.generated = false;
            return false;
        }
        hadOne = !s.password.empty();
        if (!next.empty()) {
            s.password = next;
            s.generated = false;
        } else {
            s.password = generatePassword();
            s.generated = generated = true;
        }
    }
    // Called after the block above has released the password lock, so the password and session
    // locks are not nested here.
    clearSessions();
    if (hadOne)
        global::Log(generated ? "GUI: gui_password removed by config reload — a new password was "
                                "generated; all sessions logged out"
                              : "GUI: password changed by config reload; all sessions logged out");
    if (generated) global::Log("GUI password (generated, set gui_password to choose your own)");
    return true;
}

// ---- sessions ----

namespace {

// created limits the total life of a session and is not changed after login; lastSeen limits the
// idle time and is moved on by validSession.
struct guiSession {
    Time created, lastSeen;
};
struct SessionTable {
    std::mutex mu; // guiSessionsMu
    std::unordered_map<std::string, guiSession> sessions;
};
SessionTable& st() {
    static auto& v = sync::Immortal<SessionTable>();
    return v;
}

} // namespace

// The token is 16 random bytes written as 32 hex digits, and it is the key of the table.
std::string newSession() {
    const std::string token = text::HexEncode(global::RandomBytes(16));
    const Time now = guiNow();
    std::lock_guard lk(st().mu);
    auto& m = st().sessions;
    // A full table makes room by giving up the session that has gone unseen longest, found by a
    // linear scan, rather than refusing the new login.
    while (m.size() >= kMaxSessions) {
        auto oldest = m.begin();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
        m.erase(oldest);
    }
    m[token] = guiSession{now, now};
    return token;
}

// A successful check counts as activity and restarts the idle time, so this is more than a query.
bool validSession(const std::string& token) {
    if (token.empty()) return false;
    const Time now = guiNow();
    std::lock_guard lk(st().mu);
    auto it = st().sessions.find(token);
    if (it == st().sessions.end()) return false;
    // Expiry is noticed on lookup; there is no timer. A session whose token is not presented again
    // stays in the table, and in sessionCount, until it is evicted or cleared.
    if (now - it->second.created > kSessionLifetime || now - it->second.lastSeen > kSessionIdle) {
        st().sessions.erase(it);
        return false;
    }
    it->second.lastSeen = now;
    return true;
}

void dropSession(const std::string& token) {
    std::lock_guard lk(st().mu);
    st().sessions.erase(token);
}

void clearSessions() {
    std::lock_guard lk(st().mu);
    st().sessions = {};
}

size_t sessionCount() {
    std::lock_guard lk(st().mu);
    return st().sessions.size();
}

// ---- login throttle ----

namespace {

// One client's record: failures counted since windowStart, and the end of its current block. A
// default blockedUntil is the clock's epoch, which reads as not blocked.
struct loginState {
    int64_t fails = 0;
    Time windowStart{};
    Time blockedUntil{};
};
struct ThrottleTable {
    std::mutex mu; // loginStatesMu, a leaf
    std::unordered_map<std::string, loginState> states;
};
ThrottleTable& tt() {
    static auto& v = sync::Immortal<ThrottleTable>();
    return v;
}

// 4 or 6 when `host` is an IP address text.
int ipFamily(const std::string& host, in_addr* a4, in6_addr* a6) {
    if (::inet_pton(AF_INET, host.c_str(), a4) == 1) return 4;
    if (::inet_pton(AF_INET6, host.c_str(), a6) == 1) return 6;
    return 0;
}

bool isLoopbackIP(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    switch (ipFamily(host, &a4, &a6)) {
    case 4:
        return (ntohl(a4.s_addr) >> 24) == 127;
    case 6:
        if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&a6);
    default:
        return false;
    }
}

} // namespace

// Gives the key under which a client's failures are counted, for use with loginBlocked,
// loginFailed and loginSucceeded. Plain IPv4 and text that is not an address come back as given.
std::string throttleKey(std::string_view ip) {
    std::string host(ip);
    // A zone such as "%eth0" has to go first, because inet_pton does not accept one.
    if (const auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    // Every local process may send from any of 127.0.0.0/8 and ::1: all of it is one client,
    // or a guesser would get five tries per address.
    if (isLoopbackIP(host)) return "loopback";
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::string(ip);
    // The mapped form becomes dotted IPv4, so a client has the same key whether it reached an IPv4
    // or a dual-stack socket.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
        return buf;
    }
    // One host is usually given a whole /64, so each of its addresses counts as the same client.
    std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return std::string(buf) + "/64";
}

// Returns the time left of a block, or zero when the key may try.
std::chrono::milliseconds loginBlocked(const std::string& key) {
    const Time now = guiNow();
    std::lock_guard lk(tt().mu);
    auto it = tt().states.find(key);
    if (it == tt().states.end() || it->second.blockedUntil <= now)
        return std::chrono::milliseconds(0);
    // Rounded up, because a remainder below one millisecond would otherwise become zero and read
    // as not blocked.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.blockedUntil - now);
}

// Counts one failure for the key and starts a block once kLoginFailures of them fall within one
// window.
void loginFailed(const std::string& key) {
    const Time now = guiNow();
    std::lock_guard lk(tt().mu);
    auto& m = tt().states;
    // Only a new key makes the table grow, so a known one skips the clean-up. Room is made in
    // order of least harm: records whose window and block are both over, then unblocked ones, then
    // whatever is left.
    if (m.size() >= kMaxLoginStates && !m.contains(key)) {
        std::erase_if(m, [&](const auto& e) {
            return now - e.second.windowStart > kFailWindow && e.second.blockedUntil <= now;
        });
        // Unblocked entries go first: a flood of new addresses must not lift a block.
        for (auto it = m.begin(); m.size() >= kMaxLoginStates && it != m.end();)
            it = it->second.blockedUntil <= now ? m.erase(it) : std::next(it);
        // Still has work only if the records left are all blocked; one is then given up, so that
        // the table keeps its size limit.
        for (auto it = m.begin(); m.size() >= kMaxLoginStates && it != m.end();)
            it = m.erase(it);
    }
    auto it = m.find(key);
    // The window runs from its first failure, not from the latest. A record older than kFailWindow
    // starts again at zero before this failure is added.
    if (it == m.end() || now - it->second.windowStart > kFailWindow)
        it = m.insert_or_assign(key, loginState{0, now, {}}).first;
    auto& s = it->second;
    if (++s.fails >= kLoginFailures) {
        s.blockedUntil = now + kBlockLength;
        // The count starts over along with the block, so it takes a full set of new failures to
        // bring on the next one.
        s.fails = 0;
        s.windowStart = now;
    }
}

// Forgets the earlier failures, so a user who mistyped a few times starts from zero next time.
void loginSucceeded(const std::string& key) {
    std::lock_guard lk(tt().mu);
    tt().states.erase(key);
}

size_t loginStateCount() {
    std::lock_guard lk(tt().mu);
    return tt().states.size();
}

void clearLoginStates() {
    std::lock_guard lk(tt().mu);
    tt().states.clear();
}

// ---- HTTP pieces ----

std::string normalizeHost(std::string host, std::string scheme) {
    // Makes two spellings of one host compare equal: lower case, and without the port that the
    // scheme implies. "Example.com:443" becomes "example.com" under https but keeps its port under
    // http.
    host = text::ToLower(host);
    scheme = text::ToLower(scheme);
    auto cut = [&](std::string_view suffix) {
        if (host.size() >= suffix.size() && host.ends_with(suffix))
            host.resize(host.size() - suffix.size());
    };
    if (scheme == "http" || scheme == "ws") cut(":80");
    if (scheme == "https" || scheme == "wss") cut(":443");
    return host;
}

namespace {

// Whether the port of an Origin's authority, as written, is a port number (or absent). The URL
// parser reads "http://127.0.0.1:6790.evil.example" as port 6790 followed by more text, which
// would then match a Host of 127.0.0.1:6790.
bool originPortParses(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return true;
    std::string_view auth = origin.substr(scheme + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    // User information may contain a colon of its own, so it is removed before the port is looked
    // for. It ends at the last '@'.
    if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    // The colons inside a bracketed IPv6 host are not port separators, so the search starts after
    // the ']'. There only a colon or the end may follow.
    if (!auth.empty() && auth.front() == '[') {
        const auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        auth.remove_prefix(close + 1);
        if (!auth.empty() && auth.front() != ':') return false;
    }
    const auto colon = auth.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view port = auth.substr(colon + 1);
    // At most five digits means at most 99999, so the conversion cannot overflow an int and the
    // range check below can decide. "host:" with nothing after the colon is refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int n = 0;
    std::from_chars(port.data(), port.data() + port.size(), n);
    return n <= 65535;
}

} // namespace

// Accepts a WebSocket request if its Origin names the host and port that the request itself was
// sent to. A request without an Origin passes.
bool wsOriginOK(std::string_view origin, std::string_view hostHeader, bool secure) {
    if (origin.empty()) return true;
    auto u = boost::urls::parse_uri(origin);
    if (!u || !u->has_authority() || u->encoded_host().empty() || !originPortParses(origin))
        return false;
    std::string host(u->encoded_host_and_port());
    return normalizeHost(host, std::string(u->scheme())) ==
           normalizeHost(std::string(hostHeader), secure ? "https" : "http");
}

// Computes the proof the WebSocket handshake asks of a server: SHA-1 over the client's key and a
// GUID fixed by the standard, in base64. With another GUID, clients would reject the connection.
std::string wsAccept(std::string_view key) {
    const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The blank line at the end closes the HTTP part; what follows on the connection is WebSocket
// frames, so nothing may be added after it.
std::string switchingProtocols(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Accept: " +
           wsAccept(key) + "\r\n\r\n";
}

namespace {

// (host, port text) of "host:port", "[v6]:port" or a bare host.
std::pair<std::string, std::string> splitHostPort(std::string_view bind) {
    if (!bind.empty() && bind.front() == '[') {
        const auto close = bind.find(']');
        if (close != std::string_view::npos && close + 1 < bind.size() && bind[close + 1] == ':')
            return {std::string(bind.substr(1, close - 1)), std::string(bind.substr(close + 2))};
        return {std::string(bind), ""};
    }
    const auto colon = bind.rfind(':');
    // Several colons without brackets mean a bare IPv6 address, so "::1" stays whole instead of
    // losing its last group as a port.
    if (colon == std::string_view::npos || bind.find(':') != colon) return {std::string(bind), ""};
    return {std::string(bind.substr(0, colon)), std::string(bind.substr(colon + 1))};
}

bool isUnspecifiedIP(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    switch (ipFamily(host, &a4, &a6)) {
    case 4:
        return a4.s_addr == 0;
    case 6:
        return IN6_IS_ADDR_UNSPECIFIED(&a6);
    default:
        return false;
    }
}

} // namespace

// Tells whether a bind address can be reached from other machines, leaning towards yes when it
// can't tell.
bool isExposedGuiBind(std::string_view bind) {
    const auto [host, port] = splitHostPort(bind);
    (void)port;
    // ":8080" has no host and so means all interfaces.
    if (host.empty()) return true;
    if (host == "localhost") return false;
    in_addr a4{};
    in6_addr a6{};
    if (ipFamily(host, &a4, &a6)) return !isLoopbackIP(host);
    // A name other than localhost is not resolved here, so it counts as exposed.
    return true;
}

// Lists the IPv4 addresses of interfaces that are up, loopback excepted; IPv6 ones appear only if
// they map an IPv4 address. If the system call fails the list is empty, and urlsFor then offers
// just localhost for a wildcard bind.
std::vector<std::string> localIPAddrs() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before its family
        // is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET_ADDRSTRLEN];
        if (i->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
                        sizeof buf);
            out.emplace_back(buf);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&a)) continue;
            ::inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
            out.emplace_back(buf);
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Gives the addresses to open in a browser. The port comes from the argument; one written in
// `bind` is ignored.
std::vector<std::string> urlsFor(std::string_view bind, uint16_t port) {
    const std::string p = std::to_string(port);
    auto [host, _] = splitHostPort(bind);
    // A server bound to one address answers only there, so that is the one address to show.
    if (!host.empty() && !isUnspecifiedIP(host)) {
        if (host == "localhost" || host == "127.0.0.1" || host == "::1")
            return {"http://localhost:" + p};
        in_addr a4{};
        in6_addr a6{};
        // A URL needs brackets round an IPv6 host, or its colons would be read as the start of a
        // port.
        if (ipFamily(host, &a4, &a6) == 6) return {"http://[" + host + "]:" + p};
        return {"http://" + host + ":" + p};
    }
    // With a wildcard or empty host the server answers on all interfaces, so localhost comes first
    // and the machine's own addresses follow.
    std::vector<std::string> out{"http://localhost:" + p};
    for (const auto& a : localIPAddrs())
        out.push_back("http://" + a + ":" + p);
    return out;
}

namespace {

// Decodes form text, where '+' is a space: "a+b%21" becomes "a b!". A broken escape such as "%zz"
// gives nullopt.
std::optional<std::string> unescapeForm(std::string_view s) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) return std::nullopt;
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    return pct->decode(opt);
}

} // namespace

// Returns the first value under `name` that decodes. Both "name=" and a bare "name" give an empty
// string, which differs from the nullopt of a missing name.
std::optional<std::string> formValue(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        std::string_view pair = form.substr(0, amp);
        // The form is moved on before the pair is judged, so that the `continue`s below cannot
        // loop on the same pair.
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        auto key = unescapeForm(pair.substr(0, eq));
        if (!key || *key != name) continue;
        auto value = unescapeForm(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (value) return value;
    }
    return std::nullopt;
}

// Returns the first cookie with this exact name, case included. Its value is not percent-decoded.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = text::TrimSpace(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        const auto eq = part.find('=');
        if (eq == std::string_view::npos || text::TrimSpace(part.substr(0, eq)) != name) continue;
        std::string_view v = text::TrimSpace(part.substr(eq + 1));
        // The length test keeps a lone quote, which is both first and last character, from being
        // cut as a pair.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

// Meant for loginPage's `fragment`: the "err" class is styled there.
std::string tooManyFragment(long long seconds) {
    return "<div class=\"err\">Too many attempts — try again in " + std::to_string(seconds) +
           " s</div>";
}

// `fragment` is placed inside the form, below the button, exactly as given. It must be finished
// HTML with any outside text already escaped; an empty one gives the plain form.
std::string loginPage(std::string_view fragment) {
    std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KIV — Login</title>
<link rel="icon" href="logo.svg" type="image/svg+xml">
<style>
html,body{margin:0;height:100%}
body{background:#0e0e12;color:#c9ccd4;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;display:flex;align-items:center;justify-content:center}
.box{width:320px;box-sizing:border-box;background:#17171e;border:1px solid #2a2a35;border-radius:10px;padding:28px}
h1{color:#fff;font-size:18px;margin:0 0 20px;text-align:center}
label{display:block;color:#8a8d96;font-size:11px;text-transform:uppercase;letter-spacing:.08em;margin-bottom:6px}
input{width:100%;box-sizing:border-box;background:#0e0e12;color:#c9ccd4;border:1px solid #2a2a35;border-radius:6px;padding:9px 10px;font-size:14px;outline:none}
input:focus{border-color:#4f8cff}
button{width:100%;margin-top:16px;background:#4f8cff;color:#fff;border:0;border-radius:6px;padding:10px;font-size:14px;cursor:pointer}
button:hover{background:#6ba3ff}
.err{font-size:12px;color:#ff5a5a;text-align:center;margin-top:12px}
</style>
</head>
<body>
<div class="box">
<h1>KIV Process Manager</h1>
<form method="post" action="/login">
<label for="password">Password</label>
<input id="password" type="password" name="password" autofocus autocomplete="current-password">
<button type="submit">Sign in</button>
)";
    page += fragment;
    page += "\n</form>\n</div>\n</body>\n</html>\n";
    return page;
}

} // namespace kiv::gui
