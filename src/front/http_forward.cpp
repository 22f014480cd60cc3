/*
 * Takes one parsed HTTP request from a listener to a worker's child and writes the child's first
 * reply back as the HTTP answer. admitHTTP is the entry: it normalizes the target, asks the
 * vanguard, joins or leads a group of duplicates, picks a child, and then hands over to handleWS
 * or handleHTTP. handleHTTP reads the body, sends a "connect" and a "data" frame under a new
 * session id, waits for one command and turns it into response bytes. The dedupe entry runs along
 * the whole path, so each failure that is answered is also published to the requests waiting on
 * it. The remaining functions are the parsing, framing and header filtering that these steps
 * share.
 */
#include "front/http_forward.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "front/dedupe.hpp"
#include "front/vanguard.hpp"
#include "front/ws.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::front {

namespace json = boost::json;
using asio::as_tuple;
using asio::use_awaitable;
using workers::ChildPtr;
using workers::Worker;

namespace {

constexpr std::string_view kSrv = style::kSrvTag;
constexpr std::string_view kVgd = style::kVgdTag;
// Upper bound of one read in readExactly, so a large declared length alone never allocates more
// than this.
constexpr std::size_t kBodyRead = 65536;
// Limit for a chunk-size line with its extensions, and for the line end after each chunk's data.
// Trailer lines use kMaxHeaderLine instead.
constexpr std::size_t kMaxChunkLine = 4096;

// Holds the current timings as an immutable record behind an atomic pointer. A reader gets either
// the old record or the new one whole, without a lock.
std::atomic<std::shared_ptr<const ForwardTimings>>& timingSlot() {
    static auto& t = sync::Immortal<std::atomic<std::shared_ptr<const ForwardTimings>>>(
        std::make_shared<const ForwardTimings>());
    return t;
}

std::string lowered(std::string_view s) {
    return text::ToLower(s);
}

std::string_view trimmed(std::string_view s) {
    return text::TrimSpace(s);
}

// Takes an unsigned char so that bytes from 0x80 up, as in raw UTF-8, compare as large values and
// are not taken for controls.
bool controlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Gives -1 for anything that is not a hex digit. Callers must test for it before they combine
// digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path part that begins with "/", cleaned; anything else unchanged.
std::string cleanPathPart(std::string_view p) {
    // Leaves forms such as "*" as they are, since cleaning only makes sense for a rooted path.
    if (p.empty() || p.front() != '/') return std::string(p);
    return text::CleanPath(p);
}

// Empty pieces are skipped, so "/a//b/" split at '/' gives "a" and "b". The min turns "not found"
// into the end of the string, which makes the last piece an ordinary one and ends the loop.
void splitInto(std::string_view s, char sep, json::array& out) {
    std::size_t from = 0;
    while (from <= s.size()) {
        const std::size_t at = std::min(s.find(sep, from), s.size());
        if (at > from) out.emplace_back(s.substr(from, at - from));
        from = at + 1;
    }
}

} // namespace

// Swaps in a new record. Requests already running keep the copy that handleHTTP took at its start.
void SetForwardTimings(const ForwardTimings& t) {
    timingSlot().store(std::make_shared<const ForwardTimings>(t));
}

ForwardTimings GetForwardTimings() {
    return *timingSlot().load();
}

// ---- the request ----

Result<std::string> normalizeTarget(std::string_view target) {
    // Control bytes are refused in the whole target, query included, before anything is cut out of
    // it. Later steps put the target into frames and log lines.
    const auto malformed = [] { return Result<std::string>(Fail("malformed request target")); };
    for (unsigned char c : target)
        if (controlByte(c)) return malformed();
    const std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    if (const std::size_t s = path.find("://");
        (s == 4 || s == 5) &&
        (equalFold(path.substr(0, s), "http") || equalFold(path.substr(0, s), "https"))) {
        const std::size_t slash = path.find('/', s + 3);
        path = slash == std::string_view::npos ? "/" : path.substr(slash);
    }
    if (path.empty()) path = "/";
    // Only the path's escapes are checked; those of the query pass unchanged. They are validated
    // but not decoded, so "%20" stays "%20" in the result.
    if (path.front() == '/' && path.find('%') != std::string_view::npos) {
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i] != '%') continue;
            // An escape needs two more characters: in "/a%2" the '%' is at 2 and the size is 4, so
            // 2 + 2 >= 4 refuses it.
            if (i + 2 >= path.size()) return malformed();
            const int hi = hexDigit(path[i + 1]), lo = hexDigit(path[i + 2]);
            if (hi < 0 || lo < 0) return malformed();
            // An escaped control is refused like a raw one: "%0a" gives 0 * 16 + 10 = 10, below
            // 0x20.
            if (controlByte(static_cast<unsigned char>(hi * 16 + lo))) return malformed();
            i += 2;
        }
    }
    std::string out = cleanPathPart(path);
    // A bare trailing '?' disappears here, so "/a?" and "/a" become the same target.
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

