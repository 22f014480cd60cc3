/*
 * Turns log messages into finished lines and hands them to one or more destinations, each with its
 * own filters and format. New() normalises each Config, makes its destination and wraps them all
 * in a Logger; Write() then filters and formats per destination through formatLine. Loggers made
 * by Sibling() share those destinations under their own prefix. One lock guards the shared state:
 * writes hold it together, Close() and Sibling() hold it alone, and the destinations close with
 * the last open logger.
 */
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "datetime/datetime.hpp"
#include "grapheme/grapheme.hpp"
#include "logger/logger.hpp"
#include "logger/protocols/protocols.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::logger {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kDefaultMarker = "\xc3\xa7"; // "ç"

std::string utf8(char32_t c) {
    std::string out;
    text::AppendRune(out, c);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// One colour code (the text between marker and "-") as an escape sequence.
void renderColourCode(std::string& out, std::string_view code) {
    out += kEsc;
    if (code == "R") {
        out += "[0m";
        return;
    }
    auto comma = code.find(',');
    if (comma == std::string_view::npos) {
        out += "[38;5;";
        out += code;
        out += 'm';
        return;
    }
    // With commas the code reads foreground, background, attribute, and an empty field is left
    // out: "196,16,1" becomes 38;5;196;48;5;16;1 and ",16" becomes 48;5;16.
    std::string_view fg = code.substr(0, comma), bg, attr;
    std::string_view rest = code.substr(comma + 1);
    auto comma2 = rest.find(',');
    if (comma2 == std::string_view::npos) {
        bg = rest;
    } else {
        bg = rest.substr(0, comma2);
        attr = rest.substr(comma2 + 1); // keeps any further commas
    }
    out += '[';
    bool first = true;
    auto part = [&](std::string_view lead, std::string_view v) {
        if (v.empty()) return;
        if (!first) out += ';';
        first = false;
        out += lead;
        out += v;
    };
    part("38;5;", fg);
    part("48;5;", bg);
    part("", attr);
    out += 'm';
}

// Gives the shortest plain decimal that reads back as the same F, so 0.1f prints as 0.1; widened
// to double first, it would show the digits of its rounding error. NaN and the infinities get
// their own spelling because to_chars writes them in lower case.
template <class F> std::string floatText(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::string();
    return std::string(buf, r.ptr);
}

// The line for one destination with `prefix` in place of the config's own.
std::string formatLine(std::string_view message, const CoreConfig& c, std::string_view prefix,
                       const datetime::DateTime& now);

// An empty destination means standard output. An unknown one comes back as an error, which New()
// turns into a disabled entry.
Result<protocols::DestPtr> makeDestination(const CoreConfig& c) {
    const std::string& d = c.Destination;
    auto starts = [&](std::string_view p) { return d.rfind(p, 0) == 0; };
    if (d.empty() || d == "stdout") return protocols::NewStdout(c);
    if (d == "stderr") return protocols::NewStderr(c);
    if (starts("file:")) return protocols::NewFile(c);
    if (d == "syslog:" || starts("syslog://") || starts("syslog+tcp://"))
        return protocols::NewSyslog(c);
    if (starts("udp://")) return protocols::NewUDP(c);
    if (starts("http://") || starts("https://")) return protocols::NewHTTP(c);
    return Fail("unknown log destination \"" + d + "\"");
}

} // namespace

namespace detail {
RwLock::RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The default kind on glibc favours readers, so a steady flow of log calls could keep Close()
    // waiting. With this kind a waiting writer goes first; in return, a thread holding the lock
    // shared must not take it shared again, or it may deadlock.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
RwLock::~RwLock() {
    pthread_rwlock_destroy(&rw_);
}
void RwLock::lock() {
    pthread_rwlock_wrlock(&rw_);
}
void RwLock::unlock() {
    pthread_rwlock_unlock(&rw_);
}
void RwLock::lock_shared() {
    pthread_rwlock_rdlock(&rw_);
}
void RwLock::unlock_shared() {
    pthread_rwlock_unlock(&rw_);
}

std::string FloatText(double v) {
    return text::FormatFloat(v);
}
std::string FloatText(float v) {
    return floatText(v);
}
} // namespace detail

