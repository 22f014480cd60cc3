/*
 * Keeps the one log sink of the process and passes each line to it, or drops the line when none is
 * set.
 */
#include "global/log.hpp"

#include "sync/immortal.hpp"

#include <atomic>

namespace kiv::global {

namespace {

std::atomic<std::shared_ptr<const LogHook>>& logSink =
    sync::Immortal<std::atomic<std::shared_ptr<const LogHook>>>();

} // namespace

void SetLogSink(LogHook sink) {
    if (sink)
        logSink.store(std::make_shared<const LogHook>(std::move(sink)));
    else
        logSink.store(nullptr);
}

void CallLogHook(logger::Kind kind, std::string_view message, const logger::LineMeta& meta) {
    // Holding this copy keeps the hook alive if it is replaced during the call.
    auto sink = logSink.load();
    if (sink && *sink) (*sink)(kind, message, meta);
}

} // namespace kiv::global
