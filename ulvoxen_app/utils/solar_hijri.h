// SolarHijri: the arithmetic of the Solar Hijri (Jalaali) calendar after
// Borkowski's algorithm, valid for the Solar Hijri years -61 to 3177. Dates
// are calendar days as (year, month 1-12, day) triples.
#pragma once

namespace ulvox {

struct CalendarTriple {
    int year = 0;
    int month = 0;
    int day = 0;

    bool operator==(const CalendarTriple&) const = default;
};

class SolarHijri {
public:
    static constexpr int kFirstYear = -61;
    static constexpr int kLastYear = 3177;

    // The Solar Hijri day of a Gregorian day. The Solar Hijri year is held
    // at kLastYear for Gregorian dates past its end.
    static CalendarTriple fromGregorian(int year, int month, int day);
    // The Gregorian day of a Solar Hijri day; an ArgumentError naming "jy"
    // for a year outside the valid range.
    static CalendarTriple toGregorian(int year, int month, int day);
    static bool isValid(int year, int month, int day);
    static int monthLength(int year, int month);
    static bool isLeap(int year);
};

}  // namespace ulvox
