/*
 * Checks the text that the list and info commands send back to a caller, along with the
 * formatting, masking and padding helpers those reports are built from. The fixture puts workers
 * and children straight into the process-wide registry, runs a handler against an in-memory CLI
 * object, and collects the parts it writes into a Reply. Expected output is mostly spelled out in
 * full, so a change in wording, spacing or colour markup in a report shows up here. Because the
 * registry and the network status callback are shared by the whole process, the fixture empties
 * both after a test.
 */
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "support.hpp"
#include "workers/registry.hpp"

namespace kiv::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using workers::ChildPtr;
using workers::Children;
using workers::Worker;

// What a handler wrote: every part, and whether it said more follows.
struct Reply {
    // The flag is the `more` argument of the write callback: true means another part follows,
    // false ends the reply.
    std::vector<std::pair<std::string, bool>> parts;
    std::string text() const {
        std::string t;
        for (const auto& [p, more] : parts)
            t += p;
        return t;
    }
    // Every part but the last is a progress line; the last one is final.
    bool wellFormed() const {
        // A handler that wrote nothing is malformed too. The empty check must come first, because
        // back() on an empty vector is undefined.
        if (parts.empty() || parts.back().second) return false;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            if (!parts[i].second) return false;
        return true;
    }
};

// Removes colour markup, which runs from `ç` to the next hyphen, so `ç51-NAMEçR-` becomes `NAME`.
// The match stops at the first hyphen, which keeps hyphens in the text itself: `ç11---originçR-`
// becomes `--origin`.
std::string strip(const std::string& s) {
    return std::regex_replace(s, std::regex("ç[^-]*-"), "");
}

// A duration that formats as `secs` whole seconds even when the report is made a little later.
Clock::time_point ago(int64_t secs) {
    // The extra half second puts the start in the middle of a second. The formatted value drops
    // the fraction, so ago(65) still reads 0:01:05 if up to about half a second passes before the
    // report is made.
    return Clock::now() - std::chrono::seconds(secs) - 500ms;
}

