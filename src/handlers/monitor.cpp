#include "handlers/monitor.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "global/global.hpp"
#include "global/version.hpp"
#include "sync/immortal.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view R = "çR-";
constexpr std::string_view kDim = "ç238-";
constexpr std::string_view kGrey = "ç244-";

std::mutex& procRootMu = sync::Immortal<std::mutex>();
std::string& procRoot = sync::Immortal<std::string>("/proc");

std::string procPath(std::string_view name) {
    std::lock_guard lk(procRootMu);
    return procRoot + "/" + std::string(name);
}

std::optional<std::string> readProc(std::string_view name) {
    std::ifstream in(procPath(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; }

void skipBlanks(std::string_view& s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
}

// Decimal digits (with an optional sign when `sign`) at the start of `s`, consumed.
template <class T> std::optional<T> scanInt(std::string_view& s, bool sign) {
    std::string_view t = s;
    bool neg = false;
    if (sign && !t.empty() && (t.front() == '+' || t.front() == '-')) {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    T v = 0;
    while (!t.empty() && t.front() >= '0' && t.front() <= '9') {
        v = static_cast<T>(v * 10 + static_cast<T>(t.front() - '0'));
        t.remove_prefix(1);
    }
    s = t;
    return neg ? static_cast<T>(-v) : v;
}

std::optional<double> scanFloat(std::string_view& s) {
    skipBlanks(s);
    std::string buf(s.substr(0, 64));
    char* end = nullptr;
    const double v = std::strtod(buf.c_str(), &end);
    if (end == buf.c_str() || !std::isfinite(v)) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - buf.c_str()));
    return v;
}

// "<key> %d kB" at the start of `piece`.
std::optional<int64_t> scanMemLine(std::string_view piece, std::string_view key) {
    if (piece.substr(0, key.size()) != key) return std::nullopt;
    piece.remove_prefix(key.size());
    skipBlanks(piece);
    return scanInt<int64_t>(piece, true);
}

int logicalCPUs() {
    static const int n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return CPU_COUNT(&set);
        const long c = sysconf(_SC_NPROCESSORS_ONLN);
        return c > 0 ? static_cast<int>(c) : 1;
    }();
    return n;
}

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string printf1(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string printfInt(const char* fmt, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string repeat(std::string_view unit, int n) {
    std::string out;
    out.reserve(unit.size() * static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

// The first `n` code points of `s`, padded with blanks to `n` cells ("%-9.9s").
std::string cutPad(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
        ++count;
    }
    return text::Pad(s.substr(0, i), static_cast<int>(n));
}

std::string_view heatColour(double v, double red, double amber, std::string_view cool) {
    if (v >= red) return "ç196-";
    if (v >= amber) return "ç220-";
    return cool;
}
std::string_view cpuColour(double v) { return heatColour(v, 85, 60, "ç82-"); }

std::string_view statusDot(std::string_view status) {
    if (status == workers::StatusRunning) return "ç82-●çR-";
    if (status == workers::StatusClosing || status == workers::StatusRestarting)
        return "ç220-●çR-";
    if (status == workers::StatusStopped) return "ç196-●çR-";
    return "ç244-●çR-";
}

std::string restartText(int64_t errors, int64_t others) {
    if (errors > 0)
        return "ç196-" + std::to_string(errors) + " err" + std::string(R) + "+" +
               std::to_string(others);
    return std::to_string(errors + others);
}

std::string clockText(workers::Time now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

constexpr int64_t kMiB = 1048576;

void appendWorker(std::string& out, const MonitorWorker& w, workers::Time now) {
    double cpu = 0;
    int64_t rss = 0, errors = 0, others = 0;
    for (const auto& c : w.Children) {
        cpu += c.CPU;
        rss += c.RSS;
        errors += c.ErrorRestarts;
        others += int64_t{c.NormalRestarts} + c.WatchRestarts;
    }
    std::string status = w.Status;
    if (w.Running > 0 && w.TotalChildren > 0 && w.Running < w.TotalChildren)
        status = "partial " + std::to_string(w.Running) + "/" + std::to_string(w.TotalChildren);
    const auto colour = cpuColour(cpu);
    out += "   " + text::Pad(w.Name, 27) + " " + std::string(statusDot(w.Status)) + " ";
    out += std::string(kGrey) + cutPad(status, 9) + std::string(R) + "  ";
    out += std::string(colour) + printf1("%5.1f", cpu) + "%" + std::string(R) + "  ";
    out += std::string(kGrey) + printfInt("%6lld", static_cast<long long>(rss / kMiB)) +
           std::string(R) + "  " + restartText(errors, others) + "\n";

    for (size_t i = 0; i < w.Children.size(); ++i) {
        const auto& c = w.Children[i];
        const bool last = i + 1 == w.Children.size();
        out += "   " + std::string(kDim) + (last ? "└─" : "├─") + std::string(R) + " ";
        out += std::string(kGrey) + "#" + printfInt("%-3lld", int64_t{c.Index} + 1) +
               std::string(R) + " ";
        out += std::string(kGrey) +
               (c.PID > 0 ? printfInt("%-8lld", c.PID) : std::string(8, ' ')) +
               std::string(R) + " ";
        out += std::string(kGrey) + monRuntime(c.StartTime, now) + std::string(R) + "    ";
        out += std::string(statusDot(c.Status)) + " " + std::string(kGrey) +
               cutPad(c.Status, 9) + std::string(R) + "  ";
        out += std::string(cpuColour(c.CPU)) + printf1("%5.1f", c.CPU) + "%" + std::string(R) +
               "  ";
        out += std::string(kGrey) + printfInt("%6lld", static_cast<long long>(c.RSS / kMiB)) +
               std::string(R) + "  ";
        out += restartText(c.ErrorRestarts, int64_t{c.NormalRestarts} + c.WatchRestarts);
        if (c.ActiveConns > 0 || c.TotalConns > 0)
            out += "  " + std::string(kGrey) + "conn " + std::string(R) +
                   std::to_string(c.ActiveConns) + "/" + std::to_string(c.TotalConns) +
                   std::string(R);
        out += "\n";
    }
}

} // namespace

void SetMonitorProcRoot(std::string root) {
    std::lock_guard lk(procRootMu);
    procRoot = std::move(root);
}

std::pair<cpuSample, bool> readCPUSample() {
    auto text = readProc("stat");
    if (!text) return {cpuSample{}, false};
    std::string_view s = *text;
    if (s.substr(0, 3) != "cpu") return {cpuSample{}, false};
    s.remove_prefix(3);
    cpuSample out;
    uint64_t* fields[] = {&out.user, &out.nice,   &out.system,  &out.idle,
                          &out.iowait, &out.irq, &out.softirq, &out.steal};
    int got = 0;
    for (uint64_t* f : fields) {
        // Each number must be preceded by blanks: "cpu0" is not the aggregate line.
        if (s.empty() || !isBlank(s.front())) break;
        skipBlanks(s);
        auto v = scanInt<uint64_t>(s, false);
        if (!v) break;
        *f = *v;
        ++got;
    }
    return {out, got >= 4};
}

std::optional<double> cpuDelta(const cpuSample& a, const cpuSample& b) {
    const uint64_t cpuSample::*fields[] = {&cpuSample::user,    &cpuSample::nice,
                                           &cpuSample::system,  &cpuSample::idle,
                                           &cpuSample::iowait,  &cpuSample::irq,
                                           &cpuSample::softirq, &cpuSample::steal};
    double total = 0, idle = 0;
    for (auto f : fields) {
        // Signed: a counter that went back (a reset, a bad read) says nothing about the last
        // second, where unsigned wrap-around would show 100 % or 0 %.
        const auto d = static_cast<int64_t>(b.*f - a.*f);
        if (d < 0) return std::nullopt;
        total += static_cast<double>(d);
        if (f == &cpuSample::idle || f == &cpuSample::iowait) idle += static_cast<double>(d);
    }
    if (total <= 0) return 0.0;
    return std::clamp((total - idle) / total * 100, 0.0, 100.0);
}

std::pair<int64_t, int64_t> readMemKB() {
    auto text = readProc("meminfo");
    if (!text) return {0, 0};
    int64_t total = 0, avail = 0;
    std::string_view rest = *text;
    for (int piece = 0; piece < 30 && !rest.empty(); ++piece) {
        std::string_view line = rest;
        if (piece < 29) {
            const auto nl = rest.find('\n');
            line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        } else {
            rest = {};
        }
        if (auto v = scanMemLine(line, "MemTotal:")) total = *v;
        if (auto v = scanMemLine(line, "MemAvailable:")) avail = *v;
    }
    return {total - avail, total};
}

std::array<double, 3> readLoadAvg() {
    std::array<double, 3> out{};
    auto text = readProc("loadavg");
    if (!text) return out;
    std::string_view s = *text;
    for (auto& v : out) {
        auto f = scanFloat(s);
        if (!f) break;
        v = *f;
    }
    return out;
}

double readUptimeSecs() {
    auto text = readProc("uptime");
    if (!text) return 0;
    std::string_view s = *text;
    return scanFloat(s).value_or(0);
}

std::string monUptimeStr(int64_t s) {
    const int64_t days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60;
    char buf[64];
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%lldd %02lldh %02lldm", static_cast<long long>(days),
                      static_cast<long long>(hours), static_cast<long long>(minutes));
    else if (hours > 0)
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(hours),
                      static_cast<long long>(minutes));
    else
        std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(minutes));
    return buf;
}

