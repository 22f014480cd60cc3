// PM2 conversion: the exact text for a fixture, the value conversions and their warnings,
// output that reads back (through the configuration reader and the light route) as workers
// holding the PM2 values, hostile values that add no statement, and the daemon command's
// replies and output file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/blocks.hpp"
#include "commands/convert.hpp"
#include "config_parser/config.hpp"
#include "support.hpp"
#include "workers/worker.hpp"

namespace cmd = kiv::commands;
namespace cp = kiv::config_parser;
namespace wk = kiv::workers;
using Items = std::vector<std::string>;

namespace {

std::string fixture(const std::string& name) {
    return kivtest::FixturesDir() + "/pm2/" + name;
}

// The owner stands in for the name of the file's owner. Apps that name no user are written with it
// and get a warning, so the default "deploy" shows up in every text converted here without a user.
cmd::ConvertResult convert(const std::string& json, const std::string& owner = "deploy") {
    return cmd::ConvertPM2(json, "/src/eco.json", owner);
}

// The text of a single app given as the members of its JSON object; an app that names no
// user is given one, so that only the cases about users show the warning for it.
std::string oneApp(const std::string& members, bool withUser = true) {
    // The search is for the quoted key anywhere in the members, so a "user" nested inside env
    // would count too, and the app would then go without the default.
    const bool named = members.find("\"user\"") != std::string::npos;
    // The prefix ends in a comma, so members must hold at least one field or the JSON would not
    // parse.
    const std::string user = withUser && !named ? R"("user": "u", )" : "";
    auto r = convert("[{" + user + members + "}]");
    EXPECT_EQ(r.error, "") << members;
    EXPECT_EQ(r.apps, 1) << members;
    return r.text;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The worker blocks of a converted text, as the daemon's reader sees them.
std::vector<cp::Config> workerBlocks(const std::string& text) {
    // The reader gets the whole text, header and warnings included, so a comment that breaks the
    // syntax fails here as well. A failed parse is recorded by EXPECT, because ASSERT cannot be
    // used in a function that returns a value, and the empty list keeps the caller from reading a
    // missing config.
    cp::VisitedFiles visited;
    auto c = cp::Parse(text, "/", visited);
    EXPECT_TRUE(c.ok()) << c.error() << "\n" << text;
    if (!c) return {};
    // Several worker blocks share one top-level entry, so the size is 1 for two workers as well as
    // for one. A statement that escaped from its block would add a second entry and fail here.
    EXPECT_EQ(c->size(), c->empty() ? 0u : 1u) << "only worker blocks at the top:\n" << text;
    const cp::Value* v = c->Find("worker");
    if (!v) return {};
    // A single worker is held as a block and several as a list of blocks; both come back as one
    // vector.
    if (const auto* b = v->block()) return {*b};
    return *v->blocks();
}

// Goes from a parsed block to the settings a worker holds, so the tests compare values after
// quoting and splitting have been undone, not the written text.
std::shared_ptr<wk::Worker> workerOf(const cp::Config& block) {
    auto w = std::make_shared<wk::Worker>();
    w->Edit()->Name = cmd::blockName(block);
    cmd::applyConfigToWorker(w, block);
    return w;
}

// Comparing the whole set catches a key too many as well as one missing, which is how a statement
// smuggled in through a value would show.
std::set<std::string> keysOf(const cp::Config& block) {
    std::set<std::string> keys;
    for (const auto& e : block)
        keys.insert(e.key);
    return keys;
}

// A CLI whose replies are collected.
struct Collect {
    // The reply function captures this and appends to out, so the object must stay where it was
    // built until run() returns. The tests build it and call run() in one expression.
    kiv::global::CLI cli;
    std::string out;
    Collect(std::vector<std::string> params, std::string dir = "/") {
        // The rank is set on the CLI itself, so these replies do not depend on the user running
        // the tests. How a caller who is not root is refused is tested over the socket.
        cli.Root = true;
        cli.Path = std::move(dir);
        cli.Params = std::move(params);
        cli.WriteFunc = [this](std::string_view t, bool) { out += t; };
    }
    std::string run() {
        cmd::Cli_Convert(cli);
        return out;
    }
};

const std::string kFail = "ç196-✗çR- ";

} // namespace

// Compares byte for byte, so blanks, warnings and the order of statements are all pinned. The path
// appears in the header and the owner in the app without a user, so changing either argument here
// means changing the golden file too.
TEST(ConvertPM2, FixtureGivesTheGoldenText) {
    const auto json = kivtest::ReadFile(fixture("ecosystem.json"));
    auto r = cmd::ConvertPM2(json, "/srv/ecosystem.json", "deploy");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.apps, 2);
    EXPECT_EQ(r.text, kivtest::ReadFile(fixture("ecosystem.conf.golden")));
}

