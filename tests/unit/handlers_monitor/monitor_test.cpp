/*
 * Checks the live monitor at three levels: the screen built from a view, the small functions
 * behind it, and the stream that sends screens to a client. Screen tests fill a MonitorView by
 * hand with a fixed time, so the text can be compared exactly or against stored screens. The
 * function tests cover formats, colour limits, CPU percentages and the readers of the proc files,
 * whose root folder is a process-wide setting that must be put back. Stream tests start the
 * handler, wait for parts of the reply with a time limit and close the Done event to end it.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "handlers/monitor.hpp"
#include "support.hpp"
#include "text/text.hpp"

namespace kiv::handlers {
namespace {

using namespace std::chrono_literals;
using workers::ChildSnapshot;
using workers::Time;

// 2026-12-16 01:02:03 UTC.
const Time kNow = std::chrono::system_clock::from_time_t(1797382923);

// The header prints a date and time, so the zone is fixed to keep the expected text the same on
// each machine.
class MonitorScreen : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // A changed TZ need not take effect until the C library is told to read it again.
        tzset();
    }
};

// What a terminal shows of a text: colour markup and escape sequences take no cells.
std::string visible(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // "ç" is two bytes in UTF-8, so two bytes are compared. The markup runs to the next dash,
        // as in "ç82-"; without a dash the rest of the text is dropped.
        if (s.substr(i, 2) == "ç") {
            const auto dash = s.find('-', i);
            i = dash == std::string_view::npos ? s.size() : dash + 1;
        } else if (s[i] == '\x1b') {
            // Skips the escape byte and the bracket, then everything up to and including the next
            // letter: for "\x1b[2J" that is all four bytes.
            i += 2;
            while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i])))
                ++i;
            ++i;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Hits do not overlap, as the search moves on by the length of `unit`. That must not be empty, or
// the loop would never advance.
size_t count(std::string_view s, std::string_view unit) {
    size_t n = 0;
    for (auto at = s.find(unit); at != std::string_view::npos; at = s.find(unit, at + unit.size()))
        ++n;
    return n;
}

// Code points before the first `needle` in the visible form of `line`.
int columnOf(std::string_view line, std::string_view needle) {
    const std::string v = visible(line);
    const auto at = v.find(needle);
    // A missing needle gives -1, which cannot be mistaken for a column, since columns count from
    // 0.
    if (at == std::string::npos) return -1;
    int n = 0;
    // Continuation bytes have the form 10xxxxxx and are left out, so a three-byte "─" counts as
    // one.
    for (size_t i = 0; i < at; ++i)
        n += (static_cast<unsigned char>(v[i]) & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> screenLines(const std::string& screen) {
    // The bytes after the last separator form one more element, the final clear-to-end-of-screen.
    // A screen of eight lines therefore gives nine elements.
    return text::Split(screen, "\x1b[K\n");
}

ChildSnapshot child(int index, int pid, std::string status, Time start, double cpu, int64_t rssMB) {
    ChildSnapshot c;
    c.PID = pid;
    c.Index = index;
    c.Status = std::move(status);
    c.StartTime = start;
    c.CPU = cpu;
    // The extra 4,096 bytes keep the value off a whole megabyte: the 48 and 52 MB of api's
    // children must still add up to 100 on the screen.
    c.RSS = rssMB * 1048576 + 4096;
    return c;
}

MonitorView hostView(int cols) {
    MonitorView v;
    v.Cols = cols;
    v.CPU = 42.5;
    v.Host = "web-01";
    // One day, one hour, one minute and 1.9 seconds; the screen shows "1d 01h 01m" and drops the
    // rest.
    v.UptimeSecs = 90061.9;
    v.Now = kNow;
    v.Load = {0.5, 2.4, 3.6};
    v.LogicalCPUs = 4;
    // 6 of 16 GB, which the RAM line shows as 37.5% and 6144 / 16384 MB.
    v.MemUsedKB = 6 * 1024 * 1024;
    v.MemTotalKB = 16 * 1024 * 1024;
    return v;
}

// The screen of 120 columns with every kind of worker line.
MonitorView busyView() {
    MonitorView v = hostView(120);
    v.Relay = {true, true, "relay:443", 3};

    MonitorWorker api{"api", "running", 2, 2, {}};
    // The two children add up on api's line: CPU 12.5 + 61 gives 73.5%, the error restarts give "2
    // err", and one normal plus four watch restarts give "+5".
    auto a0 = child(0, 4101, "running", kNow - 65s, 12.5, 48);
    a0.ActiveConns = 3;
    a0.TotalConns = 120;
    a0.NormalRestarts = 1;
    auto a1 = child(1, 4102, "running", kNow - 3725s, 61, 52);
    a1.ErrorRestarts = 2;
    a1.WatchRestarts = 4;
    api.Children = {a0, a1};

    // Two of three children run, so the state column reads "partial 2" although the worker's
    // status is running.
    MonitorWorker jobs{"jobs", "running", 3, 2, {}};
    jobs.Children = {child(0, 5001, "running", kNow - 10s, 90, 10),
                     child(1, 5002, "running", kNow - 10s, 0, 10),
                     child(2, 0, "stopped", Time{}, 0, 0)};

    MonitorWorker cache{"cache", "restarting", 1, 0, {child(0, 0, "new", Time{}, 0, 0)}};
    MonitorWorker old{"old", "stopped", 1, 0, {child(0, 0, "stopped", kNow - 50s, 0, 0)}};
    MonitorWorker fresh{"fresh", "new", 1, 0, {}};
    MonitorWorker longName{"a-very-long-worker-name-30-ch", "init", 1, 0, {}};
    // Makes the name 30 characters long, three more than the name column holds.
    longName.Name += "x";
    MonitorWorker wide{
        "日本語の作業者", "running", 1, 1, {child(0, 77, "running", kNow + 30s, 0.4, 1)}};
    v.Workers = {api, jobs, cache, old, fresh, longName, wide};
    return v;
}

// Golden screens: KIV_UPDATE_GOLDEN=1 rewrites them from the current code (review the diff).
void expectGolden(const std::string& name, const std::string& screen) {
    const std::string path = kivtest::FixturesDir() + "/monitor/" + name + ".screen";
    // With the variable set nothing is compared, so such a run passes whatever the screen holds.
    if (std::getenv("KIV_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << screen;
        return;
    }
    EXPECT_EQ(screen, kivtest::ReadFile(path)) << "golden screen " << path;
}

TEST_F(MonitorScreen, GoldenScreens) {
    // A client that reports no width gets the 80-column layout.
    MonitorView empty = hostView(0);
    expectGolden("empty_cols0", buildMonitorScreen(empty));
    expectGolden("busy_120", buildMonitorScreen(busyView()));

    MonitorView connecting = hostView(80);
    connecting.Relay = {true, false, "relay:443", 0};
    connecting.Workers = {
        MonitorWorker{"one", "running", 1, 1, {child(0, 9, "running", kNow - 5s, 1, 1)}}};
    expectGolden("connecting_80", buildMonitorScreen(connecting));

    // A frame may claim any width: the screen stops at 1,000 columns.
    MonitorView widest = busyView();
    widest.Cols = 2147483647;
    // An empty relay state takes the MESH line out of the busy screen.
    widest.Relay = {};
    expectGolden("cols_max", buildMonitorScreen(widest));
}

TEST_F(MonitorScreen, FrameAndLineShape) {
    for (int cols : {0, 59, 60, 120, kMonitorMaxCols, 2147483647}) {
        const std::string screen = buildMonitorScreen(hostView(cols));
        // The expected width: below 60 columns the screen falls back to 80, so 59 gives 80 but 60
        // stays 60, and anything above the maximum is cut to it.
        const int W = cols < 60 ? 80 : std::min(cols, kMonitorMaxCols);
        EXPECT_TRUE(screen.starts_with("\x1b[H")) << cols;
        EXPECT_TRUE(screen.ends_with("\x1b[K\n\x1b[J")) << cols;
        // Every line feed follows a clear-to-end-of-line.
        size_t feeds = 0, cleared = 0;
        for (size_t i = screen.find('\n'); i != std::string::npos; i = screen.find('\n', i + 1)) {
            ++feeds;
            // The clear sequence is three bytes long; the test on `i` keeps the start position
            // from going below 0.
            if (i >= 3 && screen.compare(i - 3, 3, "\x1b[K") == 0) ++cleared;
        }
        EXPECT_EQ(feeds, cleared) << cols;
        const auto lines = screenLines(screen);
        std::string rule;
        for (int i = 0; i < W; ++i)
            rule += "─";
        EXPECT_EQ(visible(lines.at(1)), rule) << cols;
        const std::string cpu = visible(lines.at(2));
        // Filled and empty cells are counted together, so the load does not matter: 80 columns
        // give a bar of 36 cells, 120 give 76.
        EXPECT_EQ(static_cast<int>(count(cpu, "█") + count(cpu, "░")), W - 44) << cols;
        // Limits the size of a frame even when the client claims the largest possible width.
        EXPECT_LT(screen.size(), 40000u) << cols;
    }
}

TEST_F(MonitorScreen, EmptyRegistryAndRelayLines) {
    MonitorView v = hostView(80);
    auto lines = screenLines(buildMonitorScreen(v));
    // Host, rule, CPU, RAM, rule, the note, rule, exit hint: no MESH line.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5], " ç244-No workers loadedçR-");
    EXPECT_EQ(visible(lines[4]), visible(lines[6]));

    // Enabling the relay puts its line at index 4, where the second rule stood before.
    v.Relay.enabled = true;
    lines = screenLines(buildMonitorScreen(v));
    EXPECT_EQ(lines[4], " ç244-MESHçR- ç196-● connecting to KIV network…çR-");
    v.Relay.connected = true;
    v.Relay.channels = 7;
    lines = screenLines(buildMonitorScreen(v));
    EXPECT_EQ(lines[4], " ç244-MESHçR- ç82-● connected to KIV networkçR-  ç244-7 remote "
                        "channel(s)çR-");
}

TEST_F(MonitorScreen, HeaderAndHostLines) {
    const auto lines = screenLines(buildMonitorScreen(hostView(100)));
    EXPECT_EQ(lines[0], "\x1b[H ç51-KIV v2.12.0çR-  ç238-│çR-  ç244-web-01çR-  ç238-│çR-  up "
                        "ç244-1d 01h 01mçR-  ç238-│çR-  ç244-2026-12-16 01:02:03çR-");
    // 4 CPUs: load 0.5 is 12.5 %, 2.4 is 60 %, 3.6 is 90 %.
    EXPECT_TRUE(lines[2].ends_with(
        "] ç82- 42.5%çR-   ç244-LoadçR-  ç82-0.50çR-  ç220-2.40çR-  ç196-3.60çR-"))
        << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] ç75- 37.5%çR-   ç75-6144 / 16384 MBçR-")) << lines[3];
}

TEST_F(MonitorScreen, WorkerAndChildLines) {
    const auto lines = screenLines(buildMonitorScreen(busyView()));
    // Returns the first line that holds the text, or an empty string, so a check against "" tests
    // whether the text is there at all.
    auto find = [&](std::string_view part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return l;
        return std::string();
    };
    const std::string api = find("   api ");
    EXPECT_EQ(api, "   api                         ç82-●çR- ç244-running  çR-  ç220- 73.5%çR-  "
                   "ç244-   100çR-  ç196-2 errçR-+5");
    EXPECT_NE(find("partial 2"), "");
    // The state cell is nine characters wide, so "restarting" loses its last letter and the whole
    // word must not appear.
    EXPECT_NE(find("restartin"), "");
    EXPECT_EQ(find("restarting"), "");
    // Children: tree marks, PID padding, running times, connections.
    EXPECT_NE(find("ç238-├─çR- ç244-#1  çR- ç244-4101    çR- ç244-   1:05çR-"), "");
    EXPECT_NE(find("ç238-└─çR- ç244-#2  çR- ç244-4102    çR- ç244-1:02:05çR-"), "");
    // Active connections come before the slash and the total after it; these are the values of
    // api's first child.
    EXPECT_NE(find("  ç244-conn çR-3/120çR-"), "");
    EXPECT_NE(find("ç244-        çR- ç244-      —çR-"), "");
    // A start in the future shows 0:00.
    EXPECT_NE(find("ç244-77      çR- ç244-   0:00çR-"), "");

    // The status dot is in column 31 on worker and child lines whose name fits 27 cells,
    // wide characters counted as the terminal shows them.
    for (const auto& l : lines) {
        const std::string v = visible(l);
        if (v.find("●") == std::string::npos) continue;
        if (v.find("a-very-long") != std::string::npos) {
            // Three leading blanks, 30 characters of name and one blank: a long name is not cut
            // but pushes the dot three columns to the right.
            EXPECT_EQ(columnOf(l, "●"), 34) << v;
            continue;
        }
        if (v.find("日本語") != std::string::npos) {
            // Padded by characters as the system's text module counts them (one a code
            // point, wide ones too), never by bytes: 20 blanks after 7 characters.
            EXPECT_NE(v.find("日本語の作業者" + std::string(20, ' ') + " ●"), std::string::npos);
            continue;
        }
        // The relay line has a dot of its own, which does not follow the worker columns.
        if (v.find("MESH") != std::string::npos) continue;
        // Three leading blanks, the 27 cells of the name column and one blank.
        EXPECT_EQ(columnOf(l, "●"), 31) << v;
    }
}

TEST(MonitorParts, Formats) {
    // Larger units bring the smaller ones along even at zero: 400 days and 59 minutes show "00h".
    // Less than a minute is "0m", as seconds are not shown.
    const struct {
        int64_t secs;
        std::string text;
    } uptimes[] = {{90061, "1d 01h 01m"},
                   {3660, "1h 01m"},
                   {59, "0m"},
                   {0, "0m"},
                   {86400 * 400 + 59 * 60, "400d 00h 59m"}};
    for (const auto& u : uptimes)
        EXPECT_EQ(monUptimeStr(u.secs), u.text) << u.secs;

    // Right-aligned to seven characters, so "1:05" gets three blanks in front while "1000:00:01"
    // simply runs longer. An unset start gives a dash.
    const struct {
        Time start;
        std::string text;
    } runtimes[] = {{kNow - 65s, "   1:05"},   {kNow - 3725s, "1:02:05"},
                    {Time{}, "      —"},       {kNow + 10s, "   0:00"},
                    {kNow - 59min, "  59:00"}, {kNow - 1000h - 1s, "1000:00:01"}};
    for (const auto& r : runtimes)
        EXPECT_EQ(monRuntime(r.start, kNow), r.text) << r.text;

    // Cells are rounded: 1.4% of 36 is 0.504 and fills one, 1.38% is 0.497 and fills none. Values
    // outside 0 to 100 are clamped, not-a-number counts as 0, and a width of 0 still yields two
    // cells.
    const struct {
        double pct;
        int width;
        size_t filled, empty;
    } bars[] = {{50, 36, 18, 18}, {1.4, 36, 1, 35}, {1.38, 36, 0, 36}, {100, 36, 36, 0},
                {250, 10, 10, 0}, {-5, 10, 0, 10},  {50, 0, 1, 1},     {std::nan(""), 10, 0, 10}};
    for (const auto& b : bars) {
        const std::string bar = monBar(b.pct, b.width, "F", "E");
        EXPECT_EQ(count(bar, "█"), b.filled) << b.pct << " " << b.width;
        EXPECT_EQ(count(bar, "░"), b.empty) << b.pct << " " << b.width;
    }
    EXPECT_EQ(monBar(50, 2, "ç82-", "ç238-"), "ç82-█ç238-░çR-");
}

TEST(MonitorParts, ColourThresholds) {
    auto ramColour = [](int64_t used, int64_t total) {
        MonitorView v;
        v.Now = kNow;
        v.MemUsedKB = used;
        v.MemTotalKB = total;
        const std::string ram = screenLines(buildMonitorScreen(v)).at(3);
        // Cuts out the markup right after the bar's closing bracket, dash included, for example
        // "ç75-".
        return ram.substr(ram.rfind("] ") + 2,
                          ram.find('-', ram.rfind("] ")) - ram.rfind("] ") - 1);
    };
    // 64.9% still has the low colour, while exactly 65% and exactly 85% already have the next one.
    EXPECT_EQ(ramColour(649, 1000), "ç75-");
    EXPECT_EQ(ramColour(650, 1000), "ç220-");
    EXPECT_EQ(ramColour(850, 1000), "ç196-");
    // A total of 0, as when the memory file could not be read, gives the low colour and no
    // division by zero.
    EXPECT_EQ(ramColour(5, 0), "ç75-");

    auto cpuColourOf = [](double cpu) {
        MonitorView v;
        v.CPU = cpu;
        const std::string line = screenLines(buildMonitorScreen(v)).at(2);
        const auto at = line.rfind("] ") + 2;
        return line.substr(at, line.find('-', at) - at + 1);
    };
    // The CPU limits are 60 and 85, and here too the limit itself belongs to the higher colour.
    EXPECT_EQ(cpuColourOf(59.9), "ç82-");
    EXPECT_EQ(cpuColourOf(60), "ç220-");
    EXPECT_EQ(cpuColourOf(85), "ç196-");
}

TEST(MonitorParts, CPUDelta) {
    cpuSample a{100, 0, 100, 700, 100, 0, 0, 0};
    cpuSample b{150, 0, 150, 750, 150, 0, 0, 0}; // 200 ticks, 100 idle
    // Four counters grow by 50 each. Idle and iowait both count as idle time, so 100 of the 200
    // ticks were busy.
    EXPECT_DOUBLE_EQ(cpuDelta(a, b).value(), 50.0);
    // Two equal samples have no ticks between them and must give 0, not a division by zero.
    EXPECT_DOUBLE_EQ(cpuDelta(a, a).value(), 0.0);
    cpuSample allBusy = a;
    // Steal time counts as busy, so ten more ticks of it alone give 100%.
    allBusy.steal += 10;
    EXPECT_DOUBLE_EQ(cpuDelta(a, allBusy).value(), 100.0);
    // A counter that went back keeps the last percentage instead of jumping to 0 or 100.
    EXPECT_FALSE(cpuDelta(b, a).has_value());
    cpuSample idleBack = b;
    // Idle falls while the sum of all counters still grows, so comparing the sums alone would not
    // notice the step back.
    idleBack.idle = 0;
    idleBack.user += 10000;
    EXPECT_FALSE(cpuDelta(b, idleBack).has_value());
    // The sums exceed 64 bits and wrap, but the unsigned difference stays right: 20 ticks, 10 of
    // them idle.
    cpuSample huge{UINT64_MAX, UINT64_MAX, 0, 0, 0, 0, 0, 0};
    cpuSample huger{UINT64_MAX, UINT64_MAX, 10, 10, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(cpuDelta(huge, huger).value(), 50.0);
}

TEST(MonitorParts, ProcReadersOnFixtureFiles) {
    SetMonitorProcRoot(kivtest::FixturesDir() + "/monitor/proc");
    auto [sample, ok] = readCPUSample();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sample.user, 4705u);
    EXPECT_EQ(sample.steal, 7u);
    // The pair is used and total memory in KB, where used is the total less what is available.
    EXPECT_EQ(readMemKB(), (std::pair<int64_t, int64_t>{16303428 - 12233788, 16303428}));
    EXPECT_EQ(readLoadAvg(), (std::array<double, 3>{0.52, 1.07, 2.50}));
    EXPECT_DOUBLE_EQ(readUptimeSecs(), 90061.87);

    SetMonitorProcRoot(kivtest::FixturesDir() + "/monitor/proc_odd");
    std::tie(sample, ok) = readCPUSample();
    EXPECT_TRUE(ok); // four numbers are enough
    EXPECT_EQ(sample.idle, 40u);
    // Columns that the line does not have read as 0; the load averages below do the same.
    EXPECT_EQ(sample.iowait, 0u);
    EXPECT_EQ(readMemKB(), (std::pair<int64_t, int64_t>{2048, 2048})); // no MemAvailable
    EXPECT_EQ(readLoadAvg(), (std::array<double, 3>{3.5, 0, 0}));
    EXPECT_EQ(readUptimeSecs(), 0);

    // With no files at all each reader returns zeros, and the CPU reader also reports failure, so
    // the caller can tell no sample from an idle one.
    SetMonitorProcRoot(kivtest::FixturesDir() + "/monitor/absent");
    std::tie(sample, ok) = readCPUSample();
    EXPECT_FALSE(ok);
    EXPECT_EQ(sample.user, 0u);
    EXPECT_EQ(readMemKB(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(readLoadAvg(), (std::array<double, 3>{}));
    EXPECT_EQ(readUptimeSecs(), 0);
    // The root applies to the whole process, so later tests would read the fixtures without this.
    // The checks above do not return early when they fail.
    SetMonitorProcRoot("/proc");
}

class MonitorStreamTest : public kivtest::RegistryTest {
protected:
    void TearDown() override {
        // The status source and the log sink are process-wide, so they are reset here for the
        // tests that follow.
        SetKIVNetworkStatus(nullptr);
        global::SetLogSink(nullptr);
        kivtest::RegistryTest::TearDown();
    }
};

TEST_F(MonitorStreamTest, ClearsOnceThenAScreenASecondUntilDone) {
    Add("web", "root", "id-web", workers::StatusRunning);
    kivtest::Reply reply;
    auto cli = kivtest::Command(reply, {});
    cli->Cols = 100;
    cli->Done = std::make_shared<sync::Event>();
    Cli_Monitor(cli);
    // The handler has returned while the reply is still open; a background task sends the screens.
    EXPECT_TRUE(cli->Streaming());
    // The clear sequence and two screens, so at least one screen was sent after the first.
    ASSERT_TRUE(kivtest::Eventually([&] { return reply.Parts().size() >= 3; }, 10s));
    cli->Done->Close();
    // Once the test gives up its own reference only the task can keep the record alive, so an
    // expired pointer shows that the task has ended and no more parts will follow.
    std::weak_ptr<global::CLI> weak = cli;
    cli.reset();
    // The task lets go of the record once it has seen the client go.
    ASSERT_TRUE(kivtest::Eventually([&] { return weak.expired(); }, 5s));
    const auto parts = reply.Parts();
    EXPECT_EQ(parts[0].text, "\x1b[2J");
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(parts[i].more) << i; // no final frame
        if (i == 0) continue;
        EXPECT_TRUE(parts[i].text.starts_with("\x1b[H")) << i;
        EXPECT_NE(parts[i].text.find("web"), std::string::npos);
        EXPECT_EQ(parts[i].text.find("\x1b[2J"), std::string::npos);
    }
}

TEST_F(MonitorStreamTest, AFailureIsLoggedAndEndsTheReply) {
    kivtest::Lines logged;
    global::SetLogSink(
        [&](logger::Kind, std::string_view m, const logger::LineMeta&) { logged.add(m); });
    // Throws while the view for a screen is being gathered, which is after the clear sequence has
    // gone out.
    SetKIVNetworkStatus([]() -> NetworkStatus { throw std::runtime_error("relay exploded"); });
    kivtest::Reply reply;
    auto cli = kivtest::Command(reply, {});
    cli->Done = std::make_shared<sync::Event>();
    Cli_Monitor(cli);
    ASSERT_TRUE(logged.waitFor("monitor stream panic: relay exploded"));
    ASSERT_TRUE(kivtest::Eventually(
        [&] {
            auto p = reply.Parts();
            return !p.empty() && !p.back().more;
        },
        10s));
    const auto parts = reply.Parts();
    // The clear sequence and an empty last part that ends the reply; no screen was sent in
    // between.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, "\x1b[2J");
    EXPECT_EQ(parts[1].text, "");
    // Closed only now, so it was the failure that ended the reply and not the client leaving.
    cli->Done->Close();
}

TEST_F(MonitorStreamTest, DispatcherStreamsMonitorForAnyCaller) {
    kivtest::Reply reply;
    auto done = std::make_shared<sync::Event>();
    EXPECT_TRUE(
        ParseCommand("100 30\x02/\x02\x06monitor", reply.Writer(), done, 4242, 4242, 1, true));
    // The clear sequence and at least one screen show that the stream started through the
    // dispatcher.
    ASSERT_TRUE(kivtest::Eventually([&] { return reply.Parts().size() >= 2; }, 10s));
    // Lets the stream end; it would otherwise go on sending a screen each second.
    done->Close();
    EXPECT_EQ(reply.Parts()[0].text, "\x1b[2J");
}

} // namespace
} // namespace kiv::handlers
