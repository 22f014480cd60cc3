// log, grep, env and wait: four commands that look at one worker without changing it. Files
// named by a worker's settings are opened with the worker user's file-system identity, so a
// caller sees through them only what that user may read.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "global/cli.hpp"
#include "global/recover.hpp"
#include "handlers/display.hpp"
#include "handlers/handlers.hpp"
#include "runtime/io.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/health.hpp"
#include "workers/launch.hpp"
#include "workers/logs.hpp"

namespace kiv::handlers {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using global::kFailMark;
using global::kHintMark;
using global::kWarnMark;

constexpr off_t kTailWindow = 8192;
constexpr size_t kReadChunk = 4096;
constexpr auto kFollowPoll = 200ms;
// A follower woken by file events still looks this often, for changes the events miss.
constexpr auto kFollowSafetyLook = 2s;
// Longest line grep reads, and the most of an unterminated line log --grep holds.
constexpr size_t kMaxLine = 8388608;
constexpr size_t kLineBuffer = 65536;
constexpr int kContext = 2;
constexpr auto kWaitPoll = 300ms;
constexpr int64_t kWaitDefaultSeconds = 30;
// Far enough for any wait a person asks for, near enough that the deadline cannot overflow.
constexpr int64_t kWaitMaxSeconds = int64_t{1} << 32;

constexpr std::string_view kOverLong =
    "ç214-⚠çR- (log contained over-long lines; some were skipped)\n";

std::string str(std::string_view s) {
    return std::string(s);
}

bool hasFlag(const std::vector<std::string>& params, std::string_view flag) {
    return std::find(params.begin() + std::min<size_t>(1, params.size()), params.end(), flag) !=
           params.end();
}

bool fullAllowed(const global::CLI& cli) {
    return cli.Root;
}

void progress(const global::CLI& cli, std::string_view text) {
    cli.Write(text, true);
}

// The identity that opens files named by the worker's settings: its user's, as for the
// loggers that write them.
workers::LogFileAccess accessFor(workers::Worker& w) {
    return workers::LogFileAccessOf(*w.Settings());
}

struct Opened {
    Fd fd;
    std::string error;
    bool missing = false; // nothing exists at the path (error is set too)
};

// Opens `path` read-only, refusing links and non-regular files, with the access's identity.
Opened openForReading(const workers::LogFileAccess& access, const std::string& path) {
    Opened out;
    if (!access.error.empty()) {
        out.error = access.error;
        return out;
    }
    auto open = [&] {
        auto r = safeio::OpenNoFollow(path, O_RDONLY);
        if (r) {
            out.fd = std::move(r.value());
            return;
        }
        out.error = r.error();
        struct stat st {};
        out.missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    };
    if (access.creds) {
        if (auto r = safeio::RunAs(*access.creds, open); !r) out.error = r.error();
    } else {
        open();
    }
    return out;
}

// The log file names and the worker's name, read together.
struct LogNames {
    std::string name, log, errLog;
};
LogNames logNames(workers::Worker& w) {
    const auto cfg = w.Settings();
    return {cfg->Name, cfg->LogFile, cfg->ErrorLogFile};
}

// The file `log` or `grep` reads, or the final reply that says why there is none.
struct Chosen {
    std::string file;
    std::string refusal;
};
Chosen chooseLogFile(const LogNames& n, bool err) {
    if (err && n.errLog.empty())
        return {"", style::Warn("Worker " + style::Worker(n.name) +
                                " has no error log file configured\n")};
    const std::string& file = err ? n.errLog : n.log;
    if (file.empty())
        return {"",
                style::Fail("Worker " + style::Worker(n.name) + " has no log file configured\n")};
    return {file, ""};
}

std::unique_ptr<RE2> compilePattern(const std::string& pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    return std::make_unique<RE2>(pattern, opts);
}

// ---- log ----

// What a follower at the end of its file waits on: a change to the file or to its path (a
// write, a cut, a rename, a new file put there) or the client going away. Without inotify
// it looks every kFollowPoll instead.
class FollowWait {
public:
    FollowWait(std::string path, sync::EventPtr done)
        : path_(std::move(path)), done_(std::move(done)) {
        in_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!in_) return;
        const std::string dir = text::Dir(path_);
        constexpr uint32_t names = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
        if (::inotify_add_watch(in_.get(), dir.c_str(), names | IN_ONLYDIR) < 0 || !Rewatch()) {
            in_.reset();
            return;
        }
        if (!done_) return;
        wake_ = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!*wake_) {
            wake_.reset();
            return;
        }
        // The event may fire after this object is gone: the callback keeps the descriptor.
        done_->OnClose([wake = wake_] {
            const uint64_t one = 1;
            (void)!::write(wake->get(), &one, sizeof one);
        });
    }

    // Watches the file now at the path (after it was replaced); false when that failed.
    bool Rewatch() {
        if (!in_) return false;
        return ::inotify_add_watch(in_.get(), path_.c_str(),
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                       IN_DELETE_SELF | IN_DONT_FOLLOW) >= 0;
    }

    // Until the file or its path changes, the client goes away, or the safety look is due;
    // on the I/O lane, holding no thread meanwhile.
    asio::awaitable<void> Changed() {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        if (!in_) {
            timer.expires_after(kFollowPoll);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (!inWait_) {
            inWait_.emplace(ex, ::dup(in_.get()));
            if (wake_) wakeWait_.emplace(ex, ::dup(wake_->get()));
        }
        timer.expires_after(kFollowSafetyLook);
        const auto readable = asio::posix::stream_descriptor::wait_read;
        auto ready = asio::as_tuple(asio::use_awaitable);
        if (wakeWait_)
            co_await (inWait_->async_wait(readable, ready) ||
                      wakeWait_->async_wait(readable, ready) || timer.async_wait(ready));
        else
            co_await (inWait_->async_wait(readable, ready) || timer.async_wait(ready));
        char buf[4096];
        while (::read(in_.get(), buf, sizeof buf) > 0) {
        }
    }

private:
    std::string path_;
    sync::EventPtr done_;
    Fd in_;
    std::shared_ptr<Fd> wake_;
    // Their own copies of the two descriptors, made by the first wait on its loop.
    std::optional<asio::posix::stream_descriptor> inWait_, wakeWait_;
};