CoreConfig MakeCoreConfig(const Config& in) {
    CoreConfig c;
    c.Destination = in.Destination;
    c.TimeStampFormat = in.TimeStampFormat;
    c.QueueSize = in.QueueSize <= 0 ? 100 : in.QueueSize;
    c.ReportInterval = in.ReportInterval;
    c.DropIfBusy = in.DropIfBusy;
    c.Prefix = in.Prefix;
    c.StripAnsi = in.StripAnsi;
    c.AlignLines = in.AlignLines;
    c.AlignSeparator = in.AlignSeparator;
    std::string_view tags = in.AllowedTags;
    while (!tags.empty()) {
        auto comma = tags.find(',');
        auto piece = trimBlanks(tags.substr(0, comma));
        if (!piece.empty()) c.AllowedTags.emplace(piece);
        // Without this break, comma + 1 would wrap from npos to 0, nothing would be removed and
        // the loop would never end. Blank pieces are skipped, so " a, ,b" allows a and b.
        if (comma == std::string_view::npos) break;
        tags.remove_prefix(comma + 1);
    }
    c.IgnoreBelow = in.IgnoreBelow;
    c.IgnoreAbove = in.IgnoreAbove;
    c.ParseColors = in.ParseColors;
    if (in.ParseColors) {
        c.ParseColorChar =
            in.ParseColorChar == 0 ? std::string(kDefaultMarker) : utf8(in.ParseColorChar);
    }
    c.IgnoreLog = in.IgnoreLog;
    c.IgnoreError = in.IgnoreError;
    c.IgnoreWarn = in.IgnoreWarn;
    c.SyslogTag = in.SyslogTag;
    c.OpenFile = in.OpenFile;
    c.OpenKey = in.OpenKey;
    return c;
}

// Only an empty list yields no logger. A destination that cannot be made leaves its entry in place
// but disabled, so the others still work, and the error of the last such failure is returned along
// with the logger.
Built New(std::vector<Config> configs) {
    if (configs.empty()) return Built{nullptr, "at least one Config is required"};
    std::vector<CoreConfig> confs;
    confs.reserve(configs.size());
    std::string lastError;
    for (const auto& cfg : configs) {
        CoreConfig c = MakeCoreConfig(cfg);
        auto dest = makeDestination(c);
        if (dest) {
            c.DestModule = std::move(dest.value());
        } else {
            c.Disabled = true;
            lastError = dest.error();
        }
        // The opener and its key serve the destination's one open. A worker has a logger for
        // itself and two for every child, and each would keep its own copy of them.
        c.OpenFile = nullptr;
        // clear() could keep the buffer; swapping with an empty temporary gives it up.
        std::string().swap(c.OpenKey);
        confs.push_back(std::move(c));
    }
    return Built{std::make_shared<Logger>(std::move(confs)), lastError};
}

// What the loggers sharing one set of configs and destinations hold together.
struct Logger::Shared {
    detail::RwLock mu; // log calls shared, Close exclusive
    std::vector<CoreConfig> confs;
    // Starts at 1 for the logger that New() builds; Sibling() adds the others.
    int open = 1; // loggers not yet closed; under mu
};

Logger::Logger(std::vector<CoreConfig> confs) : shared_(std::make_shared<Shared>()) {
    shared_->confs = std::move(confs);
}

Logger::Logger(std::shared_ptr<Shared> shared, std::string prefix)
    : shared_(std::move(shared)), prefix_(std::move(prefix)), sibling_(true) {}

// Counts the new logger under the exclusive lock, so a concurrent Close() either sees it and
// leaves the destinations open, or has finished first. The test is on the shared count: a closed
// base can still give a sibling while another logger is open.
std::shared_ptr<Logger> Logger::Sibling(const Logger& base, std::string prefix) {
    std::unique_lock lock(base.shared_->mu);
    if (base.shared_->open == 0) return nullptr;
    ++base.shared_->open;
    return std::make_shared<Logger>(base.shared_, std::move(prefix));
}

Logger::~Logger() {
    Close();
}

void Logger::Write(Kind kind, std::string_view message, const LineMeta& meta) {
    std::shared_lock lock(shared_->mu);
    if (closed_) return;
    for (const auto& c : shared_->confs) {
        if (c.Disabled || !c.DestModule) continue;
        if (kind == Kind::Info && c.IgnoreLog) continue;
        if (kind == Kind::Error && c.IgnoreError) continue;
        if (kind == Kind::Warn && c.IgnoreWarn) continue;
        // A limit of 0 means none, and the limits themselves pass: with IgnoreBelow 2 and
        // IgnoreAbove 4, levels 2 to 4 are written.
        if (c.IgnoreAbove != 0 && meta.level > c.IgnoreAbove) continue;
        if (c.IgnoreBelow != 0 && meta.level < c.IgnoreBelow) continue;
        if (!c.AllowedTags.empty() && (meta.tag.empty() || !c.AllowedTags.contains(meta.tag)))
            continue;
        // A sibling replaces a configured prefix but adds none to a destination set up without
        // one.
        const std::string_view prefix = sibling_ && !c.Prefix.empty() ? prefix_ : c.Prefix;
        (void)c.DestModule->Write(
            formatLine(message, c, prefix, datetime::Local(std::chrono::system_clock::now())),
            kind == Kind::Error, kind == Kind::Warn);
    }
}

