/*
 * Turns durations into styled text for people and into clamped 32-bit milliseconds, with negative
 * input becoming zero in both.
 */
#include "global/durations.hpp"

namespace kiv::global {

std::string DurationToString(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d.count() < 0) d = nanoseconds(0);
    long long s = duration_cast<seconds>(d).count();
    long long ms = duration_cast<milliseconds>(d).count() % 1000;
    long long days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60,
              secs = s % 60;
    std::string out;
    // A zero unit is left out, so 90000 s shows 1 day and 1 h, with no minutes.
    auto unit = [&](long long v, const char* plural, const char* single) {
        if (v > 1)
            out += std::to_string(v) + plural;
        else if (v == 1)
            out += std::string("1") + single;
    };
    unit(days, " ç244-daysçR- ", " ç244-dayçR- ");
    unit(hours, " ç244-hçR- ", " ç244-hçR- ");
    unit(minutes, " ç244-minçR- ", " ç244-minçR- ");
    if (s < 10) {
        // Every exit of a child logs its run time: digits by hand, not a formatted print.
        out += static_cast<char>('0' + secs);
        out += '.';
        // Keeps leading zeros: 45 ms gives the digits 0, 4, 5.
        for (const long long div : {100, 10, 1})
            out += static_cast<char>('0' + ms / div % 10);
        out += " ç244-sçR-";
    } else if (s < 60 || secs > 0) {
        // From one minute up, zero seconds are dropped, so 120 s ends after the minutes with a
        // trailing space.
        out += std::to_string(secs) + " ç244-sçR-";
    }
    return out;
}

int32_t DurationToMilliseconds(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms <= 0) return 0;
    // Clamps at the int32_t maximum, about 24.8 days, since the cast below would not keep a larger
    // value.
    if (ms >= 2147483647) return 2147483647;
    return static_cast<int32_t>(ms);
}

} // namespace kiv::global