// Tests fill the registry with add() and child(), then call info() or list() and compare the
// Reply. Nothing is started: the statuses, pids and counters are plain values set by the test.
class ReportsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The registry lock is taken first and each worker's children lock inside it. This also
        // works on an empty registry, which matters because ListTable calls it by hand and the
        // framework then calls it once more.
        std::lock_guard lk(workers::registryMutex);
        // Children point back at their worker; break the cycle so nothing outlives the test.
        for (auto& w : workers::workerRegistry) {
            std::lock_guard cl(w->childrensMutex);
            w->children.clear();
        }
        workers::workerRegistry.clear();
        // The callback is global, so one left installed would add a relay line to the list output
        // of later tests.
        SetKIVNetworkStatus(nullptr);
    }

    // The ID is derived from the name but differs from it, so a test can tell a lookup by ID from
    // a lookup by name. The worker is registered before it is returned; tests go on changing it
    // through the shared pointer.
    std::shared_ptr<Worker> add(const std::string& name, std::string_view status) {
        auto w = std::make_shared<Worker>();
        w->Edit()->Name = name;
        w->ID = name + "-id";
        w->Status = std::string(status);
        workers::RegisterWorker(w);
        return w;
    }

    // Values for one child, with defaults for whatever a test leaves out. Callers use designated
    // initialisers, which must follow declaration order, so reordering these fields breaks the
    // calls.
    struct Kid {
        std::string_view status = workers::StatusRunning;
        int pid = 0;
        Clock::time_point start{};
        double cpu = 0;
        int64_t rss = 0;
        int normal = 0, error = 0, watch = 0, errors = 0;
        int64_t active = 0, total = 0;
    };
    // Adds a child to the worker without touching the worker's Info totals. A test that needs
    // totals in the report sets them itself.
    ChildPtr child(const std::shared_ptr<Worker>& w, const Kid& k) {
        auto c = std::make_shared<Children>();
        c->Worker = w;
        c->Status = std::string(k.status);
        c->PID = k.pid;
        c->StartTime = k.start;
        c->CPU = k.cpu;
        c->RSS = k.rss;
        c->NormalRestarts = k.normal;
        c->ErrorRestarts = k.error;
        c->WatchRestarts = k.watch;
        c->Errors = k.errors;
        c->activeConns = k.active;
        c->totalConns = k.total;
        std::lock_guard lk(w->childrensMutex);
        // The index is the list size before the push, so the first child gets 0, while the reports
        // number it #1. Size and push share one lock so the two stay in step.
        c->Index = static_cast<int32_t>(w->children.size());
        w->children.push_back(c);
        return c;
    }

    // Runs a handler as if a caller had sent these parameters, and returns what it wrote. `root`
    // stands for the caller's privilege as the handler sees it, not for the user running the test.
    static Reply call(const std::function<void(const CLIPtr&)>& handler,
                      std::vector<std::string> params, bool root = false) {
        Reply r;
        auto cli = std::make_shared<global::CLI>();
        cli->Params = std::move(params);
        cli->Root = root;
        // The callback holds a reference to the local reply, so the handler must finish writing
        // before it returns. Each string_view is copied into a string, since the text it points at
        // may be gone after the call.
        cli->WriteFunc = [&r](std::string_view t, bool more) { r.parts.emplace_back(t, more); };
        handler(cli);
        return r;
    }
    // With the default Target, the worker is looked up from the first parameter. InfoLookup passes
    // a filled one to cover a worker that was resolved beforehand.
    static Reply info(std::vector<std::string> params, bool root = false, const Target& t = {}) {
        return call([&](const CLIPtr& c) { Cli_Info(c, t); }, std::move(params), root);
    }
    static Reply list(std::vector<std::string> params) { return call(Cli_List, std::move(params)); }

    // A running worker with two instances and a stopped one with a single instance.
    std::shared_ptr<Worker> twoWorkers() {
        auto api = add("api", workers::StatusRunning);
        // These totals are kept equal to the sums over the two children below: CPU 10 + 2.5 =
        // 12.5, memory 30 + 20 = 50 MB, restarts 2 + 1 = 3. Change a child and these must change
        // with it, or the tables stop making sense.
        api->Info = {.TotalChildren = 2,
                     .Running = 2,
                     .Errors = 3,
                     .NormalRestarts = 2,
                     .ErrorRestarts = 1,
                     .CPU = 12.5,
                     .RSS = 50 << 20};
        // 3723 seconds is 3600 + 120 + 3, shown as 1:02:03.
        child(api, {.pid = 4242,
                    .start = ago(3723),
                    .cpu = 10,
                    .rss = 30 << 20,
                    .normal = 2,
                    .active = 3,
                    .total = 10});
        // 90061 seconds is 86400 + 3600 + 60 + 1, shown as 1-01:01:01. It is the longer of the two
        // uptimes and the one expected on the worker's own row.
        child(
            api,
            {.pid = 12, .start = ago(90061), .cpu = 2.5, .rss = 20 << 20, .error = 1, .errors = 3});
        auto batch = add("batch", workers::StatusStopped);
        batch->Edit()->ConfFile = "/srv/batch.conf";
        // CPU is set although nothing runs: the list is expected to print `-` for it, while the
        // 1024 bytes of memory still appear as 1.0 KB.
        batch->Info = {.TotalChildren = 1, .CPU = 4, .RSS = 1024};
        child(batch, {.status = workers::StatusStopped, .start = ago(50)});
        return api;
    }
};

// ---- display helpers ----

TEST(Display, Figures) {
    // A day count appears only from 24 hours up, so 100h gives 4 days and 4 hours. Anything above
    // zero counts as an uptime, even 999ms, which truncates to 0:00:00; zero and negative
    // durations give a dash.
    const std::pair<std::chrono::nanoseconds, const char*> uptimes[] = {
        {86400s + 3600s + 60s + 1s, "1-01:01:01"},
        {59min + 59s, "0:59:59"},
        {999ms, "0:00:00"},
        {0s, "-"},
        {-5s, "-"},
        {100h, "4-04:00:00"},
    };
    for (const auto& [d, want] : uptimes)
        EXPECT_EQ(formatUptime(d), want);

    // The unit is chosen before rounding: 1048575 bytes is one short of a megabyte, so it stays in
    // KB and rounds up to 1024.0. The 3 is a long long because 3 << 30 does not fit in a 32-bit
    // int.
    const std::pair<int64_t, const char*> mems[] = {
        {1048576, "1.0 MB"}, {1048575, "1024.0 KB"}, {512, "0.5 KB"},
        {0, "0.0 KB"},       {3LL << 30, "3.0 GB"},
    };
    for (const auto& [b, want] : mems)
        EXPECT_EQ(formatMem(b), want);
}