// Splits a target into the fields of the connect frame. Names and values are left percent-encoded,
// and cookies come from the headers rather than from the target.
URLFields parseURL(std::string_view target, const Headers& headers) {
    URLFields f;
    const std::size_t q = target.find('?');
    const std::string pathPart = cleanPathPart(target.substr(0, q));
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    f.path = pathPart;
    if (!query.empty()) {
        f.path += '?';
        f.path += query;
    }
    splitInto(pathPart, '/', f.path_array);
    splitInto(query, '&', f.query);
    for (const auto& piece : f.query) {
        const std::string_view p = piece.get_string();
        const std::size_t eq = p.find('=');
        const std::string_view key = p.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : p.substr(eq + 1);
        // A repeated key grows from a string into an array: "a=1&a=2&a=3" goes from "1" to
        // ["1","2"] to ["1","2","3"]. A key without '=' gets the empty string, so a child can meet
        // either a string or an array under any key.
        auto it = f.query_object.find(key);
        if (it == f.query_object.end()) {
            f.query_object[key] = value;
        } else if (it->value().is_array()) {
            it->value().get_array().emplace_back(value);
        } else {
            json::array both{it->value(), json::value(value)};
            it->value() = std::move(both);
        }
    }
    f.cookies = parseCookies(headers);
    return f;
}

// Reads each Cookie header, piece by piece between semicolons. "a=1; b; a=2" gives a = "2" and b =
// "": a later duplicate replaces the earlier one, and a name without '=' gets an empty value. Only
// the first '=' separates, so values may contain more of them.
json::object parseCookies(const Headers& headers) {
    json::object out;
    for (const auto& [name, value] : headers) {
        if (!equalFold(name, "cookie")) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t semi = rest.find(';');
            const std::string_view piece = trimmed(rest.substr(0, semi));
            if (!piece.empty()) {
                const std::size_t eq = piece.find('=');
                if (eq == std::string_view::npos)
                    out[piece] = "";
                else
                    out[trimmed(piece.substr(0, eq))] = piece.substr(eq + 1);
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return out;
}

// Tries the exact spelling first, which is a plain lookup, and scans ignoring case only when that
// misses. The pointer leads into `headers` and is valid only while that container is unchanged;
// null means absent.
const std::string* headerAnyCase(const Headers& headers, std::string_view name) {
    if (auto it = headers.find(std::string(name)); it != headers.end()) return &it->second;
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return &v;
    return nullptr;
}

// The whole trimmed value must be "websocket"; a list that merely contains it does not count.
// admitHTTP uses the answer both to skip deduplication and to choose the handler.
bool isWSUpgrade(const Headers& headers) {
    for (const auto& [k, v] : headers)
        if (equalFold(k, "upgrade") && equalFold(trimmed(v), "websocket")) return true;
    return false;
}

// Absent, empty, negative or non-numeric values all give 0, which readHTTPBody takes as "no body".
// One leading '+' is accepted.
int64_t contentLength(const Headers& headers) {
    const std::string* v = headerAnyCase(headers, "content-length");
    if (!v) return 0;
    std::string_view s = trimmed(*v);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        // Tests before multiplying, so n * 10 + digit cannot overflow. A number that is too large
        // sticks at the maximum and is later refused as too large instead of wrapping to a small
        // length. The loop goes on so that a non-digit further along still gives 0.
        if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
            n = std::numeric_limits<int64_t>::max();
            continue;
        }
        n = n * 10 + (c - '0');
    }
    return negative ? 0 : n;
}

