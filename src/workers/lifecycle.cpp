// Lifecycle operations of a whole worker: start, stop, restart, reload, the watcher's restart,
// scaling and the rebuilds a configuration change asks for. Each runs under lifecycleMu, one
// at a time per worker. Starting, stopping and sleeping happen with no registry or worker
// lock held, except the child-creation loop, which holds workerMutex so that the children's
// launch tasks (which need it) begin only once every child exists.
#include <algorithm>
#include <chrono>

#include "global/cli.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/fanout.hpp"
#include "workers/front.hpp"
#include "workers/health.hpp"
#include "workers/registry.hpp"
#include "workers/stats.hpp"
#include "workers/statsd.hpp"
#include "workers/watcher.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void progress(const std::shared_ptr<global::CLI>& cli, std::string_view text) {
    if (cli) cli->Write(text, true);
}

// Carries the closing line of a start, stop or restart, written without the flag that progress
// passes. Both helpers accept a null cli and then write nothing.
void final(const std::shared_ptr<global::CLI>& cli, std::string_view text) {
    if (cli) cli->Write(text);
}

// A worker that is new, initialising, closing or stopped does not count as up, so a queued watcher
// restart or a server rebind leaves it down.
bool isUp(std::string_view st) {
    return st == StatusRunning || st == StatusRestarting;
}

// Stops every child of the list side by side and waits for all of them.
void stopInParallel(const std::vector<ChildPtr>& list) {
    // The lambda may hold the list by reference because the call returns only after every Stop has
    // finished.
    ForEachParallel(
        list.size(), [&](size_t i) { list[i]->Stop(); }, 0, "child task");
}

// How often a start that waits for a dependency says so.
constexpr auto kDependencyNotice = 500ms;

// What CLI points at between operations: a record that writes nowhere. Code that asks whether
// a start has a caller to wait for (the start-up grace) sees one, as it did while CLI kept
// the last command's record; only the lines go nowhere.
const std::shared_ptr<global::CLI>& detachedCLI() {
    // The pointer is allocated once and never freed, so threads still running at process exit
    // cannot meet a destroyed record.
    static const auto* c = new std::shared_ptr<global::CLI>(std::make_shared<global::CLI>());
    return *c;
}

// lifecycleMu for one operation, with CLI pointing at that operation's record meanwhile.
// False (nothing held) when the operation's client went away while it waited: no one is
// left to tell, and nothing of it has been done yet.
class Hold {
public:
    // The client check comes after lifecycleMu is obtained, because the wait for it may be long. A
    // null cli, as the watcher and the rebuilds pass, is never refused. On refusal held_ stays
    // false, so the destructor leaves CLI alone.
    Hold(Worker& w, const std::shared_ptr<global::CLI>& cli) : w_(w), life_(w.lifecycleMu) {
        if (cli && cli->Done && cli->Done->IsClosed()) {
            life_.unlock();
            return;
        }
        held_ = true;
        std::lock_guard lk(w_.workerMutex);
        w_.CLI = cli ? cli : detachedCLI();
    }
    // The body runs before life_ is destroyed, so CLI is put back while lifecycleMu is still held
    // and cannot overwrite the record of the next operation.
    ~Hold() {
        if (!held_) return;
        std::lock_guard lk(w_.workerMutex);
        w_.CLI = detachedCLI();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return held_; }

private:
    Worker& w_;
    std::unique_lock<std::mutex> life_;
    bool held_ = false;
};

} // namespace

void Worker::Start(const std::shared_ptr<global::CLI>& cli) {
    // An object declared in the condition lives until the end of the if statement, so the lock
    // covers the whole of startLocked and is released right after it.
    if (Hold h{*this, cli}) startLocked();
}

void Worker::Stop(const std::shared_ptr<global::CLI>& cli) {
    if (Hold h{*this, cli}) stopLocked();
}

void Worker::Restart(const std::shared_ptr<global::CLI>& cli) {
    if (Hold h{*this, cli}) restartLocked();
}

std::function<void()> Worker::StopFunc() {
    // Only a weak reference is captured: whoever keeps this function does not keep the worker
    // alive, and a call after the worker is gone does nothing.
    return [weak = weak_from_this()] {
        if (auto w = weak.lock()) w->Stop();
    };
}

