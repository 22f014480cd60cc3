// Crash web hooks: when a child of a worker with crash-hook settings fails, an HTTP call (a
// POST with a JSON description of the crash, or a bare GET) goes to the configured URL,
// debounced per worker. The call runs on the I/O lane and reports its trouble only to the
// worker's log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "safeio/safeio.hpp"
#include "workers/types.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// "GET" when Method upper-cased is "GET", else "POST".
std::string effectiveMethod(const CrashHookConfig& c);
// Debounce as a duration, raised to 5 seconds when below.
std::chrono::milliseconds effectiveDebounce(const CrashHookConfig& c);

// Reports the end of `child` to the worker's crash hook unless the worker has none (or no
// URL) or its last call was sent less than the debounce window ago. Returns at once; the log
// is read on the blocking lane and the HTTP call made on the I/O lane. The exit handler calls it
// while it holds the child's childrenMutex, so the child's counters are read without taking it.
void fireCrashHook(const WorkerPtr& w, const ChildPtr& child, int exitCode, std::string_view signal,
                   std::chrono::nanoseconds runTime);

// Makes the exit handler send crash reports through fireCrashHook. The daemon calls it at
// start.
void InstallCrashHooks();

// The last `n` lines of the file joined by "\n", without a final newline; empty on any
// failure. At most the last 256 KiB are read, so the first line kept may be partial. With
// `creds` the file is opened with that identity; a symbolic link is never followed.
std::string tailFile(const std::string& path, int n,
                     const std::optional<safeio::Credentials>& creds = std::nullopt);

// The URL as log lines may show it: without user information, query and fragment.
std::string redactURL(std::string_view url);

// Test settings: the time limit of one whole exchange (1 second), and a CA file trusted
// besides the system store (empty for none).
void SetCrashHookTimeout(std::chrono::milliseconds limit);
void SetCrashHookExtraCAFile(std::string path);

} // namespace kiv::workers
