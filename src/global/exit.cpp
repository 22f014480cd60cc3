#include "global/exit.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kiv::global {

namespace {

std::atomic<bool> ownsDaemonFiles{false};

} // namespace

void MarkOwnsDaemonFiles() {
    ownsDaemonFiles.store(true);
}

void Exit(int code) {
    std::cout.flush();
    std::fflush(stdout);
    logger::FlushStandardStreams();
    // Closing drains the file queue, so the last lines of the process log are not lost.
    if (auto l = ProcessLogger()) l->Close();
    if (DaemonMode && ownsDaemonFiles.load() && !PidFile.empty()) {
        ::unlink(PidFile.c_str());
        ::unlink(SocketPath.c_str());
    }
    std::_Exit(code);
}

} // namespace kiv::global
