// The worker block writer: the exact text for a plain worker and for each sub-block, the
// conditions that leave keys out, value quoting, and blocks that read back (through the
// configuration reader and the light route) as the worker they were written from.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/blocks.hpp"
#include "commands/writer.hpp"
#include "config_parser/config.hpp"
#include "text/text.hpp"
#include "workers/vanguard_patterns.hpp"
#include "workers/worker.hpp"

namespace cmd = kiv::commands;
namespace wk = kiv::workers;
using namespace std::chrono_literals;
using Items = std::vector<std::string>;

namespace {

// A worker as `run /usr/bin/node` in /srv/web as ann leaves it.
wk::WorkerPtr plainWorker() {
    auto w = std::make_shared<wk::Worker>();
    w->Edit()->Name = "web";
    w->Edit()->Exec = "/usr/bin/node";
    // Equal to Name, which keeps the prefix key out of the block; the "prefix differs" case shows
    // the other side.
    w->Edit()->Prefix = "web";
    w->Edit()->Path = "/srv/web";
    w->Edit()->User = "ann";
    // One instance is what a block without the key means, so no line is expected for it.
    w->Edit()->Instances = 1;
    {
        // Both logs share one path, and err_log is written only when it differs from log. A test
        // that needs the err_log line has to set ErrorLogFile itself.
        auto e = w->Edit();
        e->LogFile = e->ErrorLogFile = "/srv/web/web.log";
    }
    w->Edit()->LogTimeFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-";
    // The four delays from here to RollingDelay do appear in kPlainBody, while the dedupe, proxy
    // and kill mode values after them are the ones a block may leave out.
    w->Edit()->ForceKillAfter = 2000;
    w->Edit()->RestartDelay = 250;
    w->Edit()->ErrorRestartDelay = 500;
    w->Edit()->RollingDelay = 1000;
    w->Edit()->MicroDedupe = 3;
    w->Edit()->MicroDedupeLog = true;
    w->Edit()->TrustProxy = true;
    w->Edit()->KillMode = "group";
    return w;
}

// The body is matched exactly, so the order of the keys and the number of tabs are part of what is
// tested. The other tests add to it or compare with it, and a change to plainWorker has to be
// repeated here.
const std::string kPlainBody = "\tname\t\tweb;\n"
                               "\texec\t\t/usr/bin/node;\n"
                               "\tuser\t\tann;\n"
                               "\tpath\t\t/srv/web;\n"
                               "\tlog\t\t/srv/web/web.log;\n"
                               "\tlog_time_format\t\tç214-%Y-%m-%d %Tç59-.%FçR-;\n"
                               "\trestart_delay\t\t250;\n"
                               "\terr_delay\t\t500;\n"
                               "\tkill_timeout\t\t2000;\n"
                               "\trolling_delay\t\t1000;\n";

TEST(Writer, PlainWorkerWritesOnlyWhatDiffersFromTheReadersDefaults) {
    auto w = plainWorker();
    // Comparing the whole text makes an unexpected extra key fail as much as a missing one.
    // Nothing is expected for instances 1, micro_dedupe 3, trust_proxy true or kill_mode group.
    EXPECT_EQ(cmd::serializeWorker(*w), "worker {\n" + kPlainBody + "}\n");
}

TEST(Writer, KeysAppearOnlyWhenTheirConditionHolds) {
    // A key is left out when its value is what the reader would assume anyway: depends_timeout
    // 30000, a health interval of 5000 and log_max_files 5 change nothing, while log_max_files 7
    // adds a line. Zero is not the same as unset in general: micro_dedupe 0 has to be written,
    // instances 0 is not.
    struct Case {
        const char* what;
        std::function<void(wk::Worker&)> change;
        std::string line; // "" means: the block does not change
    } cases[] = {
        {"instances 0", [](wk::Worker& w) { w.Edit()->Instances = 0; }, ""},
        {"instances -2", [](wk::Worker& w) { w.Edit()->Instances = -2; }, ""},
        {"instances 2", [](wk::Worker& w) { w.Edit()->Instances = 2; }, "\tinstances\t\t2;\n"},
        {"micro_dedupe 0", [](wk::Worker& w) { w.Edit()->MicroDedupe = 0; },
         "\tmicro_dedupe\t\t0;\n"},
        {"trust_proxy off", [](wk::Worker& w) { w.Edit()->TrustProxy = false; },
         "\ttrust_proxy\tfalse;\n"},
        {"dedupe log off", [](wk::Worker& w) { w.Edit()->MicroDedupeLog = false; },
         "\tmicro_dedupe_log\tfalse;\n"},
        {"kill_mode empty", [](wk::Worker& w) { w.Edit()->KillMode = ""; }, ""},
        {"kill_mode process", [](wk::Worker& w) { w.Edit()->KillMode = "process"; },
         "\tkill_mode\t\tprocess;\n"},
        {"err_log differs", [](wk::Worker& w) { w.Edit()->ErrorLogFile = "/srv/web/err.log"; },
         "\terr_log\t\t/srv/web/err.log;\n"},
        {"prefix differs", [](wk::Worker& w) { w.Edit()->Prefix = "api"; }, "\tprefix\t\tapi;\n"},
        {"log_max_files 5", [](wk::Worker& w) { w.Edit()->LogMaxFiles = 5; }, ""},
        {"log_max_files 7", [](wk::Worker& w) { w.Edit()->LogMaxFiles = 7; },
         "\tlog_max_files\t\t7;\n"},
        {"log_max_size", [](wk::Worker& w) { w.Edit()->LogMaxSize = 10485760; },
         "\tlog_max_size\t10485760;\n"},
        {"memory_limit", [](wk::Worker& w) { w.Edit()->MemoryLimit = 1 << 30; },
         "\tmemory_limit\t1073741824;\n"},
        {"depends_timeout 30000", [](wk::Worker& w) { w.Edit()->DependsTimeout = 30000; }, ""},
        {"health interval 5000", [](wk::Worker& w) { w.Edit()->HealthCheckInterval = 5000; }, ""},
        {"health threshold 4", [](wk::Worker& w) { w.Edit()->HealthCheckThreshold = 4; },
         "\thealth_check_threshold\t\t4;\n"},
        {"max_restarts -1", [](wk::Worker& w) { w.Edit()->MaxRestarts = -1; },
         "\tmax_restarts\t\t-1;\n"},
        {"env items",
         [](wk::Worker& w) {
             // Items of env get a line each. "B=x,y" is quoted because of its comma, "A=1" stays
             // bare.
             w.Edit()->Env = {"A=1", "B=x,y"};
         },
         "\tenv\t\tA=1;\n\tenv\t\t\"B=x,y\";\n"},
        {"params",
         [](wk::Worker& w) {
             // Arguments share one line with ", " between them. A blank inside "a b" needs no
             // quotes, but the comma in "c,d" would split it in two without them.
             w.Edit()->Args = {"a b", "c,d"};
         },
         "\tparams\t\ta b, \"c,d\";\n"},
        {"exit codes",
         [](wk::Worker& w) {
             w.Edit()->RestartOnExitCodes = {1, 2};
         },
         "\trestart_on_exit_codes\t\t1, 2;\n"},
        {"depends_on",
         [](wk::Worker& w) {
             w.Edit()->DependsOn = {"db", "cache"};
         },
         "\tdepends_on\t\tdb, cache;\n"},
        {"depends_on of one empty name", [](wk::Worker& w) { w.Edit()->DependsOn = {""}; }, ""},
        {"empty server",
         [](wk::Worker& w) {
             // The empty address must not keep the one after it from being written.
             w.Edit()->ServerURLs = {"", "http://:8080"};
         },
         "\tserver\t\thttp://:8080;\n"},
        {"watch patterns", [](wk::Worker& w) { w.Edit()->Watch = "src, *.{js,ts}"; },
         "\twatch\t\t\"src, *.{js,ts}\";\n"},
        {"trusted proxies",
         [](wk::Worker& w) {
             // The slash and the colons of an address have no meaning to the syntax, so neither
             // item is quoted.
             w.Edit()->TrustedProxies = {"10.0.0.0/8", "::1"};
         },
         "\ttrusted_proxies\t\t10.0.0.0/8, ::1;\n"},
        {"switches",
         [](wk::Worker& w) {
             // Three switches are turned on together, and the search looks for the strip_ansi
             // line.
             auto e = w.Edit();
             e->StripAnsi = e->WatchConf = e->TLS = true;
         },
         "\tstrip_ansi\t\ttrue;\n"},
    };
    for (const auto& k : cases) {
        // A fresh worker per case keeps one change from leaking into the next.
        auto w = plainWorker();
        k.change(*w);
        const std::string got = cmd::serializeWorker(*w);
        // An empty line demands the unchanged block as a whole. A given line is only searched for,
        // so such a case says nothing about the rest of the block.
        if (k.line.empty()) {
            EXPECT_EQ(got, "worker {\n" + kPlainBody + "}\n") << k.what;
        } else {
            EXPECT_NE(got.find(k.line), std::string::npos) << k.what << "\n" << got;
        }
    }
}

TEST(Writer, SubBlocks) {
    auto w = plainWorker();
    // A statsd block with nothing set is still written, as an empty pair of braces, because having
    // the block at all differs from having none.
    w->Edit()->StatsdCfg = std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{"", "", 0});
    auto v = std::make_shared<wk::VanguardConfig>();
    v->AllowIPs = {wk::parseCIDR("10.0.0.0/8").value()};
    // A single address goes in without a mask and comes out the same way, not as a /32.
    v->BanIPs = {wk::parseCIDR("192.0.2.7").value()};
    // Unreadable entries survive a save, or an allow list of only those would allow everyone.
    v->UnreadAllowIPs = {"10.0.0.0/33"};
    v->UnreadBanIPs = {"nope"};
    // The pattern is written as it was typed, not in its compiled form; "/a;b" gains quotes for
    // the semicolon.
    v->BanPaths = {wk::compileVanguardPattern("/wp-*"), wk::compileVanguardPattern("/a;b")};
    v->BanMethods = {"TRACE"};
    v->RateLimit = 0.5;
    // Written because it differs from RateLimit; further down the two are made equal and the key
    // disappears.
    v->RateBurst = 100;
    v->BanTTL = 1500ms;
    // The block holds this value in whole seconds and the fraction is cut, not rounded: 90900 ms
    // becomes 90, not 91. ban_ttl above stays in milliseconds, so 1500 survives as it is.
    v->BanPathTTL = std::chrono::milliseconds(90900);
    v->BanPathCI = true;
    v->BanResponse = "forbidden";
    // The flag is stored the other way round from the key: a true LogDisabled is written as "log
    // off".
    v->LogDisabled = true;
    v->LogSummary = 60s;
    w->Edit()->VanguardCfg = v;
    auto hook = std::make_shared<wk::CrashHookConfig>();
    hook->URL = "https://hooks.example/x?a=1";
    hook->Method = "get";
    hook->Debounce = 1000;
    // This value brings no log_source line in the expected block, while the lower-case get above
    // does bring a method line.
    hook->LogSource = "ERR";
    hook->Secret = "s;cret";
    // The test keeps its own pointer to the same object, and that is how the changes to hook and v
    // near the end reach the worker.
    w->Edit()->CrashHookCfg = hook;
    auto d = std::make_shared<wk::DashConfig>();
    // The name equal to the worker's and the six columns leave no line; the four rows do.
    d->Name = "web";
    d->Cols = 6;
    d->Rows = 4;
    // Position is written even at 0, so x and y appear in the module though they were not set. A
    // width of 1 is left out, but a height of -1 is kept. The colour needs no quotes in spite of
    // its '#'.
    wk::DashModule m;
    m.ID = 4;
    m.Type = "gauge";
    m.W = 1;
    m.H = -1;
    m.Max = 2.25;
    m.BaseColor = "#333";
    d->Modules = {m};
    w->Edit()->Dashboard = d;
    EXPECT_EQ(cmd::serializeWorker(*w), "worker {\n" + kPlainBody +
                                            "\tstatsd {\n\t}\n"
                                            "\tvanguard {\n"
                                            "\t\tallow_ip\t10.0.0.0/8;\n"
                                            "\t\tallow_ip\t10.0.0.0/33;\n"
                                            "\t\tban_ip\t\t192.0.2.7;\n"
                                            "\t\tban_ip\t\tnope;\n"
                                            "\t\tban_path\t/wp-*;\n"
                                            "\t\tban_path\t\"/a;b\";\n"
                                            "\t\tban_method\tTRACE;\n"
                                            "\t\trate_limit\t0.5;\n"
                                            "\t\trate_burst\t100;\n"
                                            "\t\tban_ttl\t\t1500;\n"
                                            "\t\tban_path_ttl\t90;\n"
                                            "\t\tban_path_ci\ttrue;\n"
                                            "\t\tban_response\tforbidden;\n"
                                            "\t\tlog\t\toff;\n"
                                            "\t\tlog_summary\t60;\n"
                                            "\t}\n"
                                            "\ton_crash {\n"
                                            "\t\turl\t\thttps://hooks.example/x?a=1;\n"
                                            "\t\tmethod\t\tget;\n"
                                            "\t\tdebounce\t1000;\n"
                                            "\t\tsecret\t\t\"s;cret\";\n"
                                            "\t}\n"
                                            "\tdashboard {\n"
                                            "\t\trows\t\t4;\n"
                                            "\t\tmodule {\n"
                                            "\t\t\tid\t\t4;\n"
                                            "\t\t\ttype\t\tgauge;\n"
                                            "\t\t\tx\t\t0;\n"
                                            "\t\t\ty\t\t0;\n"
                                            "\t\t\th\t\t-1;\n"
                                            "\t\t\tmax\t\t2.25;\n"
                                            "\t\t\tbase_color\t#333;\n"
                                            "\t\t}\n"
                                            "\t}\n"
                                            "}\n");

