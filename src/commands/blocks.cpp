#include "commands/blocks.hpp"
#include "sync/immortal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "commands/load_internal.hpp"
#include "commands/reload_actions.hpp"
#include "commands/sig_text.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/launch.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"
#include "workers/start_worker.hpp"

namespace kiv::commands {

namespace {

using workers::Worker;
using W = workers::WorkerSettings;
using Words = std::vector<std::string>;
using config_parser::Value;

// ---- seams ----

std::atomic<std::shared_ptr<const LoadHooks>>& loadHooks =
    sync::Immortal<std::atomic<std::shared_ptr<const LoadHooks>>>(
        std::make_shared<const LoadHooks>());

// ---- value forms ----

const std::string& textOf(const Config& b, std::string_view key) {
    static const std::string empty;
    const Value* v = b.Find(key);
    const std::string* t = v ? v->text() : nullptr;
    return t ? *t : empty;
}

std::vector<std::string> textOrList(const Config& b, std::string_view key) {
    const Value* v = b.Find(key);
    if (!v) return {};
    if (const auto* t = v->text()) return {*t};
    if (const auto* l = v->texts()) return *l;
    return {};
}

// Every item split at `sep`, pieces trimmed, empty pieces dropped: the reading of the list
// options of `run`, so that both routes give a worker the same list.
std::vector<std::string> splitItems(const std::vector<std::string>& items, std::string_view sep) {
    std::vector<std::string> out;
    for (const auto& item : items)
        for (const auto& piece : text::Split(item, sep))
            if (auto t = text::TrimSpace(piece); !t.empty()) out.emplace_back(t);
    return out;
}

// Items trimmed, empty ones dropped.
std::vector<std::string> trimmedItems(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        if (auto t = text::TrimSpace(item); !t.empty()) out.emplace_back(t);
    return out;
}

std::optional<int32_t> toInt32(std::string_view s) {
    auto n = text::ParseInt(s);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*n);
}

std::optional<int32_t> wholeNumber(const Config& b, std::string_view key) {
    return toInt32(textOf(b, key));
}

std::optional<int32_t> positiveNumber(const Config& b, std::string_view key) {
    auto n = wholeNumber(b, key);
    if (n && *n > 0) return n;
    return std::nullopt;
}

double decimalOr0(const Config& b, std::string_view key) {
    return text::ParseFloat(textOf(b, key)).value_or(0);
}

bool isOffWord(std::string_view v) {
    const std::string w = text::ToLower(text::TrimSpace(v));
    return w == "0" || w == "no" || w == "off" || w == "false" || w == "disabled";
}

bool equalFoldTrue(std::string_view v) {
    return text::ToLower(v) == "true";
}

std::vector<int32_t> exitCodes(const Config& b, std::string_view key) {
    std::vector<int32_t> out;
    for (const auto& piece : text::Split(cfgString(b, key), ","))
        if (auto n = toInt32(text::TrimSpace(piece))) out.push_back(*n);
    return out;
}

std::string defaultLogFile(const workers::WorkerSettings& w) {
    if (w.Path.empty()) return global::ProcessLogFile;
    return text::JoinPath(w.Path, w.Name + ".log");
}

void push(Words& out, std::string_view option, std::string value) {
    out.emplace_back(option);
    out.push_back(std::move(value));
}

// ---- key rules: each kind reads its key once, for the light route (apply) and for the
// words of the new route (words), so that the two cannot read it differently ----

// How a switch key spells its two values: "true" and "false" exactly, or in any case.
enum class Spelling { NotASwitch, Exact, AnyCase };

struct Rule {
    std::string_view key;
    std::string_view option;
    void (*apply)(W&, const Config&, std::string_view key);
    void (*words)(const Config&, std::string_view key, std::string_view option, Words&);
    Spelling spelling = Spelling::NotASwitch;
};

void noApply(W&, const Config&, std::string_view) {}

void wordsText(const Config& b, std::string_view k, std::string_view opt, Words& out) {
    if (const auto& t = textOf(b, k); !t.empty()) push(out, opt, t);
}

template <auto M> struct Text {
    static void apply(W& w, const Config& b, std::string_view k) { w.*M = textOf(b, k); }
    static constexpr auto words = wordsText;
};

template <auto M> struct Trimmed {
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = std::string(text::TrimSpace(textOf(b, k)));
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto t = text::TrimSpace(textOf(b, k)); !t.empty()) push(out, opt, std::string(t));
    }
};

template <auto M> struct Joined {
    static void apply(W& w, const Config& b, std::string_view k) { w.*M = cfgString(b, k); }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto t = cfgString(b, k); !t.empty()) push(out, opt, t);
    }
};

