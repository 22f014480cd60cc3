// A worker block reaching a worker: the new route (StartWorker) and the light route read every
// key alike; the light route's kept and cleared values; the sub-block records.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/load_internal.hpp"
#include "commands/reload_actions.hpp"
#include "global/config.hpp"
#include "helpers.hpp"
#include "text/text.hpp"
#include "workers/runflags.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using workers::Worker;
using workers::WorkerPtr;

// Every setting a block can reach, as one text (sub-records included).
std::string settings(Worker& w) {
    // One lock covers the whole read, so the text shows a single state of the worker. Call this
    // with workerMutex free, as the tests below do.
    std::lock_guard lk(w.workerMutex);
    std::string s;
    // One key=value line per setting, so a failed comparison of two such texts shows which setting
    // differs.
    auto add = [&](std::string_view k, const std::string& v) {
        s += std::string(k) + "=" + v + "\n";
    };
    // Strings are quoted so that an empty value or stray spaces still show up in the comparison.
    auto q = [](const std::string& v) { return text::Quote(v); };
    // Quoting each item keeps the list's boundaries visible: one entry holding "db, cache" and two
    // entries db and cache must not come out as the same text.
    auto l = [&](const std::vector<std::string>& v) {
        std::string o;
        for (const auto& i : v)
            o += q(i) + ",";
        return "[" + o + "]";
    };
    // Booleans pass through here too: they promote to int and print as 0 or 1.
    auto n = [](auto v) { return std::to_string(v); };
    // The comparison of the two routes sees a setting only if it has a line here, so a new block
    // key needs one. Dashboard and WatchConf have none; tests further down read them directly.
    add("Name", q(w.Settings()->Name));
    add("Exec", q(w.Settings()->Exec));
    add("Args", l(w.Settings()->Args));
    add("Path", q(w.Settings()->Path));
    add("User", q(w.Settings()->User));
    add("Instances", n(w.Settings()->Instances));
    add("LogFile", q(w.Settings()->LogFile));
    add("ErrorLogFile", q(w.Settings()->ErrorLogFile));
    add("Prefix", q(w.Settings()->Prefix));
    add("LogTimeFormat", q(w.Settings()->LogTimeFormat));
    add("StripAnsi", n(w.Settings()->StripAnsi));
    add("SyslogURL", q(w.Settings()->SyslogURL));
    add("SyslogTag", q(w.Settings()->SyslogTag));
    add("LogMaxSize", n(w.Settings()->LogMaxSize));
    add("LogMaxFiles", n(w.Settings()->LogMaxFiles));
    add("Env", l(w.Settings()->Env));
    add("EnvIndex", q(w.Settings()->EnvIndex));
    add("EnvFile", q(w.Settings()->EnvFile));
    add("RestartOnEnd", n(w.Settings()->RestartOnEnd));
    add("RestartDelay", n(w.Settings()->RestartDelay));
    add("MaxRestarts", n(w.Settings()->MaxRestarts));
    add("RestartOnError", n(w.Settings()->RestartOnError));
    add("ErrorRestartDelay", n(w.Settings()->ErrorRestartDelay));
    add("MaxErrorRestarts", n(w.Settings()->MaxErrorRestarts));
    add("ErrorGracePeriod", n(w.Settings()->ErrorGracePeriod));
    add("StartupGrace", n(w.Settings()->StartupGrace));
    add("AugurFullScan", n(w.Settings()->AugurFullScan));
    add("ForceKillAfter", n(w.Settings()->ForceKillAfter));
    add("KillMode", q(w.Settings()->KillMode));
    add("Rolling", n(w.Settings()->Rolling));
    add("RollingDelay", n(w.Settings()->RollingDelay));
    add("Watch", q(w.Settings()->Watch));
    add("WatchIgnore", q(w.Settings()->WatchIgnore));
    add("WatchDelay", n(w.Settings()->WatchDelay));
    add("StatsInterval", n(w.Settings()->StatsInterval));
    add("LowercaseHdrs", n(w.Settings()->LowercaseHdrs));
    add("TrustProxy", n(w.Settings()->TrustProxy));
    add("RealIPHeader", q(w.Settings()->RealIPHeader));
    add("TrustedProxies", l(w.Settings()->TrustedProxies));
    add("KeepAlive", n(w.Settings()->KeepAlive));
    add("DeadTimeout", n(w.Settings()->DeadTimeout));
    add("PingInterval", n(w.Settings()->PingInterval));
    add("PingTimeout", n(w.Settings()->PingTimeout));
    add("PingMiss", n(w.Settings()->PingMiss));
    add("MicroDedupe", n(w.Settings()->MicroDedupe));
    add("MicroDedupeLog", n(w.Settings()->MicroDedupeLog));
    add("MicroDedupeMax", n(w.Settings()->MicroDedupeMax));
    add("SessionPersist", n(w.Settings()->SessionPersist));
    add("SessionWait", n(w.Settings()->SessionWait));
    add("TLS", n(w.Settings()->TLS));
    add("TLSCert", q(w.Settings()->TLSCert));
    add("TLSKey", q(w.Settings()->TLSKey));
    add("TLSCa", q(w.Settings()->TLSCa));
    add("MaxConns", n(w.Settings()->MaxConns));
    // Codes are joined in stored order with a trailing comma, so 1 and 3 give "1,3,". A route that
    // dropped or reordered a code would change the text.
    std::string codes;
    for (auto c : w.Settings()->RestartOnExitCodes)
        codes += n(c) + ",";
    add("RestartOnExitCodes", codes);
    add("DependsOn", l(w.Settings()->DependsOn));
    add("DependsTimeout", n(w.Settings()->DependsTimeout));
    add("DrainTimeout", n(w.Settings()->DrainTimeout));
    add("MemoryLimit", n(w.Settings()->MemoryLimit));
    add("TraceHeader", q(w.Settings()->TraceHeader));
    add("HealthCheck", q(w.Settings()->HealthCheck));
    add("HealthCheckInterval", n(w.Settings()->HealthCheckInterval));
    add("HealthCheckTimeout", n(w.Settings()->HealthCheckTimeout));
    add("HealthCheckThreshold", n(w.Settings()->HealthCheckThreshold));
    add("Listen", q(w.Settings()->Listen));
    add("IPCTimeout", n(w.Settings()->IPCTimeout));
    add("KIVNetwork", q(w.Settings()->KIVNetwork));
    add("ServerURLs", l(w.Settings()->ServerURLs));
    // The sub-records may be absent. Writing "none" keeps an absent record apart from one that
    // exists with empty or default fields, which is a difference the routes must agree on too.
    add("Vanguard",
        w.Settings()->VanguardCfg ? defaultVanguardSig(*w.Settings()->VanguardCfg) : "none");
    add("Statsd", w.Settings()->StatsdCfg
                      ? q(w.Settings()->StatsdCfg->Host) + q(w.Settings()->StatsdCfg->Prefix) +
                            n(w.Settings()->StatsdCfg->Interval)
                      : "none");
    // The raw pointer is only read inside this function, while the lock above is still held.
    const auto* c = w.Settings()->CrashHookCfg.get();
    add("CrashHook", c ? q(c->URL) + q(c->Method) + n(c->Debounce) + n(c->LogLines) +
                             q(c->LogSource) + q(c->Secret)
                       : "none");
    return s;
}

