/*
 * Turns a time point or a civil date into calendar fields, and those fields into text from a
 * percent-token layout. Local takes its fields from the C library's time zone conversion, while
 * FromCivil derives weekday and day of the year by day-count arithmetic and involves no time zone.
 * Format walks the layout once and hands each token to convToken, which reads the fields as they
 * stand. Both week numbers are worked out from yearDay and the weekday of January 1, so a DateTime
 * filled by hand needs yearDay set as well as year.
 */
#include "datetime/datetime.hpp"

#include <time.h>

#include <array>
#include <cstdint>

namespace kiv::datetime {

namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 7> kWeekdaysShort = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Index 0 is blank so that months 1 to 12 index the table directly.
constexpr std::array<const char*, 13> kMonths = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};
constexpr std::array<const char*, 13> kMonthsShort = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
    // 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: -1 falls
    // in era -1, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int weekdayOfDays(int64_t days) {
    // 1970-01-01 was a Thursday.
    int64_t w = (days + 4) % 7;
    // The remainder is negative for days before 1969-12-28: day -5 gives -1, which becomes 6, a
    // Saturday.
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// Zero-padded decimal of at least `width` digits.
std::string pad(int64_t v, int width) {
    // The sign is not counted in the width: -5 at width 2 gives "-05".
    std::string s = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
    return v < 0 ? "-" + s : s;
}

const char* name(const auto& table, int i) {
    return i >= 0 && i < static_cast<int>(table.size()) ? table[i] : "";
}

int hour12(int h) {
    int r = h % 12;
    return r == 0 ? 12 : r;
}

// Weekday (Sunday = 0) of January 1 in t's year.
int januaryFirstWeekday(const DateTime& t) {
    return weekdayOfDays(daysFromCivil(t.year, 1, 1));
}

std::string convToken(const DateTime& t, char token) {
    switch (token) {
    case 'a':
        return name(kWeekdaysShort, t.weekday);
    case 'b':
        return name(kMonthsShort, t.month);
    case 'c':
        return std::to_string(t.month);
    case 'd':
        return pad(t.day, 2);
    case 'D':
        return std::to_string(t.day) + daySuffix(t.day);
    case 'e':
        return std::to_string(t.day);
    case 'f':
        // Fractions are cut, not rounded: 1999999 ns prints as "001999" here and as "001" for 'F'.
        return pad(t.nanosecond / 1000, 6);
    case 'F':
        return pad(t.nanosecond / 1000000, 3);
    case 'h':
    case 'I':
        return pad(hour12(t.hour), 2);
    case 'H':
        return pad(t.hour, 2);
    case 'i':
        return pad(t.minute, 2);
    case 'j':
        return pad(t.yearDay, 3);
    case 'k':
        return std::to_string(t.hour);
    case 'l':
        return std::to_string(hour12(t.hour));
    case 'm':
        return pad(t.month, 2);
    case 'M':
        return name(kMonths, t.month);
    case 'p':
        return t.hour < 12 ? "AM" : "PM";
    case 'r':
        return pad(hour12(t.hour), 2) + ":" + pad(t.minute, 2) + ":" + pad(t.second, 2) +
               (t.hour < 12 ? " AM" : " PM");
    case 's':
    case 'S':
        return pad(t.second, 2);
    case 'T':
        return pad(t.hour, 2) + ":" + pad(t.minute, 2) + ":" + pad(t.second, 2);
    case 'u':
        return pad(weekNumberMondayStart(t), 2);
    case 'U':
        return pad(weekNumberSundayStart(t), 2);
    case 'w':
        return std::to_string(t.weekday);
    case 'W':
        return name(kWeekdays, t.weekday);
    case 'y':
        // The second modulo keeps a negative year's digits non-negative: -1 gives 99.
        return pad(((t.year % 100) + 100) % 100, 2);
    case 'Y':
        return pad(((t.year % 10000) + 10000) % 10000, 4);
    default:
        // An unknown token stands for itself without its percent sign, which is also how "%%"
        // yields "%".
        return std::string(1, token);
    }
}

} // namespace

std::string daySuffix(int day) {
    // 11 to 13 must be caught before the last digit is looked at, or they would get "st", "nd" and
    // "rd".
    if (day >= 11 && day <= 13) return "th";
    switch (day % 10) {
    case 1:
        return "st";
    case 2:
        return "nd";
    case 3:
        return "rd";
    default:
        return "th";
    }
}

int weekNumberMondayStart(const DateTime& t) {
    int w = januaryFirstWeekday(t);
    if (w == 0) w = 7; // Monday = 1 ... Sunday = 7
    int week = (t.yearDay + w - 2) / 7;
    // Week 1 is the first with at least four days in the year. If January 1 is a Friday (w = 5),
    // days 1 to 3 give week 0 and Monday the 4th gives (4 + 5 - 2) / 7 = 1.
    return w <= 4 ? week + 1 : week;
}

int weekNumberSundayStart(const DateTime& t) {
    // Day of the year (0-based) of the first Sunday; the time of day never reaches a full
    // day, so whole days elapsed since that midnight are the difference of the day numbers.
    int firstSunday = (7 - januaryFirstWeekday(t)) % 7;
    int elapsed = (t.yearDay - 1) - firstSunday;
    // Needed before the division, since -1 / 7 truncates to 0 and would put days before the first
    // Sunday in week 1.
    if (elapsed < 0) return 0;
    return 1 + elapsed / 7;
}

DateTime FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
    DateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.nanosecond = nanosecond;
    int64_t days = daysFromCivil(year, month, day);
    t.weekday = weekdayOfDays(days);
    t.yearDay = static_cast<int>(days - daysFromCivil(year, 1, 1)) + 1;
    return t;
}

DateTime Local(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // Rounds down for times before 1970: -1 ns becomes second -1 with 999999999 ns.
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    // Log lines come thousands a second: the calendar fields of the last second are kept per
    // thread, sparing the C library's time-zone lock and conversion for every line of it.
    thread_local int64_t lastSecs = INT64_MIN;
    thread_local DateTime last;
    if (secs == lastSecs) {
        DateTime t = last;
        t.nanosecond = static_cast<int>(rem);
        return t;
    }
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // A failed conversion leaves the cached second untouched.
    if (localtime_r(&tt, &tm) == nullptr) return DateTime{};
    DateTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.nanosecond = static_cast<int>(rem);
    t.weekday = tm.tm_wday;
    t.yearDay = tm.tm_yday + 1;
    lastSecs = secs;
    last = t;
    return t;
}

std::string Format(const DateTime& t, std::string_view layout) {
    std::string out;
    out.reserve(layout.size() + 16);
    for (size_t i = 0; i < layout.size(); ++i) {
        // A percent sign that ends the layout has no token and is copied as it is.
        if (layout[i] == '%' && i + 1 < layout.size()) {
            out += convToken(t, layout[++i]);
        } else {
            out += layout[i];
        }
    }
    return out;
}

std::string Format(std::chrono::system_clock::time_point t, std::string_view layout) {
    return Format(Local(t), layout);
}

} // namespace kiv::datetime