    // Without a URL the whole on_crash block is dropped, although the secret and the debounce time
    // are still set.
    hook->URL.clear();
    hook->Method = "post";
    EXPECT_EQ(cmd::serializeWorker(*w).find("on_crash"), std::string::npos);
    // The burst is now 0.5 like the limit, so it need not be stated.
    v->RateBurst = v->RateLimit;
    // The comparison with the standard answer respects case: "forbidden" was written above,
    // "Forbidden" is not.
    v->BanResponse = "Forbidden";
    const std::string got = cmd::serializeWorker(*w);
    EXPECT_EQ(got.find("rate_burst"), std::string::npos);
    EXPECT_EQ(got.find("ban_response"), std::string::npos);
}

// A value stays bare unless it is empty, has a blank at an edge or holds a character the syntax
// uses. Double quotes are the first choice, single quotes when the text contains double ones,
// backticks when it contains both. With all three kinds inside, the double quotes are dropped, so
// a"b'c`d turns into ab'c`d; such a value is lossy, and serializeWorker reports it as unwritable.
TEST(Writer, QuoteConfValue) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a b", "a b"},
        {"", "\"\""},
        {" lead", "\" lead\""},
        {"trail\n", "\"trail\n\""},
        {"nbsp\u00a0", "\"nbsp\u00a0\""},
        {"x;y", "\"x;y\""},
        {"{z}", "\"{z}\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's `x`", "\"it's `x`\""},
        {"a\"b'c", "`a\"b'c`"},
        {"a\"b'c`d", "\"ab'c`d\""},
        {"back\\slash", "back\\slash"},
        {"x\xff", "x\xff"},
    };
    // PrintToString makes the newline, the no-break space and the stray byte visible in a failure
    // message.
    for (const auto& k : cases)
        EXPECT_EQ(cmd::quoteConfValue(k.in), k.out) << ::testing::PrintToString(k.in);
}

