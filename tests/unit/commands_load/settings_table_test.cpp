// The settings table against the lists it must give: every list and count that
// is generated from worker_settings.def, and what each key's change sets off on reload.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "commands/reload_actions.hpp"
#include "commands/writer.hpp"
#include "helpers.hpp"
#include "workers/runflags.hpp"

namespace kiv::commands {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// clang-format off
// The option table of `run`, in its order.
const Names kRunFlagNames = {
    "-args", "-name", "-user", "-instances", "-env", "-log", "-err_log", "-prefix",
    "-log_time_format", "-kill_timeout", "-kill_mode", "-restart_delay", "-err_delay",
    "-max_restarts", "-max_err_restarts", "-err_grace", "-startup_grace", "--augur_full_scan",
    "-watch", "-watch_ignore", "-watch_delay", "-env_index", "-stats_interval", "-rolling_delay",
    "-keep_alive", "-dead_timeout", "-ping_interval", "-ping_timeout", "-ping_miss",
    "-micro_dedupe", "--micro_dedupe_log", "--no_micro_dedupe_log", "-micro_dedupe_max",
    "-server", "--tls", "-tls_cert", "-tls_key", "-tls_ca", "-max_conns", "--restart",
    "--restart_err", "--no_restart", "--no_restart_err", "--rolling", "--lowercase_hdrs",
    "--trust_proxy", "--no_trust_proxy", "-real_ip_header", "-trusted_proxies", "-listen",
    "-kiv_network", "-ipc_timeout", "--session_persist", "-session_wait", "-vanguard_allow_ip",
    "-vanguard_ban_ip", "-vanguard_ban_path", "-vanguard_allow_method", "-vanguard_ban_method",
    "-vanguard_rate_limit", "-vanguard_rate_burst", "-vanguard_ban_ttl", "-vanguard_ban_path_ttl",
    "-vanguard_ban_path_ci", "-vanguard_ban_response", "-vanguard_log", "-vanguard_log_summary",
    "--strip_ansi", "-syslog", "-syslog_tag", "-statsd_host", "-statsd_prefix",
    "-statsd_interval", "-crash_hook_url", "-crash_hook_method", "-crash_hook_debounce",
    "-crash_hook_log_lines", "-crash_hook_log_source", "-crash_hook_secret", "-env_file",
    "-log_max_size", "-log_max_files", "-restart_on_exit_codes", "-depends_on",
    "-depends_timeout", "-drain_timeout", "-memory_limit", "-trace_header", "-health_check",
    "-health_check_interval", "-health_check_timeout", "-health_check_threshold",
};

// The options of `update` come in an order of their own and are not the same set: -exec is added,
// while -args, -server, -listen and the vanguard and statsd options are absent. "--no-restart"
// with a dash and "--no_restart" with an underscore are two separate entries, so neither may be
// dropped as a duplicate.
const Names kUpdateFlagNames = {
    "--no-restart", "-exec", "-name", "-user", "-instances", "-log", "-err_log", "-prefix",
    "-log_time_format", "--strip_ansi", "-syslog", "-syslog_tag", "-log_max_size",
    "-log_max_files", "-env", "-env_index", "--restart", "--no_restart", "-restart_delay",
    "-max_restarts", "--restart_err", "--no_restart_err", "-err_delay", "-max_err_restarts",
    "-err_grace", "-startup_grace", "--augur_full_scan", "-kill_timeout", "-kill_mode",
    "--rolling", "-rolling_delay", "-watch", "-watch_ignore", "-watch_delay", "-stats_interval",
    "--lowercase_hdrs", "--trust_proxy", "--no_trust_proxy", "-real_ip_header",
    "-trusted_proxies", "-keep_alive", "-dead_timeout", "-ping_interval", "-ping_timeout",
    "-ping_miss", "-micro_dedupe", "--micro_dedupe_log", "--no_micro_dedupe_log",
    "-micro_dedupe_max", "-max_conns", "--session_persist", "-session_wait", "--tls", "-tls_cert",
    "-tls_key", "-tls_ca", "-crash_hook_url", "-crash_hook_method", "-crash_hook_debounce",
    "-crash_hook_log_lines", "-crash_hook_log_source", "-crash_hook_secret", "-env_file",
    "-restart_on_exit_codes", "-depends_on", "-depends_timeout", "-drain_timeout",
    "-memory_limit", "-trace_header", "-health_check", "-health_check_interval",
    "-health_check_timeout", "-health_check_threshold",
};

// The worker key table, in its order.
const Names kWorkerBlockKeys = {
    "exec", "params", "path", "name", "user", "instances", "log", "err_log", "prefix",
    "log_time_format", "strip_ansi", "syslog", "syslog_tag", "log_max_size", "log_max_files",
    "env", "env_index", "env_file", "restart", "restart_delay", "max_restarts", "restart_err",
    "err_delay", "max_err_restarts", "err_grace", "startup_grace", "augur_full_scan",
    "kill_timeout", "kill_mode", "rolling", "rolling_delay", "watch", "watch_ignore",
    "watch_delay", "stats_interval", "lowercase_hdrs", "trust_proxy", "real_ip_header",
    "trusted_proxies", "keep_alive", "dead_timeout", "ping_interval", "ping_timeout", "ping_miss",
    "micro_dedupe", "micro_dedupe_log", "micro_dedupe_max", "session_persist", "session_wait",
    "tls", "tls_cert", "tls_key", "tls_ca", "max_conns", "restart_on_exit_codes", "depends_on",
    "depends_timeout", "drain_timeout", "memory_limit", "trace_header", "health_check",
    "health_check_interval", "health_check_timeout", "health_check_threshold", "listen",
    "ipc_timeout", "kiv_network", "server", "watch_conf", "vanguard", "statsd", "on_crash",
    "dashboard",
};

// Pairs a worker key with its command-line option, in table order. Two dashes mark a switch that
// takes no value, one dash an option with a value, and isSwitch below relies on that. Keys such as
// exec, params, path and server, and those that open a sub-block, have no entry here.
const std::vector<std::pair<std::string, std::string>> kRunFlagTable = {
    {"name", "-name"}, {"user", "-user"}, {"instances", "-instances"}, {"log", "-log"},
    {"err_log", "-err_log"}, {"prefix", "-prefix"}, {"log_time_format", "-log_time_format"},
    {"strip_ansi", "--strip_ansi"}, {"syslog", "-syslog"}, {"syslog_tag", "-syslog_tag"},
    {"log_max_size", "-log_max_size"}, {"log_max_files", "-log_max_files"}, {"env", "-env"},
    {"env_index", "-env_index"}, {"env_file", "-env_file"}, {"restart", "--restart"},
    {"restart_delay", "-restart_delay"}, {"max_restarts", "-max_restarts"},
    {"restart_err", "--restart_err"}, {"err_delay", "-err_delay"},
    {"max_err_restarts", "-max_err_restarts"}, {"err_grace", "-err_grace"},
    {"startup_grace", "-startup_grace"}, {"augur_full_scan", "--augur_full_scan"},
    {"kill_timeout", "-kill_timeout"}, {"kill_mode", "-kill_mode"}, {"rolling", "--rolling"},
    {"rolling_delay", "-rolling_delay"}, {"watch", "-watch"}, {"watch_ignore", "-watch_ignore"},
    {"watch_delay", "-watch_delay"}, {"stats_interval", "-stats_interval"},
    {"lowercase_hdrs", "--lowercase_hdrs"}, {"trust_proxy", "--trust_proxy"},
    {"real_ip_header", "-real_ip_header"}, {"trusted_proxies", "-trusted_proxies"},
    {"keep_alive", "-keep_alive"}, {"dead_timeout", "-dead_timeout"},
    {"ping_interval", "-ping_interval"}, {"ping_timeout", "-ping_timeout"},
    {"ping_miss", "-ping_miss"}, {"micro_dedupe", "-micro_dedupe"},
    {"micro_dedupe_log", "--micro_dedupe_log"}, {"micro_dedupe_max", "-micro_dedupe_max"},
    {"session_persist", "--session_persist"}, {"session_wait", "-session_wait"}, {"tls", "--tls"},
    {"tls_cert", "-tls_cert"}, {"tls_key", "-tls_key"}, {"tls_ca", "-tls_ca"},
    {"max_conns", "-max_conns"}, {"restart_on_exit_codes", "-restart_on_exit_codes"},
    {"depends_on", "-depends_on"}, {"depends_timeout", "-depends_timeout"},
    {"drain_timeout", "-drain_timeout"}, {"memory_limit", "-memory_limit"},
    {"trace_header", "-trace_header"}, {"health_check", "-health_check"},
    {"health_check_interval", "-health_check_interval"},
    {"health_check_timeout", "-health_check_timeout"},
    {"health_check_threshold", "-health_check_threshold"}, {"listen", "-listen"},
    {"ipc_timeout", "-ipc_timeout"}, {"kiv_network", "-kiv_network"},
};

// The keys of the block writer, in the order it writes them.
const Names kWriterKeys = {
    "name", "exec", "user", "params", "path", "env_file", "instances", "log", "log_time_format",
    "log_max_size", "log_max_files", "err_log", "prefix", "env", "env_index", "strip_ansi",
    "syslog", "syslog_tag", "restart", "restart_delay", "max_restarts", "restart_err",
    "err_delay", "max_err_restarts", "err_grace", "startup_grace", "augur_full_scan",
    "kill_timeout", "kill_mode", "drain_timeout", "restart_on_exit_codes", "depends_on",
    "depends_timeout", "memory_limit", "health_check", "health_check_interval",
    "health_check_timeout", "health_check_threshold", "rolling", "rolling_delay", "watch_conf",
    "watch", "watch_ignore", "watch_delay", "stats_interval", "server", "lowercase_hdrs",
    "trust_proxy", "real_ip_header", "trusted_proxies", "trace_header", "keep_alive",
    "dead_timeout", "ping_interval", "ping_timeout", "ping_miss", "micro_dedupe",
    "micro_dedupe_log", "micro_dedupe_max", "max_conns", "listen", "ipc_timeout", "kiv_network",
    "session_persist", "session_wait", "tls", "tls_cert", "tls_key", "tls_ca", "statsd",
    "vanguard", "on_crash", "dashboard",
};

// Lists under each action the keys whose change calls for it on reload. Apart from name, each
// worker key must appear exactly once: the per-key test looks its action up here, and a key that
// is absent makes that lookup throw. "noop" holds the keys that take effect with nothing restarted
// or rebuilt.
const std::map<std::string, Names> kReloadActions = {
    {"restart",
     {"exec", "params", "path", "user", "env", "env_index", "env_file", "memory_limit",
      "lowercase_hdrs", "trust_proxy", "real_ip_header", "trusted_proxies", "keep_alive",
      "max_conns", "trace_header", "listen", "session_persist", "health_check"}},
    {"noop",
     {"restart", "restart_delay", "max_restarts", "restart_err", "err_delay", "max_err_restarts",
      "err_grace", "startup_grace", "augur_full_scan", "restart_on_exit_codes", "depends_on",
      "depends_timeout", "drain_timeout", "kill_timeout", "kill_mode", "rolling", "rolling_delay",
      "stats_interval", "watch_conf", "log_max_size", "log_max_files", "ipc_timeout",
      "session_wait", "dead_timeout", "ping_interval", "ping_timeout", "ping_miss",
      "micro_dedupe", "micro_dedupe_log", "micro_dedupe_max", "health_check_interval",
      "health_check_timeout", "health_check_threshold", "on_crash", "dashboard"}},
    {"scale", {"instances"}},
    {"loggers",
     {"log", "err_log", "prefix", "log_time_format", "strip_ansi", "syslog", "syslog_tag"}},
    {"watcher", {"watch", "watch_ignore", "watch_delay"}},
    {"servers", {"server", "tls", "tls_cert", "tls_key", "tls_ca"}},
    {"kivnet", {"kiv_network"}},
    {"statsd", {"statsd"}},
    {"vanguard", {"vanguard"}},
};

// clang-format on

// Restart keys whose fields the restart signature leaves out: the listeners read them anew.
const std::set<std::string> kUnsigned = {"real_ip_header", "trusted_proxies"};

// Copies a generated table into a vector of strings, so that it can be compared with the lists
// above by ==, order included, and printed by the test when they differ.
template <class Span> Names names(const Span& s) {
    return Names(s.begin(), s.end());
}

TEST(SettingsTable, OptionListsAreTheDefinedOnes) {
    // Comparing vectors checks the order as well as the names, so moving an entry in the
    // definition file fails here too.
    EXPECT_EQ(workers::runFlagNames, kRunFlagNames);
    EXPECT_EQ(workers::updateFlagNames, kUpdateFlagNames);
    // A set folds equal names into one. Its size matches the list's size just when no option
    // occurs twice.
    EXPECT_EQ(workers::runFlagSet.size(), kRunFlagNames.size());
    EXPECT_EQ(workers::updateFlagSet.size(), kUpdateFlagNames.size());
}

TEST(SettingsTable, BlockVocabularyIsTheDefinedOne) {
    EXPECT_EQ(names(workerBlockKeys), kWorkerBlockKeys);
    std::vector<std::pair<std::string, std::string>> table;
    // The entries are turned into owned strings, so that the result has the same type as the
    // expected table.
    for (const auto& [key, option] : runFlagTable)
        table.emplace_back(key, option);
    EXPECT_EQ(table, kRunFlagTable);
    // These four switches are the ones with a "--no_" twin in the option list, for example
    // --trust_proxy and --no_trust_proxy. A new twin has to be added in both places.
    EXPECT_EQ(names(negatableRunFlags),
              (Names{"--restart", "--restart_err", "--trust_proxy", "--micro_dedupe_log"}));
    // The table maps a key to its action; it is turned round here, so that it can be compared with
    // the lists grouped by action.
    std::map<std::string, Names> actions;
    for (const auto& [key, action] : reloadActionByKey)
        actions[action].push_back(key);
    // Order within a group has no meaning for this comparison, so both sides are sorted first. The
    // expected map is a constant, which is why a copy of it is sorted.
    for (auto& [action, keys] : actions)
        std::sort(keys.begin(), keys.end());
    auto want = kReloadActions;
    for (auto& [action, keys] : want)
        std::sort(keys.begin(), keys.end());
    EXPECT_EQ(actions, want);
}

// Two readable values of each key, "7" and "8" unless listed here.
const std::map<std::string, std::pair<std::string, std::string>> kValues = {
    {"exec", {"app", "app2"}},
    {"params", {"a", "b"}},
    {"path", {"/srv/a", "/srv/b"}},
    {"user", {"u1", "u2"}},
    {"instances", {"3", "2"}},
    {"log", {"/l/a.log", "/l/b.log"}},
    {"err_log", {"/l/e1.log", "/l/e2.log"}},
    {"log_max_size", {"1K", "2K"}},
    {"memory_limit", {"1K", "2K"}},
    {"env", {"A=1", "A=2"}},
    {"kill_mode", {"process", "group"}},
    {"trust_proxy", {"false", "true"}},
    {"micro_dedupe_log", {"false", "true"}},
    {"trusted_proxies", {"10.0.0.1", "10.0.0.2"}},
    {"server", {"http://:7", "http://:8"}},
    {"vanguard", {"{ ban_ip 192.0.2.1; }", "{ ban_ip 192.0.2.2; }"}},
    {"statsd", {"{ host h1; }", "{ host h2; }"}},
    {"on_crash", {"{ url u1; }", "{ url u2; }"}},
    {"dashboard", {"{ cols 2; }", "{ cols 4; }"}},
};

// A key is a switch when its option begins with two dashes: rolling has --rolling and is one,
// rolling_delay has -rolling_delay and is not. watch_conf takes true or false but has no option,
// so it is named by hand. A key found in neither way counts as taking a value.
bool isSwitch(std::string_view key) {
    for (const auto& [k, option] : runFlagTable)
        if (k == key) return option.starts_with("--");
    return key == "watch_conf";
}

// The listed values go first, so they also win over the rule for switches: trust_proxy starts at
// false and changes to true, the reverse of an unlisted switch. For the rest, restart goes from
// "true" to "false" and max_conns from "7" to "8". The two values must differ, or the change under
// test would be no change.
std::string valueOf(const std::string& key, bool second) {
    if (auto it = kValues.find(key); it != kValues.end())
        return second ? it->second.second : it->second.first;
    if (isSwitch(key)) return second ? "false" : "true";
    return second ? "8" : "7";
}

// A block with every key but `name` at its first value, or `changed` at its second.
Config blockWith(const std::string& changed = "") {
    std::string text = "worker {\n";
    for (const auto& key : kWorkerBlockKeys) {
        // The name is left out because worker() has set it already and the tests do not vary it.
        if (key == "name") continue;
        const std::string v = valueOf(key, key == changed);
        // A sub-block ends with its own brace and takes no semicolon. So max_conns gives
        // "max_conns 7;" while statsd gives "statsd { host h1; }".
        text += key + " " + v + (v.starts_with("{") ? "\n" : ";\n");
    }
    const auto blocks = blocksOf(text + "}\n");
    // If the text gave no block, front() on the empty vector would be undefined behaviour. An
    // empty config is returned instead, and the checks on the result then fail in the ordinary
    // way.
    return blocks.empty() ? Config{} : blocks.front();
}

// Never registered or started, so these tests see just the settings and the signatures made from
// them.
workers::WorkerPtr worker() {
    auto w = std::make_shared<workers::Worker>();
    w->Edit()->Name = "web";
    return w;
}

TEST(SettingsTable, EachKeyChangeSetsOffItsOwnReloadAction) {
    // Turns the grouped lists into a lookup from key to action. Later code uses at(), so a worker
    // key without an action ends the test with an exception instead of passing unnoticed.
    std::map<std::string, std::string> actionOf;
    for (const auto& [action, keys] : kReloadActions)
        for (const auto& k : keys)
            actionOf[k] = action;
    auto w = worker();
    const Config base = blockWith();
    for (const auto& key : kWorkerBlockKeys) {
        if (key == "name") continue;
        SCOPED_TRACE(key);
        // One worker serves all the rounds, so the base block is applied again each time. That
        // undoes the second value of the previous key, and the two snapshots then differ by the
        // current key alone. An empty return value means that the block was accepted.
        EXPECT_EQ(applyConfigToWorker(w, base), "");
        // Must be taken between the two applies, since the worker is changed in place and its
        // earlier signatures cannot be had afterwards.
        const auto before = snapActionSigs(*w);
        EXPECT_EQ(applyConfigToWorker(w, blockWith(key)), "");
        const std::string& action = actionOf.at(key);
        // A changed key should give exactly its own action: instances going from 3 to 2 gives
        // {scale}. An empty set is expected for "noop" keys, and for real_ip_header and
        // trusted_proxies, which are listed under restart but are not part of its signature.
        const ChangedSet want =
            action == "noop" || kUnsigned.contains(key) ? ChangedSet{} : ChangedSet{action};
        // The sets are compared whole, so a key that set off a second action besides its own would
        // fail as well.
        EXPECT_EQ(diffActions(before, snapActionSigs(*w)), want);
    }
}

TEST(SettingsTable, WriterWritesEveryKeyInItsOrder) {
    auto w = worker();
    // All keys are given a value first, so that a key left out of the written text points to the
    // writer and not to an unset option.
    EXPECT_EQ(applyConfigToWorker(w, blockWith()), "");
    const std::string text = serializeWorker(*w);
    Names keys;
    size_t at = 0;
    // Keys of the worker block stand on lines indented by one tab, so the search is for a newline
    // followed by a tab. Moving on by 2 skips both characters and lands on the key, and also keeps
    // the loop from finding the same place again.
    while ((at = text.find("\n\t", at)) != std::string::npos) {
        at += 2;
        // A second tab means a line inside a sub-block such as statsd, and a brace is the end of
        // one; neither is a key of the worker itself.
        if (text[at] == '\t' || text[at] == '}') continue; // inside a sub-block
        // The key ends at a tab, a blank or an opening brace, so a line starting with "statsd {"
        // gives "statsd" just as an ordinary key line gives its first word.
        const size_t end = text.find_first_of("\t {", at);
        keys.push_back(text.substr(at, end - at));
    }
    // The name is expected here although the block had none, because the worker carries its own.
    // Order counts: a key written in a new place fails just like a missing one, and the full text
    // is printed to show where.
    EXPECT_EQ(keys, kWriterKeys) << text;
}

} // namespace
} // namespace kiv::commands
