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
    w->Name = "web";
    w->Exec = "/usr/bin/node";
    w->Prefix = "web";
    w->Path = "/srv/web";
    w->User = "ann";
    w->Instances = 1;
    w->LogFile = w->ErrorLogFile = "/srv/web/web.log";
    w->LogTimeFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-";
    w->ForceKillAfter = 2000;
    w->RestartDelay = 250;
    w->ErrorRestartDelay = 500;
    w->RollingDelay = 1000;
    w->MicroDedupe = 3;
    w->MicroDedupeLog = true;
    w->TrustProxy = true;
    w->KillMode = "group";
    return w;
}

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
    EXPECT_EQ(cmd::serializeWorker(*w), "worker {\n" + kPlainBody + "}\n");
}

TEST(Writer, KeysAppearOnlyWhenTheirConditionHolds) {
    struct Case {
        const char* what;
        std::function<void(wk::Worker&)> change;
        std::string line; // "" means: the block does not change
    } cases[] = {
        {"instances 0", [](wk::Worker& w) { w.Instances = 0; }, ""},
        {"instances -2", [](wk::Worker& w) { w.Instances = -2; }, ""},
        {"instances 2", [](wk::Worker& w) { w.Instances = 2; }, "\tinstances\t\t2;\n"},
        {"micro_dedupe 0", [](wk::Worker& w) { w.MicroDedupe = 0; }, "\tmicro_dedupe\t\t0;\n"},
        {"trust_proxy off", [](wk::Worker& w) { w.TrustProxy = false; }, "\ttrust_proxy\tfalse;\n"},
        {"dedupe log off", [](wk::Worker& w) { w.MicroDedupeLog = false; },
         "\tmicro_dedupe_log\tfalse;\n"},
        {"kill_mode empty", [](wk::Worker& w) { w.KillMode = ""; }, ""},
        {"kill_mode process", [](wk::Worker& w) { w.KillMode = "process"; },
         "\tkill_mode\t\tprocess;\n"},
        {"err_log differs", [](wk::Worker& w) { w.ErrorLogFile = "/srv/web/err.log"; },
         "\terr_log\t\t/srv/web/err.log;\n"},
        {"prefix differs", [](wk::Worker& w) { w.Prefix = "api"; }, "\tprefix\t\tapi;\n"},
        {"log_max_files 5", [](wk::Worker& w) { w.LogMaxFiles = 5; }, ""},
        {"log_max_files 7", [](wk::Worker& w) { w.LogMaxFiles = 7; }, "\tlog_max_files\t\t7;\n"},
        {"log_max_size", [](wk::Worker& w) { w.LogMaxSize = 10485760; },
         "\tlog_max_size\t10485760;\n"},
        {"memory_limit", [](wk::Worker& w) { w.MemoryLimit = 1 << 30; },
         "\tmemory_limit\t1073741824;\n"},
        {"depends_timeout 30000", [](wk::Worker& w) { w.DependsTimeout = 30000; }, ""},
        {"health interval 5000", [](wk::Worker& w) { w.HealthCheckInterval = 5000; }, ""},
        {"health threshold 4", [](wk::Worker& w) { w.HealthCheckThreshold = 4; },
         "\thealth_check_threshold\t\t4;\n"},
        {"max_restarts -1", [](wk::Worker& w) { w.MaxRestarts = -1; }, "\tmax_restarts\t\t-1;\n"},
        {"env items",
         [](wk::Worker& w) {
             w.Env = {"A=1", "B=x,y"};
         },
         "\tenv\t\tA=1;\n\tenv\t\t\"B=x,y\";\n"},
        {"params",
         [](wk::Worker& w) {
             w.Args = {"a b", "c,d"};
         },
         "\tparams\t\ta b, \"c,d\";\n"},
        {"exit codes",
         [](wk::Worker& w) {
             w.RestartOnExitCodes = {1, 2};
         },
         "\trestart_on_exit_codes\t\t1, 2;\n"},
        {"depends_on",
         [](wk::Worker& w) {
             w.DependsOn = {"db", "cache"};
         },
         "\tdepends_on\t\tdb, cache;\n"},
        {"depends_on of one empty name", [](wk::Worker& w) { w.DependsOn = {""}; }, ""},
        {"empty server",
         [](wk::Worker& w) {
             w.ServerURLs = {"", "http://:8080"};
         },
         "\tserver\t\thttp://:8080;\n"},
        {"watch patterns", [](wk::Worker& w) { w.Watch = "src, *.{js,ts}"; },
         "\twatch\t\t\"src, *.{js,ts}\";\n"},
        {"trusted proxies",
         [](wk::Worker& w) {
             w.TrustedProxies = {"10.0.0.0/8", "::1"};
         },
         "\ttrusted_proxies\t\t10.0.0.0/8, ::1;\n"},
        {"switches", [](wk::Worker& w) { w.StripAnsi = w.WatchConf = w.TLS = true; },
         "\tstrip_ansi\t\ttrue;\n"},
    };
    for (const auto& k : cases) {
        auto w = plainWorker();
        k.change(*w);
        const std::string got = cmd::serializeWorker(*w);
        if (k.line.empty()) {
            EXPECT_EQ(got, "worker {\n" + kPlainBody + "}\n") << k.what;
        } else {
            EXPECT_NE(got.find(k.line), std::string::npos) << k.what << "\n" << got;
        }
    }
}

