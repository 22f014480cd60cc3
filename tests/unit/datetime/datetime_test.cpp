/*
 * Checks date formatting, the week and day numbers derived from a civil date, and the conversion
 * of a clock time to local time. Most cases build a DateTime with FromCivil, which needs no time
 * zone, and compare the formatted text with a fixed string. The local-time cases depend on TZ,
 * which is shared by the whole process, so ZoneGuard sets it for one block and puts it back.
 */
#include "datetime/datetime.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

namespace dt = kiv::datetime;

namespace {

// One row of the token table: a time, a layout and the exact text expected from it.
struct TokenCase {
    dt::DateTime t;
    const char* layout;
    const char* want;
};

TEST(DatetimeFormat, Tokens) {
    // 2024-03-05 was a Tuesday, day 65 of a leap year.
    const auto base = dt::FromCivil(2024, 3, 5, 7, 8, 9, 123456789);
    // Fractions are cut, not rounded: 123456789 ns gives 123456 for %f and 123 for %F. An unknown
    // token loses its percent sign, a lone one at the end stays, and a year beyond four digits
    // keeps its last four.
    const TokenCase cases[] = {
        {base, "ç214-%Y-%m-%d %Tç59-.%FçR-", "ç214-2024-03-05 07:08:09ç59-.123çR-"},
        {base, "%a %b %c %d %e", "Tue Mar 3 05 5"},
        {base, "%W %w %M %j", "Tuesday 2 March 065"},
        {base, "%f|%F", "123456|123"},
        {base, "%H %k %i %s %S", "07 7 08 09 09"},
        {base, "%y %Y", "24 2024"},
        {base, "%r", "07:08:09 AM"},
        {base, "%%|%Q|%", "%|Q|%"},
        {base, "plain", "plain"},
        {base, "", ""},
        {dt::FromCivil(2024, 3, 5, 0, 30), "%l %I %h %p", "12 12 12 AM"},
        {dt::FromCivil(2024, 3, 5, 13, 5), "%l %I %p %k %r", "1 01 PM 13 01:05:00 PM"},
        {dt::FromCivil(2024, 3, 5, 11, 59), "%p", "AM"},
        {dt::FromCivil(2024, 3, 5, 12, 0), "%p %l", "PM 12"},
        {dt::FromCivil(2024, 12, 31, 23, 59, 59), "%j %u %U", "366 53 52"},
        {dt::FromCivil(999, 1, 1), "%Y %y", "0999 99"},
        {dt::FromCivil(12345, 1, 1), "%Y", "2345"},
        {dt::FromCivil(2024, 3, 5, 0, 0, 60), "%T", "00:00:60"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dt::Format(c.t, c.layout), c.want) << c.layout;
}

// 11, 12 and 13 take "th" although they end in 1, 2 and 3; 21, 22 and 23 follow the last digit
// again.
TEST(DatetimeFormat, DaySuffixes) {
    const std::pair<int, const char*> cases[] = {
        {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {10, "10th"}, {11, "11th"},
        {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}};
    for (auto [day, want] : cases) {
        EXPECT_EQ(dt::Format(dt::FromCivil(2024, 1, day), "%D"), want) << day;
    }
}

TEST(DatetimeFormat, WeekNumbers) {
    // 2021-01-01 was a Friday; 2024-01-01 a Monday; 2023-01-01 a Sunday.
    struct W {
        int y, m, d, monday, sunday;
    };
    // Days before the year's first Monday or Sunday are in week 0. In 2021 the first Monday is 4
    // January, so the 3rd gives 0 and the 11th gives 2; counted from Sunday, the 3rd already gives
    // 1.
    const W cases[] = {
        {2021, 1, 1, 0, 0},  {2021, 1, 3, 0, 1},  {2021, 1, 4, 1, 1}, {2021, 1, 2, 0, 0},
        {2021, 1, 10, 1, 2}, {2021, 1, 11, 2, 2}, {2024, 1, 1, 1, 0}, {2024, 1, 7, 1, 1},
        {2024, 1, 8, 2, 1},  {2023, 1, 1, 0, 1},  {2023, 1, 2, 1, 1}, {2020, 12, 31, 53, 52},
        {2026, 1, 1, 1, 0},  {2026, 1, 4, 1, 1},  {2026, 1, 5, 2, 1},
    };
    for (const auto& c : cases) {
        auto t = dt::FromCivil(c.y, c.m, c.d, 23, 59);
        EXPECT_EQ(dt::weekNumberMondayStart(t), c.monday) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(dt::weekNumberSundayStart(t), c.sunday) << c.y << "-" << c.m << "-" << c.d;
    }
    EXPECT_EQ(dt::Format(dt::FromCivil(2021, 1, 4), "%u"), "01");
    EXPECT_EQ(dt::Format(dt::FromCivil(2021, 1, 1), "%u"), "00");
    EXPECT_EQ(dt::Format(dt::FromCivil(2021, 1, 2), "%U"), "00");
    EXPECT_EQ(dt::Format(dt::FromCivil(2021, 1, 3), "%U"), "01");
}

TEST(DatetimeCivil, DerivesWeekdayAndYearDay) {
    auto t = dt::FromCivil(2000, 2, 29);
    EXPECT_EQ(t.weekday, 2); // Tuesday
    // 31 + 29 = 60, counted from 1. The last case below gives 31 + 28 + 1 = 60 and would be 61 in
    // a leap year.
    EXPECT_EQ(t.yearDay, 60);
    t = dt::FromCivil(1969, 12, 31);
    EXPECT_EQ(t.weekday, 3);
    EXPECT_EQ(t.yearDay, 365);
    t = dt::FromCivil(2100, 3, 1); // 2100 is not a leap year
    EXPECT_EQ(t.yearDay, 60);
    EXPECT_EQ(t.weekday, 1);
}

// Sets TZ for the length of a block and restores it at the end.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The value is copied because setenv may invalidate the pointer from getenv. had_ tells an
        // unset TZ from an empty one.
        if (const char* old = getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library takes up the restored zone here.
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(DatetimeLocal, UsesProcessZone) {
    using namespace std::chrono;
    // 2024-03-05 07:08:09.123456 UTC
    const system_clock::time_point tp =
        system_clock::time_point(seconds(1709622489)) + microseconds(123456);
    {
        ZoneGuard z("UTC0");
        auto t = dt::Local(tp);
        EXPECT_EQ(dt::Format(t, "%Y-%m-%d %T.%f %a %j"), "2024-03-05 07:08:09.123456 Tue 065");
        EXPECT_EQ(dt::Format(tp, "%T"), "07:08:09");
    }
    {
        ZoneGuard z("XST-9"); // nine hours east, crosses midnight into the next day
        // 07:08 plus 15 hours is 22:08 UTC, and nine more give 07:08 on the 6th. In a TZ string a
        // minus sign means east of UTC.
        auto t = dt::Local(tp + hours(15));
        EXPECT_EQ(dt::Format(t, "%Y-%m-%d %H %w %j"), "2024-03-06 07 3 066");
    }
    {
        ZoneGuard z("UTC0");
        // Before the epoch: the fraction is still counted forward within the second.
        auto t = dt::Local(system_clock::time_point(milliseconds(-1)));
        // One millisecond before the epoch is second -1 plus 999 ms; rounding toward zero would
        // give second 0 and a negative fraction.
        EXPECT_EQ(dt::Format(t, "%Y-%m-%d %T.%F"), "1969-12-31 23:59:59.999");
    }
}

} // namespace
