#include "workers/worker.hpp"
#include "sync/immortal.hpp"

#include "collector/collector.hpp"
#include "global/log.hpp"
#include "text/text.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"

namespace kiv::workers {

Children::~Children() = default;
Worker::~Worker() = default;

SettingsEdit::SettingsEdit(Worker& w, std::unique_lock<std::mutex> lock)
    : w_(&w), lock_(std::move(lock)), next_(std::make_shared<WorkerSettings>(*w.Settings())) {}

SettingsEdit::~SettingsEdit() {
    Commit();
}

void SettingsEdit::Commit() {
    // An edit that changed nothing keeps the settings and their version in place. A load
    // applies each block twice: replacing the first copy by an equal second one would free it
    // after the worker's start, a hole in the heap between what the start keeps.
    if (next_ && *next_ != *w_->Settings()) w_->ReplaceSettingsLocked(std::move(next_));
    next_.reset();
    if (lock_.owns_lock()) lock_.unlock();
}

SettingsEdit Worker::Edit() {
    return SettingsEdit(*this, std::unique_lock(workerMutex));
}

SettingsEdit Worker::EditLocked() {
    return SettingsEdit(*this, std::unique_lock<std::mutex>());
}

// ---- log functions ----

LogFunc DaemonLog() {
    return [](std::string_view message, const logger::LineMeta& meta) {
        global::CallLogHook(logger::Kind::Info, message, meta);
    };
}

LogFunc BoundLog(std::shared_ptr<logger::Logger> l) {
    return [l = std::move(l)](std::string_view message, const logger::LineMeta& meta) {
        l->Write(logger::Kind::Info, message, meta);
    };
}

// ---- status and counters ----

void Worker::SetStatus(std::string_view status) {
    {
        std::lock_guard lk(workerMutex);
        Status = status;
    }
    NotifyStateChange(); // a start waiting for this worker as a dependency looks again
}

Status Worker::GetStatus() {
    std::lock_guard lk(workerMutex);
    return Status;
}

WorkerInfo Worker::GetInfo() {
    std::lock_guard lk(infoMutex);
    return Info;
}

void Worker::WriteWorkerLog(std::string_view text) {
    if (auto f = workerLog.Get())
        (*f)(text, logger::LineMeta{});
    else
        global::Log(std::string(text));
}

std::vector<ChildPtr> Worker::GetChildren() {
    std::vector<ChildPtr> out;
    GetChildren(out);
    return out;
}

void Worker::GetChildren(std::vector<ChildPtr>& into) {
    std::lock_guard lk(childrensMutex);
    into.assign(children.begin(), children.end());
}

namespace {

// A flash event for the collector's ping queue; dropped when the queue is full. Name changes
// on a rename, under workerMutex, so it is read under that lock.
void flash(Worker& w, std::string_view event) {
    collector::PingEvent ev;
    ev.WorkerID = w.ID;
    ev.WorkerName = w.Settings()->Name;
    ev.Event = std::string(event);
    collector::Ping(std::move(ev));
}

} // namespace

void Worker::ChildStarts() {
    {
        std::lock_guard lk(infoMutex);
        ++Info.Running;
    }
    SetStatus(StatusRunning);
    flash(*this, "start");
}

void Worker::ChildEnds(bool failed) {
    bool none = false;
    {
        std::lock_guard lk(infoMutex);
        --Info.Running;
        if (failed) ++Info.Errors;
        none = Info.Running == 0;
    }
    if (none) SetStatus(StatusStopped);
    flash(*this, "stop");
}

namespace {

void countRestart(Worker& w, int32_t WorkerInfo::*counter, std::string_view event) {
    {
        std::lock_guard lk(w.infoMutex);
        ++(w.Info.*counter);
        w.Info.LastRestartAt = std::chrono::system_clock::now();
    }
    flash(w, event);
}

} // namespace

void Worker::ChildNormalRestart() {
    countRestart(*this, &WorkerInfo::NormalRestarts, "normal-restart");
}
void Worker::ChildErrorRestart() {
    countRestart(*this, &WorkerInfo::ErrorRestarts, "error-restart");
}
void Worker::ChildWatchRestart() {
    countRestart(*this, &WorkerInfo::WatchRestarts, "watch-restart");
}

void Worker::SyncInstances() {
    // Instances belongs to workerMutex; infoMutex is never held while another lock is taken.
    const int32_t n = Settings()->Instances;
    std::lock_guard lk(infoMutex);
    Info.TotalChildren = n;
}

std::string Worker::EffectiveUser() {
    const auto cfg = Settings();
    return EffectiveUserOf(cfg->User, cfg->Path);
}

ChildSnapshot Children::Snapshot() {
    ChildSnapshot s;
    Snapshot(s);
    return s;
}

void Children::Snapshot(ChildSnapshot& s) {
    {
        std::lock_guard lk(childrenMutex);
        s.ID = ID;
        s.PID = PID;
        s.Index = Index;
        s.Status = Status;
        s.StartTime = StartTime;
        s.CPU = CPU;
        s.RSS = RSS;
        s.NormalRestarts = NormalRestarts;
        s.ErrorRestarts = ErrorRestarts;
        s.WatchRestarts = WatchRestarts;
        s.Errors = Errors;
    }
    s.ActiveConns = activeConns.load();
    s.TotalConns = totalConns.load();
}

// ---- events ----

std::atomic<std::shared_ptr<const EventHookFn>>& eventHook =
    sync::Immortal<std::atomic<std::shared_ptr<const EventHookFn>>>();

void SetEventHook(EventHookFn fn) {
    eventHook.store(fn ? std::make_shared<const EventHookFn>(std::move(fn)) : nullptr);
}

void EmitWorkerLog(std::string_view event, std::string_view worker, int index, int pid,
                   std::string_view detail) {
    if (auto hook = eventHook.load()) (*hook)(event, worker, index, pid, detail);
}

std::string ChildExitDetail(int code, std::string_view signal, bool stopping, int errRestarts,
                            int64_t runtimeMs) {
    return "code=" + std::to_string(code) + " signal=" + text::Quote(signal) +
           " stopping=" + (stopping ? "true" : "false") +
           " err_restarts=" + std::to_string(errRestarts) +
           " runtime_ms=" + std::to_string(runtimeMs);
}

} // namespace kiv::workers
