#include "workers/stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"

namespace kiv::workers {

const int64_t pageSize = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
}();

const StatsEnv& DefaultStatsEnv() {
    // Never destroyed: samplers may still run while static objects are torn down.
    alignas(StatsEnv) static unsigned char storage[sizeof(StatsEnv)];
    static const StatsEnv* const env = ::new (storage) StatsEnv();
    return *env;
}

namespace {

// The /proc files read here are small; one buffer of this size holds any of them.
constexpr size_t kProcReadLimit = 4096;

bool readSmall(const std::string& path, std::string& out) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.resize(kProcReadLimit);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

std::string procPath(const StatsEnv& env, int pid, std::string_view file) {
    std::string p = env.procRoot;
    p += '/';
    p += std::to_string(pid);
    p += '/';
    p += file;
    return p;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls fn(field, number) for the white-space separated fields of s (numbered from 1) until
// fn returns false; gives the number of fields visited.
template <class F> int forEachField(std::string_view s, F&& fn) {
    int n = 0;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i]))
            ++i;
        if (i == s.size()) break;
        size_t j = i;
        while (j < s.size() && !isBlank(s[j]))
            ++j;
        if (!fn(s.substr(i, j - i), ++n)) break;
        i = j;
    }
    return n;
}

template <class T> bool parseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The user and system times from a stat line; nothing when the line does not give them. The
// command name (second field) may itself hold blanks and parentheses, so the fields are
// counted from the last ")".
std::optional<uint64_t> parseStatTicks(std::string_view line) {
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || close == 0 || close + 2 >= line.size()) return {};
    uint64_t utime = 0, stime = 0;
    bool ok = true;
    const int fields = forEachField(line.substr(close + 2), [&](std::string_view f, int n) {
        if (n == 12) ok = parseDecimal(f, utime);
        if (n == 13) ok = ok && parseDecimal(f, stime);
        return n < 13;
    });
    if (fields < 13 || !ok) return {};
    return utime + stime;
}

// The resident pages of a stat line (its 24th field), times `page`; nothing when the line
// has no such field.
std::optional<int64_t> parseStatResident(std::string_view line, int64_t page) {
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || close == 0 || close + 2 >= line.size()) return {};
    int64_t pages = 0;
    bool ok = false;
    const int fields = forEachField(line.substr(close + 2), [&](std::string_view f, int n) {
        if (n == 22) ok = parseDecimal(f, pages);
        return n < 22;
    });
    if (fields < 22 || !ok) return {};
    return pages * page;
}

int64_t parseStatmResident(std::string_view text, int64_t page) {
    int64_t pages = 0;
    bool ok = false;
    const int fields = forEachField(text, [&](std::string_view f, int n) {
        if (n == 2) ok = parseDecimal(f, pages);
        return n < 2;
    });
    return fields >= 2 && ok ? pages * page : 0;
}

int64_t ioValue(std::string_view line, std::string_view key) {
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back()))
        line.remove_suffix(1);
    int64_t v = 0;
    return parseDecimal(line, v) ? v : 0;
}

ProcIO parseIO(std::string_view text) {
    ProcIO r;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.starts_with("read_bytes:")) r.read = ioValue(line, "read_bytes:");
        if (line.starts_with("write_bytes:")) r.write = ioValue(line, "write_bytes:");
    }
    return r;
}

Time nowOf(const StatsEnv& env) {
    return env.now ? env.now() : std::chrono::system_clock::now();
}

// The samples of one worker's tick for the default collector, handed over together when the
// tick ends, each with where the collector found its ID the last time. The samples stay from
// tick to tick, so that refilling one reuses its strings' storage: an idle daemon with
// hundreds of workers would otherwise allocate and free each sample's IDs every second. Only
// a few are kept: as many as the biggest worker's children, up to kKept.
struct PassBatch {
    static constexpr size_t kKept = 64;
    std::vector<collector::Sample> samples;
    std::vector<uint32_t*> hints;
    size_t used = 0;

