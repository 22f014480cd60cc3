// The list report: one table row per registered worker, one row per instance under a worker
// that runs more than one, and optionally the file each worker came from.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "global/cli.hpp"
#include "global/words.hpp"
#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "text/style.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {

namespace {

using Clock = std::chrono::system_clock;

// Cell widths in visible characters, in table order; STAT's comes from its labels.
constexpr int kName = 25, kInst = 8, kUptime = 14, kCPU = 9, kMem = 11, kConns = 7, kRst = 5,
              kErr = 5;

// The longest status label and one space, so that no label runs into INST.
int statWidth() {
    // Worked out once, on the first call, and kept. visLen is needed because the labels contain
    // multi-byte marks: "● running" counts 9 characters, though it has more bytes.
    static const int width = [] {
        int w = 0;
        for (auto s : {workers::StatusNew, workers::StatusInit, workers::StatusRunning,
                       workers::StatusRestarting, workers::StatusClosing, workers::StatusStopped})
            w = std::max(w, visLen(statusDisplay(s).label));
        return w + 1;
    }();
    return width;
}

// A row's visible width, which the rule under the heading spans.
int rowWidth(bool withConns) {
    // The leading 2 is the row's indent and the 2 before kConns the gap in front of that column.
    // Without connections this is 79 plus the status width, with them 88 plus it. A column added
    // to the heading and to figureCells must be added here too.
    return 2 + kName + statWidth() + kInst + kUptime + kCPU + kMem + (withConns ? 2 + kConns : 0) +
           kRst + kErr;
}

// One decimal is kept, so 12.34 becomes "12.3%".
std::string percent(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%%", v);
    return buf;
}

// Zero stays uncoloured so that real counts stand out. The markup does not disturb the columns,
// since rpad counts visible characters only.
std::string coloured(int64_t n, std::string_view colour) {
    const std::string s = std::to_string(n);
    return n >= 1 ? std::string(colour) + s + "çR-" : s;
}

// The total decides, so a worker that has served connections but has none open shows "0/12", while
// one that never had any shows "-".
std::string conns(int64_t active, int64_t total) {
    return total > 0 ? std::to_string(active) + "/" + std::to_string(total) : "-";
}

// The colour is closed before padding, so the filling spaces carry none.
std::string statusCell(std::string_view status) {
    const auto look = statusDisplay(status);
    return pad(look.colour + look.label + "çR-", statWidth());
}

// The cells every row shares after NAME, STAT and INST.
struct Figures {
    // These arrive as finished text, with "-" for no value; the two counts below stay numbers
    // because figureCells picks their colour by value.
    std::string uptime, cpu, mem, conns;
    int64_t restarts = 0, errors = 0;
};

// The order and widths must match the heading built in Cli_List. CONNS is left-aligned after the
// right-aligned MEM, hence the two spaces that keep them apart.
std::string figureCells(const Figures& f, bool withConns) {
    std::string row = rpad(f.uptime, kUptime) + rpad(f.cpu, kCPU) + rpad(f.mem, kMem);
    if (withConns) row += "  " + pad(f.conns, kConns);
    return row + rpad(coloured(f.restarts, "ç214-"), kRst) +
           rpad(coloured(f.errors, "ç196-"), kErr) + "\n";
}

std::string instanceRow(const workers::ChildSnapshot& s, bool last, bool withConns,
                        Clock::time_point now) {
    Figures f;
    f.uptime = s.Status == workers::StatusRunning && s.StartTime != Clock::time_point{}
                   ? formatUptime(now - s.StartTime)
                   : "-";
    f.cpu = s.CPU > 0 ? percent(s.CPU) : "-";
    f.mem = s.RSS > 0 ? formatMem(s.RSS) : "-";
    f.conns = conns(s.ActiveConns, s.TotalConns);
    // Widening the first operand makes the whole sum 64-bit, so adding the three counters cannot
    // overflow a narrower type.
    f.restarts = int64_t{s.NormalRestarts} + s.ErrorRestarts + s.WatchRestarts;
    f.errors = s.Errors;
    const std::string pid = s.PID > 0 ? std::to_string(s.PID) : "-";
    // The dimmed part fills the place of NAME: indent 2, branch 2, " #" 2, number 2, "  pid " 6,
    // pid 7 and 6 spaces make 27, the same as the indent plus kName, so STAT lines up with the
    // worker's row. INST is left blank.
    return "  " +
           style::Dim(std::string(last ? "└─" : "├─") + " #" + pad(std::to_string(s.Index + 1), 2) +
                      "  pid " + pad(pid, 7) + "      ") +
           statusCell(s.Status) + std::string(kInst, ' ') + figureCells(f, withConns);
}

// `bad` must not be empty, because its first entry is used for the suggestion; further flags are
// named but get no suggestion. The text is collected and sent in one write, which is the final
// reply.
void writeUnknownFlags(const global::CLI& cli, const std::vector<std::string>& bad) {
    std::string joined;
    for (const auto& b : bad)
        joined += (joined.empty() ? "" : ", ") + b;
    std::string out = style::Fail("Unknown flag " + style::Value(joined) + " for " +
                                  style::Cmd("kiv list") + "\n");
    if (auto [m, ok] = global::FuzzyMatch(bad.front(), {"--origin"}); ok)
        out += style::Hint("Did you mean " + style::Value(m) + "?\n");
    out += style::Hint(style::Cmd("kiv list") + " takes only " + style::Cmd("--origin") + "\n");
    cli.Write(out);
}

} // namespace