// ---- reading back ----

// The settings the writer covers, as comparable text.
std::map<std::string, std::string> settings(wk::Worker& w) {
    std::map<std::string, std::string> f;
    // Quoting makes blanks at the edges and line breaks visible when two values are compared in a
    // message.
    auto s = [&](const char* k, const std::string& v) { f[k] = kiv::text::Quote(v); };
    // Items are quoted one by one, so that the single item "a,b" and the two items "a" and "b"
    // give different text.
    auto l = [&](const char* k, const Items& v) {
        std::string o = "[";
        for (const auto& x : v)
            o += kiv::text::Quote(x) + " ";
        f[k] = o + "]";
    };
    // Switches and counts go through one double. That is exact up to 2^53, far above the five
    // billion used for max_conns.
    auto n = [&](const char* k, double v) { f[k] = kiv::text::FormatFloat(v); };
    // Held to the end of the function, so the map shows one state of the worker. Callers must not
    // hold workerMutex already.
    std::lock_guard lk(w.workerMutex);
    s("name", w.Settings()->Name), s("exec", w.Settings()->Exec), s("user", w.Settings()->User),
        l("params", w.Settings()->Args);
    s("path", w.Settings()->Path), s("env_file", w.Settings()->EnvFile),
        n("instances", w.Settings()->Instances);
    s("log", w.Settings()->LogFile), s("err_log", w.Settings()->ErrorLogFile),
        s("prefix", w.Settings()->Prefix);
    s("log_time_format", w.Settings()->LogTimeFormat),
        n("log_max_size", double(w.Settings()->LogMaxSize));
    n("log_max_files", w.Settings()->LogMaxFiles), l("env", w.Settings()->Env),
        s("env_index", w.Settings()->EnvIndex);
    n("strip_ansi", w.Settings()->StripAnsi), s("syslog", w.Settings()->SyslogURL),
        s("syslog_tag", w.Settings()->SyslogTag);
    n("restart", w.Settings()->RestartOnEnd), n("restart_delay", w.Settings()->RestartDelay);
    n("max_restarts", w.Settings()->MaxRestarts), n("restart_err", w.Settings()->RestartOnError);
    n("err_delay", w.Settings()->ErrorRestartDelay),
        n("max_err_restarts", w.Settings()->MaxErrorRestarts);
    n("err_grace", w.Settings()->ErrorGracePeriod), n("startup_grace", w.Settings()->StartupGrace);
    n("augur_full_scan", w.Settings()->AugurFullScan),
        n("kill_timeout", w.Settings()->ForceKillAfter);
    s("kill_mode", w.Settings()->KillMode), n("drain_timeout", w.Settings()->DrainTimeout);
    // Turned into text so that the list helper can take them; {1, -2} becomes ["1" "-2" ].
    Items codes;
    for (auto c : w.Settings()->RestartOnExitCodes)
        codes.push_back(std::to_string(c));
    l("restart_on_exit_codes", codes), l("depends_on", w.Settings()->DependsOn);
    n("depends_timeout", w.Settings()->DependsTimeout),
        n("memory_limit", double(w.Settings()->MemoryLimit));
    s("health_check", w.Settings()->HealthCheck),
        n("health_check_interval", w.Settings()->HealthCheckInterval);
    n("health_check_timeout", w.Settings()->HealthCheckTimeout);
    n("health_check_threshold", w.Settings()->HealthCheckThreshold),
        n("rolling", w.Settings()->Rolling);
    n("rolling_delay", w.Settings()->RollingDelay), n("watch_conf", w.Settings()->WatchConf),
        s("watch", w.Settings()->Watch);
    s("watch_ignore", w.Settings()->WatchIgnore), n("watch_delay", w.Settings()->WatchDelay);
    n("stats_interval", w.Settings()->StatsInterval), l("server", w.Settings()->ServerURLs);
    n("lowercase_hdrs", w.Settings()->LowercaseHdrs), n("trust_proxy", w.Settings()->TrustProxy);
    s("real_ip_header", w.Settings()->RealIPHeader),
        l("trusted_proxies", w.Settings()->TrustedProxies);
    s("trace_header", w.Settings()->TraceHeader), n("keep_alive", w.Settings()->KeepAlive);
    n("dead_timeout", w.Settings()->DeadTimeout), n("ping_interval", w.Settings()->PingInterval);
    n("ping_timeout", w.Settings()->PingTimeout), n("ping_miss", w.Settings()->PingMiss);
    n("micro_dedupe", w.Settings()->MicroDedupe),
        n("micro_dedupe_log", w.Settings()->MicroDedupeLog);
    n("micro_dedupe_max", w.Settings()->MicroDedupeMax),
        n("max_conns", double(w.Settings()->MaxConns));
    s("listen", w.Settings()->Listen), n("ipc_timeout", w.Settings()->IPCTimeout),
        s("kiv_network", w.Settings()->KIVNetwork);
    n("session_persist", w.Settings()->SessionPersist),
        n("session_wait", w.Settings()->SessionWait);
    n("tls", w.Settings()->TLS), s("tls_cert", w.Settings()->TLSCert),
        s("tls_key", w.Settings()->TLSKey), s("tls_ca", w.Settings()->TLSCa);
    // A missing sub-block adds no keys at all. If one is lost on the way through the text,
    // differences reports its keys as absent where a comparison of empty values could hide it.
    if (auto& c = w.Settings()->StatsdCfg) {
        s("statsd:host", c->Host), s("statsd:prefix", c->Prefix);
        n("statsd:interval", c->Interval);
    }
    if (auto& c = w.Settings()->CrashHookCfg) {
        s("on_crash:url", c->URL), s("on_crash:method", c->Method);
        s("on_crash:log_source", c->LogSource), s("on_crash:secret", c->Secret);
        n("on_crash:debounce", c->Debounce), n("on_crash:log_lines", c->LogLines);
    }
    if (auto& v = w.Settings()->VanguardCfg) {
        Items paths, allow, ban;
        // Patterns and address ranges are compared by their source text, since that is what the
        // block carries.
        for (const auto& p : v->BanPaths)
            paths.push_back(p.Raw());
        for (const auto& r : v->AllowIPs)
            allow.push_back(r.Raw());
        for (const auto& r : v->BanIPs)
            ban.push_back(r.Raw());
        l("vanguard:ban_path", paths), l("vanguard:allow_ip", allow), l("vanguard:ban_ip", ban);
        l("vanguard:allow_method", v->AllowMethods), l("vanguard:ban_method", v->BanMethods);
        n("vanguard:rate_limit", v->RateLimit), n("vanguard:rate_burst", v->RateBurst);
        // The durations are compared as bare counts, and both workers have the same member types,
        // so the units agree.
        n("vanguard:ban_ttl", double(v->BanTTL.count()));
        n("vanguard:ban_path_ttl", double(v->BanPathTTL.count()));
        n("vanguard:log_summary", double(v->LogSummary.count()));
        n("vanguard:ban_path_ci", v->BanPathCI), n("vanguard:log", v->LogDisabled);
        s("vanguard:ban_response", v->BanResponse);
    }
    if (auto& d = w.Settings()->Dashboard) {
        s("dashboard:name", d->Name), n("dashboard:cols", double(d->Cols));
        n("dashboard:rows", double(d->Rows));
        int i = 0;
        for (const auto& m : d->Modules) {
            // The position is part of the key, so modules that change places or go missing count
            // as differences even when their contents are intact.
            const std::string p = "dashboard:module" + std::to_string(i++) + ":";
            f[p + "texts"] = kiv::text::Quote(m.Type + "|" + m.Name + "|" + m.Source + "|" +
                                              m.Unit + "|" + m.Color + "|" + m.BaseColor);
            f[p + "numbers"] = std::to_string(m.ID) + " " + std::to_string(m.X) + " " +
                               std::to_string(m.Y) + " " + std::to_string(m.W) + " " +
                               std::to_string(m.H) + " " + kiv::text::FormatFloat(m.Min) + " " +
                               kiv::text::FormatFloat(m.Max);
        }
    }
    return f;
}

