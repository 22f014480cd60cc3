#include "workers/stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "safeio/fd.hpp"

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

// The user and system times from a stat line. The command name (second field) may itself
// hold blanks and parentheses, so the fields are counted from the last ")".
uint64_t parseStatTicks(std::string_view line) {
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || close == 0 || close + 2 >= line.size()) return 0;
    uint64_t utime = 0, stime = 0;
    bool ok = true;
    const int fields = forEachField(line.substr(close + 2), [&](std::string_view f, int n) {
        if (n == 12) ok = parseDecimal(f, utime);
        if (n == 13) ok = ok && parseDecimal(f, stime);
        return n < 13;
    });
    return fields >= 13 && ok ? utime + stime : 0;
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

Time nowOf(const StatsEnv& env) {
    return env.now ? env.now() : std::chrono::system_clock::now();
}

void pushOf(const StatsEnv& env, collector::Sample s) {
    if (env.push) {
        env.push(std::move(s));
    } else {
        collector::Push(std::move(s));
    }
}

struct WorkerIdentity {
    std::string id, name;
};

WorkerIdentity identityOf(Worker& w) {
    std::lock_guard lk(w.workerMutex); // a rename changes Name under this lock
    return {w.ID, w.Name};
}

} // namespace

ProcStat readProcStat(int pid, const StatsEnv& env) {
    ProcStat r;
    if (pid < 1) return r;
    std::string buf;
    if (readSmall(procPath(env, pid, "stat"), buf)) r.ticks = parseStatTicks(buf);
    if (readSmall(procPath(env, pid, "statm"), buf)) r.rss = parseStatmResident(buf, env.pageSize);
    return r;
}

ProcIO readProcIOTotal(int pid, const StatsEnv& env) {
    ProcIO r;
    if (pid < 1) return r;
    std::string buf;
    if (!readSmall(procPath(env, pid, "io"), buf)) return r;
    std::string_view rest = buf;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.starts_with("read_bytes:")) r.read = ioValue(line, "read_bytes:");
        if (line.starts_with("write_bytes:")) r.write = ioValue(line, "write_bytes:");
    }
    return r;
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

void updateStats(Children& child, const StatsEnv& env) {
    int pid = 0;
    {
        std::lock_guard lk(child.childrenMutex);
        if (child.Status != StatusRunning || child.PID < 1) {
            child.CPU = 0;
            return;
        }
        pid = child.PID;
    }
    // The /proc reads stay outside the child's lock.
    const ProcStat st = readProcStat(pid, env);
    const ProcIO io = readProcIOTotal(pid, env);
    const int fds = readFDCount(pid, env);
    const Time now = nowOf(env);
    WorkerIdentity who;
    if (child.Worker) who = identityOf(*child.Worker);

    collector::Sample s;
    {
        std::lock_guard lk(child.childrenMutex);
        child.RSS = st.rss;
        if (child.prevSampleTime == Time{}) {
            // First sample after a start: a baseline only.
            child.prevCPUTicks = st.ticks;
            child.prevSampleTime = now;
            child.prevIORead = io.read;
            child.prevIOWrite = io.write;
            return;
        }
        const double dt = std::chrono::duration<double>(now - child.prevSampleTime).count();
        if (dt > 0) {
            // Signed, so that a smaller count (a reused pid) gives 0 rather than a huge value.
            const auto diff = static_cast<int64_t>(st.ticks - child.prevCPUTicks);
            const double cpu = static_cast<double>(diff) / 100.0 / dt * 100.0;
            child.CPU = cpu < 0 ? 0 : cpu;
        }
        const int64_t readDelta = io.read - child.prevIORead;
        const int64_t writeDelta = io.write - child.prevIOWrite;
        child.prevCPUTicks = st.ticks;
        child.prevSampleTime = now;
        child.prevIORead = io.read;
        child.prevIOWrite = io.write;

        s.WorkerID = std::move(who.id);
        s.WorkerName = std::move(who.name);
        s.ChildID = child.ID;
        s.CPU = child.CPU;
        s.RSS = st.rss;
        s.FDCount = fds;
        s.IORead = readDelta < 0 ? 0 : readDelta;
        s.IOWrite = writeDelta < 0 ? 0 : writeDelta;
    }
    pushOf(env, std::move(s));
}

void statsTick(Worker& w, const StatsEnv& env) {
    const std::vector<ChildPtr> list = w.GetChildren();
    double cpu = 0;
    int64_t rss = 0, active = 0, total = 0;
    for (const auto& c : list) {
        updateStats(*c, env);
        {
            std::lock_guard lk(c->childrenMutex);
            cpu += c->CPU;
            rss += c->RSS;
        }
        active += c->activeConns.load();
        total += c->totalConns.load();
    }
    int running = 0;
    {
        std::lock_guard lk(w.infoMutex);
        w.Info.CPU = cpu;
        w.Info.RSS = rss;
        w.Info.ActiveConns = active;
        w.Info.TotalConns = total;
        running = w.Info.Running;
    }
    WorkerIdentity who = identityOf(w);
    collector::Sample s;
    s.WorkerID = std::move(who.id);
    s.WorkerName = std::move(who.name);
    s.ActiveConns = active;
    s.TotalConns = total;
    s.Running = running;
    pushOf(env, std::move(s));
    w.checkLogRotation();
}

void runStats(const std::weak_ptr<Worker>& weak, const global::EventPtr& stop,
              const StatsEnv& env) {
    if (!stop) return;
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + env.tick;
    for (;;) {
        if (stop->WaitFor(next - Clock::now())) return;
        const WorkerPtr worker = weak.lock();
        if (!worker) return;
        statsTick(*worker, env);
        // Like a ticker: ticks missed while a slow tick ran are dropped, not caught up.
        next += env.tick;
        const auto now = Clock::now();
        if (next <= now) next = now + env.tick;
    }
}

} // namespace kiv::workers