TEST(ConvertPM2, FixtureReadsBackAsWorkersHoldingThePM2Values) {
    auto r = cmd::ConvertPM2(kivtest::ReadFile(fixture("ecosystem.json")), "/srv/ecosystem.json",
                             "deploy");
    auto blocks = workerBlocks(r.text);
    // Stops the test on a wrong count, since blocks[0] and blocks[1] are read below without a
    // check.
    ASSERT_EQ(blocks.size(), 2u);

    auto api = workerOf(blocks[0]);
    EXPECT_EQ(api->Settings()->Name, "api");
    EXPECT_EQ(api->Settings()->Exec, "node");
    // The order matters: node takes options only before the script, and what follows the script
    // goes to the app. Sorting or regrouping the items would change what runs.
    EXPECT_EQ(api->Settings()->Args,
              (Items{"--max-old-space-size=512", "server.js", "--port", "3000"}));
    EXPECT_EQ(api->Settings()->Path, "/srv/api");
    EXPECT_EQ(api->Settings()->Instances, 4);
    EXPECT_EQ(api->Settings()->User, "www-data");
    EXPECT_EQ(api->Settings()->EnvIndex, "INSTANCE_ID");
    // The items are compared in order of name, and "NAME=two words" must come back as one item
    // although it holds a blank.
    EXPECT_EQ(api->Settings()->Env, (Items{"NAME=two words", "NODE_ENV=production", "PORT=3000"}));
    EXPECT_EQ(api->Settings()->EnvFile, "/srv/api/.env");
    EXPECT_EQ(api->Settings()->LogFile, "/var/log/api.out.log");
    EXPECT_EQ(api->Settings()->ErrorLogFile, "/var/log/api.err.log");
    EXPECT_EQ(api->Settings()->LogTimeFormat, "%Y-%m-%d %H:%i:%S");
    EXPECT_TRUE(api->Settings()->RestartOnError);
    EXPECT_EQ(api->Settings()->RestartDelay, 2000);
    EXPECT_EQ(api->Settings()->MaxErrorRestarts, 10);
    EXPECT_EQ(api->Settings()->ErrorGracePeriod, 5000);
    EXPECT_EQ(api->Settings()->ForceKillAfter, 1600);
    // The watch settings are one string with the items joined by commas, unlike Args and Env,
    // which are lists.
    EXPECT_EQ(api->Settings()->Watch, "src,lib");
    EXPECT_EQ(api->Settings()->WatchIgnore, "node_modules,logs");
    EXPECT_EQ(api->Settings()->WatchDelay, 500);
    // The limit is held in bytes and counted in powers of 1024: 300 * 1,048,576 = 314,572,800.
    EXPECT_EQ(api->Settings()->MemoryLimit, 300 * 1024 * 1024);

    auto queue = workerOf(blocks[1]);
    EXPECT_EQ(queue->Settings()->Name, "worker queue");
    EXPECT_EQ(queue->Settings()->Exec, "bash");
    EXPECT_EQ(queue->Settings()->Args, (Items{"-e", "/usr/local/bin/queue.sh"}));
    EXPECT_EQ(queue->Settings()->User, "deploy") << "the file's owner, for an app naming none";
    // The converter writes restart_err as true or not at all, so false here comes from the missing
    // statement.
    EXPECT_FALSE(queue->Settings()->RestartOnError);
    EXPECT_EQ(queue->Settings()->LogFile, "/var/log/queue.log");
    // This is the pattern that "watch": true is turned into.
    EXPECT_EQ(queue->Settings()->Watch, "*.js");
}

TEST(ConvertPM2, FormsAndDecodingErrors) {
    // The apps may come as a bare list or under "apps" in any case. An object without that key, or
    // a plain null, is valid and holds no apps, while a null inside the list counts as an app: a,
    // b and null give 3. A null field counts as not set, but a field of the wrong type fails the
    // whole conversion.
    struct Case {
        std::string json;
        int apps;          // -1: an error
        std::string error; // its start
    } cases[] = {
        {R"({"apps": []})", 0, ""},
        {R"({"name": "x"})", 0, ""},
        {R"({"Apps": [{"name": "x"}]})", 1, ""},
        {"null", 0, ""},
        {" \n\t[ {\"name\": \"a\"}, {\"name\": \"b\"}, null ]", 3, ""},
        {R"({"apps": [{"name": 5}]})", -1, "invalid JSON: cannot read number name as a string"},
        {R"([{"autorestart": "no"}])", -1, "invalid JSON: cannot read string autorestart"},
        {R"([{"env": []}])", -1, "invalid JSON: cannot read array env as an object"},
        {R"([{"name": null, "env": null, "autorestart": null}])", 1, ""},
        {R"([1])", -1, "invalid JSON: cannot read number app"},
        {R"({"apps": {}})", -1, "invalid JSON: cannot read object apps as a list"},
        {R"("text")", -1, "invalid JSON: cannot read string ecosystem"},
        {R"([{"name": "a"}] x)", -1, "invalid JSON: "},
        {R"({"apps": [)", -1, "invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = convert(c.json);
        if (c.apps < 0) {
            // Only the start is compared, since some cases leave the detail after "invalid JSON: "
            // open.
            EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
            // A failed conversion gives no partial text and counts 0 apps; the -1 in the table is
            // just the mark for an error.
            EXPECT_EQ(r.text, "");
            EXPECT_EQ(r.apps, 0);
        } else {
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.apps, c.apps);
            // Each counted app must give a worker block, even the null one that sets nothing.
            EXPECT_EQ(workerBlocks(r.text).size(), static_cast<size_t>(c.apps));
        }
    }
    // Without apps the text is the header alone.
    EXPECT_EQ(convert("[]").text, "# Converted from PM2 ecosystem config via `kiv convert`.\n"
                                  "# Source: /src/eco.json\n"
                                  "# Review the WARN lines below — those are pm2 features that "
                                  "don't\n# map cleanly onto KIV. Then `kiv reload <thisfile>` to "
                                  "apply.\n\n");
}

