// What becomes of a child's client sessions when it ends: closed at once, or, for a worker
// with persistent sessions, parked until the worker's next child claims them (or the wait
// runs out and the client is told the service restarts).
#include <algorithm>
#include <functional>

#include <boost/json/value.hpp>

#include "global/recover.hpp"
#include "runtime/runtime.hpp"
#include "text/style.hpp"
#include "workers/frames.hpp"
#include "workers/front.hpp"

namespace kiv::workers {

namespace {

constexpr std::string_view kTag = style::kKivTag;
constexpr uint16_t kServiceRestart = 1012;
constexpr std::string_view kServiceRestartText = "Service Restart";

bool handsOver(const kivSession& s) {
    return s.protocol == "ws" || s.protocol == "tcp";
}

void closeInBackground(SessionPtr s) {
    global::Go("session close",
               [s = std::move(s)] { s->closeFromServer(kServiceRestart, kServiceRestartText); });
}

} // namespace

void Children::closeAllSessions() {
    std::unordered_map<std::string, SessionPtr> taken;
    {
        std::lock_guard lk(sessionsMu);
        taken.swap(sessions);
    }
    int count = 0;
    for (auto& [id, s] : taken) {
        int32_t open = 0;
        if (s->closed.compare_exchange_strong(open, 1)) s->cmdCh.close();
        if (!handsOver(*s)) continue; // the traffic front ends these itself
        if (const ChildPtr c = s->detachChild()) {
            c->activeConns.fetch_sub(1);
            closeInBackground(s);
            ++count;
        }
    }
    if (count > 0)
        Log(std::string(kTag) +
            style::Value("Closed " + std::to_string(count) + " client connection(s)") +
            " — ws close 1012 Service Restart");
}

void Children::handoffPersistentSessions() {
    if (!Worker) return;
    {
        if (!Worker->Settings()->SessionPersist) return;
    }
    std::vector<SessionPtr> moving;
    {
        std::lock_guard lk(sessionsMu);
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (handsOver(*it->second)) {
                moving.push_back(std::move(it->second));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : moving) {
        const ChildPtr c = s->detachChild();
        if (!c) continue;
        c->activeConns.fetch_sub(1);
        if (s->closed.load() == 0) Worker->enqueuePendingSession(s);
    }
}

void Worker::enqueuePendingSession(const std::shared_ptr<kivSession>& session) {
    int32_t waitMs;
    { waitMs = Settings()->SessionWait; }
    waitMs = settings::orFallback(waitMs, settings::fallbacks::SessionWait);
    int64_t gen;
    {
        std::lock_guard lk(pendingSessionsMu);
        gen = ++session->pendingGen;
        pendingSessions.push_back(session);
    }
    // The session is held until the wait is over; the worker may go away before that. The
    // expiry is a timer of the loop; its body runs on the blocking lane (the session's own
    // lock may be held by a write to a child).
    auto expire = [w = weak_from_this(), session, gen] {
        if (const WorkerPtr worker = w.lock()) {
            std::lock_guard lk(worker->pendingSessionsMu);
            if (session->pendingGen != gen) return; // claimed, or parked again
            auto& list = worker->pendingSessions;
            if (auto it = std::find(list.begin(), list.end(), session); it != list.end())
                list.erase(it);
        } else if (session->pendingGen != gen) {
            return;
        }
        if (session->closed.load() == 0 && !session->currentChild()) closeInBackground(session);
    };
    runtime::Timer::After(
        std::chrono::milliseconds(waitMs),
        [expire = std::move(expire)] { global::Recovered("session park timer", expire); },
        runtime::Lane::Blocking, "session park timer");
}

void Children::claimPendingSessions() {
    if (!Worker) return;
    std::vector<SessionPtr> taken;
    {
        std::lock_guard lk(Worker->pendingSessionsMu);
        taken.swap(Worker->pendingSessions);
        for (auto& s : taken)
            ++s->pendingGen;
    }
    const ChildPtr self = shared_from_this();
    for (auto& s : taken)
        if (s->closed.load() == 0) migrateSession(s, self);
}

void migrateSession(const std::shared_ptr<kivSession>& session, const ChildPtr& child) {
    if (!session || !child || session->closed.load() != 0) return;
    std::unique_lock lk(session->sessMu);
    if (session->closed.load() != 0) return;

    boost::json::object connect = session->connectHeader;
    if (session->sessionData) connect["_sessionData"] = *session->sessionData;
    connect["_sessionType"] = "moved";
    std::vector<pendingMsg> waiting = std::move(session->pendingData);
    session->pendingData.clear();

    session->child = child;
    {
        std::lock_guard sl(child->sessionsMu);
        child->sessions[session->id] = session;
    }
    child->activeConns.fetch_add(1);

    if (!child->stdinWrite(connect, {})) {
        {
            std::lock_guard sl(child->sessionsMu);
            if (auto it = child->sessions.find(session->id);
                it != child->sessions.end() && it->second == session)
                child->sessions.erase(it);
        }
        child->activeConns.fetch_sub(1);
        session->child = nullptr;
        // Nothing newer can have arrived (appends need sessMu), but keep the order rule.
        for (auto& m : session->pendingData)
            waiting.push_back(std::move(m));
        session->pendingData = std::move(waiting);
        lk.unlock();
        if (session->conn) session->conn->Close();
        return;
    }
    // Held under sessMu, so the client's newer messages queue up behind these.
    for (const auto& m : waiting)
        if (!child->stdinWrite(m.header, m.data)) break;
}

} // namespace kiv::workers
