#include "workers/child_record.hpp"

#include <signal.h>

#include <charconv>
#include <map>
#include <mutex>

#include "global/log.hpp"
#include "global/paths.hpp"
#include "proc/process.hpp"
#include "runtime/runtime.hpp"
#include "safeio/safeio.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"

namespace kiv::workers {

namespace {

constexpr std::string_view kHeader = "kiv children\n";
constexpr std::string_view kBoot = "boot ";
// A record is a few dozen bytes a child; this bounds what a start-up reads.
constexpr int64_t kReadLimit = 16 << 20;

struct Entry {
    uint64_t start = 0;
    bool group = true;
    int index = 0;
    std::string worker;
};

struct Record {
    std::mutex mu;
    std::string path; // empty until StartChildRecord
    std::string boot;
    std::map<pid_t, Entry> running;
    bool writing = false; // a writer is on its way; it writes again while `dirty`
    bool dirty = false;
    bool failing = false; // the last write failed (logged once until one succeeds)
};

Record& record() {
    static auto& r = sync::Immortal<Record>(); // launches may still record while the process ends
    return r;
}

// Under the record's lock.
std::string render(const Record& r) {
    std::string out(kHeader);
    out += kBoot;
    out += r.boot;
    out += '\n';
    for (const auto& [pid, e] : r.running) {
        out += std::to_string(pid) + ' ' + std::to_string(e.start) + (e.group ? " g " : " p ") +
               std::to_string(e.index) + ' ' + e.worker + '\n';
    }
    return out;
}

void writeWhileDirty() {
    Record& r = record();
    for (;;) {
        std::string text, path;
        {
            std::lock_guard lk(r.mu);
            if (!r.dirty) {
                r.writing = false;
                return;
            }
            r.dirty = false;
            text = render(r);
            path = r.path;
        }
        const auto w = safeio::WriteFileAtomic(path, text, 0600);
        std::lock_guard lk(r.mu);
        if (!w && !r.failing)
            global::LogError("daemon: cannot record the running children in " + path + ": " +
                             w.error() + " — a daemon started after a crash cannot end them");
        r.failing = !w;
    }
}

// Under the record's lock.
void changed(Record& r) {
    if (r.path.empty()) return;
    r.dirty = true;
    if (r.writing) return;
    r.writing = true;
    runtime::Post(writeWhileDirty, "child record");
}

template <class T> bool parseNumber(std::string_view word, T& into) {
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), into);
    return ec == std::errc() && end == word.data() + word.size();
}

// "<pid> <start> <g|p> <index> <worker>"; false for anything else.
bool parseEntry(std::string_view line, pid_t& pid, Entry& e) {
    std::string_view words[4];
    for (auto& w : words) {
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return false;
        w = line.substr(0, blank);
        line.remove_prefix(blank + 1);
    }
    e.worker = std::string(line);
    e.group = words[2] == "g";
    return parseNumber(words[0], pid) && pid > 0 && parseNumber(words[1], e.start) &&
           (words[2] == "g" || words[2] == "p") && parseNumber(words[3], e.index);
}

} // namespace

std::string ChildRecordPath() {
    return global::RunDir + "/kiv.children";
}

size_t EndSurvivors(const std::string& path) {
    const auto text = safeio::ReadNoFollow(path, kReadLimit);
    if (!text || !text->starts_with(kHeader)) return 0;
    const auto lines = text::Split(std::string_view(*text).substr(kHeader.size()), "\n");
    // Start times count from the boot: a record of another boot names nobody.
    const std::string boot = proc::BootID();
    if (lines.empty() || boot.empty() || lines[0] != std::string(kBoot) + boot) return 0;
    size_t ended = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        pid_t pid = 0;
        Entry e;
        if (!parseEntry(lines[i], pid, e)) continue;
        const Fd held = proc::OpenIfStartedAt(pid, e.start);
        if (!held) continue;
        proc::SignalHeld(held, pid, SIGKILL, e.group);
        ++ended;
        global::LogWarn("daemon: child " +
                        style::Worker(e.worker + "#" + std::to_string(e.index + 1)) + " (pid " +
                        std::to_string(pid) + ") of an earlier run was still running: killed");
    }
    return ended;
}

void StartChildRecord(const std::string& path) {
    Record& r = record();
    std::lock_guard lk(r.mu);
    r.path = path;
    r.boot = proc::BootID();
    changed(r); // what the last run left is replaced at once
}

uint64_t RecordChildStarted(pid_t pid, bool group, int index, const std::string& worker) {
    const auto start = proc::StartTicks(pid);
    if (!start) return 0;
    Record& r = record();
    std::lock_guard lk(r.mu);
    r.running[pid] = Entry{*start, group, index, worker};
    changed(r);
    return *start;
}

void RecordChildEnded(pid_t pid, uint64_t startTicks) {
    if (startTicks == 0) return;
    Record& r = record();
    std::lock_guard lk(r.mu);
    // The pid may already name a child started after this one was reaped.
    const auto it = r.running.find(pid);
    if (it == r.running.end() || it->second.start != startTicks) return;
    r.running.erase(it);
    changed(r);
}

} // namespace kiv::workers