// "key: read != written" for every setting that came back different.
Items differences(const std::map<std::string, std::string>& read,
                  const std::map<std::string, std::string>& written) {
    Items out;
    // The first pass finds settings that changed or vanished. The second looks at keys that were
    // read but not written, and skips those known to both, so no setting is listed twice.
    for (const auto& [k, v] : written) {
        const auto it = read.find(k);
        const std::string got = it == read.end() ? "(absent)" : it->second;
        if (got != v) out.push_back(k + ": " + got + " != " + v);
    }
    for (const auto& [k, v] : read)
        if (!written.count(k)) out.push_back(k + ": " + v + " != (absent)");
    return out;
}

// Writes the block, reads it with the configuration reader and applies it to a fresh worker
// of the same name through the light route.
wk::WorkerPtr readBack(wk::Worker& original, Items* unwritable = nullptr) {
    // The list of unwritable keys is passed straight through, so a caller can check what the
    // writer admits to before comparing what came back.
    const std::string text = cmd::serializeWorker(original, unwritable);
    kiv::config_parser::VisitedFiles visited;
    // The text is parsed from memory with "/" as its directory, and a new visited set keeps one
    // call independent of the next.
    auto cfg = kiv::config_parser::Parse(text, "/", visited);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error()) << "\n" << text;
    auto copy = std::make_shared<wk::Worker>();
    // Set by hand because the light route applies a block to a worker that already has its name;
    // the other settings have to come from the block.
    copy->Edit()->Name = original.Settings()->Name;
    // The failed EXPECT has already been recorded. Returning the bare copy lets the test go on and
    // list what is missing, and avoids reading a result that holds an error.
    if (!cfg) return copy;
    // Null when there is no worker key or its value is not a block; the check below reports that,
    // and nothing is applied.
    const auto* block = cfg->Get("worker") ? cfg->Get("worker")->block() : nullptr;
    EXPECT_TRUE(block) << text;
    if (block) cmd::applyConfigToWorker(copy, *block);
    return copy;
}

