// A worker is one managed program: its settings, its running instances (children), its
// loggers, listeners, watcher and counters. This header declares both records member by
// member, the status values, the counter and display records and the operations on them that
// the rest of the system calls.
//
// Locks of a worker and their order: a lock may be held while taking one to its right, never
// the other way. These are all the pairs taken nested:
//   lifecycleMu -> registryMutex -> workerMutex -> childrensMutex
//   lifecycleMu -> serversMu, logRotateMu, a child's childrenMutex, infoMutex
//     (lifecycleMu is a worker's outermost lock: a start, stop or restart launches and stops
//     the children under it, with every lock a launch or a stop takes)
//   registryMutex -> childrensMutex, infoMutex
//   confWatchSyncMu -> registryMutex, workerMutex
//   logRotateMu -> workerMutex
//   rrMu -> a child's childrenMutex
//   a child's childrenMutex -> its worker's workerMutex, infoMutex and crashHookMu, and its own
//     sessionsMu and stdinMu
//   a session's sessMu -> its child's sessionsMu and stdinMu
// serversMu, infoMutex, crashHookMu, sessionsMu, stdinMu, meshOutboxMu, dedupeMu,
// pendingSessionsMu, rotationArmedMu and logFamilyMu are leaves: no other lock of a worker is taken
// while one of them is held. Locks of other modules taken under these (loggers, queues, the
// state-change signal) take no worker lock. Every member guarded by a lock is read and written only
// under that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "global/cli.hpp"
#include "logger/logger.hpp"
#include "sync/event.hpp"
#include "sync/wait_group.hpp"
#include "text/result.hpp"
#include "workers/logfn.hpp"
#include "workers/types.hpp"
#include "workers/worker_settings.hpp"

namespace boost::json {
class object;
}

namespace kiv::workers {

using Time = std::chrono::system_clock::time_point;

// Worker states: "new", "init", "running", "restarting", "closing", "stopped".
// Child states: "new", "running", "stopped".
using Status = std::string;
inline constexpr std::string_view StatusNew = "new";
inline constexpr std::string_view StatusInit = "init";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusRestarting = "restarting";
inline constexpr std::string_view StatusClosing = "closing";
inline constexpr std::string_view StatusStopped = "stopped";

// A worker's counters, guarded by its infoMutex.
struct WorkerInfo {
    int32_t TotalChildren = 0; // configured number of children
    int32_t Running = 0;       // children currently running
    int32_t Errors = 0;        // failed exits
    int32_t NormalRestarts = 0;
    int32_t ErrorRestarts = 0;
    int32_t WatchRestarts = 0; // one per file-change restart of the whole worker
    Time LastRestartAt{};
    double CPU = 0;  // sum over the children, percent of one core
    int64_t RSS = 0; // sum, bytes
    int64_t ActiveConns = 0;
    int64_t TotalConns = 0;
};

// A display copy of one child.
struct ChildSnapshot {
    std::string ID;
    int32_t PID = 0;
    int32_t Index = 0;
    workers::Status Status;
    Time StartTime{};
    double CPU = 0;
    int64_t RSS = 0;
    int64_t ActiveConns = 0;
    int64_t TotalConns = 0;
    int32_t NormalRestarts = 0;
    int32_t ErrorRestarts = 0;
    int32_t WatchRestarts = 0;
    int32_t Errors = 0;
};

class Worker;
struct PrewarmedUser; // launch.hpp

// One instance of a worker. Members in declaration order. Worker, ID and Index are fixed
// when the child is made; the other state members are guarded by childrenMutex.
class Children : public std::enable_shared_from_this<Children> {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children();