// The caller holds workerMutex. The index counts from zero, while messages show it plus one. The
// loggers are opened here, before the child joins the list, while no other thread can reach them.
ChildPtr Worker::newChildLocked(int32_t index, const LogSettings& s) {
    auto c = std::make_shared<Children>();
    c->Worker = shared_from_this();
    c->Status = std::string(StatusNew);
    c->Index = index;
    c->ID = global::RandomHash();
    openChildLoggersAtStart(*c, s);
    return c;
}

// Makes the children [first, first+added) and launches them in parallel. The caller holds
// workerMutex through `wl`; it is released before the launches begin (they need it), so they
// begin only once every child exists.
void Worker::launchNewChildren(std::unique_lock<std::mutex>& wl, int32_t first, int32_t added,
                               const std::shared_ptr<global::CLI>& cli, bool readInstances) {
    std::vector<ChildPtr> made;
    {
        // Gone before the start-up waits, which it would otherwise outlast.
        const LogSettings s = logSettings();
        // With readInstances the limit is read from the settings on each pass and added is
        // ignored; otherwise the range is fixed. For example, first 2 and added 3 make the indexes
        // 2, 3 and 4, shown as #3 to #5.
        for (int32_t i = first; readInstances ? i < Settings()->Instances : i < first + added;
             ++i) {
            auto c = newChildLocked(i, s);
            {
                // childrensMutex is taken here inside workerMutex. Code that holds childrensMutex
                // must therefore not ask for workerMutex, or the two could deadlock.
                std::lock_guard cl(childrensMutex);
                children.push_back(c);
            }
            progress(cli, " - Starting child #" + std::to_string(i + 1) + "\n");
            made.push_back(std::move(c));
        }
    }
    wl.unlock();
    Children::StartAll(made, false);
}

