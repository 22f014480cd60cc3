#include "workers/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "global/log.hpp"
#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/logs.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTag = style::kWatcherTag;
// Close after write, moved from, moved to, create, delete; a modification without a close
// is not seen.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
static_assert(kWatchMask == 968);

struct DirEntry {
    std::string name;
    bool isDir = false; // a symbolic link never counts as a directory
};

// Sorted by name; nothing when the directory cannot be listed.
std::optional<std::vector<DirEntry>> listDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str()); // opened close-on-exec by the C library
    if (!d) return std::nullopt;
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(name), isDir});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// `path` relative to `base`, or `path` itself when it does not lie below it.
std::string relativeTo(const std::string& base, const std::string& path) {
    if (path.empty()) return path;
    const std::string b = text::CleanPath(base);
    const std::string p = text::CleanPath(path);
    if (p == b) return ".";
    if (b == "/") return p.starts_with('/') ? p.substr(1) : path;
    if (b == ".") return p.starts_with('/') || p.starts_with("../") || p == ".." ? path : p;
    if (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/')
        return p.substr(b.size() + 1);
    return path;
}

bool anyMatch(const std::vector<vanguardPattern>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const vanguardPattern& p) { return p.match(name); });
}

} // namespace

class Watcher::Core : public std::enable_shared_from_this<Watcher::Core> {
public:
    Core(Fd inotifyFd, WatcherParams p, std::optional<safeio::Credentials> creds)
        : sd(runtime::IOContext(), inotifyFd.release()), params(std::move(p)),
          creds(std::move(creds)) {}

    // Closes the descriptor now (a wait in progress ends with an error) and drops a pending
    // restart.
    void close() {
        std::shared_ptr<runtime::Timer> pending;
        {
            std::lock_guard lk(mu);
            closed = true;
            pending = std::exchange(restart, nullptr);
        }
        if (pending) pending->Cancel();
        closeDescriptor();
    }

    // Adds the base directory and the tree below it; an error when the base cannot be watched.
    Result<void> watchBase();
    // Waits for the descriptor to become readable; the next batch is read then.
    void arm();

private:
    // Runs `fn` with the worker user's credentials (or the daemon's own without a user).
    bool asUser(const std::function<void()>& fn) {
        if (!creds) {
            fn();
            return true;
        }
        return static_cast<bool>(safeio::RunAs(*creds, fn));
    }
    void closeDescriptor() {
        std::lock_guard lk(fdMu);
        boost::system::error_code ec;
        sd.close(ec);
    }
    void ready(const boost::system::error_code& ec);
    void handleBatch(const std::string& batch);
    // inotify_add_watch; -1 with errno once closed.
    int addWatch(const std::string& dir);
    int addDir(const std::string& dir, int depth);
    bool isClosed() {
        std::lock_guard lk(mu);
        return closed;
    }
    bool isDirIgnored(std::string_view name) const { return anyMatch(params.Ignore, name); }
    bool shouldTrigger(std::string_view name, uint32_t mask) const {
        if (mask & IN_ISDIR) return false;
        if (anyMatch(params.Ignore, name)) return false;
        return params.Include.empty() || anyMatch(params.Include, name);
    }
    std::optional<std::string> findTriggerFile(const std::string& dir, int depth);
    void pruneSubtree(const std::string& dir);
    void forgetWatch(int wd);
    std::string dirOf(int wd);
    // Returns true when the batch holds a trigger; `trigger` is its path.
    bool processBatch(const char* buf, size_t n, std::string& trigger);
    void log(const std::string& text);
    void scheduleRestart();

    // The descriptor object is used by the I/O lane's wait and read and by close(), on
    // different threads: every use is under fdMu. inotify_add_watch and inotify_rm_watch take
    // it too, so they never reach a descriptor number that close() gave back.
    std::mutex fdMu;
    asio::posix::stream_descriptor sd;
    std::unordered_map<int32_t, std::string> wds;
    std::unordered_map<std::string, int32_t> paths;
    std::mutex mu; // wds, paths, closed, restart
    const WatcherParams params;
    const std::optional<safeio::Credentials> creds;
    bool closed = false;
    std::shared_ptr<runtime::Timer> restart; // the pending restart
};