// Parameters after ';' are cut and case is ignored: "Application/JSON; charset=utf-8" is "text",
// "image/svg+xml" is "text" through its suffix, and "image/png" is "binary". A missing type counts
// as text.
std::string httpBodyDataType(const Headers& headers) {
    const std::string* v = headerAnyCase(headers, "content-type");
    std::string t = lowered(trimmed(v ? std::string_view(*v) : std::string_view()));
    t = std::string(trimmed(std::string_view(t).substr(0, t.find(';'))));
    const auto ends = [&](std::string_view s) {
        return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
    };
    if (t.empty() || t.starts_with("text/") || ends("+json") || ends("+xml") ||
        t == "application/json" || t == "application/xml" || t == "application/javascript" ||
        t == "application/graphql" || t == "application/x-www-form-urlencoded")
        return "text";
    return "binary";
}

// ---- bodies ----

namespace {

using Outcome = BodyRead::Outcome;

// Appends up to `n` bytes of the stream to `out`, growing it as they arrive.
asio::awaitable<bool> readExactly(BufferedReader& reader, std::string& out, std::size_t n) {
    // The buffer is sized by the smaller of the request and kBodyRead, and `out` grows only by
    // what has really arrived. On failure `out` keeps the partial data, so callers must discard
    // it.
    std::vector<char> buf(std::min(n, kBodyRead));
    while (n > 0) {
        const IoResult r =
            co_await reader.read(std::span<char>(buf.data(), std::min(n, buf.size())));
        if (r.n == 0) co_return false;
        out.append(buf.data(), r.n);
        n -= r.n;
    }
    co_return true;
}

// One line of a chunked body, its end not kept; none when the stream failed or the line is
// longer than `limit`.
asio::awaitable<std::optional<std::string>> chunkLine(BufferedReader& reader, std::size_t limit,
                                                      bool& tooLong) {
    // Looks at the buffered bytes first and reads more only when they hold no line end, so bytes
    // after the line stay in the reader for the next call.
    for (;;) {
        const std::string_view held = reader.buffered();
        if (const std::size_t lf = held.find('\n'); lf != std::string_view::npos) {
            // The line is copied out before consume, because `held` is a view into the reader's
            // buffer.
            std::string line(held.substr(0, lf));
            reader.consume(lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A complete line over the limit is still returned, with the flag set; callers that
            // care must test `tooLong` before using the line.
            if (line.size() > limit) tooLong = true;
            co_return line;
        }
        // Stops a peer that never sends a line end from growing the buffer without bound.
        if (held.size() > limit) {
            tooLong = true;
            co_return std::nullopt;
        }
        const IoResult r = co_await reader.fill();
        if (r.ec && r.n == 0) co_return std::nullopt;
    }
}

// Each round reads a size line, that many bytes, and the empty line behind them; a size of 0 ends
// the data. Any failure returns an empty body, so a partial one never reaches a child.
asio::awaitable<BodyRead> readChunked(BufferedReader& reader) {
    BodyRead out;
    const auto fail = [&](Outcome o) {
        out.outcome = o;
        out.body.clear();
        return out;
    };
    for (;;) {
        bool tooLong = false;
        auto line = co_await chunkLine(reader, kMaxChunkLine, tooLong);
        if (tooLong) co_return fail(Outcome::BadFraming);
        if (!line) co_return fail(Outcome::Failed);
        const std::string_view size = trimmed(std::string_view(*line).substr(0, line->find(';')));
        // Sixteen hex digits are 64 bits, so the accumulation below cannot overflow. An extension
        // is already cut off: "1A;x=y" leaves "1A", which is 1 * 16 + 10 = 26 bytes.
        if (size.empty() || size.size() > 16) co_return fail(Outcome::BadFraming);
        uint64_t n = 0;
        for (char c : size) {
            const int d = hexDigit(c);
            if (d < 0) co_return fail(Outcome::BadFraming);
            n = n * 16 + static_cast<uint64_t>(d);
        }
        if (n == 0) break;
        // Compares with the room left rather than adding first, since adding a huge n could wrap.
        // The subtraction cannot go below zero because this same test keeps the body within
        // kMaxBody.
        if (n > static_cast<uint64_t>(kMaxBody) - out.body.size())
            co_return fail(Outcome::TooLarge);
        if (!co_await readExactly(reader, out.body, n)) co_return fail(Outcome::Failed);
        auto end = co_await chunkLine(reader, kMaxChunkLine, tooLong);
        if (!end) co_return fail(Outcome::Failed);
        if (!end->empty()) co_return fail(Outcome::BadFraming);
    }
    // Trailers are read and dropped, up to the empty line.
    for (;;) {
        bool tooLong = false;
        auto line = co_await chunkLine(reader, kMaxHeaderLine, tooLong);
        if (tooLong) co_return fail(Outcome::BadFraming);
        if (!line) co_return fail(Outcome::Failed);
        if (line->empty()) break;
    }
    co_return out;
}

} // namespace

// Transfer-Encoding decides when present, and then Content-Length is not looked at; any coding
// other than exactly "chunked" is bad framing. Otherwise a length below 1 gives an empty,
// successful body, and one above kMaxBody is refused before a byte is read.
asio::awaitable<BodyRead> readHTTPBody(BufferedReader& reader, const Headers& headers) {
    if (const std::string* te = headerAnyCase(headers, "transfer-encoding")) {
        if (!equalFold(trimmed(*te), "chunked")) co_return BodyRead{Outcome::BadFraming, {}};
        BodyRead r = co_await readChunked(reader);
        co_return r;
    }
    const int64_t n = contentLength(headers);
    if (n < 1) co_return BodyRead{};
    if (n > kMaxBody) co_return BodyRead{Outcome::TooLarge, {}};
    BodyRead r;
    if (!co_await readExactly(reader, r.body, static_cast<std::size_t>(n)))
        co_return BodyRead{Outcome::Failed, {}};
    co_return r;
}

// ---- the response ----

namespace {

// When each header name was last warned about; `mu` guards the map, which all connections share.
struct DroppedWarnings {
    std::mutex mu;
    std::unordered_map<std::string, dedupeEntry::Clock::time_point> at;
};

DroppedWarnings& droppedWarnings() {
    static auto& d = sync::Immortal<DroppedWarnings>();
    return d;
}

bool breaksLine(std::string_view s) {
    // The length 3 is given explicitly because the literal contains a NUL, at which a plain
    // conversion would stop.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view typeName(const json::value& v) {
    switch (v.kind()) {
    case json::kind::object:
        return "object";
    case json::kind::array:
        return "array";
    case json::kind::null:
        return "null";
    default:
        return "value";
    }
}

// None for null, arrays and objects, which have no single header text; addHeaderValue turns that
// into a warning.
std::optional<std::string> scalarText(const json::value& v) {
    switch (v.kind()) {
    case json::kind::string:
        return std::string(v.get_string());
    case json::kind::int64:
        return std::to_string(v.get_int64());
    case json::kind::uint64:
        return std::to_string(v.get_uint64());
    case json::kind::double_:
        return text::FormatFloat(v.get_double());
    case json::kind::bool_:
        return std::string(v.get_bool() ? "true" : "false");
    default:
        return std::nullopt;
    }
}

// Refuses a string with a line break, since it would end the header early and let the rest be read
// as further headers or as the body. An array inside an array also ends up here and is dropped as
// unsupported.
void addHeaderValue(std::vector<respHeader>& out, const std::string& name, const json::value& v) {
    if (v.is_string() && breaksLine(v.get_string())) {
        warnDroppedHeader(name, "CR/LF in value — several values go in an array, one per element");
        return;
    }
    if (auto t = scalarText(v)) {
        out.push_back({name, std::move(*t)});
        return;
    }
    warnDroppedHeader(name, "unsupported value type " + std::string(typeName(v)));
}

void addHeader(std::vector<respHeader>& out, const std::string& name, const json::value& v) {
    if (name.empty() || breaksLine(name)) {
        warnDroppedHeader(name, "CR/LF in name");
        return;
    }
    // These fields describe the connection itself. httpResponseBytes writes its own Connection and
    // length lines, and a child's version could contradict them.
    static const std::unordered_set<std::string> kHopByHop = {
        "transfer-encoding", "connection",         "keep-alive",          "upgrade",         "te",
        "trailer",           "proxy-authenticate", "proxy-authorization", "proxy-connection"};
    if (kHopByHop.contains(lowered(name))) {
        warnDroppedHeader(name, "hop-by-hop header — the proxy frames the response itself");
        return;
    }
    // An array becomes one header line per element, so "Set-Cookie": ["a=1", "b=2"] gives two
    // lines. A bad element is dropped alone and the others are kept.
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            addHeaderValue(out, name, e);
        return;
    }
    addHeaderValue(out, name, v);
}

// Sorts by name so that the output does not depend on the order in which the child wrote its
// fields. With `plainOnly`, names starting with '_' and "dataType" are left out, because they
// steer the reply and are not headers.
void addSorted(std::vector<respHeader>& out, const json::object& o, bool plainOnly) {
    std::vector<const json::key_value_pair*> keys;
    keys.reserve(o.size());
    for (const auto& kv : o) {
        const std::string_view k = kv.key();
        if (plainOnly && (k.empty() || k.front() == '_' || k == "dataType")) continue;
        keys.push_back(&kv);
    }
    std::sort(keys.begin(), keys.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* kv : keys)
        addHeader(out, std::string(kv->key()), kv->value());
}

// HTTP gives these two statuses no body, so neither a length nor content may be written for them.
bool bodyless(int status) {
    return status == 204 || status == 304;
}

} // namespace

