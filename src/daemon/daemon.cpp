#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "daemon/rootconfig.hpp"
#include "daemon/seams.hpp"
#include "daemon/server.hpp"
#include "global/config.hpp"
#include "global/exit.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "global/recover.hpp"
#include "proc/process.hpp"
#include "runtime/dedicated.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/child_record.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"

namespace kiv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// How long a final reply may take to reach its client before the daemon ends anyway.
constexpr std::chrono::milliseconds kReplyFlushLimit{2000};
// How long the shutdown report may hold back the end of the process.
constexpr std::chrono::milliseconds kShutdownReportLimit{3000};
// How long connections still open at the end are waited for once told to close.
constexpr std::chrono::milliseconds kConnectionGrace{2000};
// How long lane tasks still running after that are waited for: by then every worker has
// stopped and every connection has ended, so only a task that never ends is left.
constexpr std::chrono::milliseconds kLaneGrace{1000};

// Sets the control connections' first-frame limit (milliseconds) for the end-to-end tests,
// which cannot wait out the real one.
constexpr const char* kFirstFrameTimeoutVar = "KIV_TEST_FIRST_FRAME_TIMEOUT_MS";

// Sends the shutdown report on the blocking lane, so that a slow report never holds back
// what follows; the returned event fires when it has been sent.
sync::EventPtr startShutdownReport(const std::string& reason) {
    auto sent = std::make_shared<sync::Event>();
    global::Go("shutdown report", [sent, reason] {
        global::Recovered("shutdown report", [&] { seams().SendShutdown(reason); });
        sent->Close();
    });
    return sent;
}

Result<void> writePidFile() {
    const std::string& path = global::PidFile;
    ::unlink(path.c_str());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return Fail("open " + path + ": " + std::strerror(errno));
    // The umask must not narrow it: clients of other users read it.
    if (::fchmod(fd.get(), 0644) != 0) return Fail("chmod " + path + ": " + std::strerror(errno));
    std::string pid = std::to_string(::getpid());
    if (::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        return Fail("write " + path + ": " + std::strerror(errno));
    if (fd.close() != 0) return Fail("close " + path + ": " + std::strerror(errno));
    return Ok();
}

ServerOptions serverOptions() {
    ServerOptions o;
    if (const char* v = std::getenv(kFirstFrameTimeoutVar)) {
        long ms = 0;
        auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
        if (ec == std::errc() && *end == '\0' && ms > 0)
            o.firstFrameTimeout = std::chrono::milliseconds(ms);
    }
    return o;
}

// A job run on `lane` every `interval`, one run at a time: the next is armed only once the
// last is through. Stop waits for a run under way; nothing runs after it.
class Repeating {
public:
    void Start(std::chrono::steady_clock::duration interval, runtime::Lane lane,
               std::function<void()> body, std::string label) {
        std::lock_guard lk(mu_);
        if (stopped_ || body_) return;
        interval_ = interval;
        lane_ = lane;
        body_ = std::move(body);
        label_ = std::move(label);
        armLocked();
    }

    void Stop() {
        std::shared_ptr<runtime::Timer> t;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            t = timer_;
        }
        if (t) t->CancelAndWait();
    }

private:
    void armLocked() {
        timer_ = runtime::Timer::After(
            interval_,
            [this] {
                body_();
                std::lock_guard lk(mu_);
                if (!stopped_) armLocked();
            },
            lane_, label_);
    }

    std::mutex mu_;
    std::chrono::steady_clock::duration interval_{};
    runtime::Lane lane_ = runtime::Lane::Blocking;
    std::function<void()> body_; // set once by Start
    std::string label_;
    std::shared_ptr<runtime::Timer> timer_;
    bool stopped_ = false;
};

// Signals the daemon does not act on whose default action would end it. Each is ignored, so
// that none ends the daemon on the spot with its workers left running unsupervised; children
// start with the default actions again (a spawn resets every action that is not). SIGQUIT,
// an explicit request for a core dump, and the faults keep their default.
void ignoreStraySignals() {
    for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ,
                          SIGPWR, SIGSTKFLT})
        (void)::signal(sig, SIG_IGN);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        (void)::signal(sig, SIG_IGN);
}

