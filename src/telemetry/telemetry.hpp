// Usage reports: one UDP datagram per report, a JSON object preceded by its HMAC-SHA256 tag.
// Reports say that an installation exists and runs (install, boot, ping, shutdown, uninstall)
// with host figures and worker totals; with `remote_logging` on, worker events go out too.
// Nothing waits for an answer and every failure is silent: a failure loses only that report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "global/paths.hpp"
#include "sync/event.hpp"

namespace kiv::telemetry {

inline constexpr uint16_t kPort = 7331;
// Worker-event reports accepted per minute; the rest of that minute's events are dropped.
inline constexpr int kMaxEventsPerMinute = 100;

// Where reports go and the key that signs them.
struct Target {
    std::string host; // empty: nothing is sent
    uint16_t port = kPort;
    std::string key; // HMAC-SHA256 key shared with the collector
};

// The build's settings (host empty unless the build names one).
Target BuildTarget();
// Sends later reports to `t` instead (tests point it at a loopback receiver). A new target
// starts with a fresh worker-event budget.
void SetTarget(Target t);

struct InstallationID {
    std::string id;
    bool created = false; // this call made the id (the file was missing, unreadable or empty)
};
// The trimmed content of `idFile`; else a new RandomHash written there with mode 0644 (a
// failed write is ignored, so the next process makes another one).
InstallationID LoadInstallationID(const std::string& idFile);

// Fixes the start time, the installation id and a new run id. The process calls it once at
// start; a report sent before that initialises with the default file.
void Init(const std::string& idFile = std::string(global::InstallationIDFile));

// True when the top-level `telemetry` key of DaemonConfig, trimmed and lower-cased, is "0",
// "no", "off", "false" or "disabled".
bool disabled();

// The usage report for `event`, built and sent in the background; returns at once.
void Send(std::string_view event);
// As Send, but built and sent before returning.
void SendSync(std::string_view event);
// The "shutdown" report with `reason`, sent before returning.
void SendShutdown(const std::string& reason);

struct PingSchedule {
    std::chrono::steady_clock::duration first = std::chrono::seconds(10); // install, boot, ping
    std::chrono::steady_clock::duration every = std::chrono::seconds(60); // further pings
};
// Sends the first reports (install when this process created the id, boot, ping) `first`
// after the start and a ping every `every` after the start, until `stop` fires, as timers;
// returns at once. A stop before the first reports are due cancels them.
void StartPingLoop(sync::EventPtr stop);
void StartPingLoop(sync::EventPtr stop, PingSchedule schedule);

// The target of eventHook: with `remote_logging` "true" in DaemonConfig, a worker-event report
// sent in the background (at most kMaxEventsPerMinute a minute); returns at once. The
// `telemetry` opt-out does not apply.
void WorkerLog(std::string_view event, std::string_view worker, int index, int pid,
               std::string_view detail);

} // namespace kiv::telemetry
