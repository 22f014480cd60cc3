#include "workers/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "global/global.hpp"
#include "safeio/fd.hpp"
#include "text/text.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTag = "ç64-[ç80-Watcherç64-]çR- ";
// Close after write, moved from, moved to, create, delete; a modification without a close
// is not seen.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
static_assert(kWatchMask == 968);
constexpr int kWakeMs = 500; // the task tests `closed` at least this often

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
    Core(Fd inotifyFd, Fd epollFd, Fd wakeFd, WatcherParams p)
        : fd(std::move(inotifyFd)), epfd(std::move(epollFd)), wake(std::move(wakeFd)),
          params(std::move(p)) {}

    void close() {
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
        // The eventfd lives as long as this object, so the write can never hit a reused
        // descriptor number.
        const uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake.get(), &one, sizeof one);
    }

    void watchBase() { addDir(params.BaseDir, 0); }
    void watchLoop();

private:
    void addDir(const std::string& dir, int depth);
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
    void fireRestart();

    Fd fd;   // inotify
    Fd epfd; // epoll over fd and wake
    Fd wake; // eventfd written by close(), so the task need not sit out its wait
    std::unordered_map<int32_t, std::string> wds;
    std::unordered_map<std::string, int32_t> paths;
    std::mutex mu; // wds, paths, closed
    std::condition_variable cv;
    const WatcherParams params;
    bool closed = false;
    std::optional<Clock::time_point> restartDue; // the pending restart; task-only
};

void Watcher::Core::addDir(const std::string& dir, int depth) {
    if (depth > params.MaxDepth || isClosed()) return;
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return;
    {
        std::lock_guard lk(mu);
        wds[wd] = dir;
        paths[dir] = wd;
    }
    auto entries = listDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.isDir && !e.name.starts_with('.') && !isDirIgnored(e.name))
            addDir(text::JoinPath(dir, e.name), depth + 1);
    }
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
    std::lock_guard lk(mu);
    for (auto it = paths.begin(); it != paths.end();) {
        if (it->first == dir || it->first.starts_with(below)) {
            ::inotify_rm_watch(fd.get(), it->second);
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
                // Counts depth afresh from the new directory. Done here rather than in a task
                // of its own so that the descriptor is only ever used by this task.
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
    restartDue = Clock::now() + std::chrono::milliseconds(params.Debounce);
}

void Watcher::Core::fireRestart() {
    restartDue.reset();
    global::Go(std::string(kTag) + "debounced restart", [weak = weak_from_this()] {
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
    });
}

void Watcher::Core::watchLoop() {
    alignas(inotify_event) char buf[4096];
    bool failed = false;
    while (!isClosed()) {
        int timeout = kWakeMs;
        if (restartDue) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*restartDue - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWakeMs));
        }
        epoll_event events[2];
        const int ready = ::epoll_wait(epfd.get(), events, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (restartDue && Clock::now() >= *restartDue) fireRestart();
        if (ready == 0) continue;

        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) continue;

        std::string trigger;
        if (!processBatch(buf, static_cast<size_t>(n), trigger)) continue;
        // Every batch with a trigger writes its line and starts the quiet period again.
        log(std::string(kTag) + "Change detected ç11-" + relativeTo(params.BaseDir, trigger) +
            "çR- → reloading in ç11-" + std::to_string(params.Debounce) + "msçR-");
        scheduleRestart();
    }
    epfd.reset();
    fd.reset();
    // A change seen before the failure still gets its restart, unless the watcher closes.
    if (failed && restartDue) {
        std::unique_lock lk(mu);
        if (cv.wait_until(lk, *restartDue, [this] { return closed; })) return;
        lk.unlock();
        fireRestart();
    }
}

Watcher::Watcher(std::shared_ptr<Core> core) : core_(std::move(core)) {
    task_ = std::thread([core = core_] {
        global::Recovered(std::string(kTag) + "watch loop", [&] { core->watchLoop(); });
    });
}

Watcher::~Watcher() {
    Close();
    if (!task_.joinable()) return;
    // The task may hold the last reference to the worker that owns this watcher.
    if (task_.get_id() == std::this_thread::get_id())
        task_.detach();
    else
        task_.join();
}

void Watcher::Close() {
    core_->close();
}

std::shared_ptr<Watcher> NewWatcher(WatcherParams params) {
    if (params.MaxDepth == 0) params.MaxDepth = 5;
    if (params.Debounce == 0) params.Debounce = 200;
    Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!in) {
        global::LogError(std::string(kTag) + "inotify init failed: " + std::strerror(errno));
        return nullptr;
    }
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep) {
        global::LogError(std::string(kTag) + "epoll init failed: " + std::strerror(errno));
        return nullptr;
    }
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = in.get();
    bool added = wake && ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, in.get(), &ev) == 0;
    if (added) {
        ev.data.fd = wake.get();
        added = ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) == 0;
    }
    if (!added) {
        global::LogError(std::string(kTag) + "epoll add failed: " + std::strerror(errno));
        return nullptr;
    }
    auto core = std::make_shared<Watcher::Core>(std::move(in), std::move(ep), std::move(wake),
                                                std::move(params));
    core->watchBase();
    return std::make_shared<Watcher>(std::move(core));
}

} // namespace kiv::workers
