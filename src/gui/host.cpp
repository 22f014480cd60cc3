// Host figures for the dashboard's server page: /proc and /sys readers, the one-second
// sampler, the interface table, the host description and the latency probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <sys/stat.h>

#include "global/config.hpp"
#include "global/recover.hpp"
#include "gui/internal.hpp"
#include "runtime/io.hpp"
#include "safeio/safeio.hpp"
#include "sync/immortal.hpp"
#include "text/text.hpp"
#include "workers/diagnose.hpp"

namespace kiv::gui {

namespace asio = boost::asio;

namespace {

// Gives nullopt only when the file cannot be opened; an empty file comes back as an empty string.
// Callers that use value_or("") treat the two alike.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits on runs of whitespace, so leading, trailing and doubled blanks give no empty fields. The
// fields are views into `line`, whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole text must be a decimal number. An empty field, a sign, a trailing unit or newline
// ("12kB") and a value too large for 64 bits all give 0, so callers trim first and cannot tell a
// bad field from a real zero.
uint64_t toU64(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Like toU64 but accepts a leading minus, so a "-1" arrives as -1 and callers can reject it with a
// test for positive values.
int64_t toI64(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double toDouble(std::string_view s, bool* ok = nullptr) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts "inf" and "nan". Refusing them here matters because callers cast the
    // result to int64_t, which is undefined for such values.
    const bool good = ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
    if (ok) *ok = good;
    return good ? v : 0;
}

// A newline at the end adds no empty last line, while an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "" and "b". The results are views into `s`.
std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s = s.substr(nl + 1);
    }
    return out;
}

// (name, numbers after the colon) of each /proc/net/dev line with a colon.
std::vector<std::pair<std::string, std::vector<std::string_view>>> netDevRows(std::string_view s) {
    // Names are copied but the numbers are views into `s`, so the file's text has to stay alive as
    // long as the rows do. Splitting at the colon instead of at blanks also handles a counter
    // printed directly after it, as in "eth0:123".
    std::vector<std::pair<std::string, std::vector<std::string_view>>> out;
    for (auto l : lines(s)) {
        const auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        out.emplace_back(std::string(text::TrimSpace(l.substr(0, colon))),
                         fields(l.substr(colon + 1)));
    }
    return out;
}

} // namespace

namespace {

std::optional<CPUSample> parseCPUSample(std::string_view s) {
    const auto all = lines(s);
    std::string_view first = all.empty() ? std::string_view() : all.front();
    // The blank after "cpu" selects the line that sums all processors; "cpu0" and the like do not
    // match.
    if (!first.starts_with("cpu ")) return std::nullopt;
    auto f = fields(first.substr(4));
    CPUSample c;
    for (auto v : f)
        c.total += toU64(v);
    // The columns run user, nice, system, idle, iowait, so fields 3 and 4 together are the time
    // without work. A line with only four columns has no iowait, and a shorter one leaves idle at
    // 0.
    if (f.size() >= 5)
        c.idle = toU64(f[3]) + toU64(f[4]);
    else if (f.size() == 4)
        c.idle = toU64(f[3]);
    return c;
}

std::pair<int64_t, int64_t> parseSysRAM(std::string_view s) {
    int64_t total = 0, avail = 0;
    for (auto l : lines(s)) {
        auto f = fields(l);
        if (f.size() < 2) continue;
        if (f[0] == "MemTotal:") total = toI64(f[1]);
        if (f[0] == "MemAvailable:") avail = toI64(f[1]);
    }
    // /proc/meminfo counts in units of 1024 bytes. With MemTotal 8000 and MemAvailable 3000 the
    // result is (8192000, 5120000). If MemTotal is missing the total is 0, which the sampler takes
    // as a failed reading.
    return std::make_pair(total * 1024, (total - avail) * 1024);
}

NetSample parseNetDev(std::string_view s) {
    NetSample n;
    for (const auto& [name, nums] : netDevRows(s)) {
        // Column 0 is bytes received and column 8 bytes sent, so a row needs at least nine
        // numbers. Loopback is left out because its traffic never leaves the host.
        if (name == "lo" || nums.size() <= 8) continue;
        n.rx += toU64(nums[0]);
        n.tx += toU64(nums[8]);
    }
    return n;
}

std::optional<std::array<double, 3>> parseLoadAvg(std::string_view s) {
    auto f = fields(s);
    // Only the three averages are used; the process counts after them are ignored. An average that
    // does not parse counts as 0.
    if (f.size() < 3) return std::nullopt;
    return std::array<double, 3>{toDouble(f[0]), toDouble(f[1]), toDouble(f[2])};
}

} // namespace