// Operators send SIGHUP out of habit, expecting a reload: it is logged and otherwise ignored.
void logHangups(boost::asio::signal_set& hangups) {
    hangups.async_wait([&hangups](const boost::system::error_code& ec, int) {
        if (ec) return;
        global::Log("DAEMON received SIGHUP: ignored (" + style::Cmd("kiv reload") +
                    " reloads the configuration)");
        logHangups(hangups);
    });
}

// How often the daemon's own log is looked at for rotation, and its defaults: a file of
// 10 MiB is rotated, 3 numbered copies are kept.
constexpr std::chrono::seconds kLogRotationInterval{1};
constexpr int64_t kDefaultLogMaxSize = 10 * 1048576;
constexpr int32_t kDefaultLogMaxFiles = 3;

// Looks at the daemon's own log and rotates it by the "daemon:log_max_size" and
// "daemon:log_max_files" keys, read at each look so that a reload changes them: an unreadable
// size or a count that is not a whole number above 0 gives the default, a size of 0 turns
// rotation off. The look is one status call on a local file, made on the I/O lane so that an
// idle daemon keeps no blocking-lane thread; only a rotation goes to the blocking lane.
void lookAtDaemonLog() {
    int64_t maxSize = kDefaultLogMaxSize;
    int32_t maxFiles = kDefaultLogMaxFiles;
    if (const auto cfg = global::GetDaemonConfig()) {
        const std::string size(text::TrimSpace(cfg->GetString("daemon:log_max_size")));
        if (!size.empty())
            if (auto n = workers::ParseLogMaxSize(size)) maxSize = *n;
        if (auto n = text::ParseInt(text::TrimSpace(cfg->GetString("daemon:log_max_files")));
            n && *n > 0 && *n <= std::numeric_limits<int32_t>::max())
            maxFiles = static_cast<int32_t>(*n);
    }
    if (maxSize <= 0 || !workers::fileSizeExceeds(global::ProcessLogFile, maxSize)) return;
    runtime::Post(
        [maxSize, maxFiles] {
            global::Recovered("daemon log rotation", [&] {
                (void)workers::rotateLogFile(global::ProcessLogFile, maxSize, maxFiles);
            });
        },
        "daemon log rotation");
}

// The daemon: it owns the control server, the signal watch, the automatic reload, the
// rotation of its own log and the runtime lanes, and ends them in order.
class Daemon {
public:
    int Run();

    // Asks Run to end the daemon. The first request wins.
    void RequestStop(std::string reason, bool bySignal) {
        {
            std::lock_guard lk(stopMu_);
            if (stopRequested_) return;
            stopRequested_ = true;
            stopReason_ = std::move(reason);
            stopBySignal_ = bySignal;
        }
        stopCv_.notify_all();
    }

private:
    void startAutoReload();
    void shutDown(const std::string& reason, bool bySignal);

    std::unique_ptr<ControlServer> server_;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopRequested_ = false;
    std::string stopReason_;
    bool stopBySignal_ = false;

    // The automatic reload: one poll per run.
    std::mutex reloadMu_;
    std::unique_ptr<ConfigPoller> poller_; // made once, under reloadMu_
    Repeating autoReload_;
    Repeating logRotation_;
};

std::atomic<Daemon*> current{nullptr};

void Daemon::startAutoReload() {
    std::lock_guard lk(reloadMu_);
    if (poller_) return;
    poller_ = std::make_unique<ConfigPoller>(watchedConfigFiles, [](const std::string& path) {
        global::Recovered("auto-reload of " + path, [&] { daemonReload(path); });
    });
    poller_->Prime();
    autoReload_.Start(
        kAutoReloadInterval, runtime::Lane::Blocking, [this] { poller_->Tick(); }, "auto-reload");
}

