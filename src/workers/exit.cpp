// The end of a child: the exit handler that reaps it and applies the restart policy, the
// restart timer, the stop with SIGTERM and the forced kill, and the signal helpers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "global/cli.hpp"
#include "global/durations.hpp"
#include "global/log.hpp"
#include "global/recover.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "workers/cgroup.hpp"
#include "workers/child_record.hpp"
#include "workers/frames.hpp"
#include "workers/front.hpp"
#include "workers/launch.hpp"

namespace kiv::workers {

namespace {

constexpr std::string_view kKiv = style::kKivTag;

std::string str(std::string_view a) {
    return std::string(a);
}

std::atomic<std::shared_ptr<const CrashHookFireFn>>& crashHookFire =
    sync::Immortal<std::atomic<std::shared_ptr<const CrashHookFireFn>>>();

} // namespace

// ---- timers ----

std::shared_ptr<ChildTimer> ChildTimer::After(std::chrono::milliseconds delay, std::string label,
                                              std::function<void()> body, runtime::Lane lane) {
    auto t = std::make_shared<ChildTimer>();
    auto run = [label, body = std::move(body)] { global::Recovered(label, body); };
    t->timer = runtime::Timer::After(std::max(delay, std::chrono::milliseconds(0)), std::move(run),
                                     lane, std::move(label));
    return t;
}

bool ChildTimer::Stop() {
    return timer->Cancel();
}

void ChildTimer::StopAndWait() {
    timer->CancelAndWait();
}

// ---- signals ----

std::string SignalDecoder(int sig) {
    switch (sig) {
    case 1:
        return "ç14-SIGHUPçR-(" + style::Value("1") + ")";
    case 2:
        return "ç202-SIGINTçR-(" + style::Value("2") + ")";
    case 4:
        return style::Bad("SIGILL") + "(" + style::Value("4") + ")";
    case 6:
        return style::Bad("SIGABRT") + "(" + style::Value("6") + ")";
    case 7:
        return style::Bad("SIGBUS") + "(" + style::Value("7") + ")";
    case 8:
        return style::Bad("SIGFPE") + "(" + style::Value("8") + ")";
    case 9:
        return "ç202-SIGKILLçR-(" + style::Value("9") + ")";
    case 11:
        return style::Bad("SIGSEGV") + "(" + style::Value("11") + ")";
    case 13:
        return "ç165-SIGPIPEçR-(" + style::Value("13") + ")";
    case 15:
        return "ç202-SIGTERMçR-(" + style::Value("15") + ")";
    case 30:
        return "ç165-SIGPWRçR-(" + style::Value("30") + ")";
    default:
        return "ç171-SIGNALçR-(" + style::Value(std::to_string(sig)) + ")";
    }
}

void signalProcess(const std::shared_ptr<ProcessHandle>& h, int sig, std::string_view killMode) {
    if (!h || !h->proc || h->pid() < 1) return;
    // The group signal only while the child still leads its own group; the process handle
    // refuses both sends once the child has been reaped, so a reused pid is never reached.
    if (killMode != "process" && ::getpgid(h->pid()) == h->pid()) {
        if (h->proc->SignalGroup(sig)) return;
    }
    (void)h->proc->Signal(sig);
}

void SetCrashHookFire(CrashHookFireFn fn) {
    crashHookFire.store(fn ? std::make_shared<const CrashHookFireFn>(std::move(fn)) : nullptr);
}

// ---- small child operations ----

bool Children::attached() {
    if (!Worker) return false;
    std::lock_guard lk(Worker->childrensMutex);
    const auto& list = Worker->children;
    return std::any_of(list.begin(), list.end(),
                       [&](const ChildPtr& c) { return c.get() == this; });
}

void Children::resetErrorStreak(int64_t runMs, int64_t graceMs) {
    if (graceMs >= 1 && runMs >= graceMs && ErrorRestarts >= 1) {
        Log(str(kKiv) + "Ran " + style::Value(std::to_string(runMs) + " ms") +
            " (≥ err_grace) — error restart streak reset");
        ErrorRestarts = 0;
    }
}

// ---- exit handler ----

namespace {

// The worker's settings the policy reads in one step after an exit.
struct ExitSettings {
    bool Stopping = false;
    bool RestartOnEnd = false;
    int32_t MaxRestarts = 0;
    int32_t RestartDelay = 0;
    int32_t DontRestartBefore = 0;
    bool RestartOnError = false;
    int32_t MaxErrorRestarts = 0;
    int32_t ErrorRestartDelay = 0;
    int32_t ErrorGracePeriod = 0;
    std::vector<int32_t> RestartOnExitCodes;
    std::shared_ptr<const CrashHookConfig> CrashHookCfg;
    std::string Name;
};

bool belowLimit(int32_t counter, int32_t limit) {
    return limit <= 0 || counter < limit;
}

// The empty leaf of a run that ended, kept (held, its directory in place) for a restart that
// follows at once: the launch then finds it ready instead of removing and making the same
// cgroup again. Released when dropped, unless a run of the child has taken it over, or a
// launch of the same instance by another child object (the worker stopped and started
// again) has prepared it since.
struct KeptLeaf {
    KeptLeaf(const ChildPtr& c, std::string p)
        : child(c), path(std::move(p)), claims(cgroupLeafClaims(path)) {}
    KeptLeaf(const KeptLeaf&) = delete;
    KeptLeaf& operator=(const KeptLeaf&) = delete;
    std::weak_ptr<Children> child;
    std::string path;
    uint64_t claims;
    ~KeptLeaf() {
        if (auto c = child.lock()) {
            std::lock_guard lk(c->childrenMutex);
            if (c->cgroupLeaf == path || c->launching) return;
        }
        releaseCgroupLeaf(path, claims);
    }
};

// Logs the restart line, marks the worker "restarting" and arms the restart timer. The caller
// holds the child's lock. The exit handling ends right after this, so a restart without delay
// runs next on the handler's thread, once the lock and the child's latch are released; it
// takes the kept leaf along.
void scheduleRestart(Children& c, const std::string& line, int delayMs,
                     std::shared_ptr<KeptLeaf>& kept) {
    c.Log(line);
    c.Worker->SetStatus(StatusRestarting);
    std::weak_ptr<Children> weak = c.weak_from_this();
    std::shared_ptr<KeptLeaf> leaf;
    if (delayMs <= 0) leaf = std::move(kept);
    // The leaf goes with the body, which drops it once it has run or is cancelled.
    c.restartTm = ChildTimer::After(
        std::chrono::milliseconds(delayMs), "child restart timer",
        [weak, leaf = std::move(leaf)] {
            if (auto self = weak.lock()) self->restartFromTimer();
        },
        runtime::Lane::BlockingNext);
}

// The restart decision table. The caller holds the child's lock.
void applyRestartPolicy(Children& c, const ExitSettings& s, int code, bool hasSignal, bool failed,
                        int64_t runMs, std::shared_ptr<KeptLeaf>& kept) {
    const std::string errLimit = str(kKiv) + "Not restarting (error limit " +
                                 style::Value(std::to_string(s.MaxErrorRestarts)) + " reached)";
    const int errDelay = std::max(s.ErrorRestartDelay, 500);
    if (!hasSignal && !s.RestartOnExitCodes.empty()) {
        const auto& list = s.RestartOnExitCodes;
        if (std::find(list.begin(), list.end(), code) == list.end()) {
            c.Log(str(kKiv) + "Not restarting (exit code " + style::Value(std::to_string(code)) +
                  " not in restart_on_exit_codes)");
            return;
        }
        c.resetErrorStreak(runMs, s.ErrorGracePeriod);
        if (!belowLimit(c.ErrorRestarts, s.MaxErrorRestarts)) return c.Log(errLimit);
        ++c.ErrorRestarts;
        c.Worker->ChildErrorRestart();
        return scheduleRestart(c,
                               str(kKiv) + "Exit-code restart ç196-#" +
                                   style::Value(std::to_string(c.ErrorRestarts)) + " (code " +
                                   std::to_string(code) + ") in ç11-" + std::to_string(errDelay) +
                                   " " + style::Dim("ms"),
                               errDelay, kept);
    }
    if (failed) {
        if (!s.RestartOnError) return;
        c.resetErrorStreak(runMs, s.ErrorGracePeriod);
        if (!belowLimit(c.ErrorRestarts, s.MaxErrorRestarts)) return c.Log(errLimit);
        ++c.ErrorRestarts;
        c.Worker->ChildErrorRestart();
        const int delay =
            s.ErrorGracePeriod > 0 && runMs >= s.ErrorGracePeriod ? s.RestartDelay : errDelay;
        return scheduleRestart(c,
                               str(kKiv) + "Error restart ç196-#" +
                                   style::Value(std::to_string(c.ErrorRestarts)) + " in ç11-" +
                                   std::to_string(delay) + " " + style::Dim("ms"),
                               delay, kept);
    }
    if (!s.RestartOnEnd) return;
    if (runMs < s.DontRestartBefore)
        return c.Log(str(kKiv) + "Not restarting (ran < " +
                     style::Value(std::to_string(s.DontRestartBefore) + " ms") + ")");
    if (!belowLimit(c.NormalRestarts, s.MaxRestarts))
        return c.Log(str(kKiv) + "Not restarting (normal limit " +
                     style::Value(std::to_string(s.MaxRestarts)) + " reached)");
    ++c.NormalRestarts;
    c.Worker->ChildNormalRestart();
    scheduleRestart(c,
                    str(kKiv) + "Normal restart ç244-#" +
                        style::Value(std::to_string(c.NormalRestarts)) + " in ç11-" +
                        std::to_string(s.RestartDelay) + " " + style::Dim("ms"),
                    s.RestartDelay, kept);
}

} // namespace

namespace {

using AfterReaders = std::function<void(std::function<void()>)>;

void endRun(const ChildPtr& c, const proc::ExitStatus& st, const AfterReaders& afterReaders,
            bool keepLeaf);
void finishExit(const ChildPtr& c, int code, const std::string& signal,
                std::shared_ptr<KeptLeaf> kept);

// In a catch block of the exit handling: logs the failure being handled.
void logExitPanic() {
    try {
        throw;
    } catch (const std::exception& e) {
        global::LogError(std::string("child exit handler panic: ") + e.what());
    } catch (...) {
        global::LogError("child exit handler panic: unknown failure");
    }
}

// One step of the exit handling: a failure is logged and counts the run's latch down, so
// that Stop cannot hang on it.
template <class F> void exitStep(const ChildPtr& c, F&& step) {
    try {
        step();
        return;
    } catch (...) {
        logExitPanic();
    }
    c->wait.Done();
}

} // namespace

void runExitHandler(const ChildPtr& c, const std::shared_ptr<ProcessHandle>& h,
                    const sync::EventPtr& done, const AfterReaders& afterReaders) {
    exitStep(c, [&] {
        const proc::ExitStatus st = h->proc->Wait();
        RecordChildEnded(h->pid(), h->recorded);
        // Taken out under stdinMu before the close, so no frame reaches the descriptor
        // number once something else reuses it.
        c->closeStdin();
        done->Close();
        h->EndReading();

        std::string leaf, killMode;
        int32_t forceAfter = 0, restartDelay = 0;
        {
            std::lock_guard lk(c->childrenMutex);
            leaf = c->cgroupLeaf;
        }
        if (c->Worker) {
            std::lock_guard lk(c->Worker->workerMutex);
            const auto cfg = c->Worker->Settings();
            killMode = cfg->KillMode;
            forceAfter = cfg->ForceKillAfter;
            restartDelay = cfg->RestartDelay;
        }
        // Only a leaf known to be empty is kept, and only where a restart would follow at once.
        const bool keepLeaf = killMode != "process" && restartDelay <= 0;
        auto rest = [c, st, afterReaders, keepLeaf] { endRun(c, st, afterReaders, keepLeaf); };
        if (leaf.empty() || killMode == "process" || !cgroupPopulated(leaf)) return rest();
        // In kill mode group the instance is everything in its leaf. What the child leaves
        // behind is ended as a stop would end it (SIGTERM, then the cgroup kill after
        // kill_timeout) before the exit counts: nothing outlives its instance, and the
        // restart policy then starts a clean one. A stop under way keeps its own timer.
        signalCgroup(leaf, SIGTERM);
        {
            std::lock_guard lk(c->childrenMutex);
            if (!c->forceKillTm)
                c->forceKillTm =
                    ChildTimer::After(std::chrono::milliseconds(std::max(forceAfter, 0)),
                                      "child leaf kill", [leaf] { cgroupKill(leaf); });
        }
        whenCgroupEmpty(leaf, std::move(rest), "child exit handler");
    });
}

namespace {

void endRun(const ChildPtr& c, const proc::ExitStatus& st, const AfterReaders& afterReaders,
            bool keepLeaf) {
    exitStep(c, [&] {
        std::shared_ptr<KeptLeaf> kept;
        if (keepLeaf) {
            std::string leaf;
            {
                std::lock_guard lk(c->childrenMutex);
                leaf = std::exchange(c->cgroupLeaf, std::string());
            }
            if (!leaf.empty()) kept = std::make_shared<KeptLeaf>(c, std::move(leaf));
        } else {
            releaseCgroupLeaf(*c);
        }
        std::shared_ptr<ChildTimer> fk;
        {
            std::lock_guard lk(c->childrenMutex);
            fk = std::exchange(c->forceKillTm, nullptr);
        }
        if (fk) fk->Stop();

        const int code = st.signal ? 0 : st.code;
        std::string signal = st.signal ? SignalDecoder(st.signal) : std::string();

        // The rest waits until both readers have stopped, without holding a thread while the
        // pipes drain; mostly they have already.
        afterReaders([c, code, signal = std::move(signal), kept = std::move(kept)]() mutable {
            finishExit(c, code, signal, std::move(kept));
        });
    });
}

void finishExit(const ChildPtr& c, int code, const std::string& signal,
                std::shared_ptr<KeptLeaf> kept) {
    // Every way out counts the run's latch down (Stop waits on it), after a kept leaf that no
    // restart took along is released; the lock below is released by its guard.
    struct Release {
        Children& c;
        std::shared_ptr<KeptLeaf>& kept;
        ~Release() {
            kept.reset();
            c.wait.Done();
        }
    } release{*c, kept};
    try {
        c->handoffPersistentSessions();
        c->closeAllSessions();
        IPCCleanupChild(c);

        std::unique_lock lk(c->childrenMutex);
        // A Stop that came after the process had ended armed a timer of its own; its body
        // takes no child lock, so it can be waited for here.
        if (auto late = std::exchange(c->forceKillTm, nullptr)) late->StopAndWait();

        Worker& w = *c->Worker;
        const bool failed = code != 0 || (!signal.empty() && !c->Stopping);
        w.ChildEnds(failed);
        const auto runTime = std::chrono::system_clock::now() - c->StartTime;
        c->Status = str(StatusStopped);
        const std::string rt = global::DurationToString(runTime);
        if (!signal.empty()) {
            c->Log(str(kKiv) + style::Bad("Child terminated by signal " + signal) +
                   ", runtime: " + rt);
        } else if (code != 0) {
            ++c->Errors;
            c->Log(str(kKiv) + "ç1-Child exited with code " + style::Value(std::to_string(code)) +
                   ", runtime: " + rt);
        } else {
            c->Log(str(kKiv) + style::Value("Child ended") + ", runtime: " + rt);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count();
        const int64_t runMs = ms <= 0 ? 0 : std::min<int64_t>(ms, INT32_MAX);

        int32_t grace = 0;
        bool hasCLI = false;
        {
            std::lock_guard wl(w.workerMutex);
            grace =
                settings::orFallback(w.Settings()->StartupGrace, settings::fallbacks::StartupGrace);
            hasCLI = w.CLI != nullptr;
        }
        if ((failed || !signal.empty()) && c->NormalRestarts == 0 && c->ErrorRestarts == 0 &&
            runMs < grace && hasCLI) {
            c->startupDiag.store(std::make_shared<const StartupDiag>(
                StartupDiag{code, signal, runMs, c->startupStderr}));
        }
        if (c->startupDone) c->startupDone->Close();

        ExitSettings s;
        {
            std::lock_guard wl(w.workerMutex);
            const auto cfg = w.Settings();
            s.Stopping = w.Stopping;
            s.RestartOnEnd = cfg->RestartOnEnd;
            s.MaxRestarts = cfg->MaxRestarts;
            s.RestartDelay = cfg->RestartDelay;
            s.DontRestartBefore = cfg->DontRestartBefore;
            s.RestartOnError = cfg->RestartOnError;
            s.MaxErrorRestarts = cfg->MaxErrorRestarts;
            s.ErrorRestartDelay = cfg->ErrorRestartDelay;
            s.ErrorGracePeriod = cfg->ErrorGracePeriod;
            s.RestartOnExitCodes = cfg->RestartOnExitCodes;
            s.CrashHookCfg = cfg->CrashHookCfg;
            s.Name = cfg->Name;
        }
        const bool stopping = s.Stopping || c->Stopping;
        EmitWorkerLog("child_exit", s.Name, c->Index, c->PID,
                      ChildExitDetail(code, signal, stopping, c->ErrorRestarts, runMs));
        if (stopping) return;
        if (s.CrashHookCfg && (failed || !signal.empty())) {
            if (auto fire = crashHookFire.load())
                (*fire)(c->Worker, c, code, signal,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(runTime));
        }
        applyRestartPolicy(*c, s, code, !signal.empty(), failed, runMs, kept);
    } catch (...) {
        logExitPanic();
    }
}

} // namespace

// ---- restart timer ----

void Children::restartFromTimer() {
    {
        std::lock_guard lk(childrenMutex);
        restartTm.reset();
        if (Stopping) return;
    }
    if (!Worker) return;
    {
        std::lock_guard lk(Worker->workerMutex);
        if (Worker->Stopping) return;
    }
    if (attached())
        start(true);
    else
        Log(str(kKiv) + "Not restarting (child no longer belongs to the worker)");
}

// ---- stop ----

void Children::Stop(sync::WaitGroup* wg) {
    struct MarkDone {
        sync::WaitGroup* wg;
        ~MarkDone() {
            if (wg) wg->Done();
        }
    } mark{wg};
    Log(str(kKiv) + "ç9-Child stoppingçR-");
    if (!Worker) return;
    int32_t forceAfter = 0;
    std::string killMode;
    {
        const auto cfg = Worker->Settings();
        forceAfter = cfg->ForceKillAfter;
        killMode = cfg->KillMode;
    }
    std::shared_ptr<ProcessHandle> h;
    std::string leaf;
    {
        std::unique_lock lk(childrenMutex);
        // A launch in progress records its run first, so the stop reaches the process.
        launchEnded.wait(lk, [this] { return !launching; });
        if (Status != StatusRunning) {
            if (auto t = std::exchange(restartTm, nullptr)) t->Stop();
            Stopping = true;
            return;
        }
        Stopping = true;
        h = cmd;
        leaf = cgroupLeaf;
        if (h) {
            // The body takes no child lock (the exit handler waits for it under that lock):
            // everything it needs is captured here.
            std::weak_ptr<workers::Worker> weakWorker = Worker;
            if (forceKillTm) forceKillTm->Stop();
            forceKillTm = ChildTimer::After(
                std::chrono::milliseconds(std::max(forceAfter, 0)), "child force kill",
                [weakWorker, h, killMode, leaf] {
                    if (auto w = weakWorker.lock()) {
                        std::shared_ptr<global::CLI> cli;
                        {
                            std::lock_guard wl(w->workerMutex);
                            cli = w->CLI;
                        }
                        if (cli) cli->Write("Child unresponsive, force killing\n", true);
                    }
                    signalProcess(h, SIGKILL, killMode);
                    cgroupKill(leaf);
                });
        }
    }
    // A child that has ended while its descendants still fill its leaf (kill mode group):
    // they get the SIGTERM instead.
    if (h && h->proc && h->proc->Reaped() && !leaf.empty() && killMode != "process")
        signalCgroup(leaf, SIGTERM);
    else
        signalProcess(h, SIGTERM, killMode);
    wait.Wait();
}

} // namespace kiv::workers