    // The owning worker. The worker holds its children, so this reference is a cycle that
    // lasts while the child is in the worker's list; stop, shrink and the next start take
    // children out of it.
    std::shared_ptr<workers::Worker> Worker;
    std::string ID;           // fresh RandomHash for every child object
    workers::Status Status;   // "new", "running", "stopped"; under childrenMutex
    int32_t Index = 0;        // 0-based; users see "#" Index+1
    std::mutex childrenMutex; // guards the child's state members
    LogSlot Log;              // stdout lines (read without a lock; swapped atomically)
    LogSlot ErrorLog;         // stderr lines
    // Behind Log and ErrorLog; under the worker's logRotateMu once the child is in the
    // worker's list (the start sets them before that).
    std::shared_ptr<logger::Logger> logInst;
    std::shared_ptr<logger::Logger> errLogInst;
    Time StartTime{};   // start of the current or last run
    int32_t Errors = 0; // failed exits of this child
    int32_t NormalRestarts = 0;
    int32_t ErrorRestarts = 0;
    int32_t WatchRestarts = 0;
    bool Stopping = false;
    int32_t PID = 0;
    // The uid the current or last run was started as (the daemon's own when the daemon is not
    // root); -1 before the first. Messaging keeps the children of different users apart by it.
    int64_t RunUID = -1;
    std::shared_ptr<ChildTimer> forceKillTm; // may be absent
    std::shared_ptr<ChildTimer> restartTm;   // may be absent
    std::shared_ptr<ProcessHandle> cmd;      // the running process, may be absent
    sync::WaitGroup wait; // counted down when the exit handling of the current run has finished
    double CPU = 0;       // percent of one core, last sample
    int64_t RSS = 0;      // resident bytes, last sample
    uint64_t prevCPUTicks = 0;
    Time prevSampleTime{};
    int64_t prevIORead = 0;
    int64_t prevIOWrite = 0;
    std::atomic<int64_t> activeConns{0}; // counted by the traffic front
    std::atomic<int64_t> totalConns{0};
    std::shared_ptr<StdinWriter> stdinPipe; // may be absent
    std::mutex stdinMu;                     // held for a whole frame written to stdin
    std::string stdinTail;                  // unwritten rest of a stalled frame; under stdinMu
    // Since when the bytes waiting for the pipe (the tail, or the frame being written) have
    // made no progress. Every writer, the I/O lane's drain included, gives up on the child at
    // this plus the stall limit: one deadline for all of them. Under stdinMu.
    std::chrono::steady_clock::time_point stdinQuietSince{};
    Time stdinStallLogAt{}; // under stdinMu
    std::atomic<int32_t> stdinStalled{0};
    std::atomic<int32_t> framePanics{0};
    std::string cgroupLeaf;
    // Traffic front; under meshOutboxMu. A list, since an empty one holds no memory and
    // most children never receive a frame.
    std::list<std::shared_ptr<MeshFrame>> meshOutbox;
    std::mutex meshOutboxMu;
    std::atomic<int64_t> meshOutboxBytes{0};
    std::unordered_map<std::string, std::shared_ptr<kivSession>> sessions; // under sessionsMu
    std::mutex sessionsMu;
    std::string startupStderr;  // start-up capture
    sync::EventPtr startupDone; // closed when the start-up capture ends
    std::atomic<std::shared_ptr<const StartupDiag>> startupDiag;
    // Set while a launch prepares and starts the process without holding childrenMutex; a
    // second launch and a stop wait on launchEnded until the run is recorded. Reports read
    // the child meanwhile.
    bool launching = false;
    std::condition_variable launchEnded;

    // Copies the display fields under childrenMutex, then the connection counters. The second
    // form copies into `s`, reusing the room its strings have.
    ChildSnapshot Snapshot();
    void Snapshot(ChildSnapshot& s);

    // ---- launch, exit and stop (launch.cpp, exit.cpp) ----
    // Launches the child (start(false)), then marks wg done when one is given. Failures are
    // reported through startFailure.
    void Start(sync::WaitGroup* wg = nullptr);
    // The launch, then its start-up wait; from the restart timer it does nothing once a stop
    // has come.
    void start(bool fromTimer);
    // start of every child of `list` side by side: the launches, then the start-up waits,
    // which run out together.
    static void StartAll(const std::vector<std::shared_ptr<Children>>& list, bool fromTimer);
    // What a launch leaves its command to wait out: the start-up grace, which ends at `until`
    // or when the child exits before. The launch's own state is gone by then.
    struct StartupWait {
        sync::EventPtr ended;
        std::chrono::steady_clock::time_point until;
    };
    // The launch after its preparation, on the thread that spawns; it sets `pending` when the
    // start has a wait (a command waits on the first run).
    void launchHere(bool fromTimer, const PrewarmedUser* warmed, StartupWait& pending);
    // Waits out a start-up and reports an early exit to the command.
    void awaitStartup(const StartupWait& pending);
    // The error-log line and, for a waiting command, the error and hint lines.
    void startFailure(std::string_view message, std::string_view hint);
    // The early-crash report to the waiting command: stderr block and diagnostic hints.
    void surfaceStartupStderr(int exitCode, std::string_view signal, int64_t durMs,
                              std::string_view stderrText);
    // A root daemon runs the worker user's login script ahead of the child's lock; it gives
    // the user it resolved for that (nothing when the daemon is not root), so the launch
    // need not resolve it again.
    std::unique_ptr<PrewarmedUser> prewarmLoginEnv();
    // SIGTERM, the forced kill after kill_timeout, and a wait for the exit handler; a child
    // waiting for its restart is only kept from restarting. Marks wg done on return.
    void Stop(sync::WaitGroup* wg = nullptr);
    void restartFromTimer();
    // Still in its worker's children list.
    bool attached();
    // The err_grace rule; the caller holds childrenMutex.
    void resetErrorStreak(int64_t runMs, int64_t graceMs);

