// The user a child runs as and the environment it gets: user database look-ups, the login
// environment with its cache, program search, env files, and the probe the diagnostics use.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "safeio/userdb.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/launch.hpp"

extern char** environ;

namespace kiv::workers {

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

} // namespace

// ---- users ----

namespace {

// Keeps a look-up that failed (rc is an error number) apart from one that worked and found no
// entry, so the message says which it was.
Result<UserRecord> fromAnswer(const safeio::PasswdAnswer& a, const std::string& what,
                              const std::string& missing) {
    if (a.rc != 0) return Fail("look up " + what + ": " + errnoText(a.rc));
    if (!a.found) return Fail(missing);
    return UserRecord{a.entry.name, a.entry.uid, a.entry.gid, a.entry.home};
}

} // namespace

Result<UserRecord> lookupUser(const std::string& name) {
    return fromAnswer(safeio::PasswdByName(name), "user " + name, "unknown user " + name);
}

Result<UserRecord> lookupUserByUid(uid_t uid) {
    return fromAnswer(safeio::PasswdByUid(uid), "uid " + std::to_string(uid),
                      "unknown user id " + std::to_string(uid));
}

// A failed look-up gives an empty list, without an error.
std::vector<gid_t> userGroups(const std::string& name, gid_t primary) {
    auto groups = safeio::GroupList(name, primary);
    return groups ? std::move(*groups) : std::vector<gid_t>{};
}

// Takes the owner of the worker directory as the user. stat follows a symbolic link, so what
// counts is the owner of the directory it leads to.
Result<UserRecord> inferWorkerUser(const std::string& path) {
    if (path.empty()) return Fail("no " + style::Value("path") + " to infer the user from");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail(style::Value("path") + " " + path + " is not accessible (" +
                    safeio::PathError("stat", path, errno) + ")");
    // Inference alone must not make a worker run as root, so such a directory is an error.
    if (st.st_uid == 0) return Fail(style::Value("path") + " " + path + " is owned by root");
    auto u = lookupUserByUid(st.st_uid);
    if (!u)
        return Fail("owner uid " + std::to_string(st.st_uid) + " of " + style::Value("path") + " " +
                    path + " could not be resolved (" + u.error() + ")");
    return u;
}

// ---- environment ----

