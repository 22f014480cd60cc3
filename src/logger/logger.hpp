// Logging library: one call becomes formatted lines on one or more destinations (standard
// streams, shared append-only files, syslog, UDP, HTTP), each with its own formatting and
// filters. Slow destinations sit behind bounded queues that the blocking lane drains.
#pragma once

#include <pthread.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "datetime/datetime.hpp"
#include "safeio/fd.hpp"
#include "text/result.hpp"

namespace kiv::logger {

// Opens a log file for appending, creating it when missing: lets a caller open files with
// someone else's rights (a worker's log files are opened as the worker's user).
using FileOpener = std::function<Result<Fd>(const std::string& path)>;

// The caller's description of one destination.
struct Config {
    std::string Destination{};     // "", "stdout", "stderr", "file:PATH", "syslog:", ...
    std::string TimeStampFormat{}; // datetime layout; empty = no timestamp
    int QueueSize = 0;             // 0 or less means 100
    int ReportInterval = 0;        // accepted; has no effect
    bool DropIfBusy = false;       // file, UDP and HTTP: drop instead of waiting for room
    std::string Prefix{};
    bool StripAnsi = false;
    bool AlignLines = false;
    char32_t AlignSeparator = 0;
    std::string AllowedTags{}; // comma-separated
    int IgnoreBelow = 0;
    int IgnoreAbove = 0;
    bool ParseColors = false;
    char32_t ParseColorChar = 0; // "ç" when 0
    bool IgnoreLog = false;
    bool IgnoreError = false;
    bool IgnoreWarn = false;
    std::string SyslogTag{}; // "kiv" when empty
    FileOpener OpenFile{};   // file destinations: used instead of the library's own open
    // Who OpenFile opens as. A path's writer already open under the same non-empty key is
    // shared without opening the file again; any other opener must open it first.
    std::string OpenKey{};
};

// One destination object.
class Destination {
public:
    virtual ~Destination() = default;
    virtual Result<void> Close() = 0;
    virtual Result<void> Write(std::string_view line, bool isError, bool isWarn) = 0;
};

// The library's working copy of one Config.
struct CoreConfig {
    std::string Destination{};
    std::string TimeStampFormat{};
    int QueueSize = 100;
    int ReportInterval = 0;
    bool DropIfBusy = false;
    std::string Prefix{};
    bool StripAnsi = false;
    bool AlignLines = false;
    char32_t AlignSeparator = 0;
    std::set<std::string> AllowedTags{};
    int IgnoreBelow = 0;
    int IgnoreAbove = 0;
    bool ParseColors = false;
    std::string ParseColorChar{}; // the marker as UTF-8 text; set when ParseColors is on
    std::shared_ptr<logger::Destination> DestModule{};
    bool IgnoreLog = false;
    bool IgnoreError = false;
    bool IgnoreWarn = false;
    std::string SyslogTag{};
    FileOpener OpenFile{}; // empty in a logger's configs: only its destination's open uses it
    std::string OpenKey{}; // likewise
    bool Disabled = false;
};

// Builds the core config of one logger Config (step 1 and 2 of New; no destination yet).
CoreConfig MakeCoreConfig(const Config& c);

enum class Kind { Info, Error, Warn };

// Level (last integer extra argument) and tag (last text extra argument) of one line.
struct LineMeta {
    int level = 0;
    std::string tag{};
};

namespace detail {
template <class T> using Bare = std::remove_cvref_t<T>;

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept Integer = std::integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class T> struct IsBytes : std::false_type {};
template <> struct IsBytes<std::vector<std::byte>> : std::true_type {};
template <> struct IsBytes<std::vector<unsigned char>> : std::true_type {};
template <> struct IsBytes<std::span<const std::byte>> : std::true_type {};
template <> struct IsBytes<std::span<std::byte>> : std::true_type {};
template <> struct IsBytes<std::span<const unsigned char>> : std::true_type {};
template <> struct IsBytes<std::span<unsigned char>> : std::true_type {};

// Shortest plain decimal that reads back to the same value (no exponent).
std::string FloatText(double v);
std::string FloatText(float v);

// A readers-writer lock that lets a waiting writer in before new readers: Close must not
// starve while other threads keep logging.
class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rw_;
};

template <class A> void Collect(LineMeta& m, const A& a) {
    using T = Bare<A>;
    if constexpr (Integer<T>) {
        m.level = static_cast<int>(a);
    } else if constexpr (TextLike<T>) {
        m.tag = std::string(std::string_view(a));
    }
}
} // namespace detail

