// Failure guards: a failure escaping a task body is logged with a stack trace and ends there.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::global {

// Logs "<label> panic: <what>\n<stack>" through LogError.
void ReportPanic(std::string_view label, std::string_view what);

// Runs `body`; a failure escaping it is logged and stops there.
template <class F> void Recovered(std::string_view label, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        ReportPanic(label, e.what());
    } catch (...) {
        ReportPanic(label, "unknown failure");
    }
}

// Starts `fn` as a background task under Recovered(label); returns at once.
void Go(std::string label, std::function<void()> fn);

} // namespace kiv::global