// A whole number that is kept when absent or unreadable; `Positive` keeps values below 1 too.
template <auto M, bool Positive = false> struct Number {
    static std::optional<int32_t> read(const Config& b, std::string_view k) {
        return Positive ? positiveNumber(b, k) : wholeNumber(b, k);
    }
    static void apply(W& w, const Config& b, std::string_view k) {
        if (auto n = read(b, k)) w.*M = *n;
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto n = read(b, k)) push(out, opt, std::to_string(*n));
    }
};

// A whole number that falls back to the default of a new worker.
template <auto M, auto Default> struct NumberOr {
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = wholeNumber(b, k).value_or(workers::settings::valueOr0<int32_t>(*Default));
    }
    static constexpr auto words = Number<M>::words;
};

template <auto M> struct Number64Or0 {
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = text::ParseInt(textOf(b, k)).value_or(0);
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto n = text::ParseInt(textOf(b, k))) push(out, opt, std::to_string(*n));
    }
};

// A size; absent gives 0, an unreadable one is kept (`KeepBad`) or gives 0.
template <auto M, bool KeepBad> struct Size {
    static void apply(W& w, const Config& b, std::string_view k) {
        const auto& t = textOf(b, k);
        if (t.empty()) {
            w.*M = 0;
        } else if (auto n = workers::ParseLogMaxSize(t)) {
            w.*M = *n;
        } else if (!KeepBad) {
            w.*M = 0;
        }
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (const auto& t = textOf(b, k); !t.empty())
            if (auto n = workers::ParseLogMaxSize(t)) push(out, opt, std::to_string(*n));
    }
};

// On only for the text "true" exactly; off otherwise. A negatable switch passes its "--no_"
// form for a value that reads off, so a re-initialised worker does not keep an old "on".
template <auto M> struct Switch {
    static constexpr Spelling spelling = Spelling::Exact;
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = cfgString(b, k) == "true";
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        const std::string v = cfgString(b, k);
        if (v == "true") {
            out.emplace_back(opt);
        } else if (!v.empty() && std::find(negatableRunFlags.begin(), negatableRunFlags.end(),
                                           opt) != negatableRunFlags.end()) {
            out.push_back("--no_" + std::string(k));
        }
    }
};

// On for "true" in any case, off for any other value, the default of a new worker when
// absent. The words always say which, because nothing but the negation turns it off.
template <auto M, auto Default> struct SwitchOr {
    static constexpr Spelling spelling = Spelling::AnyCase;
    static std::optional<bool> read(const Config& b, std::string_view k) {
        const std::string v = cfgString(b, k);
        if (v.empty()) return std::nullopt;
        return equalFoldTrue(v);
    }
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = read(b, k).value_or(*Default);
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto on = read(b, k)) out.push_back(*on ? std::string(opt) : "--no_" + std::string(k));
    }
};

// Items split at `Sep` as the matching `run` option splits its value.
template <auto M, char Sep> struct Items {
    static constexpr char sep[2] = {Sep, '\0'};
    static std::vector<std::string> read(const Config& b, std::string_view k) {
        return splitItems(textOrList(b, k), sep);
    }
    static void apply(W& w, const Config& b, std::string_view k) { w.*M = read(b, k); }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (auto items = read(b, k); !items.empty()) push(out, opt, text::Join(items, sep));
    }
};

// Items kept whole as the block gives them (an env value may hold ";", a single depends_on
// text is one name); the words give one option each.
template <auto M> struct WholeItems {
    static void apply(W& w, const Config& b, std::string_view k) {
        w.*M = trimmedItems(textOrList(b, k));
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        for (auto& item : trimmedItems(textOrList(b, k)))
            push(out, opt, std::move(item));
    }
};

struct ExitCodes {
    static void apply(W& w, const Config& b, std::string_view k) {
        w.RestartOnExitCodes = exitCodes(b, k);
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        std::vector<std::string> codes;
        for (auto n : exitCodes(b, k))
            codes.push_back(std::to_string(n));
        if (!codes.empty()) push(out, opt, text::Join(codes, ","));
    }
};

struct KillMode {
    // The mode the text selects; a word that is not a mode selects "group".
    static std::pair<std::string, bool> read(std::string_view t) {
        auto [mode, ok] = workers::ParseKillMode(t);
        return {ok ? mode : std::string("group"), ok};
    }
    static void apply(W& w, const Config& b, std::string_view k) {
        const auto& t = textOf(b, k);
        if (t.empty()) return;
        auto [mode, ok] = read(t);
        w.KillMode = mode;
        if (!ok)
            global::LogWarn("worker " + w.Name + ": kill_mode " + t +
                            " is not `group` or `process` — using group");
    }
    static void words(const Config& b, std::string_view k, std::string_view opt, Words& out) {
        if (const auto& t = textOf(b, k); !t.empty()) push(out, opt, read(t).first);
    }
};

