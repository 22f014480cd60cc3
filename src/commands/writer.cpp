/*
 * Turns a worker's settings into the text of a `worker { ... }` block that the configuration
 * parser can read again. serializeWorker walks kWriterRows, a table built at compile time from the
 * settings list; the form in each row decides whether its key is worth a line and appends it
 * through one shared BlockWriter. Quoted values are also parsed back and compared, and the keys
 * that come back different are collected in the caller's `unwritable` list. The text is complete
 * even then, so a caller has to look at that list before using it. Without a list nothing is
 * compared.
 */
#include "commands/writer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "commands/blocks.hpp"
#include "config_parser/config.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"
#include "workers/vanguard_patterns.hpp"

namespace kiv::commands {

namespace {

using config_parser::Config;
using config_parser::Value;
using Items = std::vector<std::string>;

// Covers the Unicode blanks as well as the ASCII ones, because quoteConfValue puts quotes around a
// value that begins or ends with any of them.
bool isSpaceRune(char32_t r) {
    constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                    0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (r >= 0x2000 && r <= 0x200A) ||
           std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces);
}

bool startsWithSpace(std::string_view s) {
    const auto r = text::DecodeRune(s);
    return r.valid && isSpaceRune(r.value);
}

bool endsWithSpace(std::string_view s) {
    // The last rune starts at most three continuation bytes before the end.
    for (size_t back = 1; back <= std::min<size_t>(4, s.size()); ++back) {
        // Walks back over continuation bytes to the lead byte of the last rune. For U+3000, the
        // bytes E3 80 80, the steps 1 and 2 are skipped and step 3 decodes a rune of size 3. The
        // comparison of size and `back` makes sure the rune ends exactly where the text does.
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const auto r = text::DecodeRune(s.substr(s.size() - back));
        return r.valid && r.size == back && isSpaceRune(r.value);
    }
    return false;
}

// What the reader makes of the statement "key VALUE;".
std::optional<Config> readBack(std::string_view key, std::string_view rendered) {
    // The value is tried as a top-level statement of its own, at whatever depth the real line
    // stands. A parse error gives nullopt, which check() counts as not reading back.
    std::string statement(key);
    statement += ' ';
    statement += rendered;
    statement += ';';
    config_parser::VisitedFiles visited;
    auto c = config_parser::Parse(statement, "/", visited);
    if (!c) return std::nullopt;
    return std::move(c.value());
}

// One item reads as a text, several as a list of texts.
bool readsAs(const Config& c, std::string_view key, const Items& items) {
    const Value* v = c.Find(key);
    if (!v) return false;
    // The shape has to match too: a single item that comes back as a list, even a list of one, is
    // not accepted.
    if (items.size() == 1) return v->text() && *v->text() == items.front();
    return v->texts() && *v->texts() == items;
}

// The texts a key holds after reading: one text or a list.
Items textsOf(const Config& c, std::string_view key) {
    const Value* v = c.Find(key);
    if (!v) return {};
    if (const auto* t = v->text()) return {*t};
    if (const auto* l = v->texts()) return *l;
    return {};
}

// The list keys that mirror a `run` option are read as the option is: every item split at
// `sep`, pieces trimmed, empty pieces dropped.
// A `sep` of 0 keeps each item whole (env items may hold ";").
Items splitAsOption(const Items& read, char sep) {
    // With ',' the items {"a, b", "c,"} become {"a", "b", "c"}. With a `sep` of 0 an item is not
    // split, but it is still trimmed, and dropped when blank.
    Items out;
    for (const auto& item : read)
        for (const auto& piece :
             sep ? text::Split(item, std::string_view(&sep, 1)) : std::vector<std::string>{item})
            if (auto t = text::TrimSpace(piece); !t.empty()) out.emplace_back(t);
    return out;
}

// Collects the lines of one block in `out`. In its methods `depth` is the number of leading TABs
// and `sep` the number of TABs between key and value. The `unwritable` list belongs to the caller
// and may be null.
class BlockWriter {
public:
    explicit BlockWriter(std::vector<std::string>* unwritable) : unwritable_(unwritable) {}

    std::string out;

