#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"

namespace kiv::logger::protocols {

namespace {

// A line, or (with `reopen` set) the file to write the following lines to.
struct FileItem {
    std::string line;
    std::shared_ptr<Fd> reopen;
};
using FileWriter = QueuedWriter<FileItem>;

// Every destination naming one path shares that path's queue and writer, so lines of
// different loggers never interleave within a line.
struct FileRegistry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<FileWriter>> queues;
    std::map<std::string, int> users;
};

FileRegistry& registry() {
    // Never destroyed: loggers may still be closed while static objects are torn down.
    static Immortal<FileRegistry> r;
    return r.get();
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

// Writes a batch in as few writev calls as the reopen points inside it allow.
void writeBatch(Fd& file, FileWriter::Batch& batch) {
    std::vector<std::string_view> run;
    run.reserve(batch.size());
    for (auto& item : batch) {
        if (!item.reopen) {
            run.emplace_back(item.line);
            continue;
        }
        WriteAllV(file.get(), run);
        run.clear();
        file = std::move(*item.reopen);
    }
    WriteAllV(file.get(), run);
}

class FileDest : public Destination {
public:
    FileDest(std::string path, std::shared_ptr<FileWriter> q, bool dropIfBusy)
        : fileName_(std::move(path)), queue_(std::move(q)), dropIfBusy_(dropIfBusy) {}

    Result<void> Write(std::string_view line, bool, bool) override {
        if (disabled_) return Fail("destination disabled");
        if (!queue_) return Fail("file channel not initialised");
        queue_->Put(FileItem{WithLineFeed(line), nullptr},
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
            auto u = r.users.find(fileName_);
            if (u != r.users.end() && --u->second <= 0) {
                r.users.erase(u);
                auto q = r.queues.find(fileName_);
                if (q != r.queues.end() && q->second == queue_) {
                    last = std::move(q->second);
                    r.queues.erase(q);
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
    std::lock_guard l(r.mu);
    auto it = r.queues.find(path);
    std::shared_ptr<FileWriter> q;
    if (it != r.queues.end()) {
        // A caller's opener decides access even to a file another logger already writes:
        // sharing that writer must not let anyone write where they could not open.
        if (c.OpenFile) {
            auto fd = openWith(c.OpenFile, path);
            if (!fd) return Fail(fd.error());
        }
        q = it->second;
    } else {
        auto fd = openWith(c.OpenFile, path);
        if (!fd) return Fail(fd.error());
        auto file = std::make_shared<Fd>(std::move(fd.value()));
        // Only the queue's sink touches `file`; a reopen reaches it through the queue.
        q = std::make_shared<FileWriter>(
            static_cast<size_t>(c.QueueSize),
            [file](FileWriter::Batch& batch) { writeBatch(*file, batch); }, "log file writer");
        r.queues.emplace(path, q);
    }
    ++r.users[path];
    return DestPtr(std::make_shared<FileDest>(std::move(path), std::move(q), c.DropIfBusy));
}

} // namespace kiv::logger::protocols

namespace kiv::logger {

Result<void> ReopenFile(const std::string& path, const FileOpener& opener) {
    using namespace protocols;
    auto& r = registry();
    std::lock_guard l(r.mu);
    auto it = r.queues.find(path);
    if (it == r.queues.end()) return Ok();
    auto fd = openWith(opener, path);
    if (!fd) return Fail(fd.error());
    it->second->Put(FileItem{std::string(), std::make_shared<Fd>(std::move(fd.value()))}, false);
    return Ok();
}

} // namespace kiv::logger