TEST(Display, SecretEnvironmentValues) {
    // Case does not matter, and a telling fragment inside a longer word is enough: MONKEY contains
    // KEY and AUTHOR contains AUTH. Masking too much is the accepted side of that rule.
    for (auto k : {"db_password", "GITHUB_TOKEN", "MONKEY", "AUTHOR", "sentry_dsn", "Passwd"})
        EXPECT_TRUE(isSensitiveEnvKey(k)) << k;
    for (auto k : {"PATH", "HOME", "NODE_ENV", ""})
        EXPECT_FALSE(isSensitiveEnvKey(k)) << k;

    // The mask keeps the length. Below eight characters all of it is starred; from eight up the
    // last four stay readable, so the ten characters of hunter2abc become six stars and `2abc`.
    const std::pair<const char*, const char*> masks[] = {
        {"", ""},
        {"a", "*"},
        {"1234567", "*******"},
        {"12345678", "****5678"},
        {"hunter2abc", "******2abc"},
    };
    for (const auto& [v, want] : masks)
        EXPECT_EQ(maskEnvValue(v), want) << v;

    // What a caller who may not see secrets is shown, and whether it was changed.
    const std::tuple<const char*, const char*, const char*, bool> shown[] = {
        {"DATABASE_URL", "postgres://u:pw@h/db", "postgres://xxxxx@h/db", true},
        {"UPSTREAM", "https://user@example.test:8443/x?a=b@c",
         "https://xxxxx@example.test:8443/x?a=b@c", true},
        {"HOME_PAGE", "https://example.test/a@b", "https://example.test/a@b", false},
        {"PLAIN", "mailto:a@b", "mailto:a@b", false},
        {"DB_PASSWORD", "postgres://u:pw@h/db", "****************h/db", true},
        {"PATH", "/usr/bin", "/usr/bin", false},
    };
    // A sensitive name masks the whole value: the 20 characters under DB_PASSWORD become 16 stars
    // and `h/db`. Under other names only the user part of a URL is replaced. An `@` in a path or
    // query, or in a value without `//`, is left alone.
    for (const auto& [name, value, want, changed] : shown) {
        bool masked = false;
        EXPECT_EQ(shownEnvValue(name, value, false, masked), want) << name;
        EXPECT_EQ(masked, changed) << name;
        // With the third argument true the value comes back unchanged, and the flag must stay
        // false so that no masking note is printed.
        bool untouched = false;
        EXPECT_EQ(shownEnvValue(name, value, true, untouched), value) << name;
        EXPECT_FALSE(untouched);
    }
}

TEST(Display, PaddingIgnoresMarkup) {
    // NAME is 4 visible characters, so a width of 25 needs 21 spaces. Counting the markup as well
    // would leave coloured columns too narrow on screen.
    EXPECT_EQ(pad("ç51-NAMEçR-", 25), "ç51-NAMEçR-" + std::string(21, ' '));
    EXPECT_EQ(rpad("ç2-● runçR-", 8), "   ç2-● runçR-");
    EXPECT_EQ(visLen("ç244-└─ #1çR-"), 5);
    EXPECT_EQ(visLen("日本"), 2); // wide characters count one each
    // Text wider than the column is returned whole, not cut.
    EXPECT_EQ(pad("toolong", 3), "toolong");
}

// ---- list ----

TEST_F(ReportsTest, ListTable) {
    // `servers` gives the first worker a server URL. One such worker is enough to add the CONNS
    // column to the whole table, with a dash on rows that have no connections to show.
    struct Case {
        const char* name;
        std::vector<std::string> params;
        bool servers;
        std::string want;
    };
    // clang-format off
    const std::string head = R"(  NAME                     STAT         INST            UPTIME      CPU        MEM  Rst  Err
────────────────────────────────────────────────────────────────────────────────────────────
)";
    const std::string headConns = R"(  NAME                     STAT         INST            UPTIME      CPU        MEM  CONNS    Rst  Err
