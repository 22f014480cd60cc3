#include "workers/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "global/log.hpp"
#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "safeio/safeio.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::workers {

namespace {

constexpr std::string_view kNotUnified = "not a cgroup v2 unified host";
constexpr std::string_view kDelegateHint = " (add `Delegate=yes` to the kiv systemd unit)";
constexpr std::string_view kSupervisorDir = "supervisor";
constexpr int kEnableAttempts = 5;
// cgroup.events holds a few short lines.
constexpr size_t kEventsLimit = 4096;

std::optional<std::string> readWhole(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i]))
            ++i;
        size_t j = i;
        while (j < s.size() && !isBlank(s[j]))
            ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool fileHasWord(const std::string& path, std::string_view word) {
    const auto text = readWhole(path);
    if (!text) return false;
    for (const auto& w : words(*text))
        if (w == word) return true;
    return false;
}

// One write(2) per call: each write to a cgroup interface file is one command to the kernel.
Result<void> writeCgroupFile(const std::string& path, std::string_view data, int flags) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644));
    if (!fd) return Fail(safeio::PathError("open", path, errno));
    ssize_t n;
    do {
        n = ::write(fd.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(safeio::PathError("write", path, errno));
    if (static_cast<size_t>(n) != data.size()) return Fail(safeio::PathError("write", path, EIO));
    return Ok();
}

// Appends, so that every command stays a separate write; creates the file where the
// hierarchy is a plain directory tree.
Result<void> writeCommand(const std::string& path, std::string_view data) {
    return writeCgroupFile(path, data, O_CREAT | O_APPEND);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return Ok();
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = text::Dir(path);
        if (parent != path) {
            if (auto r = mkdirAll(parent, mode); !r) return r;
            if (::mkdir(path.c_str(), mode) == 0) return Ok();
            err = errno;
        }
    }
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(safeio::PathError("mkdir", path, err));
}