int Watcher::Core::addWatch(const std::string& dir) {
    std::lock_guard lk(fdMu);
    if (!sd.is_open()) {
        errno = EBADF;
        return -1;
    }
    return ::inotify_add_watch(sd.native_handle(), dir.c_str(), kWatchMask);
}

// The watch descriptor of `dir`, or -1 (errno set) when it could not be added.
int Watcher::Core::addDir(const std::string& dir, int depth) {
    if (depth > params.MaxDepth || isClosed()) return -1;
    const int wd = addWatch(dir);
    if (wd < 0) return -1;
    {
        std::lock_guard lk(mu);
        wds[wd] = dir;
        paths[dir] = wd;
    }
    auto entries = listDir(dir);
    if (!entries) return wd;
    for (const auto& e : *entries) {
        if (e.isDir && !e.name.starts_with('.') && !isDirIgnored(e.name))
            addDir(text::JoinPath(dir, e.name), depth + 1);
    }
    return wd;
}

Result<void> Watcher::Core::watchBase() {
    int wd = -1, err = 0;
    if (!asUser([&] {
            wd = addDir(params.BaseDir, 0);
            err = errno;
        }))
        return Fail("cannot act as the worker's user");
    if (wd < 0) return Fail(std::strerror(err));
    return Ok();
}

std::optional<std::string> Watcher::Core::findTriggerFile(const std::string& dir, int depth) {
    if (depth > params.MaxDepth) return std::nullopt;
    auto entries = listDir(dir);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (e.isDir) {
            if (e.name.starts_with('.') || isDirIgnored(e.name)) continue;
            if (auto f = findTriggerFile(text::JoinPath(dir, e.name), depth + 1)) return f;
        } else if (shouldTrigger(e.name, 0)) {
            return text::JoinPath(dir, e.name);
        }
    }
    return std::nullopt;
}

void Watcher::Core::pruneSubtree(const std::string& dir) {
    const std::string below = dir + "/";
    std::lock_guard fl(fdMu);
    std::lock_guard lk(mu);
    for (auto it = paths.begin(); it != paths.end();) {
        if (it->first == dir || it->first.starts_with(below)) {
            if (sd.is_open()) ::inotify_rm_watch(sd.native_handle(), it->second);
            wds.erase(it->second);
            it = paths.erase(it);
        } else {
            ++it;
        }
    }
}

void Watcher::Core::forgetWatch(int wd) {
    std::lock_guard lk(mu);
    auto it = wds.find(wd);
    if (it == wds.end()) return;
    // The path may already belong to a newer watch (a directory moved away and back).
    if (auto p = paths.find(it->second); p != paths.end() && p->second == wd) paths.erase(p);
    wds.erase(it);
}

std::string Watcher::Core::dirOf(int wd) {
    std::lock_guard lk(mu);
    auto it = wds.find(wd);
    return it == wds.end() ? std::string() : it->second;
}

bool Watcher::Core::processBatch(const char* buf, size_t n, std::string& trigger) {
    bool triggered = false;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= n) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const size_t nameAt = off + sizeof ev;
        off = nameAt + ev.len;
        std::string name;
        if (ev.len > 0 && off <= n) name.assign(buf + nameAt, ::strnlen(buf + nameAt, ev.len));

        if (ev.mask & IN_IGNORED) {
            forgetWatch(ev.wd);
            continue;
        }
        const std::string full = text::JoinPath(dirOf(ev.wd), name);
        if (ev.mask & IN_ISDIR) {
            if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !isDirIgnored(name)) {
                // Counts depth afresh from the new directory. Done before the next batch is
                // read, so the events inside it find their watch.
                addDir(full, 0);
                // A directory moved in may hold files that nobody writes again.
                if ((ev.mask & IN_MOVED_TO) && trigger.empty()) {
                    if (auto f = findTriggerFile(full, 0)) {
                        trigger = *f;
                        triggered = true;
                    }
                }
            } else if (ev.mask & IN_MOVED_FROM) {
                pruneSubtree(full);
            }
        }
        if (shouldTrigger(name, ev.mask)) {
            if (trigger.empty()) trigger = full;
            triggered = true;
        }
    }
    return triggered;
}

