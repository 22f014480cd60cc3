/*
 * Builds usage and worker-event reports as JSON and decides when they go out. Both kinds start
 * from the same header, which draws on an Identity snapshot; the finished text goes to the
 * background sender through Enqueue, or straight to Transmit when the caller must not return
 * first. Identity and target are replaced whole through atomic shared pointers, so a concurrent
 * reader sees the old set or the new one, not a mixture. Init normally runs before the first
 * report, and identity() falls back to it otherwise. PingLoop produces the periodic reports by
 * arming one timer after another until its stop event fires.
 */
#include "telemetry/telemetry.hpp"
#include "sync/immortal.hpp"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "global/config.hpp"
#include "global/ids.hpp"
#include "global/version.hpp"
#include "runtime/runtime.hpp"
#include "safeio/safeio.hpp"
#include "sync/event.hpp"
#include "telemetry/transmit.hpp"
#include "text/json.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"

#ifndef KIV_TELEMETRY_HOST_HEX
#define KIV_TELEMETRY_HOST_HEX ""
#endif
#ifndef KIV_TELEMETRY_KEY_HEX
#define KIV_TELEMETRY_KEY_HEX ""
#endif

namespace kiv::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

// The architecture this binary was compiled for, whatever machine runs it.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "386";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__powerpc64__)
    "ppc64";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loong64";
#elif defined(__mips64)
    "mips64";
#elif defined(__mips__)
    "mips";
#else
    "unknown";
#endif

// The build settings arrive hex-encoded, so that any byte of the key survives the compiler's
// command line.
std::string fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // Two digits make one byte, so "4a6F" gives 0x4A 0x6F. An unpaired last digit is ignored,
    // while a character that is not a hex digit discards the whole result.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

struct Identity {
    Clock::time_point start;
    InstallationID install;
    std::string runID;
};

std::atomic<std::shared_ptr<const Identity>>& identityNow =
    sync::Immortal<std::atomic<std::shared_ptr<const Identity>>>();

// The once_flag lets just one of several early reporters run Init, while the others wait for its
// result. The second load inside keeps an explicit Init that finished in the meantime from being
// overwritten with the default file's identity.
std::shared_ptr<const Identity> identity() {
    if (auto id = identityNow.load()) return id;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!identityNow.load()) Init();
    });
    return identityNow.load();
}

std::atomic<std::shared_ptr<const Target>>& targetNow =
    sync::Immortal<std::atomic<std::shared_ptr<const Target>>>();

// Returns a copy, so a report keeps the host and key it started with even if SetTarget runs while
// it is being sent.
Target currentTarget() {
    if (auto t = targetNow.load()) return *t;
    return BuildTarget();
}

// A fixed one-minute window: a flapping child cannot turn into a flood of reports.
class EventBudget {
public:
    // The window opens at the first event taken, not on the clock minute. If that event comes at
    // 12:00:40, the count restarts with the first event at or after 12:01:40.
    bool take() {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        if (!started_ || now - windowStart_ >= std::chrono::minutes(1)) {
            started_ = true;
            windowStart_ = now;
            used_ = 0;
        }
        if (used_ >= kMaxEventsPerMinute) return false;
        ++used_;
        return true;
    }
    // Clearing started_ is enough: the next take() then opens a new window and zeroes used_.
    void reset() {
        std::lock_guard lk(mu_);
        started_ = false;
    }

private:
    std::mutex mu_;
    bool started_ = false;
    Clock::time_point windowStart_;
    int used_ = 0;
};

EventBudget eventBudget;

uint64_t totalRAMMiB() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 0;
    // The kernel counts in units of mem_unit bytes, hence the widening before the product. 2097152
    // units of 4096 bytes are 8 GiB, and the shift by 20 turns that into 8192.
    return static_cast<uint64_t>(si.totalram) * si.mem_unit >> 20;
}

// Prefers the CPUs this process may be scheduled on, which can be fewer than the machine has. The
// online count is used only when the affinity call fails, and 0 means unknown.
int availableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The keys every report starts with.
text::Json header(std::string_view ev, const Identity& id) {
    auto j = text::Json::OrderedObject({{"v", 1}, {"ts", unixNow()}, {"ev", ev}});
    j.Set("id", id.install.id);
    if (!id.runID.empty()) j.Set("sid", id.runID);
    j.Set("ver", global::Version);
    return j;
}

struct WorkerTotals {
    int workers = 0, children = 0, rn = 0, re = 0;
};