    void open(int depth, std::string_view name) {
        out.append(static_cast<size_t>(depth), '\t');
        out.append(name).append(" {\n");
    }
    void close(int depth) {
        out.append(static_cast<size_t>(depth), '\t');
        out += "}\n";
    }
    // A key line with the value as given.
    void raw(int depth, std::string_view key, int sep, std::string_view value) {
        // Nothing is quoted or checked at this level, so the value must already be in the form the
        // parser expects, like a number, a switch word or the result of quoteConfValue.
        out.append(static_cast<size_t>(depth), '\t');
        out.append(key).append(static_cast<size_t>(sep), '\t').append(value).append(";\n");
    }
    void number(int depth, std::string_view key, int sep, int64_t v) {
        raw(depth, key, sep, std::to_string(v));
    }
    void decimal(int depth, std::string_view key, int sep, double v) {
        raw(depth, key, sep, text::FormatFloat(v));
    }
    // One text, quoted; `path` names the key in the report of values that do not read back.
    void text(int depth, std::string_view key, int sep, const std::string& v,
              std::string_view path) {
        // The check only reports; the line is written either way. The bare key is used for reading
        // back, while `path`, such as "statsd:host", is what the report shows.
        const std::string q = quoteConfValue(v);
        check(path, key, q, [&](const Config& c) { return readsAs(c, key, {v}); });
        raw(depth, key, sep, q);
    }
    void text(int depth, std::string_view key, int sep, const std::string& v) {
        text(depth, key, sep, v, key);
    }
    // Items quoted one by one and joined on one line; `same` tells whether what the reader
    // made of the line is the list (by default: the texts read back are the items).
    template <class Same>
    void list(int depth, std::string_view key, int sep, const Items& items, Same&& same) {
        const std::string line = joinQuoted(items);
        check(key, key, line, same);
        raw(depth, key, sep, line);
    }
    void list(int depth, std::string_view key, int sep, const Items& items) {
        list(depth, key, sep, items, [&](const Config& c) { return readsAs(c, key, items); });
    }
    // A list key whose items the reader splits at `split`.
    void splitList(std::string_view key, const Items& items, char split) {
        // Compared after splitting, because quotes do not protect a separator here: the item "a,b"
        // reads back as one text, is then split into "a" and "b", and so gets reported.
        list(1, key, 2, items,
             [&](const Config& c) { return splitAsOption(textsOf(c, key), split) == items; });
    }
    // One item of such a key on a line of its own.
    void splitItem(std::string_view key, const std::string& item, char split) {
        // With a `split` of 0 an item like "A=1;B=2" is quoted for its ";" and compares equal. One
        // with a leading blank does not, since the blank is trimmed on reading.
        const std::string q = quoteConfValue(item);
        check(key, key, q, [&](const Config& c) {
            return splitAsOption(textsOf(c, key), split) == Items{item};
        });
        raw(1, key, 2, q);
    }