// Headers come from "_headers" first and then from the reply's own plain fields. The two groups
// are not merged: a name present in both is sent twice.
std::vector<respHeader> collectRespHeaders(const json::object& reply) {
    std::vector<respHeader> out;
    if (const auto* h = reply.if_contains("_headers"); h && h->is_object())
        addSorted(out, h->get_object(), false);
    addSorted(out, reply, true);
    return out;
}

void warnDroppedHeader(std::string_view name, std::string_view why) {
    auto& d = droppedWarnings();
    const auto now = dedupeEntry::Clock::now();
    {
        // The lock covers only the map and is released before the log call, so a slow log does not
        // hold up other connections.
        std::lock_guard lk(d.mu);
        const std::string key(name);
        if (auto it = d.at.find(key);
            it != d.at.end() && now - it->second < GetForwardTimings().droppedWarnEvery)
            return;
        // Caps the map at 256 names by forgetting them all; the cost is that some names may be
        // warned about again early. A name already in the map never triggers the clearing.
        if (!d.at.contains(key) && d.at.size() >= 256) d.at.clear();
        d.at[key] = now;
    }
    global::LogWarn(std::string(kSrv) + "dropped response header " + style::Value(logSafe(name)) +
                    " — " + std::string(why));
}

// Accepts numbers only, cut to an integer: 404.9 gives 404, while the string "404" gives none.
// Values below 200 are refused because a 1xx status would not be a final answer.
std::optional<int> statusOf(const json::value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    double d = 0;
    if (v->is_int64())
        d = static_cast<double>(v->get_int64());
    else if (v->is_uint64())
        d = static_cast<double>(v->get_uint64());
    else
        d = v->get_double();
    d = std::trunc(d);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // before the cast to int.
    if (!(d >= 200 && d <= 999)) return std::nullopt;
    return static_cast<int>(d);
}