// registryMutex is held across the GetInfo calls so the registry cannot change during the loop; a
// caller must not already hold it.
WorkerTotals workerTotals() {
    WorkerTotals t;
    std::lock_guard lk(workers::registryMutex);
    t.workers = static_cast<int>(workers::workerRegistry.size());
    for (const auto& w : workers::workerRegistry) {
        const auto info = w->GetInfo();
        t.children += info.Running;
        t.rn += info.NormalRestarts + info.WatchRestarts;
        t.re += info.ErrorRestarts + info.Errors;
    }
    return t;
}

// Zero figures are left out, so an absent key means either zero or not known. Worker totals are
// gathered for ping, boot and shutdown alone; for other events the registry lock is not taken.
std::string usagePacket(std::string_view ev, std::string_view reason) {
    const auto id = identity();
    auto j = header(ev, *id);
    j.Set("os", "linux");
    j.Set("arch", kArch);
    if (const uint64_t ram = totalRAMMiB()) j.Set("ram", ram);
    if (const int cpu = availableCPUs()) j.Set("cpu", cpu);
    WorkerTotals totals;
    if (ev == "ping" || ev == "boot" || ev == "shutdown") totals = workerTotals();
    if (totals.workers) j.Set("workers", totals.workers);
    if (totals.children) j.Set("children", totals.children);
    const int64_t uptime =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - id->start).count();
    if (uptime) j.Set("uptime", uptime);
    if (totals.rn) j.Set("rn", totals.rn);
    if (totals.re) j.Set("re", totals.re);
    if (!reason.empty()) j.Set("reason", reason);
    return text::ToJson(j);
}

std::string logPacket(std::string_view event, std::string_view worker, int index, int pid,
                      std::string_view detail) {
    auto j = header("wlog", *identity());
    if (!worker.empty()) j.Set("wname", worker);
    // Index 0 is a real index and is reported; a negative one means there is none. For pid, 0 also
    // counts as none.
    if (index >= 0) j.Set("widx", index);
    if (pid > 0) j.Set("pid", pid);
    j.Set("act", event);
    if (!detail.empty()) j.Set("detail", detail);
    return text::ToJson(j);
}

// The install report depends on this process having made the id, so a later start that reads the
// id back from the file begins with boot.
void firstReports() {
    if (identity()->install.created) Send("install");
    Send("boot");
    Send("ping");
}

} // namespace

Target BuildTarget() {
    return Target{fromHex(KIV_TELEMETRY_HOST_HEX), kPort, fromHex(KIV_TELEMETRY_KEY_HEX)};
}

// The target is stored before the budget is reset. A report that already copied the old target
// still goes there.
void SetTarget(Target t) {
    targetNow.store(std::make_shared<const Target>(std::move(t)));
    eventBudget.reset();
}

InstallationID LoadInstallationID(const std::string& idFile) {
    if (auto content = safeio::ReadNoFollow(idFile, 4096)) {
        const auto id = text::TrimSpace(*content);
        if (!id.empty()) return {std::string(id), false};
    }
    InstallationID made;
    try {
        made.id = global::RandomHash();
    } catch (const std::exception&) {
        // Without a random hash the id stays empty and created stays false, so no install report
        // follows.
        return {};
    }
    made.created = true;
    (void)safeio::WriteFileAtomic(idFile, made.id, 0644);
    return made;
}

// The identity is filled in completely before it is published, since readers use it without a
// lock. Calling this again replaces the start time and the run id, so uptime starts over.
void Init(const std::string& idFile) {
    auto id = std::make_shared<Identity>();
    id->start = Clock::now();
    id->install = LoadInstallationID(idFile);
    try {
        id->runID = global::RandomHash();
    } catch (const std::exception&) {
        // Left out of the reports: "sid" is optional.
    }
    identityNow.store(std::move(id));
}

// The configuration is fetched at each call, so the answer is not cached here. With no
// configuration loaded, reports count as enabled.
bool disabled() {
    const auto cfg = global::GetDaemonConfig();
    if (!cfg) return false;
    const std::string v = text::ToLower(text::TrimSpace(cfg->GetString("telemetry")));
    return v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled";
}

// The event name is copied because the lambda runs after the caller's view may be gone. The
// opt-out and the target are settled now, but the timestamp and the totals are taken when the
// background sender builds the report.
void Send(std::string_view event) {
    if (disabled()) return;
    (void)Enqueue(currentTarget(), [ev = std::string(event)] { return usagePacket(ev, {}); });
}