// A worker with every key set away from the reader's fallback.
wk::WorkerPtr busyWorker() {
    // Starts from the plain worker and moves the settings away from what an absent key would mean.
    // A value left at its default would pass the round trip even if the writer forgot the key. A
    // new setting needs a line here as well as one in settings.
    auto w = plainWorker();
    w->Edit()->Args = {"--port", "8080"};
    w->Edit()->EnvFile = ".env";
    w->Edit()->Instances = 3;
    // Must differ from LogFile, or err_log would be left out and not tested.
    w->Edit()->ErrorLogFile = "/srv/web/err.log";
    w->Edit()->LogMaxSize = 1048576;
    w->Edit()->LogMaxFiles = 9;
    w->Edit()->Prefix = "api";
    w->Edit()->Env = {"A=1", "B=2"};
    w->Edit()->EnvIndex = "IDX";
    {
        auto e = w->Edit();
        e->StripAnsi = e->RestartOnEnd = e->RestartOnError = e->AugurFullScan = true;
    }
    w->Edit()->SyslogURL = "udp://127.0.0.1:514";
    w->Edit()->SyslogTag = "tag";
    {
        auto e = w->Edit();
        // Neighbouring numbers are all different, here 4, 5 and 6, so two keys mixed up by the
        // writer or the reader show as a difference.
        e->MaxRestarts = 4, e->MaxErrorRestarts = 5, e->ErrorGracePeriod = 6;
    }
    {
        auto e = w->Edit();
        e->StartupGrace = 7, e->DrainTimeout = 8, e->KillMode = "process";
    }
    // The negative code checks that the sign gets through the list.
    w->Edit()->RestartOnExitCodes = {1, -2};
    w->Edit()->DependsOn = {"db", "cache"};
    w->Edit()->DependsTimeout = 9000;
    w->Edit()->MemoryLimit = 1 << 28;
    w->Edit()->HealthCheck = "http://127.0.0.1:9/h";
    {
        auto e = w->Edit();
        e->HealthCheckInterval = 1, e->HealthCheckTimeout = 2, e->HealthCheckThreshold = 3 + 1;
    }
    {
        auto e = w->Edit();
        e->Rolling = e->WatchConf = e->LowercaseHdrs = e->SessionPersist = e->TLS = true;
    }
    // One text with a comma in it, which has to be quoted so that it does not come back cut at
    // "src".
    w->Edit()->Watch = "src,lib";
    w->Edit()->WatchIgnore = "node_modules";
    {
        auto e = w->Edit();
        e->WatchDelay = 10, e->StatsInterval = 11, e->KeepAlive = 12, e->DeadTimeout = 13;
    }
    {
        auto e = w->Edit();
        // Zero is a real choice for MicroDedupe and has to be written, since a block without the
        // key leaves 3.
        e->PingInterval = 14, e->PingTimeout = 15, e->PingMiss = 16, e->MicroDedupe = 0;
    }
    w->Edit()->ServerURLs = {"http://:8080", "ws://:8081"};
    {
        auto e = w->Edit();
        // These two are on when their keys are absent, so off is the value that proves they are
        // written.
        e->TrustProxy = e->MicroDedupeLog = false;
    }
    w->Edit()->RealIPHeader = "X-Real-IP";
    w->Edit()->TrustedProxies = {"10.0.0.0/8"};
    w->Edit()->TraceHeader = "X-Trace";
    {
        auto e = w->Edit();
        // Five billion does not fit in 32 bits, so a narrowing anywhere on the way would show.
        e->MicroDedupeMax = 17, e->MaxConns = 5000000000, e->IPCTimeout = 18, e->SessionWait = 19;
    }
    w->Edit()->Listen = "127.0.0.1:9000";
    w->Edit()->KIVNetwork = "mesh";
    {
        auto e = w->Edit();
        e->TLSCert = "c.pem", e->TLSKey = "k.pem", e->TLSCa = "ca.pem";
    }
    w->Edit()->StatsdCfg =
        std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{"127.0.0.1:8125", "p", 30});
    // The values go to the members in the order of their declaration. Swapping two members of the
    // same type there would move the values without a compile error.
    w->Edit()->CrashHookCfg = std::make_shared<wk::CrashHookConfig>(
        wk::CrashHookConfig{"http://127.0.0.1/h", "GET", 7000, 20, "out", "s"});
    auto v = std::make_shared<wk::VanguardConfig>();
    v->AllowIPs = {wk::parseCIDR("10.0.0.0/8").value()};
    v->BanIPs = {wk::parseCIDR("192.0.2.7").value()};
    v->BanPaths = {wk::compileVanguardPattern("/wp-*")};
    v->AllowMethods = {"GET", "POST"};
    v->BanMethods = {"TRACE"};
    // The burst has to differ from the limit, because an equal one is not written.
    v->RateLimit = 2.5, v->RateBurst = 10;
    // Whole seconds are used for BanPathTTL since its key has no finer unit; 90900 ms would come
    // back as 90000.
    v->BanTTL = 1500ms, v->BanPathTTL = 90s, v->LogSummary = 60s;
    v->BanPathCI = v->LogDisabled = true;
    v->BanResponse = "no";
    w->Edit()->VanguardCfg = v;
    auto d = std::make_shared<wk::DashConfig>();
    d->Name = "board";
    d->Cols = 8, d->Rows = 2;
    wk::DashModule m;
    // Both fractions are exact in binary, so formatting and reading them again cannot round them.
    m.ID = 1, m.X = 2, m.Y = 3, m.W = 4, m.H = 5, m.Min = -1.5, m.Max = 99.25;
    m.Type = "line", m.Name = "rps", m.Source = "metric:rps", m.Unit = "/s";
    m.Color = "#f00", m.BaseColor = "#000";
    // The second module is nearly empty and checks that the first one's values do not spill over
    // into it, and that the order is kept.
    d->Modules = {m, wk::DashModule{}};
    // A width or height that is left out reads back as 1, so the otherwise empty module has to be
    // given that size to compare equal.
    d->Modules[1].W = d->Modules[1].H = 1;
    w->Edit()->Dashboard = d;
    return w;
}