// For instances, "max", "auto" in any case with blanks around it, and negative numbers become the
// CPU count with a warning. Fractions are cut, so 2.7 gives 2 without one. A word such as "many",
// or true, is dropped silently, but a number too large to use, such as 99999999999, is dropped
// with a warning.
TEST(ConvertPM2, ValueConversions) {
    const int cpus = [] {
        // Counts the CPUs this process may run on, not those installed: on a 16-CPU host where the
        // process is bound to 2, the expected value is 2. The converter has to count the same way
        // for the "max" cases to pass. If the call fails, 1 is expected.
        cpu_set_t set;
        CPU_ZERO(&set);
        return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }();
    const std::string n = std::to_string(cpus);
    // Among the env profiles, env_production wins over env_staging. With X=1 in env, 2 in
    // production and 3 in staging, X=2 is written, and the remaining profiles follow as comments
    // sorted by name. Staging is merged only when there is no production profile; an empty
    // production profile still counts, so X from staging is then not used. A profile that is not
    // an object, like env_test: 5, is skipped without a word.
    struct Case {
        // Durations in min_uptime end up in milliseconds: "2m" is 2 * 60 * 1000 = 120000.
        // "999999h" parses, but its 3,599,996,400,000 ms do not fit in 32 bits, so it is refused
        // with another warning than "1.5s", which does not parse at all. kill_timeout and
        // restart_delay take no units, so "5s" is refused there. Zero or negative values, such as
        // max_restarts 0 and min_uptime -5, are left out silently.
        std::string members;
        // The blanks in front of a needle matter. A warning often names the key it left out, so "
        // err_grace" with its indent matches only the statement, whereas a bare "instances"
        // forbids the statement and any mention of it.
        std::vector<std::string> present, absent;
    } cases[] = {
        {R"("instances": "max")",
         {"    instances       " + n + ";\n",
          "# WARN: instances 'max' resolved to " + n + " (CPU count on the converting host).\n"},
         {}},
        {R"("instances": " AUTO ")", {"# WARN: instances ' AUTO ' resolved to " + n}, {}},
        {R"("instances": -1)",
         {"    instances       " + n + ";\n",
          "# WARN: instances -1 in pm2 means 'one per CPU' — resolved to " + n +
              " on the converting host. Adjust if the target host has a different CPU count.\n"},
         {}},
        {R"("instances": "4")", {"    instances       4;\n"}, {"WARN"}},
        {R"("instances": 2.7)", {"    instances       2;\n"}, {"WARN"}},
        {R"("instances": "-3")", {"# WARN: instances -3 resolved to " + n + ".\n"}, {}},
        {R"("instances": "many")", {}, {"instances", "WARN"}},
        {R"("instances": "99999999999")",
         {"# WARN: instances '99999999999' is not a usable number — left out.\n"},
         {"    instances"}},
        {R"("env": {"BIG": 1e400, "LIST": [1e400], "OK": 1})",
         {"# WARN: env BIG holds a number that is not finite — left out.\n",
          "# WARN: env LIST holds a number that is not finite — left out.\n",
          "    env             OK=1;\n"},
         {}},
        {R"("instances": true)", {}, {"instances", "WARN"}},
        {R"("exec_mode": "cluster", "instances": 3)",
         {"# WARN: exec_mode 'cluster' has no KIV equivalent — using plain fork + 3 instances."},
         {}},
        {R"("exec_mode": "fork")", {}, {"WARN"}},
        {R"("autorestart": false)", {}, {"restart_err"}},
        {R"("autorestart": true)", {"    restart_err     true;\n"}, {}},
        {R"("name": "x")", {"    restart_err     true;\n", "    name            x;\n"}, {}},
        {R"("watch": true)", {"    watch           *.js;\n"}, {}},
        {R"("watch": false)", {}, {"watch"}},
        {R"("watch": "src/**/*.ts", "ignore_watch": "dist")",
         {"    watch           src/**/*.ts;\n", "    watch_ignore    dist;\n"},
         {}},
        {R"("max_memory_restart": " 300M ")", {"    memory_limit    300m;\n"}, {}},
        {R"("max_memory_restart": "2GB")", {"    memory_limit    2Gb;\n"}, {}},
        {R"("max_memory_restart": "512")", {"    memory_limit    512;\n"}, {}},
        {R"("log_date_format": "YYYY-MM-DD HH:mm:ss")",
         {"    log_time_format %Y-%m-%d %H:%i:%S;\n"},
         {"WARN"}},
        {R"("log_date_format": "dddd MMMM Do YY hh:mm A, ddd MMM SSS")",
         {"    log_time_format \"%W %M Do %y %I:%i %p, %a %b %F\";\n"},
         {"WARN"}},
        {R"("log_date_format": "YYYY ZZ a 100%")",
         {"    log_time_format %Y  %p 100%%;\n", "Z/ZZ tokens were left out", "'a' became %p"},
         {}},
        // The offset has no directive; the blank before it goes with it.
        {R"("log_date_format": "YYYY-MM-DD HH:mm:ss Z")",
         {"    log_time_format %Y-%m-%d %H:%i:%S;\n", "Z/ZZ tokens were left out"},
         {"cannot be written"}},
        {R"("log_date_format": "ZZ HH:mm")", {"    log_time_format %H:%i;\n"}, {}},
        {R"("log_date_format": "epoch")",
         {"    log_time_format epoch;\n",
          "# WARN: log_date_format 'epoch' has no translation into a KIV timestamp format — "
          "emitted verbatim, review it.\n"},
         {}},
        {R"("interpreter": "bash", "node_args": "--inspect", "script": "run.sh")",
         {"    exec            bash;\n", "    params          run.sh;\n",
          "# WARN: node_args is set but interpreter is bash — node_args dropped.\n"},
         {"--inspect"}},
        {R"("interpreter": "none", "script": " /usr/bin/tool ", "args": ["-v"])",
         {"    exec            /usr/bin/tool;\n", "    params          -v;\n"},
         {}},
        {R"("script": "app.js", "args": "--port 3000")",
         {"    exec            node;\n", "    params          app.js, --port, 3000;\n"},
         {}},
        {R"("env": {"NAME": "two words", "PORT": 3000})",
         {"    env             NAME=two words, PORT=3000;\n"},
         {"#"}},
        {R"("env": {"A": 1.5, "B": 1e-5, "C": 1234567.5, "D": null, "E": [1, "x", null, 1e6],)"
         R"( "F": {"b": false, "a": 2}, "G": 1e10})",
         {"    env             A=1.5, B=1e-05, C=1.2345675e+06, D=, E=[1 x <nil> 1e+06], "
          "F=map[a:2 b:false], G=10000000000;\n"},
         {}},
        {R"("env": {"X": "1"}, "env_production": {"X": "2"}, "env_staging": {"X": "3", "Y": "a,b"},)"
         R"( "env_dev": {"X": "4"}, "env_test": 5)",
         {"    env             X=2;\n"
          "    # ↑ env merged base + env_production (pm2 default profile)\n"
          "    # alternative env profile from pm2 (env_dev):\n"
          "    #   env             X=4;\n"
          "    # alternative env profile from pm2 (env_staging):\n"
          "    #   env             X=3, \"Y=a,b\";\n"},
         {"env_test"}},
        {R"("env_staging": {"X": "3"})",
         {"    env             X=3;\n"
          "    # ↑ env merged base + env_staging (pm2 default profile)\n"},
         {}},
        {R"("env": {}, "env_production": {}, "env_staging": {"X": "1"})", {}, {"env", "#"}},
        {R"("name": "my app")", {"    name            my app;\n"}, {}},
        {R"("Script": "app.js", "NAME": "n")",
         {"# WARN: pm2 field 'NAME' is unsupported by KIV — review.\n"
          "# WARN: pm2 field 'Script' is unsupported by KIV — review.\n",
          "    name            n;\n", "    params          app.js;\n"},
         {}},
        {R"("cwd": "/srv/my app", "user": "ann", "env_file": "/srv/my app/.env",)"
         R"( "out_file": "/l/o.log", "error_file": "/l/e.log")",
         {"    path            /srv/my app;\n", "    env_file        /srv/my app/.env;\n",
          "    log             /l/o.log;\n", "    err_log         /l/e.log;\n"},
         {}},
        {R"("cron_restart": "0 3 * * *", "merge_logs": true, "pmx": false, "env_file": "/e")",
         {"# WARN: cron_restart '0 3 * * *' — KIV has no scheduled restart; wire a systemd "
          "timer or external cron.\n"},
         {"merge_logs", "pmx"}},
        // min_uptime is a duration with pm2's units; what reads as none is said.
        {R"("min_uptime": "10s")", {"    err_grace       10000;\n"}, {"WARN"}},
        {R"("min_uptime": " 250ms ")", {"    err_grace       250;\n"}, {"WARN"}},
        {R"("min_uptime": "2m")", {"    err_grace       120000;\n"}, {"WARN"}},
        {R"("min_uptime": "1h")", {"    err_grace       3600000;\n"}, {"WARN"}},
        {R"("min_uptime": "5000")", {"    err_grace       5000;\n"}, {"WARN"}},
        {R"("min_uptime": 3000)", {"    err_grace       3000;\n"}, {"WARN"}},
        {R"("min_uptime": "1.5s")",
         {"# WARN: min_uptime '1.5s' cannot be read as a duration (milliseconds, or a number "
          "followed by ms, s, m or h) — err_grace left out.\n"},
         {"    err_grace"}},
        {R"("min_uptime": "10 sec")",
         {"# WARN: min_uptime '10 sec' cannot be read"},
         {"    err_grace"}},
        {R"("min_uptime": "999999h")",
         {"# WARN: min_uptime '999999h' is not a usable number — err_grace left out.\n"},
         {"    err_grace"}},
        {R"("kill_timeout": "5s", "restart_delay": true)",
         {"# WARN: kill_timeout '5s' cannot be read as a number — kill_timeout left out.\n",
          "# WARN: restart_delay true cannot be read as a number — restart_delay left out.\n"},
         {"    kill_timeout", "    restart_delay"}},
        {R"("restart_delay": "250", "max_restarts": 0, "min_uptime": -5, "kill_timeout": 2.9)",
         {"    restart_delay   250;\n", "    kill_timeout    2;\n"},
         {"max_err_restarts", "err_grace", "WARN"}},
    };
    // Env numbers show the formatting rules: the whole number 1e10 is written out as 10000000000,
    // but 1234567.5 becomes 1.2345675e+06 and 1e-5 becomes 1e-05. Inside a list even 1e6 turns
    // into 1e+06. Objects are flattened with their keys sorted, so {"b": false, "a": 2} gives
    // map[a:2 b:false]. An item holding a comma is quoted, as in "Y=a,b", because commas separate
    // the items.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const std::string text = oneApp(c.members);
        // Cuts off the header, which ends at the first empty line. It contains the word WARN and
        // "#" signs itself, so an absent "WARN" or "#" would otherwise fail in each case that asks
        // for it.
        const std::string block = text.substr(text.find("\n\n") + 2);
        for (const auto& p : c.present)
            EXPECT_TRUE(has(block, p)) << "missing: " << p << "\n" << block;
        for (const auto& a : c.absent)
            EXPECT_FALSE(has(block, a)) << "unexpected: " << a << "\n" << block;
        // Whatever the values are, the full text must still read back as exactly one worker.
        EXPECT_EQ(workerBlocks(text).size(), 1u);
    }
}