struct Prefix {
    static void apply(W& w, const Config& b, std::string_view k) {
        const auto& t = textOf(b, k);
        w.Prefix = t.empty() ? w.Name : t;
    }
    static constexpr auto words = wordsText;
};

// A text that falls back to the default of a new worker.
template <auto M, auto Default> struct TextOr {
    static void apply(W& w, const Config& b, std::string_view k) {
        const auto& t = textOf(b, k);
        w.*M = t.empty() ? std::string(*Default) : t;
    }
    static constexpr auto words = wordsText;
};

// The name selects the worker; it is not applied.
struct NameKey {
    static constexpr auto apply = noApply;
    static constexpr auto words = wordsText;
};

// A key that the routes read with code of their own (below).
struct SpecialKey {};

// The readings the settings table names, each bound to its member and the member's default.
namespace form {
template <auto M, auto> using Text = commands::Text<M>;
template <auto M, auto> using Trimmed = commands::Trimmed<M>;
template <auto M, auto> using Joined = commands::Joined<M>;
template <auto M, auto> using Number = commands::Number<M>;
template <auto M, auto> using PosNumber = commands::Number<M, true>;
template <auto M, auto D> using NumberOr = commands::NumberOr<M, D>;
template <auto M, auto> using Number64Or0 = commands::Number64Or0<M>;
template <auto M, auto> using SizeKeepBad = commands::Size<M, true>;
template <auto M, auto> using SizeOr0 = commands::Size<M, false>;
template <auto M, auto> using Switch = commands::Switch<M>;
template <auto M, auto D> using SwitchOr = commands::SwitchOr<M, D>;
template <auto M, auto> using CommaItems = commands::Items<M, ','>;
template <auto M, auto> using WholeItems = commands::WholeItems<M>;
template <auto M, auto D> using TextOr = commands::TextOr<M, D>;
template <auto, auto> using ExitCodes = commands::ExitCodes;
template <auto, auto> using KillModeKey = commands::KillMode;
template <auto, auto> using PrefixKey = commands::Prefix;
template <auto, auto> using NameKey = commands::NameKey;
template <auto, auto> using Special = SpecialKey;
} // namespace form

struct TableRow {
    int rank = 0; // in workerBlockKeys
    bool special = false;
    Rule rule;
};

template <class K> constexpr TableRow row(int rank, std::string_view key, std::string_view option) {
    if constexpr (std::is_same_v<K, SpecialKey>)
        return TableRow{rank, true, Rule{key, option, nullptr, nullptr}};
    else if constexpr (requires { K::spelling; })
        return TableRow{rank, false, Rule{key, option, K::apply, K::words, K::spelling}};
    else
        return TableRow{rank, false, Rule{key, option, K::apply, K::words}};
}

// Every key of the settings table, in the order of workerBlockKeys.
constexpr auto kRows = [] {
    std::array rows{
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    row<form::BLOCK<&W::MEMBER, &workers::settings::defaults::MEMBER>>(BRANK, KEY, OPTION),
#include "workers/worker_settings.def"
    };
    std::sort(rows.begin(), rows.end(),
              [](const TableRow& a, const TableRow& b) { return a.rank < b.rank; });
    return rows;
}();

constexpr size_t kRuleCount = [] {
    size_t n = 0;
    for (const auto& r : kRows)
        n += r.special ? 0 : 1;
    return n;
}();

// The rows of the key table that map to a `run` option, in the order of runFlagTable.
constexpr auto kRules = [] {
    std::array<Rule, kRuleCount> out{};
    size_t i = 0;
    for (const auto& r : kRows)
        if (!r.special) out[i++] = r.rule;
    return out;
}();

// ---- sub-blocks ----

std::shared_ptr<workers::StatsdConfig> readStatsd(const Config& b) {
    auto c = std::make_shared<workers::StatsdConfig>();
    c->Interval = 1;
    if (const auto& h = textOf(b, "host"); !h.empty()) c->Host = h;
    if (const auto& p = textOf(b, "prefix"); !p.empty()) c->Prefix = p;
    // Below 1 the sender uses 1 anyway; the `run` option keeps 1 for such values too.
    if (auto n = positiveNumber(b, "interval")) c->Interval = *n;
    return c;
}

// Null when the block names no URL.
std::shared_ptr<workers::CrashHookConfig> readCrashHook(const Config& b) {
    if (textOf(b, "url").empty()) return nullptr;
    auto c = std::make_shared<workers::CrashHookConfig>();
    c->URL = textOf(b, "url");
    c->Method = textOf(b, "method");
    c->LogSource = textOf(b, "log_source");
    c->Secret = textOf(b, "secret");
    if (auto n = wholeNumber(b, "debounce")) c->Debounce = *n;
    if (auto n = positiveNumber(b, "log_lines")) c->LogLines = *n;
    return c;
}