// Octal escapes of mountinfo fields ("\040" for a blank).
std::string unescapeMountField(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Location {
    std::string point; // the cgroup2 mount point
    std::string self;  // the daemon's cgroup directory below it; "" when unknown
};

Location locate(const CgroupEnv& env) {
    std::optional<Cgroup2Mount> m;
    if (!env.root.empty()) {
        m = Cgroup2Mount{env.root, "/"};
    } else if (const auto info = readWhole(env.mountInfo)) {
        m = findCgroup2Mount(*info);
    }
    if (!m) return {};
    Location loc{text::CleanPath(m->point), ""};
    if (::access((loc.point + "/cgroup.controllers").c_str(), F_OK) != 0) return loc;
    const auto cg = readWhole(env.selfCgroup);
    if (!cg) return loc;
    for (const auto& line : text::Split(*cg, "\n")) {
        if (!line.starts_with("0::")) continue;
        std::string_view path = std::string_view(line).substr(3);
        // A mount may show a sub-tree of the hierarchy; the path is relative to its root.
        if (m->root != "/") {
            if (path == m->root) {
                path = "/";
            } else if (path.starts_with(m->root) && path.size() > m->root.size() &&
                       path[m->root.size()] == '/') {
                path.remove_prefix(m->root.size());
            } else {
                return loc;
            }
        }
        loc.self = text::JoinPath(loc.point, path);
        return loc;
    }
    return loc;
}

// A hybrid host binds the memory controller to a cgroup v1 hierarchy, where no v2 cgroup can
// ever get it.
bool memoryOnV1(const CgroupEnv& env) {
    const auto cg = readWhole(env.selfCgroup);
    if (!cg) return false;
    for (const auto& line : text::Split(*cg, "\n")) {
        const auto first = line.find(':');
        if (first == std::string::npos || line.compare(0, first, "0") == 0) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        for (const auto& c : text::Split(line.substr(first + 1, second - first - 1), ","))
            if (c == "memory") return true;
    }
    return false;
}

CgroupBase unavailable(std::string reason) {
    return {CgroupUnavailable, "", std::move(reason)};
}

std::string enableFailed(const std::string& dir, const std::string& err) {
    return "cannot enable memory controller on " + dir + ": " + err + std::string(kDelegateHint);
}

bool isLeafName(std::string_view name) {
    const size_t dash = name.rfind('-');
    return name != kSupervisorDir && dash != std::string_view::npos && dash + 1 != name.size() &&
           name.find_first_not_of("0123456789", dash + 1) == std::string_view::npos &&
           name.substr(0, dash).find('-') != std::string_view::npos;
}

// The directory open as `fd` is the one `path` names now.
bool sameDirectory(const Fd& fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// Leaves of an earlier daemon run carry that run's worker ids and are never reused. A leaf
// that no live daemon holds is removed; one that still holds processes (descendants of a
// crashed daemon's children) is killed first, logged, and removed once it is empty. Anything
// that is not a directory is left alone.
void sweepStaleLeaves(const std::string& base) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get()))
        if (isLeafName(e->d_name)) stale.emplace_back(e->d_name);
    for (const auto& name : stale) {
        const std::string leaf = base + "/" + name;
        Fd fd(::open(leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue; // a live daemon's
        // The lock may have come once its owner removed the leaf, and the name may by then
        // be the owner's next leaf, a live one: only the directory locked here is looked at.
        if (!sameDirectory(fd, leaf)) continue;
        if (!cgroupPopulated(leaf)) {
            ::rmdir(leaf.c_str());
            continue;
        }
        const size_t count = readProcs(leaf).size();
        cgroupKill(leaf);
        global::LogWarn(cgroupOrphansMessage(leaf, count));
        // Held until it is removed, so that no other daemon's sweep reports it again.
        auto lock = std::make_shared<Fd>(std::move(fd));
        whenCgroupEmpty(
            leaf, [leaf, lock] { ::rmdir(leaf.c_str()); }, "cgroup orphan sweep");
    }
}

// `memoryReason` is empty when the leaves get the memory controller.
CgroupBase ready(const std::string& base, std::string memoryReason) {
    if (::faccessat(AT_FDCWD, base.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return unavailable("cannot create cgroups in " + base + ": " +
                           safeio::PathError("access", base, errno));
    sweepStaleLeaves(base);
    const bool memory = memoryReason.empty();
    return {CgroupReady, base, std::move(memoryReason), memory};
}

// The daemon sits in the hierarchy's root cgroup. The root's other processes stay where
// they are: the daemon makes kiv.daemon below the root and moves only itself into
// kiv.daemon/supervisor.
CgroupBase prepareBelowRoot(const std::string& root, int selfPid, std::string memoryReason) {
    const std::string base = text::JoinPath(root, kDaemonCgroupName);
    const std::string sup = text::JoinPath(base, kSupervisorDir);
    if (memoryReason.empty() && !subtreeHas(root, "memory")) {
        auto w = writeCommand(root + "/cgroup.subtree_control", "+memory");
        if (!w && !subtreeHas(root, "memory")) memoryReason = enableFailed(root, w.error());
    }
    if (auto m = mkdirAll(sup, 0755); !m)
        return unavailable("cannot create supervisor cgroup: " + m.error());
    if (memoryReason.empty() && !subtreeHas(base, "memory")) {
        // kiv.daemon holds no process, so this can only fail for want of rights.
        auto w = writeCommand(base + "/cgroup.subtree_control", "+memory");
        if (!w && !subtreeHas(base, "memory")) memoryReason = enableFailed(base, w.error());
    }
    // kiv.daemon may be left by a daemon of another user: only a move of our own shows that
    // children can be placed here.
    if (auto w = writeCommand(sup + "/cgroup.procs", std::to_string(selfPid)); !w)
        return unavailable("cannot join supervisor cgroup: " + w.error());
    return ready(base, std::move(memoryReason));
}

// The daemon has a cgroup of its own (a delegated service cgroup): everything in it moves
// into supervisor, since a cgroup that holds processes cannot give controllers to children.
CgroupBase prepareOwn(const std::string& base, std::string memoryReason) {
    const std::string sup = text::JoinPath(base, kSupervisorDir);
    if (auto m = mkdirAll(sup, 0755); !m)
        return unavailable("cannot create supervisor cgroup: " + m.error());
    if (!memoryReason.empty()) {
        evacuateProcs(base, sup);
        return ready(base, std::move(memoryReason));
    }
    if (subtreeHas(base, "memory")) return ready(base, "");
    std::string lastErr;
    // Processes forked meanwhile land in base again; a few rounds catch them.
    for (int i = 0; i < kEnableAttempts; ++i) {
        evacuateProcs(base, sup);
        auto w = writeCommand(base + "/cgroup.subtree_control", "+memory");
        if (w || subtreeHas(base, "memory")) return ready(base, "");
        lastErr = w.error();
    }
    // The leaves still keep every child's processes together, without a limit.
    return ready(base, enableFailed(base, lastErr));
}

// The process's cgroup, from /proc/<pid>/cgroup, names the leaf. The path there is relative
// to the reader's cgroup namespace and the leaf's to the mount; a leaf is never a root and
// its name carries a worker id, so the leaf ending in that path is the test.
bool processInCgroup(int pid, std::string_view leaf) {
    const auto cg = readWhole("/proc/" + std::to_string(pid) + "/cgroup");
    if (!cg) return false;
    for (const auto& line : text::Split(*cg, "\n")) {
        if (!line.starts_with("0::")) continue;
        const std::string_view path = std::string_view(line).substr(3);
        return path.size() > 1 && path.front() == '/' && leaf.ends_with(path);
    }
    return false;
}

namespace asio = boost::asio;

// The waits of whenCgroupEmpty: one inotify instance for the daemon, on the I/O lane, with a
// watch on the cgroup.events of every leaf waited for (the per-user number of instances is
// small; watches are plentiful). Every event on a watch is a reason to look at its leaves
// again.
class EmptyWaits {
public:
    // False when the leaf cannot be watched or is empty already: `then` is left to the
    // caller.
    bool add(const std::string& leaf, std::function<void()>& then, std::string& label) {
        std::lock_guard lk(mu);
        if (!sd) {
            Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!in) return false;
            sd = std::make_unique<asio::posix::stream_descriptor>(runtime::IOContext(),
                                                                  in.release());
        }
        // Watched before the look, so that an end in between still comes as an event.
        const int wd = ::inotify_add_watch(sd->native_handle(), (leaf + "/cgroup.events").c_str(),
                                           IN_MODIFY | IN_DELETE_SELF);
        if (wd < 0) return false;
        auto& list = waiting[wd];
        if (!cgroupPopulated(leaf)) {
            if (list.empty()) forget(wd);
            return false;
        }
        list.push_back({leaf, std::move(then), std::move(label)});
        if (!armed) arm();
        return true;
    }

    // The leaf has been removed, so it is empty: its waits end now. The kernel may never
    // tell: it defers a change of cgroup.events that follows another within a few
    // milliseconds, and a leaf removed meanwhile sends nothing at all.
    void removed(const std::string& leaf) {
        std::vector<Waiter> done;
        {
            std::lock_guard lk(mu);
            std::vector<int> touched;
            for (const auto& [wd, list] : waiting)
                touched.push_back(wd);
            for (const int wd : touched)
                takeEnded(
                    wd, [&](const Waiter& w) { return w.leaf == leaf; }, done);
        }
        for (auto& w : done)
            global::Go(w.label, std::move(w.then));
    }

private:
    struct Waiter {
        std::string leaf;
        std::function<void()> then;
        std::string label;
    };

    // Under mu.
    void arm() {
        armed = true;
        sd->async_wait(asio::posix::descriptor_base::wait_read,
                       [this](const boost::system::error_code& ec) { ready(ec); });
    }
    void forget(int wd) {
        waiting.erase(wd);
        ::inotify_rm_watch(sd->native_handle(), wd);
    }
    // Under mu: moves the waits on watch `wd` that `ended` holds for into `done`, and lets
    // the watch go once none is left.
    template <class Ended> void takeEnded(int wd, Ended ended, std::vector<Waiter>& done) {
        auto it = waiting.find(wd);
        if (it == waiting.end()) return;
        auto& list = it->second;
        for (size_t i = 0; i < list.size();) {
            if (!ended(list[i])) {
                ++i;
                continue;
            }
            done.push_back(std::move(list[i]));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (list.empty()) forget(wd);
    }

    void ready(const boost::system::error_code& ec) {
        std::vector<Waiter> done;
        {
            std::lock_guard lk(mu);
            armed = false;
            std::vector<int> touched;
            bool overflow = false;
            alignas(inotify_event) char buf[4096];
            ssize_t n;
            while ((n = ::read(sd->native_handle(), buf, sizeof buf)) > 0) {
                for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    inotify_event ev;
                    std::memcpy(&ev, buf + off, sizeof ev);
                    touched.push_back(ev.wd);
                    overflow |= (ev.mask & IN_Q_OVERFLOW) != 0;
                    off += static_cast<ssize_t>(sizeof ev + ev.len);
                }
            }
            // Events were lost: every leaf is looked at again.
            if (overflow)
                for (const auto& [wd, list] : waiting)
                    touched.push_back(wd);
            for (const int wd : touched)
                takeEnded(
                    wd, [](const Waiter& w) { return !cgroupPopulated(w.leaf); }, done);
            // A failing descriptor would spin: the waits still pending then end as if empty.
            if (ec && ec != asio::error::operation_aborted) {
                for (auto& [wd, list] : waiting)
                    for (auto& w : list)
                        done.push_back(std::move(w));
                waiting.clear();
            }
            if (!waiting.empty() && !ec) arm();
        }
        for (auto& w : done)
            global::Go(w.label, std::move(w.then));
    }

    std::mutex mu;
    std::unique_ptr<asio::posix::stream_descriptor> sd; // the inotify instance; under mu
    std::map<int, std::vector<Waiter>> waiting;         // by watch; under mu
    bool armed = false;                                 // under mu
};

std::string leafOf(Children& child) {
    std::lock_guard lk(child.childrenMutex);
    return child.cgroupLeaf;
}

EmptyWaits& emptyWaits() {
    // Never destroyed: its handler may still be queued while the process ends.
    static EmptyWaits& waits = sync::Immortal<EmptyWaits>();
    return waits;
}

} // namespace

std::optional<Cgroup2Mount> findCgroup2Mount(std::string_view mountinfo) {
    for (const auto& line : text::Split(mountinfo, "\n")) {
        const auto f = text::Split(line, " ");
        // ID parent major:minor root mount-point options [optional...] - fstype source ...
        for (size_t i = 6; i + 1 < f.size(); ++i) {
            if (f[i] != "-") continue;
            if (f[i + 1] == "cgroup2")
                return Cgroup2Mount{unescapeMountField(f[4]), unescapeMountField(f[3])};
            break;
        }
    }
    return std::nullopt;
}

std::string selfCgroupDir(const CgroupEnv& env) {
    return locate(env).self;
}

bool controllerAvailable(const std::string& dir, std::string_view name) {
    return fileHasWord(dir + "/cgroup.controllers", name);
}

bool subtreeHas(const std::string& dir, std::string_view name) {
    return fileHasWord(dir + "/cgroup.subtree_control", name);
}

std::vector<std::string> readProcs(const std::string& dir) {
    const auto text = readWhole(dir + "/cgroup.procs");
    return text ? words(*text) : std::vector<std::string>{};
}

void evacuateProcs(const std::string& from, const std::string& to) {
    const std::string dest = to + "/cgroup.procs";
    for (const auto& pid : readProcs(from))
        (void)writeCommand(dest, pid);
}

std::string sanitizeName(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const char c = s.front();
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += c;
            s.remove_prefix(1);
            continue;
        }
        out += '_';
        s.remove_prefix(text::DecodeRune(s).size);
    }
    return out;
}