std::vector<std::string> daemonEnv() {
    std::vector<std::string> out;
    // environ itself can be null, after clearenv for instance.
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

namespace {

std::string_view envName(std::string_view entry) {
    const auto eq = entry.find('=');
    // An entry without "=" counts as a name in full.
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

} // namespace

// Rewrites HOME, USER and LOGNAME where they stand and appends those not found. For user app with
// home /srv/app, an environment of just HOME=/root becomes HOME=/srv/app, USER=app, LOGNAME=app.
std::vector<std::string> setUserEnv(std::vector<std::string> env, const UserRecord& user) {
    struct Want {
        std::string_view name;
        const std::string* value;
        bool done = false;
    } wants[] = {{"HOME", &user.home}, {"USER", &user.name}, {"LOGNAME", &user.name}};
    for (auto& e : env) {
        for (auto& w : wants) {
            // The names being equal, a longer entry must have its "=" next; a bare "HOME" is not
            // taken for a setting.
            if (!w.done && envName(e) == w.name && e.size() > w.name.size()) {
                e = std::string(w.name) + "=" + *w.value;
                w.done = true;
            }
        }
    }
    for (auto& w : wants)
        if (!w.done) env.push_back(std::string(w.name) + "=" + *w.value);
    return env;
}

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Any one of the three execute bits is enough; whether the user in question holds it is not
    // tested here.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> searchPath(const std::string& program, std::string_view pathValue) {
    for (const auto& dir : text::Split(pathValue, ":")) {
        // An empty element of PATH means the current directory, as in a shell.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace

Result<std::string> lookPath(const std::string& program) {
    // A name with a slash is a path already and is returned unchecked, so a missing file shows up
    // when it is run.
    if (program.find('/') != std::string::npos) return program;
    const char* path = ::getenv("PATH");
    if (!program.empty() && path)
        if (auto found = searchPath(program, path)) return *found;
    return Fail("executable file not found in $PATH");
}

std::optional<std::string> lookPathInEnv(const std::string& program,
                                         const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    // A view into `env`, which must not change while it is in use.
    std::string_view value;
    for (const auto& e : env) {
        if (e.rfind("PATH=", 0) == 0) {
            value = std::string_view(e).substr(5);
            break;
        }
    }
    // No PATH entry, or an empty one, falls back to the daemon's own PATH. A PATH that has a value
    // but lacks the program does not: the result is then nullopt.
    if (value.empty()) {
        auto r = lookPath(program);
        if (r) return *r;
        return std::nullopt;
    }
    if (program.empty()) return std::nullopt;
    return searchPath(program, value);
}

// The last entry of a name wins and keeps its place: A=1, B=2, A=3 becomes B=2, A=3.
std::vector<std::string> dedupEnv(std::vector<std::string> env) {
    // In place: a launch holds one copy of its environment, not two.
    std::vector<bool> keep(env.size());
    {
        std::unordered_set<std::string_view> seen; // views into env: gone before it moves
        // Walking backwards makes the first insertion of a name the last entry that has it; insert
        // returns false for the earlier ones.
        for (size_t i = env.size(); i-- > 0;)
            keep[i] = seen.insert(envName(env[i])).second;
    }
    size_t kept = 0;
    for (size_t i = 0; i < env.size(); ++i) {
        if (!keep[i]) continue;
        // `kept` is never ahead of `i`, so a move cannot overwrite an entry still to be visited;
        // the test avoids moving an entry onto itself.
        if (kept != i) env[kept] = std::move(env[i]);
        ++kept;
    }
    env.resize(kept);
    return env;
}

// ---- running a helper program ----

namespace {

// Runs `req` with its stdout (and, when `combined`, its stderr) going to a pipe and returns
// the first 1 MiB of what it wrote. The process is killed with its group when the deadline passes.
ProbeOutput runCaptured(proc::SpawnSpec req, std::chrono::steady_clock::time_point deadline,
                        bool combined) {
    ProbeOutput out;
    auto pipe = proc::Pipe();
    if (!pipe) {
        out.error = pipe.error();
        return out;
    }
    auto [rd, wr] = std::move(*pipe);
    req.stdoutFd = wr.get();
    req.stderrFd = combined ? wr.get() : -1;
    auto p = proc::Spawn(req);
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // the output.
    wr.reset();
    if (!p) {
        out.error = p.error();
        return out;
    }
    auto& process = *p;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Tested before each read, so a program that writes without pause is stopped as well.
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd {
            rd.get(), POLLIN, 0
        };
        // A wait lasts at most a second, which also keeps the value within int; the loop then
        // works out the time left again.
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        const ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the cap is still read, so the program never blocks on a full pipe.
        constexpr size_t kCapturedMax = 1 << 20;
        // The stored size cannot pass the cap, so the subtraction does not wrap; once it is full,
        // zero bytes are appended.
        out.output.append(buf, std::min(static_cast<size_t>(n), kCapturedMax - out.output.size()));
    }
    // The group is killed so that helpers the program started end with it, and Wait then collects
    // the process. What was read so far stays in `output` beside the error.
    if (timedOut) {
        (void)process->SignalGroup(SIGKILL);
        process->Wait();
        out.error = "deadline exceeded";
        return out;
    }
    // End of output; a process that closed its output early still gets its deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to zero, since the deadline may have passed while the last output was read.
    auto st = process->WaitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!st) {
        (void)process->SignalGroup(SIGKILL);
        process->Wait();
        out.error = "deadline exceeded";
        return out;
    }
    // A signal is looked at before the exit code, so a killed program is not reported by its code.
    if (st->signal != 0)
        out.error = std::string("signal: ") + ::strsignal(st->signal);
    else if (st->code != 0)
        out.error = "exit status " + std::to_string(st->code);
    return out;
}

} // namespace

// ---- login environment ----

Result<std::string> defaultLoginShellRunner(std::chrono::steady_clock::time_point deadline,
                                            const std::string& user, const std::string& script) {
    // su takes a name beginning with "-" as an option; only names the database knows go on.
    if (user.empty() || user[0] == '-') return Fail("invalid user name " + text::Quote(user));
    if (auto u = lookupUser(user); !u) return Fail(u.error());
    auto su = lookPath("su");
    proc::SpawnSpec req;
    // When the daemon's PATH does not lead to su, the usual location is tried.
    req.program = su ? *su : "/bin/su";
    req.argv = {"su", "-l", user, "-c", script};
    req.env = daemonEnv();
    // stderr is not captured, so complaints from the profiles do not mix with the entries. A
    // non-zero exit fails the run even when there was output.
    auto r = runCaptured(std::move(req), deadline, false);
    if (!r.error.empty()) return Fail(r.error);
    return std::move(r.output);
}

namespace {

std::atomic<std::shared_ptr<const LoginShellRunner>>& loginShellRunner =
    sync::Immortal<std::atomic<std::shared_ptr<const LoginShellRunner>>>();

// One user's login environment. The run that makes it holds `mu` alone; callers that find
// it being made wait with a shared hold, so the end of that run lets them all go at once
// instead of one after another (a launch of hundreds of workers queues here at first).
struct loginEnvEntry {
    // One finished run, not changed once it is published; readers hold it through the shared_ptr
    // while a later run replaces it.
    struct Value {
        std::vector<std::string> env;
        // Set when the run failed; failures are cached too, for a shorter time.
        std::optional<std::string> err;
        std::chrono::steady_clock::time_point at;
    };
    std::shared_mutex mu;
    // Atomic so that a fresh value is read without touching `mu`.
    std::atomic<std::shared_ptr<const Value>> value;
};

// Guards the map alone, not the entries in it.
std::mutex loginEnvCacheMu;
std::unordered_map<std::string, std::shared_ptr<loginEnvEntry>> loginEnvCache;

} // namespace

void SetLoginShellRunner(LoginShellRunner fn) {
    loginShellRunner.store(fn ? std::make_shared<const LoginShellRunner>(std::move(fn)) : nullptr);
}

std::string loginEnvScript() {
    // A missing file must not end the script: "." of an absent file is fatal in a POSIX sh.
    // The NUL before "env -0" separates what the profiles printed from the entries; a profile
    // line with "=" in it could otherwise not be told from a first entry.
    return "[ -f \"$HOME/.nvm/nvm.sh\" ] && . \"$HOME/.nvm/nvm.sh\" 2>/dev/null; "
           "[ -f \"$HOME/.sdkman/bin/sdkman-init.sh\" ] && "
           ". \"$HOME/.sdkman/bin/sdkman-init.sh\" 2>/dev/null; "
           "[ -d \"$HOME/.rbenv/bin\" ] && export PATH=\"$HOME/.rbenv/bin:$PATH\"; "
           "[ -d \"$HOME/.pyenv/bin\" ] && export PATH=\"$HOME/.pyenv/bin:$PATH\"; "
           "printf '\\0'; env -0";
}

// Example: "hello\0A=1\0B=2\0" gives A=1 and B=2; "hello" stands before the marker and is dropped.
std::vector<std::string> parseLoginEnv(std::string_view out) {
    std::vector<std::string> entries;
    // Everything up to the marker NUL is what the profiles printed.
    const auto marker = out.find('\0');
    // Without the marker the result is an empty list and not an error, so a caller has to test for
    // that, as probeFor does.
    if (marker == std::string_view::npos) return entries;
    out.remove_prefix(marker + 1);
    for (auto nul = out.find('\0'); nul != std::string_view::npos; nul = out.find('\0')) {
        const std::string_view e = out.substr(0, nul);
        out.remove_prefix(nul + 1);
        const auto eq = e.find('=');
        // Text without "=", or with nothing before it, names no variable and is skipped.
        if (eq != std::string_view::npos && eq > 0) entries.emplace_back(e);
    }
    return entries; // an unterminated rest is not an entry
}

Result<std::vector<std::string>> runLoginEnv(const std::string& user) {
    auto runner = loginShellRunner.load();
    // The run happens under the entry's lock, so this also bounds how long other callers for the
    // same user wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto out = runner ? (*runner)(deadline, user, loginEnvScript())
                      : defaultLoginShellRunner(deadline, user, loginEnvScript());
    if (!out) return Fail(out.error());
    return parseLoginEnv(*out);
}

namespace {

// The cached run of the login script for `user`, run again first when it is too old.
std::shared_ptr<const loginEnvEntry::Value> loginEnvOf(const std::string& user) {
    // A reference of its own: resetLoginEnvCache may drop the entry from the map while a run is
    // under way.
    std::shared_ptr<loginEnvEntry> entry;
    {
        // Held for the look-up alone, so a slow login of one user does not hold up the others.
        std::lock_guard lk(loginEnvCacheMu);
        auto& slot = loginEnvCache[user];
        if (!slot) slot = std::make_shared<loginEnvEntry>();
        entry = slot;
    }
    auto fresh = [](const std::shared_ptr<const loginEnvEntry::Value>& v) {
        // A failure is tried again after 10 seconds, a good result after 60.
        const auto maxAge = v->err ? std::chrono::seconds(10) : std::chrono::seconds(60);
        return std::chrono::steady_clock::now() - v->at < maxAge;
    };
    std::shared_ptr<const loginEnvEntry::Value> v = entry->value.load();
    // Leaves with a fresh value made by another caller, or makes one itself. A waiter that wakes
    // to a stale value competes for the run again.
    while (!v || !fresh(v)) {
        std::unique_lock run(entry->mu, std::try_to_lock);
        if (!run.owns_lock()) {
            // Blocks until the running caller lets go of `mu`; by then its value has been stored.
            std::shared_lock waitForRun(entry->mu);
            v = entry->value.load();
            continue;
        }
        v = entry->value.load();
        // Another caller may have finished between the first load and the lock; without this
        // second look the script would run twice.
        if (v && fresh(v)) break;
        auto r = runLoginEnv(user);
        auto made = std::make_shared<loginEnvEntry::Value>();
        if (r)
            made->env = std::move(*r);
        else
            made->err = r.error();
        // Age counts from the end of the run, so a slow login does not use up its own cache time.
        made->at = std::chrono::steady_clock::now();
        entry->value.store(made);
        v = std::move(made);
        break;
    }
    return v;
}

} // namespace

Result<std::vector<std::string>> getUserLoginEnv(const std::string& user) {
    const auto v = loginEnvOf(user);
    if (v->err) return Fail(*v->err);
    return v->env;
}

// Fills the cache ahead of use. A failure is not reported here, but getUserLoginEnv returns it
// while it is cached.
void warmUserLoginEnv(const std::string& user) {
    (void)loginEnvOf(user);
}

// Callers already inside loginEnvOf keep their entry and finish with it; later ones start from a
// new one.
void resetLoginEnvCache() {
    std::lock_guard lk(loginEnvCacheMu);
    loginEnvCache.clear();
}

// ---- env files ----

namespace {

// Takes one KEY=value line. Nothing is expanded and a comment after the value is not cut: A=$B # c
// gives the value "$B # c". Lines without "=" are skipped silently.
void parseEnvLine(std::string_view raw, std::vector<std::string>& out) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line[0] == '#') return;
    if (line.size() > 6 && line.substr(0, 7) == "export ") line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string_view name = text::TrimSpace(line.substr(0, eq));
    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    // One pair of equal quotes is removed, with no handling of escapes. The length test keeps a
    // lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\'' || value.front() == '`'))
        value = value.substr(1, value.size() - 2);
    out.push_back(std::string(name) + "=" + std::string(value));
}

} // namespace