void Logger::Close() {
    std::unique_lock lock(shared_->mu);
    // closed_ is set either way, which silences this logger and keeps a second Close(), such as
    // the destructor's, from lowering the count again. With one logger and two siblings the count
    // goes from 3 to 0, and only the third call reaches the destinations.
    if (std::exchange(closed_, true) || --shared_->open > 0) return;
    for (auto& c : shared_->confs) {
        c.Disabled = true;
        if (c.DestModule) {
            (void)c.DestModule->Close();
            c.DestModule.reset();
        }
    }
}

std::vector<CoreConfig> Logger::Configs() const {
    std::shared_lock lock(shared_->mu);
    auto confs = shared_->confs;
    for (auto& c : confs) {
        if (closed_) c.Disabled = true;
        // Follows the prefix rule of Write(), so FormatMessage() with such a copy builds the line
        // the way this logger does.
        if (sibling_ && !c.Prefix.empty()) c.Prefix = prefix_;
    }
    return confs;
}

std::string FormatMessage(std::string_view message, const CoreConfig& c) {
    return FormatMessage(message, c, datetime::Local(std::chrono::system_clock::now()));
}

std::string FormatMessage(std::string_view message, const CoreConfig& c,
                          const datetime::DateTime& now) {
    return formatLine(message, c, c.Prefix, now);
}

namespace {

std::string formatLine(std::string_view message, const CoreConfig& c, std::string_view prefix,
                       const datetime::DateTime& now) {
    std::string head;
    if (!c.TimeStampFormat.empty()) {
        head = datetime::Format(now, c.TimeStampFormat);
        head += ' ';
    }
    if (!prefix.empty()) {
        head += prefix;
        head += ' ';
    }
    // Head and body are parsed apart, so a marker left open in the prefix cannot take a dash in
    // the message as its end.
    if (c.ParseColors) head = parseColors(c, head);

    std::string body;
    if (c.AlignLines && message.find('\n') != std::string_view::npos) {
        const int w = grapheme::Count(head);
        std::string indent;
        // For a head "12:00 app " of 10 columns and the separator |, the indent is 8 blanks, | and
        // a blank, so continuation lines start under the message. Without a separator, or with a
        // head of 2 columns or fewer, it is blanks alone.
        if (c.AlignSeparator != 0 && w > 2) {
            indent.assign(w - 2, ' ');
            indent += utf8(c.AlignSeparator);
            indent += ' ';
        } else {
            indent.assign(w, ' ');
        }
        body.reserve(message.size() + indent.size() * 4);
        for (char ch : message) {
            body += ch;
            if (ch == '\n') body += indent;
        }
    } else {
        body = message;
    }
    if (c.ParseColors) body = parseColors(c, body);

    std::string line = std::move(head);
    line += body;
    // Stripping comes last so that it also removes the escapes parseColors has just made.
    if (c.StripAnsi) line = stripAnsi(c, line);
    return line;
}

} // namespace

// Replaces each marker, code and dash by an escape sequence: "ç196-failçR-" becomes fail between
// ESC[38;5;196m and ESC[0m. The first dash after a marker ends its code, however far away it is.
std::string parseColors(const CoreConfig& c, std::string_view text) {
    // An empty marker would be found at every position, so the default steps in.
    const std::string_view marker =
        c.ParseColorChar.empty() ? kDefaultMarker : std::string_view(c.ParseColorChar);
    size_t pos = text.find(marker);
    if (pos == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 32);
    size_t from = 0;
    while (pos != std::string_view::npos) {
        out.append(text.substr(from, pos - from));
        const size_t specStart = pos + marker.size();
        const size_t dash = text.find('-', specStart);
        if (dash == std::string_view::npos) {
            from = pos; // unterminated marker: the rest stays as it is
            break;
        }
        renderColourCode(out, text.substr(specStart, dash - specStart));
        from = dash + 1;
        pos = text.find(marker, from);
    }
    out.append(text.substr(from));
    return out;
}

// Drops everything from an escape character through the next m, the form of the colour sequences
// made here.
std::string stripAnsi(const CoreConfig&, std::string_view text) {
    if (text.find(kEsc) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t esc = text.find(kEsc); esc != std::string_view::npos; esc = text.find(kEsc, from)) {
        const size_t m = text.find('m', esc);
        // An escape with no m after it returns the whole input untouched, earlier sequences
        // included.
        if (m == std::string_view::npos) return std::string(text);
        out.append(text.substr(from, esc - from));
        from = m + 1;
    }
    out.append(text.substr(from));
    return out;
}

void FlushStandardStreams() {
    protocols::FlushStream(1);
    protocols::FlushStream(2);
}

} // namespace kiv::logger
