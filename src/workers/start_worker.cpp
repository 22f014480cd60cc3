#include "workers/start_worker.hpp"
#include "sync/immortal.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "global/cli.hpp"
#include "global/ids.hpp"
#include "global/paths.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/logs.hpp"
#include "workers/registry.hpp"
#include "workers/runflags.hpp"
#include "workers/vanguard_patterns.hpp"

// The rest of the supervision package's process-start state is built by static initialisation
// where it is used: runFlagSet and updateFlagSet (runflags.cpp), the login-environment cache
// and the login-shell runner (env.cpp), the memory page size (stats.cpp).

namespace kiv::workers {

const std::map<std::string, int, std::less<>> signalsByName = {
    {"SIGHUP", 1},   {"SIGINT", 2},   {"SIGQUIT", 3},  {"SIGABRT", 6},   {"SIGKILL", 9},
    {"SIGUSR1", 10}, {"SIGUSR2", 12}, {"SIGPIPE", 13}, {"SIGALRM", 14},  {"SIGTERM", 15},
    {"SIGCONT", 18}, {"SIGSTOP", 19}, {"SIGTSTP", 20}, {"SIGWINCH", 28},
};

namespace {

std::atomic<std::shared_ptr<const StartWorkerHookFn>>& startWorkerHook =
    sync::Immortal<std::atomic<std::shared_ptr<const StartWorkerHookFn>>>();

// ---- conversions: a value that does not convert leaves the member as it was ----

std::optional<int32_t> toInt(std::string_view v) {
    auto n = text::ParseInt(v);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*n);
}

std::optional<int32_t> toPositiveInt(std::string_view v) {
    auto n = toInt(v);
    if (!n || *n <= 0) return std::nullopt;
    return n;
}

std::optional<double> toPositiveFloat(std::string_view v) {
    auto f = text::ParseFloat(v);
    if (!f || *f <= 0) return std::nullopt;
    return f;
}

bool isOffWord(std::string_view v) {
    const std::string w = text::ToLower(text::TrimSpace(v));
    return w == "0" || w == "no" || w == "off" || w == "false" || w == "disabled";
}

// Split at `sep`, items trimmed, empty items dropped.
std::vector<std::string> listItems(std::string_view v, std::string_view sep) {
    std::vector<std::string> out;
    for (const auto& item : text::Split(v, sep)) {
        auto t = text::TrimSpace(item);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// ---- appliers: one per conversion kind, bound to a member; the caller holds workerMutex ----
// Each returns whether it stored the value (false: it did not convert and the member is as
// it was).

using Applier = bool (*)(WorkerSettings&, std::string_view);

// Stores `value` when it is there.
template <class T, class U> bool store(T& member, const std::optional<U>& value) {
    if (!value) return false;
    member = *value;
    return true;
}

template <auto M> bool setText(WorkerSettings& w, std::string_view v) {
    w.*M = std::string(v);
    return true;
}
template <auto M> bool setInt(WorkerSettings& w, std::string_view v) {
    return store(w.*M, toInt(v));
}
template <auto M> bool setPositiveInt(WorkerSettings& w, std::string_view v) {
    return store(w.*M, toPositiveInt(v));
}
template <auto M> bool setInt64(WorkerSettings& w, std::string_view v) {
    return store(w.*M, text::ParseInt(v));
}
template <auto M> bool setSize(WorkerSettings& w, std::string_view v) {
    auto n = ParseLogMaxSize(v);
    return store(w.*M, n ? std::optional<int64_t>(*n) : std::nullopt);
}
template <auto M> bool switchOn(WorkerSettings& w, std::string_view) {
    w.*M = true;
    return true;
}
template <auto M> bool switchOff(WorkerSettings& w, std::string_view) {
    w.*M = false;
    return true;
}
template <auto M> bool appendText(WorkerSettings& w, std::string_view v) {
    (w.*M).emplace_back(v);
    return true;
}
template <auto M> bool appendList(WorkerSettings& w, std::string_view v) {
    for (auto& item : listItems(v, ";"))
        (w.*M).push_back(std::move(item));
    return true;
}
template <auto M> bool replaceList(WorkerSettings& w, std::string_view v) {
    w.*M = listItems(v, ",");
    return true;
}

bool setName(WorkerSettings& w, std::string_view v) {
    w.Name = std::string(v);
    w.Prefix = w.Name;
    return true;
}

bool setKillMode(WorkerSettings& w, std::string_view v) {
    auto [mode, ok] = ParseKillMode(v);
    if (ok) w.KillMode = mode;
    return ok;
}

bool setExitCodes(WorkerSettings& w, std::string_view v) {
    w.RestartOnExitCodes.clear();
    for (const auto& item : listItems(v, ","))
        if (auto n = toInt(item)) w.RestartOnExitCodes.push_back(*n);
    return true;
}

// The settings records are made by the first option that writes into them.
VanguardConfig& vanguard(WorkerSettings& w) {
    const bool made = !w.VanguardCfg;
    auto& cfg = Writable(w.VanguardCfg);
    if (made) cfg.BanResponse = kDefaultBanResponse;
    return cfg;
}
StatsdConfig& statsd(WorkerSettings& w) {
    return Writable(w.StatsdCfg);
}
CrashHookConfig& crashHook(WorkerSettings& w) {
    return Writable(w.CrashHookCfg);
}

// An entry that is no address or range is kept as unread, as a configuration block keeps it.
template <auto M, auto Unread> bool vgRange(WorkerSettings& w, std::string_view v) {
    auto& cfg = vanguard(w);
    const auto t = text::TrimSpace(v);
    if (t.empty()) return false;
    if (auto r = parseCIDR(t))
        (cfg.*M).push_back(std::move(*r));
    else
        (cfg.*Unread).emplace_back(t);
    return true;
}
bool vgBanPath(WorkerSettings& w, std::string_view v) {
    vanguard(w).BanPaths.push_back(compileVanguardPattern(v));
    return true;
}
template <auto M> bool vgMethod(WorkerSettings& w, std::string_view v) {
    (vanguard(w).*M).push_back(text::ToUpper(text::TrimSpace(v)));
    return true;
}
template <auto M> bool vgPositiveFloat(WorkerSettings& w, std::string_view v) {
    auto f = toPositiveFloat(v);
    if (f) vanguard(w).*M = *f;
    return f.has_value();
}
template <auto M> bool vgMillis(WorkerSettings& w, std::string_view v) {
    auto n = toPositiveInt(v);
    if (n) vanguard(w).*M = std::chrono::milliseconds(*n);
    return n.has_value();
}
template <auto M> bool vgSeconds(WorkerSettings& w, std::string_view v) {
    auto n = toPositiveInt(v);
    if (n) vanguard(w).*M = std::chrono::seconds(*n);
    return n.has_value();
}
bool vgBanPathCI(WorkerSettings& w, std::string_view v) {
    vanguard(w).BanPathCI = !isOffWord(v);
    return true;
}
bool vgBanResponse(WorkerSettings& w, std::string_view v) {
    vanguard(w).BanResponse = std::string(v);
    return true;
}
bool vgLog(WorkerSettings& w, std::string_view v) {
    vanguard(w).LogDisabled = isOffWord(v);
    return true;
}

template <auto M> bool sdText(WorkerSettings& w, std::string_view v) {
    statsd(w).*M = std::string(v);
    return true;
}
bool sdInterval(WorkerSettings& w, std::string_view v) {
    auto n = toPositiveInt(v);
    if (n) statsd(w).Interval = *n;
    return n.has_value();
}

template <auto M> bool chText(WorkerSettings& w, std::string_view v) {
    crashHook(w).*M = std::string(v);
    return true;
}
bool chDebounce(WorkerSettings& w, std::string_view v) {
    auto n = toInt(v);
    if (n) crashHook(w).Debounce = *n;
    return n.has_value();
}
bool chLogLines(WorkerSettings& w, std::string_view v) {
    auto n = toPositiveInt(v);
    if (n) crashHook(w).LogLines = *n;
    return n.has_value();
}

// "-args": the trimmed word, or an empty argument when it is empty or missing.
bool addArg(WorkerSettings& w, std::string_view v) {
    w.Args.emplace_back(v);
    return true;
}

struct OptionSpec {
    std::string_view name; // "--x" is a switch, "-x" takes the next word
    Applier apply;
    bool alwaysTakesNext = false; // even an empty or missing word
};

using W = WorkerSettings;
using V = VanguardConfig;

// The conversions the settings table names, each bound to its member.
namespace apply {
struct Kind {
    Applier fn;
    bool next = false; // always takes the next word
};
template <auto M> constexpr Kind Text{setText<M>};
template <auto M> constexpr Kind Int{setInt<M>};
template <auto M> constexpr Kind IntNext{setInt<M>, true};
template <auto M> constexpr Kind PosInt{setPositiveInt<M>};
template <auto M> constexpr Kind Int64{setInt64<M>};
template <auto M> constexpr Kind Size{setSize<M>};
template <auto M> constexpr Kind On{switchOn<M>};
template <auto M> constexpr Kind Append{appendText<M>};
template <auto M> constexpr Kind AppendItems{appendList<M>};
template <auto M> constexpr Kind CommaItems{replaceList<M>};
template <auto> constexpr Kind Arg{addArg, true};
template <auto> constexpr Kind SetName{setName};
template <auto> constexpr Kind SetKillMode{setKillMode};
template <auto> constexpr Kind ExitCodes{setExitCodes};
} // namespace apply

constexpr Applier vgAllowIP = vgRange<&V::AllowIPs, &V::UnreadAllowIPs>;
constexpr Applier vgBanIP = vgRange<&V::BanIPs, &V::UnreadBanIPs>;
constexpr Applier vgAllowMethod = vgMethod<&V::AllowMethods>;
constexpr Applier vgBanMethod = vgMethod<&V::BanMethods>;
constexpr Applier vgRateLimit = vgPositiveFloat<&V::RateLimit>;
constexpr Applier vgRateBurst = vgPositiveFloat<&V::RateBurst>;
constexpr Applier vgBanTTL = vgMillis<&V::BanTTL>;
constexpr Applier vgBanPathTTL = vgSeconds<&V::BanPathTTL>;
constexpr Applier vgLogSummary = vgSeconds<&V::LogSummary>;
constexpr Applier sdHost = sdText<&StatsdConfig::Host>;
constexpr Applier sdPrefix = sdText<&StatsdConfig::Prefix>;
constexpr Applier chURL = chText<&CrashHookConfig::URL>;
constexpr Applier chMethod = chText<&CrashHookConfig::Method>;
constexpr Applier chLogSource = chText<&CrashHookConfig::LogSource>;
constexpr Applier chSecret = chText<&CrashHookConfig::Secret>;

#define KIV_IF_0(...)
#define KIV_IF_1(...) __VA_ARGS__
// In the order of runFlagNames: the rows of the settings table that `run` takes.
const OptionSpec optionTable[] = {
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    KIV_IF_##RUN({OPTION, apply::APPLY<&W::MEMBER>.fn, apply::APPLY<&W::MEMBER>.next}, )
#define KIV_SUBOPTION(OPTION, UPD, APPLY) {OPTION, APPLY},
#define KIV_NEGATION(OPTION, UPD, MEMBER) {OPTION, switchOff<&W::MEMBER>},
#include "workers/worker_settings.def"
};
#undef KIV_IF_0
#undef KIV_IF_1

const OptionSpec* findOption(std::string_view word) {
    for (const auto& o : optionTable)
        if (o.name == word) return &o;
    return nullptr;
}

// One option occurrence in the order of the words; `req` null for a word matching nothing.
struct Step {
    const OptionSpec* req = nullptr;
    std::string value; // trimmed value, or the unmatched word itself
};

struct ParsedWords {
    std::vector<std::string> args; // positional arguments, untrimmed
    std::vector<Step> steps;
    std::string name; // the name the worker ends with
};

// Reads the words once, before anything is looked up, so that the lookup uses the name the
// options finally give (the last non-empty "-name", trimmed) rather than a guess.
ParsedWords parseWords(const std::vector<std::string>& words) {
    ParsedWords p;
    p.name = words.front();
    size_t i = 1;
    for (; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.empty() || w[0] == '-') break;
        p.args.push_back(w);
    }
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        const OptionSpec* req = findOption(word);
        if (!req) {
            p.steps.push_back({nullptr, word});
            continue;
        }
        if (req->name.starts_with("--")) {
            p.steps.push_back({req, {}});
            continue;
        }
        const bool hasNext = i + 1 < words.size();
        std::string value = hasNext ? std::string(text::TrimSpace(words[i + 1])) : std::string();
        if (value.empty() && !req->alwaysTakesNext) continue; // the next word is an option
        if (hasNext) ++i;
        if (req->name == "-name") p.name = value;
        p.steps.push_back({req, std::move(value)});
    }
    return p;
}

// The value the last accepted occurrence of `option` leaves, when there is one.
std::optional<std::string> finalValue(const ParsedWords& p, std::string_view option) {
    std::optional<std::string> v;
    for (const auto& s : p.steps)
        if (s.req && s.req->name == option) v = s.value;
    return v;
}

std::optional<int32_t> finalInstances(const ParsedWords& p) {
    std::optional<int32_t> n;
    for (const auto& s : p.steps)
        if (s.req && s.req->name == "-instances")
            if (auto v = toPositiveInt(s.value)) n = v;
    return n;
}

template <class T, class D> void assignDefault(T& member, const D& value) {
    if constexpr (!settings::isNone<D>) member = value;
}

// The defaults of a new worker's settings.
void setNewWorkerDefaults(WorkerSettings& w, const global::CLI& cli) {
    w.Exec = cli.Params.front();
    w.Name = cli.Params.front();
    w.Prefix = w.Name;
    w.Path = cli.Path;
    w.User = cli.User;
    w.ConfFile = cli.ConfFile;
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    assignDefault(w.MEMBER, settings::defaults::MEMBER);
#include "workers/worker_settings.def"
}

// A stopped worker keeps everything but what the new words rebuild from scratch.
void resetForReinit(WorkerSettings& w) {
    w.Args.clear();
    w.Env.clear();
    w.ServerURLs.clear();
    w.RestartOnExitCodes.clear();
    w.DependsOn.clear();
    w.VanguardCfg.reset();
}

std::string defaultLogFile(const WorkerSettings& w) {
    if (w.Path.empty()) return global::ProcessLogFile;
    return text::JoinPath(w.Path, w.Name + ".log");
}

// Positional arguments, options in order, then the rules that look at the result.
void applyWords(WorkerSettings& w, const ParsedWords& p, const global::CLI& cli) {
    for (const auto& a : p.args)
        w.Args.push_back(a);
    bool dependsGiven = false;
    for (const auto& s : p.steps) {
        // A configuration block hands over each env and depends_on item as written: a value
        // may hold the separator the command line splits at.
        if (s.req && !cli.ConfFile.empty() &&
            (s.req->name == "-env" || s.req->name == "-depends_on")) {
            auto& list = s.req->name == "-env" ? w.Env : w.DependsOn;
            if (s.req->name == "-depends_on" && !std::exchange(dependsGiven, true)) list.clear();
            if (!s.value.empty()) list.push_back(s.value);
            continue;
        }
        if (s.req) {
            s.req->apply(w, s.value);
            continue;
        }
        cli.Write(
            style::Warn(
                "Unknown flag " + style::Value(s.value) + " ignored " +
                style::Dim("(emitted by the config parser, unhandled here — this is an KIV bug)") +
                "\n"),
            true);
    }
    if (w.VanguardCfg && w.VanguardCfg->BanPathCI)
        for (auto& pat : Writable(w.VanguardCfg).BanPaths)
            pat.makeCI();
    if (w.LogFile.empty()) w.LogFile = defaultLogFile(w);
    if (w.ErrorLogFile.empty()) w.ErrorLogFile = defaultLogFile(w);
}

bool hasControlCharacter(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true; // C1 controls, NEL among them
        // U+2028 and U+2029, the Unicode line and paragraph separators.
        if (c == 0xe2 && next == 0x80 && i + 2 < s.size() &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xa9))
            return true;
    }
    return false;
}

} // namespace