// Builds workers by the option route. The base fixture empties the registry around each test and
// hooks StartWorker so that workers are registered without a process being started, which lets the
// blocks name programs that need not exist.
class BlockRoutesTest : public NoStartTest {
protected:
    // The worker that the `run` words of the block make, before anything else touches it.
    static WorkerPtr byOptions(const config_parser::Config& block) {
        // This caller record has /srv as its path, which stays in force for a block that gives no
        // path of its own.
        Reply r;
        r.cli->ConfFile = "/etc/kiv/site.conf";
        r.cli->User = "alice";
        // alice stands for the calling user. A block without a user must not pick her up: the
        // light route leaves User empty for such a block, so keeping her here would make the two
        // routes differ.
        if (block.GetString("user").empty()) r.cli->User.clear();
        if (auto p = blockPath(block); !p.empty()) r.cli->Path = p;
        // The block is turned into the words a `run` command would carry, and StartWorker parses
        // them like any other command. ConfFile, User and Path travel in the record's own fields,
        // so they have to be set before the call.
        r.cli->Params = blockRunWords(block);
        workers::StartWorker(r.cli);
        // Looked up by the name the block itself yields. The result is empty if StartWorker
        // registered nothing under it, hence the ASSERT_TRUE after the calls.
        return workers::FindByName(blockName(block));
    }
};

