/*
 * Renders a refreshing terminal screen of host load and worker state and streams it to a client.
 * Readers of the proc files and the worker registry fill one MonitorView, and buildMonitorScreen
 * turns that view into text without reading anything else about the host. MonitorStream repeats
 * the two steps about once a second on a blocking lane and carries the previous CPU sample between
 * screens, because a busy percentage exists only as a difference of two samples. Cli_Monitor
 * either spawns such a stream or, for a caller without a Done signal, writes a single screen.
 */
#include "handlers/monitor.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "global/recover.hpp"
#include "global/version.hpp"
#include "grapheme/grapheme.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {

namespace {

using namespace std::chrono_literals;

// Colour marks embedded in the text: a coloured span opens with a numbered mark and closes with
// this one. They take bytes but are not meant as cells, so padding has to be worked out on the
// bare text before marks are added.
constexpr std::string_view R = "çR-";
constexpr std::string_view kDim = "ç238-";
constexpr std::string_view kGrey = "ç244-";

// Guards procRoot, which SetMonitorProcRoot may replace while a stream is reading on another
// thread.
std::mutex& procRootMu = sync::Immortal<std::mutex>();
std::string& procRoot = sync::Immortal<std::string>("/proc");

// Returns a fresh string built under the lock, so the file itself is opened and read with the lock
// released.
std::string procPath(std::string_view name) {
    std::lock_guard lk(procRootMu);
    return procRoot + "/" + std::string(name);
}

// A file that cannot be opened gives nullopt, which the readers turn into zeros or a false flag.
// The stream is copied until its end instead of by size, since proc files report a size of 0.
std::optional<std::string> readProc(std::string_view name) {
    std::ifstream in(procPath(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v';
}

void skipBlanks(std::string_view& s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
}

// Decimal digits (with an optional sign when `sign`) at the start of `s`, consumed.
template <class T> std::optional<T> scanInt(std::string_view& s, bool sign) {
    // Works on a copy of the view and stores it back only on success, so a failed scan leaves `s`
    // where it was. With `sign`, "-12 kB" gives -12 and leaves " kB"; without it the same text
    // gives nullopt.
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
    // strtod needs a terminated string and a view has none, so up to 64 bytes are copied first.
    // The distance from the buffer's start to `end` is then the number of bytes to consume from
    // `s`.
    std::string buf(s.substr(0, 64));
    char* end = nullptr;
    const double v = std::strtod(buf.c_str(), &end);
    // No conversion leaves `end` at the start; "inf" and "nan" do convert, but are refused here so
    // that callers see only finite values.
    if (end == buf.c_str() || !std::isfinite(v)) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - buf.c_str()));
    return v;
}

// "<key> %d kB" at the start of `piece`.
std::optional<int64_t> scanMemLine(std::string_view piece, std::string_view key) {
    // The key carries its colon, so a longer key with the same beginning does not match. For
    // "MemTotal:   16384000 kB" the result is 16384000; the unit after the number is not looked
    // at.
    if (piece.substr(0, key.size()) != key) return std::nullopt;
    piece.remove_prefix(key.size());
    skipBlanks(piece);
    return scanInt<int64_t>(piece, true);
}

int logicalCPUs() {
    // Worked out once per process, so a later change of the affinity mask is not noticed. The mask
    // comes first because it counts the CPUs this process may run on; if that call fails, the
    // number of online CPUs is used, and 1 as a last resort.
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
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string when
    // the name fills the rest.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The comma fold appends the parts from left to right into the one buffer. A Num passed as a
// temporary lives until the full call ends, so the view into it is still valid when it is
// appended.
template <class... P> void put(std::string& out, const P&... parts) {
    (out.append(std::string_view(parts)), ...);
}

// A number as printf's "%<width>d" / "%-<width>d" / "%<width>.<prec>f" writes it, without
// the cost of a format string per field: a refresh writes thousands of them.
class Num {
public:
    // Digits are written from offset kLead on, which leaves space in front for blanks added
    // afterwards without moving them. Int(7, 3) puts "7" at offset 32, sets start_ to 30 and
    // total_ to 3, and reads as "  7".
    static Num Int(long long v, int width = 0, bool left = false) {
        Num n;
        char* at = n.buf_ + kLead;
        n.len_ = static_cast<size_t>(std::to_chars(at, n.buf_ + sizeof n.buf_, v).ptr - at);
        n.pad(width, left);
        return n;
    }
    static Num Fixed(double v, int prec, int width = 0) {
        Num n;
        char* at = n.buf_ + kLead;
        auto r = std::to_chars(at, n.buf_ + sizeof n.buf_, v, std::chars_format::fixed, prec);
        // If the text does not fit, the length becomes 0 and only the padding blanks are shown.
        n.len_ = r.ec == std::errc() ? static_cast<size_t>(r.ptr - at) : 0;
        n.pad(width, false);
        return n;
    }
    // The view points into this object and must not outlive it. Positions are kept as offsets, not
    // pointers, so a copied Num refers to its own buffer.
    operator std::string_view() const { return {buf_ + start_, total_}; }

private:
    static constexpr size_t kLead = 32; // room for the widest left padding
    void pad(int width, bool left) {
        // The width is clamped to 0..32, so right alignment cannot reach in front of the buffer. A
        // number longer than the width is kept whole, with no blanks.
        const size_t w = std::clamp(width, 0, static_cast<int>(kLead));
        const size_t blanks = w > len_ ? w - len_ : 0;
        if (left) {
            std::fill(buf_ + kLead + len_, buf_ + kLead + len_ + blanks, ' ');
            start_ = kLead;
        } else {
            start_ = kLead - blanks;
            std::fill(buf_ + start_, buf_ + kLead, ' ');
        }
        total_ = len_ + blanks;
    }
    // Fixed notation of the largest double takes 309 digits before the point.
    char buf_[kLead + 400];
    size_t start_ = kLead, len_ = 0, total_ = 0;
};

std::string repeat(std::string_view unit, int n) {
    std::string out;
    // A count of zero or less reserves nothing and gives an empty string.
    out.reserve(unit.size() * static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

// `s` and blanks up to `width` cells ("%-27s": a longer text is not cut).
void putPadded(std::string& out, std::string_view s, int width) {
    out.append(s);
    // Width is counted on the displayed text, not in bytes, so a name with multi-byte characters
    // still lines up.
    const int cells = grapheme::Count(s);
    if (cells < width) out.append(static_cast<size_t>(width - cells), ' ');
}

// The first `n` code points of `s`, padded with blanks to `n` cells ("%-9.9s").
void putCut(std::string& out, std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken along with its
        // first byte and the cut does not fall inside a character.
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
        ++count;
    }
    putPadded(out, s.substr(0, i), static_cast<int>(n));
}

// Both limits are inclusive. With 85 and 60, a value of 85 is red, 60 is amber and 59.9 gets the
// cool colour.
std::string_view heatColour(double v, double red, double amber, std::string_view cool) {
    if (v >= red) return "ç196-";
    if (v >= amber) return "ç220-";
    return cool;
}
std::string_view cpuColour(double v) {
    return heatColour(v, 85, 60, "ç82-");
}

std::string_view statusDot(std::string_view status) {
    if (status == workers::StatusRunning) return "ç82-●çR-";
    if (status == workers::StatusClosing || status == workers::StatusRestarting) return "ç220-●çR-";
    if (status == workers::StatusStopped) return "ç196-●çR-";
    // A status not listed above gets the grey dot.
    return "ç244-●çR-";
}

// Error restarts stand apart in red: 2 errors and 5 others read "2 err+5". Without errors only the
// plain count is shown, such as "5".
void putRestarts(std::string& out, int64_t errors, int64_t others) {
    if (errors > 0)
        put(out, "ç196-", Num::Int(errors), " err", R, "+", Num::Int(others));
    else
        put(out, Num::Int(errors + others));
}

std::string clockText(workers::Time now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // localtime_r fills the caller's own struct, where localtime would share one buffer between
    // threads.
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Resident sizes are divided by this and truncated, so 1572864 bytes are shown as 1.
constexpr int64_t kMiB = 1048576;

// Writes the worker's line with the sums over its children, then one line per child. Both kinds of
// line have 31 cells before the status dot (3 + 27 + 1 for the worker), so a change to a column
// width in one has to be matched in the other and in the heading of buildMonitorScreen.
void appendWorker(std::string& out, const MonitorWorker& w, workers::Time now) {
    double cpu = 0;
    int64_t rss = 0, errors = 0, others = 0;
    for (const auto& c : w.Children) {
        cpu += c.CPU;
        rss += c.RSS;
        errors += c.ErrorRestarts;
        // Widened before the addition so that the sum is made in 64 bits.
        others += int64_t{c.NormalRestarts} + c.WatchRestarts;
    }
    put(out, "   ");
    putPadded(out, w.Name, 27);
    put(out, " ", statusDot(w.Status), " ", kGrey);
    // Applies only when some but not all children run. With none or all running, the worker's own
    // status text is shown.
    if (w.Running > 0 && w.TotalChildren > 0 && w.Running < w.TotalChildren) {
        std::string partial;
        put(partial, "partial ", Num::Int(w.Running), "/", Num::Int(w.TotalChildren));
        putCut(out, partial, 9);
    } else {
        putCut(out, w.Status, 9);
    }
    put(out, R, "  ", cpuColour(cpu), Num::Fixed(cpu, 1, 5), "%", R, "  ", kGrey,
        Num::Int(rss / kMiB, 6), R, "  ");
    putRestarts(out, errors, others);
    out += '\n';

    for (size_t i = 0; i < w.Children.size(); ++i) {
        const auto& c = w.Children[i];
        const bool last = i + 1 == w.Children.size();
        // The last child closes the tree branch. Index counts from 0 and is shown from 1, so the
        // first child reads "#1".
        put(out, "   ", kDim, last ? "└─" : "├─", R, " ", kGrey, "#",
            Num::Int(int64_t{c.Index} + 1, 3, true), R, " ", kGrey);
        // Without a process id, eight blanks hold the column's place so that the fields after it
        // stay aligned.
        if (c.PID > 0)
            put(out, Num::Int(c.PID, 8, true));
        else
            out.append(8, ' ');
        put(out, R, " ", kGrey, monRuntime(c.StartTime, now), R, "    ", statusDot(c.Status), " ",
            kGrey);
        putCut(out, c.Status, 9);
        put(out, R, "  ", cpuColour(c.CPU), Num::Fixed(c.CPU, 1, 5), "%", R, "  ", kGrey,
            Num::Int(c.RSS / kMiB, 6), R, "  ");
        putRestarts(out, c.ErrorRestarts, int64_t{c.NormalRestarts} + c.WatchRestarts);
        // A child that has had no connections gets no connection field at all; it comes last, so
        // leaving it out shifts nothing.
        if (c.ActiveConns > 0 || c.TotalConns > 0)
            put(out, "  ", kGrey, "conn ", R, Num::Int(c.ActiveConns), "/", Num::Int(c.TotalConns),
                R);
        out += '\n';
    }
}

} // namespace

void SetMonitorProcRoot(std::string root) {
    std::lock_guard lk(procRootMu);
    procRoot = std::move(root);
}

// Fills the counters in the order of the line and stops at the first one missing; those not
// reached stay 0. The numbers that follow steal are left unread, as the kernel already counts
// guest time within user and nice.
std::pair<cpuSample, bool> readCPUSample() {
    auto text = readProc("stat");
    if (!text) return {cpuSample{}, false};
    std::string_view s = *text;
    if (s.substr(0, 3) != "cpu") return {cpuSample{}, false};
    s.remove_prefix(3);
    cpuSample out;
    uint64_t* fields[] = {&out.user,   &out.nice, &out.system,  &out.idle,
                          &out.iowait, &out.irq,  &out.softirq, &out.steal};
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
    // The first four counters reach as far as idle, without which no busy share can be computed.
    return {out, got >= 4};
}

// Idle and iowait count as not busy, the rest as busy. If user grew by 30, system by 10, idle by
// 50 and iowait by 10, the total is 100, the idle part 60 and the result 40.
std::optional<double> cpuDelta(const cpuSample& a, const cpuSample& b) {
    const uint64_t cpuSample::*fields[] = {
        &cpuSample::user,   &cpuSample::nice, &cpuSample::system,  &cpuSample::idle,
        &cpuSample::iowait, &cpuSample::irq,  &cpuSample::softirq, &cpuSample::steal};
    double total = 0, idle = 0;
    for (auto f : fields) {
        // Signed: a counter that went back (a reset, a bad read) says nothing about the last
        // second, where unsigned wrap-around would show 100 % or 0 %.
        const auto d = static_cast<int64_t>(b.*f - a.*f);
        if (d < 0) return std::nullopt;
        total += static_cast<double>(d);
        if (f == &cpuSample::idle || f == &cpuSample::iowait) idle += static_cast<double>(d);
    }
    // Two samples within the same tick have no difference, and dividing by that total would give
    // NaN.
    if (total <= 0) return 0.0;
    return std::clamp((total - idle) / total * 100, 0.0, 100.0);
}

// Used memory is the total minus what is available, so memory the kernel can reclaim does not
// count as used. A total of 16000000 with 6000000 available gives (10000000, 16000000).
std::pair<int64_t, int64_t> readMemKB() {
    auto text = readProc("meminfo");
    if (!text) return {0, 0};
    int64_t total = 0, avail = 0;
    std::string_view rest = *text;
    for (int piece = 0; piece < 30 && !rest.empty(); ++piece) {
        std::string_view line = rest;
        // At most 29 lines are split off; the 30th piece is all the remaining text, of which
        // scanMemLine tests only the beginning.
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
        // Each scan consumes its number, so the next pass starts at the following one. For "0.52
        // 0.40 0.31 1/234 5678" the loop ends after the third average.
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
    // Only the first number is taken, the seconds since boot; the second one in the file is idle
    // time.
    return scanFloat(s).value_or(0);
}

// Seconds are dropped, not rounded: 90060 gives "1d 01h 01m" and 59 gives "0m".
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
    // A NaN or infinite value draws an empty bar. The rounded count is clamped while still a
    // double, because converting an out-of-range double to int is undefined. A width of 36 at 42
    // percent gives 15.12, so 15 filled cells and 21 empty ones.
    if (std::isfinite(percent)) {
        const double f = std::round(static_cast<double>(width) * percent / 100);
        filled = static_cast<int>(std::clamp(f, 0.0, static_cast<double>(width)));
    }
    return std::string(fill) + repeat("█", filled) + std::string(empty) +
           repeat("░", width - filled) + std::string(R);
}

std::string monRuntime(workers::Time start, workers::Time now) {
    // The default time value stands for a child that was not started.
    if (start == workers::Time{}) return "      —";
    const auto d = std::max(now - start, workers::Time::duration::zero());
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    const long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    char buf[64];
    // Below an hour two blanks replace the hours: 65 seconds give "   1:05" and 3725 seconds give
    // "1:02:05", both 7 cells.
    if (h == 0) {
        std::snprintf(buf, sizeof buf, "  %2lld:%02lld", m, s);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    return text::PadLeft(buf, 7);
}

// The CPU percentage is handed in because it needs an earlier sample, which the caller keeps; all
// else is read here.
MonitorView gatherMonitorView(int cols, double cpu) {
    MonitorView v;
    v.Cols = cols;
    v.CPU = cpu;
    v.Host = hostName();
    v.UptimeSecs = readUptimeSecs();
    // Taken before the registry is read, so a child started in between can have a start later than
    // Now; monRuntime counts that as zero.
    v.Now = std::chrono::system_clock::now();
    v.Load = readLoadAvg();
    v.LogicalCPUs = logicalCPUs();
    std::tie(v.MemUsedKB, v.MemTotalKB) = readMemKB();
    v.Relay = KIVNetworkStatus();
    for (const auto& w : workers::RegistrySnapshot()) {
        MonitorWorker mw;
        { mw.Name = w->Settings()->Name; }
        // Status, counts and children come from separate calls, so a worker that changes in
        // between can show values from slightly different moments.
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
    // A width below 60, including an unset 0, falls back to 80 columns, and the upper limit bounds
    // the memory one client's screen can take.
    const int W = v.Cols < 60 ? 80 : std::min(v.Cols, kMonitorMaxCols);
    const int barWidth = W - 44;
    const std::string r(R), dim(kDim), grey(kGrey);
    const std::string rule = dim + repeat("─", W) + r + "\n";

    // An estimate for the reservations below, not a limit: 12 for the fixed lines, then one per
    // worker and child.
    size_t rows = 12;
    for (const auto& w : v.Workers)
        rows += 1 + w.Children.size();
    std::string out;
    // One allocation for the whole screen: a refresh of hundreds of lines must not regrow.
    out.reserve(static_cast<size_t>(W) * 3 * 5 + rows * 260);
    // Moves the cursor home without clearing, so each screen overwrites the one before it in
    // place.
    out += "\x1b[H";
    out += " ç51-KIV v" + std::string(global::Version) + r + "  " + dim + "│" + r + "  " + grey +
           v.Host + r + "  " + dim + "│" + r + "  up " + grey +
           monUptimeStr(static_cast<int64_t>(v.UptimeSecs)) + r + "  " + dim + "│" + r + "  " +
           grey + clockText(v.Now) + r + "\n";
    out += rule;

    const auto cpuCol = cpuColour(v.CPU);
    out += " " + grey + "CPU" + r + " [" + monBar(v.CPU, barWidth, cpuCol, kDim) + "] " +
           std::string(cpuCol) + std::string(Num::Fixed(v.CPU, 1, 5)) + "%" + r;
    out += "   " + grey + "Load" + r;
    const int cpus = std::max(v.LogicalCPUs, 1);
    // The load is coloured as a share of the CPUs: a load of 4 on 8 CPUs counts as 50 percent.
    for (double load : v.Load)
        out +=
            "  " + std::string(cpuColour(load * 100 / cpus)) + std::string(Num::Fixed(load, 2)) + r;
    out += "\n";

    // An unreadable meminfo gives a total of 0, which must not become a divisor.
    const double ramPct = v.MemTotalKB > 0 ? static_cast<double>(v.MemUsedKB) /
                                                 static_cast<double>(v.MemTotalKB) * 100
                                           : 0;
    const auto ramCol = heatColour(ramPct, 85, 65, "ç75-");
    out += " " + grey + "RAM" + r + " [" + monBar(ramPct, barWidth, ramCol, kDim) + "] " +
           std::string(ramCol) + std::string(Num::Fixed(ramPct, 1, 5)) + "%" + r;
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
    // Removes rows left below when the previous screen was longer, for example after a worker was
    // unloaded.
    out += "\x1b[J";

    // Second pass: each newline gets a clear-to-end-of-line in front, so a shorter line leaves no
    // remains of the older one. Doing it here spares every line above from adding it, and needs
    // each of them to end in a newline.
    std::string screen;
    screen.reserve(out.size() + rows * 4);
    size_t from = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
        put(screen, std::string_view(out).substr(from, nl - from), "\x1b[K\n");
        from = nl + 1;
    }
    // The text after the last newline is the clear-to-end-of-screen, which goes out without a line
    // break.
    screen.append(out, from);
    return screen;
}

namespace {

namespace asio = boost::asio;

// Names the lane thread after the stream while it gathers a screen, so that its CPU can be told
// apart.
class ThreadName {
public:
    // Linux limits a thread name to 15 characters and the terminator, hence the 16-byte buffer; a
    // longer name would be refused and the old one would stay.
    explicit ThreadName(const char* name) {
        saved_ = pthread_getname_np(pthread_self(), old_, sizeof old_) == 0;
        pthread_setname_np(pthread_self(), name);
    }
    ~ThreadName() {
        // The lane thread goes on to other work, so its former name is put back, but only if it
        // could be read.
        if (saved_) pthread_setname_np(pthread_self(), old_);
    }
    // A copy would restore the name a second time, possibly too early.
    ThreadName(const ThreadName&) = delete;
    ThreadName& operator=(const ThreadName&) = delete;

private:
    char old_[16] = {};
    bool saved_ = false;
};

// One monitor client: its own CPU state, one screen a second until the client goes. Between
// screens it holds no thread; each screen is gathered on the blocking lane.
class MonitorStream {
public:
    explicit MonitorStream(CLIPtr cli) : cli_(std::move(cli)) {}

    // Static with the pointer taken by value, so the coroutine frame itself keeps the stream alive
    // for as long as it runs.
    static asio::awaitable<void> Run(std::shared_ptr<MonitorStream> self) {
        bool failed = false;
        // The lane function refers to `self` and `failed` in this frame, so each step has to be
        // awaited before Run goes on or returns. Awaiting also keeps refreshes from overlapping,
        // which is why the members need no lock.
        auto step = [&](bool first) {
            return runtime::OnBlockingLane("monitor stream", [&self, &failed, first] {
                ThreadName name("kiv-monitor");
                // Set before the work and cleared only after refresh returns, so an exception
                // leaves it set and ends the loop.
                failed = true;
                global::Recovered("monitor stream", [&] {
                    self->refresh(first);
                    failed = false;
                });
            });
        };
        co_await step(true);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now() + 1s;
        while (!failed && !self->cli_->Done->IsClosed()) {
            // Waiting for a fixed point in time instead of one second after each refresh keeps the
            // time spent refreshing from adding to the interval.
            timer.expires_at(next);
            // as_tuple delivers a timer error as a value instead of throwing it out of the
            // coroutine.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // The client may have gone during the wait, and gathering a screen for it would be
            // wasted work.
            if (self->cli_->Done->IsClosed()) break;
            co_await step(false);
            next += 1s;
            // A refresh that overran its second does not make up for it with a burst.
            const auto now = std::chrono::steady_clock::now();
            // If a refresh due at 10.0 ends at 12.5, next is 11.0 and already past, so it moves to
            // 13.5.
            if (next < now) next = now + 1s;
        }
        // Reached with `failed` set when a refresh threw; a client that simply left is written
        // nothing more.
        if (failed) self->cli_->Write("", false);
    }

private:
    void refresh(bool first) {
        if (first) {
            // The first screen takes a baseline just before the regular sample, so its percentage
            // covers only the moment between the two reads.
            if (auto [sample, ok] = readCPUSample(); ok) {
                prev_ = sample;
                havePrev_ = true;
            }
            // The full clear is sent once; later screens overwrite in place, which avoids flicker.
            cli_->Write("\x1b[2J", true);
        }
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
    // Meaningful only while havePrev_ is true.
    cpuSample prev_;
    bool havePrev_ = false;
    double cpu_ = 0;
};

} // namespace

void Cli_Monitor(const CLIPtr& cli) {
    cli->SetStreaming();
    if (!cli->Done) {
        // An internal run has no client to stream to: one screen is the whole reply.
        cli->Write(buildMonitorScreen(gatherMonitorView(cli->Cols, 0)));
        return;
    }
    // Each client gets its own MonitorStream, so the CPU baselines of two clients do not mix.
    runtime::Spawn("monitor", MonitorStream::Run(std::make_shared<MonitorStream>(cli)));
}

} // namespace kiv::handlers
