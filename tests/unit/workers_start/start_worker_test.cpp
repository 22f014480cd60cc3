/*
 * Exercises StartWorker by handing it command records and then reading back three things: the
 * replies it wrote, the registry, and the settings of the worker it made or reused. A record with
 * an empty ConfFile takes the command-line road, where unknown options are refused; one with a
 * ConfFile takes the configuration road, where they only cause a warning. The registry, the start
 * hook and the daemon configuration are process-wide, so the fixture resets them around its tests.
 * A fake hook counts the starts that got through and keeps the record it was handed. Smaller tests
 * without the fixture check settings versions, worker names and kill modes.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "global/cli.hpp"
#include "global/config.hpp"
#include "global/paths.hpp"
#include "text/text.hpp"
#include "workers/registry.hpp"
#include "workers/runflags.hpp"
#include "workers/start_worker.hpp"
#include "workers/vanguard_patterns.hpp"

namespace kiv::workers {
namespace {

using namespace std::chrono_literals;

// One reply as it reached WriteFunc. The flag is kept beside the text because a warning that lets
// the start go on sets it, while a final refusal does not.
struct Line {
    std::string text;
    bool more = false;
};

// A command record whose replies are kept, as `run` (no file) or configuration loading.
struct Command {
    // Shared, because the hook and the starting threads hold on to the record independently of the
    // Command that made it. A copied Command still points to the same record and the same replies.
    std::shared_ptr<global::CLI> cli = std::make_shared<global::CLI>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Line>> lines = std::make_shared<std::vector<Line>>();

    // The caller is alice and the Root flag is left alone, so a test that wants root's rights has
    // to set both User and Root afterwards. The fixed Path is what turns a default log file into
    // /srv/site/app.log.
    Command(std::vector<std::string> words, std::string confFile = "") {
        cli->Params = std::move(words);
        cli->ConfFile = std::move(confFile);
        cli->Path = "/srv/site";
        cli->User = "alice";
        // Captures the two shared pointers and not this: Commands are moved when a vector of them
        // grows, and a captured this would then point to an object that is gone.
        cli->WriteFunc = [mu = mu, lines = lines](std::string_view t, bool more) {
            // Several starts may run at once, so a reply is added under the lock that all() also
            // takes.
            std::lock_guard lk(*mu);
            lines->push_back({std::string(t), more});
        };
    }
    // Joins the replies in the order they were written and drops the flags. A test that cares
    // about the flag reads lines directly, once the start has returned.
    std::string all() const {
        std::lock_guard lk(*mu);
        std::string out;
        for (const auto& l : *lines)
            out += l.text;
        return out;
    }
};

// Gives a test an empty registry and a counting hook, and undoes both afterwards. Tests that call
// StartWorker need it, since a worker left over under the same name would change the outcome.
class StartWorkerTest : public ::testing::Test {
protected:
    // Atomic because the concurrent tests may reach the hook from several threads.
    std::atomic<int> hookCalls{0};
    // Optional extra check run inside the hook, while StartWorker has not yet returned. It may
    // refer to locals of a test, so no start may follow once that test body has ended.
    std::function<void(const WorkerPtr&)> onHook;
    std::shared_ptr<global::CLI> hookCLI; // the record the last start reports to

    void SetUp() override {
        clearRegistry();
        // Stays installed until TearDown and captures this, so it depends on the fixture being
        // alive. A refused start is recognised by hookCalls and hookCLI staying as they were.
        SetStartWorkerHook([this](const WorkerPtr& w, const std::shared_ptr<global::CLI>& cli) {
            ++hookCalls;
            hookCLI = cli;
            if (onHook) onHook(w);
        });
    }
    void TearDown() override {
        // The hook points into this fixture object, which is destroyed after the test, so it has
        // to be taken out first.
        SetStartWorkerHook(nullptr);
        clearRegistry();
        // An empty configuration removes the limits a test has set; otherwise they would also bind
        // the workers of the tests that follow.
        global::SetDaemonConfig({});
    }
    // The merged root configuration, as the daemon keys would be set there.
    static void setDaemonConfig(std::string_view text) {
        // Parse takes a record of visited files, so each call gets a fresh one and no call sees
        // what an earlier one left there.
        config_parser::VisitedFiles visited;
        auto c = config_parser::Parse(text, "/", visited);
        // ASSERT leaves only this helper and not the calling test. After a parse error the test
        // goes on with the earlier configuration, and the failure shows the parser's message.
        ASSERT_TRUE(c) << c.error();
        global::SetDaemonConfig(*c);
    }
    // Takes registryMutex itself, so the caller must not hold it. Workers that a test still points
    // to live on after they leave the registry.
    static void clearRegistry() {
        std::lock_guard lk(registryMutex);
        workerRegistry.clear();
    }
    // Counts a snapshot, so the number is the state at one moment. The concurrent tests ask for it
    // only after all their threads have been joined.
    static size_t registered() { return RegistrySnapshot().size(); }

    // Every command's StartWorker, each on its own thread, let go together.
    static void startAllAtOnce(const std::vector<Command>& commands) {
        // One count per command: the threads wait until the last of them has arrived, so the
        // StartWorker calls overlap as much as possible. With a larger count than threads they
        // would wait for ever.
        std::latch go(static_cast<std::ptrdiff_t>(commands.size()));
        std::vector<std::thread> threads;
        for (const auto& c : commands)
            threads.emplace_back([&go, cli = c.cli] {
                go.arrive_and_wait();
                StartWorker(cli);
            });
        // The threads refer to the latch on this stack frame, so they must end before the function
        // returns. Joining also makes their replies and registry changes visible to the checks
        // that follow.
        for (auto& t : threads)
            t.join();
    }

    // Runs the words on the configuration road (no screening) and returns the worker.
    WorkerPtr build(std::vector<std::string> words, const std::string& name = "app") {
        // The file name is what selects the configuration road. The replies are lost with this
        // local record, so a test that checks them builds its own Command.
        Command c(std::move(words), "/etc/kiv/site.conf");
        // A start that is refused shows up as a null result, as does a worker registered under
        // another name than the one asked for. The default name fits words that begin with "app"
        // and carry no -name.
        StartWorker(c.cli);
        return FindByName(name);
    }
};

// ---- the option table ----

struct OptionCase {
    // Put into the trace, so a failed check names its row.
    const char* what;
    std::vector<std::string> options; // after the executable "app"
    // Runs while the caller holds workerMutex, so a check must not lock it again. An ASSERT inside
    // ends only this check, and the remaining rows still run.
    std::function<void(const Worker&)> check;
};

// Rows go through the configuration road, where a bad value is no refusal: the setting keeps its
// default. Many rows therefore expect a default, such as 2000 for a -kill_timeout of "abc" or of
// 4294967296, which does not fit in 32 bits.
TEST_F(StartWorkerTest, OptionConversions) {
    const OptionCase cases[] = {
        // text
        {"text trimmed",
         {"-user", "  bob \t"},
         [](auto& w) { EXPECT_EQ(w.Settings()->User, "bob"); }},
        {"name sets prefix",
         {"-name", "web"},
         [](auto& w) {
             // -name writes both Name and Prefix, so the order of the options matters: a -prefix
             // before it is overwritten, and one after it stays.
             EXPECT_EQ(w.Settings()->Name, "web");
             EXPECT_EQ(w.Settings()->Prefix, "web");
         }},
        {"name overrides earlier prefix",
         {"-prefix", "p", "-name", "web"},
         [](auto& w) { EXPECT_EQ(w.Settings()->Prefix, "web"); }},
        {"later prefix wins",
         {"-name", "web", "-prefix", "p"},
         [](auto& w) {
             EXPECT_EQ(w.Settings()->Name, "web");
             EXPECT_EQ(w.Settings()->Prefix, "p");
         }},
        // int
        {"int",
         {"-kill_timeout", "5000"},
         [](auto& w) { EXPECT_EQ(w.Settings()->ForceKillAfter, 5000); }},
        {"int signed",
         {"-restart_delay", "-5", "-err_delay", "+7"},
         [](auto& w) {
             // The defaults are 250 and 500, so -5 and 7 prove that both signs were read.
             EXPECT_EQ(w.Settings()->RestartDelay, -5);
             EXPECT_EQ(w.Settings()->ErrorRestartDelay, 7);
         }},
        {"int bad",
         {"-kill_timeout", "abc"},
         [](auto& w) { EXPECT_EQ(w.Settings()->ForceKillAfter, 2000); }},
        {"int beyond 32 bits",
         {"-kill_timeout", "4294967296"},
         [](auto& w) { EXPECT_EQ(w.Settings()->ForceKillAfter, 2000); }},
        {"int with blank inside",
         {"-micro_dedupe", "1 2"},
         [](auto& w) { EXPECT_EQ(w.Settings()->MicroDedupe, 3); }},
        // int > 0
        {"int>0", {"-instances", "4"}, [](auto& w) { EXPECT_EQ(w.Settings()->Instances, 4); }},
        {"int>0 zero", {"-instances", "0"}, [](auto& w) { EXPECT_EQ(w.Settings()->Instances, 1); }},
        {"int>0 word",
         {"-instances", "abc"},
         [](auto& w) { EXPECT_EQ(w.Settings()->Instances, 1); }},
        {"int>0 negative",
         {"-log_max_files", "-1"},
         [](auto& w) { EXPECT_EQ(w.Settings()->LogMaxFiles, 0); }},
        // int64
        {"int64",
         {"-max_conns", "5000000000"},
         [](auto& w) { EXPECT_EQ(w.Settings()->MaxConns, 5000000000LL); }},
        {"int64 bad", {"-max_conns", "5e9"}, [](auto& w) { EXPECT_EQ(w.Settings()->MaxConns, 0); }},
        // size
        {"size",
         {"-log_max_size", "10M", "-memory_limit", "1g"},
         [](auto& w) {
             // Suffixes count in powers of 1024 and in either case: 10M is 10 * 1048576 =
             // 10485760, and 1g is 1024 * 1048576 = 1073741824.
             EXPECT_EQ(w.Settings()->LogMaxSize, 10 * 1048576LL);
             EXPECT_EQ(w.Settings()->MemoryLimit, 1073741824LL);
         }},
        {"size bad",
         {"-log_max_size", "10X"},
         [](auto& w) { EXPECT_EQ(w.Settings()->LogMaxSize, 0); }},
        // float > 0, making the config only for a valid value
        {"float>0",
         {"-vanguard_rate_limit", "2.5", "-vanguard_rate_burst", "4"},
         [](auto& w) {
             // The firewall record exists only once an option has asked for it, so the pointer is
             // checked before its fields are read.
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             EXPECT_DOUBLE_EQ(w.Settings()->VanguardCfg->RateLimit, 2.5);
             EXPECT_DOUBLE_EQ(w.Settings()->VanguardCfg->RateBurst, 4);
         }},
        {"float>0 zero",
         {"-vanguard_rate_limit", "0"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->VanguardCfg); }},
        {"float>0 word",
         {"-vanguard_rate_burst", "fast"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->VanguardCfg); }},
        // lists
        // from a configuration block each env item arrives whole
        {"list appends",
         {"-env", "A=1;B=2", "-env", "C=3"},
         [](auto& w) {
             // Two items and not three: on this road the ";" is part of the value. The command
             // line splits there, as a later test shows.
             EXPECT_EQ(w.Settings()->Env, (std::vector<std::string>{"A=1;B=2", "C=3"}));
         }},
        // from a configuration block each dependency arrives whole, one option each
        {"list replaces",
         {"-depends_on", "db", "-depends_on", "a, b"},
         [](auto& w) {
             // Here the comma stays inside the second entry and the first entry is kept, so each
             // option adds one dependency. On the command line a later option replaces the list.
             EXPECT_EQ(w.Settings()->DependsOn, (std::vector<std::string>{"db", "a, b"}));
         }},
        {"list replaces, last wins",
         {"-trusted_proxies", "a,b", "-trusted_proxies", " c "},
         [](auto& w) { EXPECT_EQ(w.Settings()->TrustedProxies, std::vector<std::string>{"c"}); }},
        {"exit codes drop non-ints",
         {"-restart_on_exit_codes", "1, x, 3"},
         [](auto& w) {
             // One unreadable item does not spoil the list: "x" is left out and the order of the
             // others is kept.
             EXPECT_EQ(w.Settings()->RestartOnExitCodes, (std::vector<int32_t>{1, 3}));
         }},
        {"server appends",
         {"-server", "http://:1", "-server", "http://:2"},
         [](auto& w) { EXPECT_EQ(w.Settings()->ServerURLs.size(), 2u); }},
        // off-words
        {"off-word off",
         {"-vanguard_ban_path_ci", "OFF"},
         [](auto& w) {
             // Unlike a bad number, an off-word still creates the record, because "off" is a valid
             // answer. Case does not matter.
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             EXPECT_FALSE(w.Settings()->VanguardCfg->BanPathCI);
         }},
        {"off-word other",
         {"-vanguard_ban_path_ci", "yes"},
         [](auto& w) { EXPECT_TRUE(w.Settings()->VanguardCfg->BanPathCI); }},
        {"off-word inverted",
         {"-vanguard_log", "no"},
         [](auto& w) { EXPECT_TRUE(w.Settings()->VanguardCfg->LogDisabled); }},
        {"off-word inverted other",
         {"-vanguard_log", "no", "-vanguard_log", "on"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->VanguardCfg->LogDisabled); }},
        // range
        {"range",
         {"-vanguard_allow_ip", "10.0.0.0/8", "-vanguard_ban_ip", "::1"},
         [](auto& w) {
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             // A network and a single IPv6 address are both accepted as ranges, and the allow and
             // ban lists fill separately.
             EXPECT_EQ(w.Settings()->VanguardCfg->AllowIPs.size(), 1u);
             EXPECT_EQ(w.Settings()->VanguardCfg->BanIPs.size(), 1u);
         }},
        {"range bad still makes the config",
         {"-vanguard_ban_ip", "10.0.0.0/33"},
         [](auto& w) {
             // /33 is longer than an IPv4 address, so the range cannot be read. The record is made
             // all the same and the raw text is kept in UnreadBanIPs, so the entry is not silently
             // lost.
             ASSERT_TRUE(w.Settings()->VanguardCfg);
             EXPECT_TRUE(w.Settings()->VanguardCfg->BanIPs.empty());
             EXPECT_EQ(w.Settings()->VanguardCfg->UnreadBanIPs,
                       std::vector<std::string>{"10.0.0.0/33"});
             // A newly made record brings its own defaults, even when the option that created it
             // had a bad value.
             EXPECT_EQ(w.Settings()->VanguardCfg->BanResponse, "Forbidden");
         }},
        // pattern, with the case rule in either order
        {"pattern then ci",
         {"-vanguard_ban_path", "/Admin*", "-vanguard_ban_path_ci", "1"},
         [](auto& w) {
             ASSERT_EQ(w.Settings()->VanguardCfg->BanPaths.size(), 1u);
             // With the case rule on, the stored text is lower-cased and the star is no longer
             // part of it. The next row gives the options the other way round, so the rule has to
             // reach patterns read before it as well as after.
             EXPECT_EQ(w.Settings()->VanguardCfg->BanPaths[0].sub, "/admin");
             EXPECT_TRUE(w.Settings()->VanguardCfg->BanPaths[0].match("/ADMIN/x"));
         }},
        {"ci then pattern",
         {"-vanguard_ban_path_ci", "1", "-vanguard_ban_path", "/Admin*"},
         [](auto& w) { EXPECT_TRUE(w.Settings()->VanguardCfg->BanPaths.at(0).match("/aDmIn")); }},
        {"pattern keeps case",
         {"-vanguard_ban_path", "/Admin*"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->VanguardCfg->BanPaths.at(0).match("/admin")); }},
        // method
        {"method",
         {"-vanguard_ban_method", "delete", "-vanguard_allow_method", "Get"},
         [](auto& w) {
             // Methods are stored in upper case whatever the spelling, so "delete" and "Get"
             // become DELETE and GET.
             EXPECT_EQ(w.Settings()->VanguardCfg->BanMethods, std::vector<std::string>{"DELETE"});
             EXPECT_EQ(w.Settings()->VanguardCfg->AllowMethods, std::vector<std::string>{"GET"});
         }},
        // durations of the firewall
        {"firewall durations",
         {"-vanguard_ban_ttl", "60000", "-vanguard_ban_path_ttl", "60", "-vanguard_log_summary",
          "60"},
         [](auto& w) {
             // The units differ: -vanguard_ban_ttl counts milliseconds, so 60000 is one minute,
             // while the other two count seconds, so 60 is one minute.
             EXPECT_EQ(w.Settings()->VanguardCfg->BanTTL, 1min);
             EXPECT_EQ(w.Settings()->VanguardCfg->BanPathTTL, 1min);
             EXPECT_EQ(w.Settings()->VanguardCfg->LogSummary, 1min);
         }},
        {"firewall duration 0 makes nothing",
         {"-vanguard_ban_ttl", "0"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->VanguardCfg); }},
        {"firewall text",
         {"-vanguard_ban_response", "Go away"},
         [](auto& w) { EXPECT_EQ(w.Settings()->VanguardCfg->BanResponse, "Go away"); }},
        // statsd and crash hook records
        {"statsd prefix alone",
         {"-statsd_prefix", "app"},
         [](auto& w) {
             // One accepted option is enough to make the record, and the rest takes defaults: an
             // interval of 1 and an empty host. An interval of 0 is not accepted and makes no
             // record.
             ASSERT_TRUE(w.Settings()->StatsdCfg);
             EXPECT_EQ(w.Settings()->StatsdCfg->Prefix, "app");
             EXPECT_EQ(w.Settings()->StatsdCfg->Interval, 1);
             EXPECT_EQ(w.Settings()->StatsdCfg->Host, "");
         }},
        {"statsd interval 0",
         {"-statsd_interval", "0"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->StatsdCfg); }},
        {"statsd interval",
         {"-statsd_host", "127.0.0.1:8125", "-statsd_interval", "5"},
         [](auto& w) {
             EXPECT_EQ(w.Settings()->StatsdCfg->Host, "127.0.0.1:8125");
             EXPECT_EQ(w.Settings()->StatsdCfg->Interval, 5);
         }},
        {"crash hook secret alone",
         {"-crash_hook_secret", "s3"},
         [](auto& w) {
             // The secret alone makes the record, with the URL still empty. The debounce next to
             // it takes any integer, even -1, while a log line count of 0 is dropped.
             ASSERT_TRUE(w.Settings()->CrashHookCfg);
             EXPECT_EQ(w.Settings()->CrashHookCfg->Secret, "s3");
             EXPECT_EQ(w.Settings()->CrashHookCfg->URL, "");
         }},
        {"crash hook debounce is a plain int",
         {"-crash_hook_debounce", "-1"},
         [](auto& w) { EXPECT_EQ(w.Settings()->CrashHookCfg->Debounce, -1); }},
        {"crash hook bad values make nothing",
         {"-crash_hook_debounce", "x", "-crash_hook_log_lines", "0"},
         [](auto& w) { EXPECT_FALSE(w.Settings()->CrashHookCfg); }},
        // kill mode
        {"kill mode tree",
         {"-kill_mode", "TREE"},
         [](auto& w) { EXPECT_EQ(w.Settings()->KillMode, "group"); }},
        {"kill mode single",
         {"-kill_mode", "single"},
         [](auto& w) { EXPECT_EQ(w.Settings()->KillMode, "process"); }},
        {"kill mode other",
         {"-kill_mode", "other"},
         [](auto& w) { EXPECT_EQ(w.Settings()->KillMode, ""); }},
        // switches
        {"on",
         {"--restart", "--tls", "--strip_ansi"},
         [](auto& w) {
             EXPECT_TRUE(w.Settings()->RestartOnEnd);
             EXPECT_TRUE(w.Settings()->TLS);
             EXPECT_TRUE(w.Settings()->StripAnsi);
         }},
        {"off after on",
         {"--restart", "--no_restart", "--no_trust_proxy", "--no_micro_dedupe_log"},
         [](auto& w) {
             // The later switch of a pair wins. TrustProxy and MicroDedupeLog are on by default,
             // so only their --no_ switches can explain the false values.
             EXPECT_FALSE(w.Settings()->RestartOnEnd);
             EXPECT_FALSE(w.Settings()->TrustProxy);
             EXPECT_FALSE(w.Settings()->MicroDedupeLog);
         }},
        // empty values and the two options that always take the next word
        {"value missing at the end",
         {"-log"},
         [](auto& w) { EXPECT_EQ(w.Settings()->LogFile, "/srv/site/app.log"); }},
        {"blank value is no value",
         {"-instances", "  ", "--restart"},
         [](auto& w) {
             // The blank word is used up as the value of -instances and changes nothing. Reading
             // then goes on at --restart, which still counts.
             EXPECT_EQ(w.Settings()->Instances, 1);
             EXPECT_TRUE(w.Settings()->RestartOnEnd);
         }},
        {"-args last",
         {"-args"},
         [](auto& w) { EXPECT_EQ(w.Settings()->Args, std::vector<std::string>{""}); }},
        {"-args passes a flag",
         {"-args", "--verbose", "-args", " x "},
         [](auto& w) {
             // -args takes the next word even if it starts with a dash, since it is meant for the
             // program. It trims the word, so " x " becomes "x".
             EXPECT_EQ(w.Settings()->Args, (std::vector<std::string>{"--verbose", "x"}));
         }},
        {"-args takes a blank word",
         {"-args", "", "--restart"},
         [](auto& w) {
             // An empty word is a real argument here and is stored as such, where other options
             // would treat it as no value.
             EXPECT_EQ(w.Settings()->Args, std::vector<std::string>{""});
             EXPECT_TRUE(w.Settings()->RestartOnEnd);
         }},
        {"-session_wait takes the next word",
         {"-session_wait", "--restart"},
         [](auto& w) {
             // "--restart" is consumed as the value and is not a number, so the wait stays 0 and
             // the switch is never seen.
             EXPECT_EQ(w.Settings()->SessionWait, 0);
             EXPECT_FALSE(w.Settings()->RestartOnEnd);
         }},
        {"-session_wait",
         {"-session_wait", "1500"},
         [](auto& w) { EXPECT_EQ(w.Settings()->SessionWait, 1500); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first word is the executable, and without -name it also becomes the worker's name
        // and prefix. The options of the row follow it.
        std::vector<std::string> words{"app"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        build(words);
        // The snapshot keeps the worker alive after clearRegistry below. It is declared before the
        // lock, so the mutex is released before the worker can be destroyed.
        const auto all = RegistrySnapshot();
        ASSERT_EQ(all.size(), 1u);
        const auto& w = all.front();
        std::lock_guard lk(w->workerMutex);
        c.check(*w);
        // The next row starts "app" again, and a worker of that name that is not stopped would
        // turn it away with a warning.
        clearRegistry();
    }
}

// Every run option is known to the constructor: none is reported as unknown.
// On the command line -env and -depends_on keep their separators: one option may carry
// several items.
TEST_F(StartWorkerTest, ListOptionsOnTheCommandLineSplitAtTheirSeparators) {
    Command c({"app", "-env", "A=1; B=2;", "-env", "C=3"});
    StartWorker(c.cli);
    auto w = FindByName("app");
    ASSERT_TRUE(w) << c.all();
    {
        std::lock_guard lk(w->workerMutex);
        // Pieces are trimmed and the empty one after the last ";" is dropped. The second -env then
        // adds to the list: "A=1; B=2;" gives two items and "C=3" the third.
        EXPECT_EQ(w->Settings()->Env, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    }
    Command deps({"app", "-name", "deps", "-depends_on", "x", "-depends_on", "db, cache,"});
    StartWorker(deps.cli);
    auto d = FindByName("deps");
    ASSERT_TRUE(d) << deps.all();
    std::lock_guard dl(d->workerMutex);
    // The later -depends_on replaces the earlier one, so "x" is gone. "db, cache," gives two
    // names, since the piece after the last comma is empty.
    EXPECT_EQ(d->Settings()->DependsOn, (std::vector<std::string>{"db", "cache"}));
}

// Walks runFlagNames, so an option added there but not handled by StartWorker fails here. The
// configuration road is used because there an unhandled word is reported as "Unknown flag" and the
// start goes on.
TEST_F(StartWorkerTest, EveryRunOptionIsHandled) {
    for (const auto& opt : runFlagNames) {
        SCOPED_TRACE(opt);
        Command c({"app", opt, "1"}, "/etc/kiv/site.conf");
        StartWorker(c.cli);
        const std::string out = c.all();
        // A word with two dashes is a switch and takes no value, so the "1" after it is left over
        // and must be reported. An option with one dash takes the "1", and nothing may be
        // reported.
        if (opt.starts_with("--"))
            EXPECT_NE(out.find("Unknown flag ç11-1çR-"), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("Unknown flag"), std::string::npos) << out;
        // Without this the next option would meet a running "app" and get the state warning, so
        // its own words would not be tested.
        clearRegistry();
    }
}

// Words after the executable are arguments up to the first one that is an option. "c" comes after
// the options, so it does not become an argument.
TEST_F(StartWorkerTest, PositionalArgumentsEndAtTheFirstOption) {
    auto w = build({"app", " a", "b", "-name", "web", "--restart", "c"}, "web");
    ASSERT_TRUE(w);
    std::lock_guard lk(w->workerMutex);
    // The blank in " a" stays: positional words are taken as they are, while -args trims its
    // value.
    EXPECT_EQ(w->Settings()->Args, (std::vector<std::string>{" a", "b"}));
    EXPECT_TRUE(w->Settings()->RestartOnEnd);
}

// The configuration parser is expected to pass on only known options, so a leftover word is
// reported as a bug in KIV and does not stop the worker. The same word on the command line is
// refused.
TEST_F(StartWorkerTest, UnmatchedWordOnTheConfigurationRoadIsAProgressWarning) {
    Command c({"app", "-bogus", "1"}, "/etc/kiv/site.conf");
    StartWorker(c.cli);
    ASSERT_TRUE(FindByName("app"));
    ASSERT_GE(c.lines->size(), 2u);
    EXPECT_EQ((*c.lines)[0].text,
              "ç214-⚠çR- Unknown flag ç11--bogusçR- ignored ç244-(emitted by the config parser, "
              "unhandled here — this is an KIV bug)çR-\n");
    // The flag is set because the start goes on after this reply; the refusals tested further down
    // leave it unset.
    EXPECT_TRUE((*c.lines)[0].more);
    EXPECT_EQ(hookCalls.load(), 1);
}

// ---- defaults ----

TEST_F(StartWorkerTest, DefaultsOfANewWorker) {
    // No ConfFile, so this also shows that a plain command passes the checks of the command-line
    // road.
    Command c({"app"});
    std::string hookState;
    onHook = [&](const WorkerPtr& w) {
        // The hook runs with no lock held and the counters already set.
        ASSERT_TRUE(w->workerMutex.try_lock());
        w->workerMutex.unlock();
        ASSERT_TRUE(registryMutex.try_lock());
        registryMutex.unlock();
        // Copied out inside the hook, so the value proves that the child count was set before the
        // hook ran and not only by the time StartWorker returned. It is 1 because Instances
        // defaults to 1.
        hookState = std::to_string(w->GetInfo().TotalChildren);
    };
    StartWorker(c.cli);
    // A start that succeeds writes nothing at all.
    EXPECT_EQ(c.all(), "");
    EXPECT_EQ(hookState, "1");
    auto w = FindByName("app");
    ASSERT_TRUE(w);
    std::lock_guard lk(w->workerMutex);
    EXPECT_EQ(w->ID.size(), 20u);
    EXPECT_EQ(w->Settings()->Exec, "app");
    EXPECT_EQ(w->Settings()->Prefix, "app");
    EXPECT_EQ(w->Settings()->Path, "/srv/site");
    EXPECT_EQ(w->Settings()->User, "alice");
    EXPECT_EQ(w->Settings()->ConfFile, "");
    // "new" marks a freshly made worker; one that is reused after a stop gets "init".
    EXPECT_EQ(w->Status, "new");
    EXPECT_EQ(hookCLI, c.cli);
    EXPECT_EQ(w->Settings()->LogFile, "/srv/site/app.log");
    // Without its own option the error log goes to the same file as the normal log.
    EXPECT_EQ(w->Settings()->ErrorLogFile, "/srv/site/app.log");
    EXPECT_EQ(w->Settings()->Instances, 1);
    EXPECT_EQ(w->Settings()->DontRestartBefore, 1000);
    EXPECT_EQ(w->Settings()->LogTimeFormat, "ç214-%Y-%m-%d %Tç59-.%FçR-");
    EXPECT_EQ(w->Settings()->ForceKillAfter, 2000);
    EXPECT_EQ(w->Settings()->RestartDelay, 250);
    EXPECT_EQ(w->Settings()->ErrorRestartDelay, 500);
    EXPECT_EQ(w->Settings()->RollingDelay, 1000);
    EXPECT_EQ(w->Settings()->MicroDedupe, 3);
    EXPECT_TRUE(w->Settings()->MicroDedupeLog);
    EXPECT_TRUE(w->Settings()->TrustProxy);
    EXPECT_EQ(w->Settings()->KillMode, "");
    // Joined with ||, so a single switch that is on by default makes the check fail.
    EXPECT_FALSE(w->Settings()->RestartOnEnd || w->Settings()->RestartOnError ||
                 w->Settings()->TLS || w->Settings()->Rolling || w->Settings()->StripAnsi);
    EXPECT_EQ(w->Settings()->MaxRestarts + w->Settings()->MaxErrorRestarts +
                  w->Settings()->DependsTimeout + w->Settings()->DrainTimeout,
              0);
    EXPECT_EQ(w->Settings()->LogMaxSize + w->Settings()->LogMaxFiles + w->Settings()->MaxConns +
                  w->Settings()->MemoryLimit,
              0);
    EXPECT_TRUE(w->Settings()->Args.empty() && w->Settings()->Env.empty() &&
                w->Settings()->ServerURLs.empty());
    EXPECT_FALSE(w->Settings()->VanguardCfg || w->Settings()->StatsdCfg ||
                 w->Settings()->CrashHookCfg);
    EXPECT_FALSE(w->Stopping);
}

// Covers the case without a working path, where no /srv/site/app.log can be formed and the log
// falls back to ProcessLogFile. The error log named by an option is not touched by that fallback.
TEST_F(StartWorkerTest, LogFileDefaults) {
    const std::string saved = global::ProcessLogFile;
    global::ProcessLogFile = "/tmp/kiv-test-process.log";
    Command noPath({"app", "-err_log", "/l/err.log"}, "/etc/kiv/site.conf");
    noPath.cli->Path = "";
    StartWorker(noPath.cli);
    // Put back straight after the start and before the first ASSERT, which could leave the test
    // early and hand the changed global to later tests.
    global::ProcessLogFile = saved;
    auto w = FindByName("app");
    ASSERT_TRUE(w);
    std::lock_guard lk(w->workerMutex);
    EXPECT_EQ(w->Settings()->LogFile, "/tmp/kiv-test-process.log");
    EXPECT_EQ(w->Settings()->ErrorLogFile, "/l/err.log");
    EXPECT_EQ(w->Settings()->ConfFile, "/etc/kiv/site.conf");
}

// ---- re-use of a stopped worker ----

TEST_F(StartWorkerTest, StoppedWorkerIsReinitialised) {
    // Gives a value to something from every group whose fate is checked below: lists that are
    // cleared, records that are dropped or kept, and plain values that survive.
    auto first = build({"app",
                        "a",
                        "-name",
                        "web",
                        "-env",
                        "A=1",
                        "-server",
                        "http://:1",
                        "-log",
                        "/l/web.log",
                        "-statsd_host",
                        "h:1",
                        "-vanguard_ban_ip",
                        "10.0.0.1",
                        "-restart_on_exit_codes",
                        "1",
                        "-depends_on",
                        "db",
                        "-instances",
                        "3",
                        "-trusted_proxies",
                        "10.0.0.0/8"},
                       "web");
    ASSERT_TRUE(first);
    std::string id;
    {
        std::lock_guard lk(first->workerMutex);
        // Only a stopped worker may be set up again, and the fake hook never runs or ends one, so
        // the test sets the state by hand.
        first->Status = "stopped";
        id = first->ID;
    }
    {
        std::lock_guard lk(first->infoMutex);
        // Info has its own lock, apart from workerMutex. The 5 is there so that the reset to 0
        // below can be seen.
        first->Info.Errors = 5;
    }
    // Differs from the first start in executable, file and path to show which of them are ignored.
    // "x" is a bad count, and only -env brings a new good value.
    Command again({"other", "-name", "web", "-instances", "x", "-env", "B=2"}, "/etc/kiv/b.conf");
    again.cli->Path = "/elsewhere";
    StartWorker(again.cli);

    EXPECT_EQ(registered(), 1u);
    auto w = FindByName("web");
    // Compares the pointers: the registered object itself is reused, so anyone already holding it
    // sees the new settings.
    ASSERT_EQ(w, first);
    {
        std::lock_guard lk(w->workerMutex);
        EXPECT_EQ(w->ID, id);
        EXPECT_EQ(w->Status, "init");
        // The name alone selects the worker. Executable, path and configuration file stay those of
        // the first start, whatever the new command says.
        EXPECT_EQ(w->Settings()->Exec, "app");
        EXPECT_EQ(w->Settings()->Path, "/srv/site");
        EXPECT_EQ(w->Settings()->ConfFile, "/etc/kiv/site.conf");
        EXPECT_EQ(w->Settings()->LogFile, "/l/web.log");
        EXPECT_EQ(w->Settings()->Instances, 3); // a bad value keeps the earlier one
        // List options start empty again; otherwise Env would hold both A=1 and B=2. The firewall
        // record is dropped too, while the statsd record and the trusted proxies are kept.
        EXPECT_TRUE(w->Settings()->Args.empty());
        EXPECT_EQ(w->Settings()->Env, std::vector<std::string>{"B=2"});
        EXPECT_TRUE(w->Settings()->ServerURLs.empty() &&
                    w->Settings()->RestartOnExitCodes.empty() && w->Settings()->DependsOn.empty());
        EXPECT_FALSE(w->Settings()->VanguardCfg);
        ASSERT_TRUE(w->Settings()->StatsdCfg);
        EXPECT_EQ(w->Settings()->TrustedProxies, std::vector<std::string>{"10.0.0.0/8"});
        EXPECT_EQ(hookCLI, again.cli);
    }
    const auto info = w->GetInfo();
    EXPECT_EQ(info.Errors, 0);
    // Counted anew from the three instances that were kept, not added to the earlier total.
    EXPECT_EQ(info.TotalChildren, 3);
    EXPECT_EQ(hookCalls.load(), 2);
}

// A stopped worker of another user that appears under the name between the caller's checks
// and the constructor's lookup is never taken over by a caller who is not root.
TEST_F(StartWorkerTest, OrdinaryCallerNeverReinitialisesAnotherUsersWorker) {
    Command mine({"/bin/true", "-name", "web", "-user", "root"});
    // Root has to be set by hand, as a Command is alice's by default. The worker thus belongs to
    // root and is out of her reach.
    mine.cli->Root = true;
    mine.cli->User = "root";
    StartWorker(mine.cli);
    auto w = FindByName("web");
    ASSERT_TRUE(w);
    {
        std::lock_guard lk(w->workerMutex);
        // Stopped, so the state alone would allow reuse and only the owner can be the reason for
        // the refusal.
        w->Status = "stopped";
    }
    Command hers({"/home/alice/evil", "-name", "web", "-env", "LD_PRELOAD=/home/alice/x.so"});
    StartWorker(hers.cli);
    EXPECT_EQ(hers.all(), "ç196-✗çR- Worker ç6-webçR- belongs to ç11-rootçR- — refusing to "
                          "re-initialise it\n");
    std::string id;
    {
        std::lock_guard lk(w->workerMutex);
        // The refusal must come before the first change: executable, environment and state are all
        // as root left them.
        EXPECT_EQ(w->Settings()->Exec, "/bin/true");
        EXPECT_TRUE(w->Settings()->Env.empty());
        EXPECT_EQ(w->Status, "stopped");
        id = w->ID;
    }
    // Still the one call for root's own start; the refused command never reached the hook.
    EXPECT_EQ(hookCalls.load(), 1);

    // Nor can a new worker take another's id as its name.
    Command alias({"/bin/true", "-name", id});
    StartWorker(alias.cli);
    EXPECT_EQ(alias.all(), "ç196-✗çR- ç6-" + id +
                               "çR- is the id of another worker — pick a "
                               "different name\n");
    EXPECT_EQ(registered(), 1u);
}

// A worker in any state but "stopped" is not set up again. "closing" is the delicate case, because
// a stop is under way and relies on the Stopping mark.
TEST_F(StartWorkerTest, WorkerThatIsNotStoppedIsLeftAlone) {
    Command first({"app", "a"});
    StartWorker(first.cli);
    auto w = FindByName("app");
    ASSERT_TRUE(w);
    {
        std::lock_guard lk(w->workerMutex);
        w->Status = "closing";
        w->Stopping = true;
    }
    Command second({"app", "b", "--restart"}, "/etc/kiv/site.conf");
    StartWorker(second.cli);
    EXPECT_EQ(second.all(), "ç11-Warning:çR- worker is in ç11-closingçR- state\n");
    // The single warning is also the last reply, so the flag is not set even on the configuration
    // road.
    EXPECT_FALSE((*second.lines)[0].more);
    std::lock_guard lk(w->workerMutex);
    EXPECT_EQ(w->Settings()->Args, std::vector<std::string>{"a"});
    EXPECT_FALSE(w->Settings()->RestartOnEnd);
    // The stop in progress keeps its mark; the refused command was handed nothing.
    EXPECT_TRUE(w->Stopping);
    EXPECT_EQ(hookCLI, first.cli);
    EXPECT_EQ(hookCalls.load(), 1);
}

// ---- refusals before anything is created ----

TEST_F(StartWorkerTest, RefusalsCreateNothing) {
    // The file name picks the road, and expectStart holds only the beginning of the reply, since
    // some refusals carry on with further text.
    struct Case {
        std::vector<std::string> words;
        std::string confFile;
        std::string expectStart;
    };
    // Both roads check the name, whether it comes from -name or from the executable, as with
    // "app#1". In the last row the blank -name counts as no value, so the name comes from the
    // empty executable and is empty too.
    const Case cases[] = {
        {{}, "", "ç1-Error:çR- parameters are missing\n"},
        {{}, "/etc/kiv/site.conf", "ç1-Error:çR- parameters are missing\n"},
        {{"app", "-x", "1", "a"}, "", "ç196-✗çR- Unknown flag ç11--xçR- for ç11-kiv runçR-\n"},
        {{"app", "-nmae", "web"},
         "",
         "ç196-✗çR- Unknown flag ç11--nmaeçR- for ç11-kiv runçR-\n  ç51-→çR- Did you mean "
         "ç11--nameçR-?\n"},
        {{"app", "-name", "a#b"}, "", "ç196-✗çR- worker name \"a#b\" contains \"#\""},
        {{"app#1"}, "/etc/kiv/site.conf", "ç196-✗çR- worker name \"app#1\""},
        {{"app", "-name", "bad\nname"},
         "/etc/kiv/site.conf",
         "ç196-✗çR- worker name \"bad\\nname\" contains a control character"},
        {{"", "-name", "   "}, "/etc/kiv/site.conf", "ç196-✗çR- worker name is empty\n"},
    };
    for (const auto& c : cases) {
        Command cmd(c.words, c.confFile);
        StartWorker(cmd.cli);
        const std::string out = cmd.all();
        EXPECT_EQ(out.substr(0, c.expectStart.size()), c.expectStart) << out;
        // A refusal is exactly one reply with the flag unset, so the caller knows that nothing
        // more will come.
        ASSERT_EQ(cmd.lines->size(), 1u);
        EXPECT_FALSE((*cmd.lines)[0].more);
        EXPECT_EQ(registered(), 0u) << out;
    }
    EXPECT_EQ(hookCalls.load(), 0);
}

// Readers that keep what they last read (the dashboard's rows) look again only when the
// version moves; an edit that changed nothing keeps the version and the settings themselves.
TEST(SettingsEdit, OnlyAChangeMakesANewVersion) {
    auto w = std::make_shared<Worker>();
    // The handle from Edit() lives only to the end of its statement, and the next line already
    // sees the outcome. Holding one longer would put off the moment at which the change can be
    // relied on.
    w->Edit()->Name = "site";
    const auto before = w->Settings();
    const uint64_t version = w->SettingsVersion();
    w->Edit()->Name = "site";
    // The same settings object as before, not just an equal one, so a reader may compare pointers
    // to see that nothing changed.
    EXPECT_EQ(w->Settings(), before);
    EXPECT_EQ(w->SettingsVersion(), version);
    w->Edit()->Instances = before->Instances + 1;
    EXPECT_EQ(w->SettingsVersion(), version + 1);
    // before still shows the old count after the edit. A change makes a new settings object and
    // leaves the one that readers hold as it was.
    EXPECT_EQ(w->Settings()->Instances, before->Instances + 1);
    EXPECT_EQ(w->Settings()->Name, "site");
}

TEST(ValidateWorkerName, Table) {
    // Refused are empty names, "#", a leading dash that would read as an option, and control
    // characters or line separators, also as UTF-8 bytes such as c2 85. A colour code is "ç", then
    // numbers or R, then "-": "çR-" is refused, while "çR", "ç12" and "ç-" are incomplete and
    // pass.
    const std::pair<std::string, bool> cases[] = {
        {"web", true},        {"my-app", true},
        {"a.b_c", true},      {"/usr/bin/app", true},
        {"x-", true},         {"a b", true},
        {"ünï", true},        {"", false},
        {"a\nb", false},      {"a\r", false},
        {"\tx", false},       {"a\x7f", false},
        {"a\xc2\x85", false}, {"a\xe2\x80\xa8", false},
        {"a#1", false},       {"#", false},
        {"-x", false},        {"--restart", false},
        {"façade", true},     {"ç-", true},
        {"ç12", true},        {"çR", true},
        {"aç196-b", false},   {"çR-", false},
        {"ç1,2,3-x", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(ValidateWorkerName(name).ok(), ok) << text::Quote(name);
}

TEST(ParseKillMode, Table) {
    // Blanks around the word and its case are ignored, and "tree", "pgroup" and "single" are other
    // spellings. An empty word is valid and means "group"; an unknown one gives an empty mode and
    // false.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"", "group", true},       {" Group ", "group", true},   {"tree", "group", true},
        {"PGROUP", "group", true}, {"process", "process", true}, {"Single", "process", true},
        {"other", "", false},      {"group process", "", false},
    };
    for (const auto& [in, mode, ok] : cases) {
        auto [m, good] = ParseKillMode(in);
        EXPECT_EQ(m, mode) << in;
        EXPECT_EQ(good, ok) << in;
    }
}

// ---- one name, one worker ----

TEST_F(StartWorkerTest, LookupUsesTheFinalTrimmedName) {
    auto w = build({"app", "-name", "web"}, "web");
    ASSERT_TRUE(w);
    // Needed for the second start to reuse the worker, which is how the test sees which name was
    // looked up.
    w->SetStatus("stopped");
    // The last "-name" decides, trimmed; an earlier one or the executable does not.
    Command again({"app", "-name", "first", "-name", " web "}, "/etc/kiv/site.conf");
    StartWorker(again.cli);
    EXPECT_EQ(registered(), 1u);
    // "init" shows that " web " was trimmed before the lookup and found the stopped worker. An
    // untrimmed name would have registered a second one.
    EXPECT_EQ(w->GetStatus(), "init");
    EXPECT_FALSE(FindByName("first"));
    EXPECT_FALSE(FindByName(" web "));
}

// The lookup and the registration have to be one step. If they were apart, two threads could both
// find no "web" and both register it.
TEST_F(StartWorkerTest, ConcurrentStartsOfOneNameRegisterItOnce) {
    constexpr int kStarts = 8;
    std::vector<Command> commands;
    for (int i = 0; i < kStarts; ++i)
        commands.emplace_back(std::vector<std::string>{"app" + std::to_string(i), "-name", "web"},
                              "/etc/kiv/site.conf");
    startAllAtOnce(commands);

    EXPECT_EQ(registered(), 1u);
    EXPECT_EQ(hookCalls.load(), 1);
    // The seven starts that lose find the winner still in state "new", since nothing here moves it
    // on, so all their warnings have the same text. Each match adds 1.
    int warnings = 0;
    for (const auto& c : commands)
        warnings += c.all() == "ç11-Warning:çR- worker is in ç11-newçR- state\n";
    EXPECT_EQ(warnings, kStarts - 1);
}

} // namespace
} // namespace kiv::workers

namespace kiv::workers {
namespace {

// ---- per-user limits ----

const std::string kWorkersFull =
    "ç196-✗çR- ç11-aliceçR- holds ç11-2çR- workers — the limit is ç11-2çR- per user "
    "(ç11-daemon:max_workers_per_userçR-)\n  ç51-→çR- Remove a worker first, or ask root to raise "
    "the limit\n";

// Alice may hold 2 workers and 4 instances; what root runs for her counts, what bob or root
// hold does not.
TEST_F(StartWorkerTest, OrdinaryUsersAreHeldToTheirLimits) {
    // The count of 4 is given as text with blanks around it and must still be read as a number.
    setDaemonConfig("daemon { max_workers_per_user 2; max_instances_per_user \" 4 \"; }");
    // The rows share one registry and build on each other, so their order matters. Alice has 1
    // instance after the first row; 4 more would make 5 and are refused, while 3 more make exactly
    // 4 and pass. After that she holds 2 workers, and a third is refused even when root starts it
    // for her.
    const struct {
        std::string caller;
        std::vector<std::string> words;
        std::string refusal; // empty: registered
    } cases[] = {
        {"alice", {"/bin/a", "-name", "a"}, ""},
        {"alice",
         {"/bin/b", "-name", "b", "-instances", "2", "-instances", "4"},
         "ç196-✗çR- This would give ç11-aliceçR- ç11-5çR- instances — the limit is ç11-4çR- per "
         "user (ç11-daemon:max_instances_per_userçR-)\n  ç51-→çR- Use fewer instances, or ask root "
         "to raise the limit\n"},
        {"alice", {"/bin/b", "-name", "b", "-instances", "3", "-instances", "x"}, ""},
        {"alice", {"/bin/c", "-name", "c"}, kWorkersFull},
        {"root", {"/bin/c", "-name", "c", "-user", "alice"}, kWorkersFull},
        {"bob", {"/bin/d", "-name", "d", "-instances", "4"}, ""},
        {"root", {"/bin/e", "-name", "e", "-instances", "9"}, ""},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        Command cmd(c.words);
        cmd.cli->User = c.caller;
        // The right comes from this flag and not from the user name, so the two are set together.
        cmd.cli->Root = c.caller == "root";
        StartWorker(cmd.cli);
        EXPECT_EQ(cmd.all(), c.refusal) << c.words[2];
        // An empty refusal means the worker was registered and adds 1; a refused row must leave
        // the count as it was.
        expected += c.refusal.empty();
        EXPECT_EQ(registered(), expected) << c.words[2];
    }
    EXPECT_EQ(hookCalls.load(), static_cast<int>(expected));
    auto b = FindByName("b");
    ASSERT_TRUE(b);
    std::lock_guard lk(b->workerMutex);
    // From "-instances 3 -instances x": the bad value kept the 3, and the limit was checked
    // against that same 3.
    EXPECT_EQ(b->Settings()->Instances, 3);
}

// Re-initialising her stopped worker adds no worker; only more instances are counted, so a
// limit lowered below what she holds still lets her run it again with fewer.
TEST_F(StartWorkerTest, ReinitialisingAStoppedWorkerCountsOnlyItsGrowth) {
    setDaemonConfig("daemon { max_workers_per_user 1; max_instances_per_user 3; }");
    Command first({"/bin/a", "-name", "a", "-instances", "2"});
    StartWorker(first.cli);
    auto w = FindByName("a");
    ASSERT_TRUE(w);
    // The fake hook never stops anything, so the worker is marked by hand before each new run that
    // is meant to reuse it.
    auto stop = [&] {
        std::lock_guard lk(w->workerMutex);
        w->Status = "stopped";
    };
    auto instances = [&] {
        std::lock_guard lk(w->workerMutex);
        return w->Settings()->Instances;
    };
    stop();
    // The new count replaces the old one: the total is 4 and not 2 + 4 = 6, as the reply shows. It
    // is over the limit of 3, so the worker keeps its 2 instances and stays stopped.
    Command more({"/bin/a", "-name", "a", "-instances", "4"});
    StartWorker(more.cli);
    EXPECT_TRUE(more.all().starts_with("ç196-✗çR- This would give ç11-aliceçR- ç11-4çR- "))
        << more.all();
    EXPECT_EQ(instances(), 2);
    EXPECT_EQ(w->GetStatus(), "stopped");
    EXPECT_EQ(hookCLI, first.cli);

    // From 2 to 3 is growth, but the total only reaches the limit of 3, which is allowed.
    Command same({"/bin/a", "-name", "a", "-instances", "3"});
    StartWorker(same.cli);
    EXPECT_EQ(same.all(), "");
    EXPECT_EQ(instances(), 3);

    // The limit is now below the 3 instances she already has. Going down to 2 is still above 1,
    // yet it passes because nothing grows.
    setDaemonConfig("daemon { max_workers_per_user 1; max_instances_per_user 1; }");
    stop();
    Command fewer({"/bin/a", "-name", "a", "-instances", "2"});
    StartWorker(fewer.cli);
    EXPECT_EQ(fewer.all(), "");
    EXPECT_EQ(instances(), 2);
    // The first start, the one with 3 and the one with 2; the refused one with 4 is not counted.
    EXPECT_EQ(hookCalls.load(), 3);
}

// Runs of one user at once, each under a new name: the count and the registration are one
// step, so exactly the limit's worth are registered.
TEST_F(StartWorkerTest, ConcurrentRunsOfOneUserStopAtHerLimit) {
    // Only the number of workers is limited here, so no refusal over instances can mix into the
    // count below.
    setDaemonConfig("daemon { max_workers_per_user 3; }");
    constexpr int kRuns = 16;
    std::vector<Command> commands;
    for (int i = 0; i < kRuns; ++i)
        commands.emplace_back(std::vector<std::string>{"/bin/a", "-name", "w" + std::to_string(i)});
    startAllAtOnce(commands);
    // If counting and registering were separate steps, several threads could each see 2 workers
    // and add one, and more than 3 would be registered.
    EXPECT_EQ(registered(), 3u);
    int refused = 0;
    for (const auto& c : commands)
        refused += c.all().find("(ç11-daemon:max_workers_per_userçR-)") != std::string::npos;
    // The other 13 runs must each name the worker limit in their reply, so none of them was
    // dropped in silence or refused for another reason.
    EXPECT_EQ(refused, kRuns - 3);
}

} // namespace
} // namespace kiv::workers