// The two routes must not read a block differently: a new worker and the unchanged block
// applied onto it again give the same settings, whatever the values look like.
TEST_F(BlockRoutesTest, NewWorkerAndLightRouteGiveTheSameSettings) {
    // Readable values are mixed on purpose with ones that are not: booleans in several spellings,
    // numbers too large for 32 bits such as 99999999999, unknown size suffixes, empty list items
    // and commas inside quotes. No expected value is written down, only that both routes agree.
    const char* blocks[] = {
        "exec /bin/app;",
        "name web; exec app; params a, \"b c\", \"\"; env \"A=1;B=2\", C=3; user www;",
        "exec a; env \" X=1 ; ;Y=2\"; env_index IDX; env_file .env;",
        "exec a; trust_proxy yes; micro_dedupe_log FALSE; restart True; restart_err false;",
        "exec a; strip_ansi true; tls true; rolling true; session_persist true; "
        "lowercase_hdrs true; augur_full_scan true; trust_proxy TRUE; watch_conf true;",
        "exec a; restart true; restart_err true; micro_dedupe_log true;",
        "exec a; instances 0; log_max_files 0; log_max_size 10M; memory_limit 1x; "
        "max_conns 99999999999; micro_dedupe abc; micro_dedupe_max 7; restart_delay -5; "
        "kill_timeout 99999999999;",
        "exec a; instances 4; log_max_files 3; log_max_size 10X; memory_limit 2G; "
        "session_wait 5; ipc_timeout 9; depends_timeout 100; drain_timeout 50;",
        "exec a; kill_mode bogus; restart_on_exit_codes 1, x, 3; depends_on \"a, b\", c; "
        "trusted_proxies \"10.0.0.1, 10.0.0.2\", 10.0.0.3; server \" http://a \", \"\", b;",
        "exec a; kill_mode SINGLE; real_ip_header \"X-Real-IP\"; prefix p; "
        "log_time_format \"%H\"; syslog udp://h:514; syslog_tag t;",
        "exec a; path $HOME/app; log x.log; watch src, lib; watch_ignore node_modules; "
        "listen :80, :81; kiv_network a, b; watch_delay 10;",
        "exec a; statsd { }",
        "exec a; statsd { interval 0; host 127.0.0.1:1; prefix pre; }",
        "exec a; on_crash { method GET; }",
        "exec a; on_crash { url http://x; log_lines -1; debounce 7; secret s; }",
        "exec a; vanguard { ban_ip 10.0.0.0/33; }",
        "exec a; vanguard { ban_path /Admin*; ban_path_ci 1; rate_limit 2.5; ban_ttl 60000; "
        "allow_method get, \" post \"; allow_ip 10.0.0.0/8; log no; log_summary 60; }",
        "exec a; vanguard { rate_limit abc; ban_response \"go away\"; }",
        "exec a; vanguard off; statsd off; on_crash off; dashboard off;",
        "exec a; tls_cert c.pem; tls_key k.pem; tls_ca ca.pem; trace_header X-T; "
        "health_check http://127.0.0.1:1/h; health_check_interval 5; ping_miss 2;",
    };
    for (const char* text : blocks) {
        SCOPED_TRACE(text);
        // Many of the blocks give the same worker name, so the previous worker has to go before
        // StartWorker can make a fresh one.
        clearRegistry();
        const auto block = blockOf(text);
        auto w = byOptions(block);
        ASSERT_TRUE(w);
        // Both the text and the action signatures must be taken before applyConfigToWorker, which
        // changes this same worker in place.
        const std::string made = settings(*w);
        const auto before = snapActionSigs(*w);
        applyConfigToWorker(w, block);
        EXPECT_EQ(settings(*w), made);
        // An unchanged block must ask for no reload action. A difference here would mean that
        // loading the same file twice disturbs a running worker.
        EXPECT_TRUE(diffActions(before, snapActionSigs(*w)).empty());
    }
}