void SendSync(std::string_view event) {
    if (disabled()) return;
    // The host is checked here, ahead of Transmit's own check, to avoid collecting figures for a
    // report that would go nowhere.
    const Target t = currentTarget();
    if (t.host.empty()) return;
    Transmit(t, usagePacket(event, {}));
}

void SendShutdown(const std::string& reason) {
    if (disabled()) return;
    const Target t = currentTarget();
    if (t.host.empty()) return;
    Transmit(t, usagePacket("shutdown", reason));
}

void StartPingLoop(sync::EventPtr stop) {
    StartPingLoop(std::move(stop), PingSchedule{});
}

namespace {

// The ping schedule as a chain of timers on the I/O lane; each report is made on the
// blocking lane. The stop event cancels the pending timer.
class PingLoop : public std::enable_shared_from_this<PingLoop> {
public:
    // The lower bound of one millisecond keeps the catch-up loop in fire() finite: a zero period
    // would never move tickAt_ past now. every_ has to stay declared before tickAt_, which is
    // initialised from it.
    PingLoop(PingSchedule schedule)
        : every_(std::max<Clock::duration>(schedule.every, std::chrono::milliseconds(1))),
          firstAt_(Clock::now() + schedule.first), tickAt_(Clock::now() + every_) {}

    // The stop handler is registered before the first timer is armed, so a stop in between sets
    // stopped_ and arm() does nothing. It holds a weak reference, so the event does not keep a
    // finished loop alive.
    void Start(const sync::EventPtr& stop) {
        stop->OnClose([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->halt();
        });
        arm();
    }

private:
    // stopped_ and timer_ change under one lock, so a concurrent arm() either sees the stop or has
    // already stored the timer that is cancelled here. Cancel runs after the lock is released.
    void halt() {
        std::shared_ptr<runtime::Timer> t;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            t = std::exchange(timer_, nullptr);
        }
        if (t) t->Cancel();
    }

    void arm() {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        // With the default schedule the timers are due 10, 60, 120 and 180 seconds after the
        // start; once the first reports are done only the ticks count.
        const auto next = firstDone_ ? tickAt_ : std::min(firstAt_, tickAt_);
        // The timer holds the loop; the loop holds the timer until it fires or is cancelled.
        timer_ = runtime::Timer::After(
            next - Clock::now(), [self = shared_from_this()] { self->fire(); },
            runtime::Lane::Blocking, "telemetry ping loop");
    }

    void fire() {
        const auto now = Clock::now();
        bool first = false, ping = false;
        {
            std::lock_guard lk(mu_);
            timer_.reset();
            if (stopped_) return;
            if (!firstDone_ && now >= firstAt_) first = firstDone_ = true;
            // With a period of 60 seconds, a callback due at 60 that runs at 200 sends one ping
            // and moves the tick over 120 and 180 to 240.
            if (now >= tickAt_) {
                ping = true;
                // Ticks missed while the machine slept are not made up.
                while (tickAt_ <= now)
                    tickAt_ += every_;
            }
        }
        // Reports go out after mu_ is released, so halt() need not wait for them. A stop that
        // arrives meanwhile is noticed by arm().
        if (first) firstReports();
        if (ping) Send("ping");
        arm();
    }

    const Clock::duration every_;
    const Clock::time_point firstAt_;
    std::mutex mu_;
    Clock::time_point tickAt_;              // under mu_
    bool firstDone_ = false;                // under mu_
    bool stopped_ = false;                  // under mu_
    std::shared_ptr<runtime::Timer> timer_; // under mu_
};

} // namespace

void StartPingLoop(sync::EventPtr stop, PingSchedule schedule) {
    if (!stop) return;
    // The loop must be owned by a shared_ptr for weak_from_this and shared_from_this to work. This
    // temporary owner ends with the statement; from then on the pending timer's callback keeps the
    // loop alive.
    std::make_shared<PingLoop>(schedule)->Start(stop);
}

// The budget is tried last, so events dropped for a missing host or a switched-off setting do not
// use it up. The text is built here rather than in the background because the arguments are views,
// and its timestamp is therefore that of the event.
void WorkerLog(std::string_view event, std::string_view worker, int index, int pid,
               std::string_view detail) {
    const auto cfg = global::GetDaemonConfig();
    if (!cfg || !cfg->GetBool("remote_logging")) return;
    Target t = currentTarget();
    if (t.host.empty() || !eventBudget.take()) return;
    (void)Enqueue(std::move(t),
                  [json = logPacket(event, worker, index, pid, detail)] { return json; });
}

} // namespace kiv::telemetry