TEST(Writer, SubBlocks) {
    auto w = plainWorker();
    w->StatsdCfg = std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{"", "", 0});
    auto v = std::make_shared<wk::VanguardConfig>();
    v->AllowIPs = {wk::parseCIDR("10.0.0.0/8").value()};
    v->BanIPs = {wk::parseCIDR("192.0.2.7").value()};
    // Unreadable entries survive a save, or an allow list of only those would allow everyone.
    v->UnreadAllowIPs = {"10.0.0.0/33"};
    v->UnreadBanIPs = {"nope"};
    v->BanPaths = {wk::compileVanguardPattern("/wp-*"), wk::compileVanguardPattern("/a;b")};
    v->BanMethods = {"TRACE"};
    v->RateLimit = 0.5;
    v->RateBurst = 100;
    v->BanTTL = 1500ms;
    v->BanPathTTL = std::chrono::milliseconds(90900);
    v->BanPathCI = true;
    v->BanResponse = "forbidden";
    v->LogDisabled = true;
    v->LogSummary = 60s;
    w->VanguardCfg = v;
    w->CrashHookCfg = std::make_shared<wk::CrashHookConfig>();
    w->CrashHookCfg->URL = "https://hooks.example/x?a=1";
    w->CrashHookCfg->Method = "get";
    w->CrashHookCfg->Debounce = 1000;
    w->CrashHookCfg->LogSource = "ERR";
    w->CrashHookCfg->Secret = "s;cret";
    auto d = std::make_shared<wk::DashConfig>();
    d->Name = "web";
    d->Cols = 6;
    d->Rows = 4;
    wk::DashModule m;
    m.ID = 4;
    m.Type = "gauge";
    m.W = 1;
    m.H = -1;
    m.Max = 2.25;
    m.BaseColor = "#333";
    d->Modules = {m};
    w->Dashboard = d;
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

    w->CrashHookCfg->URL.clear();
    w->CrashHookCfg->Method = "post";
    EXPECT_EQ(cmd::serializeWorker(*w).find("on_crash"), std::string::npos);
    v->RateBurst = v->RateLimit;
    v->BanResponse = "Forbidden";
    const std::string got = cmd::serializeWorker(*w);
    EXPECT_EQ(got.find("rate_burst"), std::string::npos);
    EXPECT_EQ(got.find("ban_response"), std::string::npos);
}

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
    for (const auto& k : cases)
        EXPECT_EQ(cmd::quoteConfValue(k.in), k.out) << ::testing::PrintToString(k.in);
}

// ---- reading back ----