// The follow task of one `log` command.
class LogFollow {
public:
    LogFollow(CLIPtr cli, WorkerPtr worker, std::string name, std::string path, bool noFollow,
              std::unique_ptr<RE2> pattern, workers::LogFileAccess access)
        : cli_(std::move(cli)), worker_(std::move(worker)), name_(std::move(name)),
          path_(std::move(path)), noFollow_(noFollow), pattern_(std::move(pattern)),
          access_(std::move(access)) {}

    // Opens the file, then reads and waits for changes until the follow ends. The reads run
    // on the blocking lane; the waits hold no thread.
    static asio::awaitable<void> Run(std::shared_ptr<LogFollow> self) {
        bool more = co_await runtime::OnBlockingLane("log tail", [&] {
            bool opened = false;
            global::Recovered(std::string(style::kKivTag) + "log tail",
                              [&] { opened = self->open(); });
            return opened;
        });
        while (more) {
            more = co_await runtime::OnBlockingLane("log tail", [&] {
                bool wait = false;
                global::Recovered(std::string(style::kKivTag) + "log tail",
                                  [&] { wait = self->readOn(); });
                return wait;
            });
            if (more) co_await self->wait_->Changed();
        }
        self->Finish();
    }

    // Closes the file and ends the reply; after Run, whichever way it ended.
    void Finish() {
        fd_.reset();
        cli_->Write("");
    }

private:
    bool clientGone() const { return cli_->Done && cli_->Done->IsClosed(); }