    template <class Same>
    void check(std::string_view path, std::string_view key, std::string_view rendered,
               Same&& same) {
        // A null list turns checking off altogether, which also saves parsing every value.
        if (!unwritable_) return;
        const auto c = readBack(key, rendered);
        if (c && same(*c)) return;
        // A path is reported once, however many of its lines fail: two bad allow_ip entries give a
        // single "vanguard:allow_ip".
        if (std::find(unwritable_->begin(), unwritable_->end(), path) == unwritable_->end())
            unwritable_->emplace_back(path);
    }

private:
    std::vector<std::string>* unwritable_;
};

// Absent fields are left out one by one, but the braces are written even when no field remains, so
// the presence of the block itself is kept.
void writeStatsd(BlockWriter& b, const workers::StatsdConfig& s) {
    b.open(1, "statsd");
    if (!s.Host.empty()) b.text(2, "host", 2, s.Host, "statsd:host");
    if (!s.Prefix.empty()) b.text(2, "prefix", 2, s.Prefix, "statsd:prefix");
    if (s.Interval > 0) b.number(2, "interval", 1, s.Interval);
    b.close(1);
}

void writeVanguard(BlockWriter& b, const workers::VanguardConfig& v) {
    using std::chrono::duration_cast;
    b.open(1, "vanguard");
    // Entries that could not be read are written back as they stood: dropping an unreadable
    // allow entry would turn a list that refuses everyone into no list at all.
    for (const auto& r : v.AllowIPs)
        b.text(2, "allow_ip", 1, r.Raw(), "vanguard:allow_ip");
    for (const auto& raw : v.UnreadAllowIPs)
        b.text(2, "allow_ip", 1, raw, "vanguard:allow_ip");
    for (const auto& r : v.BanIPs)
        b.text(2, "ban_ip", 2, r.Raw(), "vanguard:ban_ip");
    for (const auto& raw : v.UnreadBanIPs)
        b.text(2, "ban_ip", 2, raw, "vanguard:ban_ip");
    for (const auto& p : v.BanPaths)
        b.text(2, "ban_path", 1, p.Raw(), "vanguard:ban_path");
    for (const auto& m : v.AllowMethods)
        b.text(2, "allow_method", 1, m, "vanguard:allow_method");
    for (const auto& m : v.BanMethods)
        b.text(2, "ban_method", 1, m, "vanguard:ban_method");
    if (v.RateLimit != 0) b.decimal(2, "rate_limit", 1, v.RateLimit);
    // A burst equal to the rate limit is left out as well as a burst of 0: with a limit of 10, a
    // burst of 10 gives no line and 20 does.
    if (v.RateBurst != 0 && v.RateBurst != v.RateLimit) b.decimal(2, "rate_burst", 1, v.RateBurst);
    // The units differ between the keys: ban_ttl is written in milliseconds, ban_path_ttl and
    // log_summary in seconds. A duration of 90 s is 90000 in the first and 90 in the other two.
    if (v.BanTTL.count() > 0)
        b.number(2, "ban_ttl", 2, duration_cast<std::chrono::milliseconds>(v.BanTTL).count());
    if (v.BanPathTTL.count() > 0)
        b.number(2, "ban_path_ttl", 1, duration_cast<std::chrono::seconds>(v.BanPathTTL).count());
    if (v.BanPathCI) b.raw(2, "ban_path_ci", 1, "true");
    if (!v.BanResponse.empty() && v.BanResponse != workers::kDefaultBanResponse)
        b.text(2, "ban_response", 1, v.BanResponse, "vanguard:ban_response");
    // Written only for the disabled state; with logging on there is no `log` line.
    if (v.LogDisabled) b.raw(2, "log", 2, "off");
    if (v.LogSummary.count() > 0)
        b.number(2, "log_summary", 1, duration_cast<std::chrono::seconds>(v.LogSummary).count());
    b.close(1);
}

void writeCrashHook(BlockWriter& b, const workers::CrashHookConfig& h) {
    b.open(1, "on_crash");
    // Written without a test for emptiness, because the CrashHookBlock form calls this only when a
    // URL is set.
    b.text(2, "url", 2, h.URL, "on_crash:url");
    // Compared without regard to case, so "post" is left out just like "POST". The same holds for
    // "err" as the log source below.
    if (!h.Method.empty() && text::ToUpper(h.Method) != "POST")
        b.text(2, "method", 2, h.Method, "on_crash:method");
    if (h.Debounce > 0) b.number(2, "debounce", 1, h.Debounce);
    if (h.LogLines > 0) b.number(2, "log_lines", 1, h.LogLines);
    if (!h.LogSource.empty() && text::ToLower(h.LogSource) != "err")
        b.text(2, "log_source", 1, h.LogSource, "on_crash:log_source");
    if (!h.Secret.empty()) b.text(2, "secret", 2, h.Secret, "on_crash:secret");
    b.close(1);
}

void writeDashboard(BlockWriter& b, const workers::DashConfig& d, const std::string& workerName) {
    b.open(1, "dashboard");
    // A dashboard name equal to the worker's own is redundant and left out, as are 6 columns and 3
    // rows. Zero counts as unset for both numbers.
    if (!d.Name.empty() && d.Name != workerName) b.text(2, "name", 2, d.Name, "dashboard:name");
    if (d.Cols != 0 && d.Cols != 6) b.number(2, "cols", 2, d.Cols);
    if (d.Rows != 0 && d.Rows != 3) b.number(2, "rows", 2, d.Rows);
    for (const auto& m : d.Modules) {
        b.open(2, "module");
        auto quoted = [&](std::string_view key, int sep, const std::string& v) {
            // All modules share these report paths, such as "dashboard:module:type", so the report
            // names the field but not the module it was found in.
            if (!v.empty()) b.text(3, key, sep, v, "dashboard:module:" + std::string(key));
        };
        if (m.ID != 0) b.number(3, "id", 2, m.ID);
        quoted("type", 2, m.Type);
        quoted("name", 2, m.Name);
        quoted("source", 2, m.Source);
        // The position is always written, 0 included, whereas a width or height of 0 or 1 is left
        // out below.
        b.number(3, "x", 2, m.X);
        b.number(3, "y", 2, m.Y);
        if (m.W != 0 && m.W != 1) b.number(3, "w", 2, m.W);
        if (m.H != 0 && m.H != 1) b.number(3, "h", 2, m.H);
        quoted("unit", 2, m.Unit);
        if (m.Min != 0) b.decimal(3, "min", 2, m.Min);
        if (m.Max != 0) b.decimal(3, "max", 2, m.Max);
        quoted("color", 2, m.Color);
        quoted("base_color", 1, m.BaseColor);
        b.close(2);
    }
    b.close(1);
}

// ---- the writer forms the settings table names; each writes its member's line(s) ----

using workers::WorkerSettings;
using WriteFn = void (*)(BlockWriter&, const WorkerSettings&, std::string_view key);

namespace form {

// Every form takes the same three arguments: the member, the address of its default and the
// address of its fallback. Those that need only the member leave the others unnamed. The equal
// shape lets the settings table name any form, so a new one must follow it too.
template <auto M, auto, auto> struct Quoted {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (!(w.*M).empty()) b.text(1, key, 2, w.*M);
    }
};
// The items quoted one by one on one line.
template <auto M, auto, auto> struct Params {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (!(w.*M).empty()) b.list(1, key, 2, w.*M);
    }
};
template <auto M, auto, auto> struct PathKey {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if ((w.*M).empty()) return;
        // Compared through blockPath instead of as plain text. A directory that really contains
        // something like "$HOME" would be expanded on the next load and is therefore reported.
        const std::string q = quoteConfValue(w.*M);
        // The reader expands $NAME references in the directory.
        b.check(key, key, q, [&](const Config& c) { return blockPath(c) == w.*M; });
        b.raw(1, key, 2, q);
    }
};
template <auto M, auto, auto> struct NonZero {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        // Negative values are written as well; only 0 counts as unset.
        if (w.*M != 0) b.number(1, key, 2, w.*M);
    }
};
// Above 0 and not the value an absent key gives (the fallback, else the default).
template <auto M, auto D, auto F> struct UnlessDefault {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        int64_t absent = 0;
        // Decided at compile time per setting: a fallback, where there is one, takes the place of
        // the default. With a default of 3 and a fallback of 5, the value 5 gives no line, 3 gives
        // one, and 0 never does.
        if constexpr (!workers::settings::isNone<decltype(*F)>)
            absent = *F;
        else
            absent = workers::settings::valueOr0<int64_t>(*D);
        if (w.*M > 0 && w.*M != absent) b.number(1, key, 2, w.*M);
    }
};
// Any value but the default of a new worker, 0 included.
template <auto M, auto D, auto> struct NotDefault {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (w.*M != *D) b.number(1, key, 2, w.*M);
    }
};
// A byte count, above 0; one TAB.
template <auto M, auto, auto> struct Bytes {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (w.*M > 0) b.number(1, key, 1, w.*M);
    }
};
template <auto M, auto, auto> struct On {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (w.*M) b.raw(1, key, 2, "true");
    }
};
// A switch that is on by default; one TAB.
template <auto M, auto, auto> struct Off {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (!(w.*M)) b.raw(1, key, 1, "false");
    }
};
// Each item on a line of its own, kept whole.
template <auto M, auto, auto> struct EnvLines {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        for (const auto& e : w.*M)
            b.splitItem(key, e, 0);
    }
};
template <auto M, auto, auto> struct ServerLines {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        for (const auto& s : w.*M)
            if (!s.empty()) b.text(1, key, 2, s);
    }
};
// The items joined with ", " as one list the reader splits at ",".
template <auto M, auto, auto> struct CommaList {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        // The joined text is empty for an empty list and also for a list holding one empty item,
        // and both give no line. Two empty items join to ", ", pass this test and are then
        // reported, as the reader drops empty pieces.
        if (!text::Join(w.*M, ", ").empty()) b.splitList(key, w.*M, ',');
    }
};
template <auto M, auto, auto> struct ExitCodes {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if ((w.*M).empty()) return;
        Items codes;
        for (const int32_t c : w.*M)
            codes.push_back(std::to_string(c));
        // Numbers and commas need no quotes, so this goes out unchecked as, for example, "0, 143".
        b.raw(1, key, 2, text::Join(codes, ", "));
    }
};
template <auto M, auto, auto> struct ErrLog {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        // An error log equal to the main log file is left out, as it says nothing beyond the log
        // file's own setting.
        if (w.*M != w.LogFile && !(w.*M).empty()) b.text(1, key, 2, w.*M);
    }
};
template <auto M, auto, auto> struct PrefixKey {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        if (w.*M != w.Name && !(w.*M).empty()) b.text(1, key, 2, w.*M);
    }
};
template <auto M, auto, auto> struct KillModeKey {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view key) {
        // Only "process" gives a line; with any other mode the key is absent from the block.
        if (w.*M == "process") b.text(1, key, 2, w.*M);
    }
};
template <auto M, auto, auto> struct StatsdBlock {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view) {
        // A null member means that the worker has no such block; the same test guards the other
        // nested blocks below.
        if (w.*M) writeStatsd(b, *(w.*M));
    }
};
template <auto M, auto, auto> struct VanguardBlock {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view) {
        if (w.*M) writeVanguard(b, *(w.*M));
    }
};
template <auto M, auto, auto> struct CrashHookBlock {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view) {
        if (w.*M && !(w.*M)->URL.empty()) writeCrashHook(b, *(w.*M));
    }
};
template <auto M, auto, auto> struct DashboardBlock {
    static void write(BlockWriter& b, const WorkerSettings& w, std::string_view) {
        if (w.*M) writeDashboard(b, *(w.*M), w.Name);
    }
};

} // namespace form

