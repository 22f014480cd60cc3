// HTTP request forwarding: what admission does with a request head once it has been read.
// The target is checked and normalised, the firewall asked, bounced copies answered by
// de-duplication, and every other request goes to one child as an "http" session (a connect
// frame describing it and a data frame with its body); the child's first reply becomes the
// response. One request per connection, and every answer carries "Connection: close".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "front/http_head.hpp"
#include "front/listener.hpp"
#include "text/result.hpp"

namespace kiv::front {

struct dedupeEntry;

inline constexpr int64_t kMaxBody = 67108864; // 64 MiB, declared or decoded

// Replaceable so that tests need not wait for the real ones.
struct ForwardTimings {
    std::chrono::milliseconds bodyRead{60000};     // the whole request body
    std::chrono::milliseconds continueWrite{2000}; // the "100 Continue" answer
    std::chrono::milliseconds replyWait{30000};    // the child's first command
    std::chrono::milliseconds followerWait{35000}; // a copy waiting for its leader
    std::chrono::milliseconds droppedWarnEvery{10000};
};
void SetForwardTimings(const ForwardTimings& t);
ForwardTimings GetForwardTimings();

// ---- the request ----

// The target with its path part cleaned; fails with "malformed request target".
Result<std::string> normalizeTarget(std::string_view target);

// The connect-frame fields a target and its headers give; arrays and objects are never null.
struct URLFields {
    std::string path;
    boost::json::array path_array;
    boost::json::array query;
    boost::json::object query_object;
    boost::json::object cookies;
};
URLFields parseURL(std::string_view target, const Headers& headers);
boost::json::object parseCookies(const Headers& headers);

// The value of one header named `name` in any letter case; none when there is none.
const std::string* headerAnyCase(const Headers& headers, std::string_view name);

bool isWSUpgrade(const Headers& headers);
// The declared body length; 0 for none, a negative or unreadable value.
int64_t contentLength(const Headers& headers);
// "text" or "binary", by the content type.
std::string httpBodyDataType(const Headers& headers);

// The request body: by its declared length or decoded from chunks (trailers dropped).
struct BodyRead {
    enum class Outcome { Ok, TooLarge, BadFraming, Failed };
    Outcome outcome = Outcome::Ok;
    std::string body;
};
// The read deadline is the caller's.
boost::asio::awaitable<BodyRead> readHTTPBody(BufferedReader& reader, const Headers& headers);

// ---- the response ----

struct respHeader {
    std::string k;
    std::string v;
};
// The headers of a reply: `_headers` first, then the plain top-level keys, each set sorted.
std::vector<respHeader> collectRespHeaders(const boost::json::object& reply);
// Writes the dropped-header warning, at most once per name and 10 seconds.
void warnDroppedHeader(std::string_view name, std::string_view why);

// The status of a number field when its integer part is a status (200 to 999); none else.
std::optional<int> statusOf(const boost::json::value* v);

// The bytes of the response built from a child's reply. A HEAD request and the statuses
// 204 and 304 get no body; 204 and 304 no Content-Length either.
std::string httpResponseBytes(const boost::json::object& reply, std::string_view body,
                              bool headRequest);
boost::asio::awaitable<void> sendHTTPResponse(DeadlineStream& conn, std::chrono::milliseconds idle,
                                              const boost::json::object& reply,
                                              std::string_view body, bool headRequest);
// An error response, without its body for a HEAD request or a 204 or 304 status.
std::string httpErrorFor(int status, std::string_view text, bool headRequest);
boost::asio::awaitable<void> writeHTTPErrorFor(DeadlineStream& conn, int status,
                                               std::string_view text, bool headRequest);

// ---- the hand-off ----

// The admission of a request whose head was read: what SetHTTPAdmit installs.
boost::asio::awaitable<void> admitHTTP(const ListenerPtr& l,
                                       const std::shared_ptr<workers::Worker>& w, HTTPConn& conn,
                                       const HTTPRequestHead& head);

// One forwarded request to `child`; `entry` is the de-duplication leader's entry, or none.
boost::asio::awaitable<void> handleHTTP(const ListenerPtr& l, HTTPConn& conn,
                                        const HTTPRequestHead& head, const std::string& target,
                                        const workers::ChildPtr& child, workers::Worker& w,
                                        const std::shared_ptr<dedupeEntry>& entry);

// The settings of a worker the front reads per request, as one consistent copy.
struct ForwardSettings {
    bool lowercaseHdrs = false;
    std::string traceHeader;
    int64_t keepAlive = 0;
    std::string name;
    std::string id;
};
ForwardSettings forwardSettings(workers::Worker& w);

// The connect frame of an "http" or "ws" session.
boost::json::object connectFrame(const std::string& sessionId, std::string_view protocol,
                                 std::string_view method, URLFields url,
                                 boost::json::object headers, std::string_view client,
                                 std::string_view serverAddress);

// The `headers` object of a connect frame: names lower-cased when asked.
boost::json::object connectHeaders(const Headers& headers, bool lowercase);

} // namespace kiv::front
