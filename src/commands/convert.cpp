// PM2 ecosystem files (their JSON form) to configuration text. Each app becomes a `worker { }`
// block preceded by "# WARN:" lines for whatever has no counterpart. Every value goes through
// quoteConfValue and is read back through the configuration reader before it is written: a
// value the language cannot carry unchanged is left out with a warning, so that no app value
// can ever add, end or reshape a statement.
#include "commands/convert.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/writer.hpp"
#include "config_parser/config.hpp"
#include "safeio/safeio.hpp"
#include "safeio/userdb.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::commands {

namespace {

namespace json = boost::json;
using Items = std::vector<std::string>;

// ---- the app record ----

struct pm2App {
    std::string Name, Script, Cwd, Interpreter;
    // Fields held as raw JSON can arrive in more than one type, such as instances given as 4 or as
    // "max"; decodeApp stores them unchecked and the conversion functions further down interpret
    // them.
    std::optional<json::value> InterpreterArgs, Args, NodeArgs, Instances;
    std::string ExecMode;
    std::optional<json::value> Watch, IgnoreWatch, WatchDelay;
    std::string MaxMemoryRestart;
    std::optional<json::value> RestartDelay, MaxRestarts, MinUptime, KillTimeout;
    std::string ErrorFile, OutFile, LogFile, LogDateFormat, User;
    // Three states matter here: convertApp turns restarts off for an explicit false, while an
    // absent value counts as on.
    std::optional<bool> Autorestart;
    json::object Env;
    std::string EnvFile, InstanceVar, CronRestart;
    // Filled by populateExtras; both in byte order of their keys.
    std::map<std::string, json::object> EnvProfiles;
    std::map<std::string, std::string> Extra; // key -> raw JSON text
};

// Ties a JSON key to the pm2App member it fills. One of the four member pointers is set per entry,
// and decodeApp picks the expected JSON type by testing which one it is.
struct FieldDef {
    std::string_view key;
    std::string pm2App::*text = nullptr;
    std::optional<json::value> pm2App::*any = nullptr;
    std::optional<bool> pm2App::*flag = nullptr;
    json::object pm2App::*object = nullptr;
};

constexpr FieldDef str(std::string_view k, std::string pm2App::*m) {
    return {k, m, nullptr, nullptr, nullptr};
}
constexpr FieldDef any(std::string_view k, std::optional<json::value> pm2App::*m) {
    return {k, nullptr, m, nullptr, nullptr};
}

// Keys must be lower case, because findDef folds the incoming key and not these. The array size
// has to match the list: a size too large would leave a blank entry with no pointer set, which
// decodeApp would treat as an object field.
const std::array<FieldDef, 27> kFields = {{
    str("name", &pm2App::Name),
    str("script", &pm2App::Script),
    str("cwd", &pm2App::Cwd),
    str("interpreter", &pm2App::Interpreter),
    any("interpreter_args", &pm2App::InterpreterArgs),
    any("args", &pm2App::Args),
    any("node_args", &pm2App::NodeArgs),
    any("instances", &pm2App::Instances),
    str("exec_mode", &pm2App::ExecMode),
    any("watch", &pm2App::Watch),
    any("ignore_watch", &pm2App::IgnoreWatch),
    any("watch_delay", &pm2App::WatchDelay),
    str("max_memory_restart", &pm2App::MaxMemoryRestart),
    any("restart_delay", &pm2App::RestartDelay),
    any("max_restarts", &pm2App::MaxRestarts),
    any("min_uptime", &pm2App::MinUptime),
    any("kill_timeout", &pm2App::KillTimeout),
    str("error_file", &pm2App::ErrorFile),
    str("out_file", &pm2App::OutFile),
    str("log_file", &pm2App::LogFile),
    str("log_date_format", &pm2App::LogDateFormat),
    str("user", &pm2App::User),
    {"autorestart", nullptr, nullptr, &pm2App::Autorestart, nullptr},
    {"env", nullptr, nullptr, nullptr, &pm2App::Env},
    str("env_file", &pm2App::EnvFile),
    str("instance_var", &pm2App::InstanceVar),
    str("cron_restart", &pm2App::CronRestart),
}};

// PM2 keys accepted and dropped without a word.
constexpr std::array<std::string_view, 16> kDroppedPM2Fields = {"merge_logs",
                                                                "combine_logs",
                                                                "time",
                                                                "wait_ready",
                                                                "listen_timeout",
                                                                "vizion",
                                                                "force",
                                                                "treekill",
                                                                "pid_file",
                                                                "kill_retry_time",
                                                                "log_type",
                                                                "increment_var",
                                                                "automation",
                                                                "pmx",
                                                                "source_map_support",
                                                                "shutdown_with_message"};

// Decides whether populateExtras reports a key as unsupported. The dropped keys count as known, so
// they reach neither the output nor the warnings.
bool knownPM2Field(std::string_view key) {
    return std::any_of(kFields.begin(), kFields.end(),
                       [&](const FieldDef& f) { return f.key == key; }) ||
           std::find(kDroppedPM2Fields.begin(), kDroppedPM2Fields.end(), key) !=
               kDroppedPM2Fields.end();
}

std::string_view kindName(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null:
        return "null";
    case json::kind::bool_:
        return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
        return "number";
    case json::kind::string:
        return "string";
    case json::kind::array:
        return "array";
    case json::kind::object:
        return "object";
    }
    return "value";
}

// Words a type mismatch for the user: a name given as 5 reads "cannot read number name as a
// string".
Error typeError(std::string_view field, std::string_view want, const json::value& got) {
    return Fail("cannot read " + std::string(kindName(got)) + " " + std::string(field) + " as " +
                std::string(want));
}