    // ---- connector frames and sessions (frames.cpp) ----
    // Writes one frame (header, data) to the child's stdin; see frames.cpp for the errors.
    Result<void> stdinWrite(const boost::json::object& header, std::string_view data);
    // stdinWrite of a frame already encoded (EncodeFrame).
    Result<void> stdinWriteFrame(std::string_view frame);
    // For the I/O lane, which must not wait: writes one encoded frame as far as the pipe takes
    // it now. Written: all of it. Queued: the rest waits in stdinTail and goes out as the pipe
    // takes it; `settled` then runs once on the I/O lane, with no error once the tail is
    // empty, or with the error when the pipe failed or the child stalled meanwhile. Busy:
    // another writer holds stdinMu (or the pipe takes no deadlines); nothing was written and
    // the caller writes with stdinWriteFrame where waiting is allowed. A stalled child whose
    // tail is still there refuses the frame ("child not reading stdin"), unless
    // `behindStall`: then it waits behind the tail, for the small end-of-session events a
    // child must get once it reads again. A frame that would have to wait behind more than
    // `tailLimit` bytes of earlier frames is Busy.
    enum class StdinTry { Written, Queued, Busy };
    Result<StdinTry> stdinTryWrite(std::string_view frame,
                                   std::function<void(Result<void>)> settled = {},
                                   bool behindStall = false, size_t tailLimit = SIZE_MAX);
    // The same for a frame in two pieces (its encoded head and its data), written together.
    Result<StdinTry> stdinTryWrite(std::string_view head, std::string_view body,
                                   std::function<void(Result<void>)> settled,
                                   bool behindStall = false, size_t tailLimit = SIZE_MAX);
    // stdinTryWrite of a frame whose data ends in another pipe (see PipedData): Busy, with
    // nothing written or read, unless the pipe is free and nothing waits for it; the data
    // still in `rest` then moves pipe to pipe as far as this pipe takes it, and what it does
    // not take is read and queued as the rest of any frame is.
    Result<StdinTry> stdinTrySplice(std::string_view head, std::string_view have, PipedData& rest);
    // Consumes what it can of the accumulated stdout bytes: logs text, dispatches complete
    // frames; returns how many leading bytes were consumed (the rest waits for more).
    size_t processStdoutBuf(std::string_view buffer);
    // Told by the stdout reader how it ended (reason empty at end of file).
    void stdoutReaderExited(const sync::EventPtr& done, int pid, std::string reason);
    void closeAllSessions();
    void handoffPersistentSessions();
    void claimPendingSessions();
    // The exit handler's close of the stdin pipe: under stdinMu the pipe is taken out and
    // closed, so no later frame can reach its descriptor number once it is reused.
    void closeStdin();
    // True while the child counts as not reading its stdin; the traffic front then routes no
    // new clients here.
    bool stdinIsStalled() const { return stdinStalled.load() != 0; }
    // The write of one encoded frame; the caller holds stdinMu.
    Result<void> stdinWriteLocked(std::string_view frame);
    // Writes `bytes` in attempts bounded by deadlines; gives up once `limit` has passed since
    // `since`, which each write that makes progress moves on. Returns the unwritten rest (a
    // part of `bytes`) and the error.
    std::pair<std::string_view, Result<void>>
    writeWithDeadline(StdinWriter& pipe, std::string_view bytes, std::chrono::milliseconds limit,
                      std::chrono::steady_clock::time_point& since);
    // Logs the stall (at most every stallLogEvery) and marks the child stalled; on that change
    // the blocking lane retries the tail unless `retryTail` is false (the caller drains it).
    void noteStdinStall(size_t pending, std::chrono::milliseconds limit, bool retryTail = true);
    void stdinDrained();
    void stdinDrainWatch();
    void flushLogLines(std::string_view bytes);
    // The header may be moved from. With `onLoop` the caller is the I/O lane, where nothing
    // may wait: a frame that asks for something that may wait is left untouched (false), for
    // the caller to hand to the blocking lane.
    bool dispatchFrame(boost::json::object& header, std::string_view data, bool onLoop = false);
    bool processCommand(boost::json::object& header, std::string_view data, bool onLoop);
    bool sessionCommand(boost::json::object& header, std::string_view data, bool onLoop);
};

using ChildPtr = std::shared_ptr<Children>;

// The settings the logger code reads together, from one version of them.
struct LogSettings {
    std::string Name;
    std::string User; // with Path: whose credentials open the files
    std::string Path;
    std::string LogFile;
    std::string ErrorLogFile;
    std::string SyslogURL;
    std::string SyslogTag; // the worker's name when its own tag is empty
    std::string LogTimeFormat;
    bool StripAnsi = false;
    std::string Prefix;
    int64_t LogMaxSize = 0;
    int32_t LogMaxFiles = 0;
    int32_t OwnerUID = -1; // who made or last changed the settings: whose rights root lends
};

// A worker's settings, one version of them. Members in declaration order; each member is a
// setting of the settings table (worker_settings.def) unless its comment says otherwise.
struct WorkerSettings {
    std::string Name; // every lookup by name compares it exactly
    std::string Prefix;
    std::string Path;
    std::string User;
    std::vector<std::string> Args;
    std::vector<std::string> Env; // "KEY=VALUE"
    int32_t Instances = 0;
    std::string Exec;
    std::string LogFile;
    std::string ErrorLogFile;
    std::string LogTimeFormat;
    int64_t LogMaxSize = 0;  // 0 = never rotate
    int32_t LogMaxFiles = 0; // 0 means 5
    bool RestartOnEnd = false;
    int32_t MaxRestarts = 0;
    int32_t DontRestartBefore = 1000; // ms; set by no option
    int32_t RestartDelay = 0;
    bool RestartOnError = false;
    int32_t MaxErrorRestarts = 0;
    int32_t ErrorRestartDelay = 0;
    int32_t ErrorGracePeriod = 0;
    int32_t StartupGrace = 0;
    bool AugurFullScan = false;
    std::vector<int32_t> RestartOnExitCodes;
    int32_t ForceKillAfter = 0;
    std::string KillMode; // "group" or "process"
    std::vector<std::string> DependsOn;
    int32_t DependsTimeout = 0; // 0 or less means 30000
    int32_t DrainTimeout = 0;   // 0 or less: no draining
    bool Rolling = false;
    int32_t RollingDelay = 0;
    std::string Watch;
    std::string WatchIgnore;
    int32_t WatchDelay = 0;
    std::string EnvIndex;
    std::string EnvFile;
    int32_t StatsInterval = 0;
    std::vector<std::string> ServerURLs;
    bool LowercaseHdrs = false;
    bool TrustProxy = false;
    std::string RealIPHeader;
    std::vector<std::string> TrustedProxies;
    int32_t KeepAlive = 0;
    int32_t DeadTimeout = 0;
    int32_t PingInterval = 0;
    int32_t PingTimeout = 0;
    int32_t PingMiss = 0;
    int32_t MicroDedupe = 0;
    bool MicroDedupeLog = false;
    int32_t MicroDedupeMax = 0;
    bool TLS = false;
    std::string TLSCert;
    std::string TLSKey;
    std::string TLSCa;
    int64_t MaxConns = 0;
    std::string Listen;
    int32_t IPCTimeout = 0;
    std::string KIVNetwork;
    bool SessionPersist = false;
    int32_t SessionWait = 0;
    std::shared_ptr<const VanguardConfig> VanguardCfg; // may be absent
    std::string TraceHeader;
    int64_t MemoryLimit = 0; // bytes; 0 = none
    std::string HealthCheck;
    int32_t HealthCheckInterval = 0;
    int32_t HealthCheckTimeout = 0;
    int32_t HealthCheckThreshold = 0;
    bool StripAnsi = false;
    std::string SyslogURL;
    std::string SyslogTag;
    std::shared_ptr<const StatsdConfig> StatsdCfg;       // may be absent
    std::shared_ptr<const DashConfig> Dashboard;         // may be absent
    std::shared_ptr<const CrashHookConfig> CrashHookCfg; // may be absent
    std::string ConfFile; // file whose block declared the worker; empty for `run`
    // The uid of the caller that created the worker or last changed its settings (-1: not
    // known); a root daemon binds privileged ports, and works on log files in directories
    // only root can write, only for workers whose owner is root.
    int32_t OwnerUID = -1;
    bool WatchConf = false;