void Daemon::shutDown(const std::string& reason, bool bySignal) {
    // A load or a restart still under way starts nothing more, so the StopAll below ends every
    // process the workers run.
    workers::BeginShutdown();
    server_->StopAccepting();
    sync::EventPtr reportSent;
    auto reportStarted = Clock::now();
    if (bySignal) {
        reportSent = startShutdownReport(reason);
        global::Log("DAEMON received signal, stopping all workers...");
    } else {
        // The command that asked for the end has stopped the workers and written its last
        // reply: that reply reaches its client first.
        server_->FlushAll(kReplyFlushLimit);
        reportStarted = Clock::now();
        reportSent = startShutdownReport(reason);
    }
    seams().StopKIVNetwork();
    seams().StopAll();
    autoReload_.Stop();
    logRotation_.Stop();
    reportSent->WaitFor(
        kShutdownReportLimit -
        std::min<Clock::duration>(kShutdownReportLimit, Clock::now() - reportStarted));
    // Connections still open (a follow of the logs) end as if their clients had gone.
    server_->Stop(kConnectionGrace);
    runtime::Shutdown(kLaneGrace);
    runtime::ShutdownDedicated(kLaneGrace);
}

int Daemon::Run() {
    // Registered first, so that a SIGTERM arriving during start-up is not lost to the
    // default action; it is acted on once start-up is through.
    boost::asio::signal_set sigs(runtime::IOContext(), SIGTERM, SIGINT);
    boost::asio::signal_set hangups(runtime::IOContext(), SIGHUP);
    ignoreStraySignals();

    global::Log("DAEMON Starting...");
    auto listener = listenControlSocket();
    if (!listener) {
        global::LogError("control socket: " + listener.error());
        return 1;
    }
    if (auto pid = writePidFile(); !pid) {
        global::LogError(pid.error());
        return 1;
    }
    proc::RaiseOpenFilesLimit();
    proc::PrepareSpawner();
    // Only the daemon that owns the socket may end what the last one left behind.
    seams().PrepareCgroups();
    // What a killed daemon ran outside any cgroup leaf is ended by its record instead.
    workers::EndSurvivors(workers::ChildRecordPath());
    workers::StartChildRecord(workers::ChildRecordPath());
    server_ = std::make_unique<ControlServer>(serverOptions());
    server_->Serve(std::move(*listener), false);
    if (auto legacy = listenLegacySocket(); !legacy) {
        global::LogWarn("legacy control socket @kiv not bound (" + legacy.error() +
                        ") — a 2.7 CLI cannot verify this daemon; the 2.8 CLI is unaffected");
    } else {
        server_->Serve(std::move(*legacy), true);
    }

    DaemonHooks hooks{reloadAllConfigs, reloadWorker, rootConfigReloaded};
    seams().InstallHooks(hooks, seams().WorkerLog);

    // A failed write here must not end the daemon (SIGPIPE is ignored).
    std::fputs("DAEMON INIT DONE\n", stdout);
    std::fflush(stdout);

    logRotation_.Start(
        kLogRotationInterval, runtime::Lane::IO,
        [] { global::Recovered("daemon log look", lookAtDaemonLog); }, "daemon log look");
    global::Go("startup config load", [this] { loadRootConfigs([this] { startAutoReload(); }); });
    auto stopPing = std::make_shared<sync::Event>();
    global::Go("telemetry ping loop", [stopPing] { seams().StartPingLoop(stopPing); });

    logHangups(hangups);
    sigs.async_wait([this, &sigs](const boost::system::error_code& ec, int) {
        if (ec) return;
        // A second signal now has its default effect and ends the process at once.
        boost::system::error_code ignored;
        sigs.clear(ignored);
        RequestStop("signal", true);
    });
    std::string reason;
    bool bySignal = false;
    {
        std::unique_lock lk(stopMu_);
        stopCv_.wait(lk, [&] { return stopRequested_; });
        reason = stopReason_;
        bySignal = stopBySignal_;
    }
    // `sigs` and `hangups` are left alone until the loop has stopped: their handlers may still
    // be running.
    stopPing->Close();
    shutDown(reason, bySignal);
    return 0;
}

} // namespace

void ExitAfterReply(const std::string& reason) {
    if (Daemon* d = current.load()) {
        d->RequestStop(reason, false);
        return;
    }
    global::Exit(0);
}

int Start() {
    // Never destroyed: a task still running at the very end may reach it.
    auto* d = new Daemon; // NOLINT
    current.store(d);
    return d->Run();
}

} // namespace kiv::daemon
