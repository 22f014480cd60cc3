// Timestamp layouts with percent tokens (close to strftime, but several letters differ).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kiv::datetime {

// Broken-down time in one zone.
struct DateTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;   // 0-23
    int minute = 0; // 0-59
    int second = 0; // 0-59 (60 on a leap second)
    int nanosecond = 0;
    int weekday = 4; // 0-6, Sunday = 0
    int yearDay = 1; // 1-366
};

// Local time of the process (TZ rules as the C library applies them).
DateTime Local(std::chrono::system_clock::time_point t);
// Builds a DateTime from calendar fields; weekday and day of the year are derived.
DateTime FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int nanosecond = 0);

std::string Format(const DateTime& t, std::string_view layout);
std::string Format(std::chrono::system_clock::time_point t, std::string_view layout);

// English ordinal suffix of a day of the month: "st", "nd", "rd" or "th".
std::string daySuffix(int day);
// Week of the year counted from Monday (0 before the first Monday when January 1 falls on
// Friday to Sunday; may give 53 in late December).
int weekNumberMondayStart(const DateTime& t);
// Week of the year counted from Sunday (0 before the first Sunday).
int weekNumberSundayStart(const DateTime& t);

} // namespace kiv::datetime