// Builds the complete answer, with 200 when the status is missing or unusable. For HEAD with a
// body of 5 bytes the head still says "Content-Length: 5" and the body is left out.
std::string httpResponseBytes(const json::object& reply, std::string_view body, bool headRequest) {
    const int status = statusOf(reply.if_contains("_status")).value_or(200);
    const auto headers = collectRespHeaders(reply);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += httpStatusText(status);
    out += "\r\n";
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const respHeader& h) {
        return equalFold(h.k, "content-type");
    });
    if (!typed) out += "Content-Type: text/html; charset=UTF-8\r\n";
    if (!bodyless(status)) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& h : headers) {
        // The length above was counted from the real body; a child's own value could disagree with
        // it and would appear as a second line.
        if (equalFold(h.k, "content-length")) continue;
        out += h.k;
        out += ": ";
        out += h.v;
        out += "\r\n";
    }
    out += "\r\n";
    if (!headRequest && !bodyless(status)) out += body;
    return out;
}

asio::awaitable<void> sendHTTPResponse(DeadlineStream& conn, std::chrono::milliseconds idle,
                                       const json::object& reply, std::string_view body,
                                       bool headRequest) {
    // Kept in a local so that the bytes live in the coroutine frame until the write has finished.
    const std::string bytes = httpResponseBytes(reply, body, headRequest);
    (void)co_await writeIdle(conn, bytes, idle);
}

std::string httpErrorFor(int status, std::string_view text, bool headRequest) {
    std::string out = httpErrorResponse(status, text);
    if (!headRequest && !bodyless(status)) return out;
    // Relies on httpErrorResponse ending with exactly `text`. Cutting it from the finished
    // response keeps its Content-Length, which is what HEAD needs.
    out.resize(out.size() - text.size());
    if (bodyless(status)) {
        // For 204 and 304 the length line goes too: the erase runs from its name through the CRLF
        // that ends it.
        const std::size_t at = out.find("Content-Length: ");
        out.erase(at, out.find("\r\n", at) + 2 - at);
    }
    return out;
}