    // Reads what the file holds now; true when the follower is to wait for a change, false
    // when the follow ends.
    bool readOn() {
        while (!clientGone()) {
            char buf[kReadChunk];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                emit(std::string_view(buf, static_cast<size_t>(n)));
                continue;
            }
            // End of the file, or a read error: the same to a follower.
            if (noFollow_) return false;
            if (!wait_) {
                wait_ = std::make_unique<FollowWait>(path_, cli_->Done);
                continue; // what was written before the watch began is read now
            }
            if (rotated()) {
                wait_->Rewatch();
                continue;
            }
            return true;
        }
        return false;
    }

    // Opens the file and places the read position where the output starts; false when the
    // task ends here (the reason has been written).
    bool open() {
        auto o = openForReading(access_, path_);
        if (!o.fd) {
            if (o.missing) {
                progress(*cli_,
                         style::Warn("Worker " + style::Worker(name_) + " has no log file yet — " +
                                     style::Dim(path_) + " does not exist\n"));
                progress(*cli_, str(kHintMark) +
                                    "Nothing has been written to it since the worker was "
                                    "registered\n");
            } else {
                progress(*cli_, str(kFailMark) + o.error + "\n");
            }
            return false;
        }
        fd_ = std::move(o.fd);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) {
            progress(*cli_, str(kFailMark) + safeio::PathError("stat", path_, errno) + "\n");
            return false;
        }
        if (st.st_size == 0) {
            const auto status = worker_->GetStatus();
            if (status != workers::StatusRunning && status != workers::StatusNew &&
                status != workers::StatusInit) {
                progress(*cli_,
                         style::Warn("Log " + style::Dim(path_) + " is empty and worker " +
                                     style::Worker(name_) + " is " + statusDisplay(status).colour +
                                     status + "çR- — nothing to follow\n"));
                return false;
            }
            progress(*cli_,
                     style::Warn("Log " + style::Dim(path_) + " is empty so far — following\n"));
            if (noFollow_) return false;
        } else if (st.st_size > kTailWindow) {
            skipToLineStart(st.st_size - kTailWindow);
        }
        if (!noFollow_)
            progress(*cli_,
                     style::Warn("Tailing " + style::Dim(path_) + " (Ctrl+C to stop)\n") + "\n");
        return true;
    }

    // From `from`, past the next line feed (or to the end of the file), so the output starts
    // at the beginning of a line.
    void skipToLineStart(off_t from) {
        off_t pos = ::lseek(fd_.get(), from, SEEK_SET);
        if (pos < 0) return;
        char buf[kReadChunk];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const std::string_view got(buf, static_cast<size_t>(n));
            if (auto nl = got.find('\n'); nl != std::string_view::npos) {
                ::lseek(fd_.get(), pos + static_cast<off_t>(nl) + 1, SEEK_SET);
                return;
            }
            pos += n;
        }
    }

    void emit(std::string_view chunk) {
        if (!pattern_) {
            progress(*cli_, chunk);
            return;
        }
        if (skipping_) {
            const auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) return;
            chunk.remove_prefix(nl + 1);
            skipping_ = false;
        }
        // What was pending holds no line feed; only the new bytes are searched.
        const size_t searchFrom = pending_.size();
        pending_.append(chunk);
        size_t start = 0;
        for (size_t nl = pending_.find('\n', searchFrom); nl != std::string::npos;
             nl = pending_.find('\n', start)) {
            // The line feed is part of the text matched.
            const std::string_view line = std::string_view(pending_).substr(start, nl + 1 - start);
            if (RE2::PartialMatch(line, *pattern_)) progress(*cli_, line);
            start = nl + 1;
        }
        pending_.erase(0, start);
        if (pending_.size() > kMaxLine) {
            // A line this long is passed over up to its line feed rather than held whole.
            pending_.clear();
            skipping_ = true;
            progress(*cli_, kOverLong);
        }
    }

    // Another file has taken the path, or the file was cut below the read position: continue
    // with the file now at the path, from its start.
    bool rotated() {
        struct stat byName {
        }, current{};
        if (::stat(path_.c_str(), &byName) != 0 || ::fstat(fd_.get(), &current) != 0) return false;
        const off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
        if (byName.st_dev == current.st_dev && byName.st_ino == current.st_ino &&
            byName.st_size >= pos)
            return false;
        auto o = openForReading(access_, path_);
        if (!o.fd) return false;
        fd_ = std::move(o.fd);
        // An unterminated line of the old file never continues in the new one.
        pending_.clear();
        skipping_ = false;
        progress(*cli_, style::Warn(style::Dim("log rotated — following the new file") + "\n"));
        return true;
    }

    CLIPtr cli_;
    WorkerPtr worker_;
    std::string name_;
    std::string path_;
    bool noFollow_;
    std::unique_ptr<RE2> pattern_;
    workers::LogFileAccess access_;
    Fd fd_;
    std::unique_ptr<FollowWait> wait_; // made when the end of the file is first reached
    std::string pending_;              // with a pattern: bytes after the last line feed
    bool skipping_ = false;
};

// ---- grep ----