// What both routes make of particular values (the routes agree, so the light route is read).
TEST_F(BlockRoutesTest, ValuesAreReadAsTheOptionsReadThem) {
    // The loop below calls check with workerMutex already held. A check may therefore read
    // Settings() directly, but should not call settings(), which takes the same lock.
    struct Case {
        const char* block;
        std::function<void(Worker&)> check;
    };
    const Case cases[] = {
        {"trust_proxy yes;", [](Worker& w) { EXPECT_FALSE(w.Settings()->TrustProxy); }},
        {"trust_proxy TRUE;", [](Worker& w) { EXPECT_TRUE(w.Settings()->TrustProxy); }},
        {"",
         [](Worker& w) { EXPECT_TRUE(w.Settings()->TrustProxy && w.Settings()->MicroDedupeLog); }},
        {"restart True;", [](Worker& w) { EXPECT_FALSE(w.Settings()->RestartOnEnd); }},
        {"env \"A=1;B=2\", C=3;",
         [](Worker& w) {
             // A semicolon inside quotes belongs to the value; only the comma outside the quotes
             // separates entries. That gives two variables here, not three.
             EXPECT_EQ(w.Settings()->Env, (std::vector<std::string>{"A=1;B=2", "C=3"}));
         }},
        {"env \"DATABASE_URL=Host=db;Database=app\";",
         [](Worker& w) {
             // A connection string with its own semicolon and equals signs must survive as one
             // variable.
             EXPECT_EQ(w.Settings()->Env,
                       std::vector<std::string>{"DATABASE_URL=Host=db;Database=app"});
         }},
        {"restart_on_exit_codes 1, x, 3;",
         [](Worker& w) {
             // The unreadable x is dropped without becoming 0 and without discarding the codes
             // around it.
             EXPECT_EQ(w.Settings()->RestartOnExitCodes, (std::vector<int32_t>{1, 3}));
         }},
        {"kill_mode bogus;", [](Worker& w) { EXPECT_EQ(w.Settings()->KillMode, "group"); }},
        {"instances 0; log_max_files 0;",
         [](Worker& w) {
             // Zero is treated differently by the two keys: an instance count is raised to at
             // least 1, while 0 is a valid number of log files and stays.
             EXPECT_EQ(w.Settings()->Instances, 1);
             EXPECT_EQ(w.Settings()->LogMaxFiles, 0);
         }},
        {"depends_on \"db, cache\", web;",
         [](Worker& w) {
             // Quotes make "db, cache" a single entry, comma and space included. The next case has
             // the same words unquoted and gets two entries.
             EXPECT_EQ(w.Settings()->DependsOn, (std::vector<std::string>{"db, cache", "web"}));
         }},
        {"depends_on db, cache;",
         [](Worker& w) {
             EXPECT_EQ(w.Settings()->DependsOn, (std::vector<std::string>{"db", "cache"}));
         }},
        {"statsd { interval x; }",
         [](Worker& w) {
             // ASSERT_TRUE guards the dereferences below. On failure it returns from this lambda
             // only, so the loop still runs the remaining cases.
             ASSERT_TRUE(w.Settings()->StatsdCfg);
             EXPECT_EQ(w.Settings()->StatsdCfg->Host, "");
             // The interval x cannot be read and comes out as 1. The statsd block still makes a
             // record, even with no host given.
             EXPECT_EQ(w.Settings()->StatsdCfg->Interval, 1);
         }},
        {"on_crash { method GET; }", [](Worker& w) { EXPECT_FALSE(w.Settings()->CrashHookCfg); }},
        {"vanguard { }", [](Worker& w) { EXPECT_FALSE(w.Settings()->VanguardCfg); }},
        {"vanguard { ban_path /Admin*; ban_path_ci 1; }",
         [](Worker& w) {
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             ASSERT_EQ(w.Settings()->VanguardCfg->BanPaths.size(), 1u);
             // With ban_path_ci on, /Admin* matches whatever the letter case, and the trailing
             // star covers both the bare /ADMIN and a longer path such as /admin/x.
             EXPECT_TRUE(w.Settings()->VanguardCfg->BanPaths[0].match("/admin/x"));
             EXPECT_TRUE(w.Settings()->VanguardCfg->BanPaths[0].match("/ADMIN"));
         }},
        {"vanguard { allow_ip bogus, 10.0.0.0/8; ban_ip \" 10.0.0.0/33 \"; }",
         [](Worker& w) {
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             // The readable entry is used and the unreadable one is set aside, so one bad entry
             // does not cost the whole list.
             EXPECT_EQ(w.Settings()->VanguardCfg->AllowIPs.size(), 1u);
             EXPECT_EQ(w.Settings()->VanguardCfg->UnreadAllowIPs,
                       std::vector<std::string>{"bogus"});
             // An IPv4 prefix has at most 32 bits, so /33 does not read. The entry is kept with
             // its surrounding spaces trimmed.
             EXPECT_TRUE(w.Settings()->VanguardCfg->BanIPs.empty());
             EXPECT_EQ(w.Settings()->VanguardCfg->UnreadBanIPs,
                       std::vector<std::string>{"10.0.0.0/33"});
         }},
        {"dashboard { cols 0; module { id 4; w 0; } }",
         [](Worker& w) {
             ASSERT_TRUE(w.Settings()->Dashboard);
             // The block gives no dashboard name, so the worker's name is used.
             EXPECT_EQ(w.Settings()->Dashboard->Name, "app");
             // A cols of 0 is not usable and becomes 6; rows is not given at all and becomes 3.
             // The module's sizes work the same way: w 0 and the absent h both end as 1.
             EXPECT_EQ(w.Settings()->Dashboard->Cols, 6);
             EXPECT_EQ(w.Settings()->Dashboard->Rows, 3);
             ASSERT_EQ(w.Settings()->Dashboard->Modules.size(), 1u);
             EXPECT_EQ(w.Settings()->Dashboard->Modules[0].ID, 4);
             EXPECT_EQ(w.Settings()->Dashboard->Modules[0].W, 1);
             EXPECT_EQ(w.Settings()->Dashboard->Modules[0].H, 1);
         }},
        {"path /srv/x; log_time_format \"\";",
         [](Worker& w) {
             // With no log key, the file is built from the path and the worker's name: /srv/x plus
             // app gives /srv/x/app.log. Errors go to the same file.
             EXPECT_EQ(w.Settings()->LogFile, "/srv/x/app.log");
             EXPECT_EQ(w.Settings()->ErrorLogFile, "/srv/x/app.log");
             EXPECT_EQ(w.Settings()->LogTimeFormat, "ç214-%Y-%m-%d %Tç59-.%FçR-");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        clearRegistry();
        auto w = byOptions(blockOf(std::string("exec app; ") + c.block));
        ASSERT_TRUE(w);
        // The same text goes through both routes, so the check sees what the light route leaves on
        // a worker that the options built.
        applyConfigToWorker(w, blockOf(std::string("exec app; ") + c.block));
        std::lock_guard lk(w->workerMutex);
        c.check(*w);
    }
}

// The light route on a worker whose block changed: what a removed or unreadable key leaves.
TEST_F(BlockRoutesTest, LightRouteKeepsOrClearsAsEachKeySays) {
    // Starts with every value and sub-record the later steps remove or damage already in place;
    // otherwise an empty field at the end would prove nothing.
    auto w =
        byOptions(blockOf("exec app; restart_delay 900; log_max_size 5M; memory_limit 1M; "
                          "user www; vanguard { ban_ip 10.0.0.1; } statsd { host 127.0.0.1:1; } "
                          "on_crash { url http://x; } dashboard { }"));
    ASSERT_TRUE(w);
    // Changes the size from 5M to 7M and drops most other keys. The new size matters for the next
    // step: finding 7M afterwards shows that an unreadable value keeps the last one applied, not
    // the one the worker was made with.
    applyConfigToWorker(w, blockOf("exec app; log_max_size 7M; memory_limit 1M;"));
    // Both sizes are now unreadable, yet they end differently: log_max_size keeps its 7M while
    // memory_limit falls to 0.
    applyConfigToWorker(w, blockOf("exec app; log_max_size bad; memory_limit bad; vanguard off;"));
    {
        // The inner scope releases the lock before the next applyConfigToWorker. In these tests
        // that function is always called with workerMutex free.
        std::lock_guard lk(w->workerMutex);
        EXPECT_EQ(w->Settings()->RestartDelay, 900);       // kept when removed
        EXPECT_EQ(w->Settings()->LogMaxSize, 7 * 1048576); // kept when unreadable
        EXPECT_EQ(w->Settings()->MemoryLimit, 0);          // removed when unreadable
        EXPECT_EQ(w->Settings()->User, "");                // cleared when removed
        EXPECT_FALSE(w->Settings()->VanguardCfg); // cleared by the first apply, "off" keeps that
        EXPECT_FALSE(w->Settings()->StatsdCfg);
        EXPECT_FALSE(w->Settings()->CrashHookCfg);
        EXPECT_FALSE(w->Settings()->Dashboard);
    }
    // Brings the vanguard settings back, because the earlier "off" met a worker that had none and
    // so could not show whether existing ones are kept. This block also leaves out log_max_size,
    // which resets it to 0, unlike the unreadable value above.
    applyConfigToWorker(w, blockOf("exec app; vanguard { ban_ip 10.0.0.1; }"));
    applyConfigToWorker(w, blockOf("exec app; vanguard off; exec \"\";"));
    std::lock_guard lk(w->workerMutex);
    EXPECT_TRUE(w->Settings()->VanguardCfg); // a value that is not a block keeps the settings
    EXPECT_EQ(w->Settings()->Exec, "app");
    EXPECT_EQ(w->Settings()->LogMaxSize, 0); // removed: no rotation
}

// More instances than the user may hold: the light route keeps the count, applies the rest of
// the block and says so; within the limit it takes the count.
TEST_F(BlockRoutesTest, LightRouteKeepsInstancesPastTheUserLimit) {
    // Puts a limit of 4 instances per user in force for this test. The destructor restores the
    // default daemon configuration even when an ASSERT leaves the test early, so the limit does
    // not leak into later tests.
    struct Limits {
        Limits() {
            config_parser::VisitedFiles visited;
            global::SetDaemonConfig(
                *config_parser::Parse("daemon { max_instances_per_user 4; }", "/", visited));
        }
        ~Limits() { global::SetDaemonConfig({}); }
    } limits;
    // alice now holds 2 instances through db and gets 1 more through web: 3 of her 4.
    auto other = byOptions(blockOf("name db; exec db; user alice; instances 2;"));
    auto w = byOptions(blockOf("name web; exec app; user alice;"));
    ASSERT_TRUE(other && w);
    // The wanted total is db's 2 plus web's new 3, which is 5; web's current 1 is replaced, not
    // added on top. As 5 is over 4, the count stays while restart_delay is still applied. The
    // whole reply is compared, so a change of its wording has to be made here too.
    EXPECT_EQ(
        applyConfigToWorker(
            w, blockOf("name web; exec app; user alice; instances 3; restart_delay 700;")),
        "ç196-✗çR- This would give ç11-aliceçR- ç11-5çR- instances — the limit is ç11-4çR- "
        "per user (ç11-daemon:max_instances_per_userçR-)\n  ç51-→çR- Use fewer instances, or "
        "ask root to raise the limit\n  ç51-→çR- ç6-webçR- keeps its instance count (ç11-1çR-); "
        "the rest of its block is applied\n");
    {
        std::lock_guard lk(w->workerMutex);
        EXPECT_EQ(w->Settings()->Instances, 1);
        EXPECT_EQ(w->Settings()->RestartDelay, 700);
    }
    // 2 for db plus 2 for web is exactly 4, so the limit itself is still allowed. An empty reply
    // means there was nothing to report.
    EXPECT_EQ(applyConfigToWorker(w, blockOf("name web; exec app; user alice; instances 2;")), "");
    std::lock_guard lk(w->workerMutex);
    EXPECT_EQ(w->Settings()->Instances, 2);
}

// Goes through addWorker instead of passing run words to StartWorker by hand as byOptions does, so
// it covers the whole path a new block takes, including watch_conf and the dashboard.
TEST_F(BlockRoutesTest, NewRouteSetsWhatNoOptionCarries) {
    Reply r;
    r.cli->ConfFile = "/etc/kiv/site.conf";
    addWorker(r.cli, blockOf("name web; exec app; watch_conf true; dashboard { name D; }"));
    auto w = workers::FindByName("web");
    ASSERT_TRUE(w);
    std::lock_guard lk(w->workerMutex);
    EXPECT_TRUE(w->Settings()->WatchConf);
    ASSERT_TRUE(w->Settings()->Dashboard);
    EXPECT_EQ(w->Settings()->Dashboard->Name, "D");
    // The worker remembers the file of the command record it was loaded with.
    EXPECT_EQ(w->Settings()->ConfFile, "/etc/kiv/site.conf");
    EXPECT_EQ(w->Settings()->User, ""); // a block worker never inherits the caller's user
}

TEST_F(BlockRoutesTest, RefusesNamesThatCannotIdentifyAWorker) {
    // The names fail for different reasons: a leading dash, a # sign, no name at all since the
    // third block has neither name nor exec, and a control character.
    for (const char* block : {"name \"-x\"; exec app;", "name a#2; exec app;", "params x;",
                              "name \"a\x01\"; exec app;"}) {
        SCOPED_TRACE(block);
        Reply r;
        r.cli->ConfFile = "/etc/kiv/site.conf";
        reloadWorker(r.cli, blockOf(block), false);
        EXPECT_TRUE(r.has("ç196-✗çR- worker name")) << r.text();
        EXPECT_TRUE(r.has("block in ç6-/etc/kiv/site.confçR- skipped")) << r.text();
        // The refusal must leave nothing registered. The loop relies on this as well, since it
        // does not clear the registry between blocks.
        EXPECT_TRUE(workers::RegistrySnapshot().empty());
    }
}

// Address entries that do not read are kept, so that the firewall names them and refuses every
// peer for an allow list of nothing else, and so that editing one counts as a change.
TEST(VanguardSettings, UnreadAddressEntriesAreKeptAndFingerprinted) {
    // Fills in only the two address lists and leaves the rest of the spec at its defaults, so
    // whether a configuration is made depends on these lists alone.
    auto build = [](std::vector<std::string> allow, std::vector<std::string> ban) {
        VanguardSpec s;
        s.AllowIPs = std::move(allow);
        s.BanIPs = std::move(ban);
        return defaultBuildVanguardConfig(s);
    };
    // Returns an empty text when no configuration is made, which lets the first check below tell
    // "no firewall" from "firewall with an unreadable entry".
    auto sig = [&](std::vector<std::string> allow, std::vector<std::string> ban) {
        auto c = build(std::move(allow), std::move(ban));
        return c ? defaultVanguardSig(*c) : "";
    };
    auto only = build({" 10.0.0.0/33 "}, {});
    ASSERT_TRUE(only); // an allow list of unreadable entries still makes a firewall
    EXPECT_TRUE(only->AllowIPs.empty());
    // /33 is past the 32 bits of an IPv4 address, so the entry moves to the unread list, trimmed.
    EXPECT_EQ(only->UnreadAllowIPs, std::vector<std::string>{"10.0.0.0/33"});
    EXPECT_FALSE(build({" ", ""}, {"\t"})); // empty entries are still skipped

    EXPECT_NE(sig({"bogus"}, {}), "");
    // The signature must depend on the text of an unread entry, then on which list it stands in,
    // and then on its presence next to a readable one. Missing any of these would let an edit to
    // the block pass as no change.
    EXPECT_NE(sig({"bogus"}, {}), sig({"bogus2"}, {}));
    EXPECT_NE(sig({"bogus"}, {}), sig({}, {"bogus"}));
    EXPECT_NE(sig({"10.0.0.1", "x"}, {}), sig({"10.0.0.1"}, {}));
    // Equal input must give an equal signature, or each reload of an unchanged block would look
    // like an edit.
    EXPECT_EQ(sig({"x", "10.0.0.1"}, {"y"}), sig({"x", "10.0.0.1"}, {"y"}));
}

TEST(BlockKeys, TablesAgreeWithTheOptionVocabulary) {
    // The set drops duplicates, so equal sizes prove that no key is listed twice.
    std::set<std::string_view> keys(workerBlockKeys.begin(), workerBlockKeys.end());
    EXPECT_EQ(keys.size(), workerBlockKeys.size());
    for (auto k : workerBlockKeys) {
        // The name is what a worker is found by, so it is the one key exempt from needing a reload
        // action.
        if (k == "name") continue;
        EXPECT_TRUE(reloadActionByKey.contains(std::string(k))) << k;
    }
    // Pins the table's size. Adding or removing a reload action means updating this number, which
    // also catches entries that the loop above, going only by workerBlockKeys, would not notice.
    EXPECT_EQ(reloadActionByKey.size(), 72u);
    // Checks each pair in both directions: the option must be one that `run` knows, and the key
    // must be one that a worker block accepts. A misspelling on either side fails here.
    for (const auto& [key, option] : runFlagTable) {
        EXPECT_TRUE(workers::runFlagSet.contains(std::string(option))) << option;
        EXPECT_TRUE(keys.contains(key)) << key;
    }
    // substr(2) cuts the leading dashes, so a flag --x is looked up as --no_x. Each negatable flag
    // needs its negative form in the option set.
    for (auto n : negatableRunFlags)
        EXPECT_TRUE(workers::runFlagSet.contains("--no_" + std::string(n.substr(2)))) << n;
}

TEST(BlockReadings, CfgStringAndBlockName) {
    const auto b = blockOf("name \"\"; exec app; watch a, b; one \"x, y\"; blk { }");
    // A list is joined with bare commas, so the space after the comma in the source is gone. The
    // quoted value on the next line is a single string and keeps its space.
    EXPECT_EQ(cfgString(b, "watch"), "a,b");
    EXPECT_EQ(cfgString(b, "one"), "x, y");
    // A key holding a block reads as an empty string, just like a missing key, so cfgString alone
    // cannot tell the two apart.
    EXPECT_EQ(cfgString(b, "blk"), "");
    EXPECT_EQ(cfgString(b, "missing"), "");
    // An empty name counts as no name, and the name is then taken from exec.
    EXPECT_EQ(blockName(b), "app");
    EXPECT_EQ(blockName(blockOf("name web; exec app;")), "web");
}

} // namespace
} // namespace kiv::commands