    bool operator==(const WorkerSettings&) const = default;
};
using SettingsPtr = std::shared_ptr<const WorkerSettings>;

// A sub-setting shared by snapshots, made writable for an edit: a copy of it (or a new one)
// is put in its place and returned, so no published snapshot's object ever changes. One the
// edit already copied is owned by nothing else and is changed in place: a block of many
// firewall options then copies the record once, not once per option. (Every record here is
// made by make_shared<T>, never as a const object, so writing through it is sound.)
template <class T> T& Writable(std::shared_ptr<const T>& p) {
    if (p && p.use_count() == 1) return const_cast<T&>(*p);
    auto copy = p ? std::make_shared<T>(*p) : std::make_shared<T>();
    T& ref = *copy;
    p = std::move(copy);
    return ref;
}

// An edit of a worker's settings (Worker::Edit): a copy to change through ->, put in place of
// the snapshot when the edit ends, unless Cancel was called.
class SettingsEdit {
public:
    SettingsEdit(Worker& w, std::unique_lock<std::mutex> lock);
    SettingsEdit(SettingsEdit&&) = default;
    SettingsEdit& operator=(SettingsEdit&&) = delete;
    ~SettingsEdit();
    WorkerSettings* operator->() { return next_.get(); }
    WorkerSettings& operator*() { return *next_; }
    // Ends the edit now (the destructor then does nothing).
    void Commit();
    void Cancel() { next_.reset(); }

private:
    Worker* w_;
    std::unique_lock<std::mutex> lock_; // not owned by EditLocked
    std::shared_ptr<WorkerSettings> next_;
};

// One managed program. Built only by StartWorker; lives in workerRegistry. Members in
// declaration order; the settings are a snapshot (Settings), the other members say what
// guards them.
class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // The settings: an immutable snapshot, read without a lock; a change copies it, changes
    // the copy and puts the copy in its place under workerMutex (Edit), so a reader sees
    // every setting of one version.
    SettingsPtr Settings() const { return settings.load(std::memory_order_acquire); }
    // A copy of the settings to change, put in place of the snapshot when the edit ends
    // (goes out of scope). Edit takes workerMutex for its whole life; EditLocked is for a
    // caller that holds it.
    SettingsEdit Edit();
    SettingsEdit EditLocked();
    // Puts `next` in place of the snapshot; the caller holds workerMutex.
    void ReplaceSettingsLocked(SettingsPtr next) {
        settings.store(std::move(next), std::memory_order_release);
        settingsVersion.fetch_add(1, std::memory_order_release);
    }
    // Counts the snapshots put in place. Read before Settings(), an unchanged count means the
    // snapshot is still the one read then: a reader that looks every second need not load it.
    uint64_t SettingsVersion() const { return settingsVersion.load(std::memory_order_acquire); }

