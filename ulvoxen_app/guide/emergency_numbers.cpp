/*
 * Answers two questions from one constant table: which emergency numbers a region has, and which
 * regions have a row. Both functions walk the rows from the top and build a new list on each call,
 * so they share nothing but the table and need no order of calls. The table holds views of string
 * literals and bit masks, which become QString and three booleans only on the way out.
 */
#include "ulvoxen_app/guide/emergency_numbers.h"

#include <array>
#include <string_view>

namespace ulvox {

namespace {

// The services of one number: 1 police, 2 ambulance, 4 fire service.
constexpr int kPolice = 1;
// Each service is its own bit, so one number can carry several: kAmbulance | kFire is 2 | 4 = 6. A
// further service would need the next free bit, 8, and a place in kAll.
constexpr int kAmbulance = 2;
constexpr int kFire = 4;
constexpr int kAll = kPolice | kAmbulance | kFire;

// The number is text because its digits are dialled as written: as an integer, "000" in the AU row
// would shrink to 0.
struct Entry {
    std::string_view number;
    int services;
};

struct Row {
    std::string_view region;
    // A row written with fewer than three entries gets the rest value-initialised, with an empty
    // view and services 0. Fill from the front, since the reader stops at the first empty number
    // and would drop whatever follows it.
    std::array<Entry, 3> entries;  // unused entries have an empty number
};

// One row per region, sorted by region code. Where a region publishes one
// number for every service (112 in most of Europe) that number alone is
// listed, so the notice names it in one sentence.
constexpr Row kRows[] = {
    {"AD", {{{"110", kPolice}, {"116", kAmbulance}, {"118", kFire}}}},
    {"AE", {{{"999", kPolice}, {"998", kAmbulance}, {"997", kFire}}}},
    {"AL", {{{"129", kPolice}, {"127", kAmbulance}, {"128", kFire}}}},
    {"AM", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"AR", {{{"101", kPolice}, {"107", kAmbulance}, {"100", kFire}}}},
    {"AT", {{{"112", kAll}}}},
    {"AU", {{{"000", kAll}}}},
    {"AZ", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"BA", {{{"122", kPolice}, {"124", kAmbulance}, {"123", kFire}}}},
    {"BD", {{{"999", kAll}}}},
    {"BE", {{{"112", kAll}}}},
    {"BF", {{{"17", kPolice}, {"18", kAmbulance | kFire}}}},
    {"BG", {{{"112", kAll}}}},
    {"BH", {{{"999", kAll}}}},
    {"BO", {{{"110", kPolice}, {"118", kAmbulance}, {"119", kFire}}}},
    {"BR", {{{"190", kPolice}, {"192", kAmbulance}, {"193", kFire}}}},
    {"BT", {{{"113", kPolice}, {"112", kAmbulance}, {"110", kFire}}}},
    {"BY", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"CA", {{{"911", kAll}}}},
    {"CD", {{{"113", kPolice}, {"114", kAmbulance}, {"118", kFire}}}},
    {"CH", {{{"117", kPolice}, {"144", kAmbulance}, {"118", kFire}}}},
    {"CL", {{{"133", kPolice}, {"131", kAmbulance}, {"132", kFire}}}},
    {"CN", {{{"110", kPolice}, {"120", kAmbulance}, {"119", kFire}}}},
    {"CO", {{{"123", kAll}}}},
    {"CR", {{{"911", kAll}}}},
    {"CU", {{{"106", kPolice}, {"104", kAmbulance}, {"105", kFire}}}},
    {"CY", {{{"112", kAll}}}},
    {"CZ", {{{"112", kAll}}}},
    {"DE", {{{"110", kPolice}, {"112", kAmbulance | kFire}}}},
    {"DK", {{{"112", kAll}}}},
    {"DO", {{{"911", kAll}}}},
    {"DZ", {{{"17", kPolice}, {"14", kAmbulance | kFire}}}},
    {"EC", {{{"911", kAll}}}},
    {"EE", {{{"112", kAll}}}},
    {"EG", {{{"122", kPolice}, {"123", kAmbulance}, {"180", kFire}}}},
    {"ER", {{{"127799", kPolice}, {"202914", kAmbulance}, {"202099", kFire}}}},
    {"ES", {{{"112", kAll}}}},
    {"FI", {{{"112", kAll}}}},
    {"FJ", {{{"917", kPolice}, {"911", kAmbulance | kFire}}}},
    {"FR", {{{"112", kAll}}}},
    {"GB", {{{"999", kAll}}}},
    {"GE", {{{"112", kAll}}}},
    {"GH", {{{"191", kPolice}, {"193", kAmbulance}, {"192", kFire}}}},
    {"GI", {{{"199", kPolice}, {"190", kAmbulance | kFire}}}},
    {"GR", {{{"112", kAll}}}},
    {"GT", {{{"120", kPolice}, {"123", kAmbulance | kFire}}}},
    {"HK", {{{"999", kAll}}}},
    {"HR", {{{"112", kAll}}}},
    {"HU", {{{"112", kAll}}}},
    {"ID", {{{"110", kPolice}, {"118", kAmbulance}, {"113", kFire}}}},
    {"IE", {{{"112", kAll}}}},
    {"IL", {{{"100", kPolice}, {"101", kAmbulance}, {"102", kFire}}}},
    {"IN", {{{"112", kAll}}}},
    {"IR", {{{"110", kPolice}, {"115", kAmbulance}, {"125", kFire}}}},
    {"IS", {{{"112", kAll}}}},
    {"IT", {{{"112", kAll}}}},
    {"JM", {{{"119", kPolice}, {"110", kAmbulance | kFire}}}},
    {"JO", {{{"911", kAll}}}},
    {"JP", {{{"110", kPolice}, {"119", kAmbulance | kFire}}}},
    {"KE", {{{"999", kAll}}}},
    {"KG", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"KR", {{{"112", kPolice}, {"119", kAmbulance | kFire}}}},
    {"KW", {{{"112", kAll}}}},
    {"KZ", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"LB", {{{"112", kPolice}, {"140", kAmbulance}, {"175", kFire}}}},
    {"LI", {{{"112", kAll}}}},
    {"LT", {{{"112", kAll}}}},
    {"LU", {{{"112", kAll}}}},
    {"LV", {{{"112", kAll}}}},
    {"MA", {{{"19", kPolice}, {"15", kAmbulance | kFire}}}},
    {"MC", {{{"112", kAll}}}},
    {"MD", {{{"112", kAll}}}},
    {"ME", {{{"122", kPolice}, {"124", kAmbulance}, {"123", kFire}}}},
    {"MK", {{{"192", kPolice}, {"194", kAmbulance}, {"193", kFire}}}},
    {"ML", {{{"17", kPolice}, {"15", kAmbulance}, {"18", kFire}}}},
    {"MN", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"MO", {{{"999", kAll}}}},
    {"MT", {{{"112", kAll}}}},
    {"MX", {{{"911", kAll}}}},
    {"MY", {{{"999", kAll}}}},
    {"NE", {{{"17", kPolice}, {"15", kAmbulance}, {"18", kFire}}}},
    {"NI", {{{"118", kPolice}, {"128", kAmbulance}, {"115", kFire}}}},
    {"NL", {{{"112", kAll}}}},
    {"NO", {{{"112", kPolice}, {"113", kAmbulance}, {"110", kFire}}}},
    {"NP", {{{"100", kPolice}, {"102", kAmbulance}, {"101", kFire}}}},
    {"NZ", {{{"111", kAll}}}},
    {"OM", {{{"9999", kAll}}}},
    {"PA", {{{"911", kAll}}}},
    {"PH", {{{"911", kAll}}}},
    {"PK", {{{"15", kPolice}, {"115", kAmbulance}, {"16", kFire}}}},
    {"PL", {{{"112", kAll}}}},
    {"PT", {{{"112", kAll}}}},
    {"PY", {{{"911", kAll}}}},
    {"QA", {{{"999", kAll}}}},
    {"RO", {{{"112", kAll}}}},
    {"RU", {{{"112", kAll}}}},
    {"RW", {{{"112", kAll}}}},
    {"SE", {{{"112", kAll}}}},
    {"SG", {{{"999", kPolice}, {"995", kAmbulance | kFire}}}},
    {"SI", {{{"113", kPolice}, {"112", kAmbulance | kFire}}}},
    {"SK", {{{"112", kAll}}}},
    {"SM", {{{"113", kPolice}, {"118", kAmbulance}, {"115", kFire}}}},
    {"SV", {{{"911", kAll}}}},
    {"TH", {{{"191", kPolice}, {"1669", kAmbulance}, {"199", kFire}}}},
    {"TJ", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"TN", {{{"197", kPolice}, {"190", kAmbulance}, {"198", kFire}}}},
    {"TR", {{{"112", kAll}}}},
    {"TT", {{{"999", kPolice}, {"990", kAmbulance | kFire}}}},
    {"TW", {{{"110", kPolice}, {"119", kAmbulance | kFire}}}},
    {"TZ", {{{"112", kAll}}}},
    {"UA", {{{"102", kPolice}, {"103", kAmbulance}, {"101", kFire}}}},
    {"UG", {{{"999", kAll}}}},
    {"US", {{{"911", kAll}}}},
    {"UY", {{{"911", kAll}}}},
    {"VE", {{{"911", kAll}}}},
    {"VN", {{{"113", kPolice}, {"115", kAmbulance}, {"114", kFire}}}},
    {"ZA", {{{"10111", kPolice}, {"10177", kAmbulance | kFire}}}},
};

// Passes the length along, as a string_view promises no terminating zero. Latin-1 is enough
// because the table's texts are ASCII letters and digits.
QString toQString(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Returns at the first matching row, so the lookup does not rely on the sort order, and a second
// row for the same code would never be reached. For "DE" the result has two numbers: 110 for
// police, then 112 for ambulance and fire service.
QList<EmergencyNumber> emergencyNumbersOf(const QString& region) {
    for (const Row& row : kRows) {
        // The comparison is exact: "de" passes over the DE row and ends with the empty list below.
        if (toQString(row.region) != region) continue;
        QList<EmergencyNumber> numbers;
        for (const Entry& entry : row.entries) {
            // Ends the row at its first unused entry; without this, a region with one number, such
            // as FR, would return two more with no digits and no services.
            if (entry.number.empty()) break;
            // Splits the mask into flags: services 6 gives 6 & 1 = 0, 6 & 2 = 2 and 6 & 4 = 4, so
            // false, true, true. The values are matched by position, so their order has to stay
            // police, ambulance, fire service.
            numbers.append({toQString(entry.number), (entry.services & kPolice) != 0,
                            (entry.services & kAmbulance) != 0, (entry.services & kFire) != 0});
        }
        return numbers;
    }
    // Each row lists at least one number, so an empty result always means that no row matched.
    return {};
}

// Each code is spelled as emergencyNumbersOf expects it, so passing one back yields a non-empty
// list.
QStringList emergencyNumberRegions() {
    QStringList regions;
    for (const Row& row : kRows) regions.append(toQString(row.region));
    return regions;
}

}  // namespace ulvox
