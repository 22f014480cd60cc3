#include "workers/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "global/global.hpp"
#include "safeio/safeio.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace kiv::workers {

namespace {

constexpr std::string_view kNotUnified = "not a cgroup v2 unified host";
constexpr std::string_view kDelegateHint = " (add `Delegate=yes` to the kiv systemd unit)";
constexpr std::string_view kSupervisorDir = "supervisor";
constexpr int kEnableAttempts = 5;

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

CgroupBase enableFailed(const std::string& dir, const std::string& err) {
    return unavailable("cannot enable memory controller on " + dir + ": " + err +
                       std::string(kDelegateHint));
}

// Leaves of an earlier daemon run carry that run's worker ids and are never reused; remove
// the empty ones (rmdir refuses a populated cgroup, and anything that is not a directory).
void sweepStaleLeaves(const std::string& base) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        const size_t dash = name.rfind('-');
        if (name == kSupervisorDir || dash == std::string_view::npos || dash + 1 == name.size() ||
            name.find_first_not_of("0123456789", dash + 1) != std::string_view::npos ||
            name.substr(0, dash).find('-') == std::string_view::npos)
            continue;
        stale.emplace_back(name);
    }
    for (const auto& name : stale)
        ::rmdir((base + "/" + name).c_str());
}

CgroupBase ready(const std::string& base) {
    sweepStaleLeaves(base);
    return {CgroupReady, base, ""};
}

// The daemon sits in the hierarchy's root cgroup. The root's other processes stay where
// they are: the daemon makes kiv.daemon below the root and moves only itself into
// kiv.daemon/supervisor.
CgroupBase prepareBelowRoot(const std::string& root, int selfPid) {
    const std::string base = text::JoinPath(root, kDaemonCgroupName);
    const std::string sup = text::JoinPath(base, kSupervisorDir);
    if (!subtreeHas(root, "memory")) {
        auto w = writeCommand(root + "/cgroup.subtree_control", "+memory");
        if (!w && !subtreeHas(root, "memory")) return enableFailed(root, w.error());
    }
    if (auto m = mkdirAll(sup, 0755); !m)
        return unavailable("cannot create supervisor cgroup: " + m.error());
    if (!subtreeHas(base, "memory")) {
        // kiv.daemon holds no process, so this can only fail for want of rights.
        auto w = writeCommand(base + "/cgroup.subtree_control", "+memory");
        if (!w && !subtreeHas(base, "memory")) {
            ::rmdir(sup.c_str());
            ::rmdir(base.c_str());
            return enableFailed(base, w.error());
        }
    }
    (void)writeCommand(sup + "/cgroup.procs", std::to_string(selfPid));
    return ready(base);
}

// The daemon has a cgroup of its own (a delegated service cgroup): everything in it moves
// into supervisor, since a cgroup that holds processes cannot give controllers to children.
CgroupBase prepareOwn(const std::string& base) {
    const std::string sup = text::JoinPath(base, kSupervisorDir);
    if (auto m = mkdirAll(sup, 0755); !m)
        return unavailable("cannot create supervisor cgroup: " + m.error());
    if (subtreeHas(base, "memory")) return ready(base);
    std::string lastErr;
    // Processes forked meanwhile land in base again; a few rounds catch them.
    for (int i = 0; i < kEnableAttempts; ++i) {
        evacuateProcs(base, sup);
        auto w = writeCommand(base + "/cgroup.subtree_control", "+memory");
        if (w || subtreeHas(base, "memory")) return ready(base);
        lastErr = w.error();
    }
    for (const auto& pid : readProcs(sup))
        (void)writeCommand(base + "/cgroup.procs", pid);
    ::rmdir(sup.c_str());
    return enableFailed(base, lastErr);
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
    if (!controllerAvailable(loc.self, "memory")) {
        if (memoryOnV1(env)) return unavailable(std::string(kNotUnified));
        return unavailable("memory controller not delegated to " + loc.self +
                           std::string(kDelegateHint));
    }
    if (loc.self == loc.point)
        return prepareBelowRoot(loc.point, env.selfPid > 0 ? env.selfPid : ::getpid());
    return prepareOwn(loc.self);
}

