/*
 * Holds the configuration vocabulary as data and derives the lookup sets from it. One list of rows
 * feeds the key sets by section prefix and the type sets by the look of the default, so a key
 * entered as a row reaches those sets by itself. The foreign names, the repeatable keys and the
 * line patterns are kept by hand beside it. The first call of Tables() builds everything in one
 * pass, with the aliases filtered against the finished worker keys, and later calls return the
 * same constant object.
 */
#include "healconf/tables.hpp"

#include <re2/re2.h>

#include <memory>

#include "text/text.hpp"

namespace kiv::healconf {

// The rows live until the program ends, so the reference may be kept. Their fields are views of
// string literals, so a copied row stays valid too.
const std::vector<KeyRow>& keyReferenceTable() {
    // Code reads the section and default texts too. A section must begin with a prefix that
    // build() asks for, or its keys land in none of the block sets, and the default decides
    // whether a key counts as boolean or integer. One key may stand in several sections with its
    // own default: log_max_files is 5 under worker.logging and 3 under daemon. In dashboard.module
    // the third column holds yes or no instead of a default.
    static const std::vector<KeyRow> rows = {
        {"worker.identity", "name", "*exec*", "Name the worker is registered and addressed by."},
        {"worker.identity", "exec", "*required*", "Program to run, a path or a name on PATH."},
        {"worker.identity", "params", "", "Arguments passed to the program."},
        {"worker.identity", "path", "*cwd*", "Working directory of the children."},
        {"worker.identity", "instances", "1", "How many children run at once."},
        {"worker.identity", "user", "*owner of path*", "User the children run as."},
        {"worker.env", "env", "", "An environment entry NAME=value; may repeat."},
        {"worker.env", "env_index", "", "Variable that receives each child's index."},
        {"worker.env", "env_file", "", "File of NAME=value lines added to the environment."},
        {"worker.restart", "restart", "false", "Restart a child that ends cleanly."},
        {"worker.restart", "restart_delay", "250", "Milliseconds before such a restart."},
        {"worker.restart", "max_restarts", "0", "Limit of clean restarts; 0 for none."},
        {"worker.restart_err", "restart_err", "false", "Restart a child that fails."},
        {"worker.restart_err", "err_delay", "500", "Milliseconds before an error restart."},
        {"worker.restart_err", "max_err_restarts", "0", "Limit of error restarts; 0 for none."},
        {"worker.restart_err", "err_grace", "", "A run this long (ms) resets the error count."},
        {"worker.restart_err", "startup_grace", "2000", "Milliseconds a start may take to fail."},
        {"worker.restart_err", "augur_full_scan", "false", "Scan the project on a failed start."},
        {"worker.restart_err", "restart_on_exit_codes", "", "Exit codes that restart a child."},
        {"worker.shutdown", "kill_timeout", "2000", "Milliseconds before a stop is forced."},
        {"worker.shutdown", "kill_mode", "group", "Whether the child or its group is signalled."},
        {"worker.depends", "depends_on", "", "Workers that must run before this one starts."},
        {"worker.depends", "depends_timeout", "30000", "Milliseconds to wait for them."},
        {"worker.health", "health_check", "", "URL or command probed for health."},
        {"worker.health", "health_check_interval", "5000", "Milliseconds between probes."},
        {"worker.health", "health_check_timeout", "3000", "Milliseconds one probe may take."},
        {"worker.health", "health_check_threshold", "3", "Failed probes before a restart."},
        {"worker.drain", "drain_timeout", "0", "Milliseconds to drain connections on stop."},
        {"worker.memory", "memory_limit", "", "Memory a child may use (cgroup limit)."},
        {"worker.logging", "log", "*path/name.log*", "File the children's output goes to."},
        {"worker.logging", "err_log", "", "Separate file for standard error."},
        {"worker.logging", "prefix", "", "Text put before every log line."},
        {"worker.logging", "log_time_format", "", "Timestamp format of log lines."},
        {"worker.logging", "strip_ansi", "false", "Remove terminal escapes from log lines."},
        {"worker.logging", "syslog", "", "Send log lines to syslog."},
        {"worker.logging", "syslog_tag", "", "Tag of those syslog lines."},
        {"worker.logging", "log_max_size", "", "Size at which the log is rotated."},
        {"worker.logging", "log_max_files", "5", "Rotated logs kept."},
        {"worker.proxy", "server", "", "Listener URLs the daemon opens for the worker."},
        {"worker.proxy", "lowercase_hdrs", "false", "Send header names in lower case."},
        {"worker.proxy", "trust_proxy", "true", "Believe X-Forwarded-For from clients."},
        {"worker.proxy", "real_ip_header", "", "Header that carries the client address."},
        {"worker.proxy", "trusted_proxies", "", "Addresses whose forwarding headers count."},
        {"worker.proxy", "keep_alive", "120000", "Milliseconds an idle connection stays."},
        {"worker.proxy", "dead_timeout", "0", "Milliseconds before a silent peer is dropped."},
        {"worker.proxy", "ping_interval", "0", "Milliseconds between session pings."},
        {"worker.proxy", "ping_timeout", "0", "Milliseconds a ping may go unanswered."},
        {"worker.proxy", "ping_miss", "1", "Missed pings before a session is closed."},
        {"worker.proxy", "micro_dedupe", "3", "Milliseconds identical requests are merged."},
        {"worker.proxy", "micro_dedupe_log", "true", "Log merged requests."},
        {"worker.proxy", "micro_dedupe_max", "4096", "Largest request body that is merged."},
        {"worker.proxy", "max_conns", "0", "Connections per listener; 0 for no limit."},
        {"worker.proxy", "trace_header", "", "Header that carries a request id."},
        {"worker.proxy", "session_persist", "false", "Keep sessions across child restarts."},
        {"worker.proxy", "session_wait", "5000", "Milliseconds a session waits for a child."},
        {"worker.watcher", "watch", "", "Paths whose changes restart the worker."},
        {"worker.watcher", "watch_ignore", "", "Patterns the watcher passes over."},
        {"worker.watcher", "watch_delay", "200", "Milliseconds changes are gathered."},
        {"worker.watcher", "watch_conf", "false", "Reload when the worker's file changes."},
        {"worker.rolling", "rolling", "false", "Restart children one at a time."},
        {"worker.rolling", "rolling_delay", "1000", "Milliseconds between those restarts."},
        {"worker.stats", "stats_interval", "", "Milliseconds between samples."},
        {"worker.ipc", "listen", "", "Channels the children receive messages on."},
        {"worker.ipc", "ipc_timeout", "500", "Milliseconds a request waits for a reply."},
        {"worker.ipc", "kiv_network", "", "Reach of the worker over the relay."},
        {"on_crash", "url", "", "Address the crash report is posted to."},
        {"on_crash", "method", "POST", "HTTP method of the report."},
        {"on_crash", "debounce", "5000", "Milliseconds between two reports."},
        {"on_crash", "log_lines", "0", "Log lines sent with the report."},
        {"on_crash", "log_source", "err", "Which log those lines come from."},
        {"on_crash", "secret", "", "Key the report is signed with."},
        {"worker.tls", "tls", "", "Serve the listeners over TLS."},
        {"worker.tls", "tls_cert", "", "Certificate file."},
        {"worker.tls", "tls_key", "", "Private key file."},
        {"worker.tls", "tls_ca", "", "Authorities client certificates are checked against."},
        {"daemon", "gui_port", "*unset*", "Port of the dashboard."},
        {"daemon", "gui_bind", "127.0.0.1", "Address the dashboard listens on."},
        {"daemon", "gui_password", "", "Password of the dashboard."},
        {"daemon", "gui_allow_insecure_bind", "false", "Allow a public bind without password."},
        {"daemon", "gui_probe_targets", "*three public resolvers*",
         "Latency probe targets (label=ip:port, comma-separated); empty turns it off."},
        {"daemon", "auto_reload", "false", "Reload configuration files when they change."},
        {"daemon", "start_concurrency", "*cores × 2*", "Workers started at once."},
        {"daemon", "kiv_network_token", "", "Access token of the relay service."},
        {"daemon", "kiv_network_url", "*relay endpoint (wss)*", "Endpoint of the relay service."},
        {"daemon", "max_workers_per_user", "256", "Workers one ordinary user may hold."},
        {"daemon", "max_instances_per_user", "1024", "Instances one ordinary user may hold."},
        {"daemon", "log_max_size", "10M", "Size at which the daemon's own log is rotated."},
        {"daemon", "log_max_files", "3", "Rotated copies of the daemon's own log kept."},
        {"vanguard.ip", "allow_ip", "", "Addresses always admitted."},
        {"vanguard.ip", "ban_ip", "", "Addresses always refused."},
        {"vanguard.path", "ban_path", "", "Request paths that ban the client."},
        {"vanguard.path", "ban_path_ttl", "", "How long such a ban lasts."},
        {"vanguard.path", "ban_path_ci", "", "Match those paths ignoring case."},
        {"vanguard.path", "ban_response", "", "What a banned client is answered."},
        {"vanguard.method", "allow_method", "", "Request methods admitted."},
        {"vanguard.method", "ban_method", "", "Request methods refused."},
        {"vanguard.rate", "rate_limit", "", "Requests per second per client."},
        {"vanguard.rate", "rate_burst", "", "Requests a client may send at once."},
        {"vanguard.rate", "ban_ttl", "", "How long a rate ban lasts."},
        {"vanguard.log", "log", "", "Log every refusal."},
        {"vanguard.log", "log_summary", "", "Log a periodic summary instead."},
        {"statsd", "host", "*required*", "Address of the statsd server."},
        {"statsd", "prefix", "kiv.<worker>", "Prefix of the metric names."},
        {"statsd", "interval", "1", "Seconds between exports."},
        {"dashboard.block", "name", "*worker name*", "Title of the custom dashboard."},
        {"dashboard.block", "cols", "6", "Columns of its grid."},
        {"dashboard.block", "rows", "3", "Rows of its grid."},
        {"dashboard.module", "type", "yes", "Kind of module."},
        {"dashboard.module", "id", "yes", "Value the children report under."},
        {"dashboard.module", "x", "yes", "Column of the module."},
        {"dashboard.module", "y", "yes", "Row of the module."},
        {"dashboard.module", "w", "yes", "Width in columns."},
        {"dashboard.module", "h", "yes", "Height in rows."},
        {"dashboard.module", "name", "no", "Title of the module."},
        {"dashboard.module", "unit", "no", "Unit shown after values."},
        {"dashboard.module", "min", "no", "Lowest value of the scale."},
        {"dashboard.module", "max", "no", "Highest value of the scale."},
        {"dashboard.module", "color", "no", "Colour of the value."},
        {"dashboard.module", "base_color", "no", "Colour of the background."},
        {"dashboard.module", "source", "no", "Where values come from."},
        {"toplevel", "telemetry", "true", "Send anonymous usage reports."},
        {"toplevel", "remote_logging", "false", "Allow log destinations on other hosts."},
    };
    return rows;
}

// Copies the key of each matching row, so the set owns its strings and a key listed twice under
// one prefix appears once. The match is on plain text, not on whole section names: "worker."
// gathers worker.identity, worker.env and the other worker topics, and a new section called
// daemon.extra would join the result for "daemon". An empty prefix yields the keys of all
// sections, one that fits nothing an empty set.
KeySet keysFor(std::string_view prefix) {
    KeySet keys;
    for (const auto& row : keyReferenceTable())
        if (row.section.starts_with(prefix)) keys.emplace(row.key);
    return keys;
}

namespace {

// The left name is what someone may write, the right one the worker key it stands for. Several
// names may lead to one key, as cwd, dir and workdir lead to path, but a left name should stand
// here once, since build() keeps the first pair it meets. A misspelt right side raises no error;
// build() just drops the pair.
constexpr std::pair<std::string_view, std::string_view> kAliasPairs[] = {
    {"error_log", "err_log"},
    {"errlog", "err_log"},
    {"stderr", "err_log"},
    {"error_file", "err_log"},
    {"logfile", "log"},
    {"log_file", "log"},
    {"stdout", "log"},
    {"out_file", "log"},
    {"output", "log"},
    {"restart_on_error", "restart_err"},
    {"restart_error", "restart_err"},
    {"restart_on_err", "restart_err"},
    {"max_error_restarts", "max_err_restarts"},
    {"error_delay", "err_delay"},
    {"error_grace", "err_grace"},
    {"cwd", "path"},
    {"dir", "path"},
    {"directory", "path"},
    {"workdir", "path"},
    {"working_directory", "path"},
    {"command", "exec"},
    {"cmd", "exec"},
    {"interpreter", "exec"},
    {"binary", "exec"},
    {"script", "params"},
    {"args", "params"},
    {"arguments", "params"},
    {"argv", "params"},
    {"username", "user"},
    {"run_as", "user"},
    {"uid", "user"},
    {"listen_on", "server"},
    {"bind", "server"},
    {"address", "server"},
    {"url", "server"},
    {"env_vars", "env"},
    {"environment", "env"},
    {"envfile", "env_file"},
    {"environment_file", "env_file"},
    {"max_memory", "memory_limit"},
    {"memory", "memory_limit"},
    {"mem_limit", "memory_limit"},
    {"max_memory_restart", "memory_limit"},
    {"trusted_proxy", "trust_proxy"},
    {"trust_proxies", "trust_proxy"},
    {"proxy_trust", "trust_proxy"},
    {"autorestart", "restart"},
    {"auto_restart", "restart"},
    {"restart_on_exit", "restart"},
    {"healthcheck", "health_check"},
    {"health", "health_check"},
    {"depends", "depends_on"},
    {"requires", "depends_on"},
    {"after", "depends_on"},
    {"kill_after", "kill_timeout"},
    {"stop_timeout", "kill_timeout"},
    {"watch_delay_ms", "watch_delay"},
    {"ignore_watch", "watch_ignore"},
    {"watch_exclude", "watch_ignore"},
    {"instance", "instances"},
    {"workers", "instances"},
    {"replicas", "instances"},
    {"ipc_listen", "listen"},
    {"channel", "listen"},
};

// The worker set has to be filled before the aliases are filtered, because the filter looks up
// both names of a pair in it; with an empty set every alias would be erased.
KeyTables build() {
    KeyTables t;
    // on_crash is a section of its own, so its keys url, method and secret are not worker keys.
    // That is why url can still serve as a foreign name for server.
    t.workerKeys = keysFor("worker.");
    t.daemonKeys = keysFor("daemon");
    t.topLevelKeys = keysFor("toplevel");
    t.vanguardKeys = keysFor("vanguard.");
    t.statsdKeys = keysFor("statsd");
    t.onCrashKeys = keysFor("on_crash");
    // The two dashboard sections are asked for by their full names. A shared prefix would merge
    // them and make module keys such as x or color look valid for the block.
    t.dashboardKeys = keysFor("dashboard.block");
    t.moduleKeys = keysFor("dashboard.module");
    for (const auto& [from, to] : kAliasPairs)
        t.keyAliases.emplace(from, to);
    static const re2::RE2 lineNumber(R"(line (\d+))");
    t.lineNumberPattern = &lineNumber;
    // The table has no column for repetition, so a new repeatable key must be added here as well
    // as in its row. The names carry no section: ban_path from vanguard.path stands beside env
    // from worker.env. include has no row in the table.
    for (std::string_view k : {"env", "server", "listen", "watch", "watch_ignore", "depends_on",
                               "params", "restart_on_exit_codes", "include", "allow_ip", "ban_ip",
                               "ban_path", "allow_method", "ban_method"})
        t.repeatableKeys.emplace(k);
    // A key may be written with colons after it ("gui_password: x;"), as the reader allows.
    static const re2::RE2 secretKey(R"((?i)^\s*(gui_password|kiv_network_token|secret):*\s)");
    // Looks for one of these words directly before an equals sign, in any letter case and with
    // blanks allowed between. Nothing anchors its start, so DB_PASSWORD=x fits, while
    // TOKEN_COUNT=3 does not, because _COUNT stands between the word and the sign.
    static const re2::RE2 secretAssign(R"((?i)(PASSWORD|SECRET|TOKEN|API_KEY|PRIVATE_KEY)\s*=)");
    // secretKey, in contrast, is anchored to the start and needs blank space after the key or its
    // colons: "secret abc;" fits, "secret_name abc;" does not.
    t.secretKeyPattern = &secretKey;
    t.secretAssignPattern = &secretAssign;
    // The type of a key is read off its default: restart has "false" and becomes boolean,
    // restart_delay has "250" and becomes an integer. err_grace takes milliseconds too, but its
    // default is empty, so it enters neither set; absence from both means the type is unknown.
    // Sections are ignored here, so one row with a fitting default types the key for all of them.
    for (const auto& row : keyReferenceTable()) {
        if (row.defaultValue == "true" || row.defaultValue == "false")
            t.boolKeys.emplace(row.key);
        else if (!row.defaultValue.empty() && text::ParseInt(row.defaultValue))
            t.intKeys.emplace(row.key);
    }
    // An alias may never shadow a real worker key.
    std::erase_if(t.keyAliases, [&](const auto& entry) {
        // The first test drops a pair whose target is not a worker key, so an alias cannot lead to
        // a name the worker sections lack. The second matters when a foreign name becomes a key:
        // should a worker row called memory be added, the pair from memory to memory_limit
        // vanishes by itself. With the present rows and pairs neither test removes anything.
        return !t.workerKeys.contains(entry.second) || t.workerKeys.contains(entry.first);
    });
    return t;
}

} // namespace

// A function's static is initialised once even when several threads call at the same time. The
// patterns finish construction inside build(), before tables does, and statics are destroyed in
// reverse order, so the pointers stay valid for as long as the tables exist.
const KeyTables& Tables() {
    static const KeyTables tables = build();
    return tables;
}

} // namespace kiv::healconf
