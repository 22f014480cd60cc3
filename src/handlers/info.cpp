// The info report: identity, instances, logging, restart policy and the optional health,
// watch, listener, channel and memory sections of one worker.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/cgroup.hpp"
#include "workers/health.hpp"
#include "workers/launch.hpp"
#include "workers/logs.hpp"

namespace kiv::handlers {

namespace {

using Clock = std::chrono::system_clock;

// What the report shows of a worker: one snapshot of its settings, and the run-time state
// read in one hold of workerMutex.
struct Settings {
    // The sections read the settings through this one pointer, so a report does not mix values
    // fetched at different moments.
    workers::SettingsPtr cfg;
    std::string ID;
    workers::Status Status;
    // Stays 0 until a port is known; the push line of the health section then shows "-" in its
    // place.
    int32_t healthPort = 0;
};

// The settings and the ID are fetched before the lock; Status and healthPort are read together
// under workerMutex. The lock ends with this function, so it is not held while the report is
// written.
Settings copySettings(workers::Worker& w) {
    Settings s;
    s.cfg = w.Settings();
    s.ID = w.ID;
    std::lock_guard lk(w.workerMutex);
    s.Status = w.Status;
    s.healthPort = w.healthPort;
    return s;
}

// Keeps a reference to the CLI, so it must not outlive it; writeReport makes one on its stack for
// a single report. Its text goes out as partial output, which leaves the reply open until the
// plain Write at the end of writeReport.
class Report {
public:
    explicit Report(const global::CLI& cli) : cli_(cli) {}
    void line(const std::string& text) { cli_.Write(text, true); }
    void heading(std::string_view title) { line("\n  " + style::Head(title) + "\n"); }
    // An empty value drops the whole line. Callers rely on this: they pass optional settings
    // untested, and helpers such as ms, join and killRule return "" to say there is nothing to
    // show. Keys longer than 14 visible characters would push their value out of the column.
    void field(std::string_view key, const std::string& value) {
        if (!value.empty()) line("    " + style::Dim(pad(key, 14)) + " " + value + "\n");
    }

private:
    const global::CLI& cli_;
};

// Zero and negative values give "", which makes field leave the line out; 1500 gives "1500ms".
std::string ms(int32_t v) {
    return v > 0 ? std::to_string(v) + "ms" : "";
}
std::string positive(int64_t v) {
    return v > 0 ? std::to_string(v) : "";
}

// Empty items before the first one with text are left out with their separators: an exec
// line or env list that starts with an empty item shows no leading separator.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    // When no item has text, `first` equals the end and the span is empty, so the result is empty
    // too. Empty items after the first one with text stay in the span.
    const auto first =
        std::find_if(items.begin(), items.end(), [](const std::string& i) { return !i.empty(); });
    return text::Join(std::span(first, items.end()), sep);
}

// Delay and max are added only when above 0: (true, 500, 3) reads "yes  delay 500ms  max 3", and
// (true, 0, 0) just "yes". When the policy is off, both numbers are ignored.
std::string policy(bool on, int32_t delay, int32_t max) {
    if (!on) return style::Dim("no");
    std::string v = style::Good("yes");
    if (delay > 0) v += "  delay " + std::to_string(delay) + "ms";
    if (max > 0) v += "  max " + std::to_string(max);
    return v;
}

// Which rule a stop follows: every process of the instance's cgroup where the daemon could
// prepare a writable cgroup v2 hierarchy, else the child's process group. Nothing before the
// daemon has looked.
std::string killRule(const std::string& mode) {
    const workers::CgroupBase cg = workers::daemonCgroups().current();
    // The empty result makes field omit the "kill mode" line, rather than name a rule that is not
    // settled yet.
    if (cg.state == workers::CgroupNotPrepared) return "";
    const bool leaves = cg.state == workers::CgroupReady;
    // Only the exact word "process" selects this wording; any other mode, an empty one included,
    // is described as "group" below.
    if (mode == "process")
        return leaves ? "process  " + style::Dim("the process alone; its cgroup on a forced kill")
                      : "process  " + style::Dim("the process alone");
    return leaves
               ? "group  " +
                     style::Dim(
                         "every process of the instance's cgroup (cgroup.kill after kill_timeout)")
               : "group  " + style::Dim("process group only — no cgroup: " + cg.reason);
}

// The gave-up note of a stopped instance whose restart budget ran out.
std::string gaveUp(const Settings& s, const workers::ChildSnapshot& c) {
    // The normal budget is tested before the error budget, so an instance that used up both shows
    // only the first note. A maximum of 0 or below gives no note. With MaxRestarts 3 and three
    // normal restarts on a stopped instance, the note is "gave up (max 3)".
    if (c.Status != workers::StatusStopped) return "";
    if (s.cfg->RestartOnEnd && s.cfg->MaxRestarts > 0 && c.NormalRestarts >= s.cfg->MaxRestarts)
        return "  " + style::Alert("gave up (max " + std::to_string(s.cfg->MaxRestarts) + ")");
    if (s.cfg->RestartOnError && s.cfg->MaxErrorRestarts > 0 &&
        c.ErrorRestarts >= s.cfg->MaxErrorRestarts)
        return "  " +
               style::Alert("gave up (max err " + std::to_string(s.cfg->MaxErrorRestarts) + ")");
    return "";
}

// `gave` is the text from gaveUp, either empty or already starting with its two separating spaces,
// so it is appended as it is.
std::string instanceLine(const workers::ChildSnapshot& c, Clock::time_point now,
                         const std::string& gave) {
    const auto look = statusDisplay(c.Status);
    // A default StartTime means no start was recorded; without that test a running instance would
    // show the time since the clock's epoch.
    const std::string uptime =
        c.Status == workers::StatusRunning && c.StartTime != Clock::time_point{}
            ? formatUptime(now - c.StartTime)
            : "-";
    // Only the kinds that occurred are listed: two normal restarts and one error restart read
    // "restarts: 2n 1e", and with none the label goes too.
    std::vector<std::string> parts;
    if (c.NormalRestarts > 0) parts.push_back(style::Good(std::to_string(c.NormalRestarts) + "n"));
    if (c.ErrorRestarts > 0) parts.push_back(style::Alert(std::to_string(c.ErrorRestarts) + "e"));
    if (c.WatchRestarts > 0) parts.push_back(style::Value(std::to_string(c.WatchRestarts) + "w"));
    const std::string restarts =
        parts.empty() ? "" : "  " + style::Dim("restarts:") + " " + join(parts, " ");
    // Index counts from 0 and is shown from 1. The pid is padded to 7 characters to line up the
    // statuses; the status label is not padded, so what follows it may shift between rows.
    return "    " + style::Dim("#" + std::to_string(c.Index + 1)) + "  pid " +
           pad(c.PID > 0 ? std::to_string(c.PID) : "-", 7) + "  " + look.colour + look.label +
           "çR-  " + uptime + restarts + gave + "\n";
}

// The user the worker's children run as, which is not always the one configured: a daemon
// that is not root runs every child as itself, and a root daemon runs a worker that names no
// user as the owner of its directory. "" when a root daemon has no one to run it as.
std::string runsAs(const workers::WorkerSettings& s) {
    // The effective user ID decides, before the configured user is looked at: for a daemon that is
    // not root, s.User plays no part in the answer.
    if (const uid_t self = ::geteuid(); self != 0) {
        auto u = workers::lookupUserByUid(self);
        // A user ID without an account entry is still reported, for example as "uid 1001".
        return u ? u->name : "uid " + std::to_string(self);
    }
    return workers::EffectiveUserOf(s.User, s.Path);
}

// Env items with secret-looking names masked; `masked` tells whether any was.
std::string envValue(const std::vector<std::string>& env, bool full, bool& masked) {
    // Each item is split at its first "=", so "A=b=c" has the name "A" and the value "b=c".
    // `masked` is handed on to shownEnvValue and not reset here, so the caller must start it at
    // false.
    std::vector<std::string> shown;
    for (const auto& item : env) {
        const auto eq = item.find('=');
        if (eq != std::string::npos && eq > 0)
            shown.push_back(item.substr(0, eq + 1) +
                            shownEnvValue(std::string_view(item).substr(0, eq),
                                          std::string_view(item).substr(eq + 1), full, masked));
        else
            shown.push_back(item);
    }
    return join(shown, "; ");
}

void writeReport(const global::CLI& cli, workers::Worker& w, bool full) {
    // The figures are gathered before the first line is written. They come from separate calls, so
    // a child that changes state in between can make the totals differ slightly from the instance
    // lines.
    const Settings s = copySettings(w);
    const auto children = w.GetChildren();
    const auto info = w.GetInfo();
    // One reading of the clock serves all the durations, so instances started together show the
    // same uptime.
    const auto now = Clock::now();
    std::vector<workers::ChildSnapshot> snaps;
    snaps.reserve(children.size());
    for (const auto& c : children)
        snaps.push_back(c->Snapshot());
    // Read once, so that the tests in the Servers section and the numbers printed there agree.
    const int64_t answered = w.dedupeHits.load(), nearMisses = w.dedupeNear.load();

    Report r(cli);
    const auto look = statusDisplay(s.Status);
    r.line("\n  " + look.colour + look.label + "çR-  ç15-" + s.cfg->Name + "çR-  " +
           style::Dim("(" + s.ID + ")") + "\n");

    r.heading("Identity");
    r.field("exec", s.cfg->Args.empty() ? s.cfg->Exec : s.cfg->Exec + " " + join(s.cfg->Args, " "));
    r.field("path", s.cfg->Path);
    r.field("user", runsAs(*s.cfg));
    // The second number is the configured instance count, not the number of children that exist;
    // the list report shows the latter.
    r.field("instances", std::to_string(info.Running) + "/" + std::to_string(s.cfg->Instances));
    r.field("conf", s.cfg->ConfFile.empty() ? style::Dim("none (started from CLI)")
                                            : style::Dim(s.cfg->ConfFile));

    // Counted while the instance lines are written and used later in the Restart section; it stays
    // 0 for a worker without children.
    int gaveUpCount = 0;
    if (!snaps.empty()) {
        r.heading("Children");
        for (const auto& c : snaps) {
            const std::string gave = gaveUp(s, c);
            if (!gave.empty()) ++gaveUpCount;
            r.line(instanceLine(c, now, gave));
        }
    }

    r.heading("Logging");
    r.field("log", s.cfg->LogFile);
    // Shown only when errors go to a different file, so a shared log is not listed twice.
    if (s.cfg->ErrorLogFile != s.cfg->LogFile) r.field("err_log", s.cfg->ErrorLogFile);
    r.field("env_file", s.cfg->EnvFile);
    bool masked = false;
    // This call must come before the test of `masked`, which it fills in. The note that follows
    // has an empty key, so it lines up under the values.
    r.field("env", envValue(s.cfg->Env, full, masked));
    if (masked)
        r.field("",
                style::Dim("(secret values masked — kiv info " + s.cfg->Name + " --full to show)"));

    r.heading("Restart");
    r.field("on exit", policy(s.cfg->RestartOnEnd, s.cfg->RestartDelay, s.cfg->MaxRestarts));
    r.field("on error",
            policy(s.cfg->RestartOnError, s.cfg->ErrorRestartDelay, s.cfg->MaxErrorRestarts));
    std::vector<std::string> codes;
    for (auto c : s.cfg->RestartOnExitCodes)
        codes.push_back(std::to_string(c));
    r.field("on exit codes", join(codes, ", "));
    r.field("kill after", ms(s.cfg->ForceKillAfter));
    r.field("kill mode", killRule(s.cfg->KillMode));
    std::vector<std::string> counts;
    if (info.NormalRestarts > 0)
        counts.push_back(style::Good(std::to_string(info.NormalRestarts)) + " normal");
    if (info.ErrorRestarts > 0)
        counts.push_back(style::Alert(std::to_string(info.ErrorRestarts)) + " error");
    if (info.WatchRestarts > 0)
        counts.push_back(style::Value(std::to_string(info.WatchRestarts)) + " watch");
    r.field("counts", join(counts, ", "));
    // The default time stands for no restart so far; the line is then left out.
    if (info.LastRestartAt != Clock::time_point{})
        r.field("last restart", formatUptime(now - info.LastRestartAt) + " ago");
    if (info.Errors > 0) r.field("errors", style::Alert(std::to_string(info.Errors)));
    if (gaveUpCount > 0)
        r.field("gave up",
                style::Alert(std::to_string(gaveUpCount) + " child") + " (max restarts reached)");

    if (!s.cfg->HealthCheck.empty()) {
        r.heading("Health check");
        // A push check is described by its port, a pull check by the URL that is asked.
        if (workers::isPushHealth(s.cfg->HealthCheck)) {
            r.field("mode",
                    "push  port " + (s.healthPort > 0 ? std::to_string(s.healthPort) : "-"));
        } else {
            r.field("mode", "pull");
            // Anyone may read this report: credentials in the URL stay hidden unless full.
            r.field("url",
                    full ? s.cfg->HealthCheck : workers::redactURLCredentials(s.cfg->HealthCheck));
        }
        r.field("interval", ms(s.cfg->HealthCheckInterval));
        r.field("timeout", ms(s.cfg->HealthCheckTimeout));
        r.field("threshold", positive(s.cfg->HealthCheckThreshold));
    }

    if (!s.cfg->Watch.empty()) {
        r.heading("Watch");
        r.field("pattern", s.cfg->Watch);
    }

    if (!s.cfg->ServerURLs.empty()) {
        r.heading("Servers");
        for (const auto& u : s.cfg->ServerURLs)
            r.field("url", u);
        r.field("drain timeout", ms(s.cfg->DrainTimeout));
        // Below 1 the line says "off" and the counters are not shown, even if they are above 0.
        // With 250, logging off and three answered duplicates it reads "250ms  silent  3
        // duplicate(s) answered".
        std::string md = style::Dim("off");
        if (s.cfg->MicroDedupe >= 1) {
            md = std::to_string(s.cfg->MicroDedupe) + "ms";
            if (!s.cfg->MicroDedupeLog) md += "  " + style::Dim("silent");
            if (answered > 0)
                md += "  " + style::Value(std::to_string(answered)) + " duplicate(s) answered";
            if (nearMisses > 0)
                md += "  " + style::Dim(std::to_string(nearMisses) + " near miss(es)");
        }
        r.field("micro_dedupe", md);
    }

    // One of the two settings is enough to open the section; field leaves out the other when it is
    // empty.
    if (!s.cfg->Listen.empty() || !s.cfg->KIVNetwork.empty()) {
        r.heading("IPC");
        r.field("listen", s.cfg->Listen);
        r.field("timeout", ms(s.cfg->IPCTimeout));
        r.field("kiv_network", s.cfg->KIVNetwork);
    }

    if (s.cfg->MemoryLimit > 0) {
        r.heading("Limits");
        r.field("memory", formatMem(s.cfg->MemoryLimit));
    }
    // Written without the partial flag, this ends the reply, so it has to stay the last write.
    cli.Write("\n");
}

} // namespace

void Cli_Info(const CLIPtr& cli, const Target& target) {
    const auto& params = cli->Params;
    if (params.empty()) {
        cli->Write(errMissingName("info"));
        return;
    }
    // For a null result findWorker has already written the final reply, so the handler must return
    // without adding to it.
    const WorkerPtr w = findWorker(params[0], *cli, target);
    if (!w) return;
    // The flag is looked for only after the worker name; other extra words are ignored.
    bool wantFull = false;
    for (size_t i = 1; i < params.size(); ++i)
        if (params[i] == "--full") wantFull = true;
    // A caller who is not root is not refused: this notice goes out as partial output and the
    // masked report follows. The condition passed to writeReport, not this message, is what keeps
    // the values hidden.
    if (wantFull && !cli->Root)
        cli->Write(style::Warn(style::Dim("--full needs root — values stay masked") + "\n"), true);
    writeReport(*cli, *w, wantFull && cli->Root);
}

} // namespace kiv::handlers