// Reads a file line by line: a line is the text before a line feed, without a carriage return
// just before it; the last line may lack its line feed. A line longer than kMaxLine stops the
// reading with an error.
class LineReader {
public:
    LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    bool Next(std::string_view& line) {
        for (;;) {
            const auto nl = buf_.find('\n', std::max(start_, searched_));
            if (nl != std::string::npos) {
                if (nl - start_ > kMaxLine) return fail(tooLong());
                line = take(nl - start_, nl + 1);
                return true;
            }
            searched_ = buf_.size();
            if (buf_.size() - start_ > kMaxLine) return fail(tooLong());
            if (eof_) {
                if (start_ == buf_.size()) return false;
                line = take(buf_.size() - start_, buf_.size());
                return true;
            }
            fill();
        }
    }
    const std::string& error() const { return error_; }

private:
    std::string_view take(size_t len, size_t next) {
        std::string_view l = std::string_view(buf_).substr(start_, len);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        start_ = next;
        return l;
    }
    std::string tooLong() const {
        return path_ + ": line longer than " + std::to_string(kMaxLine) + " bytes";
    }
    bool fail(std::string e) {
        error_ = std::move(e);
        eof_ = true;
        start_ = buf_.size();
        return false;
    }
    void fill() {
        buf_.erase(0, start_);
        searched_ -= std::min(searched_, start_);
        start_ = 0;
        const size_t have = buf_.size();
        buf_.resize(have + kLineBuffer);
        ssize_t n;
        do {
            n = ::read(fd_, buf_.data() + have, kLineBuffer);
        } while (n < 0 && errno == EINTR);
        buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) {
            (void)fail(safeio::PathError("read", path_, errno));
            buf_.clear();
            start_ = 0;
        } else if (n == 0) {
            eof_ = true;
        }
    }

    int fd_;
    std::string path_;
    std::string buf_;
    size_t start_ = 0;    // where the next line begins
    size_t searched_ = 0; // buf_ holds no line feed between start_ and here
    bool eof_ = false;
    std::string error_;
};

struct Count {
    int64_t matches = 0;
    std::string error;
};

Count countMatches(const workers::LogFileAccess& access, const std::string& file, const RE2& re) {
    Count c;
    auto o = openForReading(access, file);
    if (!o.fd) {
        c.error = o.error;
        return c;
    }
    LineReader lines(o.fd.get(), file);
    for (std::string_view line; lines.Next(line);)
        if (RE2::PartialMatch(line, re)) ++c.matches;
    c.error = lines.error();
    return c;
}

struct ctxLine {
    int64_t no = 0;
    std::string s;
};

// Each match with up to kContext lines on either side; groups that do not touch are
// separated by a gap line. Returns the reading error, if any.
std::string printMatches(const global::CLI& cli, LineReader& lines, const RE2& re) {
    int64_t lastPrinted = -2;
    int remaining = 0;
    bool printed = false;
    std::deque<ctxLine> before;
    int64_t no = 0;
    for (std::string_view line; lines.Next(line); ++no) {
        if (RE2::PartialMatch(line, re)) {
            const int64_t start = std::max<int64_t>(no - kContext, 0);
            if (printed && lastPrinted + 1 < start) progress(cli, "  " + style::Dim("───") + "\n");
            for (const auto& c : before)
                if (c.no > lastPrinted && c.no >= start) progress(cli, "  " + c.s + "\n");
            progress(cli, "ç82-▶çR- " + str(line) + "\n");
            lastPrinted = no;
            remaining = kContext;
            printed = true;
        } else if (remaining > 0) {
            if (no > lastPrinted) {
                progress(cli, "  " + str(line) + "\n");
                lastPrinted = no;
            }
            --remaining;
        }
        before.push_back({no, str(line)});
        if (before.size() > static_cast<size_t>(kContext)) before.pop_front();
    }
    return lines.error();
}

// ---- env ----

// Prints "name = value" entries, masking secret-looking values unless `full`. Returns whether
// a value was masked.
bool printEntries(const global::CLI& cli, const std::vector<std::string>& entries, bool full) {
    bool masked = false;
    for (const auto& e : entries) {
        const auto eq = e.find('=');
        if (eq == std::string::npos || eq == 0) {
            progress(cli, "    " + e + "\n");
            continue;
        }
        const std::string name = e.substr(0, eq);
        const std::string value =
            shownEnvValue(name, std::string_view(e).substr(eq + 1), full, masked);
        progress(cli, "    " + style::Dim(name) + " = " + value + "\n");
    }
    return masked;
}

// ---- wait ----

struct ChildState {
    workers::Status status;
    int32_t index = 0;
    int32_t pid = 0;
};