─────────────────────────────────────────────────────────────────────────────────────────────────────
)";
    const Case cases[] = {
        {"plain; a worker name changes nothing", {"batch"}, false, head + R"(  api                      ● running    2/2         1-01:01:01    12.5%    50.0 MB    3    3
  ├─ #1   pid 4242         ● running                   1:02:03    10.0%    30.0 MB    2    0
  └─ #2   pid 12           ● running                1-01:01:01     2.5%    20.0 MB    1    3
  batch                    ○ stopped    0/1                  -        -     1.0 KB    0    0
  flaky                    ↺ restarting 0/1                  -        -          -    0    1

)"},
        {"connections and origins", {"--origin"}, true, headConns + R"(  api                      ● running    2/2         1-01:01:01    12.5%    50.0 MB  3/10       3    3
  ├─ #1   pid 4242         ● running                   1:02:03    10.0%    30.0 MB  3/10       2    0
  └─ #2   pid 12           ● running                1-01:01:01     2.5%    20.0 MB  -          1    3
     from: kiv run — no config file, will not survive a daemon restart
  batch                    ○ stopped    0/1                  -        -     1.0 KB  -          0    0
     from: /srv/batch.conf
  flaky                    ↺ restarting 0/1                  -        -          -  -          0    1
     from: kiv run — no config file, will not survive a daemon restart

)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The workers are built again for each case, which keeps the relative start times fresh
        // and lets `servers` differ between cases.
        SCOPED_TRACE(c.name);
        auto api = twoWorkers();
        if (c.servers) api->Edit()->ServerURLs = {"http://:8080"};
        // The longest status label still leaves a space before INST.
        add("flaky", workers::StatusRestarting)->Info = {.TotalChildren = 1, .Errors = 1};
        // flaky has no children in its list, so its 0/1 can only come from the Info totals. A zero
        // memory total is shown as a dash here, although formatMem(0) gives `0.0 KB`.
        const auto r = list(c.params);
        EXPECT_TRUE(r.wellFormed());
        EXPECT_EQ(strip(r.text()), c.want);
        // Empties the registry so the next case does not add a second api, batch and flaky to it.
        TearDown();
    }
}

// Covers the markup that ListTable strips. Restart and error counts are coloured only when above
// zero, and the name of a stopped worker is dimmed.
TEST_F(ReportsTest, ListColours) {
    twoWorkers();
    // clang-format off
    EXPECT_EQ(list({}).text(), R"(  ç51-NAMEçR-                     ç51-STATçR-         ç51-INSTçR-            ç51-UPTIMEçR-      ç51-CPUçR-        ç51-MEMçR-  ç51-RstçR-  ç51-ErrçR-
ç244-────────────────────────────────────────────────────────────────────────────────────────────çR-
  ç15-apiçR-                      ç2-● runningçR-    2/2         1-01:01:01    12.5%    50.0 MB    ç214-3çR-    ç196-3çR-
  ç244-├─ #1   pid 4242         çR-ç2-● runningçR-                   1:02:03    10.0%    30.0 MB    ç214-2çR-    0
  ç244-└─ #2   pid 12           çR-ç2-● runningçR-                1-01:01:01     2.5%    20.0 MB    ç214-1çR-    ç196-3çR-
  ç244-batchçR-                    ç244-○ stoppedçR-    0/1                  -        -     1.0 KB    0    0

)");
    // clang-format on
}

TEST_F(ReportsTest, ListRelayLine) {
    twoWorkers();
    const std::pair<bool, const char*> cases[] = {
        {true,
         "  ç82-● connected to KIV networkçR-  ç244-relay.test:443 · 2 remote channel(s)çR-\n\n"},
        {false, "  ç196-● not connected to KIV networkçR-  ç244-relay.test:443 · 2 remote "
                "channel(s)çR-\n\n"},
    };
    for (const auto& [connected, want] : cases) {
        // The flag is copied into the callback, which stays installed after this iteration and
        // must not refer back to the loop's data.
        SetKIVNetworkStatus([connected = connected] {
            return NetworkStatus{true, connected, "relay.test:443", 2};
        });
        const auto r = list({});
        // Stops before indexing if the table did not follow. The relay line is expected as a part
        // of its own, ahead of the table and marked as having more to come.
        ASSERT_GE(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0].first, want);
        EXPECT_TRUE(r.parts[0].second);
    }
}

