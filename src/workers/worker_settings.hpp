// The defaults of the worker settings, generated from the settings table
// (worker_settings.def), so that each value is written once:
//   settings::defaults::M   the value of member M in a new worker (or `none`);
//   settings::fallbacks::M  the value consumers use while M is 0 or less (or `none`).
#pragma once

#include <type_traits>

namespace kiv::workers::settings {

// Marks a table cell with no value.
struct NoDefault {};
inline constexpr NoDefault none{};

template <class T> inline constexpr bool isNone = std::is_same_v<std::remove_cvref_t<T>, NoDefault>;

namespace defaults {
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    inline constexpr auto MEMBER = DEFAULT;
#include "workers/worker_settings.def"
} // namespace defaults

namespace fallbacks {
#define KIV_SETTING(KEY, OPTION, RUN, UPD, MEMBER, APPLY, DEFAULT, FALLBACK, BLOCK, ACTION, SIG,   \
                    WRITE, BRANK, WRANK)                                                           \
    inline constexpr auto MEMBER = FALLBACK;
#include "workers/worker_settings.def"
} // namespace fallbacks

// `value`, or the fallback while it is 0 or less.
template <class T, class F> constexpr T orFallback(T value, F fallback) {
    static_assert(!isNone<F>, "the setting has no fallback");
    return value < 1 ? static_cast<T>(fallback) : value;
}

// `d` as a T; `none` gives T's zero value.
template <class T, class D> T valueOr0(const D& d) {
    if constexpr (isNone<D>)
        return T{};
    else
        return T(d);
}

} // namespace kiv::workers::settings