asio::awaitable<void> writeHTTPErrorFor(DeadlineStream& conn, int status, std::string_view text,
                                        bool headRequest) {
    const std::string bytes = httpErrorFor(status, text, headRequest);
    (void)co_await writeIdle(conn, bytes, GetHTTPTimings().errorWrite);
}

// ---- forwarding ----

ForwardSettings forwardSettings(Worker& w) {
    // One settings snapshot supplies the fields, so a change of settings in between cannot mix old
    // and new values.
    const auto cfg = w.Settings();
    return ForwardSettings{cfg->LowercaseHdrs, cfg->TraceHeader, cfg->KeepAlive, cfg->Name, w.ID};
}

json::object connectFrame(const std::string& sessionId, std::string_view protocol,
                          std::string_view method, URLFields url, json::object headers,
                          std::string_view client, std::string_view serverAddress) {
    return {{"_sessionId", sessionId},
            {"_sessionType", "new"},
            {"_type", "connect"},
            {"protocol", protocol},
            {"method", method},
            {"path", std::move(url.path)},
            {"path_array", std::move(url.path_array)},
            {"query", std::move(url.query)},
            {"query_object", std::move(url.query_object)},
            {"cookies", std::move(url.cookies)},
            {"headers", std::move(headers)},
            {"remoteAddress", client},
            {"server_address", serverAddress}};
}

// With `lowercase`, names that differ only in case fall onto one key and the last one visited
// wins.
json::object connectHeaders(const Headers& headers, bool lowercase) {
    json::object out;
    out.reserve(headers.size());
    for (const auto& [k, v] : headers)
        out[lowercase ? lowered(k) : k] = v;
    return out;
}