TEST(WriterRoundTrip, EverySettingReadsBack) {
    auto w = busyWorker();
    Items unwritable;
    auto copy = readBack(*w, &unwritable);
    // Checked first: if the writer itself named a key here, the differences below would merely
    // repeat it.
    EXPECT_EQ(unwritable, Items{});
    EXPECT_EQ(differences(settings(*copy), settings(*w)), Items{});
}

TEST(WriterRoundTrip, TrickyTextsReadBackUnchanged) {
    // Among these are texts that look like comments, unpaired braces, a lone semicolon,
    // backslashes before a quote or a semicolon, and no-break spaces at both ends. Each has to
    // come back whole from nearly every text setting, so one weak spot in quoting or reading shows
    // under several keys.
    const std::string values[] = {
        "a,b",         "x;y",       "{braces}",         "say \"hi\"", "it's",       "`cmd`",
        "a\"b'c",      "*.{js,ts}", "src/**/*.js, lib", "#hash",      "// slashes", "back\\slash",
        "multi\nline", "é ü",       "\u00a0nbsp\u00a0", "q\"\\\"",    "a\\;b",      "}",
        ";",           "--flag=1",
    };
    for (const auto& v : values) {
        // Built anew for each value, so settings skipped for one value fall back to their ordinary
        // contents and not to those of the round before.
        auto w = busyWorker();
        {
            auto e = w->Edit();
            e->Exec = v, e->User = v, e->EnvFile = v, e->Prefix = v, e->EnvIndex = v;
        }
        // The value stands on both sides of a plain word, so a wrong split at the start or the end
        // of the list changes the count of items.
        w->Edit()->Args = {v, "plain", v};
        const bool comma = v.find(',') != std::string::npos;
        // Items of env and of the address and dependency lists are split at ";" and ",".
        if (v.find(';') == std::string::npos) w->Edit()->Env = {"K=" + v, v};
        {
            auto e = w->Edit();
            // The differing directories keep the two paths apart for any value, so that err_log is
            // written too.
            e->LogFile = "/l/" + v, e->ErrorLogFile = "/e/" + v, e->LogTimeFormat = v;
        }
        {
            auto e = w->Edit();
            e->SyslogURL = e->SyslogTag = e->HealthCheck = e->TraceHeader = v;
        }
        {
            auto e = w->Edit();
            e->Watch = e->WatchIgnore = e->Listen = e->KIVNetwork = v;
        }
        w->Edit()->ServerURLs = {v};
        w->Edit()->RealIPHeader = v;
        // The list shares one line and is cut at commas even inside quotes, so such a value stays
        // out here; the next test shows that it is reported. DependsOn below follows the same
        // rule.
        if (!comma) w->Edit()->TrustedProxies = {v, "::1"};
        {
            auto e = w->Edit();
            e->TLSCert = e->TLSKey = e->TLSCa = v;
        }
        if (!comma) w->Edit()->DependsOn = {v, "db"};
        {
            auto e = w->Edit();
            // Writable gives a reference through which a sub-block is changed in place, so the
            // fields not named here keep what busyWorker put into them.
            auto& s = wk::Writable(e->StatsdCfg);
            s.Host = s.Prefix = v;
            auto& c = wk::Writable(e->CrashHookCfg);
            c.URL = c.Secret = c.LogSource = v;
            auto& g = wk::Writable(e->VanguardCfg);
            g.BanPaths = {wk::compileVanguardPattern(v)};
            g.BanResponse = v;
            auto& d = wk::Writable(e->Dashboard);
            // Only the first module is changed; the second stays nearly empty beside it.
            d.Name = d.Modules[0].Source = d.Modules[0].Unit = v;
        }
        Items unwritable;
        auto copy = readBack(*w, &unwritable);
        // Both halves are needed: the writer must not complain about a value that can be carried,
        // and its silence must be true, which the comparison proves.
        EXPECT_EQ(unwritable, Items{}) << ::testing::PrintToString(v);
        EXPECT_EQ(differences(settings(*copy), settings(*w)), Items{})
            << ::testing::PrintToString(v);
    }
}

