// Feeds arbitrary text to the reader of the stored date of birth, which
// comes back from the preferences, where anything with the user's rights can
// write. The reader never fails; a date it gives back is the one the text
// names in its one canonical form, not after the day it was read on and at
// most 120 years before it.
//
// Input: two bytes pick that day (days after 1 January 1990, big-endian),
// the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <QDate>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/contact_book/age/age_record.h"

namespace {

using ulvox::fuzz::require;
namespace age_record = ulvox::age_record;

void readAgeRecord(const std::string& text, QDate today) {
    const auto date = age_record::decodeRecord(text, today);
    if (!date) return;
    require(date->isValid() && *date <= today);
    require(age_record::encodeDate(*date) == text);
    const int age = age_record::ageOn(*date, today);
    require(age >= 0 && age <= age_record::kMaximumAge);
    require(age_record::decodeRecord(age_record::encodeDate(*date), today) == date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    const int high = input.byte();
    const int days = high << 8 | input.byte();
    const QDate today = QDate(1990, 1, 1).addDays(days);
    const auto rest = input.rest();
    readAgeRecord(std::string(rest.begin(), rest.end()), today);
    return 0;
}