std::vector<ChildState> childStates(workers::Worker& w) {
    std::vector<ChildState> out;
    for (const auto& c : w.GetChildren()) {
        std::lock_guard lk(c->childrenMutex);
        out.push_back({c->Status, c->Index, c->PID});
    }
    return out;
}

std::chrono::seconds waitTimeout(const std::vector<std::string>& params) {
    int64_t seconds = kWaitDefaultSeconds;
    for (size_t i = 1; i + 1 < params.size(); ++i)
        if (params[i] == "--timeout")
            if (auto n = text::ParseInt(params[i + 1]); n && *n >= 1)
                seconds = std::min(*n, kWaitMaxSeconds);
    return std::chrono::seconds(seconds);
}

} // namespace

void Cli_Log(const CLIPtr& cli, const Target& target) {
    const auto& p = cli->Params;
    if (p.empty()) return cli->Write(errMissingName("log"));
    const auto w = findWorker(p[0], *cli, target);
    if (!w) return;
    bool err = false, noFollow = false;
    std::optional<std::string> pattern;
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == "--err") {
            err = true;
        } else if (p[i] == "--grep") {
            if (i + 1 < p.size()) pattern = p[++i];
        } else if (p[i] == "-n" || p[i] == "--no-follow") {
            noFollow = true;
        }
    }
    const LogNames names = logNames(*w);
    const Chosen chosen = chooseLogFile(names, err);
    if (!chosen.refusal.empty()) return cli->Write(chosen.refusal);
    std::unique_ptr<RE2> re;
    if (pattern) {
        re = compilePattern(*pattern);
        if (!re->ok())
            return cli->Write(str(kFailMark) + "Invalid grep pattern: " + re->error() + "\n");
    }
    auto follow = std::make_shared<LogFollow>(cli, w, names.name, chosen.file, noFollow,
                                              std::move(re), accessFor(*w));
    cli->SetStreaming();
    runtime::Spawn("log tail", LogFollow::Run(std::move(follow)));
}

void Cli_Grep(const CLIPtr& cli, const Target& target) {
    const auto& p = cli->Params;
    if (p.empty()) return cli->Write(errMissingName("grep"));
    if (p.size() == 1)
        return cli->Write(style::Fail("Pattern is missing\n") +
                          style::Hint("Usage: " + style::Cmd("kiv grep <name> <pattern>") + "\n"));
    const auto w = findWorker(p[0], *cli, target);
    if (!w) return;
    const std::string& pattern = p[1];
    const bool err = std::find(p.begin() + 2, p.end(), "--err") != p.end();
    const Chosen chosen = chooseLogFile(logNames(*w), err);
    if (!chosen.refusal.empty()) return cli->Write(chosen.refusal);
    const std::string& file = chosen.file;
    const auto re = compilePattern(pattern);
    if (!re->ok()) return cli->Write(str(kFailMark) + "Invalid pattern: " + re->error() + "\n");

    const auto access = accessFor(*w);
    const Count count = countMatches(access, file, *re);
    if (count.matches == 0) {
        if (!count.error.empty()) return cli->Write(str(kFailMark) + count.error + "\n");
        return cli->Write(style::Warn("No matches for " + style::Value(pattern) + " in " +
                                      style::Dim(file) + "\n"));
    }
    progress(*cli, style::Dim("▸") + " " + style::Value(std::to_string(count.matches)) +
                       " match(es) for ç6-" + pattern + "çR- in " + style::Dim(file) + "\n\n");
    auto o = openForReading(access, file);
    if (!o.fd) return cli->Write(str(kFailMark) + o.error + "\n");
    LineReader lines(o.fd.get(), file);
    const std::string printError = printMatches(*cli, lines, *re);
    if (!count.error.empty() || !printError.empty()) progress(*cli, kOverLong);
    cli->Write("\n");
}