struct WriterRow {
    int rank = 0;
    std::string_view key;
    WriteFn write = nullptr;
};

// Every key of the settings table, in the order of the block.
constexpr auto kWriterRows = [] {
    using W = WorkerSettings;
    namespace ws = workers::settings;
    // The macro is expanded once for each setting in the .def file and uses just its key, member,
    // writer form and writer rank. A setting added there is written without a change here,
    // provided its WRITE column names an existing form.
    std::array rows{
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    WriterRow{WRANK, KEY,                                                                          \
              &form::WRITE<&W::MEMBER, &ws::defaults::MEMBER, &ws::fallbacks::MEMBER>::write},
#include "workers/worker_settings.def"
    };
    // std::sort keeps no order among equal elements, so two settings with the same WRANK could
    // come out either way round; distinct ranks fix the layout of the block.
    std::sort(rows.begin(), rows.end(),
              [](const WriterRow& a, const WriterRow& b) { return a.rank < b.rank; });
    return rows;
}();

} // namespace

std::string joinQuoted(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        // Testing `out` is enough to spot the first item, because quoteConfValue never returns an
        // empty text: even "" comes back as a pair of quotes.
        if (!out.empty()) out += ", ";
        out += quoteConfValue(item);
    }
    return out;
}

std::string quoteConfValue(std::string_view value) {
    constexpr std::string_view kSpecial = ",;{}\"'`";
    // A value stays bare only if it is not empty, has no blank at either end and holds none of the
    // special characters. So `a b` stays as it is, while `a,b` becomes `"a,b"`.
    if (!value.empty() && !startsWithSpace(value) && !endsWithSpace(value) &&
        value.find_first_of(kSpecial) == std::string_view::npos)
        return std::string(value);
    // Takes the first quote character that the value does not contain: `say "hi"` is put in single
    // quotes. Nothing is escaped, so the content stands between the quotes unchanged.
    for (const char q : {'"', '\'', '`'}) {
        if (value.find(q) == std::string_view::npos) {
            std::string out(1, q);
            out += value;
            out += q;
            return out;
        }
    }
    // Reached only when the value holds all three kinds of quotes, so that none can enclose it.
    // The double quotes are dropped, which changes the value; the read-back comparison in
    // BlockWriter is what brings this to the caller's notice.
    std::string out = "\"";
    for (const char c : value)
        if (c != '"') out += c;
    out += '"';
    return out;
}

std::string serializeWorker(const workers::Worker& w, std::vector<std::string>* unwritable) {
    BlockWriter b(unwritable);
    // Fetched once, so that all rows read from the same settings object.
    const auto settings = w.Settings();
    b.out += "worker {\n";
    for (const auto& row : kWriterRows)
        row.write(b, *settings, row.key);
    b.out += "}\n";
    // `b.out` is a member, not a local variable, so without the explicit move the whole text would
    // be copied.
    return std::move(b.out);
}

// Ends in a line feed, which lets renderBlocks append the lines of several workers to one refusal.
std::string unwritableValuesLine(std::string_view worker, const std::vector<std::string>& keys) {
    return style::Fail("Cannot save " + style::Worker(worker) +
                       ": these values would not read back unchanged: " + style::Values(keys) +
                       "\n");
}

} // namespace kiv::commands