std::string cgroupLeafName(std::string_view name, std::string_view id, int index) {
    return sanitizeName(name) + "-" + sanitizeName(id) + "-" + std::to_string(index);
}

CgroupBase ensureCgroupBase(const CgroupEnv& env) {
    const Location loc = locate(env);
    if (loc.self.empty()) return unavailable(std::string(kNotUnified));
    // Without the memory controller the leaves still hold each child's processes together.
    std::string memoryReason;
    if (!controllerAvailable(loc.self, "memory"))
        memoryReason = memoryOnV1(env) ? std::string(kNotUnified)
                                       : "memory controller not delegated to " + loc.self +
                                             std::string(kDelegateHint);
    if (loc.self == loc.point)
        return prepareBelowRoot(loc.point, env.selfPid > 0 ? env.selfPid : ::getpid(),
                                std::move(memoryReason));
    return prepareOwn(loc.self, std::move(memoryReason));
}

namespace {

// The leaf's member list, opened for writing in its open directory `dir`.
Result<CgroupLeaf> leafWithDir(const std::string& path, Fd dir) {
    CgroupLeaf leaf;
    leaf.path = path;
    leaf.dirFd = std::move(dir);
    if (!leaf.dirFd) return Fail("cgroup mkdir: " + safeio::PathError("open", path, errno));
    return leaf;
}

} // namespace