void Watcher::Core::log(const std::string& text) {
    if (auto w = params.Worker.lock())
        w->WriteWorkerLog(text);
    else
        global::Log(text);
}

void Watcher::Core::scheduleRestart() {
    auto body = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> restart;
        {
            std::lock_guard lk(self->mu);
            if (self->closed) return;
            restart = self->params.Restart;
        }
        self.reset();
        if (restart) restart();
    };
    std::shared_ptr<runtime::Timer> previous;
    {
        std::lock_guard lk(mu);
        if (closed) return;
        previous =
            std::exchange(restart, runtime::Timer::After(std::chrono::milliseconds(params.Debounce),
                                                         std::move(body), runtime::Lane::Blocking,
                                                         std::string(kTag) + "debounced restart"));
    }
    if (previous) previous->Cancel();
}

void Watcher::Core::arm() {
    std::lock_guard lk(fdMu);
    if (!sd.is_open()) return;
    // The handler holds the core: it lives while its descriptor waits.
    sd.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->ready(ec); });
}

// On the I/O lane: the descriptor is readable. The read and the handling of what it brings
// run on the blocking lane, which arms the next wait once the batch is handled, so batches
// are handled one at a time and in order. A failure ends watching; a restart already pending
// still comes, unless the watcher closes.
void Watcher::Core::ready(const boost::system::error_code& ec) {
    if (ec || isClosed()) return closeDescriptor();
    runtime::Post(
        [self = shared_from_this()] {
            alignas(inotify_event) char buf[4096];
            ssize_t n = 0;
            {
                std::lock_guard lk(self->fdMu);
                if (!self->sd.is_open()) return;
                n = ::read(self->sd.native_handle(), buf, sizeof buf);
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return self->closeDescriptor();
            if (n > 0)
                global::Recovered(std::string(kTag) + "watch loop", [&] {
                    self->handleBatch(std::string(buf, static_cast<size_t>(n)));
                });
            self->arm();
        },
        std::string(kTag) + "watch loop");
}

void Watcher::Core::handleBatch(const std::string& batch) {
    std::string trigger;
    bool triggered = false;
    // New directories are listed and watched as the worker's user.
    if (!asUser([&] { triggered = processBatch(batch.data(), batch.size(), trigger); })) return;
    if (!triggered || isClosed()) return;
    // Every batch with a trigger writes its line and starts the quiet period again.
    log(std::string(kTag) + "Change detected " + style::Value(relativeTo(params.BaseDir, trigger)) +
        " → reloading in " + style::Value(std::to_string(params.Debounce) + "ms"));
    scheduleRestart();
}

Watcher::Watcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Watcher::~Watcher() {
    Close();
}

void Watcher::Close() {
    core_->close();
}

std::shared_ptr<Watcher> NewWatcher(WatcherParams params) {
    if (params.MaxDepth == 0) params.MaxDepth = 5;
    if (params.Debounce == 0) params.Debounce = 200;
    std::string user;
    int32_t owner = -1;
    if (auto w = params.Worker.lock()) {
        const auto cfg = w->Settings();
        user = cfg->User;
        owner = cfg->OwnerUID;
    }
    const auto access = WorkerFileAccess(user, params.BaseDir, owner);
    if (!access.error.empty()) {
        global::LogError(std::string(kTag) + "cannot watch " + params.BaseDir + ": " +
                         access.error);
        return nullptr;
    }
    Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!in) {
        global::LogError(std::string(kTag) + "inotify init failed: " + std::strerror(errno));
        return nullptr;
    }
    const std::string base = params.BaseDir;
    auto core = std::make_shared<Watcher::Core>(std::move(in), std::move(params), access.creds);
    if (auto r = core->watchBase(); !r) {
        global::LogError(std::string(kTag) + "cannot watch " + base + ": " + r.error());
        core->close();
        return nullptr;
    }
    core->arm();
    return std::make_shared<Watcher>(std::move(core));
}

} // namespace kiv::workers