std::optional<CPUSample> readCPUSample(const std::string& root) {
    auto s = slurp(root + "/proc/stat");
    return s ? parseCPUSample(*s) : std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> readSysRAM(const std::string& root) {
    auto s = slurp(root + "/proc/meminfo");
    if (!s) return std::nullopt;
    return parseSysRAM(*s);
}

std::optional<NetSample> readNetDev(const std::string& root) {
    auto s = slurp(root + "/proc/net/dev");
    if (!s) return std::nullopt;
    return parseNetDev(*s);
}

std::optional<std::array<double, 3>> readLoadAvg(const std::string& root) {
    auto s = slurp(root + "/proc/loadavg");
    return s ? parseLoadAvg(*s) : std::nullopt;
}

int64_t readUptime(const std::string& root) {
    auto s = slurp(root + "/proc/uptime");
    if (!s) return 0;
    auto f = fields(*s);
    // The first field is seconds since boot with a fraction, which the cast drops: "351.97" gives
    // 351. An unreadable or empty file gives 0.
    return f.empty() ? 0 : static_cast<int64_t>(toDouble(f[0]));
}

std::optional<int64_t> cpuPercent(const CPUSample& prev, const CPUSample& cur) {
    // A total of 0 stands for "no earlier sample" (Sampler::step passes an empty one). Without
    // this test the first figure would be the average since boot.
    if (prev.total == 0) return std::nullopt;
    // Counters may step back (a hot-unplugged processor, iowait, which the kernel lets fall):
    // work with signed differences and keep the figure within 0..100.
    const int64_t dt = static_cast<int64_t>(cur.total - prev.total);
    if (dt <= 0) return std::nullopt;
    // Clamping idle to 0..dt keeps the busy share from going negative or above the whole.
    const int64_t di = std::clamp<int64_t>(static_cast<int64_t>(cur.idle - prev.idle), 0, dt);
    // Example: total goes from 1000 to 1200 and idle from 800 to 950, so dt is 200 and di is 150.
    // The busy share is 50 / 200 = 0.25, stored as 2500, meaning 25.00 %.
    return static_cast<int64_t>(static_cast<double>(dt - di) / static_cast<double>(dt) * 100 * 100);
}

// The one set of figures that the running sampler writes. Each field is atomic by itself, but the
// set is not: a reader may see memTotal from one step beside memUsed from another.
sysFigures& figures() {
    static auto& v = sync::Immortal<sysFigures>();
    return v;
}

// The view points into buf_, so the next read overwrites it. Parse it, or copy what is needed,
// before calling again.
std::optional<std::string_view> keptFile::read() {
    if (!fd_) {
        // O_CLOEXEC keeps this long-lived descriptor from leaking into the programs the daemon
        // starts.
        fd_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return std::nullopt;
    }
    if (!safeio::ReadFromStart(fd_, buf_, SIZE_MAX)) {
        fd_.reset(); // opened again next time
        return std::nullopt;
    }
    return std::string_view(buf_);
}

namespace {

// What `parse` makes of the file, or nullopt when it cannot be read.
template <class Parse>
auto readWith(keptFile& f, Parse parse) -> decltype(std::optional(parse(std::string_view()))) {
    // The parsers return plain numbers, so nothing keeps pointing into the file's buffer
    // afterwards. The return type is deduced through std::optional(...), which wraps a plain
    // result but leaves one that is already optional as it is, so parseCPUSample does not yield a
    // nested optional.
    if (auto s = f.read()) return parse(*s);
    return std::nullopt;
}

} // namespace

// Sets the baselines for the processor and network differences. Those figures stay at 0 until
// step() has a second reading, while memory needs no difference and is published at once.
void Sampler::first() {
    if (auto m = readWith(meminfo_, parseSysRAM); m && m->first > 0) {
        fig_.memTotal = m->first;
        fig_.memUsed = m->second;
    }
    prevCPU_ = readWith(stat_, parseCPUSample);
    prevNet_ = readWith(netDev_, parseNetDev);
}

void Sampler::step() {
    if (auto c = readWith(stat_, parseCPUSample)) {
        const CPUSample prev = prevCPU_.value_or(CPUSample{});
        // The new sample becomes the baseline even when cpuPercent declines to give a figure.
        // After counters step back, the next step therefore compares against the new, lower
        // values.
        prevCPU_ = c;
        if (auto p = cpuPercent(prev, *c)) fig_.cpuPct = *p;
    }
    if (auto m = readWith(meminfo_, parseSysRAM); m && m->first > 0) {
        fig_.memTotal = m->first;
        fig_.memUsed = m->second;
    }
    if (auto n = readWith(netDev_, parseNetDev)) {
        const NetSample prev = prevNet_.value_or(NetSample{});
        prevNet_ = n;
        // Without a baseline the difference would be all the traffic since boot, shown as one
        // second's worth.
        if (prev.rx != 0 || prev.tx != 0) {
            // KiB x 100 since the last sample: 51200 bytes more gives 5000, meaning 50.00. If a
            // counter fell, for example because an interface disappeared from the sum, the old
            // figure stays, and this test also keeps the unsigned subtraction from wrapping.
            if (n->rx >= prev.rx) fig_.netRx = static_cast<int64_t>((n->rx - prev.rx) * 100 / 1024);
            if (n->tx >= prev.tx) fig_.netTx = static_cast<int64_t>((n->tx - prev.tx) * 100 / 1024);
        }
    }
    if (auto l = readWith(loadAvg_, parseLoadAvg)) {
        // Stored x 100 as whole numbers, so a load of 1.25 becomes 125.
        fig_.load1 = static_cast<int64_t>((*l)[0] * 100);
        fig_.load5 = static_cast<int64_t>((*l)[1] * 100);
        fig_.load15 = static_cast<int64_t>((*l)[2] * 100);
    }
}

namespace {

void samplerStep(std::shared_ptr<Sampler> s) {
    // The next timer is set only after this step has ended, so two steps never overlap and the
    // Sampler needs no lock. The period is one second plus the time the step took. Each pending
    // timer holds the shared_ptr, which is what keeps the sampler alive.
    global::Recovered("GUI host sampler", [&] { s->step(); });
    runtime::Timer::After(
        std::chrono::seconds(1), [s] { samplerStep(s); }, runtime::Lane::Blocking,
        "gui host sampler");
}

} // namespace

void startSysCollector() {
    static std::once_flag once;
    // Further calls do nothing, so there is a single writer of figures(). The first reading
    // happens on the caller's thread, before the first timer is set.
    std::call_once(once, [] {
        auto s = std::make_shared<Sampler>("", figures());
        s->first();
        runtime::Timer::After(
            std::chrono::seconds(1), [s] { samplerStep(s); }, runtime::Lane::Blocking,
            "gui host sampler");
    });
}

// ---- interface table ----

text::Json ToJson(const netIfaceInfo& n) {
    auto o = text::Json::Object(
        {{"iface", n.Iface}, {"rxBytes", n.RxBytes}, {"txBytes", n.TxBytes}, {"up", n.Up}});
    // The key is left out, not sent empty, when there is no value; the same goes for the three
    // below.
    if (!n.IP4.empty()) o.Set("ip4", n.IP4);
    if (!n.IP6.empty()) o.Set("ip6", n.IP6);
    if (!n.MAC.empty()) o.Set("mac", n.MAC);
    if (!n.Speed.empty()) o.Set("speed", n.Speed);
    return o;
}

// "100" gives "100 Mbps" and "10000" gives "10 Gbps". Empty text, words and the -1 that sysfs
// shows for an unknown speed all give "", which makes readNetIfaces try its next source.
std::string speedText(std::string_view mbps) {
    const int64_t n = toI64(text::TrimSpace(mbps));
    if (n <= 0) return "";
    return n < 1000 ? std::to_string(n) + " Mbps" : std::to_string(n / 1000) + " Gbps";
}

// Takes the first "Speed:" line: "Speed: 1000Mb/s" is cut to "1000" and becomes "1 Gbps".
// "Unknown!" is no number and gives "".
std::string ethtoolSpeed(std::string_view output) {
    for (auto l : lines(output)) {
        std::string_view t = text::TrimSpace(l);
        if (!t.starts_with("Speed:")) continue;
        t = text::TrimSpace(t.substr(6));
        if (t.ends_with("Mb/s")) t = text::TrimSpace(t.substr(0, t.size() - 4));
        return speedText(t);
    }
    return "";
}

namespace {

std::string runEthtool(const std::string& iface) {
    // The two-second limit applies per interface, since readNetIfaces calls this once for each one
    // that has no speed from elsewhere. Only the output is looked at; text without a "Speed:" line
    // ends up as no speed.
    auto out = workers::RunProgram("ethtool", {iface}, std::chrono::seconds(2));
    return out.output;
}

} // namespace

// Builds the table in two passes: the address list gives one row per interface with its counters
// and addresses, then the speeds are filled in once the list has been freed. `ethtool` can be
// replaced by the caller; an empty one means the real program.
std::vector<netIfaceInfo> readNetIfaces(const std::string& root, EthtoolFn ethtool) {
    if (!ethtool) ethtool = runEthtool;
    std::vector<netIfaceInfo> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // `rows` holds views into this string, so it must live until the loop below is done.
    const std::string dev = slurp(root + "/proc/net/dev").value_or("");
    const auto rows = netDevRows(dev);
    auto find = [&](const std::string& name) -> netIfaceInfo* {
        for (auto& n : out)
            if (n.Iface == name) return &n;
        return nullptr;
    };
    // getifaddrs gives one entry per (interface, address); the link entry comes first.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
        // Looked up again for every entry, because push_back may move the rows and leave an older
        // pointer dangling.
        netIfaceInfo* n = find(i->ifa_name);
        if (!n) {
            out.push_back({});
            n = &out.back();
            n->Iface = i->ifa_name;
            n->Up = i->ifa_flags & IFF_UP;
            for (const auto& [name, nums] : rows)
                if (name == n->Iface && nums.size() > 8) {
                    n->RxBytes = static_cast<int64_t>(toU64(nums[0]));
                    n->TxBytes = static_cast<int64_t>(toU64(nums[8]));
                }
        }
        // An entry may come without an address. The interface has its row by now, so it is still
        // listed.
        if (!i->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN];
        switch (i->ifa_addr->sa_family) {
        case AF_PACKET: {
            const auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
            std::string mac;
            for (int b = 0; b < ll->sll_halen; ++b) {
                char h[4];
                std::snprintf(h, sizeof h, b ? ":%02x" : "%02x", ll->sll_addr[b]);
                mac += h;
            }
            // An all-zero hardware address is treated as having none.
            if (ll->sll_halen > 0 && mac != "00:00:00:00:00:00") n->MAC = mac;
            break;
        }
        case AF_INET:
            if (!i->ifa_netmask) break;
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
                        sizeof buf);
            // A later IPv4 address replaces an earlier one, whereas for IPv6 the first one found
            // is kept.
            n->IP4 = buf;
            break;
        case AF_INET6: {
            if (!i->ifa_netmask) break;
            const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            // A mapped address carries the IPv4 one in its last four bytes, hence the offset 12;
            // it is shown as IPv4.
            if (IN6_IS_ADDR_V4MAPPED(&a)) {
                ::inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
                n->IP4 = buf;
            } else if (n->IP6.empty()) {
                ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
                n->IP6 = buf;
            }
            break;
        }
        default:
            break;
        }
    }
    ::freeifaddrs(list);
    for (auto& n : out) {
        const std::string sys = root + "/sys/class/net/" + n.Iface;
        const std::string speed = slurp(sys + "/speed").value_or("");
        n.Speed = speedText(speed);
        struct stat st {};
        // The sources go from cheap to costly: the speed file, then the directory that sysfs has
        // for wireless devices, and a child process only when both gave nothing.
        if (n.Speed.empty() && ::stat((sys + "/wireless").c_str(), &st) == 0) n.Speed = "WiFi";
        if (n.Speed.empty()) n.Speed = ethtoolSpeed(ethtool(n.Iface));
    }
    return out;
}