// The settings the writer covers, as comparable text.
std::map<std::string, std::string> settings(wk::Worker& w) {
    std::map<std::string, std::string> f;
    auto s = [&](const char* k, const std::string& v) { f[k] = kiv::text::Quote(v); };
    auto l = [&](const char* k, const Items& v) {
        std::string o = "[";
        for (const auto& x : v)
            o += kiv::text::Quote(x) + " ";
        f[k] = o + "]";
    };
    auto n = [&](const char* k, double v) { f[k] = kiv::text::FormatFloat(v); };
    std::lock_guard lk(w.workerMutex);
    s("name", w.Name), s("exec", w.Exec), s("user", w.User), l("params", w.Args);
    s("path", w.Path), s("env_file", w.EnvFile), n("instances", w.Instances);
    s("log", w.LogFile), s("err_log", w.ErrorLogFile), s("prefix", w.Prefix);
    s("log_time_format", w.LogTimeFormat), n("log_max_size", double(w.LogMaxSize));
    n("log_max_files", w.LogMaxFiles), l("env", w.Env), s("env_index", w.EnvIndex);
    n("strip_ansi", w.StripAnsi), s("syslog", w.SyslogURL), s("syslog_tag", w.SyslogTag);
    n("restart", w.RestartOnEnd), n("restart_delay", w.RestartDelay);
    n("max_restarts", w.MaxRestarts), n("restart_err", w.RestartOnError);
    n("err_delay", w.ErrorRestartDelay), n("max_err_restarts", w.MaxErrorRestarts);
    n("err_grace", w.ErrorGracePeriod), n("startup_grace", w.StartupGrace);
    n("augur_full_scan", w.AugurFullScan), n("kill_timeout", w.ForceKillAfter);
    s("kill_mode", w.KillMode), n("drain_timeout", w.DrainTimeout);
    Items codes;
    for (auto c : w.RestartOnExitCodes)
        codes.push_back(std::to_string(c));
    l("restart_on_exit_codes", codes), l("depends_on", w.DependsOn);
    n("depends_timeout", w.DependsTimeout), n("memory_limit", double(w.MemoryLimit));
    s("health_check", w.HealthCheck), n("health_check_interval", w.HealthCheckInterval);
    n("health_check_timeout", w.HealthCheckTimeout);
    n("health_check_threshold", w.HealthCheckThreshold), n("rolling", w.Rolling);
    n("rolling_delay", w.RollingDelay), n("watch_conf", w.WatchConf), s("watch", w.Watch);
    s("watch_ignore", w.WatchIgnore), n("watch_delay", w.WatchDelay);
    n("stats_interval", w.StatsInterval), l("server", w.ServerURLs);
    n("lowercase_hdrs", w.LowercaseHdrs), n("trust_proxy", w.TrustProxy);
    s("real_ip_header", w.RealIPHeader), l("trusted_proxies", w.TrustedProxies);
    s("trace_header", w.TraceHeader), n("keep_alive", w.KeepAlive);
    n("dead_timeout", w.DeadTimeout), n("ping_interval", w.PingInterval);
    n("ping_timeout", w.PingTimeout), n("ping_miss", w.PingMiss);
    n("micro_dedupe", w.MicroDedupe), n("micro_dedupe_log", w.MicroDedupeLog);
    n("micro_dedupe_max", w.MicroDedupeMax), n("max_conns", double(w.MaxConns));
    s("listen", w.Listen), n("ipc_timeout", w.IPCTimeout), s("kiv_network", w.KIVNetwork);
    n("session_persist", w.SessionPersist), n("session_wait", w.SessionWait);
    n("tls", w.TLS), s("tls_cert", w.TLSCert), s("tls_key", w.TLSKey), s("tls_ca", w.TLSCa);
    if (auto& c = w.StatsdCfg) {
        s("statsd:host", c->Host), s("statsd:prefix", c->Prefix);
        n("statsd:interval", c->Interval);
    }
    if (auto& c = w.CrashHookCfg) {
        s("on_crash:url", c->URL), s("on_crash:method", c->Method);
        s("on_crash:log_source", c->LogSource), s("on_crash:secret", c->Secret);
        n("on_crash:debounce", c->Debounce), n("on_crash:log_lines", c->LogLines);
    }
    if (auto& v = w.VanguardCfg) {
        Items paths, allow, ban;
        for (const auto& p : v->BanPaths)
            paths.push_back(p.Raw());
        for (const auto& r : v->AllowIPs)
            allow.push_back(r.Raw());
        for (const auto& r : v->BanIPs)
            ban.push_back(r.Raw());
        l("vanguard:ban_path", paths), l("vanguard:allow_ip", allow), l("vanguard:ban_ip", ban);
        l("vanguard:allow_method", v->AllowMethods), l("vanguard:ban_method", v->BanMethods);
        n("vanguard:rate_limit", v->RateLimit), n("vanguard:rate_burst", v->RateBurst);
        n("vanguard:ban_ttl", double(v->BanTTL.count()));
        n("vanguard:ban_path_ttl", double(v->BanPathTTL.count()));
        n("vanguard:log_summary", double(v->LogSummary.count()));
        n("vanguard:ban_path_ci", v->BanPathCI), n("vanguard:log", v->LogDisabled);
        s("vanguard:ban_response", v->BanResponse);
    }
    if (auto& d = w.Dashboard) {
        s("dashboard:name", d->Name), n("dashboard:cols", double(d->Cols));
        n("dashboard:rows", double(d->Rows));
        int i = 0;
        for (const auto& m : d->Modules) {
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
    const std::string text = cmd::serializeWorker(original, unwritable);
    kiv::config_parser::VisitedFiles visited;
    auto cfg = kiv::config_parser::Parse(text, "/", visited);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error()) << "\n" << text;
    auto copy = std::make_shared<wk::Worker>();
    copy->Name = original.Name;
    if (!cfg) return copy;
    const auto* block = cfg->Get("worker") ? cfg->Get("worker")->block() : nullptr;
    EXPECT_TRUE(block) << text;
    if (block) cmd::applyConfigToWorker(copy, *block);
    return copy;
}

// A worker with every key set away from the reader's fallback.
wk::WorkerPtr busyWorker() {
    auto w = plainWorker();
    w->Args = {"--port", "8080"};
    w->EnvFile = ".env";
    w->Instances = 3;
    w->ErrorLogFile = "/srv/web/err.log";
    w->LogMaxSize = 1048576;
    w->LogMaxFiles = 9;
    w->Prefix = "api";
    w->Env = {"A=1", "B=2"};
    w->EnvIndex = "IDX";
    w->StripAnsi = w->RestartOnEnd = w->RestartOnError = w->AugurFullScan = true;
    w->SyslogURL = "udp://127.0.0.1:514";
    w->SyslogTag = "tag";
    w->MaxRestarts = 4, w->MaxErrorRestarts = 5, w->ErrorGracePeriod = 6;
    w->StartupGrace = 7, w->DrainTimeout = 8, w->KillMode = "process";
    w->RestartOnExitCodes = {1, -2};
    w->DependsOn = {"db", "cache"};
    w->DependsTimeout = 9000;
    w->MemoryLimit = 1 << 28;
    w->HealthCheck = "http://127.0.0.1:9/h";
    w->HealthCheckInterval = 1, w->HealthCheckTimeout = 2, w->HealthCheckThreshold = 3 + 1;
    w->Rolling = w->WatchConf = w->LowercaseHdrs = w->SessionPersist = w->TLS = true;
    w->Watch = "src,lib";
    w->WatchIgnore = "node_modules";
    w->WatchDelay = 10, w->StatsInterval = 11, w->KeepAlive = 12, w->DeadTimeout = 13;
    w->PingInterval = 14, w->PingTimeout = 15, w->PingMiss = 16, w->MicroDedupe = 0;
    w->ServerURLs = {"http://:8080", "ws://:8081"};
    w->TrustProxy = w->MicroDedupeLog = false;
    w->RealIPHeader = "X-Real-IP";
    w->TrustedProxies = {"10.0.0.0/8"};
    w->TraceHeader = "X-Trace";
    w->MicroDedupeMax = 17, w->MaxConns = 5000000000, w->IPCTimeout = 18, w->SessionWait = 19;
    w->Listen = "127.0.0.1:9000";
    w->KIVNetwork = "mesh";
    w->TLSCert = "c.pem", w->TLSKey = "k.pem", w->TLSCa = "ca.pem";
    w->StatsdCfg = std::make_shared<wk::StatsdConfig>(wk::StatsdConfig{"127.0.0.1:8125", "p", 30});
    w->CrashHookCfg = std::make_shared<wk::CrashHookConfig>(
        wk::CrashHookConfig{"http://127.0.0.1/h", "GET", 7000, 20, "out", "s"});
    auto v = std::make_shared<wk::VanguardConfig>();
    v->AllowIPs = {wk::parseCIDR("10.0.0.0/8").value()};
    v->BanIPs = {wk::parseCIDR("192.0.2.7").value()};
    v->BanPaths = {wk::compileVanguardPattern("/wp-*")};
    v->AllowMethods = {"GET", "POST"};
    v->BanMethods = {"TRACE"};
    v->RateLimit = 2.5, v->RateBurst = 10;
    v->BanTTL = 1500ms, v->BanPathTTL = 90s, v->LogSummary = 60s;
    v->BanPathCI = v->LogDisabled = true;
    v->BanResponse = "no";
    w->VanguardCfg = v;
    auto d = std::make_shared<wk::DashConfig>();
    d->Name = "board";
    d->Cols = 8, d->Rows = 2;
    wk::DashModule m;
    m.ID = 1, m.X = 2, m.Y = 3, m.W = 4, m.H = 5, m.Min = -1.5, m.Max = 99.25;
    m.Type = "line", m.Name = "rps", m.Source = "metric:rps", m.Unit = "/s";
    m.Color = "#f00", m.BaseColor = "#000";
    d->Modules = {m, wk::DashModule{}};
    d->Modules[1].W = d->Modules[1].H = 1;
    w->Dashboard = d;
    return w;
}

TEST(WriterRoundTrip, EverySettingReadsBack) {
    auto w = busyWorker();
    Items unwritable;
    auto copy = readBack(*w, &unwritable);
    EXPECT_EQ(unwritable, Items{});
    EXPECT_EQ(differences(settings(*copy), settings(*w)), Items{});
}

TEST(WriterRoundTrip, TrickyTextsReadBackUnchanged) {
    const std::string values[] = {
        "a,b",         "x;y",       "{braces}",         "say \"hi\"", "it's",       "`cmd`",
        "a\"b'c",      "*.{js,ts}", "src/**/*.js, lib", "#hash",      "// slashes", "back\\slash",
        "multi\nline", "é ü",       "\u00a0nbsp\u00a0", "q\"\\\"",    "a\\;b",      "}",
        ";",           "--flag=1",
    };
    for (const auto& v : values) {
        auto w = busyWorker();
        w->Exec = v, w->User = v, w->EnvFile = v, w->Prefix = v, w->EnvIndex = v;
        w->Args = {v, "plain", v};
        const bool comma = v.find(',') != std::string::npos;
        // Items of env and of the address and dependency lists are split at ";" and ",".
        if (v.find(';') == std::string::npos) w->Env = {"K=" + v, v};
        w->LogFile = "/l/" + v, w->ErrorLogFile = "/e/" + v, w->LogTimeFormat = v;
        w->SyslogURL = w->SyslogTag = w->HealthCheck = w->TraceHeader = v;
        w->Watch = w->WatchIgnore = w->Listen = w->KIVNetwork = v;
        w->ServerURLs = {v};
        w->RealIPHeader = v;
        if (!comma) w->TrustedProxies = {v, "::1"};
        w->TLSCert = w->TLSKey = w->TLSCa = v;
        if (!comma) w->DependsOn = {v, "db"};
        w->StatsdCfg->Host = w->StatsdCfg->Prefix = v;
        w->CrashHookCfg->URL = w->CrashHookCfg->Secret = w->CrashHookCfg->LogSource = v;
        w->VanguardCfg->BanPaths = {wk::compileVanguardPattern(v)};
        w->VanguardCfg->BanResponse = v;
        w->Dashboard->Name = w->Dashboard->Modules[0].Source = w->Dashboard->Modules[0].Unit = v;
        Items unwritable;
        auto copy = readBack(*w, &unwritable);
        EXPECT_EQ(unwritable, Items{}) << ::testing::PrintToString(v);
        EXPECT_EQ(differences(settings(*copy), settings(*w)), Items{})
            << ::testing::PrintToString(v);
    }
}

TEST(WriterRoundTrip, ValuesNoBlockCanCarryAreReported) {
    struct Case {
        const char* what;
        std::function<void(wk::Worker&)> set;
        Items keys;
    } cases[] = {
        {"leading blank",
         [](wk::Worker& w) {
             w.Env = {"A=1", " B=2"};
         },
         {"env"}},
        {"trailing tab", [](wk::Worker& w) { w.Exec = "run\t"; }, {"exec"}},
        {"all three quotes",
         [](wk::Worker& w) { w.CrashHookCfg->Secret = "\"'`"; },
         {"on_crash:secret"}},
        {"backslash at the end", [](wk::Worker& w) { w.Args = {"C:\\dir\\"}; }, {"params"}},
        {"directory reference", [](wk::Worker& w) { w.Path = "/srv/$APP_DIR"; }, {"path"}},
        {"comma in a dependency", [](wk::Worker& w) { w.DependsOn = {"a,b"}; }, {"depends_on"}},
        {"comma in a proxy",
         [](wk::Worker& w) {
             w.TrustedProxies = {"::1", "a,b"};
         },
         {"trusted_proxies"}},
        {"semicolon in env reads back whole", [](wk::Worker& w) { w.Env = {"A=1;2"}; }, {}},
        {"empty env item", [](wk::Worker& w) { w.Env = {""}; }, {"env"}},
        {"module text",
         [](wk::Worker& w) { w.Dashboard->Modules[0].Color = " red"; },
         {"dashboard:module:color"}},
        {"two keys", [](wk::Worker& w) { w.Watch = " x", w.TLSCa = "y "; }, {"watch", "tls_ca"}},
    };
    for (const auto& k : cases) {
        auto w = busyWorker();
        k.set(*w);
        Items unwritable;
        (void)cmd::serializeWorker(*w, &unwritable);
        EXPECT_EQ(unwritable, k.keys) << k.what;
    }
    EXPECT_EQ(cmd::unwritableValuesLine("web", {"env", "path"}),
              "ç196-✗çR- Cannot save ç6-webçR-: these values would not read back unchanged: "
              "ç11-envçR-, ç11-pathçR-\n");
}

} // namespace