TEST_F(ReportsTest, ListRefusalsAndEmptyRegistry) {
    // The registry is empty in all three cases, so the flag errors also show that flags are
    // checked before the `No workers loaded` answer. The last case names only the unknown flags,
    // skipping the plain word and the valid --origin, and offers no suggestion.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "ç64-[ç82-KIVç64-]çR- No workers loaded\n"},
        {{"--orign"},
         "ç196-✗çR- Unknown flag ç11---orignçR- for ç11-kiv listçR-\n"
         "  ç51-→çR- Did you mean ç11---originçR-?\n"
         "  ç51-→çR- ç11-kiv listçR- takes only ç11---originçR-\n"},
        {{"-x", "web", "--origin", "--all"},
         "ç196-✗çR- Unknown flag ç11--x, --allçR- for ç11-kiv listçR-\n"
         "  ç51-→çR- ç11-kiv listçR- takes only ç11---originçR-\n"},
    };
    for (const auto& [params, want] : cases) {
        const auto r = list(params);
        ASSERT_EQ(r.parts.size(), 1u);
        EXPECT_EQ(r.parts[0].first, want);
        EXPECT_FALSE(r.parts[0].second);
    }
}

// ---- info ----

TEST_F(ReportsTest, InfoFullReport) {
    auto w = add("api", workers::StatusRunning);
    w->ID = "abc123-def456-ghi789";
    w->Edit()->Exec = "/usr/bin/node";
    w->Edit()->Args = {"server.js", "--port", "8080"};
    w->Edit()->Path = "/srv/api";
    w->Edit()->User = "www";
    w->Edit()->Instances = 2;
    w->Edit()->ConfFile = "/etc/kiv/api.conf";
    w->Edit()->LogFile = "/var/log/api.log";
    w->Edit()->ErrorLogFile = "/var/log/api.err";
    w->Edit()->EnvFile = "/srv/api/.env";
    // The last two entries are malformed on purpose: one has no `=`, the other no name. Both must
    // appear as written, and only DB_PASSWORD is masked.
    w->Edit()->Env = {"NODE_ENV=production", "DB_PASSWORD=hunter2abc", "NOEQUALS", "=lead"};
    w->Edit()->RestartOnEnd = true;
    w->Edit()->RestartDelay = 500;
    w->Edit()->MaxRestarts = 3;
    w->Edit()->MaxErrorRestarts = 5; // ignored: restart on error is off
    w->Edit()->RestartOnExitCodes = {2, 75};
    w->Edit()->ForceKillAfter = 4000;
    w->Edit()->HealthCheck = "http://u:pw@127.0.0.1:9/h";
    w->Edit()->HealthCheckInterval = 1000;
    w->Edit()->HealthCheckThreshold = 2;
    w->Edit()->Watch = "src/**";
    // The empty URL must not produce a line: the Servers section shows a single url.
    w->Edit()->ServerURLs = {"http://:8080", ""};
    w->Edit()->DrainTimeout = 2000;
    w->Edit()->MicroDedupe = 50;
    w->dedupeHits = 7;
    w->dedupeNear = 2;
    w->Edit()->Listen = "jobs";
    w->Edit()->IPCTimeout = 3000;
    w->Edit()->MemoryLimit = 512 << 20;
    // The restart counts, the error total and the running half of `1/2` are expected from here;
    // the 2 matches Instances.
    w->Info = {.Running = 1,
               .Errors = 2,
               .NormalRestarts = 3,
               .ErrorRestarts = 1,
               .LastRestartAt = ago(65)};
    // Restart kinds with a zero count are left out, so this child shows `1e 2w` and no `n`.
    child(w, {.pid = 4242, .start = ago(3723), .error = 1, .watch = 2});
    // Stopped with 3 normal restarts against a MaxRestarts of 3, so it is reported as given up and
    // counted in the `gave up` line of the Restart section. With no pid set, a dash is shown.
    child(w, {.status = workers::StatusStopped, .normal = 3});

    const auto r = info({"api"});
    EXPECT_TRUE(r.wellFormed());
    // clang-format off
    EXPECT_EQ(r.text(), R"(
  ç2-● runningçR-  ç15-apiçR-  ç244-(abc123-def456-ghi789)çR-

  ç51-IdentityçR-
    ç244-exec          çR- /usr/bin/node server.js --port 8080
    ç244-path          çR- /srv/api
    ç244-user          çR- www
    ç244-instances     çR- 1/2
    ç244-conf          çR- ç244-/etc/kiv/api.confçR-

  ç51-ChildrençR-
    ç244-#1çR-  pid 4242     ç2-● runningçR-  1:02:03  ç244-restarts:çR- ç196-1eçR- ç11-2wçR-
    ç244-#2çR-  pid -        ç244-○ stoppedçR-  -  ç244-restarts:çR- ç2-3nçR-  ç196-gave up (max 3)çR-

  ç51-LoggingçR-
    ç244-log           çR- /var/log/api.log
    ç244-err_log       çR- /var/log/api.err
    ç244-env_file      çR- /srv/api/.env
    ç244-env           çR- NODE_ENV=production; DB_PASSWORD=******2abc; NOEQUALS; =lead
    ç244-              çR- ç244-(secret values masked — kiv info api --full to show)çR-

  ç51-RestartçR-
    ç244-on exit       çR- ç2-yesçR-  delay 500ms  max 3
    ç244-on error      çR- ç244-noçR-
    ç244-on exit codes çR- 2, 75
    ç244-kill after    çR- 4000ms
    ç244-counts        çR- ç2-3çR- normal, ç196-1çR- error
    ç244-last restart  çR- 0:01:05 ago
    ç244-errors        çR- ç196-2çR-
    ç244-gave up       çR- ç196-1 childçR- (max restarts reached)

  ç51-Health checkçR-
    ç244-mode          çR- pull
    ç244-url           çR- http://xxxxx@127.0.0.1:9/h
    ç244-interval      çR- 1000ms
    ç244-threshold     çR- 2

  ç51-WatchçR-
    ç244-pattern       çR- src/**

  ç51-ServersçR-
    ç244-url           çR- http://:8080
    ç244-drain timeout çR- 2000ms
    ç244-micro_dedupe  çR- 50ms  ç244-silentçR-  ç11-7çR- duplicate(s) answered  ç244-2 near miss(es)çR-

  ç51-IPCçR-
    ç244-listen        çR- jobs
    ç244-timeout       çR- 3000ms

  ç51-LimitsçR-
    ç244-memory        çR- 512.0 MB

)");
    // clang-format on
}

TEST_F(ReportsTest, InfoMinimalWorker) {
    // A stopped worker made by run, with nothing optional set: only the three fixed sections.
    auto w = add("tmp", workers::StatusStopped);
    w->Edit()->Exec = "/bin/true";
    {
        auto e = w->Edit();
        // Both logs share one path, so the report is expected to print a single log line and no
        // err_log.
        e->LogFile = e->ErrorLogFile = "/tmp/tmp.log";
    }
    w->Edit()->MicroDedupe = 100; // shown only with listeners
    w->Edit()->Instances = 1;
    // clang-format off
    EXPECT_EQ(strip(info({"tmp"}).text()), R"(
  ○ stopped  tmp  (tmp-id)

  Identity
    exec           /bin/true
    instances      0/1
    conf           none (started from CLI)

  Logging
    log            /tmp/tmp.log

  Restart
    on exit        no
    on error       no

)");
    // clang-format on
}

TEST_F(ReportsTest, InfoMaskingAndFull) {
    auto w = add("db", workers::StatusRunning);
    w->Edit()->Env = {"DB_PASSWORD=hunter2abc", "PORT=5432"};
    w->Edit()->HealthCheck = "http://u:pw@127.0.0.1:9/h";
    const std::string warn = "ç214-⚠çR- ç244---full needs root — values stay maskedçR-\n";
    const std::string note = "(secret values masked — kiv info db --full to show)";
    struct Case {
        std::vector<std::string> params;
        bool root;
        bool warned, masked;
    };
    // Values are shown in clear only when --full is given and the caller is root. The flag is also
    // found after an extra word, and the warning appears only when --full is refused. Root without
    // --full still gets masked values.
    const Case cases[] = {
        {{"db"}, false, false, true},
        {{"db", "--full"}, false, true, true},
        {{"db", "--full"}, true, false, false},
        {{"db", "x", "--full"}, true, false, false},
        {{"db"}, true, false, true},
    };
    for (const auto& c : cases) {
        const auto r = info(c.params, c.root);
        const std::string t = r.text();
        SCOPED_TRACE(c.params.size() > 1 ? c.params.back() : "plain");
        EXPECT_TRUE(r.wellFormed());
        EXPECT_EQ(r.parts[0].first == warn, c.warned);
        if (c.warned) {
            // The warning is a part of its own; the report follows it with its usual leading blank
            // line.
            EXPECT_EQ(r.parts[1].first.substr(0, 3), "\n  ");
        }
        // Masked and clear forms are both searched for, so a report that printed neither, or both,
        // would fail. The password inside the health check URL follows the same rule as the
        // environment values.
        EXPECT_EQ(t.find("DB_PASSWORD=******2abc; PORT=5432") != std::string::npos, c.masked);
        EXPECT_EQ(t.find("DB_PASSWORD=hunter2abc; PORT=5432") != std::string::npos, !c.masked);
        EXPECT_EQ(t.find(note) != std::string::npos, c.masked);
        EXPECT_EQ(t.find("u:pw@") != std::string::npos, !c.masked);
    }
}

TEST_F(ReportsTest, InfoPushHealthPort) {
    auto w = add("web", workers::StatusRunning);
    // The spaces around the word check that the mode is recognised after trimming.
    w->Edit()->HealthCheck = " push ";
    const std::pair<int, const char*> cases[] = {{0, "push  port -"}, {43210, "push  port 43210"}};
    for (const auto& [port, want] : cases) {
        // Port 0 stands for no port yet and is shown as a dash.
        w->healthPort = port;
        const std::string t = strip(info({"web"}).text());
        EXPECT_NE(t.find("    mode           " + std::string(want) + "\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("url"), std::string::npos);
    }
}

// The user shown is the one the children run as: with none configured, a root daemon runs
// them as the owner of the worker's directory.
TEST_F(ReportsTest, InfoShowsTheUserTheChildrenRunAs) {
    // Changing the directory's owner to another user needs root, so the test asks for that
    // environment first.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto owner = kivtest::EnsureUser("kivinfoowner");
    const kivtest::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), owner.uid, owner.gid), 0);
    auto w = add("app", workers::StatusRunning);
    // User is left unset, so the name in the report has to come from the owner of this directory.
    w->Edit()->Path = dir.path();
    const std::string t = strip(info({"app"}).text());
    EXPECT_NE(t.find("    user           " + owner.name + "\n"), std::string::npos) << t;
}

TEST_F(ReportsTest, InfoLookup) {
    auto w = add("web", workers::StatusRunning);
    auto other = add("other", workers::StatusRunning);
    const auto missing = info({});
    EXPECT_EQ(missing.text(), errMissingName("info"));

    const auto notFound = info({"wbe"});
    ASSERT_EQ(notFound.parts.size(), 1u);
    // rfind with position 0 tests for a prefix: the reply must begin with this line, and what
    // follows it is not checked.
    EXPECT_EQ(notFound.parts[0].first.rfind("ç196-✗çR- Worker ç6-wbeçR- not found\n", 0), 0u);

    // By ID as well as by name.
    EXPECT_NE(info({"web-id"}).text().find("ç15-webçR-"), std::string::npos);

    // With a worker the dispatcher resolved, only that very worker is reported.
    EXPECT_NE(info({"web"}, false, Target{true, w}).text().find("ç15-webçR-"), std::string::npos);
    // A worker named web is registered, yet both must answer not found. A resolved target that is
    // a different worker, or null, must not fall back to a lookup by name.
    for (const auto& t : {Target{true, other}, Target{true, nullptr}}) {
        const auto r = info({"web"}, false, t);
        ASSERT_EQ(r.parts.size(), 1u);
        EXPECT_EQ(r.parts[0].first.rfind("ç196-✗çR- Worker ç6-webçR- not found\n", 0), 0u);
    }
}

} // namespace
} // namespace kiv::handlers