// pm2 runs an app that names no user as whoever started it, the file's owner as a rule; the
// daemon would refuse to run such a worker as root.
TEST(ConvertPM2, AnAppNamingNoUserRunsAsTheFilesOwner) {
    // Passing false keeps oneApp from adding its own user, which would hide the warning under
    // test.
    const std::string text = oneApp(R"("name": "a")", false);
    EXPECT_TRUE(has(text, "# WARN: no user set — written as deploy, the owner of /src/eco.json, "
                          "whom pm2 would have run it as; change it if the app should run as "
                          "someone else.\n"))
        << text;
    auto blocks = workerBlocks(text);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(workerOf(blocks[0])->Settings()->User, "deploy");

    const std::string named = oneApp(R"("user": "ann")", false);
    EXPECT_TRUE(has(named, "    user            ann;\n"));
    // The whole text is searched here, header included. That works because the header says "the
    // WARN lines" and so does not contain "# WARN".
    EXPECT_FALSE(has(named, "# WARN")) << named;

    // With no owner name there is nothing to fill in, so the converter writes no user statement
    // and asks for one instead of making one up.
    const std::string nameless = convert(R"([{"name": "a"}])", "").text;
    EXPECT_TRUE(has(nameless, "# WARN: no user set, and the owner of /src/eco.json has no name on "
                              "this host — add a `user` line before loading.\n"))
        << nameless;
    // The four blanks limit the search to a statement, since the warning itself contains the word
    // user.
    EXPECT_FALSE(has(nameless, "    user"));
}