void statsdWords(const Config& b, Words& out) {
    const auto c = readStatsd(b);
    if (!c->Host.empty()) push(out, "-statsd_host", c->Host);
    if (!c->Prefix.empty()) push(out, "-statsd_prefix", c->Prefix);
    // Always passed: it is what makes the settings record, also for an empty block.
    push(out, "-statsd_interval", std::to_string(c->Interval));
}

void crashHookWords(const Config& b, Words& out) {
    const auto c = readCrashHook(b);
    if (!c) return;
    push(out, "-crash_hook_url", c->URL);
    if (!c->Method.empty()) push(out, "-crash_hook_method", c->Method);
    if (wholeNumber(b, "debounce")) push(out, "-crash_hook_debounce", std::to_string(c->Debounce));
    if (c->LogLines > 0) push(out, "-crash_hook_log_lines", std::to_string(c->LogLines));
    if (!c->LogSource.empty()) push(out, "-crash_hook_log_source", c->LogSource);
    if (!c->Secret.empty()) push(out, "-crash_hook_secret", c->Secret);
}

void vanguardWords(const Config& b, Words& out) {
    // Only a block the firewall builder accepts passes options: any one of them would make
    // the settings record on the new route.
    if (!parseVanguardConfig(b)) return;
    const std::pair<std::string_view, std::string_view> lists[] = {
        {"allow_ip", "-vanguard_allow_ip"},     {"ban_ip", "-vanguard_ban_ip"},
        {"ban_path", "-vanguard_ban_path"},     {"allow_method", "-vanguard_allow_method"},
        {"ban_method", "-vanguard_ban_method"},
    };
    for (const auto& [key, opt] : lists)
        for (const auto& item : textOrList(b, key))
            if (auto t = text::TrimSpace(item); !t.empty()) push(out, opt, std::string(t));
    const std::pair<std::string_view, std::string_view> values[] = {
        {"rate_limit", "-vanguard_rate_limit"},
        {"rate_burst", "-vanguard_rate_burst"},
        {"ban_ttl", "-vanguard_ban_ttl"},
        {"ban_path_ttl", "-vanguard_ban_path_ttl"},
        {"ban_path_ci", "-vanguard_ban_path_ci"},
        {"ban_response", "-vanguard_ban_response"},
        {"log", "-vanguard_log"},
        {"log_summary", "-vanguard_log_summary"},
    };
    for (const auto& [key, opt] : values)
        if (const auto& t = textOf(b, key); !t.empty()) push(out, opt, t);
}

// The daemon's own user: workers running as it, or as root, count as the daemon's own.
const std::string& daemonUser() {
    static const std::string name = [] {
        std::string buf(4096, '\0');
        passwd pw{};
        passwd* res = nullptr;
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res)
            return std::string();
        return std::string(res->pw_name);
    }();
    return name;
}

// The user of a worker that a command outside any configuration file made for someone other
// than the daemon's own user; "" for a worker that some file declared or that is the daemon's
// own. The caller who made or last changed it is its owner; a worker that does not know its
// owner is taken to be its user's.
std::string foreignOwner(Worker& w) {
    int32_t ownerUID;
    {
        const auto cfg = w.Settings();
        if (!cfg->ConfFile.empty()) return "";
        ownerUID = cfg->OwnerUID;
    }
    if (ownerUID >= 0) {
        if (ownerUID == 0 || static_cast<uid_t>(ownerUID) == ::geteuid()) return "";
        auto u = workers::lookupUserByUid(static_cast<uid_t>(ownerUID));
        return u ? u->name : "uid " + std::to_string(ownerUID);
    }
    const std::string owner = w.EffectiveUser();
    if (owner.empty() || owner == "root" || owner == daemonUser()) return "";
    return owner;
}

} // namespace

// ---- seams ----

void SetLoadHooks(LoadHooks hooks) {
    loadHooks.store(std::make_shared<const LoadHooks>(std::move(hooks)));
}

LoadHooks GetLoadHooks() {
    return *loadHooks.load();
}

std::shared_ptr<workers::VanguardConfig> BuildVanguardConfig(VanguardSpec settings) {
    auto h = loadHooks.load();
    return h->BuildVanguardConfig ? h->BuildVanguardConfig(std::move(settings))
                                  : defaultBuildVanguardConfig(settings);
}

std::string VanguardSig(const workers::VanguardConfig& cfg) {
    auto h = loadHooks.load();
    return h->VanguardSig ? h->VanguardSig(cfg) : defaultVanguardSig(cfg);
}

void syncConfWatchers() {
    if (auto h = loadHooks.load(); h->SyncConfWatchers) h->SyncConfWatchers();
}

