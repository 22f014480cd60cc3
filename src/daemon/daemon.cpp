#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "daemon/rootconfig.hpp"
#include "daemon/seams.hpp"
#include "daemon/server.hpp"
#include "global/global.hpp"

namespace kiv::daemon {

namespace {

// How long a final reply may take to reach its client before the daemon ends anyway.
constexpr std::chrono::milliseconds kReplyFlushLimit{2000};
// How long the shutdown report may hold back the end of the process.
constexpr std::chrono::milliseconds kShutdownReportLimit{3000};

// The server lives until the process ends; Exit never runs destructors.
ControlServer* server = nullptr;

// Sends the shutdown report on a thread of its own, so that a slow report never holds back
// what follows; the returned event fires when it has been sent.
global::EventPtr startShutdownReport(const std::string& reason) {
    auto sent = std::make_shared<global::Event>();
    std::thread([sent, reason] {
        global::Recovered("shutdown report", [&] { seams().SendShutdown(reason); });
        sent->Close();
    }).detach();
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

} // namespace

void ExitAfterReply(const std::string& reason) {
    if (server) server->FlushAll(kReplyFlushLimit);
    startShutdownReport(reason)->WaitFor(kShutdownReportLimit);
    global::Exit(0);
}

int Start() {
    // Registered first, so that a SIGTERM arriving during start-up is not lost to the
    // default action; it is acted on once start-up is through.
    boost::asio::io_context sigio;
    boost::asio::signal_set sigs(sigio, SIGTERM, SIGINT);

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
    server = new ControlServer(); // NOLINT: intentionally never destroyed
    server->Serve(std::move(*listener), false);
    if (auto legacy = listenLegacySocket(); !legacy) {
        global::LogWarn("legacy control socket @kiv not bound (" + legacy.error() +
                        ") — a 2.7 CLI cannot verify this daemon; the 2.8 CLI is unaffected");
    } else {
        server->Serve(std::move(*legacy), true);
    }

    DaemonHooks hooks{reloadAllConfigs, reloadWorker, rootConfigReloaded};
    seams().InstallHooks(hooks, seams().WorkerLog);

    // A failed write here must not end the daemon (SIGPIPE is ignored).
    std::fputs("DAEMON INIT DONE\n", stdout);
    std::fflush(stdout);

    global::Go("startup config load",
               [] { loadRootConfigs([] { global::Go("auto-reload", watchConfigFiles); }); });
    auto stopPing = std::make_shared<global::Event>();
    global::Go("telemetry ping loop", [stopPing] { seams().StartPingLoop(stopPing); });

    sigs.async_wait([](const boost::system::error_code&, int) {});
    sigio.run();
    // A second signal now has its default effect and ends the process at once.
    boost::system::error_code ignored;
    sigs.clear(ignored);

    stopPing->Close();
    auto reportSent = startShutdownReport("signal");
    auto reportStarted = std::chrono::steady_clock::now();
    global::Log("DAEMON received signal, stopping all workers...");
    seams().StopKIVNetwork();
    seams().StopAll();
    reportSent->WaitFor(
        kShutdownReportLimit -
        std::min<std::chrono::steady_clock::duration>(
            kShutdownReportLimit, std::chrono::steady_clock::now() - reportStarted));
    return 0;
}

} // namespace kiv::daemon