    collector::Sample& next(uint32_t* hint) {
        hints.push_back(hint);
        if (used == samples.size()) {
            ++used;
            return samples.emplace_back();
        }
        // Back to a default sample, keeping what its strings have allocated.
        collector::Sample& s = samples[used++];
        collector::Sample fresh;
        for (auto field : {&collector::Sample::WorkerID, &collector::Sample::WorkerName,
                           &collector::Sample::ChildID}) {
            (s.*field).clear();
            (fresh.*field).swap(s.*field);
        }
        s = std::move(fresh);
        return s;
    }
    void handOver() {
        if (used == 0) return;
        collector::PushAll(std::span<const collector::Sample>(samples.data(), used), hints);
        used = 0;
        hints.clear();
        if (samples.size() > kKept) {
            samples.resize(kKept);
            samples.shrink_to_fit();
        }
    }
};

// While a sampling pass runs on a thread, where its samples go.
thread_local PassBatch* passBatch = nullptr;

// Fills a sample with `fill` and hands it on: to the caller's push, the running pass's batch,
// or the default collector. `hint` is kept for the collector (see OfferAll).
template <class F> void emit(const StatsEnv& env, uint32_t* hint, F&& fill) {
    if (!env.push && passBatch) {
        fill(passBatch->next(hint));
        return;
    }
    collector::Sample s;
    fill(s);
    if (env.push)
        env.push(std::move(s));
    else
        collector::Push(std::move(s));
}

// A worker's ID and name as one tick reads them: the ID is fixed, the name is held by the
// settings snapshot kept here.
struct WorkerIdentity {
    explicit WorkerIdentity(const Worker& w) : settings(w.Settings()), id(w.ID) {}
    SettingsPtr settings;
    const std::string& id;
    const std::string& name() const { return settings->Name; }
};

// What one sample of one process reads.
struct ProcReading {
    ProcStat stat;
    ProcIO io;
    int fds = 0;
};

ProcReading readByPath(int pid, const StatsEnv& env) {
    return {readProcStat(pid, env), readProcIOTotal(pid, env), readFDCount(pid, env)};
}

// Kept-open descriptors cost the daemon's descriptor budget: at most this share of the
// open-files limit is spent on them; beyond it a child is read by path, as without a cache.
std::atomic<int64_t> keptOpen{0};

int64_t keptOpenLimit() {
    static const int64_t limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096L;
        return static_cast<long>(rl.rlim_cur / 4);
    }();
    return limit;
}