    std::string ID; // RandomHash, fixed for the worker's life
    // Apart from `settings`, whose line every Settings() writes.
    std::atomic<uint64_t> settingsVersion{0};
    std::vector<ChildPtr> children; // creation order; under childrensMutex
    std::mutex childrensMutex;
    std::mutex
        workerMutex; // settings changes, Status, CLI, Stopping, Draining, healthStop, workerLog
    // Where the lifecycle operation in progress reports: set by the operation when it has taken
    // lifecycleMu and put back to a record that writes nowhere when it ends, so that nothing
    // one command started reaches the client of another. Absent until the first operation.
    std::shared_ptr<global::CLI> CLI;
    workers::Status Status;
    std::vector<ServerConfig> Servers;                    // filled by startServersLocked
    std::atomic<std::shared_ptr<VanguardState>> vanguard; // live firewall state, may be absent
    std::shared_ptr<StatsdSender> statsd;                 // running sender, may be absent
    std::mutex crashHookMu;                               // guards crashHookLastFired
    Time crashHookLastFired{};
    bool Stopping = false;
    bool Draining = false;
    bool Healthy = false;
    std::atomic<SettingsPtr> settings{std::make_shared<const WorkerSettings>()};
    sync::EventPtr healthStop; // closed to end the health monitor; may be absent
    int32_t healthPort = 0;
    std::shared_ptr<HealthListener> healthListener; // may be absent
    WorkerInfo Info;
    std::mutex infoMutex;                          // guards Info
    std::shared_ptr<workers::Watcher> watcher;     // may be absent
    sync::EventPtr statsStop;                      // closed to end the sampler task; may be absent
    LogSlot workerLog;                             // the worker's own log; once set never absent
    std::shared_ptr<logger::Logger> workerLogInst; // behind workerLog; under workerMutex
    std::mutex logRotateMu;                        // serialises logger rebuilds and rotation
    // The last logger opened on each file of the worker, by what it was opened with but its
    // prefix: another logger opened so shares its configs and destinations. Under
    // logFamilyMu, a leaf.
    struct LogFamily {
        std::string key;
        std::weak_ptr<logger::Logger> logger;
    };
    std::vector<LogFamily> logFamilies;
    std::mutex logFamilyMu;
    // The settings and file-writer generation the writers' rotation rules were last set
    // for by checkLogRotation; under rotationArmedMu, a leaf.
    struct RotationArmed {
        SettingsPtr settings;
        uint64_t writers = 0;
    } rotationArmed;
    std::mutex rotationArmedMu;
    std::mutex lifecycleMu; // outermost lock of start, stop, restart and the rebuilds
    // Commands that act on this worker's lifecycle (start, stop, restart, update) run one at a
    // time in arrival order, each from start to end: the ones behind wait as queued
    // continuations, holding no thread (handlers/turn.cpp).
    struct CommandTurn {
        struct Queued {
            sync::EventPtr done; // the client's; closed once it has gone
            int uid = 0;
            std::function<void()> run;
        };
        std::mutex mu; // a leaf but for the reply writes made under it
        bool busy = false;
        std::deque<Queued> waiting;
    } commandTurn;
    std::atomic<int32_t> watcherPending{0};

