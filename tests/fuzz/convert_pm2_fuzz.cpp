// ConvertPM2 on arbitrary input. Inputs starting with "J" are JSON as they are; all others are
// split at zero bytes into texts that become the values of one app (name, script, args, cwd,
// user, log, env keys and values, watch, date format, an unknown key), so that hostile values
// reach the writer without first having to be valid JSON. Whatever converts must read back
// through the configuration reader as one worker block per app, each statement line one key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "commands/convert.hpp"
#include "config_parser/config.hpp"

namespace {

namespace json = boost::json;

// The keys a converted block may hold; those that take a list of items.
const std::set<std::string_view> kKeys = {"name",         "exec",          "params",
                                          "path",         "instances",     "user",
                                          "env_index",    "env",           "env_file",
                                          "log",          "err_log",       "log_time_format",
                                          "restart_err",  "restart_delay", "max_err_restarts",
                                          "err_grace",    "kill_timeout",  "watch",
                                          "watch_ignore", "watch_delay",   "memory_limit"};
const std::set<std::string_view> kListKeys = {"params", "env", "watch", "watch_ignore"};

std::string appFromTexts(std::string_view data) {
    std::vector<std::string> t;
    for (size_t start = 0;;) {
        const size_t z = data.find('\0', start);
        t.emplace_back(data.substr(start, z == std::string_view::npos ? z : z - start));
        if (z == std::string_view::npos) break;
        start = z + 1;
    }
    t.resize(std::max<size_t>(t.size(), 12));
    json::object app;
    app["name"] = t[0];
    app["script"] = t[1];
    app["args"] = json::array{json::string(t[2]), json::string(t[3])};
    app["cwd"] = t[4];
    app["user"] = t[5];
    app["log_file"] = t[6];
    app["env"] = json::object{{t[7], t[8]}, {"K", t[9]}};
    app["env_" + t[10]] = json::object{{t[9], t[8]}};
    app["watch"] = json::array{json::string(t[11])};
    app["log_date_format"] = t[10];
    app[t[11]] = t[0];
    return json::serialize(json::array{app, json::object{{"name", t[3]}}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string input;
    if (in.starts_with('J'))
        input = in.substr(1);
    else
        input = appFromTexts(in);

    const auto r = kiv::commands::ConvertPM2(input, "/fuzz/eco.json", "fuzz");
    if (!r.error.empty()) {
        if (!r.text.empty() || r.apps != 0) ::abort();
        return 0;
    }
    kiv::config_parser::VisitedFiles visited;
    auto c = kiv::config_parser::Parse(r.text, "/", visited);
    if (!c) ::abort();
    std::vector<kiv::config_parser::Config> blocks;
    if (const auto* v = c->Find("worker")) {
        if (const auto* b = v->block())
            blocks.push_back(*b);
        else if (const auto* bs = v->blocks())
            blocks = *bs;
        else
            ::abort();
    }
    if (c->size() != (blocks.empty() ? 0u : 1u)) ::abort();
    if (static_cast<int>(blocks.size()) != r.apps) ::abort();
    size_t keys = 0;
    for (const auto& b : blocks) {
        keys += b.size();
        for (const auto& e : b) {
            if (!kKeys.count(e.key)) ::abort();
            if (!e.value.text() && !(kListKeys.count(e.key) && e.value.texts())) ::abort();
        }
    }
    // Each statement line the writer wrote is exactly one key of the reader's blocks.
    size_t statements = 0;
    for (size_t at = 0; (at = r.text.find("\n    ", at)) != std::string::npos; ++at)
        if (r.text[at + 5] != '#') ++statements;
    if (statements != keys) ::abort();
    return 0;
}