// The caller holds lifecycleMu; workerMutex is taken here and let go around slow steps. Logs and
// the health listener are ready before the children launch; servers, watcher and health check
// follow once the launches are done. Name and CLI are copied because they are used after the lock
// is released.
void Worker::startLocked() {
    std::unique_lock wl(workerMutex);
    const std::string name = Settings()->Name;
    const auto cli = CLI;
    if (Status == StatusRunning || Status == StatusRestarting || Status == StatusClosing) {
        const std::string st = Status;
        wl.unlock();
        final(cli,
              style::Warn("Worker " + style::Worker(name) + " is already " + st + "\n") +
                  style::Hint("Use " + style::Cmd("kiv restart " + name) + " to restart it\n"));
        return;
    }
    progress(cli, style::Dim("●") + " Starting " + style::Worker(name) + "\n");
    EmitWorkerLog("worker_start", name, -1, 0,
                  "instances=" + std::to_string(Settings()->Instances));

    if (const auto cfg = Settings(); !cfg->DependsOn.empty()) {
        const auto deps = cfg->DependsOn;
        const int32_t budget =
            settings::orFallback(cfg->DependsTimeout, settings::fallbacks::DependsTimeout);
        // The wait may last the whole budget, so workerMutex is released to let others read this
        // worker meanwhile. lifecycleMu stays held, which keeps other lifecycle operations out.
        wl.unlock();
        // One deadline for all dependencies together. A registration or a status change
        // anywhere wakes the wait to look again; the waiting line repeats while it lasts.
        const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
        // The budget is shared, not given to each name: with 3000 ms, a first dependency that
        // takes 2000 leaves 1000 for the rest. After the deadline each remaining one is still
        // looked at once, and gets a warning if it is not running.
        for (const auto& dep : deps) {
            // The zero time point lies in the past, so the first pass that finds the dependency
            // not ready announces the wait at once.
            Clock::time_point nextNotice{};
            for (;;) {
                // Read before the status is looked at: a change that falls between the look and
                // the wait then differs from the seen value and is not slept through.
                const uint64_t seen = StateGeneration();
                auto d = FindByName(dep);
                if (d && d->GetStatus() == StatusRunning) break;
                const auto now = Clock::now();
                if (now >= deadline) {
                    progress(cli,
                             style::Warn("Dependency " + style::Worker(dep) + " not ready after " +
                                         std::to_string(budget) + "ms, starting anyway\n"));
                    break;
                }
                if (now >= nextNotice) {
                    progress(cli, style::Dim("⏳") + " Waiting for dependency " +
                                      style::Worker(dep) + "...\n");
                    nextNotice = now + kDependencyNotice;
                }
                WaitStateChange(seen, std::min(deadline, nextNotice));
            }
        }
        wl.lock();
    }

    if (!workerLogInst) openWorkerLoggerAtStart(logSettings());

    std::vector<ChildPtr> old;
    {
        std::lock_guard cl(childrensMutex);
        old.swap(children);
    }
    if (!old.empty()) {
        // closeChildLoggers takes logRotateMu, and closeWorkerLogger and RebuildLoggers take
        // workerMutex while they hold logRotateMu. Calling it with workerMutex held would reverse
        // that order and could deadlock.
        wl.unlock();
        closeChildLoggers(old);
        wl.lock();
    }

    // The event doubles as the mark that a sampler is running, so a second one is not started.
    // closeRunServicesLocked takes it out and closes it, after which the next start makes a new
    // one.
    if (!statsStop) {
        statsStop = std::make_shared<sync::Event>();
        startStats(weak_from_this(), statsStop);
    }

    // A port from an earlier run must not reach new children once the mode is no longer push.
    healthListener.reset();
    healthPort = 0;
    if (const auto cfg = Settings(); !cfg->HealthCheck.empty() && isPushHealth(cfg->HealthCheck)) {
        // The listener is opened before the launch so that its port is known by then. A failure is
        // only logged: the start goes on with healthPort 0.
        if (auto l = listenHealth(); l.ok()) {
            healthPort = l.value()->port;
            healthListener = l.value();
        } else {
            WriteWorkerLog(std::string(style::kKivTag) + "health server listen: " + l.error());
        }
    }

    launchNewChildren(wl, 0, 0, cli, true); // releases workerMutex

    {
        std::lock_guard lk(workerMutex);
        // If the launches left the status at its initial value, the worker counts as stopped. The
        // check further down then reports a failed start, since only a running status is a
        // success.
        if (Status == StatusNew || Status == StatusInit) Status = std::string(StatusStopped);
    }
    startServersLocked();
    RebuildIPCRegistry();
    startWatcher();
    startHealthCheck();

    std::string logFile, errFile;
    workers::Status st;
    {
        std::lock_guard lk(workerMutex);
        const auto cfg = Settings();
        st = Status;
        logFile = cfg->LogFile;
        errFile = cfg->ErrorLogFile;
    }
    if (st == StatusRunning) {
        final(cli, style::Ok("Worker " + style::Worker(name) + " started\n"));
        return;
    }
    std::string hint;
    if (!errFile.empty() && errFile != logFile)
        hint =
            style::Hint("Log: " + style::Dim(logFile) + ", errors: " + style::Dim(errFile) + "\n");
    else if (!logFile.empty())
        hint = style::Hint("Log: " + style::Dim(logFile) + " " +
                           style::Dim("(kiv log " + name + ")") + "\n");
    else
        hint = style::Hint(
            "No log file is configured for this worker — the stderr above is all there is\n");
    final(cli, style::Fail("Worker " + style::Worker(name) + " failed to start\n") + hint);
}

// Closes what a run leaves behind besides its children: listeners, watcher, sampler.
void Worker::closeRunServicesLocked() {
    // The suffix refers to lifecycleMu; workerMutex must be free, because it is taken below. The
    // pointers are swapped for null under the lock and closed outside it, so a repeated call finds
    // no watcher or sampler to close again.
    stopServersLocked();
    std::shared_ptr<workers::Watcher> wt;
    sync::EventPtr stats;
    {
        std::lock_guard lk(workerMutex);
        wt = std::exchange(watcher, nullptr);
        stats = std::exchange(statsStop, nullptr);
    }
    if (wt) wt->Close();
    if (stats) stats->Close();
}

// Kept apart from the other services because a stop ends the health monitor before draining, while
// the servers and the watcher stay until the drain is over.
void Worker::closeHealthMonitor() {
    sync::EventPtr hs;
    {
        std::lock_guard lk(workerMutex);
        hs = std::exchange(healthStop, nullptr);
    }
    if (hs) hs->Close();
}