// Whether `dir` is a process's fd directory in procfs, whose size the kernel reports as the
// number of open descriptors (counted from its table, without listing the entries).
bool sizeIsFDCount(const Fd& dir) {
    struct statfs fs {};
    return dir && ::fstatfs(dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The open descriptors of a process from its fd directory: the size where it is the count; a
// size of 0 (older kernels, or truly no descriptors) falls back to the listing.
int countFDs(const Fd& dir, bool bySize);

// Entries of an open directory other than "." and "..", read again from its start.
int countEntries(const Fd& dir) {
    if (::lseek(dir.get(), 0, SEEK_SET) != 0) return 0;
    alignas(8) char buf[4096];
    int n = 0;
    for (;;) {
        const ssize_t got = ::getdents64(dir.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? 0 : n;
        for (ssize_t off = 0; off < got;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            const std::string_view name = d->d_name;
            if (name != "." && name != "..") ++n;
            off += d->d_reclen;
        }
    }
}

int countFDs(const Fd& dir, bool bySize) {
    struct stat st {};
    if (bySize && ::fstat(dir.get(), &st) == 0 && st.st_size > 0)
        return static_cast<int>(st.st_size);
    return countEntries(dir);
}

// The /proc files of one process, opened once and re-read at offset 0 on every sample. The
// descriptors belong to that process: once it has been reaped they give errors (zeros), never
// the figures of a later process under the same pid, so they are reopened only when the child
// runs a new process.
class ProcFiles {
public:
    ProcFiles() = default;
    ProcFiles(const ProcFiles&) = delete;
    ProcFiles& operator=(const ProcFiles&) = delete;
    ~ProcFiles() { close(); }

    ProcReading read(int pid, Time start, const StatsEnv& env) {
        if (pid != pid_ || start != start_) reopen(pid, start, env);
        if (!held_) return readByPath(pid, env);
        char buf[kProcReadLimit]; // left as it is: only what a read fills is looked at
        ProcReading r;
        // The process's CPU clock moves whenever one of its threads has run. While it stands
        // still since the files were last read, the times of the stat line, the io counters
        // and the open descriptors are still the ones read then: each changes only by the
        // process's own doing. The resident size can shrink without it (reclaim), so it is
        // read again from statm once it is older than `residentKept`: reading statm every
        // second cost more than the rest of an idle process's sample, and memory the kernel
        // takes back from a process asleep can wait that long to show. The clock is read
        // before the files, so that files read later than their clock are never taken as
        // still current. A process that has ended and been reaped has no clock any more, and
        // is read in full.
        const std::optional<uint64_t> ran = cpuClock();
        std::optional<int64_t> rss;
        std::optional<std::string_view> text;
        if (ran && last_ && *ran == last_->clock) {
            const auto now = std::chrono::steady_clock::now();
            bool kept = now - last_->residentAt < env.residentKept;
            if (!kept && (text = safeio::ReadFromStart(statm_, buf))) {
                last_->rss = parseStatmResident(*text, env.pageSize);
                last_->residentAt = now;
                kept = true;
            }
            if (kept) {
                r.stat = {last_->ticks, last_->rss};
                r.io = last_->io;
                r.fds = last_->fds;
                return r;
            }
        }
        last_.reset();
        // The stat line carries the resident size too (the same count statm gives), which
        // spares a second file per sample; statm only where the line has no such field.
        std::optional<uint64_t> ticks;
        if ((text = safeio::ReadFromStart(stat_, buf))) {
            ticks = parseStatTicks(*text);
            r.stat.ticks = ticks.value_or(0);
            rss = parseStatResident(*text, env.pageSize);
        }
        if (!rss && (text = safeio::ReadFromStart(statm_, buf)))
            rss = parseStatmResident(*text, env.pageSize);
        r.stat.rss = rss.value_or(0);
        const bool ioRead = (text = safeio::ReadFromStart(io_, buf)).has_value();
        if (ioRead) r.io = parseIO(*text);
        r.fds = countFDs(fd_, fdBySize_);
        if (ran && ticks && ioRead)
            last_ = Last{*ran, *ticks, r.stat.rss, std::chrono::steady_clock::now(), r.io, r.fds};
        return r;
    }

private:
    static constexpr int kFiles = 4;

    // The process's CPU time in nanoseconds, the sum over its threads, live and ended; only
    // for the system's own /proc, whose process ids are the ones the clock takes.
    std::optional<uint64_t> cpuClock() const {
        if (!clock_) return {};
        timespec ts{};
        if (::clock_gettime(*clock_, &ts) != 0) return {};
        return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u +
               static_cast<uint64_t>(ts.tv_nsec);
    }

    void reopen(int pid, Time start, const StatsEnv& env) {
        close();
        pid_ = pid;
        start_ = start;
        if (keptOpen.fetch_add(kFiles) + kFiles > keptOpenLimit()) {
            keptOpen.fetch_sub(kFiles);
            return;
        }
        held_ = true;
        auto open = [&](std::string_view file, int flags) {
            return Fd(::open(procPath(env, pid, file).c_str(), O_RDONLY | O_CLOEXEC | flags));
        };
        stat_ = open("stat", 0);
        statm_ = open("statm", 0);
        io_ = open("io", 0);
        fd_ = open("fd", O_DIRECTORY);
        fdBySize_ = sizeIsFDCount(fd_);
        clockid_t id{};
        if (env.procRoot == "/proc" && ::clock_getcpuclockid(pid, &id) == 0) clock_ = id;
    }

    void close() {
        clock_.reset();
        last_.reset();
        if (!held_) return;
        stat_.reset();
        statm_.reset();
        io_.reset();
        fd_.reset();
        keptOpen.fetch_sub(kFiles);
        held_ = false;
    }

    int pid_ = 0;
    Time start_{};
    bool held_ = false;
    bool fdBySize_ = false;
    Fd stat_, statm_, io_, fd_;
    std::optional<clockid_t> clock_;
    // The figures of the last full read, and the CPU clock read just before it; the resident
    // size is that of the last read of it, full or statm alone, taken at `residentAt`.
    struct Last {
        uint64_t clock;
        uint64_t ticks;
        int64_t rss;
        std::chrono::steady_clock::time_point residentAt;
        ProcIO io;
        int fds;
    };
    std::optional<Last> last_;
};

// The kept-open files of one worker's children, owned by that worker's sampling. A worker
// has few children, kept in the order of its list: a child is found at its place in the
// list, or else by a scan.
struct ChildFileCache {
    struct Entry {
        const Children* key = nullptr;
        std::weak_ptr<Children> child; // keeps the key from being reused while listed here
        ProcFiles files;
        bool seen = false;
        uint32_t collectorSlot = collector::Collector::Window::kNoSlot;
    };
    std::vector<std::unique_ptr<Entry>> entries;
    uint32_t workerSlot = collector::Collector::Window::kNoSlot; // the worker's, likewise

    Entry& of(Children& child, size_t place) {
        if (place < entries.size() && entries[place]->key == &child) return *entries[place];
        for (auto& e : entries)
            if (e->key == &child) return *e;
        auto& e = *entries.emplace_back(std::make_unique<Entry>());
        e.key = &child;
        e.child = child.weak_from_this();
        return e;
    }
};
} // namespace

ProcStat readProcStat(int pid, const StatsEnv& env) {
    ProcStat r;
    if (pid < 1) return r;
    std::string buf;
    if (readSmall(procPath(env, pid, "stat"), buf)) r.ticks = parseStatTicks(buf).value_or(0);
    if (readSmall(procPath(env, pid, "statm"), buf)) r.rss = parseStatmResident(buf, env.pageSize);
    return r;
}

ProcIO readProcIOTotal(int pid, const StatsEnv& env) {
    if (pid < 1) return {};
    std::string buf;
    if (!readSmall(procPath(env, pid, "io"), buf)) return {};
    return parseIO(buf);
}

int readFDCount(int pid, const StatsEnv& env) {
    if (pid < 1) return 0;
    const std::string path = procPath(env, pid, "fd");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return 0;
    int n = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    return n;
}

namespace {

// What a sample leaves in the child, read under the same hold of its lock.
struct ChildSums {
    double cpu = 0;
    int64_t rss = 0;
};

// `who` is the child's worker as the caller read it (one read for all its children);
// `cache` keeps the /proc files open, when the caller keeps them, and `place` is the child's
// place in its worker's list.
ChildSums sampleChild(Children& child, const StatsEnv& env, ChildFileCache* cache, size_t place,
                      const WorkerIdentity* who) {
    int pid = 0;
    Time start{};
    {
        std::lock_guard lk(child.childrenMutex);
        if (child.Status != StatusRunning || child.PID < 1) {
            child.CPU = 0;
            return {child.CPU, child.RSS};
        }
        pid = child.PID;
        start = child.StartTime;
    }
    // The /proc reads stay outside the child's lock.
    ProcReading rd;
    uint32_t* hint = nullptr;
    if (cache) {
        auto& kept = cache->of(child, place);
        kept.seen = true;
        hint = &kept.collectorSlot;
        rd = kept.files.read(pid, start, env);
    } else {
        rd = readByPath(pid, env);
    }
    const ProcStat& st = rd.stat;
    const ProcIO& io = rd.io;
    const Time now = nowOf(env);

    ChildSums out;
    int64_t readDelta = 0, writeDelta = 0;
    {
        std::lock_guard lk(child.childrenMutex);
        child.RSS = st.rss;
        if (child.prevSampleTime == Time{}) {
            // First sample after a start: a baseline only.
            child.prevCPUTicks = st.ticks;
            child.prevSampleTime = now;
            child.prevIORead = io.read;
            child.prevIOWrite = io.write;
            return {child.CPU, child.RSS};
        }
        const double dt = std::chrono::duration<double>(now - child.prevSampleTime).count();
        if (dt > 0) {
            // Signed, so that a smaller count (a reused pid) gives 0 rather than a huge value.
            const auto diff = static_cast<int64_t>(st.ticks - child.prevCPUTicks);
            const double cpu = static_cast<double>(diff) / 100.0 / dt * 100.0;
            child.CPU = cpu < 0 ? 0 : cpu;
        }
        readDelta = io.read - child.prevIORead;
        writeDelta = io.write - child.prevIOWrite;
        child.prevCPUTicks = st.ticks;
        child.prevSampleTime = now;
        child.prevIORead = io.read;
        child.prevIOWrite = io.write;
        out = {child.CPU, child.RSS};
    }
    std::optional<WorkerIdentity> own;
    if (!who && child.Worker) own.emplace(*child.Worker);
    emit(env, hint, [&](collector::Sample& s) {
        if (const WorkerIdentity* id = who ? who : own ? &*own : nullptr) {
            s.WorkerID = id->id;
            s.WorkerName = id->name();
        }
        s.ChildID = child.ID;
        s.CPU = out.cpu;
        s.RSS = st.rss;
        s.FDCount = rd.fds;
        s.IORead = readDelta < 0 ? 0 : readDelta;
        s.IOWrite = writeDelta < 0 ? 0 : writeDelta;
    });
    return out;
}

// The children of the worker being sampled, copied into storage kept from tick to tick.
thread_local std::vector<ChildPtr> tickChildren;

void tickWorker(Worker& w, const StatsEnv& env, ChildFileCache* cache) {
    std::vector<ChildPtr>& list = tickChildren;
    w.GetChildren(list);
    if (cache)
        for (auto& e : cache->entries)
            e->seen = false;
    double cpu = 0;
    int64_t rss = 0, active = 0, total = 0;
    const WorkerIdentity who(w);
    for (size_t i = 0; i < list.size(); ++i) {
        Children& c = *list[i];
        const ChildSums f = sampleChild(c, env, cache, i, &who);
        cpu += f.cpu;
        rss += f.rss;
        active += c.activeConns.load();
        total += c.totalConns.load();
    }
    list.clear();
    // Children that left the list, or are not running, give their descriptors back.
    if (cache) std::erase_if(cache->entries, [](const auto& e) { return !e->seen; });
    int running = 0;
    {
        std::lock_guard lk(w.infoMutex);
        w.Info.CPU = cpu;
        w.Info.RSS = rss;
        w.Info.ActiveConns = active;
        w.Info.TotalConns = total;
        running = w.Info.Running;
    }
    emit(env, cache ? &cache->workerSlot : nullptr, [&](collector::Sample& s) {
        s.WorkerID = who.id;
        s.WorkerName = who.name();
        s.ActiveConns = active;
        s.TotalConns = total;
        s.Running = running;
    });
    w.checkLogRotation();
}

// ---- the daemon-wide sampler ----

using SteadyClock = std::chrono::steady_clock;

// Samples due within this much of each other are taken by one pass: a sample may come up to
// this much early, and hundreds of workers with the same period cost one wake-up, not one each.
constexpr SteadyClock::duration kResolution = std::chrono::milliseconds(100);

// One worker's sampling, from its start to its stop.
struct Subscription {
    std::weak_ptr<Worker> worker;
    sync::EventPtr stop;
    // The daemon's own settings are shared, not copied: a copy is a hundred bytes a worker.
    std::shared_ptr<const StatsEnv> env;
    SteadyClock::time_point due; // under the sampler's lock
    sync::EventPtr ended = std::make_shared<sync::Event>();
    ChildFileCache files; // touched only by the sampling job
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// One timer on the I/O lane for all workers. A tick picks the workers whose sample is due and
// hands them to one blocking-lane job, which does their /proc reads one after the other; while
// that job runs, ticks pick nothing, so two jobs never overlap and a slow one only delays.
class Sampler {
public:
    void add(SubscriptionPtr sub) {
        std::lock_guard lk(mu_);
        sub->due = SteadyClock::now() + sub->env->tick;
        const auto due = sub->due;
        subs_.push_back(std::move(sub));
        if (!timer_) timer_.emplace(runtime::IOContext());
        // The timer sleeps until the earliest due sample: a newcomer due sooner moves it.
        if (!armed_ || due < timer_->expiry()) armLocked(due);
    }

private:
    // Waits until `at` (replacing any pending wait, whose handler then sees the cancel).
    void armLocked(SteadyClock::time_point at) {
        armed_ = true;
        timer_->expires_at(at);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) tick();
        });
    }

    void tick() {
        std::vector<SubscriptionPtr> due;
        std::lock_guard lk(mu_);
        const auto now = SteadyClock::now();
        if (subs_.empty()) {
            armed_ = false;
            return;
        }
        if (jobRunning_) {
            // A slow pass delays the next; it never overlaps it.
            armLocked(now + kResolution);
            return;
        }
        auto next = SteadyClock::time_point::max();
        for (const auto& s : subs_) {
            const bool over = s->stop->IsClosed() || s->worker.expired();
            if (over || s->due <= now + kResolution) {
                due.push_back(s);
                // Like a ticker: samples missed while a pass was slow are dropped, not caught up.
                s->due += s->env->tick;
                if (s->due <= now) s->due = now + s->env->tick;
            }
            next = std::min(next, s->due);
        }
        if (!due.empty()) {
            jobRunning_ = true;
            runtime::Post([this, due = std::move(due)] { job(due); }, "worker sampling");
        }
        armLocked(std::max(next, now + std::chrono::milliseconds(1)));
    }

    void job(const std::vector<SubscriptionPtr>& due) {
        std::vector<SubscriptionPtr> over;
        passBatch = &batch_;
        for (const auto& s : due) {
            const WorkerPtr w = s->worker.lock();
            if (!w || s->stop->IsClosed()) {
                over.push_back(s);
                continue;
            }
            global::Recovered("worker sampling", [&] { tickWorker(*w, *s->env, &s->files); });
            // After each worker, so that its samples' IDs are still those of live objects;
            // a tick cut short by a failure hands over what it had.
            batch_.handOver();
        }
        passBatch = nullptr;
        {
            std::lock_guard lk(mu_);
            std::erase_if(subs_, [&](const SubscriptionPtr& s) {
                return std::find(over.begin(), over.end(), s) != over.end();
            });
            jobRunning_ = false;
        }
        for (const auto& s : over) {
            s->files.entries.clear();
            s->ended->Close();
        }
    }

    std::mutex mu_;
    std::vector<SubscriptionPtr> subs_;              // under mu_
    bool armed_ = false;                             // a timer wait is pending; under mu_
    bool jobRunning_ = false;                        // under mu_
    std::optional<boost::asio::steady_timer> timer_; // used under mu_ only
    PassBatch batch_;                                // touched only by the running job
};

Sampler& sampler() {
    // Never destroyed: jobs and timer handlers may still run while static objects go.
    static Sampler* s = new Sampler;
    return *s;
}

sync::EventPtr subscribe(const std::weak_ptr<Worker>& w, const sync::EventPtr& stop,
                         const StatsEnv& env) {
    auto sub = std::make_shared<Subscription>();
    sub->worker = w;
    sub->stop = stop;
    if (&env == &DefaultStatsEnv())
        sub->env = std::shared_ptr<const StatsEnv>(std::shared_ptr<void>(), &env);
    else
        sub->env = std::make_shared<const StatsEnv>(env);
    auto ended = sub->ended;
    sampler().add(std::move(sub));
    return ended;
}

} // namespace

void updateStats(Children& child, const StatsEnv& env) {
    (void)sampleChild(child, env, nullptr, 0, nullptr);
}

void statsTick(Worker& w, const StatsEnv& env) {
    tickWorker(w, env, nullptr);
}

void startStats(const std::weak_ptr<Worker>& w, const sync::EventPtr& stop, const StatsEnv& env) {
    if (!stop || w.expired()) return;
    (void)subscribe(w, stop, env);
}

void runStats(const std::weak_ptr<Worker>& w, const sync::EventPtr& stop, const StatsEnv& env) {
    if (!stop || w.expired()) return;
    subscribe(w, stop, env)->Wait();
}

} // namespace kiv::workers