TEST(WriterRoundTrip, ValuesNoBlockCanCarryAreReported) {
    struct Case {
        const char* what;
        std::function<void(wk::Worker&)> set;
        // The keys expected in the report, in the order of the block. A setting inside a sub-block
        // is named with its path, such as on_crash:secret or dashboard:module:color.
        Items keys;
    } cases[] = {
        {"leading blank",
         [](wk::Worker& w) {
             // Quotes do not rescue a blank at the edge, so " B=2" is reported although
             // quoteConfValue would wrap it. The report names the key, not the item. No-break
             // spaces are different: the test above has them at both ends and they read back.
             w.Edit()->Env = {"A=1", " B=2"};
         },
         {"env"}},
        {"trailing tab", [](wk::Worker& w) { w.Edit()->Exec = "run\t"; }, {"exec"}},
        {"all three quotes",
         [](wk::Worker& w) { wk::Writable(w.Edit()->CrashHookCfg).Secret = "\"'`"; },
         {"on_crash:secret"}},
        {"backslash at the end", [](wk::Worker& w) { w.Edit()->Args = {"C:\\dir\\"}; }, {"params"}},
        {"directory reference", [](wk::Worker& w) { w.Edit()->Path = "/srv/$APP_DIR"; }, {"path"}},
        {"comma in a dependency",
         [](wk::Worker& w) { w.Edit()->DependsOn = {"a,b"}; },
         {"depends_on"}},
        {"comma in a proxy",
         [](wk::Worker& w) {
             // The second item would come back as two, giving three proxies where there were two.
             w.Edit()->TrustedProxies = {"::1", "a,b"};
         },
         {"trusted_proxies"}},
        {"semicolon in env reads back whole", [](wk::Worker& w) { w.Edit()->Env = {"A=1;2"}; }, {}},
        {"empty env item", [](wk::Worker& w) { w.Edit()->Env = {""}; }, {"env"}},
        {"module text",
         [](wk::Worker& w) { wk::Writable(w.Edit()->Dashboard).Modules[0].Color = " red"; },
         {"dashboard:module:color"}},
        {"two keys",
         [](wk::Worker& w) {
             // The writer does not stop at the first bad value; both keys are named, watch before
             // tls_ca.
             auto e = w.Edit();
             e->Watch = " x", e->TLSCa = "y ";
         },
         {"watch", "tls_ca"}},
    };
    for (const auto& k : cases) {
        auto w = busyWorker();
        k.set(*w);
        // The report is filled while the text is made. The text itself is of no use here and is
        // thrown away.
        Items unwritable;
        (void)cmd::serializeWorker(*w, &unwritable);
        EXPECT_EQ(unwritable, k.keys) << k.what;
    }
    // The line saveconf answers with when it declines to write, with the keys joined by ", " in
    // the order given.
    EXPECT_EQ(cmd::unwritableValuesLine("web", {"env", "path"}),
              "ç196-✗çR- Cannot save ç6-webçR-: these values would not read back unchanged: "
              "ç11-envçR-, ç11-pathçR-\n");
}

} // namespace