void Worker::stopLocked() {
    std::unique_lock wl(workerMutex);
    Stopping = true;
    const int32_t drain = Settings()->DrainTimeout;
    const std::string name = Settings()->Name;
    const auto cli = CLI;
    if (Status == StatusStopped) {
        Stopping = false;
        wl.unlock();
        // A worker can be stopped and still have services: a start whose children failed sets this
        // status and then starts servers, watcher and health check. They are closed here although
        // there are no children to stop.
        closeRunServicesLocked();
        closeHealthMonitor();
        final(cli, style::Warn("Worker " + style::Worker(name) + " is already stopped\n"));
        return;
    }
    // From here on isUp is false for this worker. The status is set before the lock is released,
    // so the drain and the stops below run with it already visible.
    Status = std::string(StatusClosing);
    wl.unlock();
    EmitWorkerLog("worker_stop", name, -1, 0, "");
    closeHealthMonitor();

    if (drain > 0) {
        {
            std::lock_guard lk(workerMutex);
            Draining = true;
        }
        progress(cli,
                 style::Dim("⇣") + " Draining connections for " + style::Worker(name) + "...\n");
        // The traffic front counts connections without telling anyone: look every 100 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(drain);
        // Ends as soon as the children's connection counts add up to zero, or at the deadline,
        // whatever is still open. With a drain of 250 ms the looks come at about 0, 100 and 200
        // ms, and the last wait is cut to 50. A state change can wake it sooner.
        while (Clock::now() < deadline) {
            int64_t open = 0;
            {
                std::lock_guard cl(childrensMutex);
                for (const auto& c : children)
                    open += c->activeConns.load();
            }
            if (open == 0) break;
            WaitStateChange(StateGeneration(), std::min(deadline, Clock::now() + 100ms));
        }
        std::lock_guard lk(workerMutex);
        Draining = false;
    }

    closeRunServicesLocked();
    progress(cli, style::Dim("■") + " Stopping " + style::Worker(name) + "\n");

    // This copy keeps the children alive after the shared list is cleared. Their loggers can so be
    // closed last, when no process is left to write to them.
    const auto list = GetChildren();
    stopInParallel(list);
    {
        std::lock_guard cl(childrensMutex);
        children.clear();
    }
    {
        std::lock_guard lk(workerMutex);
        // Both fields change under one lock, so no reader sees a stopped worker that is still
        // marked as stopping.
        Stopping = false;
        Status = std::string(StatusStopped);
    }
    closeChildLoggers(list);
    closeWorkerLogger();
    RebuildIPCRegistry();
    final(cli, style::Ok("Worker " + style::Worker(name) + " stopped\n"));
}

// True when the child's process is up after a launch attempt.
namespace {
bool childCameUp(Children& c) {
    std::lock_guard lk(c.childrenMutex);
    return c.Status == StatusRunning && c.cmd != nullptr;
}
} // namespace

// Restarts the existing child objects one after another, so the others can go on serving
// meanwhile. No child is added or removed and the log files stay open; a changed instance count
// needs a scale or a full reload.
void Worker::restartLocked() {
    std::string name;
    int32_t delay = 0;
    workers::Status st;
    std::shared_ptr<global::CLI> cli;
    {
        std::lock_guard lk(workerMutex);
        const auto cfg = Settings();
        name = cfg->Name;
        delay = cfg->RollingDelay;
        st = Status;
        cli = CLI;
    }
    if (st == StatusStopped || st == StatusNew) {
        startLocked();
        return;
    }
    if (!isUp(st)) {
        final(cli, style::Warn("Worker " + style::Worker(name) + " is " + st + ", please wait\n"));
        return;
    }
    progress(cli, style::Dim("↺") + " Restarting " + style::Worker(name) + "\n");
    const auto list = GetChildren();
    std::vector<int32_t> failed;
    for (size_t i = 0; i < list.size(); ++i) {
        auto& c = *list[i];
        c.Stop();
        {
            // Reset between Stop and Start, so the new process begins with both counts at zero.
            // WatcherRestart leaves these two alone and raises WatchRestarts instead.
            std::lock_guard lk(c.childrenMutex);
            c.ErrorRestarts = 0;
            c.NormalRestarts = 0;
        }
        c.Start();
        if (!childCameUp(c)) failed.push_back(c.Index);
        // No pause follows the last child: three children with a delay of 2000 ms wait twice, 4
        // seconds in all.
        if (delay > 0 && i + 1 < list.size()) Pause(std::chrono::milliseconds(delay));
    }
    if (failed.empty()) {
        final(cli, style::Ok("Worker " + style::Worker(name) + " restarted\n"));
        return;
    }
    // A child that did not come back is a failure, not a restart.
    std::string which;
    // Indexes count from zero and are shown plus one, so 0 and 2 become "#1, #3".
    for (auto idx : failed)
        which += (which.empty() ? "#" : ", #") + std::to_string(idx + 1);
    const std::string logFile = Settings()->LogFile;
    std::string hint = logFile.empty()
                           ? style::Hint("Run " + style::Cmd("kiv info " + name) + " for details\n")
                           : style::Hint("Log: " + style::Dim(logFile) + " " +
                                         style::Dim("(kiv log " + name + ")") + "\n");
    final(cli, style::Fail("Worker " + style::Worker(name) + " restart failed: child " + which +
                           " did not come back\n") +
                   hint);
}