    // Listener state owned by the traffic front; supervision never touches it.
    std::vector<std::shared_ptr<LiveListener>> servers; // under serversMu
    std::mutex serversMu;
    std::mutex rrMu;
    uint64_t roundRobin = 0; // under rrMu
    std::mutex dedupeMu;
    std::shared_ptr<DedupeTable> dedupe;                 // under dedupeMu
    std::chrono::steady_clock::time_point dedupeSweep{}; // under dedupeMu
    std::atomic<int64_t> dedupeHits{0};
    std::atomic<int64_t> dedupeNear{0};
    std::chrono::steady_clock::time_point dedupeLogAt{}; // under dedupeMu
    int64_t dedupeLogHeld = 0;                           // under dedupeMu
    // (requests answered as copies of another, near misses), each read atomically.
    std::pair<int64_t, int64_t> DedupeStats() const {
        return {dedupeHits.load(), dedupeNear.load()};
    }
    sync::EventPtr serverWatchdogStop;

    std::vector<std::shared_ptr<kivSession>> pendingSessions; // under pendingSessionsMu
    std::mutex pendingSessionsMu;

    // ---- locking and state ----
    void WorkerMutexLock() { workerMutex.lock(); }
    void WorkerMutexUnlock() { workerMutex.unlock(); }
    // There is no shared mode: the same exclusive lock.
    void WorkerMutexRLock() { workerMutex.lock(); }
    void WorkerMutexRUnlock() { workerMutex.unlock(); }

    void SetStatus(std::string_view status);
    workers::Status GetStatus();
    WorkerInfo GetInfo();
    std::vector<ChildPtr> GetChildren();
    // The same into `into`, which keeps its room.
    void GetChildren(std::vector<ChildPtr>& into);

    // Child counters, called by launch and exit handling; each sends a flash event.
    void ChildStarts();
    void ChildEnds(bool failed);
    void ChildNormalRestart();
    void ChildErrorRestart();
    void ChildWatchRestart();
    // Info.TotalChildren = Instances.
    void SyncInstances();
    // The user the worker runs as: User, else the non-root owner of Path, else "".
    std::string EffectiveUser();