std::string resolveEnvFile(const std::string& envFile, const std::string& path) {
    // A relative name is taken from the worker directory; an absolute one, or a worker without a
    // directory, leaves it as written.
    if (envFile.empty() || envFile[0] == '/' || path.empty()) return envFile;
    return text::JoinPath(path, envFile);
}

EnvFileResult loadEnvFile(const std::string& path,
                          const std::optional<safeio::Credentials>& creds) {
    EnvFileResult res;
    // Filled inside `open`, because under RunAs the result has to leave the callback through a
    // variable.
    std::optional<Result<Fd>> opened;
    auto open = [&] {
        opened.emplace(safeio::OpenNoFollow(path, O_RDONLY));
        struct stat st {};
        // Looked up under the same identity as the open. `missing` comes on top of the error, so a
        // caller can treat an absent file differently from an unreadable one.
        if (!*opened && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) res.missing = true;
    };
    if (creds) {
        // The open happens as that user, so the file must be readable to them. Reading goes on
        // outside, since permission is checked at open.
        if (auto r = safeio::RunAs(*creds, open); !r) {
            res.error = r.error();
            return res;
        }
    } else {
        open();
    }
    if (!*opened) {
        res.error = opened->error();
        return res;
    }
    const Fd fd = std::move(opened->value());
    constexpr size_t kMaxLine = 65536;
    std::string pending;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            res.error = safeio::PathError("read", path, errno);
            return res;
        }
        if (n == 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Leaves the long line at the front of `pending`, where the size test below finds it
            // and reports the error.
            if (nl - start > kMaxLine) break;
            parseEnvLine(std::string_view(pending).substr(start, nl - start), res.entries);
        }
        pending.erase(0, start);
        // Complete lines are gone by now, so what is left is one line. Exactly 65536 bytes still
        // pass; entries from earlier lines stay in the result.
        if (pending.size() > kMaxLine) {
            res.error = path + ": line longer than " + std::to_string(kMaxLine) + " bytes";
            return res;
        }
    }
    // The last line may lack its line feed.
    if (!pending.empty()) parseEnvLine(pending, res.entries);
    return res;
}