TEST(ConvertPM2, AppsAreSeparatedByOneEmptyLineAndTheTextEndsWithTheBlock) {
    // The second app has no name and so gets no name line, but exec is written as node even though
    // neither app has a script. Keys are padded to 16 columns, which puts 12 blanks after "name".
    auto r = convert(R"([{"name": "a", "user": "u"}, {"user": "u"}])");
    EXPECT_TRUE(has(r.text, "    name            a;\n    exec            node;\n"
                            "    user            u;\n    restart_err     true;\n}\n\nworker {\n"
                            "    exec            node;\n    user            u;\n"
                            "    restart_err     true;\n}\n"));
    // Nothing follows the last block, not even an empty line; the empty line belongs between two
    // blocks.
    EXPECT_TRUE(r.text.ends_with("true;\n}\n"));
    // A key of 16 characters is followed by one blank.
    EXPECT_TRUE(has(oneApp(R"("max_restarts": 3)"), "    max_err_restarts 3;\n"));
}

// Values that no statement can carry unchanged are left out with a warning; numbers that are
// not finite or beyond 32 bits are no number; comments show control bytes as "?". None of it
// adds, ends or reshapes a statement.
TEST(ConvertPM2, HostileValuesAddNoStatement) {
    auto r = convert(kivtest::ReadFile(fixture("hostile.json")));
    ASSERT_EQ(r.error, "");
    auto blocks = workerBlocks(r.text);
    // Two blocks for the two apps: a "}" or "worker {" taken from a value would change the count
    // or break the parse.
    ASSERT_EQ(blocks.size(), 2u) << r.text;

    // What the language can carry comes back exactly, however it looks.
    const auto& carried = blocks[0];
    // The user key belongs here because the app sets one. The "user root" found in its name and
    // arguments must not replace it, which the check of User below confirms.
    EXPECT_EQ(keysOf(carried), (std::set<std::string>{"name", "exec", "params", "path", "user",
                                                      "env", "log", "restart_err", "watch"}))
        << r.text;
    auto w = workerOf(carried);
    EXPECT_EQ(w->Settings()->Name, "evil; user root");
    // Seven items must come back. "a,b" stays one although commas separate arguments, and the
    // quotes and the backslash return as they were.
    EXPECT_EQ(w->Settings()->Args,
              (Items{"app.js }", "x; user root", "y}", "z{", "'\"", "a,b", "back\\slash"}));
    EXPECT_EQ(w->Settings()->Path, "/srv/a;b}");
    EXPECT_EQ(w->Settings()->User, "a\"b'c");
    EXPECT_EQ(w->Settings()->LogFile, "/var/log/{x}.log");
    EXPECT_EQ(w->Settings()->Env, (Items{"OK=fine", "PLAIN=v}{", "QUOTED=say \"hi\" {x}"}));
    // These are two items, "ok" and "a;b", joined by a comma; the semicolon does not end the
    // statement.
    EXPECT_EQ(w->Settings()->Watch, "ok,a;b");

    // What it cannot carry is left out, each with its warning.
    const auto& refused = blocks[1];
    // There is no params, path, user, log or err_log here: a value that cannot be carried takes
    // its whole statement with it. For env and watch only the bad items go, so both keys remain.
    EXPECT_EQ(keysOf(refused),
              (std::set<std::string>{"name", "exec", "env", "restart_err", "watch"}))
        << r.text;
    w = workerOf(refused);
    // A ";" inside an env value is carried whole and adds no statement.
    EXPECT_EQ(w->Settings()->Env, (Items{"OK=fine", "PLAIN=v;user root"}));
    // Only the item with the control byte was dropped; the good one beside it is kept.
    EXPECT_EQ(w->Settings()->Watch, "ok");
    // The argument "fine" could have been written, yet it goes too. Arguments depend on their
    // position, so dropping just one would change the meaning of the rest.
    EXPECT_TRUE(w->Settings()->Args.empty()) << "an argument list is written whole or not at all";
    // A warning names the pm2 field with its value and then the KIV statement left out, and the
    // two can differ: max_restarts leads to max_err_restarts. The value 4294967296 is 2 to the
    // power of 32, just past what 32 bits hold. Several entries give only the start of the
    // warning.
    for (const char* warn : {
             "# WARN: pm2 field 'weird?key; user root' is unsupported by KIV — review.\n",
             "# WARN: cron_restart '*/5?}?worker {' — KIV has no scheduled restart",
             "# WARN: params 'fine, new?line' cannot be written so that it reads back unchanged",
             "# WARN: path '/srv/$HOME/app' cannot be written",
             "# WARN: user 'a\"b'c`d' cannot be written",
             "# WARN: log ' /var/log/padded ' cannot be written",
             "# WARN: err_log '/var/log/ends\\' cannot be written",
             "# WARN: env key 'A;user root' is not a plain name (letters, digits, _) — left out.\n",
             "# WARN: env item 'LINE=a?b' cannot be written",
             "# WARN: watch item 'bad?' cannot be written",
             "# WARN: log_time_format '%Y?}' cannot be written",
             "# WARN: restart_delay +Inf is not a usable number — restart_delay left out.\n",
             "# WARN: max_restarts 4294967296 is not a usable number — max_err_restarts left "
             "out.\n",
             "# WARN: min_uptime '99999999999' is not a usable number — err_grace left out.\n",
             "# WARN: kill_timeout -100000000000000000000 is not a usable number — kill_timeout "
             "left out.\n",
             "# WARN: instances 10000000000 is not a usable number — left out.\n",
         })
        EXPECT_TRUE(has(r.text, warn)) << warn << "\n" << r.text;
    // "12abc" is refused as a whole and not read as 12.
    EXPECT_FALSE(has(r.text, "    watch_delay")) << "a string that holds no number is no number";
    EXPECT_TRUE(has(r.text, "# WARN: watch_delay '12abc' cannot be read as a number — watch_delay "
                            "left out.\n"));
    // Every comment is one line: no control byte survives in the text.
    for (char c : r.text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
}

TEST(ConvertPM2, ParamsReadBackItemByItem) {
    const std::string text =
        kivtest::ReadFile(fixture("apps-array.txt")); // args "a b" and "c,d", interpreter none
    // The blank in "a b" and the comma in "c,d" are the two characters that could split an
    // argument, so a missing quote would give three or four items instead of two.
    auto blocks = workerBlocks(convert(text).text);
    ASSERT_EQ(blocks.size(), 1u);
    auto w = workerOf(blocks[0]);
    EXPECT_EQ(w->Settings()->Exec, "/usr/bin/tool");
    EXPECT_EQ(w->Settings()->Args, (Items{"a b", "c,d"}));
}

// ---- the daemon's command ----

TEST(CliConvert, UsageAndParameterReplies) {
    EXPECT_EQ(Collect({}).run(),
              kFail + "PM2 config path is missing\n  ç51-→çR- Usage: ç11-kiv convert "
                      "<pm2-config> [output]çR-\n  ç51-→çR- Supports JSON and JavaScript (.js / "
                      ".cjs) ecosystem files. Writes to stdout when no output path is given.\n");
    // The path is required because the JSON arrives without a file: the header and the warnings
    // about users name it.
    EXPECT_EQ(Collect({"--inline-json", "[]"}).run(),
              kFail + "convert --inline-json needs the JSON and the original path\n");
    // Thirteen is the length of "invalid JSON:", so the parser's own words after it are not
    // pinned.
    EXPECT_EQ(Collect({"--inline-json", "[", "eco.json"}).run().substr(0, kFail.size() + 13),
              kFail + "invalid JSON:");
    EXPECT_EQ(Collect({"--inline-json", "[]", "eco.json"}, "/srv/app").run(),
              "ç214-⚠çR- No apps found in ç6-/srv/app/eco.jsonçR-\n");
    // From /srv/app, "../x/./eco.json" goes up to /srv and becomes /srv/x/eco.json. The expected
    // text is built without an owner name, so it holds the warning that asks for a user line.
    const std::string text =
        Collect({"--inline-json", R"([{"name":"a"}])", "../x/./eco.json"}, "/srv/app").run();
    EXPECT_EQ(text, cmd::ConvertPM2(R"([{"name":"a"}])", "/srv/x/eco.json", "").text)
        << "relative paths are taken from the caller's directory and cleaned";
    EXPECT_TRUE(has(text, "    name            a;\n"));
}

TEST(CliConvert, ReadsFilesByExtensionAndContent) {
    kivtest::TempDir dir;
    // The upper-case extension checks that its case does not matter.
    const std::string js = dir.Write("eco.config.JS", "module.exports = {apps: []}");
    // The extension says nothing here, and a comment stands before module.exports, so JavaScript
    // has to be recognised from the content further down.
    const std::string looks = dir.Write("eco.conf", "// apps\nmodule.exports = {}");
    const std::string unknown = dir.Write("eco.yaml", "apps:\n  - name: a\n");
    // JSON under an extension that is not .json: the content decides, and the file is converted.
    const std::string txt = dir.Write("apps.txt", kivtest::ReadFile(fixture("apps-array.txt")));
    const std::string advice =
        ": the kiv CLI evaluates it with node on your side and sends the result — run `kiv "
        "convert` from a shell where node is installed, or export the config to JSON first\n";
    EXPECT_EQ(Collect({js}).run(), kFail + js + " is JavaScript" + advice);
    // A relative name is looked up in the caller's directory, and the reply shows the full path.
    EXPECT_EQ(Collect({"eco.conf"}, dir.path()).run(),
              kFail + looks + " looks like JavaScript" + advice);
    EXPECT_EQ(Collect({unknown}).run(), kFail + "could not detect format of " + unknown +
                                            " (expected .json or .js / .cjs)\n");
    EXPECT_EQ(Collect({dir / "none.json"}).run(), kFail + "could not read " + dir / "none.json" +
                                                      ": open " + dir / "none.json" +
                                                      ": No such file or directory\n");
    EXPECT_TRUE(has(Collect({txt}).run(), "    exec            /usr/bin/tool;\n"));
    EXPECT_EQ(Collect({fixture("no-apps.json")}).run(),
              "ç214-⚠çR- No apps found in ç6-" + fixture("no-apps.json") + "çR-\n");
    // Opening a FIFO to read normally blocks until something opens it to write, so a plain open
    // would hang this test. The .json name makes sure that the refusal comes from reading the file
    // and not from an unknown extension.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_TRUE(Collect({dir / "fifo.json"}).run().starts_with(kFail + "could not read "))
        << "a FIFO is refused, not waited on";
}

TEST(CliConvert, AnAppNamingNoUserGetsTheOwnerOfTheFile) {
    // Root is needed to give the file to another user.
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivpm2");
    kivtest::TempDir dir;
    // The second app names its own user, which shows that the owner fills in only where none is
    // given.
    const std::string src =
        dir.Write("eco.json", R"([{"name": "a"}, {"name": "b", "user": "ann"}])");
    ASSERT_EQ(::chown(src.c_str(), user.uid, user.gid), 0);
    const std::string text = Collect({src}).run();
    EXPECT_TRUE(has(text, "    name            a;\n    exec            node;\n"
                          "    user            kivpm2;\n"))
        << text;
    EXPECT_TRUE(has(text, "    user            ann;\n"));
}

// The output file is replaced in one rename, keeps an existing file's mode and owner, is new
// with mode 0640, and a link at its path is refused with its target left alone.
TEST(CliConvert, OutputFileIsReplacedAtomicallyAndNeverThroughALink) {
    kivtest::TempDir dir;
    const std::string src = fixture("ecosystem.json");
    // Computed here and not taken from the golden file, because the header holds the fixture's
    // real path and its owner depends on who checked out the tree.
    const std::string expected =
        cmd::ConvertPM2(kivtest::ReadFile(src), src, cmd::OwnerName(src)).text;

    const std::string fresh = dir / "fresh.conf";
    EXPECT_EQ(Collect({src, "fresh.conf"}, dir.path()).run(),
              "ç82-✔çR- Wrote ç6-2 workerçR- block(s) → ç6-" + fresh +
                  "çR-\n"
                  "  ç51-→çR- Review the WARN comments first.\n"
                  "  ç51-→çR- To activate: either ç11-cat " +
                  fresh +
                  " >> /etc/kiv/kiv.confçR- and ç11-kiv reload /etc/kiv/kiv.confçR-,\n"
                  "  ç51-→çR-              or ç11-kiv reload " +
                  fresh +
                  "çR- (note: that command treats the file as the\n"
                  "  ç51-→çR-              ç244-complete set of workers — siblings not in it will "
                  "be stoppedçR-).\n");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(kivtest::ReadFile(fresh), expected);

    // Mode 0600 differs from the 0640 of a new file, so a mode that was not carried over would be
    // noticed.
    const std::string kept = dir.Write("kept.conf", "old\n", 0600);
    // Only root may give files away, so the owner is checked only then. The ids need no account
    // behind them.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(kept.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The new file must exist beside the old one before the rename, so the two cannot share an
    // inode number. The same number afterwards would mean that the old file was written in place.
    const ino_t before = st.st_ino;
    EXPECT_TRUE(Collect({src, kept}).run().starts_with("ç82-✔çR- Wrote"));
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_ino, before) << "replaced by a rename, not rewritten in place";
    if (::geteuid() == 0) {
        // A file newly made by root would belong to root, so these ids show that the old owner and
        // group were put on the replacement.
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(kivtest::ReadFile(kept), expected);

    const std::string target = dir.Write("target", "precious\n");
    const std::string link = dir / "link.conf";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Collect({src, link}).run(), kFail + "Could not write " + link + ": " + link +
                                              " is a symlink — refusing to follow it\n");
    EXPECT_EQ(kivtest::ReadFile(target), "precious\n");
    struct stat lst {};
    // lstat looks at the link itself, where stat would follow it and report the target. This shows
    // that the link was not replaced by a regular file either.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));

    // Missing parent directories are not created; the listing below would show "missing" if they
    // were.
    EXPECT_TRUE(Collect({src, dir / "missing/dir/out.conf"})
                    .run()
                    .starts_with(kFail + "Could not write " + dir / "missing/dir/out.conf" + ": "));
    // No temporary file is left behind by any of the writes.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename());
    // Directory entries come in no fixed order, so they are sorted before the exact comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.conf", "kept.conf", "link.conf", "target"}));
}
