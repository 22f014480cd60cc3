// HTTP forwarding: targets, connect-frame fields, bodies and response bytes as tables, then
// whole requests through a real listener to a child whose stdin the test reads and whose
// replies it hands to the frame reader.
#include "front/http_forward.hpp"

#include <boost/json.hpp>

#include "front/dedupe.hpp"
#include "rig.hpp"

namespace kiv::front::test {
namespace {

// The path is cleaned while the query stays as it was sent, because both the firewall and the
// child see the result and must agree on one spelling.
TEST(ForwardTest, NormalizeTarget) {
    struct Case {
        std::string in, out; // out empty: "malformed request target"
    };
    // Dot segments, doubled slashes and a trailing slash vanish, and so does a lone question mark.
    // Absolute http and https targets lose scheme and host; other forms pass unchanged. A percent
    // sign needs two hex digits and must not stand for a control byte, so %0a is refused, yet %41
    // is kept encoded rather than turned into A.
    const std::vector<Case> cases = {
        {"/a/./b/../c?x=1&x=2&y", "/a/c?x=1&x=2&y"},
        {"/", "/"},
        {"/?", "/"},
        {"", "/"},
        {"//a//b/", "/a/b"},
        {"/../..", "/"},
        {"http://host.example", "/"},
        {"HTTPS://host.example/p/../q?z", "/q?z"},
        {"ftp://host/p", "ftp://host/p"},
        {"/%41", "/%41"},
        {"/%zz", ""},
        {"/%0a", ""},
        {"/%7F", ""},
        {"/%4", ""},
        {"/a\tb", ""},
        {"/a?b\x7f", ""},
        {"*", "*"},
        {"host:443", "host:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto r = normalizeTarget(c.in);
        if (c.out.empty()) {
            // The error may be read only when there is no value, so the assertion leaves the test
            // before the wrong side is touched.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "malformed request target");
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.out);
        }
    }
}

TEST(ForwardTest, ConnectFieldsAreNeverNull) {
    // The input packs the odd cases together: a repeated name, a name without a value, an empty
    // piece between two ampersands, a value containing an equals sign, and two Cookie headers
    // whose names differ in case.
    const auto f =
        parseURL("/a/c?x=1&x=2&y&&z=a=b", {{"Cookie", "a=1; b ; c= 2"}, {"COOKIE", "d=4;;a=5"}});
    EXPECT_EQ(f.path, "/a/c?x=1&x=2&y&&z=a=b");
    EXPECT_EQ(json::serialize(f.path_array), R"(["a","c"])");
    // The list keeps the pieces in order and unsplit and skips the empty one. The object splits at
    // the first equals sign, so z is "a=b", and x becomes an array only because it occurs twice.
    EXPECT_EQ(json::serialize(f.query), R"(["x=1","x=2","y","z=a=b"])");
    EXPECT_EQ(json::serialize(f.query_object), R"({"x":["1","2"],"y":"","z":"a=b"})");
    EXPECT_EQ(f.cookies.at("b"), "");
    // Blanks around a cookie's name are removed, but a blank after the equals sign belongs to the
    // value.
    EXPECT_EQ(f.cookies.at("c"), " 2");
    EXPECT_EQ(f.cookies.at("d"), "4");
    // The cookie a is in both headers, and the test does not fix which of them wins.
    EXPECT_TRUE(f.cookies.at("a") == "1" || f.cookies.at("a") == "5");
    // Empty input must give empty arrays and objects, so that a child can go through the fields
    // without checking for null.
    const auto root = parseURL("/", {});
    EXPECT_EQ(json::serialize(root.path_array), "[]");
    EXPECT_EQ(json::serialize(root.query), "[]");
    EXPECT_EQ(json::serialize(root.query_object), "{}");
    EXPECT_EQ(json::serialize(root.cookies), "{}");
    EXPECT_EQ(json::serialize(parseURL("*", {}).path_array), R"(["*"])");
}

TEST(ForwardTest, RequestHeaderReadings) {
    EXPECT_TRUE(isWSUpgrade({{"UpGrade", " WebSocket "}}));
    EXPECT_FALSE(isWSUpgrade({{"Upgrade", "h2c"}}));
    struct Len {
        std::string v;
        int64_t n;
    };
    // Anything that is not a whole number reads as 0, and so does a negative one. A number too
    // large for 64 bits stops at the maximum instead of wrapping, so a huge length cannot pass for
    // a small one.
    for (const auto& c : std::vector<Len>{{"12", 12},
                                          {" +7 ", 7},
                                          {"-3", 0},
                                          {"x", 0},
                                          {"1x", 0},
                                          {"99999999999999999999999", INT64_MAX}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(contentLength({{"content-LENGTH", c.v}}), c.n);
    }
    EXPECT_EQ(contentLength({}), 0);
    struct Type {
        std::string v, want;
    };
    // Parameters, letter case and outer blanks are ignored. Text types, JSON, XML and form data
    // count as text, and so does a missing type; the other types listed are binary.
    for (const auto& c : std::vector<Type>{{"", "text"},
                                           {"Text/Plain; charset=x", "text"},
                                           {"application/ld+json", "text"},
                                           {"image/svg+xml", "text"},
                                           {" application/JSON ;x", "text"},
                                           {"application/x-www-form-urlencoded", "text"},
                                           {"application/octet-stream", "binary"},
                                           {"image/png", "binary"}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(httpBodyDataType({{"Content-Type", c.v}}), c.want);
    }
    EXPECT_EQ(httpBodyDataType({}), "text");
}

class ResponseTest : public FrontTest {};

TEST_F(ResponseTest, ResponseBytesFromAReply) {
    ForwardTimings t;
    // The period is set to an hour so that the second call further down surely falls into the same
    // one.
    t.droppedWarnEvery = 1h;
    SetForwardTimings(t);
    // Headers may come from _headers or from the top level of the reply. The entries cover the
    // value types that can be written out, one reason each for dropping a header, and a
    // Content-Length that must give way to the real one.
    const json::object reply = json::parse(R"({
        "_command": "write", "_status": 201, "dataType": "text", "_session": "s",
        "Cache-Control": "no-store", "Content-Length": 99,
        "_headers": {"X-Num": 3, "Set-Cookie": ["a=1", "b=2"], "Connection": "keep",
                     "X-Half": 2.5, "X-On": true, "X-Obj": {}, "X-Nul": null,
                     "X-Bad": "a\nb", "X-Nest": [["x"]], "Bad\rName": "v"}
    })")
                                   .as_object();
    // The length is 2, counted from the body, not the 99 in the reply. An array gives one line per
    // element, names from _headers come out sorted although X-Num was first, and the top-level
    // Cache-Control follows them.
    EXPECT_EQ(httpResponseBytes(reply, "hi", false),
              "HTTP/1.1 201 Created\r\nContent-Type: text/html; charset=UTF-8\r\n"
              "Content-Length: 2\r\nConnection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "X-Half: 2.5\r\nX-Num: 3\r\nX-On: true\r\nCache-Control: no-store\r\n\r\nhi");
    // Each dropped name has its own line with the reason. The carriage return inside a name is
    // shown as a question mark, so a child cannot break the log line.
    for (const auto* why :
         {"ç11-ConnectionçR- — hop-by-hop header — the proxy frames the response itself",
          "ç11-X-BadçR- — CR/LF in value — several values go in an array, one per element",
          "ç11-X-ObjçR- — unsupported value type object",
          "ç11-X-NulçR- — unsupported value type null",
          "ç11-X-NestçR- — unsupported value type array", "ç11-Bad?NameçR- — CR/LF in name"})
        EXPECT_EQ(log->count(std::string("ç64-[ç208-Srvç64-]çR- dropped response header ") + why),
                  1)
            << why << log->joined();
    // At most one warning per name in the period.
    (void)httpResponseBytes(reply, "hi", false);
    EXPECT_EQ(log->count("dropped response header ç11-ConnectionçR-"), 1);

    struct Case {
        std::string reply;
        bool head;
        std::string want;
    };
    // A status counts only as a number in range: the string "201", 150 and 1e300 all become 200,
    // while 299.9 is cut to 299. The child's own content-type replaces the default in the spelling
    // it used. HEAD keeps the length but drops the body; 204 and 304 have neither.
    const std::vector<Case> cases = {
        {R"({})", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\nb"},
        {R"({"_status":"201","_headers":{"content-type":"x/y"}})", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\ncontent-type: x/y\r\n\r\nb"},
        {R"({"_status":299.9})", false,
         "HTTP/1.1 299 Unknown\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\nb"},
        {R"({"_status":150})", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\nb"},
        {R"({"_status":1e300})", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\nb"},
        {R"({})", true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Content-Length: 1\r\nConnection: close\r\n\r\n"},
        {R"({"_status":204})", false,
         "HTTP/1.1 204 No Content\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Connection: close\r\n\r\n"},
        {R"({"_status":304})", false,
         "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html; charset=UTF-8\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(httpResponseBytes(json::parse(c.reply).as_object(), "b", c.head), c.want);
    }
    // For HEAD the length still tells the size of the body that GET would have received, 4 for
    // "gone".
    EXPECT_EQ(httpErrorFor(404, "gone", true),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(httpErrorFor(204, "x", false),
              "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(httpErrorFor(503, "x", false), httpErrorResponse(503, "x"));
    // The timings are shared by the whole process, so the defaults are put back for the tests that
    // follow.
    SetForwardTimings({});
}

// ---- through a listener ----

json::object cmd(std::string_view command, const std::string& session) {
    // The smallest reply a child can send; callers add the status, headers or reason to it.
    return {{"_command", command}, {"_session", session}};
}

using ForwardRig = HTTPFrontTest;

// A request sent and the session's first two frames taken: the connect frame and the data.
struct Exchange {
    // Owns the client socket, so the connection stays open for as long as the exchange is kept.
    Fd c;
    Frame connect, data;
};

// The child's frames pile up in one list over the whole test. The count of those already there is
// passed in, and the new pair is found right behind them: with 3 before, connect is at index 3 and
// data at 4.
Exchange send(Rig& rig, std::string_view request, size_t before = 0) {
    Exchange x;
    x.c = kivtest::DialTCP(rig.port());
    kivtest::SendAll(x.c.get(), request);
    // A fatal assertion cannot be used in a function that returns a value. The size is therefore
    // checked again before indexing, and a failed wait leaves both frames empty.
    EXPECT_TRUE(rig.kid().waitFrames(before + 2)) << "connect and data";
    if (rig.kid().got.size() >= before + 2) {
        x.connect = rig.kid().got[before];
        x.data = rig.kid().got[before + 1];
    }
    return x;
}

TEST_F(ForwardRig, ARequestReachesTheChildAndItsReplyTheClient) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    // The client sends the same name in lower case. That does not count as the header being
    // present, so a generated one is added beside it.
    rig.w->Edit()->TraceHeader = "X-Request-Id";
    // With proxy headers off, the address given to the child is that of the connection itself.
    rig.w->Edit()->TrustProxy = false;
    rig.start();
    Kid& k = rig.kid();
    auto x = send(rig, "GET /a/./b/../c?x=1&x=2&y HTTP/1.1\r\nHost: h\r\nCookie: a=1; b ; c= 2\r\n"
                       "x-request-id: lower\r\n\r\n");
    const auto& h = x.connect.header;
    EXPECT_EQ(x.connect.str("_type"), "connect");
    EXPECT_EQ(x.connect.str("_sessionType"), "new");
    EXPECT_EQ(x.connect.str("protocol"), "http");
    EXPECT_EQ(x.connect.str("method"), "GET");
    EXPECT_EQ(x.connect.str("path"), "/a/c?x=1&x=2&y");
    EXPECT_EQ(json::serialize(h.at("path_array")), R"(["a","c"])");
    EXPECT_EQ(json::serialize(h.at("query_object")), R"({"x":["1","2"],"y":""})");
    EXPECT_EQ(json::serialize(h.at("cookies")), R"({"a":"1","b":"","c":" 2"})");
    EXPECT_EQ(x.connect.str("remoteAddress"), "127.0.0.1");
    // The child is told the address as configured, port 0 included, and not the port the system
    // picked.
    EXPECT_EQ(x.connect.str("server_address"), "http://127.0.0.1:0");
    const auto& hdrs = h.at("headers").as_object();
    EXPECT_EQ(hdrs.at("Host"), "h");
    EXPECT_EQ(hdrs.at("x-request-id"), "lower");
    ASSERT_TRUE(hdrs.contains("X-Request-Id")) << "names compared exactly";
    EXPECT_EQ(hdrs.at("X-Request-Id").as_string().size(), 20u);
    const std::string id = x.connect.str("_sessionId");
    EXPECT_EQ(x.data.str("_type"), "data");
    EXPECT_EQ(x.data.str("_sessionId"), id);
    EXPECT_EQ(x.data.str("dataType"), "text");
    // A request without a body still produces a data frame, so the child can rely on getting two
    // frames.
    EXPECT_EQ(x.data.data, "");
    // The connection counts as active while its reply is outstanding; it is read here before the
    // reply is sent.
    EXPECT_EQ(k.child->activeConns.load(), 1);

    json::object reply = cmd("write", id);
    reply["_status"] = 201;
    reply["_headers"] = json::object{{"X-Num", 3}};
    k.reply(reply, "hi");
    // The first write has ended the session. Were this one used as well, its text would follow
    // "hi" in the bytes compared below.
    k.reply(cmd("write", id), "ignored: only the first command counts");
    bool closed = false;
    EXPECT_EQ(kivtest::ReadUntilClosed(x.c.get(), &closed),
              "HTTP/1.1 201 Created\r\nContent-Type: text/html; charset=UTF-8\r\n"
              "Content-Length: 2\r\nConnection: close\r\nX-Num: 3\r\n\r\nhi");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(k.waitFrames(3));
    EXPECT_EQ(k.got[2].str("_event"), "connectionClosed");
    EXPECT_EQ(k.got[2].str("_sessionId"), id);
    // The client may see the close a moment before the counter goes down, so this is polled
    // instead of checked once.
    EXPECT_TRUE(kivtest::Eventually([&] { return k.child->activeConns.load() == 0; }));
    EXPECT_EQ(k.child->totalConns.load(), 1);
    // The session table is read under its own lock. It must be empty, or finished requests would
    // add up over the child's life.
    std::lock_guard lk(k.child->sessionsMu);
    EXPECT_TRUE(k.child->sessions.empty());
}

TEST_F(ForwardRig, BodiesDeclaredChunkedAndRefused) {
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    // Header names then reach the child in lower case, which the lookup of x-token below depends
    // on.
    rig.w->Edit()->LowercaseHdrs = true;
    rig.start();
    Kid& k = rig.kid();
    // Declared, with 100-continue: the interim answer comes before the body is sent.
    {
        Fd c = kivtest::DialTCP(rig.port());
        kivtest::SendAll(c.get(),
                         "POST /p HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n"
                         "Content-Type: image/png\r\nX-Token: t\r\n\r\n");
        // The interim answer is exactly 25 bytes long. Reading just that many, before the body is
        // sent, proves that the server does not wait for the body first.
        EXPECT_EQ(kivtest::ReadN(c.get(), 25), "HTTP/1.1 100 Continue\r\n\r\n");
        kivtest::SendAll(c.get(), "12345");
        ASSERT_TRUE(k.waitFrames(2));
        EXPECT_EQ(k.got[1].data, "12345");
        EXPECT_EQ(k.got[1].str("dataType"), "binary");
        EXPECT_EQ(k.got[0].header.at("headers").as_object().at("x-token"), "t");
        // Without a code or a reason, closeConnection counts as a normal end: status 200 with an
        // empty body.
        k.reply(cmd("closeConnection", k.got[0].str("_sessionId")));
        EXPECT_EQ(kivtest::ReadUntilClosed(c.get()), httpErrorResponse(200, ""));
        // Also sets the starting point for the next block, which counts on three earlier frames.
        ASSERT_TRUE(k.waitFrames(3));
    }
    // Chunked, with an extension and trailers: decoded and forwarded whole.
    {
        // Chunk sizes are hexadecimal, so A announces ten bytes: 3 + 10 gives the 13 characters
        // expected. The extension and the trailer must not show up in the data.
        auto x = send(rig,
                      "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
                      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
                      3);
        EXPECT_EQ(x.data.data, "abc0123456789");
        json::object close = cmd("closeConnection", x.connect.str("_sessionId"));
        // The code becomes the response status and the reason its body.
        close["code"] = 404;
        close["_reason"] = "gone";
        k.reply(close);
        EXPECT_EQ(kivtest::ReadUntilClosed(x.c.get()), httpErrorResponse(404, "gone"));
        ASSERT_TRUE(k.waitFrames(6));
    }
    // Refused before anything reaches the child.
    struct Case {
        std::string name, request, answer;
    };
    // 67108865 is 64 MiB plus one, and 4000001 is the same number in hexadecimal. Both are refused
    // on the announced size alone, as no body byte is sent. An empty answer in a row means the
    // connection is closed without a response.
    const std::vector<Case> cases = {
        {"broken chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"chunk without its line end",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"another transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"declared above 64 MiB", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         httpErrorResponse(413, "Request body too large")},
        {"chunks above 64 MiB", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
         httpErrorResponse(413, "Request body too large")},
        {"a bad escape", "GET /%zz HTTP/1.1\r\n\r\n", httpErrorResponse(400, "Bad Request")},
        {"HEAD with a control byte", "HEAD /%01 HTTP/1.1\r\n\r\n",
         httpErrorFor(400, "Bad Request", true)},
        {"a body that ends early", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
        // Heads a proxy in front may frame otherwise: the bytes it takes for a body or a next
        // request must not reach a child as something else.
        {"two Content-Length values",
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 35\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"a list of two lengths", "POST / HTTP/1.1\r\nContent-Length: 5, 40\r\n\r\nabcde",
         httpErrorResponse(400, "Bad Request")},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"white space before a colon",
         "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n"
         "0\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"a folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n X-B: 2\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
        {"a bare carriage return", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",
         httpErrorResponse(400, "Bad Request")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd = kivtest::DialTCP(rig.port());
        kivtest::SendAll(fd.get(), c.request);
        // Closing only the sending side tells the server that the body ends after 3 of its 10
        // bytes, while the client can still read. Otherwise the server would go on waiting for the
        // rest.
        if (c.answer.empty()) ::shutdown(fd.get(), SHUT_WR);
        bool closed = false;
        EXPECT_EQ(kivtest::ReadUntilClosed(fd.get(), &closed), c.answer);
        EXPECT_TRUE(closed);
    }
    k.pump();
    // The two accepted requests made three frames each: connect, data and the closing event.
    EXPECT_EQ(k.got.size(), 6u) << "no refused request reached the child";
}

TEST_F(ForwardRig, TimeOutChildExitOtherCommandsAndNoChild) {
    ForwardTimings t;
    // Short enough to run into quickly; it is raised again before the case in which the time-out
    // must not be what ends the request.
    t.replyWait = 300ms;
    SetForwardTimings(t);
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.start();
    Kid& k = rig.kid();
    {
        auto x = send(rig, "GET /silent HTTP/1.1\r\n\r\n");
        EXPECT_EQ(kivtest::ReadUntilClosed(x.c.get()), httpErrorResponse(504, "Gateway Timeout"));
        ASSERT_TRUE(k.waitFrames(3));
        // The child is told of the end even though it never answered, so it can drop what it holds
        // for the session.
        EXPECT_EQ(k.got[2].str("_event"), "connectionClosed");
    }
    {
        auto x = send(rig, "HEAD /other HTTP/1.1\r\n\r\n", 3);
        // A command that is neither a write nor a close ends the session without any response
        // bytes.
        k.reply(cmd("wobble", x.connect.str("_sessionId")));
        bool closed = false;
        EXPECT_EQ(kivtest::ReadUntilClosed(x.c.get(), &closed), "") << "closed without an answer";
        EXPECT_TRUE(closed);
        ASSERT_TRUE(k.waitFrames(6));
        EXPECT_EQ(k.got[5].str("_event"), "connectionClosed");
    }
    {
        // With ten seconds to wait for a reply and five to read, the 503 can come only from the
        // closing of the sessions.
        t.replyWait = 10s;
        SetForwardTimings(t);
        auto x = send(rig, "GET /exit HTTP/1.1\r\n\r\n", 6);
        k.child->closeAllSessions(); // what the exit path does
        EXPECT_EQ(kivtest::ReadUntilClosed(x.c.get(), nullptr, 5s),
                  httpErrorResponse(503, "Worker disconnected"));
        k.pump();
        // Six earlier frames plus connect and data make eight; a ninth would be a closing event.
        EXPECT_EQ(k.got.size(), 8u) << "no event for a child that is gone";
    }
    {
        auto x = send(rig, "HEAD /h HTTP/1.1\r\n\r\n", 8);
        // The child keeps its sessions usable after closeAllSessions in this rig, so a later
        // request still gets through. The reply has a body on purpose: its length is announced,
        // its bytes are not sent.
        json::object reply = cmd("write", x.connect.str("_sessionId"));
        reply["_status"] = 200;
        k.reply(reply, "body");
        EXPECT_EQ(
            kivtest::ReadUntilClosed(x.c.get()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n")
            << "no body after HEAD";
    }
    {
        // Status is guarded by this mutex, held just for the change and released before the next
        // request goes out.
        std::lock_guard lk(k.child->childrenMutex);
        k.child->Status = std::string(workers::StatusStopped);
    }
    Fd c = kivtest::DialTCP(rig.port());
    kivtest::SendAll(c.get(), "GET / HTTP/1.1\r\n\r\n");
    // The one child is stopped, so the request is answered at once instead of waiting for a reply.
    EXPECT_EQ(kivtest::ReadUntilClosed(c.get()), httpErrorResponse(503, "No workers available"));
}

// A child that stops reading after the connect frame: the body's data frame is given up on
// by the stall rule and the client gets 503, yet once the child reads again it finds the
// whole data frame and then the session's end, queued behind it.
TEST_F(ForwardRig, AChildThatStalledOnTheBodyStillLearnsTheSessionEnded) {
    // Short limits make the stall show within a fraction of a second. They are set before the rig
    // starts.
    workers::FrameTimings t;
    t.attempt = 50ms;
    t.stallLimit = 200ms;
    workers::SetFrameTimings(t);
    Rig rig;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.start();
    Kid& k = rig.kid();
    // The size is asked of the kernel because it varies between systems. A body four times as
    // large cannot fit: for a pipe of 65536 bytes it has 262144, so the write stays unfinished
    // until the test reads.
    const size_t pipeSize = static_cast<size_t>(::fcntl(k.readEnd.get(), F_GETPIPE_SZ));
    const std::string body(pipeSize * 4, 'b');
    Fd c = kivtest::DialTCP(rig.port());
    kivtest::SendAll(c.get(), "POST /big HTTP/1.1\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    // Nothing is read from the child's pipe up to this point. Waiting for frames earlier would
    // empty it, and the stall would not happen.
    EXPECT_EQ(kivtest::ReadUntilClosed(c.get()),
              httpErrorResponse(503, "Worker not accepting requests"));
    // Has to be checked before the frames are taken, since reading them lets the blocked write go
    // on.
    EXPECT_TRUE(k.child->stdinIsStalled());
    ASSERT_TRUE(k.waitFrames(3)) << "got " << k.got.size() << " frames";
    const std::string id = k.got[0].str("_sessionId");
    EXPECT_EQ(k.got[0].str("_type"), "connect");
    // Giving up on the request must not cut the frame short: a half-written one would make the
    // child take the bytes after it for the wrong thing.
    EXPECT_EQ(k.got[1].data, body) << "the stream stays whole";
    EXPECT_EQ(k.got[2].str("_event"), "connectionClosed");
    EXPECT_EQ(k.got[2].str("_sessionId"), id);
    // The mark goes away by itself once the pipe has been drained, which may take a moment after
    // the last frame is seen.
    EXPECT_TRUE(kivtest::Eventually([&] { return !k.child->stdinIsStalled(); }));
}

TEST_F(ForwardRig, RequestFirewallOnTCPAndUnixListeners) {
    Install();
    kivtest::TempDir dir;
    Rig rig;
    {
        // Both lists and the response are changed under one edit, which is let go at the end of
        // the block, before the next one is opened.
        auto edit = rig.w->Edit();
        auto& v = workers::Writable(edit->VanguardCfg);
        v.AllowMethods = {"GET", "HEAD"};
        v.BanPaths.push_back(workers::compileVanguardPattern("/admin*"));
        v.BanResponse = "go away";
    }
    // The slash joins directory and file name before the plus signs are applied. The order of the
    // two addresses matters, as the first listener is later used for TCP.
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0", "http://unix:" + dir / "f.sock"};
    // A client on a Unix socket has no address of its own; this header supplies the one for the
    // log line.
    rig.w->Edit()->RealIPHeader = "X-Real-IP";
    rig.start();
    // Without the loaded firewall the requests would go to a child that never answers here, and
    // the failures below would be harder to read.
    ASSERT_TRUE(rig.w->vanguard.load());
    struct Case {
        bool unixSocket;
        std::string request, answer, line;
    };
    // A method outside the list gives 405, a banned path 403, both with the configured text. The
    // path is matched after cleaning, so /a/../admin is caught as /admin. HEAD gets the headers
    // alone, and an empty line means the log is not checked for that row.
    const std::vector<Case> cases = {
        {false, "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", httpErrorResponse(405, "go away"),
         "ç64-[ç214-Vgdç64-]çR- blocked ç1-127.0.0.1çR- ç11-POSTçR- ç244-/xçR- — "},
        {false, "GET /admin/x HTTP/1.1\r\n\r\n", httpErrorResponse(403, "go away"),
         "ç11-GETçR- ç244-/admin/xçR- — "},
        {true, "GET /a/../admin HTTP/1.1\r\nX-Real-IP: 10.1.2.3\r\n\r\n",
         httpErrorResponse(403, "go away"), "blocked ç1-10.1.2.3çR- ç11-GETçR- ç244-/adminçR-"},
        {false, "HEAD /admin HTTP/1.1\r\n\r\n", httpErrorFor(403, "go away", true), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Fd fd = c.unixSocket ? kivtest::ConnectUnix(dir / "f.sock")
                             : kivtest::DialTCP(rig.listeners()[0]->port());
        kivtest::SendAll(fd.get(), c.request);
        EXPECT_EQ(kivtest::ReadUntilClosed(fd.get()), c.answer);
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << log->joined();
        }
    }
    rig.kid().pump();
    // The firewall decides before a session is opened, so the child has not even seen a connect
    // frame.
    EXPECT_TRUE(rig.kid().got.empty());
    // The hooks are shared by the process and are removed so that later tests run without them.
    workers::SetFrontHooks({});
}

TEST_F(ForwardRig, RateLimitAnswers429) {
    Install();
    Rig rig;
    rig.w->Edit()->VanguardCfg = std::make_shared<workers::VanguardConfig>();
    // One request may pass at once, and at 0.001 per second the next is allowed only after about
    // 1000 seconds, so the second is refused however slow the machine is.
    workers::Writable(rig.w->Edit()->VanguardCfg).RateLimit = 0.001;
    workers::Writable(rig.w->Edit()->VanguardCfg).RateBurst = 1;
    rig.w->Edit()->ServerURLs = {"http://127.0.0.1:0"};
    rig.start();
    // Uses up the single allowance. send returns after the frames have arrived, so this request
    // was surely counted before the next one.
    auto x = send(rig, "GET / HTTP/1.1\r\n\r\n");
    Fd c = kivtest::DialTCP(rig.port());
    kivtest::SendAll(c.get(), "GET / HTTP/1.1\r\n\r\n");
    // No response text is configured here, so the body is the default "Forbidden" although the
    // status is 429.
    EXPECT_EQ(kivtest::ReadUntilClosed(c.get()), httpErrorResponse(429, "Forbidden"));
    workers::SetFrontHooks({});
}

} // namespace
} // namespace kiv::front::test