// Holders of one name never overlap, however the name's entry comes and goes between them;
// other names do not wait for it.
TEST(NameLockTest, OneNameIsHeldByOneAtATime) {
    // inside counts the threads currently holding the name, and most records the highest count
    // seen.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            // 8 threads with 300 rounds each make 2400 acquisitions, so the name is released and
            // taken again many times under contention.
            for (int k = 0; k < 300; ++k) {
                // Held until the end of the loop body, so both the increment and the decrement of
                // inside happen under the lock.
                auto held = kiv::commands::detail::lockWorkerName("same");
                const int now = ++inside;
                int seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange reloads seen,
                // so the loop either retries with the current value or stops because another
                // thread recorded a larger one.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Taken while "same" is still held, so a different name must not wait for it.
                // Every thread locks in this order, "same" first, which rules out a cycle between
                // the threads.
                auto other = kiv::commands::detail::lockWorkerName("other" + std::to_string(k % 3));
                // Must come before held goes out of scope. Counting down after the release would
                // let the next holder be counted alongside this one.
                --inside;
            }
        });
    for (auto& t : ts)
        t.join();
    // Read only after all threads are joined. It cannot be 0, since every round counts at least
    // itself, and 2 or more would mean that two holders overlapped.
    EXPECT_EQ(most.load(), 1);
}
