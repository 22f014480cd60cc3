// Process-wide state that detached tasks may still read while the process ends (hook
// variables, the worker registry) must outlive static destruction: it is made once and never
// destroyed, so no task can see it torn down under it.
#pragma once

#include <utility>

namespace kiv::sync {

template <class T, class... Args> T& Immortal(Args&&... args) {
    return *new T(std::forward<Args>(args)...); // deliberately never deleted
}

} // namespace kiv::sync
