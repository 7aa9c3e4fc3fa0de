/*
 * Converts days between the Solar Hijri and Gregorian calendars by way of one running day number.
 * solarCore finds the March day on which a Solar Hijri year begins and its place in the leap
 * cycle; solarJ2d and solarD2j build on that, while solarG2d and solarD2g handle the Gregorian
 * side. The public methods chain these helpers, and no state is kept between calls.
 */
#include "ulvoxen_app/utils/solar_hijri.h"

#include <array>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Integer division and remainder truncating toward zero, which C++ gives;
// named so the formulas read as the algorithm states them.
constexpr long solarDiv(long a, long b) { return a / b; }
constexpr long solarRem(long a, long b) { return a % b; }

// Years where the 33-year leap pattern restarts. The ends match the valid range: the first entry
// is kFirstYear, the last is kLastYear + 1, so the search in solarCore always stops inside the
// table.
constexpr std::array<long, 20> kSolarBreaks{-61,  9,    38,   199,  426,  686,  756,  818,  1111, 1181,
                                            1210, 1635, 2060, 2097, 2192, 2262, 2324, 2394, 2456, 3178};

struct SolarYearData {
    long leap = 0;
    long gregorianYear = 0;
    long march = 0;
};

// Leap is the number of years since the last leap year, 0 for a leap year itself. For 1403 the
// leap days counted on both sides are 341, so march is 20 and the year begins on 20 March 2024.
SolarYearData solarCore(long jy) {
    if (jy < SolarHijri::kFirstYear || jy > SolarHijri::kLastYear)
        throw ArgumentError("Invalid value: Not in inclusive range -61..3177: jy");
    const long gy = jy + 621;
    long leapJ = -14;
    long jp = kSolarBreaks[0];
    long jump = 0;
    for (std::size_t i = 1; i < kSolarBreaks.size(); ++i) {
        const long jm = kSolarBreaks[i];
        jump = jm - jp;
        if (jy < jm) break;
        leapJ += solarDiv(jump, 33) * 8 + solarDiv(solarRem(jump, 33), 4);
        jp = jm;
    }
    long n = jy - jp;
    leapJ += solarDiv(n, 33) * 8 + solarDiv(solarRem(n, 33) + 3, 4);
    if (solarRem(jump, 33) == 4 && jump - n == 4) leapJ += 1;
    const long leapG = solarDiv(gy, 4) - solarDiv((solarDiv(gy, 100) + 1) * 3, 4) - 150;
    const long march = 20 + leapJ - leapG;
    if (jump - n < 6) n = n - jump + solarDiv(jump + 4, 33) * 33;
    long leap = solarRem(solarRem(n + 1, 33) - 1, 4);
    if (leap == -1) leap = 4;
    return {leap, gy, march};
}

// Gives the Julian day number: 1 January 2000 is 2451545. January and February count as the end of
// the year before, which relies on division truncating toward zero.
long solarG2d(long gy, long gm, long gd) {
    const long a = gy + solarDiv(gm - 8, 6) + 100100;
    return solarDiv(a * 1461, 4) + solarDiv(153 * solarRem(gm + 9, 12) + 2, 5) + gd - 34839656 -
           solarDiv(solarDiv(a, 100) * 3, 4);
}

CalendarTriple solarD2g(long jdn) {
    long j = 4 * jdn + 139357723;
    j += solarDiv(solarDiv(4 * jdn + 183187720, 146097) * 3, 4) * 4;
    const long i = solarDiv(solarRem(j, 1461), 4) * 5 + 308;
    const long day = solarDiv(solarRem(i, 153), 5) + 1;
    const long month = solarRem(solarDiv(i, 153), 12) + 1;
    const long year = solarDiv(j, 1461) - 100100 + solarDiv(8 - month, 6);
    return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

long solarJ2d(long jy, long jm, long jd) {
    const auto data = solarCore(jy);
    // Months are first taken as 31 days, then one day is removed for each month after the seventh:
    // month 12 starts 341 - 5 = 336 days in.
    return solarG2d(data.gregorianYear, 3, data.march) + (jm - 1) * 31 - solarDiv(jm, 7) * (jm - 7) + jd - 1;
}

CalendarTriple solarD2j(long jdn) {
    const long gy = solarD2g(jdn).year;
    long jy = gy - 621;
    // Without this, solarCore would throw for later years.
    if (jy > SolarHijri::kLastYear) jy = SolarHijri::kLastYear;
    const auto data = solarCore(jy);
    long k = jdn - solarG2d(gy, 3, data.march);
    if (k >= 0) {
        if (k <= 185) {
            return {static_cast<int>(jy), static_cast<int>(1 + solarDiv(k, 31)), static_cast<int>(solarRem(k, 31) + 1)};
        }
        k -= 186;
    } else {
        jy -= 1;
        k += 179;
        // Leap 1 means that the year just stepped back to was a leap year, with 366 days. 3
        // February 2001 has k = -46, which becomes 134: month 11, day 15.
        if (data.leap == 1) k += 1;
    }
    return {static_cast<int>(jy), static_cast<int>(7 + solarDiv(k, 30)), static_cast<int>(solarRem(k, 30) + 1)};
}

}  // namespace

CalendarTriple SolarHijri::fromGregorian(int year, int month, int day) { return solarD2j(solarG2d(year, month, day)); }

CalendarTriple SolarHijri::toGregorian(int year, int month, int day) { return solarD2g(solarJ2d(year, month, day)); }

bool SolarHijri::isLeap(int year) { return solarCore(year).leap == 0; }

int SolarHijri::monthLength(int year, int month) {
    if (month <= 6) return 31;
    if (month <= 11) return 30;
    return isLeap(year) ? 30 : 29;
}

bool SolarHijri::isValid(int year, int month, int day) {
    // The year is checked first because monthLength throws for month 12 of a year outside the
    // range.
    return year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= monthLength(year, month);
}

}  // namespace ulvox
