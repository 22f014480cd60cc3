// The dashboard's parts, shared by its files and its tests; not part of its interface.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.hpp"
#include "safeio/fd.hpp"
#include "text/json.hpp"
#include "workers/frames.hpp"

namespace kiv::gui {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// ---- clock, password, sessions, throttle (auth.cpp) ----

// The clock of sessions, throttle and the worker list's uptimes; null restores the system
// clock.
void SetGuiNow(std::function<Time()> fn);
Time guiNow();

std::string generatePassword();
// Empties the password and clears the generated flag.
void resetPassword();
// The form's password against the current one, compared as SHA-256 digests in constant time.
bool passwordMatches(std::string_view given);

inline constexpr size_t kMaxSessions = 64;
inline constexpr auto kSessionLifetime = std::chrono::hours(24);
inline constexpr auto kSessionIdle = std::chrono::hours(2);
// A new session token (made room for by evicting the least recently seen).
std::string newSession();
bool validSession(const std::string& token);
void dropSession(const std::string& token);
void clearSessions();
size_t sessionCount();

inline constexpr int kLoginFailures = 5;
inline constexpr auto kFailWindow = std::chrono::minutes(10);
inline constexpr auto kBlockLength = std::chrono::seconds(30);
inline constexpr size_t kMaxLoginStates = 1024;
// What the throttle counts a client under: its address, an IPv6 one by its /64 network.
std::string throttleKey(std::string_view ip);
// Time left of a block; zero when not blocked.
std::chrono::milliseconds loginBlocked(const std::string& key);
void loginFailed(const std::string& key);
void loginSucceeded(const std::string& key);
size_t loginStateCount();
void clearLoginStates();

// ---- HTTP pieces (auth.cpp) ----
std::string normalizeHost(std::string host, std::string scheme);
// `origin` empty: allowed (not a browser).
bool wsOriginOK(std::string_view origin, std::string_view hostHeader, bool secure);
std::string wsAccept(std::string_view key);
// The exact handshake answer written on the taken-over socket.
std::string switchingProtocols(std::string_view key);
bool isExposedGuiBind(std::string_view bind);
// Up, non-loopback interfaces' IPv4 addresses, in interface order.
std::vector<std::string> localIPAddrs();
// What a browser can open for a server bound to `bind` and listening on `port`.
std::vector<std::string> urlsFor(std::string_view bind, uint16_t port);
// The value of field `name` of an urlencoded form; nullopt when it is absent.
std::optional<std::string> formValue(std::string_view form, std::string_view name);
// The first value of a cookie in a Cookie header.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);
// The login page with `fragment` after the button ("" for none).
std::string loginPage(std::string_view fragment);
inline constexpr std::string_view kIncorrectFragment =
    "<div class=\"err\">Incorrect password</div>";
std::string tooManyFragment(long long seconds);
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self' ws: wss:; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

// ---- embedded assets (generated) ----
struct Asset {
    std::string_view path; // "/index.html"
    std::string_view type; // content type
    std::string_view data;
};
const Asset* FindAsset(std::string_view path);

// ---- live protocol (live.cpp) ----
inline constexpr size_t kMaxClientFrame = 1 << 20;
struct ClientFrame {
    int opcode = 0;
    std::string payload;
};
enum class FrameStatus { Incomplete, Done, Failed };
// One frame from the front of `buf`; on Done, `used` is the bytes it took. A length over
// 1 MiB fails as soon as the header shows it.
FrameStatus parseClientFrame(std::string_view buf, size_t& used, ClientFrame& out);
std::string wsTextFrame(std::string_view payload);
inline constexpr std::string_view kPolicyCloseFrame = "\x88\x02\x03\xF0";
inline constexpr std::string_view kGoingAwayFrame = "\x88\x02\x03\xE9";

struct clientCmd {
    std::string cmd;
    std::string worker;
    double ts = 0;
};
std::optional<clientCmd> decodeClientCmd(std::string_view text);
std::string wsPong(double ts);
// The daemon's reloads (unset: reload_config of a name falls back to the worker's full reload).
void SetReloadHooks(std::function<void()> all, std::function<void(const std::string&)> one);
// Runs the command's action in a task of its own.
void handleGuiCmd(const clientCmd& cmd);

struct logLine {
    std::string WorkerID;
    int Child = 0;
    std::string Text;
    // When the daemon took the line from the child, in milliseconds since the epoch: a page
    // that opens later shows each replayed line at the time it was written.
    int64_t TimeMs = 0;
};
inline constexpr size_t kLogHistory = 200;
std::vector<logLine> logHistoryCopy();
void PushDashValue(const std::string& workerID, int moduleID, const workers::DashValue& value,
                   const std::string& color);
void clearLogHistory();
// Forgets the history of workers no longer registered.
void pruneLogHistory();
// The log fan-out's step for one line (history, then every subscriber).
void fanOutLog(const logLine& l);
text::Json logMsg(const logLine& l);

// The JSON text of the workers in registry order with the series of `seconds` (oldest first,
// newest complete last).
std::string buildWorkerList(const std::vector<collector::Bucket>& seconds);
// The same with the complete seconds of `from` read in place, as the once-a-second tick does;
// with `texts`, which keeps each row's text for the next list as the tick does, unchanged rows
// come from there (the text is the one written afresh).
struct rowTextCache;
std::shared_ptr<rowTextCache> newRowTextCache();
std::string buildWorkerList(const collector::Collector& from, rowTextCache* texts = nullptr);
// The text frame of `message` (an object) with the key "workers" holding the worker list of
// `seconds`, or of a collector's complete seconds read in place (the default collector's
// unless another is named); the key sorts after every other key of the messages that carry it.
std::string workersFrame(const text::Json& message, const std::vector<collector::Bucket>& seconds);
std::string workersFrame(const text::Json& message);
std::string workersFrame(const text::Json& message, const collector::Collector& from);
// The tick's frame into `out` (which keeps its room): the message of the host figures `fig`
// with the worker list as buildWorkerList with `texts` makes it; the same bytes as
// workersFrame of that message.
struct sysFigures;
void writeTickFrame(std::string& out, const sysFigures& fig, const collector::Collector& from,
                    rowTextCache& texts);
// Worker ID -> layout; nullopt when no worker has one.
std::optional<text::Json> buildDashboards();
text::Json buildPingMsg(const collector::PingEvent& e);
text::Json dashValMsg(const std::string& workerID, int moduleID, const workers::DashValue& value,
                      const std::string& color);

// Starts, once each, the log, value and flash fan-outs and sets the supervision hooks.
void startFanouts();
void startDashConfFanout();
// Offers the latest probe results to every connected browser.
void broadcastLatency(const std::vector<struct pingResult>& results);
// The shared per-second tick: started once; it runs only while browsers are connected.
void startTicker();
// Asks every open dashboard socket to close with 1001 (going away).
void closeAllConns();
size_t connCount();

// ---- host figures and probe (host.cpp) ----
struct CPUSample {
    uint64_t total = 0, idle = 0;
};
struct NetSample {
    uint64_t rx = 0, tx = 0;
};
// Every reader looks below `root` ("" for the real system).
std::optional<CPUSample> readCPUSample(const std::string& root = "");
// (total, used) bytes.
std::optional<std::pair<int64_t, int64_t>> readSysRAM(const std::string& root = "");
std::optional<NetSample> readNetDev(const std::string& root = "");
std::optional<std::array<double, 3>> readLoadAvg(const std::string& root = "");
int64_t readUptime(const std::string& root = "");

// The new busy percentage x 100 from two samples, or nullopt to keep the old one.
std::optional<int64_t> cpuPercent(const CPUSample& prev, const CPUSample& cur);

struct sysFigures {
    std::atomic<int64_t> cpuPct{0}, memUsed{0}, memTotal{0}, netRx{0}, netTx{0};
    std::atomic<int64_t> load1{0}, load5{0}, load15{0};
};
sysFigures& figures();
// A file read every second, kept open and read again from its start.
class keptFile {
public:
    explicit keptFile(std::string path) : path_(std::move(path)) {}
    // All of it; nullopt when it cannot be opened or read (then it is opened again next time).
    std::optional<std::string_view> read();

private:
    std::string path_;
    Fd fd_;
    std::string buf_;
};
// The sampler over `root` and `fig`: the first reading, then one step a second.
class Sampler {
public:
    Sampler(const std::string& root, sysFigures& fig)
        : fig_(fig), stat_(root + "/proc/stat"), meminfo_(root + "/proc/meminfo"),
          netDev_(root + "/proc/net/dev"), loadAvg_(root + "/proc/loadavg") {}
    void first();
    void step();

private:
    sysFigures& fig_;
    keptFile stat_, meminfo_, netDev_, loadAvg_;
    std::optional<CPUSample> prevCPU_;
    std::optional<NetSample> prevNet_;
};
void startSysCollector();

struct netIfaceInfo {
    std::string Iface, IP4, IP6, MAC;
    int64_t RxBytes = 0, TxBytes = 0;
    std::string Speed;
    bool Up = false;
};
text::Json ToJson(const netIfaceInfo& n);
// Speed text of an sysfs or ethtool figure in Mbit/s; "" when not positive.
std::string speedText(std::string_view mbps);
std::string ethtoolSpeed(std::string_view output);
using EthtoolFn = std::function<std::string(const std::string& iface)>;
std::vector<netIfaceInfo> readNetIfaces(const std::string& root = "", EthtoolFn ethtool = {});

struct serverInfo {
    std::string Host, CpuModel;
    int64_t CpuSpeed = 0, CpuCount = 1, CoreCount = 0;
    std::string Os, Kernel, Arch;
};
serverInfo readServerInfo(const std::string& root = "");
const serverInfo& getServerInfo();

struct pingResult {
    std::string Host, Label;
    double MS = -1;
    bool Ok = false;
};
text::Json ToJson(const pingResult& p);
struct probeTarget {
    std::string label, address; // "ip:port"
};
// The targets of "daemon:gui_probe_targets" ("label=ip:port", separated by commas or spaces);
// the built-in three when the key is absent, none when it is empty.
std::vector<probeTarget> probeTargets();
std::vector<probeTarget> parseProbeTargets(std::string_view text);
// One connect per target in order, 3 s each; blocks the caller until all are done (never call
// it on the I/O lane).
std::vector<pingResult> measurePings(const std::vector<probeTarget>& targets,
                                     std::chrono::milliseconds limit = std::chrono::seconds(3));
// The latest run's results; nullopt before the first run finished.
std::optional<std::vector<pingResult>> latestPings();
void startPingMonitor();

} // namespace kiv::gui