// ---- host description ----

namespace {

std::string afterColon(std::string_view l) {
    const auto c = l.find(':');
    return c == std::string_view::npos ? "" : std::string(text::TrimSpace(l.substr(c + 1)));
}

// Fixed at compile time: it names what the daemon was built for, so a 32-bit build on a 64-bit
// kernel shows the 32-bit name.
const char* buildArch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#elif defined(__powerpc64__)
    return "ppc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "";
#endif
}

} // namespace

serverInfo readServerInfo(const std::string& root) {
    serverInfo s;
    char host[256] = {};
    // gethostname need not end a truncated name with a zero. Passing one byte less than the zeroed
    // buffer guarantees one.
    if (::gethostname(host, sizeof host - 1) == 0) s.Host = host;
    s.Arch = buildArch();
    std::set<std::string> packages;
    const std::string cpuinfo = slurp(root + "/proc/cpuinfo").value_or("");
    for (auto l : lines(cpuinfo)) {
        // Counts logical processors. A host with two packages of 16 threads has 32 such lines and
        // two distinct "physical id" values, giving CoreCount 32 and CpuCount 2.
        if (l.starts_with("processor")) ++s.CoreCount;
        if (l.starts_with("model name") && s.CpuModel.empty()) s.CpuModel = afterColon(l);
        // The first value that parses wins; while CpuSpeed is still 0 the later processors' lines
        // are tried too.
        if (l.starts_with("cpu MHz") && s.CpuSpeed == 0) {
            bool ok = false;
            const double v = toDouble(afterColon(l), &ok);
            if (ok) s.CpuSpeed = static_cast<int64_t>(v);
        }
        if (l.starts_with("physical id")) packages.insert(afterColon(l));
    }
    // Some systems print no "physical id" lines; CpuCount then keeps its default of 1.
    if (!packages.empty()) s.CpuCount = static_cast<int64_t>(packages.size());
    if (s.CpuSpeed == 0) {
        for (const char* f : {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                              "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"}) {
            const std::string freq = slurp(root + f).value_or("");
            const int64_t khz = toI64(text::TrimSpace(freq));
            if (khz > 0) {
                // These files are in kHz and CpuSpeed is in MHz: 2400000 becomes 2400.
                s.CpuSpeed = khz / 1000;
                break;
            }
        }
    }
    const std::string osRelease = slurp(root + "/etc/os-release").value_or("");
    for (auto l : lines(osRelease)) {
        if (!l.starts_with("PRETTY_NAME=")) continue;
        std::string_view v = l.substr(12);
        // The value may be quoted or bare; quotes are stripped from both ends and nothing inside
        // is unescaped.
        while (!v.empty() && v.front() == '"')
            v.remove_prefix(1);
        while (!v.empty() && v.back() == '"')
            v.remove_suffix(1);
        s.Os = std::string(v);
        break;
    }
    const std::string version = slurp(root + "/proc/version").value_or("");
    std::string_view ver = text::TrimSpace(version);
    if (ver.starts_with("Linux version ")) {
        ver.remove_prefix(14);
        const auto sp = ver.find(' ');
        // Keeps the word after the prefix, so "Linux version X (builder) ..." gives "X". With no
        // blank after that word Kernel stays empty. Text without the prefix is taken whole below.
        if (sp != std::string_view::npos && sp > 0) s.Kernel = std::string(ver.substr(0, sp));
    } else {
        s.Kernel = std::string(ver);
    }
    return s;
}