void BroadcastDashConfigs() {
    if (auto h = loadHooks.load(); h->BroadcastDashConfigs) h->BroadcastDashConfigs();
}

std::shared_ptr<workers::VanguardConfig> defaultBuildVanguardConfig(const VanguardSpec& settings) {
    auto c = std::make_shared<workers::VanguardConfig>();
    bool any = false;
    auto ranges = [&](const std::vector<std::string>& in, std::vector<workers::cidrRange>& to,
                      std::vector<std::string>& unread) {
        for (const auto& s : in) {
            auto t = text::TrimSpace(s);
            if (t.empty()) continue;
            if (auto r = workers::parseCIDR(t))
                to.push_back(std::move(*r));
            else
                unread.emplace_back(t);
            any = true;
        }
    };
    auto methods = [&](const std::vector<std::string>& in, std::vector<std::string>& to) {
        for (const auto& s : in)
            if (auto t = text::TrimSpace(s); !t.empty()) {
                to.push_back(text::ToUpper(t));
                any = true;
            }
    };
    ranges(settings.AllowIPs, c->AllowIPs, c->UnreadAllowIPs);
    ranges(settings.BanIPs, c->BanIPs, c->UnreadBanIPs);
    for (const auto& s : settings.BanPaths)
        if (auto t = text::TrimSpace(s); !t.empty()) {
            c->BanPaths.push_back(workers::compileVanguardPattern(t));
            any = true;
        }
    methods(settings.AllowMethods, c->AllowMethods);
    methods(settings.BanMethods, c->BanMethods);
    auto positive32 = [](int64_t v) {
        return v > 0 && v <= std::numeric_limits<int32_t>::max() ? v : 0;
    };
    if (settings.RateLimit > 0) c->RateLimit = settings.RateLimit;
    if (settings.RateBurst > 0) c->RateBurst = settings.RateBurst;
    c->BanTTL = std::chrono::milliseconds(positive32(settings.BanTTL));
    c->BanPathTTL = std::chrono::seconds(positive32(settings.BanPathTTL));
    c->LogSummary = std::chrono::seconds(positive32(settings.LogSummary));
    c->BanPathCI = settings.BanPathCI;
    c->LogDisabled = settings.LogDisabled;
    c->BanResponse = settings.BanResponse.empty() ? std::string(workers::kDefaultBanResponse)
                                                  : settings.BanResponse;
    any = any || c->RateLimit > 0 || c->RateBurst > 0 || c->BanTTL.count() > 0 ||
          c->BanPathTTL.count() > 0 || c->LogSummary.count() > 0 || c->BanPathCI ||
          c->LogDisabled || !settings.BanResponse.empty();
    if (!any) return nullptr;
    if (c->BanPathCI)
        for (auto& p : c->BanPaths)
            p.makeCI();
    return c;
}

std::string defaultVanguardSig(const workers::VanguardConfig& c) {
    auto raw = [](const auto& x) { return sig::str(x.Raw()); };
    auto pattern = [](const workers::vanguardPattern& p) {
        return sig::str(p.raw) + (p.ci ? "/i" : "");
    };
    return sig::join({
        sig::list(c.BanPaths, pattern),
        sig::list(c.AllowIPs, raw),
        sig::list(c.BanIPs, raw),
        sig::list(c.UnreadAllowIPs),
        sig::list(c.UnreadBanIPs),
        sig::list(c.AllowMethods),
        sig::list(c.BanMethods),
        sig::num(c.RateLimit),
        sig::num(c.RateBurst),
        sig::num(static_cast<int64_t>(c.BanTTL.count())),
        sig::num(static_cast<int64_t>(c.BanPathTTL.count())),
        sig::flag(c.BanPathCI),
        sig::str(c.BanResponse),
        sig::flag(c.LogDisabled),
        sig::num(static_cast<int64_t>(c.LogSummary.count())),
    });
}

// ---- key vocabulary ----

namespace {

constexpr auto kRunFlagTable = [] {
    std::array<std::pair<std::string_view, std::string_view>, kRuleCount> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = {kRules[i].key, kRules[i].option};
    return t;
}();

constexpr std::string_view kNegations[] = {
#define KIV_NEGATION(OPTION, UPD, MEMBER) OPTION,
#include "workers/worker_settings.def"
};

// "--x" has the negation "--no_x".
constexpr bool negatable(std::string_view option) {
    for (auto n : kNegations)
        if (option.starts_with("--") && n.starts_with("--no_") && n.substr(5) == option.substr(2))
            return true;
    return false;
}

constexpr size_t kNegatableCount = [] {
    size_t n = 0;
    for (const auto& r : kRules)
        n += negatable(r.option) ? 1 : 0;
    return n;
}();

constexpr auto kNegatable = [] {
    std::array<std::string_view, kNegatableCount> out{};
    size_t i = 0;
    for (const auto& r : kRules)
        if (negatable(r.option)) out[i++] = r.option;
    return out;
}();

constexpr auto kBlockKeys = [] {
    std::array<std::string_view, kRows.size()> k{};
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = kRows[i].rule.key;
    return k;
}();

} // namespace