Result<CgroupLeaf> openCgroupLeaf(const std::string& path) {
    CgroupLeaf leaf;
    leaf.path = path;
    leaf.dirFd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!leaf.dirFd) return Fail("cgroup mkdir: " + safeio::PathError("open", path, errno));
    const std::string procs = path + "/cgroup.procs";
    leaf.procsFd = Fd(::open(procs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!leaf.procsFd) return Fail("cgroup.procs: " + safeio::PathError("open", procs, errno));
    return leaf;
}

std::string cgroupNotEnforcedMessage(std::string_view name, std::string_view detail) {
    std::string m = "ç64-[ç82-KIVç64-]çR- ç1-memory_limit for worker ç11-";
    m += name;
    m += "çR-ç1- is NOT enforced: ";
    m += detail;
    m += "çR-";
    return m;
}

Cgroups::Cgroups(CgroupEnv env) : env_(std::move(env)) {}

CgroupBase Cgroups::ensure() {
    std::call_once(cgroupOnce, [this] {
        CgroupBase r = ensureCgroupBase(env_);
        cgroupState = r.state;
        cgroupBase = std::move(r.base);
        cgroupReason = std::move(r.reason);
    });
    return {cgroupState, cgroupBase, cgroupReason};
}

std::optional<std::string> Cgroups::leafFor(Children& child, std::string& name) {
    if (!child.Worker) return std::nullopt;
    Worker& w = *child.Worker;
    int64_t limit = 0;
    std::string id;
    {
        std::lock_guard lk(w.workerMutex);
        limit = w.MemoryLimit;
        name = w.Name;
        id = w.ID;
    }
    if (limit <= 0) return std::nullopt;
    const CgroupBase st = ensure();
    if (st.state != CgroupReady) {
        global::LogError(cgroupNotEnforcedMessage(name, st.reason));
        return std::nullopt;
    }
    const std::string leaf = text::JoinPath(st.base, cgroupLeafName(name, id, child.Index));
    if (auto m = mkdirAll(leaf, 0755); !m) {
        global::LogError(cgroupNotEnforcedMessage(name, "cgroup mkdir: " + m.error()));
        return std::nullopt;
    }
    if (auto r =
            writeCgroupFile(leaf + "/memory.max", std::to_string(limit) + "\n", O_CREAT | O_TRUNC);
        !r) {
        global::LogError(cgroupNotEnforcedMessage(name, "memory.max: " + r.error()));
        return std::nullopt;
    }
    return leaf;
}

std::optional<CgroupLeaf> Cgroups::prepareLeaf(Children& child) {
    std::string name;
    const auto path = leafFor(child, name);
    if (!path) return std::nullopt;
    auto leaf = openCgroupLeaf(*path);
    if (!leaf) {
        global::LogError(cgroupNotEnforcedMessage(name, leaf.error()));
        return std::nullopt;
    }
    return std::move(*leaf);
}

void Cgroups::applyMemoryLimit(Children& child, int pid) {
    if (pid < 1) return;
    std::string name;
    const auto leaf = leafFor(child, name);
    if (!leaf) return;
    if (auto r = writeCommand(*leaf + "/cgroup.procs", std::to_string(pid) + "\n"); !r) {
        global::LogError(cgroupNotEnforcedMessage(name, "cgroup.procs: " + r.error()));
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

void cgroupKill(const std::string& leaf) {
    if (leaf.empty()) return;
    (void)writeCgroupFile(leaf + "/cgroup.kill", "1\n", 0);
}

void cgroupKill(Children& child) {
    std::string leaf;
    {
        std::lock_guard lk(child.childrenMutex);
        leaf = child.cgroupLeaf;
    }
    cgroupKill(leaf);
}

} // namespace kiv::workers