const serverInfo& getServerInfo() {
    // Read on the first call and kept for the life of the process, so a later change of host name
    // does not show. Initialisation of a local static is thread-safe.
    static const serverInfo info = readServerInfo();
    return info;
}

// ---- latency probe ----

text::Json ToJson(const pingResult& p) {
    return text::Json::Object({{"host", p.Host}, {"label", p.Label}, {"ms", p.MS}, {"ok", p.Ok}});
}

// "a=x:1, y:2" gives label "a" with address "x:1", then "y:2" as both label and address. An item
// that ends in its first "=" has no address part and is also used whole for both.
std::vector<probeTarget> parseProbeTargets(std::string_view text) {
    std::vector<probeTarget> out;
    std::string cur;
    auto flush = [&] {
        const auto eq = cur.find('=');
        if (eq != std::string::npos && eq + 1 < cur.size())
            out.push_back({cur.substr(0, eq), cur.substr(eq + 1)});
        else if (!cur.empty())
            out.push_back({cur, cur});
        // Must be emptied for the next item. An empty `cur` adds nothing, so the comma and blank
        // of ", " do not create an empty target.
        cur.clear();
    };
    for (char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
            flush();
        else
            cur.push_back(c);
    }
    // The last item has no separator after it.
    flush();
    return out;
}