const std::span<const std::pair<std::string_view, std::string_view>> runFlagTable = kRunFlagTable;
const std::span<const std::string_view> negatableRunFlags = kNegatable;
const std::span<const std::string_view> workerBlockKeys = kBlockKeys;

// ---- readings ----

std::string cfgString(const Config& block, std::string_view key) {
    const Value* v = block.Find(key);
    if (!v) return "";
    if (const auto* t = v->text(); t && !t->empty()) return *t;
    if (const auto* l = v->texts()) return text::Join(*l, ",");
    return "";
}

std::string blockName(const Config& block) {
    const auto& n = textOf(block, "name");
    return n.empty() ? textOf(block, "exec") : n;
}

std::string blockPath(const Config& block) {
    return text::ExpandEnv(textOf(block, "path"));
}

// A single text is one name, commas and all; only a list gives several.
std::vector<std::string> blockDependsOn(const Config& block) {
    return trimmedItems(textOrList(block, "depends_on"));
}

workers::DashConfig parseDashConfig(const Config& block, std::string_view name) {
    auto int64Or0 = [](const Config& b, std::string_view k) {
        return text::ParseInt(textOf(b, k)).value_or(0);
    };
    workers::DashConfig d;
    d.Name = textOf(block, "name");
    if (d.Name.empty()) d.Name = std::string(name);
    d.Cols = int64Or0(block, "cols");
    d.Rows = int64Or0(block, "rows");
    if (d.Cols == 0) d.Cols = 6;
    if (d.Rows == 0) d.Rows = 3;
    std::vector<const Config*> mods;
    if (const Value* v = block.Find("module")) {
        if (const auto* one = v->block()) mods.push_back(one);
        if (const auto* many = v->blocks())
            for (const auto& m : *many)
                mods.push_back(&m);
    }
    for (const Config* m : mods) {
        workers::DashModule mod;
        mod.ID = int64Or0(*m, "id");
        mod.X = int64Or0(*m, "x");
        mod.Y = int64Or0(*m, "y");
        mod.W = int64Or0(*m, "w");
        mod.H = int64Or0(*m, "h");
        if (mod.W == 0) mod.W = 1;
        if (mod.H == 0) mod.H = 1;
        mod.Min = decimalOr0(*m, "min");
        mod.Max = decimalOr0(*m, "max");
        mod.Type = textOf(*m, "type");
        mod.Name = textOf(*m, "name");
        mod.Unit = textOf(*m, "unit");
        mod.Color = textOf(*m, "color");
        mod.BaseColor = textOf(*m, "base_color");
        mod.Source = textOf(*m, "source");
        d.Modules.push_back(std::move(mod));
    }
    return d;
}

VanguardSpec parseVanguardSpec(const Config& b) {
    auto int64Or0 = [&](std::string_view k) { return text::ParseInt(textOf(b, k)).value_or(0); };
    VanguardSpec s;
    s.AllowIPs = textOrList(b, "allow_ip");
    s.BanIPs = textOrList(b, "ban_ip");
    s.BanPaths = textOrList(b, "ban_path");
    s.AllowMethods = textOrList(b, "allow_method");
    s.BanMethods = textOrList(b, "ban_method");
    s.RateLimit = decimalOr0(b, "rate_limit");
    s.RateBurst = decimalOr0(b, "rate_burst");
    s.BanTTL = int64Or0("ban_ttl");
    s.BanPathTTL = int64Or0("ban_path_ttl");
    s.LogSummary = int64Or0("log_summary");
    const auto& ci = textOf(b, "ban_path_ci");
    s.BanPathCI = !text::TrimSpace(ci).empty() && !isOffWord(ci);
    s.BanResponse = textOf(b, "ban_response");
    s.LogDisabled = isOffWord(textOf(b, "log"));
    return s;
}

std::shared_ptr<workers::VanguardConfig> parseVanguardConfig(const Config& block) {
    return BuildVanguardConfig(parseVanguardSpec(block));
}

// ---- switch values ----