std::string monBar(double percent, int width, std::string_view fill, std::string_view empty) {
    width = std::max(width, 2);
    int filled = 0;
    if (std::isfinite(percent)) {
        const double f = std::round(static_cast<double>(width) * percent / 100);
        filled = static_cast<int>(std::clamp(f, 0.0, static_cast<double>(width)));
    }
    return std::string(fill) + repeat("█", filled) + std::string(empty) +
           repeat("░", width - filled) + std::string(R);
}

std::string monRuntime(workers::Time start, workers::Time now) {
    if (start == workers::Time{}) return "      —";
    const auto d = std::max(now - start, workers::Time::duration::zero());
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    const long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    char buf[64];
    if (h == 0) {
        std::snprintf(buf, sizeof buf, "  %2lld:%02lld", m, s);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    return text::PadLeft(buf, 7);
}

MonitorView gatherMonitorView(int cols, double cpu) {
    MonitorView v;
    v.Cols = cols;
    v.CPU = cpu;
    v.Host = hostName();
    v.UptimeSecs = readUptimeSecs();
    v.Now = std::chrono::system_clock::now();
    v.Load = readLoadAvg();
    v.LogicalCPUs = logicalCPUs();
    std::tie(v.MemUsedKB, v.MemTotalKB) = readMemKB();
    v.Relay = KIVNetworkStatus();
    for (const auto& w : workers::RegistrySnapshot()) {
        MonitorWorker mw;
        {
            std::lock_guard lk(w->workerMutex);
            mw.Name = w->Name;
        }
        mw.Status = w->GetStatus();
        const auto info = w->GetInfo();
        mw.TotalChildren = info.TotalChildren;
        mw.Running = info.Running;
        for (const auto& c : w->GetChildren())
            mw.Children.push_back(c->Snapshot());
        v.Workers.push_back(std::move(mw));
    }
    return v;
}

std::string buildMonitorScreen(const MonitorView& v) {
    const int W = v.Cols < 60 ? 80 : std::min(v.Cols, kMonitorMaxCols);
    const int barWidth = W - 44;
    const std::string r(R), dim(kDim), grey(kGrey);
    const std::string rule = dim + repeat("─", W) + r + "\n";

    std::string out = "\x1b[H";
    out += " ç51-KIV v" + std::string(global::Version) + r + "  " + dim + "│" + r + "  " + grey +
           v.Host + r + "  " + dim + "│" + r + "  up " + grey +
           monUptimeStr(static_cast<int64_t>(v.UptimeSecs)) + r + "  " + dim + "│" + r + "  " +
           grey + clockText(v.Now) + r + "\n";
    out += rule;

    const auto cpuCol = cpuColour(v.CPU);
    out += " " + grey + "CPU" + r + " [" + monBar(v.CPU, barWidth, cpuCol, kDim) + "] " +
           std::string(cpuCol) + printf1("%5.1f", v.CPU) + "%" + r;
    out += "   " + grey + "Load" + r;
    const int cpus = std::max(v.LogicalCPUs, 1);
    for (double load : v.Load)
        out += "  " + std::string(cpuColour(load * 100 / cpus)) + printf1("%.2f", load) + r;
    out += "\n";

    const double ramPct =
        v.MemTotalKB > 0 ? static_cast<double>(v.MemUsedKB) / static_cast<double>(v.MemTotalKB) * 100
                         : 0;
    const auto ramCol = heatColour(ramPct, 85, 65, "ç75-");
    out += " " + grey + "RAM" + r + " [" + monBar(ramPct, barWidth, ramCol, kDim) + "] " +
           std::string(ramCol) + printf1("%5.1f", ramPct) + "%" + r;
    out += "   " + std::string(ramCol) + std::to_string(v.MemUsedKB / 1024) + " / " +
           std::to_string(v.MemTotalKB / 1024) + " MB" + r + "\n";

    if (v.Relay.enabled) {
        out += " " + grey + "MESH" + r + " ";
        if (v.Relay.connected)
            out += "ç82-● connected to KIV networkçR-  " + grey + std::to_string(v.Relay.channels) +
                   " remote channel(s)" + r;
        else
            out += "ç196-● connecting to KIV network…çR-";
        out += "\n";
    }
    out += rule;

    if (v.Workers.empty()) {
        out += " " + grey + "No workers loaded" + r + "\n";
    } else {
        out += "   " + grey + text::Pad("WORKER", 27) + " " + text::Pad("STATUS", 11) + "  " +
               text::PadLeft("CPU%", 6) + "  " + text::PadLeft("RAM MB", 6) + "  RESTARTS" + r +
               "\n";
        for (const auto& w : v.Workers)
            appendWorker(out, w, v.Now);
    }
    out += rule;
    out += " " + grey + "Press Ctrl+C to exit" + r + "\n";
    out += "\x1b[J";

    std::string screen;
    screen.reserve(out.size() + out.size() / 16);
    for (char c : out) {
        if (c == '\n') screen += "\x1b[K";
        screen += c;
    }
    return screen;
}

namespace {

// One monitor client: its own CPU state, one screen a second until the client goes.
class MonitorStream {
public:
    explicit MonitorStream(CLIPtr cli) : cli_(std::move(cli)) {}

    void Run() {
        auto [first, ok] = readCPUSample();
        if (ok) {
            prev_ = first;
            havePrev_ = true;
        }
        cli_->Write("\x1b[2J", true);
        refresh();
        auto next = std::chrono::steady_clock::now() + 1s;
        while (!cli_->Done->WaitFor(next - std::chrono::steady_clock::now())) {
            refresh();
            next += 1s;
            // A refresh that overran its second does not make up for it with a burst.
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now + 1s;
        }
    }

private:
    void refresh() {
        auto [sample, ok] = readCPUSample();
        if (ok && havePrev_)
            if (auto pct = cpuDelta(prev_, sample)) cpu_ = *pct;
        if (ok) {
            prev_ = sample;
            havePrev_ = true;
        }
        cli_->Write(buildMonitorScreen(gatherMonitorView(cli_->Cols, cpu_)), true);
    }

    CLIPtr cli_;
    cpuSample prev_;
    bool havePrev_ = false;
    double cpu_ = 0;
};

// Names the lane thread after the stream while it runs, so that its CPU can be told apart.
class ThreadName {
public:
    explicit ThreadName(const char* name) {
        saved_ = pthread_getname_np(pthread_self(), old_, sizeof old_) == 0;
        pthread_setname_np(pthread_self(), name);
    }
    ~ThreadName() {
        if (saved_) pthread_setname_np(pthread_self(), old_);
    }
    ThreadName(const ThreadName&) = delete;
    ThreadName& operator=(const ThreadName&) = delete;

private:
    char old_[16] = {};
    bool saved_ = false;
};

} // namespace

void Cli_Monitor(const CLIPtr& cli) {
    cli->SetStreaming();
    if (!cli->Done) {
        // An internal run has no client to stream to: one screen is the whole reply.
        cli->Write(buildMonitorScreen(gatherMonitorView(cli->Cols, 0)));
        return;
    }
    global::Go("monitor", [cli] {
        ThreadName name("kiv-monitor");
        bool failed = true;
        global::Recovered("monitor stream", [&] {
            MonitorStream(cli).Run();
            failed = false;
        });
        if (failed) cli->Write("", false);
    });
}

} // namespace kiv::handlers