// ---- the probe of the diagnostics ----

ProbeFn probeFor(const std::shared_ptr<Worker>& w) {
    // The probe may outlive the worker; a weak reference does not keep the worker alive.
    std::weak_ptr<Worker> weak = w;
    return [weak](const std::string& program, const std::vector<std::string>& args) {
        ProbeOutput out;
        auto w = weak.lock();
        if (!w) {
            out.error = "augur probe: the worker is gone";
            return out;
        }
        std::string user, path;
        {
            const auto cfg = w->Settings();
            user = cfg->User;
            path = cfg->Path;
        }
        proc::SpawnSpec req;
        req.dir = path;
        req.env = daemonEnv();
        std::string resolved = program;
        bool found = false;
        // Only root can change identity. Otherwise the probe runs as the daemon's own user with
        // the daemon's environment.
        if (::geteuid() == 0) {
            auto u = !user.empty() ? lookupUser(user) : inferWorkerUser(path);
            if (!u) {
                out.error = "augur probe: " + u.error();
                return out;
            }
            // The empty list means no supplementary groups are passed on.
            req.creds = proc::Credentials{u->uid, u->gid, {}};
            // If the login environment fails or is empty, the program still runs as this user,
            // with the daemon's environment.
            if (auto login = getUserLoginEnv(u->name); login && !login->empty()) {
                req.env = *login;
                if (auto p = lookPathInEnv(program, *login)) {
                    resolved = *p;
                    found = true;
                }
            }
        }
        // Reached when not running as root, or when the login environment did not lead to the
        // program.
        if (!found) {
            auto p = lookPath(program);
            if (!p) {
                out.error = "exec: " + text::Quote(program) + ": " + p.error();
                return out;
            }
            resolved = *p;
        }
        if (resolved.empty() || resolved[0] != '/') {
            char cwd[4096];
            // A relative program path is made absolute from the worker directory, or from the
            // daemon's current directory when there is none.
            const std::string base = !path.empty() ? path : (::getcwd(cwd, sizeof cwd) ? cwd : "");
            resolved = text::JoinPath(base, resolved);
        }
        req.program = resolved;
        // argv[0] is the name as it was asked for, not the resolved path.
        req.argv = {program};
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        return runCaptured(std::move(req),
                           std::chrono::steady_clock::now() + std::chrono::seconds(3), true);
    };
}

// Unlike a probe from probeFor, this sets neither a user nor a directory, and the caller chooses
// the time limit.
ProbeOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    ProbeOutput out;
    auto p = lookPath(program);
    if (!p) {
        out.error = "exec: " + text::Quote(program) + ": " + p.error();
        return out;
    }
    proc::SpawnSpec req;
    req.program = *p;
    req.env = daemonEnv();
    req.argv = {program};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    return runCaptured(std::move(req), std::chrono::steady_clock::now() + limit, true);
}

} // namespace kiv::workers