void Worker::Reload(bool full, const std::shared_ptr<global::CLI>& cli) {
    // One hold spans the stop and the start, so no other operation can slip in between. The public
    // Start and Stop must not be called from here: they would lock lifecycleMu again, and a
    // std::mutex is not recursive.
    Hold h{*this, cli};
    if (!h) return;
    workers::Status st;
    std::string name;
    {
        std::lock_guard lk(workerMutex);
        st = Status;
        name = Settings()->Name;
    }
    progress(cli, style::Dim("↺") + " Reloading " + style::Worker(name) + "\n");
    if (st == StatusStopped) {
        startLocked();
    } else if (full) {
        stopLocked();
        startLocked();
    } else {
        restartLocked();
    }
}

void Worker::WatcherRestart() {
    int32_t expected = 0;
    // Only the caller that turns 0 into 1 goes on to queue for lifecycleMu. Later changes return
    // at once, as the queued restart will pick them up.
    if (!watcherPending.compare_exchange_strong(expected, 1)) {
        WriteWorkerLog(std::string(style::kWatcherTag) +
                       "File change coalesced into already-queued restart");
        return;
    }
    Hold h{*this, nullptr};
    // Cleared before the restart, not after it: a file changed while the children are being
    // restarted may have been read already, so it must be able to queue one more restart.
    watcherPending.store(0);
    workers::Status st;
    std::string name;
    int32_t delay = 0;
    {
        std::lock_guard lk(workerMutex);
        const auto cfg = Settings();
        st = Status;
        name = cfg->Name;
        delay = cfg->RollingDelay;
    }
    // The worker may have been stopped while this call waited for the lock; a file change must not
    // bring it back up.
    if (!isUp(st)) return;
    if (delay < 1)
        WriteWorkerLog(std::string(style::kWatcherTag) + "File change → restarting " +
                       style::Worker(name));
    else
        WriteWorkerLog(std::string(style::kWatcherTag) + "File change → rolling restart " +
                       style::Worker(name) + " (" + style::Value(std::to_string(delay) + "ms") +
                       " between instances)");
    const auto list = GetChildren();
    ChildWatchRestart();
    for (size_t i = 0; i < list.size(); ++i) {
        auto& c = *list[i];
        {
            std::lock_guard lk(c.childrenMutex);
            ++c.WatchRestarts;
        }
        c.Stop();
        c.Start();
        if (delay > 0 && i + 1 < list.size()) Pause(std::chrono::milliseconds(delay));
    }
}

void Worker::ScaleInstances(int32_t count, const std::shared_ptr<global::CLI>& cli) {
    Hold h{*this, cli};
    if (!h) return;
    size_t n = 0;
    {
        std::lock_guard cl(childrensMutex);
        n = children.size();
    }
    if (count < 0) count = 0;
    // The difference is taken from the children that exist, not from the configured number. With 2
    // children, a count of 5 grows by 3 from index 2; with 5 children, a count of 3 shrinks by 2.
    // An equal count touches no child.
    if (n < static_cast<size_t>(count))
        growInstances(static_cast<int32_t>(n), count - static_cast<int32_t>(n));
    else if (static_cast<size_t>(count) < n)
        shrinkInstances(static_cast<int32_t>(n) - count);
    SyncInstances();
}

void Worker::growInstances(int32_t first, int32_t added) {
    std::unique_lock wl(workerMutex);
    const auto cli = CLI;
    launchNewChildren(wl, first, added, cli, false);
}

void Worker::shrinkInstances(int32_t removed) {
    std::vector<ChildPtr> taken;
    {
        std::lock_guard cl(childrensMutex);
        // Clamped to what exists, so neither a negative nor a too large number can run past the
        // list. The children go from the end: removing 2 of 5 takes indexes 3 and 4, and the next
        // growth can again begin at the list's size.
        const size_t k =
            std::min<size_t>(static_cast<size_t>(std::max(removed, 0)), children.size());
        taken.assign(children.end() - static_cast<std::ptrdiff_t>(k), children.end());
        children.resize(children.size() - k);
    }
    // The children are already off the list, so childrensMutex is free during the stops, and their
    // loggers close only once they have ended.
    stopInParallel(taken);
    closeChildLoggers(taken);
}

