// The request firewall of one worker's listeners: address ban and allow lists, temporary bans,
// a token bucket per client address, method lists and banned path patterns. One live state per
// worker, made when its listeners open and replaced when the settings change; its table of
// client addresses is bounded and lost with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "workers/front.hpp"
#include "workers/vanguard_patterns.hpp"

namespace kiv::runtime {
class Timer;
}

namespace kiv::workers {

// The answer of a check. `status` is the HTTP status of a refused request; 0 when allowed and
// for the connection check.
struct VanguardVerdict {
    bool allowed = true;
    std::string reason;
    int status = 0;
};

struct VanguardState : std::enable_shared_from_this<VanguardState> {
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    // At most this many client addresses are tracked; a new one beyond evicts another.
    static constexpr size_t kMaxEntries = 100000;
    // Entries idle this long and not under a ban are dropped by the clean-up task, which
    // runs this often.
    static constexpr Clock::duration kIdleAfter = std::chrono::minutes(5);

    // A state without periodic tasks; front::makeVanguardState also starts them. `now`
    // replaces the steady clock for every time the checks read (tests).
    VanguardState(VanguardConfig config, VanguardLogFn log, NowFn now = {});
    ~VanguardState();
    VanguardState(const VanguardState&) = delete;
    VanguardState& operator=(const VanguardState&) = delete;

    // Connection-scoped check of the raw peer address, before any request is read: ban list,
    // allow list, running ban.
    VanguardVerdict CheckConnIP(std::string_view peer);
    // Request check of the client address; `method` and `target` are empty on a raw TCP
    // connection. The first refusal wins: ban list (403), running ban (429), rate (429),
    // methods (405), paths (403, and a ban when `BanPathTTL` is set).
    VanguardVerdict Check(std::string_view client, std::string_view method,
                          std::string_view target);
    // Counts one event and writes the line unless per-event lines are turned off.
    void report(std::string_view line);
    // Ends the periodic tasks (once; later calls do nothing): a step in progress finishes
    // before it returns. Never call it from a task step. The checks keep working for callers
    // that still hold the state.
    void close();

    // Starts the periodic tasks the settings ask for on the I/O lane: the clean-up when a rate
    // limit or a path ban duration is set, the summary when a summary period is. Once.
    void startTasks();

    // What the periodic tasks run, also callable directly. cleanup drops the entries idle
    // since before `tick` - kIdleAfter that no ban running at `tick` holds; summarize writes
    // the count of events since the last summary, when there were any.
    void cleanup(Clock::time_point tick);
    void summarize();
    // Bans the address for `d` from now; a running ban is only ever extended.
    void banIP(std::string_view address, Clock::duration d);
    size_t entries() const;

    const VanguardConfig cfg;

private:
    struct ipEntry;
    using EntryPtr = std::shared_ptr<ipEntry>;

    Clock::time_point now() const;
    double bucketSize() const;
    EntryPtr findEntry(const std::string& key) const;
    EntryPtr entryFor(const std::string& key, Clock::time_point now);
    void newEntryLocked(const std::string& key, Clock::time_point now);
    void evictOneLocked(Clock::time_point now);
    bool isBanned(const std::string& key, Clock::time_point now) const;
    void banKey(const std::string& key, Clock::duration d, Clock::time_point now);
    std::string checkIP(const std::string& key, Clock::time_point now);
    std::string checkMethod(std::string_view method) const;
    const vanguardPattern* checkPath(std::string_view target) const;
    void arm(std::shared_ptr<runtime::Timer> VanguardState::*slot, Clock::duration every,
             Clock::time_point at, void (VanguardState::*step)());
    void cleanupNow();

    mutable std::mutex mu; // over ips and sampleSeed (the table, not the entries)
    std::unordered_map<std::string, EntryPtr> ips;
    uint64_t sampleSeed = 0;

    std::mutex tasksMu; // over started, stopped and the two timers
    bool started = false;
    bool stopped = false;
    std::shared_ptr<runtime::Timer> cleanupTimer;
    std::shared_ptr<runtime::Timer> summaryTimer;

    const VanguardLogFn log;
    const NowFn clock;
    std::atomic<int64_t> eventCount{0};
};

} // namespace kiv::workers

namespace kiv::front {

// The key under which a client address is tracked: the standard text of the address (an
// IPv4-mapped IPv6 address in dotted form) when the trimmed text is one, else the text as
// given, cut to its first 64 bytes.
std::string canonIP(std::string_view address);

// A live firewall state for `config` (none for no config) with the periodic tasks the
// settings ask for started on the I/O lane; unreadable allow_ip and ban_ip entries are named
// in a warning through `log`.
std::shared_ptr<workers::VanguardState>
makeVanguardState(const std::shared_ptr<const workers::VanguardConfig>& config,
                  workers::VanguardLogFn log, workers::VanguardState::NowFn now = {});

// Fills the firewall members of a hooks record; the caller installs the whole record.
void InstallVanguard(workers::FrontHooks& hooks);

} // namespace kiv::front