// The entry a JSON key fills: the one named exactly so, else one named so in another case.
template <class Defs> auto findDef(const Defs& defs, std::string_view key) {
    // The exact pass comes first so that folding is tried just for keys that match no entry as
    // written; "Script" fails here and finds "script" on the second pass.
    auto it = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.key == key; });
    if (it != defs.end()) return it;
    const std::string folded = text::ToLower(key);
    return std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.key == folded; });
}

// Copies the known members of one app into the record and stops at the first one of the wrong
// type. A null app is accepted and leaves the record at its defaults, while unknown keys are
// passed over here and picked up by populateExtras.
Result<void> decodeApp(const json::value& v, pm2App& app) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return typeError("app", "an object", v);
    for (const auto& [k, val] : v.get_object()) {
        auto def = findDef(kFields, k);
        if (def == kFields.end()) continue;
        // Null clears a raw field but leaves a typed one as it was: {"args": "x", "ARGS": null}
        // ends without Args, while {"name": "x", "NAME": null} keeps "x".
        if (def->any) {
            if (val.is_null())
                (app.*(def->any)).reset();
            else
                app.*(def->any) = val;
        } else if (val.is_null()) {
            continue;
        } else if (def->text) {
            if (!val.is_string()) return typeError(def->key, "a string", val);
            app.*(def->text) = std::string(val.get_string());
        } else if (def->flag) {
            if (!val.is_bool()) return typeError(def->key, "a boolean", val);
            app.*(def->flag) = val.get_bool();
        } else {
            if (!val.is_object()) return typeError(def->key, "an object", val);
            app.*(def->object) = val.get_object();
        }
    }
    return Ok();
}

// Profiles ("env_<name>" objects) and unknown keys of one app, read from its raw members.
void populateExtras(const json::value& v, pm2App& app) {
    if (!v.is_object()) return;
    for (const auto& [k, val] : v.get_object()) {
        const std::string_view key = k;
        // env_file shares the prefix but is an ordinary string field, so it must be excluded
        // before the rest is taken as a profile name: "env_production" is stored under
        // "production".
        if (key.starts_with("env_") && key != "env_file") {
            if (val.is_object()) app.EnvProfiles[std::string(key.substr(4))] = val.get_object();
        } else if (!knownPM2Field(key)) {
            app.Extra[std::string(key)] = json::serialize(val);
        }
    }
}

std::string_view skipBlanks(std::string_view s) {
    // The four blanks are the ones JSON allows between tokens. Text made of blanks alone gives an
    // empty view, so the callers' starts_with tests are simply false.
    const size_t i = s.find_first_not_of(" \t\r\n");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// The apps list of the object form: `apps`, or a key that equals it but for letter case.
Result<const json::value*> appsOf(const json::value& doc) {
    if (doc.is_null()) return static_cast<const json::value*>(nullptr);
    if (!doc.is_object()) return typeError("ecosystem", "an object", doc);
    // The result points into doc and must not outlive it. An exact "apps" wins over spellings such
    // as "Apps"; with no exact key, the last spelling found is used. Null means there is no list,
    // which the caller treats as zero apps and not as an error.
    const json::value* apps = nullptr;
    for (const auto& [k, val] : doc.get_object())
        if (k == "apps" || (!doc.get_object().contains("apps") && text::ToLower(k) == "apps"))
            apps = &val;
    return apps;
}

// Turns ecosystem JSON into app records, accepting either a bare list or an object that holds the
// list under apps. The records copy what they need, so nothing refers to the parsed document after
// the return.
Result<std::vector<pm2App>> parsePM2JSON(std::string_view bytes) {
    boost::system::error_code ec;
    const json::value doc = json::parse(bytes, ec);
    if (ec) return Fail("invalid JSON: " + ec.message());
    const json::value* list = &doc;
    // The first character that is not blank picks the form: '[' means the document itself is the
    // list, and everything else goes through appsOf, which rejects scalars with a type error.
    if (!skipBlanks(bytes).starts_with('[')) {
        auto apps = appsOf(doc);
        if (!apps) return Fail("invalid JSON: " + apps.error());
        list = *apps;
    }
    std::vector<pm2App> out;
    if (!list || list->is_null()) return out;
    if (!list->is_array())
        return Fail("invalid JSON: " + typeError("apps", "a list", *list).message);
    for (const auto& item : list->get_array()) {
        pm2App app;
        // One app that cannot be decoded fails the whole conversion, so the user does not get an
        // output file that silently lacks a worker.
        if (auto r = decodeApp(item, app); !r) return Fail("invalid JSON: " + r.error());
        populateExtras(item, app);
        out.push_back(std::move(app));
    }
    return out;
}

// ---- value conversions ----

// The number of processors this process may run on.
int cpuCount() {
    // Tries room for 256, 1024, 4096, 16384 and 65536 processors, since the affinity call fails
    // when the set is smaller than the kernel's mask. The affinity mask is preferred over the
    // online count because it respects limits placed on this process.
    for (int n = 256; n <= 1 << 16; n *= 4) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int r = ::sched_getaffinity(0, size, set);
        // Saved at once, because the calls below may overwrite errno before it is tested.
        const int err = errno;
        const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (r == 0) return std::max(count, 1);
        // EINVAL: the kernel's mask is larger than this set.
        if (err != EINVAL) break;
    }
    // sysconf reports failure as -1, which the lower bound turns into 1, so callers get a positive
    // count on every path.
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// Integers beyond 2^53 can be rounded by the cast. That does not disturb the 32-bit range checks,
// and envValToString prints integers that fit int64 before it comes to this function.
std::optional<double> numberOf(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    return std::nullopt;
}

// A value as a warning names it: numbers in plain decimal, strings in single quotes.
std::string shown(const json::value& v) {
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_double()) return text::FormatFloat(v.get_double());
    if (v.is_string()) return "'" + std::string(v.get_string()) + "'";
    return json::serialize(v);
}

