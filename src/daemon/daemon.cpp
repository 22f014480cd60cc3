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
#include <memory>
#include <mutex>

#include "daemon/rootconfig.hpp"
#include "daemon/seams.hpp"
#include "daemon/server.hpp"
#include "global/global.hpp"
#include "runtime/dedicated.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"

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
global::EventPtr startShutdownReport(const std::string& reason) {
    auto sent = std::make_shared<global::Event>();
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

// The daemon: it owns the control server, the signal watch, the automatic reload and the
// runtime lanes, and ends them in order.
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
    void scheduleReload();
    void stopAutoReload();
    void shutDown(const std::string& reason, bool bySignal);

    std::unique_ptr<ControlServer> server_;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopRequested_ = false;
    std::string stopReason_;
    bool stopBySignal_ = false;

    // The automatic reload: one poll per timer, the next armed by the last.
    std::mutex reloadMu_;
    std::unique_ptr<ConfigPoller> poller_;
    std::shared_ptr<runtime::Timer> reloadTimer_;
    bool reloadStopped_ = false;
};

std::atomic<Daemon*> current{nullptr};

void Daemon::startAutoReload() {
    std::lock_guard lk(reloadMu_);
    if (poller_ || reloadStopped_) return;
    poller_ = std::make_unique<ConfigPoller>(watchedConfigFiles, [](const std::string& path) {
        global::Recovered("auto-reload of " + path, [&] { daemonReload(path); });
    });
    poller_->Prime();
    scheduleReload();
}

// With reloadMu_ held.
void Daemon::scheduleReload() {
    reloadTimer_ = runtime::Timer::After(
        kAutoReloadInterval,
        [this] {
            // Polls run one at a time: the next is armed only once this one is through.
            poller_->Tick();
            std::lock_guard lk(reloadMu_);
            if (!reloadStopped_) scheduleReload();
        },
        runtime::Lane::Blocking, "auto-reload");
}

void Daemon::stopAutoReload() {
    std::shared_ptr<runtime::Timer> t;
    {
        std::lock_guard lk(reloadMu_);
        reloadStopped_ = true;
        t = reloadTimer_;
    }
    // A poll under way ends first; it arms nothing once stopped.
    if (t) t->CancelAndWait();
}

void Daemon::shutDown(const std::string& reason, bool bySignal) {
    server_->StopAccepting();
    global::EventPtr reportSent;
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
    stopAutoReload();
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

    global::Go("startup config load", [this] { loadRootConfigs([this] { startAutoReload(); }); });
    auto stopPing = std::make_shared<global::Event>();
    global::Go("telemetry ping loop", [stopPing] { seams().StartPingLoop(stopPing); });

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
    // `sigs` is left alone until the loop has stopped: its handler may still be running.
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