void Cli_List(const CLIPtr& cli) {
    bool origin = false;
    std::vector<std::string> bad;
    // Words that do not start with "-" are ignored; one unknown flag is enough to refuse the whole
    // report, even next to a valid "--origin".
    for (const auto& p : cli->Params) {
        if (p == "--origin")
            origin = true;
        else if (!p.empty() && p[0] == '-')
            bad.push_back(p);
    }
    if (!bad.empty()) {
        writeUnknownFlags(*cli, bad);
        return;
    }

    // The column choice and the rows below both work from this one list, so they agree even if
    // workers are added or removed meanwhile.
    const auto list = workers::RegistrySnapshot();
    if (list.empty()) {
        cli->Write(std::string(style::kKivTag) + "No workers loaded\n");
        return;
    }

    // One worker with server URLs is enough to give the whole table the CONNS column; the others
    // then show their own figures or "-" in it.
    bool withConns = false;
    for (const auto& w : list) {
        if (!w->Settings()->ServerURLs.empty()) {
            withConns = true;
            break;
        }
    }

    if (const auto net = KIVNetworkStatus(); net.enabled)
        cli->Write("  " +
                       std::string(net.connected ? "ç82-● connected to KIV networkçR-"
                                                 : "ç196-● not connected to KIV networkçR-") +
                       "  ç244-" + net.relay + " · " + std::to_string(net.channels) +
                       " remote channel(s)çR-\n\n",
                   true);

    std::string head = "  " + pad(style::Head("NAME"), kName) +
                       pad(style::Head("STAT"), statWidth()) + pad(style::Head("INST"), kInst) +
                       rpad(style::Head("UPTIME"), kUptime) + rpad(style::Head("CPU"), kCPU) +
                       rpad(style::Head("MEM"), kMem);
    if (withConns) head += "  " + pad(style::Head("CONNS"), kConns);
    head += rpad(style::Head("Rst"), kRst) + rpad(style::Head("Err"), kErr) + "\n";
    cli->Write(head, true);
    // The rule character takes several bytes, so it is appended one at a time instead of using the
    // string constructor that repeats a single char.
    std::string rule = "ç244-";
    for (int i = 0; i < rowWidth(withConns); ++i)
        rule += "─";
    cli->Write(rule + "çR-\n", true);

    for (const auto& w : list) {
        std::string name;
        workers::Status status;
        {
            // Held just long enough to copy the name and status, and released before GetInfo and
            // GetChildren, so workerMutex is not kept while they do their own locking.
            std::lock_guard lk(w->workerMutex);
            name = w->Settings()->Name;
            status = w->Status;
        }
        const auto info = w->GetInfo();
        const auto children = w->GetChildren(); // childrensMutex is released again here
        const auto now = Clock::now();

        // The default time means no running instance found yet. The worker's uptime is that of its
        // longest-running instance: with starts at 10:00 and 10:05 it counts from 10:00.
        Clock::time_point earliest{};
        int64_t active = 0, total = 0;
        for (const auto& c : children) {
            {
                // Covers Status and StartTime, which must be read as a pair; the connection
                // counters are loaded after it is released.
                std::lock_guard lk(c->childrenMutex);
                if (c->Status == workers::StatusRunning && c->StartTime != Clock::time_point{} &&
                    (earliest == Clock::time_point{} || c->StartTime < earliest))
                    earliest = c->StartTime;
            }
            active += c->activeConns.load();
            total += c->totalConns.load();
        }

        Figures f;
        f.uptime = earliest != Clock::time_point{} ? formatUptime(now - earliest) : "-";
        // CPU is shown only while something runs, whereas the memory cell below depends on its
        // figure alone.
        f.cpu = info.Running > 0 && info.CPU > 0 ? percent(info.CPU) : "-";
        f.mem = info.RSS > 0 ? formatMem(info.RSS) : "-";
        f.conns = conns(active, total);
        f.restarts = int64_t{info.NormalRestarts} + info.ErrorRestarts + info.WatchRestarts;
        f.errors = info.Errors;
        const std::string nameCell =
            (status == workers::StatusStopped ? "ç244-" : "ç15-") + name + "çR-";
        cli->Write("  " + pad(nameCell, kName) + statusCell(status) +
                       pad(std::to_string(info.Running) + "/" + std::to_string(info.TotalChildren),
                           kInst) +
                       figureCells(f, withConns),
                   true);

        // A single instance gets no row of its own, as the worker's row already carries its
        // figures. The index test picks the closing branch mark for the last child.
        if (children.size() > 1)
            for (size_t i = 0; i < children.size(); ++i)
                cli->Write(
                    instanceRow(children[i]->Snapshot(), i + 1 == children.size(), withConns, now),
                    true);

        // The origin follows the instance rows, so it ends the worker's block.
        if (origin) {
            std::string conf;
            { conf = w->Settings()->ConfFile; }
            cli->Write(conf.empty() ? "  " +
                                          style::Dim("   from: kiv run — no config file, will not "
                                                     "survive a daemon restart") +
                                          "\n"
                                    : "  " + style::Dim("   from: " + conf) + "\n",
                       true);
        }
    }
    // The rows went out as partial output; this plain write completes the reply.
    cli->Write("\n");
}

} // namespace kiv::handlers
