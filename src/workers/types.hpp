// Records that a worker carries but that other parts of the system define or fill: settings
// records, the running services behind them and the traffic front's listener state. The
// settings records that are plain data are defined here; everything the worker only holds by
// reference is declared here and defined by the code that owns it.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::workers {

// Settings of the crash web hook; a new record is all empty.
struct CrashHookConfig {
    std::string URL;       // empty: no call is ever made
    std::string Method;    // "GET" (any case) sends a GET, anything else a POST with a body
    int32_t Debounce = 0;  // ms between two calls; below 5000 counts as 5000
    int32_t LogLines = 0;  // trailing log lines put into the body
    std::string LogSource; // "out" (any case): LogFile; otherwise ErrorLogFile
    std::string Secret;    // body signature key; empty: unsigned
};

// Settings of the statsd export.
struct StatsdConfig {
    std::string Host;     // "host:port" (UDP)
    std::string Prefix;   // empty: "kiv." + the sanitised worker name
    int32_t Interval = 1; // seconds; below 1 means 1
};

// One parsed listener address of a worker's ServerURLs. Made and read only by the traffic
// front, which gives it its fields; supervision only holds the list.
struct ServerConfig {
    std::string Raw;     // the trimmed URL; the listener's identity towards children
    std::string Type;    // "http", "ws", "tcp" or "udp"
    std::string Network; // "tcp", "udp" or "unix"
    std::string Addr;    // host:port or a socket path
    std::string Display; // the short name in log lines

    bool operator==(const ServerConfig&) const = default;
};

// Held by reference only; defined by their owners.
struct VanguardConfig; // request firewall settings
struct VanguardState;  // a live firewall state (newVanguardState); closed once
struct DashConfig;     // custom dashboard layout
struct Watcher;        // the running file watcher
struct StatsdSender;   // the running statsd sender
struct HealthListener; // the local push-health listener handed to the health monitor

// Traffic-front state kept in a worker or child; opaque to supervision.
struct LiveListener; // one bound listener
struct DedupeTable;  // the micro-de-duplication table
struct MeshFrame;    // one frame waiting in a child's relay outbox

// Process-side state of one child, defined by the launch, exit and frame code.
struct ChildTimer;    // a cancellable one-shot timer (forced kill, pending restart)
struct ProcessHandle; // the running process: pid, pidfd, pipes
struct StdinWriter;   // the writing end of the child's standard input
struct PipedData;     // the data of a frame still in the child's stdout pipe
struct StartupDiag;   // the diagnosis of a failed start

class kivSession; // one client connection bound to one child (front.hpp)

} // namespace kiv::workers