void Cli_Env(const CLIPtr& cli, const Target& target) {
    const auto& p = cli->Params;
    if (p.empty()) return cli->Write(errMissingName("env"));
    const auto w = findWorker(p[0], *cli, target);
    if (!w) return;
    bool full = false;
    if (hasFlag(p, "--full")) {
        full = fullAllowed(*cli);
        if (!full)
            progress(*cli,
                     style::Warn(style::Dim("--full needs root — values stay masked") + "\n"));
    }
    std::string envIndex, envFile, healthCheck, path;
    std::vector<std::string> env;
    int32_t healthPort = 0;
    {
        std::lock_guard lk(w->workerMutex);
        const auto cfg = w->Settings();
        envIndex = cfg->EnvIndex;
        env = cfg->Env;
        envFile = cfg->EnvFile;
        healthCheck = cfg->HealthCheck;
        healthPort = w->healthPort;
        path = cfg->Path;
    }

    std::vector<std::string> injected = {"KIV=1"};
    if (!envIndex.empty()) injected.push_back(envIndex + "=<index>");
    if (!healthCheck.empty() && workers::isPushHealth(healthCheck) && healthPort > 0) {
        injected.push_back("KIV_HEALTH_PORT=" + std::to_string(healthPort));
        injected.push_back("KIV_HEALTH_URL=http://127.0.0.1:" + std::to_string(healthPort) +
                           "/ping");
    }
    progress(*cli, "\n  " + style::Head("KIV injected") + "\n");
    for (const auto& e : injected) {
        const auto eq = e.find('=');
        progress(*cli, "    " + style::Dim(e.substr(0, eq)) + " = " + e.substr(eq + 1) + "\n");
    }

    bool masked = false;
    if (!env.empty()) {
        progress(*cli, "\n  " + style::Head("Worker env") + "\n");
        masked = printEntries(*cli, env, full);
    }
    if (!envFile.empty()) {
        // The file the children read, which for a relative name is not the name as written.
        const std::string file = workers::resolveEnvFile(envFile, path);
        progress(*cli, "\n  " + style::Head("Env file: " + file) + "\n");
        const auto access = accessFor(*w);
        const auto loaded = !access.error.empty() ? workers::EnvFileResult{{}, access.error, false}
                                                  : workers::loadEnvFile(file, access.creds);
        if (!loaded.error.empty())
            progress(*cli, "    " + str(kFailMark) + loaded.error + "\n");
        else if (printEntries(*cli, loaded.entries, full))
            masked = true;
    }
    if (masked)
        progress(*cli,
                 "\n  " + style::Dim("secret values masked — kiv env " + p[0] + " --full to show") +
                     "\n");
    cli->Write("\n");
}

namespace {

// One look of `wait`: reports the instances newly running; true once all of them run.
bool allRunning(const global::CLI& cli, workers::Worker& w, std::set<int32_t>& reported) {
    const int32_t instances = w.Settings()->Instances;
    // Only instances running at this look count: one that ran earlier and is down again
    // must not let the wait succeed.
    std::set<int32_t> runningNow;
    for (const auto& c : childStates(w)) {
        if (c.status != workers::StatusRunning) continue;
        if (c.index >= 0 && c.index < instances) runningNow.insert(c.index);
        if (reported.insert(c.index).second)
            progress(cli, style::Ok("#" + std::to_string(c.index + 1) + "  pid " +
                                    std::to_string(c.pid) + "  ● running\n"));
    }
    return instances > 0 && runningNow.size() >= static_cast<size_t>(instances);
}

// After a first look, looks every kWaitPoll until every instance runs, the deadline passes or
// the client leaves; between looks it holds no thread.
asio::awaitable<void> waitForRunning(CLIPtr cli, WorkerPtr w, std::set<int32_t> reported,
                                     std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cli->Done && cli->Done->IsClosed()) co_return;
        timer.expires_after(kWaitPoll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (co_await runtime::OnBlockingLane("wait",
                                             [&] { return allRunning(*cli, *w, reported); }))
            co_return cli->Write("");
    }
    co_await runtime::OnBlockingLane("wait", [&] {
        const std::string name = w->Settings()->Name;
        for (const auto& c : childStates(*w))
            if (c.status != workers::StatusRunning)
                progress(*cli, "  #" + std::to_string(c.index + 1) + "  " +
                                   statusDisplay(c.status).label + "\n");
        cli->Write(style::Fail("Timeout waiting for worker " + style::Worker(name) +
                               " to reach running state\n"));
    });
}

} // namespace

void Cli_Wait(const CLIPtr& cli, const Target& target) {
    const auto& p = cli->Params;
    if (p.empty()) return cli->Write(errMissingName("wait"));
    auto w = findWorker(p[0], *cli, target);
    if (!w) return;
    const auto deadline = std::chrono::steady_clock::now() + waitTimeout(p);
    std::set<int32_t> reported;
    if (allRunning(*cli, *w, reported)) return;
    cli->SetStreaming();
    runtime::Spawn("wait", waitForRunning(cli, std::move(w), std::move(reported), deadline));
}

} // namespace kiv::handlers
