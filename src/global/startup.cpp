#include "global/log.hpp"
#include "global/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace kiv::global {

namespace {

// Built by StartUp; Exit closes it.
std::shared_ptr<logger::Logger> processLogger;

// Builds the process logger and points the log hooks at it; problems go to standard output.
void buildProcessLogger() {
    logger::Config c;
    c.Destination = "file:" + ProcessLogFile;
    c.TimeStampFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-";
    c.ParseColors = true;
    c.AlignLines = true;
    c.Prefix = DaemonMode ? "ç64-[ç82-kivç64-]çR-" : "ç64-[ç51-cliç64-]çR-";
    auto built = logger::New({c});
    if (DaemonMode && (!built.error.empty() || !built.logger) && !RunDir.empty() &&
        ProcessLogFile != RunDir + "/kiv.log") {
        // A daemon that cannot write its usual log (an ordinary user's, for one) logs in its
        // private directory instead, and says so where someone may read it.
        if (built.logger) built.logger->Close();
        const std::string fallback = RunDir + "/kiv.log";
        std::cerr << "kiv: cannot open " << ProcessLogFile << " (" << built.error
                  << ") — logging to " << fallback << std::endl;
        if (::mkdir(RunDir.c_str(), 0700) != 0 && errno != EEXIST)
            std::cerr << "kiv: mkdir " << RunDir << ": " << std::strerror(errno) << std::endl;
        ProcessLogFile = fallback;
        c.Destination = "file:" + ProcessLogFile;
        built = logger::New({c});
    }
    if (!built.error.empty() || !built.logger) {
        std::cout << built.error << std::endl;
        if (built.logger) built.logger->Close();
        SetLogSink(nullptr);
        return;
    }
    processLogger = built.logger;
    std::weak_ptr<logger::Logger> weak = processLogger;
    SetLogSink([weak](logger::Kind k, std::string_view msg, const logger::LineMeta& meta) {
        if (auto l = weak.lock()) l->Write(k, msg, meta);
    });
}

} // namespace

void StartUp(int argc, char** argv) {
    Paths p = ComputePaths(ProcessEnvironment(argc, argv));
    DaemonMode = p.daemonMode;
    if (!p.error.empty()) {
        std::cout << p.error << std::endl;
        return;
    }
    HomeDir = p.homeDir;
    RunDir = p.runDir;
    SocketPath = p.socketPath;
    PidFile = p.pidFile;
    ConfigFile = p.configFile;
    ProcessLogFile = p.processLogFile;

    std::error_code ec;
    std::filesystem::path dir = HomeDir + "/.kiv";
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cout << "mkdir " << dir.string() << ": " << ec.message() << std::endl;
        return;
    }
    ::chmod(dir.c_str(), 0755);

    if (DaemonMode) {
        buildProcessLogger();
        return;
    }
    // A client logs rarely: its log file and writer are made by the first line it logs.
    SetLogSink([](logger::Kind k, std::string_view msg, const logger::LineMeta& meta) {
        static std::once_flag once;
        std::call_once(once, [] { buildProcessLogger(); });
        if (auto l = processLogger) l->Write(k, msg, meta);
    });
}

std::shared_ptr<logger::Logger> ProcessLogger() {
    return processLogger;
}

} // namespace kiv::global