std::string switchValueWarnings(std::span<const Config> blocks, const std::string& file) {
    // Both routes read any value that is not some spelling of "true" as off, so a value that
    // spells neither true nor false is worth a word: "yes" or "1" would silently turn a
    // feature off.
    auto misspelt = [](Spelling how, const std::string& v) {
        if (v.empty()) return false; // as if absent
        if (how == Spelling::Exact) return v != "true" && v != "false";
        const std::string lower = text::ToLower(v);
        return lower != "true" && lower != "false";
    };
    std::vector<std::pair<std::string_view, Spelling>> switches;
    for (const auto& r : kRules)
        if (r.spelling != Spelling::NotASwitch) switches.emplace_back(r.key, r.spelling);
    switches.emplace_back("watch_conf", Spelling::Exact);

    std::string out;
    std::set<std::string_view> warned;
    for (const auto& block : blocks) {
        const auto& origin = textOf(block, config_parser::kOriginKey);
        for (const auto& [key, how] : switches) {
            if (warned.contains(key)) continue;
            const std::string v = cfgString(block, key);
            if (!misspelt(how, v)) continue;
            warned.insert(key);
            const int line = block.Line(key);
            out += style::Warn(style::Path((origin.empty() ? file : origin) +
                                           (line > 0 ? ":" + std::to_string(line) : "")) +
                               ": " + style::Value(std::string(key) + " " + v) +
                               " read as false; write true or false\n");
        }
    }
    return out;
}

// ---- the light route ----

std::string applyConfigToWorker(const workers::WorkerPtr& worker, const Config& block) {
    workers::Worker& self = *worker;
    // More instances are counted against the user's limit under the hold of registryMutex
    // that the block is applied in, so concurrent reloads cannot pass it together.
    std::lock_guard reg(workers::registryMutex);
    std::lock_guard lk(self.workerMutex);
    auto edit = self.EditLocked();
    W& w = *edit;
    const int32_t instancesBefore = w.Instances;
    if (const auto& e = textOf(block, "exec"); !e.empty()) w.Exec = e;
    w.Args = textOrList(block, "params");
    if (auto p = blockPath(block); !p.empty()) w.Path = p;
    for (const auto& r : kRules)
        r.apply(w, block, r.key);
    w.ServerURLs = trimmedItems(textOrList(block, "server"));
    w.WatchConf = cfgString(block, "watch_conf") == "true";

    if (const Value* v = block.Find("vanguard"); !v)
        w.VanguardCfg.reset();
    else if (const auto* b = v->block())
        w.VanguardCfg = parseVanguardConfig(*b);
    if (const Value* v = block.Find("statsd"); !v)
        w.StatsdCfg.reset();
    else if (const auto* b = v->block())
        w.StatsdCfg = readStatsd(*b);
    w.CrashHookCfg.reset();
    if (const Value* v = block.Find("on_crash"); v && v->block())
        w.CrashHookCfg = readCrashHook(*v->block());
    w.Dashboard.reset();
    if (const Value* v = block.Find("dashboard"); v && v->block())
        w.Dashboard = std::make_shared<workers::DashConfig>(parseDashConfig(*v->block(), w.Name));

    if (w.LogFile.empty()) w.LogFile = defaultLogFile(w);
    if (w.ErrorLogFile.empty()) w.ErrorLogFile = defaultLogFile(w);

    // Counted as more instances of the same worker: the block adds no worker.
    const workers::Holding after{workers::EffectiveUserOf(w.User, w.Path), w.Instances};
    std::string refusal = workers::UserLimitRefusalLocked(
        &self, workers::Holding{after.owner, instancesBefore}, after);
    if (refusal.empty()) return refusal;
    w.Instances = instancesBefore;
    return refusal + style::Hint(style::Worker(w.Name) + " keeps its instance count (" +
                                 style::Value(std::to_string(instancesBefore)) +
                                 "); the rest of its block is applied\n");
}

// ---- the new route ----

std::vector<std::string> blockRunWords(const Config& block) {
    Words out{textOf(block, "exec")};
    for (const auto& a : textOrList(block, "params"))
        push(out, "-args", a);
    for (const auto& r : kRules)
        r.words(block, r.key, r.option, out);
    for (const auto& s : trimmedItems(textOrList(block, "server")))
        push(out, "-server", s);
    if (const Value* v = block.Find("statsd"); v && v->block()) statsdWords(*v->block(), out);
    if (const Value* v = block.Find("vanguard"); v && v->block()) vanguardWords(*v->block(), out);
    if (const Value* v = block.Find("on_crash"); v && v->block()) crashHookWords(*v->block(), out);
    return out;
}

