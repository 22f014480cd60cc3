/*
 * Holds the diagnostics hook in an atomic shared pointer, so SetDiagnoseHook can replace it while
 * a Diagnose call still runs the one it loaded.
 */
#include "workers/diagnose.hpp"
#include "sync/immortal.hpp"

namespace kiv::workers {

namespace {
std::atomic<std::shared_ptr<const DiagnoseFn>>& diagnoseHook =
    sync::Immortal<std::atomic<std::shared_ptr<const DiagnoseFn>>>();
} // namespace

void SetDiagnoseHook(DiagnoseFn fn) {
    diagnoseHook.store(fn ? std::make_shared<const DiagnoseFn>(std::move(fn)) : nullptr);
}

Diagnosis Diagnose(DiagnoseInput in) {
    if (auto hook = diagnoseHook.load()) return (*hook)(std::move(in));
    return {};
}

} // namespace kiv::workers