// A number the fields can take: finite, and its whole part within 32 bits.
std::optional<int32_t> whole32(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    // Truncating before the range test accepts 2147483647.9 as 2147483647. The test must precede
    // the cast, because converting an out-of-range double to an integer is undefined behaviour.
    const double t = std::trunc(d);
    if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(t);
}

// Separates a number that is too long from text that is no number, once ParseInt has failed:
// "99999999999999999999" passes and is reported as unusable, while "ten" does not and is reported
// as unreadable.
bool looksInteger(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What a JSON value gives as a whole number. Either failure leaves the field out with a
// warning.
struct Whole {
    int32_t value = 0;
    bool unusable = false;   // a number beyond what a field holds
    bool unreadable = false; // a value that holds no number at all
};

// Range failures return value 0 along with the flag, and a value of 0 writes no statement, so the
// flag's sole effect is the warning.
Whole wholeOf(int64_t n) {
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        return {0, true};
    return {static_cast<int32_t>(n)};
}

// Numbers lose their fraction, so 12.7 gives 12, and strings are trimmed first, so " 15 " gives
// 15. An absent field or a blank string gives 0 without a flag, so it is left out without a
// warning; a boolean, list or object is unreadable.
Whole toInt(const std::optional<json::value>& v) {
    if (!v) return {};
    if (auto d = numberOf(*v)) {
        if (auto n = whole32(*d)) return {*n};
        return {0, true};
    }
    if (v->is_string()) {
        const auto t = text::TrimSpace(v->get_string());
        if (auto n = text::ParseInt(t)) return wholeOf(*n);
        return {0, looksInteger(t), !t.empty() && !looksInteger(t)};
    }
    return {0, false, true};
}

// A duration in milliseconds as pm2 reads it: a number of milliseconds, or digits followed by
// one of its units.
Whole toMillis(const std::optional<json::value>& v) {
    // "90s" splits after two digits, finds the unit worth 1000 and gives 90000. A bare "5000" has
    // no unit after its digits, so it falls through to toInt and stays 5000.
    if (!v || !v->is_string()) return toInt(v);
    const std::string_view t = text::TrimSpace(v->get_string());
    // find_first_not_of gives npos when the text is nothing but digits; the minimum brings that
    // back to the length, so substr stays within bounds.
    const size_t digits = std::min(t.find_first_not_of("0123456789"), t.size());
    static constexpr std::array<std::pair<std::string_view, int64_t>, 4> kUnits = {
        {{"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 60 * 60 * 1000}}};
    const auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                                   [&](const auto& u) { return t.substr(digits) == u.first; });
    if (digits == 0 || unit == kUnits.end()) return toInt(v);
    const auto n = text::ParseInt(t.substr(0, digits));
    // Dividing the limit avoids overflow in the multiplication. For hours the limit is 2147483647
    // / 3600000 = 596, so "596h" becomes 2145600000 and "597h" is reported as unusable.
    if (!n || *n > std::numeric_limits<int32_t>::max() / unit->second) return {0, true};
    return wholeOf(*n * unit->second);
}

// Items of a list stay whole, so they may contain blanks. A string is cut at white space with no
// regard for quotes: --title "a b" becomes three items, --title, "a and b".
Items splitArgList(const std::optional<json::value>& v) {
    Items out;
    if (!v) return out;
    if (v->is_array()) {
        for (const auto& item : v->get_array())
            if (item.is_string() && !item.get_string().empty()) out.emplace_back(item.get_string());
    } else if (v->is_string()) {
        std::string_view s = v->get_string();
        constexpr std::string_view kWhite = " \t\n\v\f\r";
        for (size_t i = s.find_first_not_of(kWhite); i != std::string_view::npos;) {
            const size_t end = s.find_first_of(kWhite, i);
            out.emplace_back(s.substr(i, end == std::string_view::npos ? end : end - i));
            i = end == std::string_view::npos ? end : s.find_first_not_of(kWhite, end);
        }
    }
    return out;
}

Items stringItems(const json::array& a) {
    Items out;
    for (const auto& item : a)
        if (item.is_string()) out.emplace_back(item.get_string());
    return out;
}

// `watch` and `ignore_watch` as the items of one statement (the reader joins them with ",").
Items watchPattern(const std::optional<json::value>& v) {
    // A bare true names no files, so it becomes the pattern *.js; false yields no items and
    // therefore no statement.
    if (v && v->is_bool()) return v->get_bool() ? Items{"*.js"} : Items{};
    if (v && v->is_array()) return stringItems(v->get_array());
    if (v && v->is_string() && !v->get_string().empty()) return {std::string(v->get_string())};
    return {};
}

Items joinStringList(const std::optional<json::value>& v) {
    // Booleans are dropped before watchPattern sees them, because there true would become *.js and
    // the worker would ignore the very files it should watch.
    if (v && v->is_bool()) return {};
    return watchPattern(v);
}

// Lower-cases a trailing unit letter and leaves the rest alone: " 300M " becomes "300m" and "1G"
// becomes "1g".
std::string normaliseMem(std::string_view s) {
    std::string out(text::TrimSpace(s));
    if (!out.empty() && out.back() >= 'A' && out.back() <= 'Z')
        out.back() = static_cast<char>(out.back() - 'A' + 'a');
    return out;
}

// Shortest text that reads back as `d`: plain decimal for decimal exponents from -4 to 5,
// else exponent form with a sign and at least two digits (1e-05, 1.2345675e+06).
std::string shortestNumber(double d) {
    // Needs a finite number, which genericText checks first: the scientific form of infinity or
    // NaN has no exponent part to find.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
    const size_t e = s.find('e');
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over: for
    // 1234567.5 the text is 1.2345675e+06 and the exponent read is 6, which keeps the scientific
    // form.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(s);
    // This overwrites the buffer that s views, so s must not be used from here on.
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// The generic text form of a value nested in a list or object; nullopt for a number that is
// not finite.
std::optional<std::string> genericText(const json::value& v) {
    // Recurses through lists and objects. {"b": [1, "x"], "a": null} becomes map[a:<nil> b:[1 x]],
    // with keys sorted so that the result does not depend on their order in the file. One number
    // that is not finite anywhere inside makes the whole value null.
    if (v.is_null()) return "<nil>";
    if (v.is_bool()) return v.get_bool() ? "true" : "false";
    if (v.is_string()) return std::string(v.get_string());
    if (auto d = numberOf(v)) {
        if (!std::isfinite(*d)) return std::nullopt;
        return shortestNumber(*d);
    }
    std::string out;
    if (v.is_array()) {
        out = "[";
        for (const auto& item : v.get_array()) {
            auto t = genericText(item);
            if (!t) return std::nullopt;
            if (out.size() > 1) out += ' ';
            out += *t;
        }
        return out + "]";
    }
    std::map<std::string_view, const json::value*> sorted;
    for (const auto& [k, val] : v.get_object())
        sorted[k] = &val;
    out = "map[";
    for (const auto& [k, val] : sorted) {
        auto t = genericText(*val);
        if (!t) return std::nullopt;
        if (out.size() > 4) out += ' ';
        out.append(k).append(":").append(*t);
    }
    return out + "]";
}

// An env value as text: whole numbers within 64 bits in decimal, strings as they are (the
// whole "KEY=value" is quoted later); nullopt for a number that is not finite.
std::optional<std::string> envValToString(const json::value& v) {
    // At the top level null becomes empty text, giving "KEY=", whereas a null nested in a list or
    // object is spelled <nil> by genericText.
    if (v.is_null()) return "";
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
        return std::to_string(v.get_uint64());
    if (v.is_double()) {
        const double d = v.get_double();
        // The upper bound is exclusive because 2^63 itself does not fit int64. Within the range,
        // 1e6 is written as 1000000, where genericText would give 1e+06; 0.5 has a fraction and
        // goes on to genericText.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63)
            return std::to_string(static_cast<int64_t>(d));
    }
    return genericText(v);
}

// ---- what the text may carry ----

// A comment shows every control byte as "?", and never ends in a backslash (the reader would
// join the next line to it).
std::string commentSafe(std::string_view s) {
    // Replacing line breaks is what keeps text taken from the app on its comment line; left in
    // place, the words after a break would be read as configuration statements.
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (!out.empty() && out.back() == '\\') out += ' ';
    return out;
}

bool hasControl(std::string_view s) {
    // The cast matters where char is signed: without it, the bytes of UTF-8 text would be
    // negative, fall below 0x20 and be refused.
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// True when "key <items quoted and joined>;" reads back as exactly these items and nothing
// else, and the key's own reading keeps them: `path` expands "$".
bool carries(std::string_view key, const Items& items) {
    std::string statement(key);
    statement += ' ';
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // Refused before the parser is tried, so a line break inside a quoted value does not
        // depend on how the reader treats it.
        if (hasControl(item)) return false;
        if (key == "path" && item.find('$') != std::string::npos) return false;
        if (i) statement += ", ";
        statement += quoteConfValue(item);
    }
    statement += ";";
    config_parser::VisitedFiles visited;
    auto c = config_parser::Parse(statement, "/", visited);
    // Exactly one entry must come back. More than one would mean that an item had ended its own
    // statement and begun another.
    if (!c || c->size() != 1) return false;
    const config_parser::Value* v = c->Find(key);
    if (!v) return false;
    // The reader gives a single value as text and several as a list, so the two cases are compared
    // through different accessors.
    if (items.size() == 1) return v->text() && *v->text() == items.front();
    return v->texts() && *v->texts() == items;
}

bool plainEnvKey(std::string_view k) {
    // A name may not begin with a digit: NODE_ENV and _x pass, while 2X and my-key do not. The
    // ranges are spelled out so that the locale has no say.
    if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// One app's text under construction: its warnings and the statements of its block.
struct AppText {
    // Warnings are collected apart from the body because they arise while statements are being
    // written, yet convertApp prints them above the block.
    Items warnings;
    std::string body;

    void warn(std::string w) { warnings.push_back(std::move(w)); }

    // One statement line; nothing for an empty value.
    void writeField(std::string_view key, std::string_view rendered) {
        // The rendered text goes into the body as it stands, so callers must have quoted it
        // already; the exceptions are plain numbers and the literal true.
        if (rendered.empty()) return;
        body.append("    ").append(key);
        // Values line up in a column 16 characters after the indent: exec gets 12 blanks, while
        // max_err_restarts, already 16 long, gets the one blank that must part it from its value.
        body.append(key.size() < 16 ? 16 - key.size() : 1, ' ');
        body.append(rendered).append(";\n");
    }
    void number(std::string_view key, int64_t n) {
        // Zero and negative values write nothing, which leaves the daemon's own default in force
        // and also covers the 0 that comes with a failed conversion.
        if (n > 0) writeField(key, std::to_string(n));
    }
    // A whole number from a JSON value, only when above 0.
    void whole(std::string_view key, std::string_view pm2Key, const std::optional<json::value>& v) {
        put(key, pm2Key, v, toInt(v), "a number");
    }
    void millis(std::string_view key, std::string_view pm2Key,
                const std::optional<json::value>& v) {
        put(key, pm2Key, v, toMillis(v),
            "a duration (milliseconds, or a number followed by ms, s, m or h)");
    }
    void put(std::string_view key, std::string_view pm2Key, const std::optional<json::value>& v,
             const Whole& n, std::string_view readAs) {
        // Reading *v relies on toInt and toMillis raising a flag just when a value is present. A
        // max_restarts of "ten" warns under its pm2 name and says that max_err_restarts was left
        // out.
        if (n.unusable)
            warn(std::string(pm2Key) + " " + shown(*v) + " is not a usable number — " +
                 std::string(key) + " left out.");
        if (n.unreadable)
            warn(std::string(pm2Key) + " " + shown(*v) + " cannot be read as " +
                 std::string(readAs) + " — " + std::string(key) + " left out.");
        number(key, n.value);
    }
    // Items that the reader gives back unchanged, one quoted value each; else the warning.
    bool items(std::string_view key, const Items& values) {
        // All or nothing, unlike eachItem: dropping one argument from params would shift the
        // others and start a different command. An empty list returns true, as there is nothing to
        // refuse.
        if (values.empty()) return true;
        if (!carries(key, values)) {
            std::string shown;
            for (const auto& v : values)
                shown += (shown.empty() ? "" : ", ") + v;
            warn(std::string(key) + " '" + shown +
                 "' cannot be written so that it reads back unchanged — left out, set it by "
                 "hand.");
            return false;
        }
        writeField(key, joinQuoted(values));
        return true;
    }
    void text(std::string_view key, const std::string& value) {
        if (!value.empty()) items(key, {value});
    }
    // Each item on its own, so that one that cannot be carried leaves the others in place.
    void eachItem(std::string_view key, const Items& values) {
        Items kept;
        for (const auto& v : values) {
            // Items are checked one at a time and then written as a single statement, so the user
            // gets a warning for the exact item that was left out.
            if (carries(key, {v}))
                kept.push_back(v);
            else
                warn(std::string(key) + " item '" + v +
                     "' cannot be written so that it reads back unchanged — left out.");
        }
        if (!kept.empty()) writeField(key, joinQuoted(kept));
    }
};

struct ExecParams {
    std::string exec;
    Items params;
};

// Builds the command in the order an interpreter expects: its own options, the script, then the
// script's arguments. Script app.js with node_args "--inspect" and args "-p 80" gives exec node
// and params --inspect, app.js, -p, 80.
ExecParams resolveExecParams(const pm2App& app, AppText& out) {
    const std::string interpreter(text::TrimSpace(app.Interpreter));
    const std::string script(text::TrimSpace(app.Script));
    ExecParams r;
    bool scriptIsArg = true;
    if (interpreter.empty() || interpreter == "node") {
        r.exec = "node";
    } else if (interpreter == "none") {
        // With interpreter none the script is itself the program, so it must not appear a second
        // time among the params.
        r.exec = script;
        scriptIsArg = false;
    } else {
        r.exec = interpreter;
    }
    // The options are meant for node, and another interpreter would take them as its own, so they
    // are dropped with a warning.
    if (app.NodeArgs) {
        if (r.exec == "node")
            r.params = splitArgList(app.NodeArgs);
        else
            out.warn("node_args is set but interpreter is " + r.exec + " — node_args dropped.");
    }
    for (auto& a : splitArgList(app.InterpreterArgs))
        r.params.push_back(std::move(a));
    if (scriptIsArg && !script.empty()) r.params.push_back(script);
    for (auto& a : splitArgList(app.Args))
        r.params.push_back(std::move(a));
    return r;
}

// Returns the worker count, where 0 means no instances statement is written. A count derived from
// the processors comes with a warning, because it describes the converting host and not
// necessarily the one that will run the workers.
int resolveInstances(const std::optional<json::value>& v, AppText& out) {
    if (!v) return 0;
    if (auto d = numberOf(*v)) {
        const auto n = whole32(*d);
        if (!n) {
            out.warn("instances " + shown(*v) + " is not a usable number — left out.");
            return 0;
        }
        // Positive counts pass as given, so 4 stays 4 and 2.9 becomes 2. Zero, negative numbers
        // and fractions such as 0.5, which truncates to 0, take the processor count.
        if (*n > 0) return *n;
        const int cpus = cpuCount();
        out.warn("instances " + std::to_string(*n) + " in pm2 means 'one per CPU' — resolved to " +
                 std::to_string(cpus) +
                 " on the converting host. Adjust if the target host has a different CPU count.");
        return cpus;
    }
    if (!v->is_string()) return 0;
    const std::string written(v->get_string());
    const std::string s = text::ToLower(text::TrimSpace(written));
    if (s == "max" || s == "auto" || s == "-1" || s == "0") {
        const int cpus = cpuCount();
        out.warn("instances '" + written + "' resolved to " + std::to_string(cpus) +
                 " (CPU count on the converting host).");
        return cpus;
    }
    const auto n = text::ParseInt(s);
    if (!n || *n < std::numeric_limits<int32_t>::min() ||
        *n > std::numeric_limits<int32_t>::max()) {
        // Tells the user about a count that is too large, such as "99999999999", which would
        // otherwise vanish from the output unexplained.
        if (looksInteger(s))
            out.warn("instances '" + written + "' is not a usable number — left out.");
        return 0;
    }
    if (*n > 0) return static_cast<int>(*n);
    // Reached by negative texts such as "-2"; the usual spellings "0" and "-1" have been handled
    // above.
    const int cpus = cpuCount();
    out.warn("instances " + s + " resolved to " + std::to_string(cpus) + ".");
    return cpus;
}

// PM2 (moment) date tokens to timestamp directives, tried in this order at each position.
// The zone offsets have no directive and are left out; "a" prints upper-case.
struct DateToken {
    std::string_view token, directive;
};
// The first match wins, so a token must stand before any shorter one that begins it. If YY came
// before YYYY, a four-digit year would be read as two short years and become %y%y.
constexpr std::array<DateToken, 17> kDateTokens = {{
    {"YYYY", "%Y"},
    {"MMMM", "%M"},
    {"dddd", "%W"},
    {"SSS", "%F"},
    {"MMM", "%b"},
    {"ddd", "%a"},
    {"ZZ", ""},
    {"YY", "%y"},
    {"MM", "%m"},
    {"DD", "%d"},
    {"HH", "%H"},
    {"hh", "%I"},
    {"mm", "%i"},
    {"ss", "%S"},
    {"Z", ""},
    {"A", "%p"},
    {"a", "%p"},
}};

// Walks the format once, replacing tokens and copying other characters. "YYYY-MM-DD HH:mm Z"
// becomes "%Y-%m-%d %H:%i " and, after the trim, "%Y-%m-%d %H:%i".
std::string momentToTimeFormat(std::string_view format, AppText& out) {
    std::string result;
    bool matched = false, zone = false, lowerAmPm = false;
    for (size_t i = 0; i < format.size();) {
        auto t = std::find_if(kDateTokens.begin(), kDateTokens.end(), [&](const DateToken& d) {
            return format.substr(i).starts_with(d.token);
        });
        if (t == kDateTokens.end()) {
            // A literal "%" would start a directive.
            result += format[i] == '%' ? "%%" : std::string(1, format[i]);
            ++i;
            continue;
        }
        matched = true;
        // An empty directive marks the offset tokens, so this flag is set for Z and ZZ without
        // naming them here.
        zone = zone || t->directive.empty();
        lowerAmPm = lowerAmPm || t->token == "a";
        result += t->directive;
        i += t->token.size();
    }
    if (!matched) {
        out.warn("log_date_format '" + std::string(format) +
                 "' has no translation into a KIV timestamp format — emitted verbatim, review it.");
        // Returns the input and not result, in which percent signs have been doubled: a format
        // already written as "%H:%i" holds no token and must come through unchanged.
        return std::string(format);
    }
    if (zone) {
        out.warn("log_date_format '" + std::string(format) +
                 "': KIV timestamps have no zone offset — the Z/ZZ tokens were left out.");
        // The blank that set the offset apart would otherwise end the format.
        result = std::string(text::TrimSpace(result));
    }
    if (lowerAmPm)
        out.warn("log_date_format '" + std::string(format) +
                 "': KIV prints AM/PM in capitals only — 'a' became %p.");
    return result;
}

// The values of one env object as text, by key in byte order; a value that has no text (a
// number that is not finite) is left out with a warning when `what` names the object.
std::map<std::string, std::string> envItems(const json::object& env, std::string_view what,
                                            AppText* out) {
    // An ordered map makes the output repeatable whatever the order in the JSON. Passing null for
    // out silences the warnings, as is done for profiles that end up as comments.
    std::map<std::string, std::string> items;
    for (const auto& [k, v] : env) {
        if (auto value = envValToString(v))
            items[std::string(k)] = *value;
        else if (out)
            out->warn(std::string(what) + " " + std::string(k) +
                      " holds a number that is not finite — left out.");
    }
    return items;
}

// Merges the base env with one profile and writes the others as comments. With PORT 80 in env and
// 8080 in env_production, the statement carries PORT=8080. Without a production profile, the first
// name in byte order is merged.
void buildEnvLines(const pm2App& app, AppText& out) {
    auto merged = envItems(app.Env, "env", &out);
    const json::object* profile = nullptr;
    std::string profileName;
    if (auto p = app.EnvProfiles.find("production"); p != app.EnvProfiles.end()) {
        profileName = p->first;
        profile = &p->second;
    } else if (!app.EnvProfiles.empty()) {
        profileName = app.EnvProfiles.begin()->first;
        profile = &app.EnvProfiles.begin()->second;
    }
    if (profile)
        for (auto& [k, v] : envItems(*profile, "env_" + profileName, &out))
            merged[k] = std::move(v);
    if (merged.empty()) return;

    Items written;
    for (const auto& [k, v] : merged) {
        // Checked before the key is joined to its value: a key that held "=" would move the point
        // at which name and value are split.
        if (!plainEnvKey(k)) {
            out.warn("env key '" + k + "' is not a plain name (letters, digits, _) — left out.");
            continue;
        }
        written.push_back(k + "=" + v);
    }
    // Each pair is carried on its own, so one difficult value costs that variable and not the
    // whole environment.
    out.eachItem("env", written);

    if (profile)
        out.body += "    # ↑ env merged base + env_" + commentSafe(profileName) +
                    " (pm2 default profile)\n";
    for (const auto& [name, env] : app.EnvProfiles) {
        // Compared by address, which works because profile points into this same map; the merged
        // profile is thus not repeated as an alternative.
        if (&env == profile) continue;
        Items alt;
        for (const auto& [k, v] : envItems(env, "", nullptr))
            alt.push_back(k + "=" + v);
        out.body += "    # alternative env profile from pm2 (env_" + commentSafe(name) + "):\n";
        // These lines skip the read-back check because they are comments; commentSafe holds them
        // to one line. A user who enables one should look over its values first.
        out.body += "    #   env             " + commentSafe(joinQuoted(alt)) + ";\n";
    }
}

// pm2 runs an app that names no user as the user who started it, normally the owner of the
// ecosystem file; without a user the daemon would refuse to run the worker as root.
void defaultUser(std::string_view sourcePath, std::string_view owner, AppText& a) {
    if (owner.empty()) {
        a.warn("no user set, and the owner of " + std::string(sourcePath) +
               " has no name on this host — add a `user` line before loading.");
        return;
    }
    // When the name cannot be carried, items has already warned; returning here avoids a second
    // message claiming that the user was written.
    if (!a.items("user", {std::string(owner)})) return;
    a.warn("no user set — written as " + std::string(owner) + ", the owner of " +
           std::string(sourcePath) +
           ", whom pm2 would have run it as; change it if the app should run as someone else.");
}

// Renders one app as warnings followed by its worker block. The helpers add to the same AppText in
// call order, so moving a call changes the order of statements or warnings but not their meaning.
std::string convertApp(const pm2App& app, std::string_view sourcePath, std::string_view owner) {
    AppText a;
    const ExecParams ep = resolveExecParams(app, a);
    const int instances = resolveInstances(app.Instances, a);
    if (app.ExecMode == "cluster")
        a.warn("exec_mode 'cluster' has no KIV equivalent — using plain fork + " +
               std::to_string(instances) +
               " instances. If you relied on node's cluster module for shared socket binding, add "
               "a `server:` line so KIV's reverse proxy load-balances instead.");
    std::string timeFormat;
    if (!app.LogDateFormat.empty()) timeFormat = momentToTimeFormat(app.LogDateFormat, a);
    if (!app.CronRestart.empty())
        a.warn("cron_restart '" + app.CronRestart +
               "' — KIV has no scheduled restart; wire a systemd timer or external cron.");
    for (const auto& [key, raw] : app.Extra)
        a.warn("pm2 field '" + key + "' is unsupported by KIV — review.");

    a.text("name", app.Name);
    a.text("exec", ep.exec);
    a.items("params", ep.params);
    a.text("path", app.Cwd);
    a.number("instances", instances);
    // An explicit user is taken as it is; the file owner is a fallback and comes with a warning,
    // since the choice decides which account the app runs under.
    if (app.User.empty())
        defaultUser(sourcePath, owner, a);
    else
        a.text("user", app.User);
    a.text("env_index", app.InstanceVar);
    buildEnvLines(app, a);
    a.text("env_file", app.EnvFile);
    // log_file takes precedence, and out_file is used when it is absent or empty; there is one log
    // statement to fill.
    a.text("log", app.LogFile.empty() ? app.OutFile : app.LogFile);
    a.text("err_log", app.ErrorFile);
    a.text("log_time_format", timeFormat);
    // Written unless autorestart is explicitly false, so an app that does not mention it still
    // restarts after an error.
    if (!(app.Autorestart && !*app.Autorestart)) a.writeField("restart_err", "true");
    a.whole("restart_delay", "restart_delay", app.RestartDelay);
    a.whole("max_err_restarts", "max_restarts", app.MaxRestarts);
    a.millis("err_grace", "min_uptime", app.MinUptime);
    a.whole("kill_timeout", "kill_timeout", app.KillTimeout);
    a.eachItem("watch", watchPattern(app.Watch));
    a.eachItem("watch_ignore", joinStringList(app.IgnoreWatch));
    a.whole("watch_delay", "watch_delay", app.WatchDelay);
    a.text("memory_limit", normaliseMem(app.MaxMemoryRestart));

    std::string out;
    // Warnings quote raw app text such as names and arguments, hence the pass through commentSafe
    // before they join the file.
    for (const auto& w : a.warnings)
        out += "# WARN: " + commentSafe(w) + "\n";
    out += "worker {\n" + a.body + "}\n";
    return out;
}

std::string buildKIVConf(const std::vector<pm2App>& apps, std::string_view sourcePath,
                         std::string_view owner) {
    // An empty list gives this header alone. The source path is chosen by the caller and so goes
    // through commentSafe as well.
    std::string out = "# Converted from PM2 ecosystem config via `kiv convert`.\n"
                      "# Source: " +
                      commentSafe(sourcePath) +
                      "\n"
                      "# Review the WARN lines below — those are pm2 features that don't\n"
                      "# map cleanly onto KIV. Then `kiv reload <thisfile>` to apply.\n\n";
    for (size_t i = 0; i < apps.size(); ++i) {
        if (i) out += "\n";
        out += convertApp(apps[i], sourcePath, owner);
    }
    return out;
}

// ---- the daemon road ----

std::string extensionOf(std::string_view path) {
    // Taking the base name first keeps a dot in a directory from counting: /srv/app.d/config has
    // no extension, while /srv/App.JSON gives .json.
    const std::string base = text::Base(path);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos ? "" : text::ToLower(std::string_view(base).substr(dot));
}

const std::string kJavaScriptAdvice =
    ": the kiv CLI evaluates it with node on your side and sends the result — run `kiv "
    "convert` from a shell where node is installed, or export the config to JSON first";

// Reads the file and settles its format by extension first, then by content. JavaScript is refused
// with advice and not evaluated, so nothing from the file runs inside the daemon.
Result<std::vector<pm2App>> loadPM2Config(const std::string& path) {
    // Links owned by someone else are not followed and only regular files are read, so a
    // planted link or a FIFO cannot make the daemon read what the caller did not mean.
    auto resolved = safeio::ResolveTrusted(path);
    auto bytes =
        resolved ? safeio::ReadNoFollow(*resolved) : Result<std::string>(Error{resolved.error()});
    // Tested ahead of the extension, so a missing .js file is reported as unreadable and the user
    // is not sent off to convert it.
    if (!bytes) return Fail("could not read " + path + ": " + bytes.error());
    const std::string ext = extensionOf(path);
    if (ext == ".js" || ext == ".cjs" || ext == ".mjs")
        return Fail(path + " is JavaScript" + kJavaScriptAdvice);
    if (ext == ".json") return parsePM2JSON(*bytes);
    // A file with another extension, or none, still counts as JSON if its first character that is
    // not blank opens an object or a list; the parser then has the last word.
    const auto start = skipBlanks(*bytes);
    if (start.starts_with('{') || start.starts_with('[')) return parsePM2JSON(*bytes);
    if (bytes->find("module.exports") != std::string::npos)
        return Fail(path + " looks like JavaScript" + kJavaScriptAdvice);
    return Fail("could not detect format of " + path + " (expected .json or .js / .cjs)");
}

// A relative path is taken from the caller's directory and cleaned; an absolute one is kept.
std::string absoluteIn(const std::string& dir, const std::string& path) {
    // With the directory /home/app, eco.json becomes /home/app/eco.json. The daemon's own working
    // directory would be the wrong base for a path that the caller typed.
    if (path.starts_with('/')) return path;
    return text::JoinPath(dir, path);
}

// Replaces the output in one rename, keeping an existing file's mode and owner; a link at the
// output path is refused rather than followed or replaced.
Result<void> writeOutput(const std::string& path, std::string_view data) {
    struct stat st {};
    // lstat examines the link itself, where stat would report its target. When nothing exists at
    // the path the call fails and the write goes ahead.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Fail(path + " is a symlink — refusing to follow it");
    return safeio::WriteFileAtomic(path, data, 0640);
}

} // namespace

// A list without apps succeeds with a count of 0 and a text that is just the header, so callers
// must detect failure by the error string and not by the count.
ConvertResult ConvertPM2(std::string_view json, std::string_view sourcePath,
                         std::string_view owner) {
    auto apps = parsePM2JSON(json);
    if (!apps) return {"", 0, apps.error()};
    return {buildKIVConf(*apps, sourcePath, owner), static_cast<int>(apps->size()), ""};
}

// stat follows links, so this names the owner of the file a link leads to. Empty means the file
// could not be examined or its uid has no account name here; defaultUser then asks for a user
// line.
std::string OwnerName(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const safeio::PasswdAnswer pw = safeio::PasswdByUid(st.st_uid);
    return pw.found ? pw.entry.name : std::string();
}

// Runs the convert command in either of two forms: a config path with an optional output path, or
// --inline-json followed by the JSON text, the original path and an optional output path. Without
// an output path the converted text is the reply.
void Cli_Convert(global::CLI& cli) {
    const std::string fail(global::kFailMark);
    const auto& p = cli.Params;
    if (p.empty()) {
        cli.Write(fail + "PM2 config path is missing\n" +
                  style::Hint("Usage: " + style::Cmd("kiv convert <pm2-config> [output]") + "\n") +
                  style::Hint("Supports JSON and JavaScript (.js / .cjs) ecosystem files. Writes "
                              "to stdout when no output path is given.\n"));
        return;
    }
    const bool inline_ = p[0] == "--inline-json";
    if (inline_ && p.size() < 3) {
        cli.Write(fail + "convert --inline-json needs the JSON and the original path\n");
        return;
    }
    // Index of the source path, with the output path right after it: positions 0 and 1 in the
    // plain form, 2 and 3 in the inline one.
    const size_t first = inline_ ? 2 : 0;
    const std::string source = absoluteIn(cli.Path, p[first]);
    const std::string output = p.size() > first + 1 ? absoluteIn(cli.Path, p[first + 1]) : "";

    // In the inline form the source file is not read as configuration; its path still appears in
    // the header, and its owner serves as the fallback user.
    auto apps = inline_ ? parsePM2JSON(p[1]) : loadPM2Config(source);
    if (!apps) {
        cli.Write(fail + apps.error() + "\n");
        return;
    }
    // Stops before the write, so an input without apps does not replace an existing output file
    // with a bare header.
    if (apps->empty()) {
        cli.Write(style::Warn("No apps found in " + style::Path(source) + "\n"));
        return;
    }
    const std::string conf = buildKIVConf(*apps, source, OwnerName(source));
    if (output.empty()) {
        cli.Write(conf);
        return;
    }
    if (auto w = writeOutput(output, conf); !w) {
        cli.Write(fail + "Could not write " + output + ": " + w.error() + "\n");
        return;
    }
    const std::string hint(global::kHintMark);
    cli.Write(style::Ok("Wrote ç6-" + std::to_string(apps->size()) + " workerçR- block(s) → " +
                        style::Path(output) + "\n") +
              hint + "Review the WARN comments first.\n" + hint + "To activate: either " +
              style::Cmd("cat " + output + " >> /etc/kiv/kiv.conf") + " and " +
              style::Cmd("kiv reload /etc/kiv/kiv.conf") + ",\n" + hint + "             or " +
              style::Cmd("kiv reload " + output) + " (note: that command treats the file as the\n" +
              hint + "             " +
              style::Dim("complete set of workers — siblings not in it will be stopped") + ").\n");
}

} // namespace kiv::commands
