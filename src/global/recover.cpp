/*
 * Runs background tasks so that an escaping exception ends up in the log with a stack trace.
 */
#include "global/recover.hpp"
#include "global/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/stacktrace.hpp>
#include <mutex>
#include <sstream>

namespace kiv::global {

void ReportPanic(std::string_view label, std::string_view what) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::string msg;
    msg.append(label).append(" panic: ").append(what).append("\n").append(trace.str());
    LogError(msg);
}

void Go(std::string label, std::function<void()> fn) {
    static std::once_flag reporter;
    // The reporter is registered once, before the first task is posted.
    std::call_once(reporter, [] { runtime::SetPanicReporter(ReportPanic); });
    // Copied first, because the closure below takes label by move.
    auto l = label;
    runtime::Post([label = std::move(label), fn = std::move(fn)] { Recovered(label, fn); },
                  std::move(l));
}

} // namespace kiv::global