    // ---- lifecycle (lifecycle.cpp) ----
    // Each takes lifecycleMu for its whole run and reports to `cli` (none: nowhere). An
    // operation whose client has gone while it waited for lifecycleMu does nothing.
    void Start(const std::shared_ptr<global::CLI>& cli = nullptr);
    void Stop(const std::shared_ptr<global::CLI>& cli = nullptr);
    void Restart(const std::shared_ptr<global::CLI>& cli = nullptr);
    // "stopped": start; full: stop then start (new children, listeners rebound); else a
    // rolling restart.
    void Reload(bool full, const std::shared_ptr<global::CLI>& cli = nullptr);
    // Called by the file watcher after its debounce; coalesces changes queued behind a
    // running lifecycle operation.
    void WatcherRestart();
    // Grows or shrinks `children` to `count` (the caller has set Instances), then
    // SyncInstances.
    void ScaleInstances(int32_t count, const std::shared_ptr<global::CLI>& cli = nullptr);
    void ReopenWatcher(const std::shared_ptr<global::CLI>& cli = nullptr);
    void RebindServers();
    void RebuildStatsd();
    void RebuildVanguard();
    // Stop bound to this worker, as a plain function (the dashboard's stop command).
    std::function<void()> StopFunc();
    // The same operations for a caller that holds lifecycleMu.
    void startLocked();
    void stopLocked();
    void restartLocked();
    void startWatcher();
    void growInstances(int32_t first, int32_t added);
    void shrinkInstances(int32_t removed);
    // Pieces of the operations above.
    ChildPtr newChildLocked(int32_t index, const LogSettings& s);
    void launchNewChildren(std::unique_lock<std::mutex>& wl, int32_t first, int32_t added,
                           const std::shared_ptr<global::CLI>& cli, bool readInstances);
    void closeRunServicesLocked();
    void closeHealthMonitor();
    // One line on the worker's log, or on the process log while the worker has none.
    void WriteWorkerLog(std::string_view text);

    // ---- health checks (health.cpp) ----
    // Starts the monitor HealthCheck asks for, replacing one still running; returns at once.
    void startHealthCheck();
    // Under workerMutex: true when HealthCheck is empty, else Healthy.
    bool isHealthy();

    // ---- traffic front seams (front.hpp); the caller holds lifecycleMu ----
    void startServersLocked();
    void stopServersLocked();

    // ---- loggers (logs.cpp) ----
    // LogFile, ErrorLogFile, SyslogURL, SyslogTag (or Name), LogTimeFormat, StripAnsi,
    // Prefix, LogMaxSize and LogMaxFiles, from one snapshot of the settings.
    LogSettings logSettings() const;
    // Opening at start: the worker logger when absent (LogFile, or ProcessLogFile when that
    // is empty). The caller holds workerMutex (the start holds it while it builds children),
    // so the settings are passed in.
    void openWorkerLoggerAtStart(const LogSettings& s);
    // Opening at start of a new child's two loggers, with messages on failure; call it
    // before the child joins `children`.
    void openChildLoggersAtStart(Children& child, const LogSettings& s);
    // At each launch: opens whichever of the child's loggers is missing, silently.
    void ensureChildLoggers(Children& child);
    // Reopens every logger of the worker from its current settings.
    void RebuildLoggers();
    void closeChildLoggers(const std::vector<ChildPtr>& list);
    void closeWorkerLogger();
    // Rotates the worker's files when they reached LogMaxSize (once a second).
    void checkLogRotation();
    void rotateLogs(const std::string& logPath, const std::string& errPath, bool logDue,
                    bool errDue, int32_t keep);

    // ---- connector frames and sessions (frames.cpp) ----
    void enqueuePendingSession(const std::shared_ptr<kivSession>& session);
};

using WorkerPtr = std::shared_ptr<Worker>;

// The "child_exit" event detail:
// "code=%d signal=%q stopping=%t err_restarts=%d runtime_ms=%d".
std::string ChildExitDetail(int code, std::string_view signal, bool stopping, int errRestarts,
                            int64_t runtimeMs);

// The process-wide event hook (event, worker name, index, pid, detail); absent until the
// daemon installs telemetry's sender. Null removes it.
using EventHookFn = std::function<void(std::string_view event, std::string_view worker, int index,
                                       int pid, std::string_view detail)>;
extern std::atomic<std::shared_ptr<const EventHookFn>>& eventHook;
void SetEventHook(EventHookFn fn);
// Calls the hook when it is set. Takes no worker lock.
void EmitWorkerLog(std::string_view event, std::string_view worker, int index, int pid,
                   std::string_view detail);

} // namespace kiv::workers
