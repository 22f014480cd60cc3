// What a child's frames ask for: metrics, dashboard values, messaging between children, and
// commands addressed to one of its client sessions. Runs for the child's stdout reader, one
// frame at a time: on the I/O lane for commands queued to a session with room, on the blocking
// lane for the rest; nothing here waits on that reader.
#include <boost/json/value.hpp>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include "collector/collector.hpp"
#include "global/log.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/frames.hpp"
#include "workers/front.hpp"

namespace kiv::workers {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTag = style::kKivTag;

std::string_view textField(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

bool isText(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string();
}

double numberField(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : 0.0;
}

// Toward zero, saturating at the ends of the target type.
template <class Int> Int truncated(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (d >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

std::string workerName(const Children& child) {
    if (!child.Worker) return {};
    return child.Worker->Settings()->Name;
}

std::string workerID(const Children& child) {
    return child.Worker ? child.Worker->ID : std::string{};
}

// The session's queue is fed only by the stdout reader of the child it is bound to, so room
// seen here is still there for the push that follows.
void queueSessionCommand(kivSession& s, childCmd cmd) {
    auto& q = s.cmdCh;
    std::optional<std::chrono::steady_clock::time_point> deadline; // taken once the queue is full
    for (;;) {
        if (q.closed()) return;
        if (q.size() < q.capacity()) {
            q.try_push(std::move(cmd));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) deadline = now + GetFrameTimings().sessionGrace;
        if (now >= *deadline) break;
        const auto step =
            std::min<std::chrono::steady_clock::duration>(milliseconds(5), *deadline - now);
        if (s.closedCh.WaitFor(step)) return; // the session ended meanwhile
    }
    global::LogWarn(std::string(kTag) + "session " + style::Bad(s.id) +
                    " send buffer full — closing (slow client)");
    s.closed.store(1);
    if (s.conn) s.conn->Close();
}

} // namespace

bool Children::dispatchFrame(boost::json::object& header, std::string_view data, bool onLoop) {
    const std::string command(textField(header, "_command"));
    std::string failure;
    try {
        return processCommand(header, data, onLoop);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    std::string msg = std::string(kTag) + workerName(*this) + "#" + std::to_string(Index + 1) +
                      ": panic handling child frame " + text::Quote(command) +
                      " — frame dropped, reader continues: " + failure;
    if (framePanics.fetch_add(1) + 1 == 1) {
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        msg += "\n" + trace.str();
    }
    global::LogError(msg);
    return true;
}

namespace {

// Commands carried out by the frame reader itself rather than queued to a session that may
// wait (a lock a hand-over holds, a blocking write to a child), so the I/O lane leaves them
// to the blocking lane. Requests and replies are not among them: on the I/O lane their
// deliveries write only as far as a pipe takes them and leave the rest to the outbox, and a
// request always ends in an answer.
bool carriedOutByReader(std::string_view command) {
    static constexpr std::string_view kOwn[] = {"metric",       "dash_value",    "stream_open",
                                                "stream_close", "stream_accept", "saveSessionData",
                                                "setPing",      "pingStats"};
    return std::find(std::begin(kOwn), std::end(kOwn), command) != std::end(kOwn);
}

// Channel messages and stream data run on the I/O lane only where a delivery that cannot go
// out at once can hold back its sender's reader (a slow receiver must not lose them to a
// bounded outbox); elsewhere they go to the blocking lane, whose writes wait.
bool needsHold(std::string_view command) {
    return command == "ipc_send" || command == "stream_data";
}

} // namespace

bool Children::processCommand(boost::json::object& header, std::string_view data, bool onLoop) {
    const std::string_view command = textField(header, "_command");
    if (onLoop && carriedOutByReader(command)) return false;
    if (onLoop && needsHold(command) && !ReaderHeldWrites()) return false;

    if (command == "metric") {
        const std::string_view name = textField(header, "name");
        if (name.empty()) return true;
        collector::Sample s;
        s.WorkerID = workerID(*this);
        s.WorkerName = workerName(*this);
        s.ChildID = ID;
        s.Metric = collector::MetricPoint{
            std::string(name), numberField(header, "value"),
            isText(header, "type") ? std::string(textField(header, "type")) : "counter"};
        collector::Push(std::move(s));
        return true;
    }
    if (command == "dash_value") {
        const auto hook = dashValueHook.load();
        if (!hook) return true;
        DashValue value = 0.0;
        if (const auto* v = header.if_contains("value")) {
            if (v->is_bool())
                value = v->get_bool() ? 1.0 : 0.0;
            else if (v->is_number())
                value = v->to_number<double>();
            else if (v->is_string())
                value = std::string(v->get_string());
        }
        (*hook)(workerID(*this), truncated<int>(numberField(header, "module_id")), value,
                std::string(textField(header, "color")));
        return true;
    }

    const ChildPtr self = shared_from_this();
    if (command == "ipc_send")
        IPCSend(self, header);
    else if (command == "ipc_reply")
        IPCReply(self, header, data);
    else if (command == "ipc_request")
        IPCRequest(self, header, data);
    else if (command == "stream_open")
        IPCStreamOpen(self, header);
    else if (command == "stream_data")
        IPCStreamData(self, header, data);
    else if (command == "stream_close")
        IPCStreamClose(self, header);
    else if (command == "stream_accept")
        IPCStreamAccept(self, header);
    else if (command != "stream_reject")
        return sessionCommand(header, data, onLoop);
    return true;
}

bool Children::sessionCommand(boost::json::object& header, std::string_view data, bool onLoop) {
    const std::string_view command = textField(header, "_command");
    // A command for one of the child's client sessions.
    std::string id(textField(header, "_session"));
    if (id.empty()) id = textField(header, "_sessionId");
    if (id.empty()) return true;
    SessionPtr s;
    {
        std::lock_guard lk(sessionsMu);
        if (auto it = sessions.find(id); it != sessions.end()) s = it->second;
    }
    if (!s || s->closed.load() != 0) return true;

    if (command == "saveSessionData") {
        const auto* d = header.if_contains("_sessionData");
        if (!d || !d->is_object()) return true;
        std::lock_guard lk(s->sessMu);
        s->sessionData = d->get_object();
        return true;
    }
    if (command == "setPing") {
        if (s->protocol != "ws") return true;
        s->setPing(truncated<int64_t>(numberField(header, "interval")),
                   truncated<int64_t>(numberField(header, "timeout")),
                   truncated<int64_t>(numberField(header, "miss")));
        return true;
    }
    if (command == "pingStats") {
        const std::string_view rid = textField(header, "_rid");
        if (rid.empty()) return true;
        boost::json::object stats = s->ping.snapshot(std::chrono::system_clock::now());
        const PingPolicy p = s->pingPolicy();
        stats["interval"] = p.interval.count();
        stats["timeout"] = p.timeout.count();
        stats["miss"] = p.miss;
        boost::json::object reply;
        reply["_type"] = "ipc_reply";
        reply["_rid"] = rid;
        reply["data"] = std::move(stats);
        (void)stdinWrite(reply, {});
        return true;
    }
    if (onLoop && !s->cmdCh.closed() && s->cmdCh.size() >= s->cmdCh.capacity())
        return false; // waiting for room is for the blocking lane
    queueSessionCommand(*s, childCmd{std::move(header), std::string(data)});
    return true;
}

} // namespace kiv::workers
