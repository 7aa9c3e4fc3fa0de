// The stored form of the user's date of birth: year-month-day text, the year
// in at least 4 digits, month and day in 2 each. The preferences hold it,
// where anything with the user's rights can write, so reading it is strict:
// one canonical form, a real date, not after today and at most 120 years
// back. Qt Core only, so that a fuzz target can take it alone.
#pragma once

#include <optional>
#include <string>

#include <QDate>

namespace ulvox::age_record {

inline constexpr int kMaximumAge = 120;

// Whole years from the birth date to the date; a birthday on 29 February is
// reached on 1 March in other years.
int ageOn(QDate born, QDate date);
std::string encodeDate(QDate date);
// The date of a stored text when it is a valid record on `today`.
std::optional<QDate> decodeRecord(const std::string& text, QDate today);

}  // namespace ulvox::age_record