void Worker::RebindServers() {
    Hold h{*this, nullptr};
    stopServersLocked();
    // The old servers are closed in either case; new ones open only for a worker that is up.
    // Otherwise the next start opens them.
    if (isUp(GetStatus())) startServersLocked();
}

void Worker::RebuildStatsd() {
    Hold h{*this, nullptr};
    std::shared_ptr<StatsdSender> old;
    std::shared_ptr<const StatsdConfig> cfg;
    {
        std::lock_guard lk(workerMutex);
        // The old sender leaves the member under the lock but is stopped outside it, and before
        // the new one starts. Without a configuration the member simply stays null.
        old = std::exchange(statsd, nullptr);
        cfg = Settings()->StatsdCfg;
    }
    if (old) old->stop();
    if (!cfg) return;
    if (auto s = newStatsdSender(cfg, shared_from_this())) {
        {
            std::lock_guard lk(workerMutex);
            statsd = s;
        }
        s->start();
    }
}

void Worker::RebuildVanguard() {
    Hold h{*this, nullptr};
    // The member is swapped atomically, so workerMutex is not needed. Until the new state is
    // stored, readers find null, and it stays null when there is no configuration.
    if (auto old = vanguard.exchange(nullptr)) closeVanguardState(*old);
    const std::shared_ptr<const VanguardConfig> cfg = Settings()->VanguardCfg;
    if (!cfg) return;
    // The callback holds the worker weakly, because the worker owns this state and a strong
    // reference would keep both alive for good. Once the worker is gone, the text goes to the
    // process log.
    vanguard.store(newVanguardState(cfg, [weak = weak_from_this()](std::string_view text) {
        if (auto w = weak.lock())
            w->WriteWorkerLog(text);
        else
            global::Log(std::string(text));
    }));
}

void Worker::ReopenWatcher(const std::shared_ptr<global::CLI>& cli) {
    Hold h{*this, cli};
    if (!h) return;
    std::shared_ptr<workers::Watcher> old;
    {
        std::lock_guard lk(workerMutex);
        // The member must be emptied first: startWatcher returns without doing anything while a
        // watcher is set.
        old = std::exchange(watcher, nullptr);
    }
    if (old) old->Close();
    startWatcher();
}

void Worker::startWatcher() {
    WatcherParams p;
    std::string watch;
    {
        std::lock_guard lk(workerMutex);
        const auto snap = Settings();
        // Nothing to do without patterns or with a watcher in place, which makes a repeated call
        // harmless. The caller must not hold workerMutex.
        if (snap->Watch.empty() || watcher) return;
        watch = snap->Watch;
        p.BaseDir = snap->Path;
        p.Include = parseWatchPatterns(snap->Watch);
        p.Ignore = parseWatchPatterns(snap->WatchIgnore);
        p.Debounce = snap->WatchDelay;
    }
    p.Worker = weak_from_this();
    p.Restart = [weak = weak_from_this()] {
        if (auto w = weak.lock()) w->WatcherRestart();
    };
    // Copied because p is moved into the watcher before the last log line needs the directory.
    const std::string base = p.BaseDir;
    // Patterns are names under the worker's directory: an absolute one can never match.
    std::shared_ptr<global::CLI> cli;
    {
        std::lock_guard lk(workerMutex);
        cli = CLI;
    }
    // Such a pattern is only reported, not dropped. Items are trimmed first, so in "src, /srv/app"
    // the second one is recognised despite its leading space.
    for (const auto& item : text::Split(watch, ","))
        if (const auto pat = text::TrimSpace(item); pat.starts_with("/")) {
            const std::string warning =
                style::Warn("watch pattern " + style::Value(pat) +
                            " is an absolute path — patterns are names under the worker's "
                            "directory, so it never matches\n");
            WriteWorkerLog(warning.substr(0, warning.size() - 1));
            if (cli) cli->Write(warning, true);
        }
    auto wt = NewWatcher(std::move(p));
    if (!wt) return;
    {
        std::lock_guard lk(workerMutex);
        watcher = wt;
    }
    WriteWorkerLog(std::string(style::kWatcherTag) + "Watching " + style::Path(base) + " → " +
                   style::Value(watch));
}

} // namespace kiv::workers