std::vector<probeTarget> probeTargets() {
    auto cfg = global::GetDaemonConfig();
    // Tests for the key itself, not for a value: a key that is present but empty yields no
    // targets, which turns probing off, and does not fall back to the built-in ones.
    if (cfg && cfg->Get("daemon:gui_probe_targets")) {
        std::string all;
        for (const auto& s : cfg->GetStrings("daemon:gui_probe_targets"))
            all += s + ",";
        return parseProbeTargets(all);
    }
    return {{"Cloudflare", "1.1.1.1:443"}, {"Google", "8.8.8.8:443"}, {"Quad9", "9.9.9.9:443"}};
}

namespace {

// One connect on the I/O lane; the time in ms, or -1.
asio::awaitable<double> connectOnce(std::string address, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The last colon separates the port, since an IPv6 address has colons of its own. Its
    // brackets, as in "[v6]:443", are removed before parsing.
    const auto colon = address.rfind(':');
    boost::system::error_code ec;
    if (colon == std::string::npos) co_return -1.0;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Accepts literal addresses only. A host name is an error and gives -1, so name lookup never
    // adds to the measured time.
    const auto ip = asio::ip::make_address(host, ec);
    const auto port = static_cast<uint16_t>(toU64(address.substr(colon + 1)));
    if (ec || port == 0) co_return -1.0;
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex, limit);
    const auto start = std::chrono::steady_clock::now();
    // Races the connect against the timer and cancels the loser. as_tuple turns errors into
    // values: a refused connect then ends the race at once, where an exception would make the
    // operator go on waiting for the timer.
    auto r = co_await (sock.async_connect({ip, port}, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer came first; otherwise the connect finished and its error code
    // decides.
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return -1.0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    sock.close(ec);
    // Microseconds to milliseconds with the fraction kept: 12345 becomes 12.345.
    co_return static_cast<double>(us) / 1000.0;
}

struct PingStore {
    std::shared_mutex mu; // latestPingsMu
    // Guarded by `mu`. Having no value means that no run has finished, which differs from a run
    // whose targets all failed.
    std::optional<std::vector<pingResult>> latest;
};
PingStore& pings() {
    static auto& v = sync::Immortal<PingStore>();
    return v;
}

} // namespace

// One target at a time, so connects do not disturb each other's timing, but the waits add up:
// three silent targets at the default limit take about nine seconds. The connects run on the I/O
// context, so waiting here on its own thread would block the very work being awaited.
std::vector<pingResult> measurePings(const std::vector<probeTarget>& targets,
                                     std::chrono::milliseconds limit) {
    std::vector<pingResult> out;
    for (const auto& t : targets) {
        std::promise<double> done;
        auto f = done.get_future();
        asio::co_spawn(
            runtime::IOContext(),
            [&t, limit]() -> asio::awaitable<double> {
                // `t` is captured by reference, which holds because f.get() below does not return
                // before this coroutine has finished.
                co_return co_await connectOnce(t.address, limit);
            },
            [p = std::move(done)](std::exception_ptr e, double ms) mutable {
                // An exception is turned into the -1 of a failed connect, so f.get() does not
                // throw and the remaining targets are still measured.
                if (e)
                    p.set_value(-1);
                else
                    p.set_value(ms);
            });
        pingResult r;
        r.MS = f.get();
        r.Ok = r.MS >= 0;
        const auto colon = t.address.rfind(':');
        // The host is shown without its port; an IPv6 one keeps its brackets.
        r.Host = colon == std::string::npos ? t.address : t.address.substr(0, colon);
        r.Label = t.label;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::vector<pingResult>> latestPings() {
    std::shared_lock lk(pings().mu);
    // The copy is made while the lock is held, so the caller can use it freely while a new run
    // replaces the stored one.
    return pings().latest;
}

namespace {

void probeRun() {
    global::Recovered("GUI latency probe", [] {
        const auto targets = probeTargets();
        // Leaves only the inner function; the timer below is still set. Since the targets are
        // looked up on every run, probing can be switched on later without a restart.
        if (targets.empty()) return; // probing is off
        auto results = measurePings(targets);
        {
            // The lock is released before the broadcast, so readers of latestPings() do not wait
            // for it.
            std::unique_lock lk(pings().mu);
            pings().latest = results;
        }
        broadcastLatency(results);
    });
    // Counted from the end of this run, so slow probes stretch the interval and runs never
    // overlap.
    runtime::Timer::After(std::chrono::seconds(30), probeRun, runtime::Lane::Blocking,
                          "gui latency probe");
}

} // namespace

void startPingMonitor() {
    static std::once_flag once;
    // Posted as a task because a run blocks for as long as its probes take; the caller returns at
    // once. Later calls start no second chain of runs.
    std::call_once(once, [] { runtime::Post(probeRun, "gui latency probe"); });
}

} // namespace kiv::gui