std::optional<bool> ApplyRunOption(WorkerSettings& w, std::string_view option,
                                   std::string_view value) {
    const OptionSpec* o = findOption(option);
    if (!o) return std::nullopt;
    return o->apply(w, value);
}

std::optional<int32_t> ParseInstances(std::string_view value) {
    return toPositiveInt(value);
}

std::string RunWorkerName(const std::vector<std::string>& words) {
    return parseWords(words).name;
}

void SetStartWorkerHook(StartWorkerHookFn fn) {
    startWorkerHook.store(fn ? std::make_shared<const StartWorkerHookFn>(std::move(fn)) : nullptr);
}

std::pair<std::string, bool> ParseKillMode(std::string_view textIn) {
    const std::string t = text::ToLower(text::TrimSpace(textIn));
    if (t.empty() || t == "group" || t == "tree" || t == "pgroup") return {"group", true};
    if (t == "process" || t == "single") return {"process", true};
    return {"", false};
}

// True when the text holds a colour code ("ç" + a number list or "R" + "-"): a name carrying
// one would paint or break every listing it appears in.
bool hasColourMarkup(std::string_view s) {
    constexpr std::string_view mark = "ç";
    for (size_t at = s.find(mark); at != std::string_view::npos; at = s.find(mark, at + 1)) {
        size_t i = at + mark.size();
        if (i < s.size() && s[i] == 'R') {
            ++i;
        } else {
            const size_t first = i;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ','))
                ++i;
            if (i == first) continue;
        }
        if (i < s.size() && s[i] == '-') return true;
    }
    return false;
}

