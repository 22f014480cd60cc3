#include "workers/runflags.hpp"

#include "global/global.hpp"

namespace kiv::workers {

const std::vector<std::string> runFlagNames = {
    "-args",
    "-name",
    "-user",
    "-instances",
    "-env",
    "-log",
    "-err_log",
    "-prefix",
    "-log_time_format",
    "-kill_timeout",
    "-kill_mode",
    "-restart_delay",
    "-err_delay",
    "-max_restarts",
    "-max_err_restarts",
    "-err_grace",
    "-startup_grace",
    "--augur_full_scan",
    "-watch",
    "-watch_ignore",
    "-watch_delay",
    "-env_index",
    "-stats_interval",
    "-rolling_delay",
    "-keep_alive",
    "-dead_timeout",
    "-ping_interval",
    "-ping_timeout",
    "-ping_miss",
    "-micro_dedupe",
    "--micro_dedupe_log",
    "--no_micro_dedupe_log",
    "-micro_dedupe_max",
    "-server",
    "--tls",
    "-tls_cert",
    "-tls_key",
    "-tls_ca",
    "-max_conns",
    "--restart",
    "--restart_err",
    "--no_restart",
    "--no_restart_err",
    "--rolling",
    "--lowercase_hdrs",
    "--trust_proxy",
    "--no_trust_proxy",
    "-real_ip_header",
    "-trusted_proxies",
    "-listen",
    "-kiv_network",
    "-ipc_timeout",
    "--session_persist",
    "-session_wait",
    "-vanguard_allow_ip",
    "-vanguard_ban_ip",
    "-vanguard_ban_path",
    "-vanguard_allow_method",
    "-vanguard_ban_method",
    "-vanguard_rate_limit",
    "-vanguard_rate_burst",
    "-vanguard_ban_ttl",
    "-vanguard_ban_path_ttl",
    "-vanguard_ban_path_ci",
    "-vanguard_ban_response",
    "-vanguard_log",
    "-vanguard_log_summary",
    "--strip_ansi",
    "-syslog",
    "-syslog_tag",
    "-statsd_host",
    "-statsd_prefix",
    "-statsd_interval",
    "-crash_hook_url",
    "-crash_hook_method",
    "-crash_hook_debounce",
    "-crash_hook_log_lines",
    "-crash_hook_log_source",
    "-crash_hook_secret",
    "-env_file",
    "-log_max_size",
    "-log_max_files",
    "-restart_on_exit_codes",
    "-depends_on",
    "-depends_timeout",
    "-drain_timeout",
    "-memory_limit",
    "-trace_header",
    "-health_check",
    "-health_check_interval",
    "-health_check_timeout",
    "-health_check_threshold",
};

const std::vector<std::string> updateFlagNames = {
    "--no-restart",
    "-exec",
    "-name",
    "-user",
    "-instances",
    "-log",
    "-err_log",
    "-prefix",
    "-log_time_format",
    "--strip_ansi",
    "-syslog",
    "-syslog_tag",
    "-log_max_size",
    "-log_max_files",
    "-env",
    "-env_index",
    "--restart",
    "--no_restart",
    "-restart_delay",
    "-max_restarts",
    "--restart_err",
    "--no_restart_err",
    "-err_delay",
    "-max_err_restarts",
    "-err_grace",
    "-startup_grace",
    "--augur_full_scan",
    "-kill_timeout",
    "-kill_mode",
    "--rolling",
    "-rolling_delay",
    "-watch",
    "-watch_ignore",
    "-watch_delay",
    "-stats_interval",
    "--lowercase_hdrs",
    "--trust_proxy",
    "--no_trust_proxy",
    "-real_ip_header",
    "-trusted_proxies",
    "-keep_alive",
    "-dead_timeout",
    "-ping_interval",
    "-ping_timeout",
    "-ping_miss",
    "-micro_dedupe",
    "--micro_dedupe_log",
    "--no_micro_dedupe_log",
    "-micro_dedupe_max",
    "-max_conns",
    "--session_persist",
    "-session_wait",
    "--tls",
    "-tls_cert",
    "-tls_key",
    "-tls_ca",
    "-crash_hook_url",
    "-crash_hook_method",
    "-crash_hook_debounce",
    "-crash_hook_log_lines",
    "-crash_hook_log_source",
    "-crash_hook_secret",
    "-env_file",
    "-restart_on_exit_codes",
    "-depends_on",
    "-depends_timeout",
    "-drain_timeout",
    "-memory_limit",
    "-trace_header",
    "-health_check",
    "-health_check_interval",
    "-health_check_timeout",
    "-health_check_threshold",
};

// Defined after the lists in this file, so they are built from complete lists.
const std::unordered_set<std::string> runFlagSet(runFlagNames.begin(), runFlagNames.end());
const std::unordered_set<std::string> updateFlagSet(updateFlagNames.begin(), updateFlagNames.end());

namespace {

bool isOptionWord(const std::string& w) {
    return !w.empty() && w[0] == '-';
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

// The head line and one "Did you mean" line per word with a suggestion; `suggested` tells
// whether any word got one.
std::string refusalHead(const std::vector<std::string>& unknown, std::string_view command,
                        const std::vector<std::string>& names, bool& suggested) {
    std::string out = "ç196-✗çR- Unknown flag ç11-" + joined(unknown) + "çR- for ç11-kiv ";
    out.append(command).append("çR-\n");
    suggested = false;
    for (const auto& w : unknown) {
        auto [best, ok] = global::FuzzyMatch(w, names);
        if (!ok) continue;
        suggested = true;
        out += "  ç51-→çR- Did you mean ç11-" + best + "çR-?\n";
    }
    return out;
}

} // namespace

std::vector<std::string> unknownFlagsIn(const std::vector<std::string>& words,
                                        const std::unordered_set<std::string>& known,
                                        bool skipLeading) {
    size_t i = 0;
    if (skipLeading)
        while (i < words.size() && !isOptionWord(words[i]))
            ++i;
    std::vector<std::string> out;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!isOptionWord(w)) continue;
        if (!known.contains(w)) {
            out.push_back(w);
            continue;
        }
        // A known value option owns the next word, even one that starts with "-".
        if (w.rfind("--", 0) != 0) ++i;
    }
    return out;
}

std::string RejectRunFlags(std::string_view exec, const std::vector<std::string>& words) {
    auto unknown = unknownFlagsIn(words, runFlagSet, true);
    if (unknown.empty()) return {};
    bool suggested = false;
    std::string out = refusalHead(unknown, "run", runFlagNames, suggested);
    if (!suggested) {
        out += "  ç51-→çR- To pass a flag to ç6-";
        out.append(exec).append("çR- itself, use ç11--args ").append(unknown.front());
        out += "çR-\n";
    }
    out += "  ç51-→çR- Run ç11-kiv run --helpçR- for the flag list. Nothing was created.\n";
    return out;
}

std::string RejectUpdateFlags(const std::vector<std::string>& words) {
    auto unknown = unknownFlagsIn(words, updateFlagSet, false);
    if (unknown.empty()) return {};
    bool suggested = false;
    std::string out = refusalHead(unknown, "update", updateFlagNames, suggested);
    out += "  ç51-→çR- Run ç11-kiv update --helpçR- for the flag list. Nothing was changed.\n";
    return out;
}

} // namespace kiv::workers