Result<CgroupLeaf> openCgroupLeaf(const std::string& path) {
    return leafWithDir(path, Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

Fd Cgroups::openInLeaf(const std::string& leaf, const char* file, int flags) {
    {
        std::lock_guard lk(heldMu);
        if (const auto it = held.find(leaf); it != held.end())
            return Fd(::openat(it->second.dir.get(), file, flags | O_CLOEXEC));
    }
    return Fd(::open((leaf + "/" + file).c_str(), flags | O_CLOEXEC));
}

std::optional<std::string> Cgroups::readEvents(const std::string& leaf) {
    // Read at every exit of a child in its leaf. An open in the cgroup file system costs as
    // much as the read and its close, so a held leaf's file stays open: the kernel makes the
    // text afresh for each read from the start.
    {
        std::lock_guard lk(heldMu);
        if (const auto it = held.find(leaf); it != held.end()) {
            Held& h = it->second;
            if (!h.events)
                h.events = Fd(::openat(h.dir.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
            std::string text;
            if (h.events && safeio::ReadFromStart(h.events, text, kEventsLimit)) return text;
            h.events.reset();
        }
    }
    return readWhole(leaf + "/cgroup.events");
}

std::string cgroupNotEnforcedMessage(std::string_view name, std::string_view detail) {
    std::string m = "ç64-[ç82-KIVç64-]çR- ç1-memory_limit for worker ç11-";
    m += name;
    m += "çR-ç1- is NOT enforced: ";
    m += detail;
    m += "çR-";
    return m;
}

std::string cgroupPlacementMessage(std::string_view name, bool limited, std::string_view detail) {
    if (limited) return cgroupNotEnforcedMessage(name, detail);
    return std::string(style::kKivTag) + "ç1-worker " + style::Value(name) +
           style::Bad(" runs without a cgroup of its own: " + std::string(detail) +
                      " — a stop reaches its process group only");
}

std::string cgroupOrphansMessage(std::string_view leaf, size_t processes) {
    return "daemon: cgroup " + style::Value(leaf) + " of an earlier run still held " +
           std::to_string(processes) + " process(es): killed";
}

Cgroups::Cgroups(CgroupEnv env) : env_(std::move(env)) {}

CgroupBase Cgroups::ensure() {
    std::call_once(cgroupOnce, [this] {
        CgroupBase r = ensureCgroupBase(env_);
        cgroupState = r.state;
        cgroupBase = std::move(r.base);
        cgroupReason = std::move(r.reason);
        cgroupMemory = r.memory;
        prepared.store(true);
    });
    return {cgroupState, cgroupBase, cgroupReason, cgroupMemory};
}

CgroupBase Cgroups::current() const {
    if (!prepared.load()) return {};
    return {cgroupState, cgroupBase, cgroupReason, cgroupMemory};
}

Result<void> Cgroups::hold(const std::string& path) {
    std::lock_guard lk(heldMu);
    if (auto it = held.find(path); it != held.end()) {
        ++it->second.claims;
        return Ok();
    }
    // Until the new directory is locked, another daemon's sweep of the base may take it for
    // an earlier run's and remove it: at the open, in the lock (which the sweep holds for as
    // long as it takes to look and remove), or before the lock. Each is tried again.
    std::string error;
    for (int attempt = 0; attempt < kEnableAttempts; ++attempt) {
        if (auto m = mkdirAll(path, 0755); !m) {
            error = "cgroup mkdir: " + m.error();
            continue;
        }
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            error = "cgroup mkdir: " + safeio::PathError("open", path, errno);
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 &&
            (errno != EWOULDBLOCK || ::flock(fd.get(), LOCK_EX) != 0)) {
            error = "cgroup lock: " + safeio::PathError("flock", path, errno);
            continue;
        }
        if (sameDirectory(fd, path)) {
            held.emplace(path, Held{.dir = std::move(fd), .events = {}, .claims = 1});
            return Ok();
        }
        error = "cgroup lock: " + safeio::PathError("flock", path, ENOENT);
    }
    return Fail(error);
}

uint64_t Cgroups::leafClaims(const std::string& path) {
    std::lock_guard lk(heldMu);
    const auto it = held.find(path);
    return it == held.end() ? 0 : it->second.claims;
}

bool Cgroups::releaseLeaf(const std::string& path, std::optional<uint64_t> ifClaims) {
    if (path.empty()) return true;
    {
        std::lock_guard lk(heldMu);
        if (ifClaims) {
            const auto it = held.find(path);
            if (it == held.end() || it->second.claims != *ifClaims) return false;
        }
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return false;
        held.erase(path);
    }
    emptyWaits().removed(path);
    return true;
}

std::optional<std::string> Cgroups::leafFor(Children& child, std::string& name, bool& limited) {
    if (!child.Worker) return std::nullopt;
    Worker& w = *child.Worker;
    int64_t limit = 0;
    std::string id;
    {
        const auto cfg = w.Settings();
        limit = cfg->MemoryLimit;
        name = cfg->Name;
        id = w.ID;
    }
    const CgroupBase st = ensure();
    if (st.state != CgroupReady) {
        if (limit > 0) global::LogError(cgroupNotEnforcedMessage(name, st.reason));
        return std::nullopt;
    }
    limited = limit > 0 && st.memory;
    if (limit > 0 && !limited) global::LogError(cgroupNotEnforcedMessage(name, st.reason));
    const std::string leaf = text::JoinPath(st.base, cgroupLeafName(name, id, child.Index));
    if (auto h = hold(leaf); !h) {
        global::LogError(cgroupPlacementMessage(name, limited, h.error()));
        return std::nullopt;
    }
    if (limited) {
        if (auto r = writeCgroupFile(leaf + "/memory.max", std::to_string(limit) + "\n",
                                     O_CREAT | O_TRUNC);
            !r) {
            global::LogError(cgroupNotEnforcedMessage(name, "memory.max: " + r.error()));
            limited = false;
        }
    } else if (st.memory) {
        // A leaf kept from an earlier run of the instance may still carry its old limit.
        (void)writeCgroupFile(leaf + "/memory.max", "max\n", O_TRUNC);
    }
    return leaf;
}

std::optional<CgroupLeaf> Cgroups::prepareLeaf(Children& child) {
    std::string name;
    bool limited = false;
    const auto path = leafFor(child, name, limited);
    if (!path) return std::nullopt;
    // Opened through the held directory, the leaf's own (checked when it was taken), which
    // spares finding the path on every start. Opened anew rather than duplicated: a copy
    // would share, and so keep, the held directory's lock.
    auto leaf = leafWithDir(*path, openInLeaf(*path, ".", O_RDONLY | O_DIRECTORY));
    if (!leaf) {
        global::LogError(cgroupPlacementMessage(name, limited, leaf.error()));
        releaseLeaf(*path);
        return std::nullopt;
    }
    leaf->limited = limited;
    return std::move(*leaf);
}

void Cgroups::applyMemoryLimit(Children& child, int pid) {
    if (pid < 1) return;
    std::string name;
    bool limited = false;
    const auto leaf = leafFor(child, name, limited);
    if (!leaf) return;
    if (auto r = writeCommand(*leaf + "/cgroup.procs", std::to_string(pid) + "\n"); !r) {
        global::LogError(cgroupPlacementMessage(name, limited, "cgroup.procs: " + r.error()));
        releaseLeaf(*leaf);
        return;
    }
    std::lock_guard lk(child.childrenMutex);
    child.cgroupLeaf = *leaf;
}

Cgroups& daemonCgroups() {
    // Never destroyed: launch tasks may still use it while static objects are torn down.
    alignas(Cgroups) static unsigned char storage[sizeof(Cgroups)];
    static Cgroups* const c = ::new (storage) Cgroups();
    return *c;
}

std::optional<CgroupLeaf> prepareCgroupLeaf(Children& child) {
    return daemonCgroups().prepareLeaf(child);
}

void applyCgroupMemoryLimit(Children& child, int pid) {
    daemonCgroups().applyMemoryLimit(child, pid);
}

void commitCgroupLeaf(Children& child, const CgroupLeaf& leaf) {
    std::lock_guard lk(child.childrenMutex);
    child.cgroupLeaf = leaf.path;
}

void releaseCgroupLeaf(const std::string& path, std::optional<uint64_t> ifClaims) {
    daemonCgroups().releaseLeaf(path, ifClaims);
}

uint64_t cgroupLeafClaims(const std::string& path) {
    return daemonCgroups().leafClaims(path);
}

void releaseCgroupLeaf(Children& child) {
    const std::string leaf = leafOf(child);
    if (leaf.empty() || !daemonCgroups().releaseLeaf(leaf)) return;
    std::lock_guard lk(child.childrenMutex);
    if (child.cgroupLeaf == leaf) child.cgroupLeaf.clear();
}

void cgroupKill(const std::string& leaf) {
    if (leaf.empty()) return;
    const std::string kill = leaf + "/cgroup.kill";
    if (::access(kill.c_str(), F_OK) != 0 && errno == ENOENT) return signalCgroup(leaf, SIGKILL);
    (void)writeCgroupFile(kill, "1\n", 0);
}

void signalCgroup(const std::string& leaf, int sig) {
    for (const auto& word : readProcs(leaf)) {
        int pid = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        if (ec != std::errc() || end != word.data() + word.size() || pid < 1) continue;
        Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Looked at once the pidfd holds the process: the pid may have been reused.
        if (!pidfd || !processInCgroup(pid, leaf)) continue;
        (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
    }
}

bool cgroupPopulated(const std::string& leaf) {
    if (const auto events = daemonCgroups().readEvents(leaf)) {
        const auto w = words(*events);
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "populated") return w[i + 1] != "0";
        return false;
    }
    return !readProcs(leaf).empty();
}

void whenCgroupEmpty(const std::string& leaf, std::function<void()> then, std::string label) {
    // A leaf that cannot be watched is not waited for.
    if (!emptyWaits().add(leaf, then, label)) then();
}

void cgroupKill(Children& child) {
    cgroupKill(leafOf(child));
}

} // namespace kiv::workers
