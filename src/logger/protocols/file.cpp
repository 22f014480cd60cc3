#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"
#include "sync/immortal.hpp"

namespace kiv::logger::protocols {

namespace {

// A line, or one of: the file to write the following lines to; the opener to wait on for
// one (no file can be opened now); the writer's new rotation rule.
struct FileItem {
    std::string line;
    std::shared_ptr<Fd> reopen;
    std::shared_ptr<const FileOpener> hold;
    std::shared_ptr<const FileRotation> rotation;
};
using FileWriter = QueuedWriter<FileItem>;

// Every destination naming one path shares that path's queue and writer, so lines of
// different loggers never interleave within a line. One entry per path holds all that is
// known of it: a daemon has a path or two for each worker, and a map each would repeat the
// path and a node for every one.
struct FileRegistry {
    struct Writer {
        std::shared_ptr<FileWriter> queue;
        int users = 0;
        std::optional<std::string> ruleKey; // the rotation rule the writer has
        std::optional<std::string> openKey; // who opened the writer's file
    };
    std::mutex mu;
    std::map<std::string, Writer> writers;
    // Moved on, under mu, by every change of the writers or of their rules; read without the lock.
    std::atomic<uint64_t> generation{0};
    void changed() { generation.fetch_add(1, std::memory_order_release); }
};

FileRegistry& registry() {
    // Never destroyed: loggers may still be closed while static objects are torn down.
    static auto& r = sync::Immortal<FileRegistry>();
    return r;
}

std::string notRegular(const std::string& path) {
    return "log destination " + path + " is not a regular file";
}

Result<Fd> openLogFile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; cleared below.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                 0644));
    if (!fd) {
        int e = errno;
        if (e == ELOOP)
            return Fail("log destination " + path + " is a symbolic link — refusing to follow it");
        // A directory, or a FIFO or socket without a reader, cannot be opened for writing.
        if (e == EISDIR || e == ENXIO) return Fail(notRegular(path));
        return Fail("log destination " + path + ": " + strerror(e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Fail("log destination " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(notRegular(path));
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Fail("log destination " + path + ": " + strerror(errno));
    return fd;
}

Result<Fd> openWith(const FileOpener& opener, const std::string& path);

int64_t sizeOf(const Fd& fd) {
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The one writer of a path: writes batches in as few writev calls as the reopen points and
// rotations inside them allow, rotates by size when a rule says so, and holds lines while it
// has no file.
class FileSink {
public:
    FileSink(std::string path, Fd file) : path_(std::move(path)), file_(std::move(file)) {
        size_ = sizeOf(file_);
    }

    void operator()(FileWriter::Batch& batch) {
        for (auto& item : batch) {
            if (item.rotation) {
                flush();
                rule_ = std::move(item.rotation);
            } else if (item.reopen) {
                flush();
                use(std::move(*item.reopen));
            } else if (item.hold) {
                flush();
                holdFor(std::move(item.hold));
            } else if (held_ && !retry()) {
                keep(std::move(item.line));
            } else {
                // A file reopened on request may be one that has filled up since.
                if (full()) rotate();
                run_.emplace_back(item.line);
                runBytes_ += static_cast<int64_t>(item.line.size());
                if (full()) rotate();
            }
        }
        flush();
    }

private:
    static constexpr size_t kHoldBytes = 1 << 20;
    static constexpr size_t kHoldLines = 10000;
    static constexpr auto kRetryEvery = std::chrono::milliseconds(200);

    bool full() const { return rule_ && rule_->limit > 0 && size_ + runBytes_ >= rule_->limit; }

    void flush() {
        if (run_.empty()) return;
        WriteAllV(file_.get(), run_);
        run_.clear();
        runBytes_ = 0;
        size_ = sizeOf(file_);
    }

    void use(Fd fd) {
        file_ = std::move(fd);
        held_ = false;
        opener_.reset();
        size_ = sizeOf(file_);
        writeHeld();
    }

    void holdFor(std::shared_ptr<const FileOpener> opener) {
        held_ = true;
        opener_ = std::move(opener);
        nextTry_ = std::chrono::steady_clock::now() + kRetryEvery;
    }

    // While held: opens the file when a try is due; true once there is a file again.
    bool retry() {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextTry_) return false;
        nextTry_ = now + kRetryEvery;
        auto fd = openWith(*opener_, path_);
        if (!fd) return false;
        use(std::move(*fd));
        return true;
    }

    void keep(std::string line) {
        if (pendingBytes_ + line.size() > kHoldBytes || pending_.size() >= kHoldLines) {
            ++dropped_;
            return;
        }
        pendingBytes_ += line.size();
        pending_.push_back(std::move(line));
    }

    void writeHeld() {
        std::vector<std::string_view> parts(pending_.begin(), pending_.end());
        std::string count;
        if (dropped_ > 0) {
            count = "[KIV] " + std::to_string(dropped_) + " line(s) dropped while " + path_ +
                    " could not be opened after its rotation\n";
            parts.emplace_back(count);
        }
        if (!parts.empty()) WriteAllV(file_.get(), parts);
        std::vector<std::string>().swap(pending_);
        pendingBytes_ = 0;
        dropped_ = 0;
        size_ = sizeOf(file_);
    }

    void rotate() {
        flush();
        const auto now = std::chrono::steady_clock::now();
        if (now < noRotateUntil_) return;
        const auto rule = rule_;
        if (rule->shift) rule->shift();
        auto fd = openWith(rule->opener, path_);
        if (!fd) {
            holdFor(std::make_shared<const FileOpener>(rule->opener));
            return;
        }
        use(std::move(*fd));
        // A file that could not be moved aside is the same full file: try again only a
        // while later rather than at every line.
        if (size_ >= rule->limit) noRotateUntil_ = now + std::chrono::seconds(1);
    }

    const std::string path_;
    Fd file_;
    int64_t size_ = 0;
    std::vector<std::string_view> run_; // lines of the current batch not yet written
    int64_t runBytes_ = 0;
    std::shared_ptr<const FileRotation> rule_;
    std::chrono::steady_clock::time_point noRotateUntil_{};
    bool held_ = false;
    std::shared_ptr<const FileOpener> opener_;
    std::chrono::steady_clock::time_point nextTry_{};
    std::vector<std::string> pending_; // empty (no memory) unless an open failed
    size_t pendingBytes_ = 0;
    uint64_t dropped_ = 0;
};

class FileDest : public Destination {
public:
    FileDest(std::string path, std::shared_ptr<FileWriter> q, bool dropIfBusy)
        : fileName_(std::move(path)), queue_(std::move(q)), dropIfBusy_(dropIfBusy) {}

    Result<void> Write(std::string_view line, bool, bool) override {
        if (disabled_) return Fail("destination disabled");
        if (!queue_) return Fail("file channel not initialised");
        queue_->Put(FileItem{WithLineFeed(line), nullptr, nullptr, nullptr},
                    dropIfBusy_); // a full queue with DropIfBusy loses the line
        return Ok();
    }

    Result<void> Close() override {
        if (disabled_ || !queue_) return Ok();
        disabled_ = true;
        std::shared_ptr<FileWriter> last;
        {
            auto& r = registry();
            std::lock_guard l(r.mu);
            auto it = r.writers.find(fileName_);
            if (it != r.writers.end() && --it->second.users <= 0) {
                it->second.users = 0;
                if (it->second.queue == queue_) {
                    last = std::move(it->second.queue);
                    r.writers.erase(it);
                    r.changed();
                }
            }
        }
        queue_.reset();
        // The writer writes what is left and closes the file before Close returns, so a
        // caller that rotates the file finds every line of the old logger in it.
        if (last) last->Finish();
        return Ok();
    }

private:
    bool disabled_ = false;
    std::string fileName_;
    std::shared_ptr<FileWriter> queue_;
    bool dropIfBusy_;
};

// A caller's opener, held to the same rule as the library's own open: regular files only.
Result<Fd> openWith(const FileOpener& opener, const std::string& path) {
    if (!opener) return openLogFile(path);
    auto fd = opener(path);
    if (!fd) return Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return Fail("log destination " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(notRegular(path));
    return fd;
}

} // namespace

Result<DestPtr> NewFile(const CoreConfig& c) {
    if (c.Destination.size() <= 5) return Fail("invalid file destination");
    std::string path = c.Destination.substr(5);
    auto& r = registry();
    // A caller's opener decides access even to a file another logger already writes: sharing
    // that writer must not let anyone write where they could not open. The same opener as
    // the writer's was let in already. The open runs without the registry's lock, so loggers
    // of many workers open their files side by side (an opener may act as another user).
    std::optional<Result<Fd>> opened;
    for (;;) {
        {
            std::lock_guard l(r.mu);
            auto it = r.writers.find(path);
            if (it != r.writers.end()) {
                auto& w = it->second;
                if (opened || !c.OpenFile ||
                    (!c.OpenKey.empty() && w.openKey && *w.openKey == c.OpenKey)) {
                    ++w.users;
                    return DestPtr(
                        std::make_shared<FileDest>(std::move(path), w.queue, c.DropIfBusy));
                }
            } else if (opened) {
                // Only the queue's sink touches the file; a reopen reaches it through the queue.
                auto sink = std::make_shared<FileSink>(path, std::move(opened->value()));
                auto q = std::make_shared<FileWriter>(
                    static_cast<size_t>(c.QueueSize),
                    [sink](FileWriter::Batch& batch) { (*sink)(batch); }, "log file writer");
                r.writers.emplace(path, FileRegistry::Writer{q, 1, std::nullopt, c.OpenKey});
                r.changed();
                return DestPtr(
                    std::make_shared<FileDest>(std::move(path), std::move(q), c.DropIfBusy));
            }
        }
        opened = openWith(c.OpenFile, path);
        if (!*opened) return Fail(opened->error());
    }
}

} // namespace kiv::logger::protocols

namespace kiv::logger {

Result<void> ReopenFile(const std::string& path, const FileOpener& opener, bool holdOnFailure) {
    using namespace protocols;
    auto& r = registry();
    std::unique_lock l(r.mu);
    auto it = r.writers.find(path);
    if (it == r.writers.end()) return Ok();
    const auto queue = it->second.queue;
    // The new file was opened by this opener, whoever opened the old one.
    it->second.openKey.reset();
    auto fd = openWith(opener, path);
    FileItem item;
    if (fd)
        item.reopen = std::make_shared<Fd>(std::move(fd.value()));
    else if (holdOnFailure)
        item.hold = std::make_shared<const FileOpener>(opener);
    else
        return Fail(fd.error());
    // The sink may be waiting for a lock the caller holds: a control item never waits.
    queue->PutAlways(std::move(item), &l);
    if (!fd) return Fail(fd.error());
    return Ok();
}

bool HasFileRotation(const std::string& path, std::string_view key) {
    using namespace protocols;
    auto& r = registry();
    std::lock_guard l(r.mu);
    auto it = r.writers.find(path);
    return it != r.writers.end() && it->second.ruleKey && *it->second.ruleKey == key;
}

uint64_t FileWritersGeneration() {
    return protocols::registry().generation.load(std::memory_order_acquire);
}

void SetFileRotation(const std::string& path, FileRotation rotation) {
    using namespace protocols;
    auto& r = registry();
    std::unique_lock l(r.mu);
    auto it = r.writers.find(path);
    if (it == r.writers.end()) return;
    auto& key = it->second.ruleKey;
    if (key && *key == rotation.key && !key->empty()) return;
    key = rotation.key;
    r.changed();
    FileItem item;
    item.rotation = std::make_shared<const FileRotation>(std::move(rotation));
    // Queued under the registry's lock, so rules reach the writer in the order the keys
    // were recorded.
    const auto queue = it->second.queue;
    queue->PutAlways(std::move(item), &l);
}

} // namespace kiv::logger