namespace {

// Publishes "no outcome" on a leader's entry when the connection task leaves, whatever way.
struct FinishOnExit {
    // finish() does nothing once an outcome is set, so this takes effect only on paths that
    // published none, such as a client that broke off. Without it followers would wait until their
    // limit. Null for followers and bypassed requests.
    DedupePtr entry;
    ~FinishOnExit() {
        if (entry) entry->finish();
    }
};

void finishError(const DedupePtr& e, int code, std::string_view msg) {
    if (e) e->finishError(code, std::string(msg));
}

// Keeps a copy on the session under its lock, as the session is shared with other holders.
void setConnectHeader(workers::kivSession& s, const json::object& connect) {
    std::lock_guard lk(s.sessMu);
    s.connectHeader = connect;
}

// Ends an "http" session: out of its child's table, its connection counted off.
struct HTTPSessionEnd {
    // Owns a reference, so the session outlives every early return of handleHTTP. `closed` is set
    // before the unbinding.
    workers::SessionPtr s;
    ~HTTPSessionEnd() {
        s->closed.store(1);
        unbind(*s);
    }
};

// The first command the child sent for the session: none at the deadline; `gone` when the
// queue was closed (the child ended).
asio::awaitable<std::optional<workers::childCmd>> firstCommand(workers::kivSession& s,
                                                               const asio::any_io_executor& ex,
                                                               std::chrono::milliseconds limit,
                                                               bool& gone) {
    auto wake = std::make_shared<asio::steady_timer>(ex);
    // The wake may be called from another thread, so it only posts; the timer itself is touched on
    // `ex`. The weak pointer makes a wake that arrives after this function has returned do
    // nothing.
    s.cmdCh.set_wake([weak = std::weak_ptr<asio::steady_timer>(wake), ex] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    const auto deadline = asio::steady_timer::clock_type::now() + limit;
    std::optional<workers::childCmd> cmd;
    for (;;) {
        // The queue is tried before the closed flag, so a command that was queued before the child
        // ended is still answered.
        cmd = s.cmdCh.try_pop();
        if (cmd) break;
        if (s.cmdCh.closed()) {
            gone = true;
            break;
        }
        if (asio::steady_timer::clock_type::now() >= deadline) break;
        // Expiry and cancellation both just lead back to the top, where the queue decides. As `ex`
        // runs one task at a time, a wake posted after the failed pop is handled only once the
        // wait has begun, and so is not lost. The deadline is absolute, so early wakes do not
        // extend it.
        wake->expires_at(deadline);
        (void)co_await wake->async_wait(as_tuple(use_awaitable));
    }
    s.cmdCh.set_wake(nullptr);
    co_return cmd;
}

// Empty when the key is absent or not a string. The view points into `o`, which must outlive it.
std::string_view textOf(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool expectsContinue(const Headers& headers) {
    const std::string* e = headerAnyCase(headers, "expect");
    return e && equalFold(trimmed(*e), "100-continue");
}

} // namespace

asio::awaitable<void> handleHTTP(const ListenerPtr& l, HTTPConn& conn, const HTTPRequestHead& head,
                                 const std::string& target, const ChildPtr& child, Worker& w,
                                 const DedupePtr& entry) {
    // Copied once, so all steps of this request use the same limits.
    const ForwardTimings tm = GetForwardTimings();
    const ForwardSettings cfg = forwardSettings(w);
    const bool headRequest = head.method == "HEAD";
    auto s = std::make_shared<workers::kivSession>(global::RandomHash(), "http");
    // Bound before any frame is written, so the session is in place when the child answers. The
    // guard below undoes it on every way out.
    bindSession(s, child, {});
    HTTPSessionEnd end{s};

    const std::string client = resolveRealIP(*conn.conn, head.headers, w);
    URLFields url = parseURL(target, head.headers);
    json::object headers = connectHeaders(head.headers, cfg.lowercaseHdrs);
    // Adds a random trace id only when the request brought none under that name, so an id set
    // upstream is carried on.
    if (!cfg.traceHeader.empty()) {
        const std::string name = cfg.lowercaseHdrs ? lowered(cfg.traceHeader) : cfg.traceHeader;
        if (!headers.contains(name)) headers[name] = global::RandomHash();
    }

    const int64_t declared = contentLength(head.headers);
    // Some clients hold the body back until told to go on. A declared length over the maximum gets
    // no invitation, so its 413 goes out without the bytes being asked for.
    if (declared >= 1 && declared <= kMaxBody && expectsContinue(head.headers)) {
        conn.stream.setWriteDeadline(DeadlineStream::Clock::now() + tm.continueWrite);
        const IoResult r = co_await conn.stream.write("HTTP/1.1 100 Continue\r\n\r\n");
        conn.stream.setWriteDeadline(DeadlineStream::kNoDeadline);
        if (r.ec) co_return;
    }

    // One deadline for the whole body, not for each read, so a client sending a byte at a time
    // cannot extend it. It is removed afterwards because the stream is used further.
    conn.stream.setReadDeadline(DeadlineStream::Clock::now() + tm.bodyRead);
    BodyRead body = co_await readHTTPBody(conn.reader, head.headers);
    conn.stream.setReadDeadline(DeadlineStream::kNoDeadline);
    if (body.outcome == BodyRead::Outcome::TooLarge) {
        finishError(entry, 413, "Request body too large");
        co_await writeHTTPErrorFor(conn.stream, 413, "Request body too large", headRequest);
        co_return;
    }
    if (body.outcome == BodyRead::Outcome::BadFraming) {
        finishError(entry, 400, "Bad Request");
        co_await writeHTTPErrorFor(conn.stream, 400, "Bad Request", headRequest);
        co_return;
    }
    // The client broke off or ran out of time, so nothing is written.
    if (body.outcome == BodyRead::Outcome::Failed) co_return;

    const json::object connect = connectFrame(s->id, "http", head.method, std::move(url),
                                              std::move(headers), client, l->cfg.Raw);
    setConnectHeader(*s, connect);
    constexpr std::string_view kUnaccepted = "Worker not accepting requests";
    // On failure the function returns without a closed event, since the child never took the
    // connect frame.
    if (!co_await writeFrame(child, connect, {}, false)) {
        finishError(entry, 503, kUnaccepted);
        co_await writeHTTPErrorFor(conn.stream, 503, kUnaccepted, headRequest);
        co_return;
    }
    const json::object data{
        {"_sessionId", s->id}, {"_type", "data"}, {"dataType", httpBodyDataType(head.headers)}};
    // The data frame is sent even for an empty body. If it fails, the connect frame had already
    // gone through, so the code falls down to the closed event instead of returning.
    const bool delivered = static_cast<bool>(co_await writeFrame(child, data, body.body, true));
    // Frees the body before the wait for the reply, which can last up to replyWait.
    body.body = std::string();
    bool gone = false;
    if (!delivered) {
        finishError(entry, 503, kUnaccepted);
        co_await writeHTTPErrorFor(conn.stream, 503, kUnaccepted, headRequest);
    } else {
        const auto cmd = co_await firstCommand(*s, conn.conn->get_executor(), tm.replyWait, gone);
        const std::string_view command = cmd ? textOf(cmd->header, "_command") : "";
        if (gone) {
            finishError(entry, 503, "Worker disconnected");
            co_await writeHTTPErrorFor(conn.stream, 503, "Worker disconnected", headRequest);
            co_return; // the child is gone: no event
        }
        if (!cmd) {
            finishError(entry, 504, "Gateway Timeout");
            co_await writeHTTPErrorFor(conn.stream, 504, "Gateway Timeout", headRequest);
        } else if (command == "write" || command == "writeRaw") {
            // Published before the write to this client, so followers do not depend on how fast
            // the leader's connection drains.
            if (entry) entry->finishResponse(cmd->header, cmd->data);
            co_await sendHTTPResponse(conn.stream, std::chrono::milliseconds(cfg.keepAlive),
                                      cmd->header, cmd->data, headRequest);
        } else if (command == "closeConnection") {
            // The first usable status wins: "code", then "_status", then 200. A close with code
            // 1000 and no "_status" is outside 200 to 999 and therefore answers 200.
            const int status =
                statusOf(cmd->header.if_contains("code"))
                    .value_or(statusOf(cmd->header.if_contains("_status")).value_or(200));
            const std::string reason(textOf(cmd->header, "_reason"));
            finishError(entry, status, reason);
            co_await writeHTTPErrorFor(conn.stream, status, reason, headRequest);
        }
    }
    (void)co_await writeClosedEvent(child, s->id);
}

asio::awaitable<void> admitHTTP(const ListenerPtr& l, const std::shared_ptr<Worker>& w,
                                HTTPConn& conn, const HTTPRequestHead& head) {
    const bool headRequest = head.method == "HEAD";
    // Done first, so that the vanguard, the dedupe key and the child all see the same cleaned
    // target.
    const auto target = normalizeTarget(head.target);
    if (!target) {
        co_await writeHTTPErrorFor(conn.stream, 400, "Bad Request", headRequest);
        co_return;
    }
    const std::string client = resolveRealIP(*conn.conn, head.headers, *w);
    // The pointer is loaded once and kept in `v`, so the check, the report and the ban response
    // come from the same rule set.
    if (const auto v = w->vanguard.load()) {
        const auto verdict = v->Check(client, head.method, *target);
        if (!verdict.allowed) {
            v->report(std::string(kVgd) + "blocked " + style::Bad(logSafe(client)) + " " +
                      style::Value(logSafe(head.method)) + " " + style::Dim(logSafe(*target)) +
                      " — " + verdict.reason);
            co_await writeHTTPErrorFor(conn.stream, verdict.status, v->cfg.banResponse(),
                                       headRequest);
            co_return;
        }
    }
    const bool upgrade = isWSUpgrade(head.headers);
    // Declared outside the branch so that it lives until handleHTTP has finished; inside, it would
    // release the followers before there was an outcome.
    FinishOnExit leader;
    if (!upgrade) {
        auto arrival = dedupeArrive(*w, l->cfg.Raw, head.method, *target, client, head.headers);
        if (arrival.duplicate) {
            // When the leader left nothing to copy, the follower goes on as an ordinary request.
            // `leader.entry` stays null then, so its own outcome is not shared.
            if (co_await serveDuplicate(conn.stream, arrival.entry, *w, headRequest)) co_return;
        } else {
            leader.entry = std::move(arrival.entry);
        }
    }
    const ChildPtr child = pickChild(*w);
    if (!child) {
        // Also hands the 503 to any followers; finishError ignores a null entry, as for an
        // upgrade.
        finishError(leader.entry, 503, "No workers available");
        co_await writeHTTPErrorFor(conn.stream, 503, "No workers available", headRequest);
        co_return;
    }
    if (upgrade)
        co_await handleWS(l, conn, head, *target, child, *w);
    else
        co_await handleHTTP(l, conn, head, *target, child, *w, leader.entry);
}

} // namespace kiv::front