namespace detail {

namespace {

struct NameLocks {
    std::mutex mu;
    // A copy of an entry's mutex is made only under `mu`, so its count read there tells
    // whether anyone besides the map still holds or waits for it.
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> byName;
};

NameLocks& nameLocks() {
    static auto& n = sync::Immortal<NameLocks>();
    return n;
}

} // namespace

NameLock::NameLock(std::string n, std::shared_ptr<std::mutex> m)
    : name(std::move(n)), mu(std::move(m)), held(*mu) {}

NameLock::~NameLock() {
    held.unlock();
    auto& n = nameLocks();
    std::lock_guard lk(n.mu);
    if (auto it = n.byName.find(name);
        it != n.byName.end() && it->second == mu && mu.use_count() == 2)
        n.byName.erase(it);
}

std::unique_ptr<NameLock> lockWorkerName(const std::string& name) {
    auto& n = nameLocks();
    std::shared_ptr<std::mutex> mu;
    {
        std::lock_guard lk(n.mu);
        auto& slot = n.byName[name];
        if (!slot) slot = std::make_shared<std::mutex>();
        mu = slot;
    }
    return std::make_unique<NameLock>(name, std::move(mu));
}

bool validBlockName(const global::CLI& cli, const std::string& name) {
    auto ok = workers::ValidateWorkerName(name);
    if (ok) return true;
    const std::string where = cli.ConfFile.empty() ? "" : " in " + style::Path(cli.ConfFile);
    cli.Write(std::string(global::kFailMark) + ok.error() + " — block" + where + " skipped\n",
              true);
    return false;
}

bool refuseForeignWorker(const global::CLI& cli, Worker& w, const std::string& name) {
    // A block that acts for an ordinary user (her file, or her own load) changes only what she
    // made: a worker of the same name that root or another user made stays theirs.
    if (const int32_t made = w.Settings()->OwnerUID; cli.UID != 0 && made >= 0 && made != cli.UID) {
        const auto by = workers::lookupUserByUid(static_cast<uid_t>(made));
        const std::string byName = by ? by->name : "uid " + std::to_string(made);
        cli.Write(style::Fail("Worker " + style::Worker(name) + " already exists, made by " +
                              style::Value(byName) + " — the block from " +
                              style::Path(cli.ConfFile) + " acts for uid " +
                              std::to_string(cli.UID) + " and is not applied\n") +
                      style::Hint("Rename the block\n"),
                  true);
        return true;
    }
    const std::string owner = foreignOwner(w);
    if (owner.empty()) return false;
    cli.Write(style::Fail("Worker " + style::Worker(name) + " already exists, started by " +
                          style::Value(owner) +
                          " outside any config file — name conflict, the block from " +
                          style::Path(cli.ConfFile) + " is not applied\n") +
                  style::Hint("Rename the block, or remove the other worker first (" +
                              style::Cmd("kiv remove " + name) + ")\n"),
              true);
    return true;
}

void addWorkerChecked(const CLIPtr& cli, const Config& block, const std::string& name) {
    if (auto w = workers::FindByName(name)) {
        if (w->GetStatus() != workers::StatusStopped) {
            cli->Write(style::Dim("▸") + " Worker " + style::Worker(name) + " already running\n",
                       true);
            return;
        }
        // StartWorker would re-initialise it with this block.
        if (refuseForeignWorker(*cli, *w, name)) return;
    }
    auto record = std::make_shared<global::CLI>(*cli);
    // A block worker never inherits the caller's user name.
    if (textOf(block, "user").empty()) record->User.clear();
    if (auto p = blockPath(block); !p.empty()) record->Path = p;
    record->Params = blockRunWords(block);
    const auto w = workers::StartWorker(record);

    // What the options cannot carry (watch_conf, the dashboard) and anything a re-initialised
    // worker kept from before comes from the light route, so the worker ends with exactly the
    // settings a later reload of the unchanged block reads; when that changes anything, the
    // reload actions bring the running worker in line.
    if (!w || workers::FindByName(name) != w) return; // refused, or the name went to another
    const auto before = snapActionSigs(*w);
    if (auto refusal = applyConfigToWorker(w, block); !refusal.empty())
        record->Write(refusal, true);
    w->SyncInstances();
    runReloadActions(record, w, diffActions(before, snapActionSigs(*w)), name);
}

} // namespace detail

void addWorker(const CLIPtr& cli, const Config& block) {
    const std::string name = blockName(block);
    if (!detail::validBlockName(*cli, name)) return;
    auto held = detail::lockWorkerName(name);
    detail::addWorkerChecked(cli, block, name);
}

// ---- command records ----

CLIPtr perBlockCLI(const global::CLI& cli, const Config& block) {
    auto c = std::make_shared<global::CLI>(cli);
    if (const auto& origin = textOf(block, config_parser::kOriginKey); !origin.empty())
        c->ConfFile = origin;
    return c;
}

CLIPtr progressOnly(const global::CLI& cli) {
    auto c = std::make_shared<global::CLI>(cli);
    c->WriteFunc = [parent = cli.WriteFunc](std::string_view text, bool) {
        if (parent) parent(text, true);
    };
    return c;
}

} // namespace kiv::commands
