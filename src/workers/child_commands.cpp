// What a child's frames ask for: metrics, dashboard values, messaging between children, and
// commands addressed to one of its client sessions. Runs for the child's stdout reader on the
// blocking lane, one frame at a time; nothing here waits on that reader.
#include <boost/json/value.hpp>
#include <boost/stacktrace.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "collector/collector.hpp"
#include "global/global.hpp"
#include "text/text.hpp"
#include "workers/frames.hpp"
#include "workers/front.hpp"

namespace kiv::workers {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTag = "ç64-[ç82-KIVç64-]çR- ";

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
    std::lock_guard lk(child.Worker->workerMutex);
    return child.Worker->Name;
}

std::string workerID(const Children& child) {
    return child.Worker ? child.Worker->ID : std::string{};
}

// The session's queue is fed only by the stdout reader of the child it is bound to, so room
// seen here is still there for the push that follows.
void queueSessionCommand(kivSession& s, childCmd cmd) {
    auto& q = s.cmdCh;
    const auto deadline = std::chrono::steady_clock::now() + GetFrameTimings().sessionGrace;
    for (;;) {
        if (q.closed()) return;
        if (q.size() < q.capacity()) {
            q.try_push(std::move(cmd));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto step =
            std::min<std::chrono::steady_clock::duration>(milliseconds(5), deadline - now);
        if (s.closedCh.WaitFor(step)) return; // the session ended meanwhile
    }
    global::LogWarn(std::string(kTag) + "session ç1-" + s.id +
                    "çR- send buffer full — closing (slow client)");
    s.closed.store(1);
    if (s.conn) s.conn->Close();
}

} // namespace

void Children::dispatchFrame(boost::json::object& header, std::string_view data) {
    const std::string command(textField(header, "_command"));
    std::string failure;
    try {
        processCommand(header, data);
        return;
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
}

void Children::processCommand(boost::json::object& header, std::string_view data) {
    const std::string_view command = textField(header, "_command");

    if (command == "metric") {
        const std::string_view name = textField(header, "name");
        if (name.empty()) return;
        collector::Sample s;
        s.WorkerID = workerID(*this);
        s.WorkerName = workerName(*this);
        s.ChildID = ID;
        s.Metric = collector::MetricPoint{
            std::string(name), numberField(header, "value"),
            isText(header, "type") ? std::string(textField(header, "type")) : "counter"};
        collector::Push(std::move(s));
        return;
    }
    if (command == "dash_value") {
        const auto hook = dashValueHook.load();
        if (!hook) return;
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
        return;
    }

    const ChildPtr self = shared_from_this();
    if (command == "ipc_send") return IPCSend(self, header);
    if (command == "ipc_reply") return IPCReply(header, data);
    if (command == "ipc_request") return IPCRequest(self, header, data);
    if (command == "stream_open") return IPCStreamOpen(self, header);
    if (command == "stream_data") return IPCStreamData(self, header, data);
    if (command == "stream_close") return IPCStreamClose(self, header);
    if (command == "stream_accept") return IPCStreamAccept(self, header);
    if (command == "stream_reject") return;

    // A command for one of the child's client sessions.
    std::string id(textField(header, "_session"));
    if (id.empty()) id = textField(header, "_sessionId");
    if (id.empty()) return;
    SessionPtr s;
    {
        std::lock_guard lk(sessionsMu);
        if (auto it = sessions.find(id); it != sessions.end()) s = it->second;
    }
    if (!s || s->closed.load() != 0) return;

    if (command == "saveSessionData") {
        const auto* d = header.if_contains("_sessionData");
        if (!d || !d->is_object()) return;
        std::lock_guard lk(s->sessMu);
        s->sessionData = d->get_object();
        return;
    }
    if (command == "setPing") {
        if (s->protocol != "ws") return;
        s->setPing(truncated<int64_t>(numberField(header, "interval")),
                   truncated<int64_t>(numberField(header, "timeout")),
                   truncated<int64_t>(numberField(header, "miss")));
        return;
    }
    if (command == "pingStats") {
        const std::string_view rid = textField(header, "_rid");
        if (rid.empty()) return;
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
        return;
    }
    queueSessionCommand(*s, childCmd{std::move(header), std::string(data)});
}

} // namespace kiv::workers