// Message rendering: text unchanged, integers decimal, bool "true"/"false", floating point
// shortest plain decimal (no exponent), bytes as text, anything else "".
template <class M> std::string MessageText(const M& m) {
    using T = detail::Bare<M>;
    if constexpr (std::is_same_v<T, bool>) {
        return m ? "true" : "false";
    } else if constexpr (detail::TextLike<T>) {
        return std::string(std::string_view(m));
    } else if constexpr (detail::Integer<T>) {
        return std::to_string(m);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::FloatText(m);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::FloatText(static_cast<double>(m));
    } else if constexpr (detail::IsBytes<T>::value) {
        return std::string(reinterpret_cast<const char*>(m.data()), m.size());
    } else {
        return std::string();
    }
}

template <class... A> LineMeta CollectMeta(const A&... extra) {
    LineMeta m;
    (detail::Collect(m, extra), ...);
    return m;
}

class Logger {
    struct Shared;

public:
    explicit Logger(std::vector<CoreConfig> confs);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    // A logger on the configs and destinations of `base`, writing with `prefix` as the
    // prefix of each config that has one: loggers of one file that differ only in their
    // prefix (a worker's and its children's) then keep one copy of the rest. The shared
    // destinations close when the last logger sharing them closes. Null once that happened.
    static std::shared_ptr<Logger> Sibling(const Logger& base, std::string prefix);

    // Core entry of every log call: filters, formats and hands the line to each destination.
    void Write(Kind kind, std::string_view message, const LineMeta& meta);

    template <class M, class... A> void Log(const M& msg, const A&... extra) {
        Write(Kind::Info, MessageText(msg), CollectMeta(extra...));
    }
    template <class M, class... A> void Error(const M& msg, const A&... extra) {
        Write(Kind::Error, MessageText(msg), CollectMeta(extra...));
    }
    template <class M, class... A> void Warn(const M& msg, const A&... extra) {
        Write(Kind::Warn, MessageText(msg), CollectMeta(extra...));
    }

    // Ends the Logger: every destination is disabled and closed; later calls write nothing.
    void Close();

    // A copy of the core configs (for inspection; DestModule pointers are shared).
    std::vector<CoreConfig> Configs() const;

    Logger(std::shared_ptr<Shared> shared, std::string prefix);

private:
    std::shared_ptr<Shared> shared_;
    std::string prefix_; // a sibling's: in place of each non-empty config prefix
    bool sibling_ = false;
    bool closed_ = false; // under the shared lock
};

struct Built {
    std::shared_ptr<Logger> logger;
    std::string error; // error of the last destination that failed, beside a usable logger
};

// No configs: logger null, error "at least one Config is required".
Built New(std::vector<Config> configs);

// The line for one destination, timestamped with the current local time.
std::string FormatMessage(std::string_view message, const CoreConfig& c);
// Same with a given time (tests and callers that fix the clock).
std::string FormatMessage(std::string_view message, const CoreConfig& c,
                          const datetime::DateTime& now);

// Renders colour markup (marker, code, "-") as terminal escape sequences.
std::string parseColors(const CoreConfig& c, std::string_view text);
// Removes escape sequences (ESC up to and including the next "m").
std::string stripAnsi(const CoreConfig& c, std::string_view text);

// Makes the shared writer of a file path open the path anew (after the file was renamed
// away): lines queued before the call go to the file it had open, later lines to the new one.
// `opener` opens it (the library's own open when empty). Nothing when no destination uses
// the path. An open failure is returned; the writer keeps its file, or with `holdOnFailure`
// holds the later lines until `opener` succeeds (see FileRotation).
Result<void> ReopenFile(const std::string& path, const FileOpener& opener = {},
                        bool holdOnFailure = false);

// Size-based rotation done by a file's writer: once what it wrote brings the file to `limit`
// bytes, it calls `shift` (which moves the file aside) and goes on in a new file that
// `opener` opens, so a file passes the limit by one line at most. While no new file can be
// opened, lines wait for one (tried again at most every 200 ms, with the next lines); past
// 1 MiB or 10000 waiting lines the rest are dropped and the new file starts with a line that
// counts them. `key` names the rule: setting a rule with the key in force does nothing.
struct FileRotation {
    int64_t limit = 0; // 0 or less: the writer does not rotate
    std::function<void()> shift;
    FileOpener opener;
    std::string key;
};
// Gives the writer of `path` its rule; nothing when no destination uses the path.
void SetFileRotation(const std::string& path, FileRotation rotation);
// The writer of `path` exists and has the rule named `key`.
bool HasFileRotation(const std::string& path, std::string_view key);
// Changes whenever a file writer starts or ends or a writer's rule changes: while it stays
// the same, every HasFileRotation answer stays the same too.
uint64_t FileWritersGeneration();

// Waits until the process-wide standard output and standard error queues are empty and
// their writers have written every line taken so far (for orderly exit and tests).
void FlushStandardStreams();

} // namespace kiv::logger
