// Log function members: a callable in the form of a logger's bound Log, replaceable while
// other threads call it. A reader gets either the old function or the new one, never a torn
// one; a function bound to a logger that has since closed writes nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace kiv::workers {

using LogFunc = std::function<void(std::string_view message, const logger::LineMeta& meta)>;

// The process log, written through the Log hook.
LogFunc DaemonLog();
// The process log for a worker or child whose own log is not open: every line starts with
// `prefix` (the prefix its own log would have), and control bytes other than colour escapes
// are shown escaped ("\n", "\x07"), so a child can neither pass a line off as the
// daemon's nor break one.
LogFunc DaemonLogAs(std::string prefix);
// The escaping DaemonLogAs applies.
std::string escapeControls(std::string_view text);
// The Log of one logger (holds the logger, so a late call after Close is harmless).
LogFunc BoundLog(std::shared_ptr<logger::Logger> l);

class LogSlot {
public:
    LogSlot() = default;
    LogSlot(const LogSlot&) = delete;
    LogSlot& operator=(const LogSlot&) = delete;

    void Set(LogFunc f) { fn_.store(f ? std::make_shared<const LogFunc>(std::move(f)) : nullptr); }
    // Copies the other slot's current function (shared, not rebuilt).
    void SetFrom(const LogSlot& other) { fn_.store(other.fn_.load()); }
    void Clear() { fn_.store(nullptr); }
    bool IsSet() const { return fn_.load() != nullptr; }
    std::shared_ptr<const LogFunc> Get() const { return fn_.load(); }

    // Writes one line; nothing while no function is set.
    template <class M, class... A> void operator()(const M& msg, const A&... extra) const {
        if (auto f = fn_.load()) (*f)(logger::MessageText(msg), logger::CollectMeta(extra...));
    }

private:
    std::atomic<std::shared_ptr<const LogFunc>> fn_;
};

} // namespace kiv::workers
