// The process-wide log hooks every subsystem logs through, and the process logger behind them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "logger/logger.hpp"

namespace kiv::global {

using LogHook = std::function<void(logger::Kind, std::string_view, const logger::LineMeta&)>;
// Points the hooks at a sink (the process logger at start, a capture in tests); null resets
// them to no-ops.
void SetLogSink(LogHook sink);
void CallLogHook(logger::Kind kind, std::string_view message, const logger::LineMeta& meta);

template <class M, class... A> void Log(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Info, logger::MessageText(msg), logger::CollectMeta(extra...));
}
template <class M, class... A> void LogError(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Error, logger::MessageText(msg), logger::CollectMeta(extra...));
}
template <class M, class... A> void LogWarn(const M& msg, const A&... extra) {
    CallLogHook(logger::Kind::Warn, logger::MessageText(msg), logger::CollectMeta(extra...));
}

// The process logger built by StartUp (null when there is none).
std::shared_ptr<logger::Logger> ProcessLogger();

} // namespace kiv::global