Result<void> ValidateWorkerName(std::string_view name) {
    if (name.empty()) return Fail("worker name is empty");
    if (hasControlCharacter(name))
        return Fail("worker name " + text::Quote(name) +
                    " contains a control character or line break");
    if (hasColourMarkup(name))
        return Fail("worker name " + text::Quote(name) + " contains a colour code");
    if (name.find('#') != std::string_view::npos)
        return Fail("worker name " + text::Quote(name) +
                    " contains \"#\", which separates a worker from its instance number");
    if (name.front() == '-')
        return Fail("worker name " + text::Quote(name) +
                    " begins with \"-\" and would read as an option");
    return Ok();
}

WorkerPtr StartWorker(const std::shared_ptr<global::CLI>& cli) {
    const auto& words = cli->Params;
    if (words.empty()) {
        cli->Write(style::Error("parameters are missing\n"));
        return nullptr;
    }
    if (cli->ConfFile.empty()) {
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (auto refusal = RejectRunFlags(words.front(), rest); !refusal.empty()) {
            cli->Write(refusal);
            return nullptr;
        }
    }
    ParsedWords parsed = parseWords(words);
    if (auto ok = ValidateWorkerName(parsed.name); !ok) {
        cli->Write(std::string(global::kFailMark) + ok.error() + "\n");
        return nullptr;
    }

    const auto userWord = finalValue(parsed, "-user");
    const auto instancesWord = finalInstances(parsed);
    WorkerPtr w;
    std::unique_lock<std::mutex> workerLock;
    std::optional<SettingsEdit> edit; // under workerLock
    // The user's limits are counted under the same hold of registryMutex that registers or
    // re-initialises the worker, so concurrent commands cannot pass them together.
    auto refuseOverLimit = [&](std::unique_lock<std::mutex>& registryLock, const Worker* changing,
                               const std::optional<Holding>& before, const Holding& after) {
        std::string refusal = UserLimitRefusalLocked(changing, before, after);
        if (refusal.empty()) return false;
        if (workerLock.owns_lock()) workerLock.unlock();
        registryLock.unlock();
        cli->Write(refusal);
        return true;
    };
    {
        std::unique_lock registryLock(registryMutex);
        w = FindByNameLocked(parsed.name);
        if (w) {
            // Found, authorised and re-initialised as one step against this object: a worker
            // that appears under the name after the caller's own checks is still checked.
            workerLock = std::unique_lock(w->workerMutex);
            const auto cur = w->Settings(); // one version: edits wait for workerLock
            if (!cli->Root) {
                const std::string owner = EffectiveUserOf(cur->User, cur->Path);
                if (owner.empty() || owner != cli->User) {
                    workerLock.unlock();
                    registryLock.unlock();
                    cli->Write(style::Fail("Worker " + style::Worker(parsed.name) + " belongs to " +
                                           style::Value(owner.empty() ? "root" : owner) +
                                           " — refusing to re-initialise it\n"));
                    return nullptr;
                }
            }
            if (w->Status == StatusStopped) {
                const Holding after{EffectiveUserOf(userWord.value_or(cur->User), cur->Path),
                                    instancesWord.value_or(cur->Instances)};
                const Holding before{EffectiveUserOf(cur->User, cur->Path), cur->Instances};
                if (refuseOverLimit(registryLock, w.get(), before, after)) return nullptr;
            }
            registryLock.unlock();
            if (w->Status != StatusStopped) {
                // A worker that is not stopped is someone else's business: a stop in progress
                // keeps its Stopping mark, so exit handling still restarts nothing.
                cli->Write(style::Value("Warning:") + " worker is in " + style::Value(w->Status) +
                           " state\n");
                return nullptr;
            }
            w->Status = Status(StatusInit);
            edit.emplace(w->EditLocked());
            resetForReinit(**edit);
        } else {
            // An id is a second name for its worker: a name equal to one would reach it.
            if (FindByIDLocked(parsed.name)) {
                registryLock.unlock();
                cli->Write(style::Fail(style::Worker(parsed.name) +
                                       " is the id of another worker — pick a different name\n"));
                return nullptr;
            }
            const Holding after{EffectiveUserOf(userWord.value_or(cli->User), cli->Path),
                                instancesWord.value_or(1)};
            if (refuseOverLimit(registryLock, nullptr, std::nullopt, after)) return nullptr;
            w = std::make_shared<Worker>();
            workerLock = std::unique_lock(w->workerMutex);
            w->ID = global::RandomHash();
            w->Status = Status(StatusNew);
            // The name the words end with is in place before anyone can find the worker (the
            // words give the same name and prefix again when they are applied).
            {
                auto first = w->EditLocked();
                setNewWorkerDefaults(*first, *cli);
                first->Name = first->Prefix = parsed.name;
            }
            edit.emplace(w->EditLocked());
            RegisterWorkerLocked(w);
        }
    }
    (*edit)->OwnerUID = cli->UID;
    w->Stopping = false;
    {
        std::lock_guard info(w->infoMutex);
        w->Info = WorkerInfo{};
    }
    applyWords(**edit, parsed, *cli);
    const int32_t instances = (*edit)->Instances;
    edit->Commit();
    workerLock.unlock();
    // The words were this start's alone. They go before the start proper, which may wait out
    // the children's start-up: kept through it, they would leave holes in the heap between
    // what the start makes meanwhile.
    parsed = ParsedWords{};
    std::vector<std::string>().swap(cli->Params);
    {
        std::lock_guard info(w->infoMutex);
        w->Info.TotalChildren = instances;
    }

    // The start proper (dependency wait, loggers, children, listeners, watcher, health check)
    // belongs to the lifecycle code, which reports its own progress and final lines to `cli`.
    if (auto hook = startWorkerHook.load())
        (*hook)(w, cli);
    else
        w->Start(cli);
    return w;
}

} // namespace kiv::workers
