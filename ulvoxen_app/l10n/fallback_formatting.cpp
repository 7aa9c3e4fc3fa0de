/*
 * Formats dates by skeleton and finds the first day of the week, from built-in tables for four
 * locales and from ICU for the rest. The tables are turned into FallbackDateFormatting objects and
 * put into a registry under a mutex, once per process, before the first lookup. formatDateSkeleton
 * looks in the registry first: a registered locale has its pattern interpreted here, letter run by
 * letter run, and does not go on to ICU even when it lacks the skeleton. Other locales use ICU
 * formatters kept separately by each thread. Registry lookups hand out copies, so no lock is held
 * while formatting.
 */
#include "ulvoxen_app/l10n/fallback_formatting.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <QByteArray>
#include <QTimeZone>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

namespace {

// One row per skeleton with one column per fallback locale. A locale row selects its column
// through a pointer to member, so a further locale needs a column here and a value in each row.
struct SkeletonRow {
    const char16_t* skeleton;
    const char16_t* mg;
    const char16_t* paArab;
    const char16_t* ceb;
    const char16_t* jv;
};

// Patterns by skeleton; nullptr where the locale has none.
constexpr SkeletonRow kFallbackSkeletons[] = {
    {u"d", u"d", u"d", u"d", u"d"},
    {u"E", u"ccc", u"ccc", u"ccc", u"ccc"},
    {u"EEEE", u"cccc", u"cccc", u"cccc", u"cccc"},
    {u"LLL", u"MMM", u"LLL", u"LLL", u"LLL"},
    {u"LLLL", u"MMMM", u"LLLL", u"LLLL", u"LLLL"},
    {u"M", u"M", u"L", u"L", u"L"},
    {u"Md", u"d/M", u"d/M", u"M/d", u"dd/MM"},
    {u"MEd", u"EEE d/M", u"EEE، d/M", u"E, M/d", u"E dd/MM"},
    {u"MMM", u"MMM", u"LLL", u"LLL", u"LLL"},
    {u"MMMd", u"d MMM", u"d MMM", u"MMM d", u"d MMM"},
    {u"MMMEd", u"EEE d MMM", u"EEE، d MMM", u"E, MMM d", u"E, d MMM"},
    {u"MMMM", u"MMMM", u"LLLL", u"LLLL", u"LLLL"},
    {u"MMMMd", u"d MMMM", u"d MMMM", u"MMMM d", u"d MMMM"},
    {u"MMMMEEEEd", u"EEEE d MMMM", u"EEEE، d MMMM", nullptr, nullptr},
    {u"QQQ", u"QQQ", u"QQQ", u"QQQ", u"QQQ"},
    {u"QQQQ", u"QQQQ", u"QQQQ", u"QQQQ", u"QQQQ"},
    {u"y", u"y", u"y", u"y", u"y"},
    {u"yM", u"M/y", u"M/y", u"M/y", u"MM-y"},
    {u"yMd", u"y-MM-dd", u"d/M/y", u"M/d/y", u"dd-MM-y"},
    {u"yMEd", u"EEE d/M/y", u"EEE، d/M/y", u"E, M/d/y", u"E, dd-MM-y"},
    {u"yMMM", u"MMM y", u"MMM y", u"MMM y", u"MMM y"},
    {u"yMMMd", u"d MMM y", u"d MMM، y", u"MMM d, y", u"d MMM y"},
    {u"yMMMEd", u"EEE d MMM y", u"EEE، d MMM، y", u"E, MMM d, y", u"E, d MMM y"},
    {u"yMMMM", u"MMMM y", u"MMMM y", u"MMMM y", u"MMMM y"},
    {u"yMMMMd", u"d MMMM y", u"d MMMM، y", u"MMMM d, y", u"d MMMM y"},
    {u"yMMMMEEEEd", u"EEEE d MMMM y", u"EEEE، d MMMM، y", u"EEEE, MMMM d, y", u"EEEE, d MMMM y"},
    {u"yQQQ", u"QQQ y", u"QQQ y", u"QQQ y", u"QQQ y"},
    {u"yQQQQ", u"QQQQ y", u"QQQQ y", u"QQQQ y", u"QQQQ y"},
    {u"H", u"HH", u"HH", u"HH", u"HH"},
    {u"Hm", u"HH:mm", u"HH:mm", u"HH:mm", u"HH:mm"},
    {u"Hms", u"HH:mm:ss", u"HH:mm:ss", u"HH:mm:ss", u"HH:mm:ss"},
    {u"j", u"HH", u"h\u202fa", u"h\u202fa", u"HH"},
    {u"jm", u"HH:mm", u"h:mm a", u"h:mm\u202fa", u"HH:mm"},
    {u"jms", u"HH:mm:ss", u"h:mm:ss a", u"h:mm:ss\u202fa", u"HH:mm:ss"},
    {u"jmv", u"HH:mm v", u"h:mm a v", nullptr, nullptr},
    {u"jmz", u"HH:mm z", u"h:mm a z", nullptr, nullptr},
    {u"jz", u"HH'h' z", u"h\u202fa z", nullptr, nullptr},
    {u"m", u"m", u"m", u"m", u"m"},
    {u"ms", u"m:ss", u"mm:ss", u"mm:ss", u"mm:ss"},
    {u"s", u"s", u"s", u"s", u"s"},
    {u"v", u"v", u"v", u"v", u"v"},
    {u"z", u"z", u"z", u"z", u"z"},
    {u"zzzz", u"zzzz", u"zzzz", u"zzzz", u"zzzz"},
    {u"ZZZZ", u"ZZZZ", u"ZZZZ", u"ZZZZ", u"ZZZZ"},
};

// The date symbols of one fallback locale, Sunday first; narrow names are one
// letter each.
struct FallbackLocaleRow {
    // The registry key. It has to equal the text that LocaleCode gives after replaced(), script
    // included, or the row is not found.
    const char16_t* locale;
    // Points at the column of SkeletonRow that holds this locale's patterns, not at a string.
    const char16_t* SkeletonRow::*patterns;
    // Index 0 is the era before year 1 and index 1 the current one, in eraNames as well.
    std::array<const char16_t*, 2> eras;
    std::array<const char16_t*, 2> eraNames;
    std::array<const char16_t*, 12> months;
    std::array<const char16_t*, 12> shortMonths;
    // Twelve letters in one string, January first, split up later by fallbackLetters. A letter too
    // few would shift the months after it.
    const char16_t* narrowMonths;
    std::array<const char16_t*, 7> weekdays;
    std::array<const char16_t*, 7> shortWeekdays;
    const char16_t* narrowWeekdays;
    std::array<const char16_t*, 4> shortQuarters;
    std::array<const char16_t*, 4> quarters;
    std::array<const char16_t*, 2> dayPeriods;
    // Counts from Monday = 0 to Sunday = 6, unlike the weekday lists above, which start with
    // Sunday. So 0 for mg is Monday and 6 is Sunday.
    int firstDayOfWeek;
};

const FallbackLocaleRow kFallbackLocales[] = {
    {u"mg",
     &SkeletonRow::mg,
     {u"BC", u"AD"},
     {u"Alohan’i JK", u"Aorian’i JK"},
     {u"Janoary", u"Febroary", u"Martsa", u"Aprily", u"Mey", u"Jona", u"Jolay", u"Aogositra", u"Septambra",
      u"Oktobra", u"Novambra", u"Desambra"},
     {u"Jan", u"Feb", u"Mar", u"Apr", u"Mey", u"Jon", u"Jol", u"Aog", u"Sep", u"Okt", u"Nov", u"Des"},
     u"JFMAMJJASOND",
     {u"Alahady", u"Alatsinainy", u"Talata", u"Alarobia", u"Alakamisy", u"Zoma", u"Asabotsy"},
     {u"Alah", u"Alats", u"Tal", u"Alar", u"Alak", u"Zom", u"Asab"},
     u"AATAAZA",
     {u"T1", u"T2", u"T3", u"T4"},
     {u"Telovolana voalohany", u"Telovolana faharoa", u"Telovolana fahatelo", u"Telovolana fahefatra"},
     {u"AM", u"PM"},
     0},
    // pa_Arab has no short forms of its own: they are the full names.
    {u"pa_Arab",
     &SkeletonRow::paArab,
     {u"قبل مسیح", u"عیسوی"},
     {u"قبل مسیح", u"عیسوی"},
     {u"جنوری", u"فروری", u"مارچ", u"اپریل", u"مئی", u"جون", u"جولائی", u"اگست", u"ستمبر", u"اکتوبر", u"نومبر",
      u"دسمبر"},
     {u"جنوری", u"فروری", u"مارچ", u"اپریل", u"مئی", u"جون", u"جولائی", u"اگست", u"ستمبر", u"اکتوبر", u"نومبر",
      u"دسمبر"},
     u"JFMAMJJASOND",
     {u"اتوار", u"پیر", u"منگل", u"بدھ", u"جمعرات", u"جمعہ", u"ہفتہ"},
     {u"اتوار", u"پیر", u"منگل", u"بدھ", u"جمعرات", u"جمعہ", u"ہفتہ"},
     u"SMTWTFS",
     {u"پہلی سہ ماہی", u"دوسری سہ ماہی", u"تیسری سہ ماہی", u"چوتهی سہ ماہی"},
     {u"پہلی سہ ماہی", u"دوسری سہ ماہی", u"تیسری سہ ماہی", u"چوتهی سہ ماہی"},
     {u"AM", u"PM"},
     6},
    {u"ceb",
     &SkeletonRow::ceb,
     {u"BC", u"AD"},
     {u"Sa Wala Pa Si Kristo", u"Anno Domini"},
     {u"Enero", u"Pebrero", u"Marso", u"Abril", u"Mayo", u"Hunyo", u"Hulyo", u"Agosto", u"Septiyembre", u"Oktubre",
      u"Nobyembre", u"Disyembre"},
     {u"Ene", u"Peb", u"Mar", u"Abr", u"May", u"Hun", u"Hul", u"Ago", u"Sep", u"Okt", u"Nob", u"Dis"},
     u"EPMAMHHASOND",
     {u"Domingo", u"Lunes", u"Martes", u"Miyerkules", u"Huwebes", u"Biyernes", u"Sabado"},
     {u"Dom", u"Lun", u"Mar", u"Miy", u"Huw", u"Biy", u"Sab"},
     u"DLMMHBS",
     {u"Q1", u"Q2", u"Q3", u"Q4"},
     {u"ika-1 nga quarter", u"ika-2 nga quarter", u"ika-3 nga quarter", u"ika-4 nga quarter"},
     {u"AM", u"PM"},
     6},
    {u"jv",
     &SkeletonRow::jv,
     {u"SM", u"M"},
     {u"Sakdurunge Masehi", u"Masehi"},
     {u"Januari", u"Februari", u"Maret", u"April", u"Mei", u"Juni", u"Juli", u"Agustus", u"September", u"Oktober",
      u"November", u"Desember"},
     {u"Jan", u"Feb", u"Mar", u"Apr", u"Mei", u"Jun", u"Jul", u"Agt", u"Sep", u"Okt", u"Nov", u"Des"},
     u"JFMAMJJASOND",
     {u"Ahad", u"Senin", u"Selasa", u"Rabu", u"Kamis", u"Jumat", u"Sabtu"},
     {u"Ahad", u"Sen", u"Sel", u"Rab", u"Kam", u"Jum", u"Sab"},
     u"ASSRKJS",
     {u"TW1", u"TW2", u"TW3", u"TW4"},
     {u"triwulan kaping pisan", u"triwulan kaping loro", u"triwulan kaping telu", u"triwulan kaping papat"},
     {u"Isuk", u"Wengi"},
     6},
};

template <std::size_t N>
QStringList fallbackList(const std::array<const char16_t*, N>& items) {
    QStringList list;
    for (const auto* item : items) list.append(QString::fromUtf16(item));
    return list;
}

// Makes one entry of each UTF-16 unit, so this suits letters that take a single unit.
QStringList fallbackLetters(QStringView letters) {
    QStringList list;
    for (const QChar c : letters) list.append(QString(c));
    return list;
}

FallbackDateFormatting fallbackFormattingOf(const FallbackLocaleRow& locale) {
    FallbackDateFormatting formatting;
    auto& s = formatting.symbols;
    s.eras = fallbackList(locale.eras);
    s.eraNames = fallbackList(locale.eraNames);
    s.months = fallbackList(locale.months);
    s.shortMonths = fallbackList(locale.shortMonths);
    s.narrowMonths = fallbackLetters(locale.narrowMonths);
    s.weekdays = fallbackList(locale.weekdays);
    s.shortWeekdays = fallbackList(locale.shortWeekdays);
    s.narrowWeekdays = fallbackLetters(locale.narrowWeekdays);
    s.shortQuarters = fallbackList(locale.shortQuarters);
    s.quarters = fallbackList(locale.quarters);
    s.dayPeriods = fallbackList(locale.dayPeriods);
    s.firstDayOfWeek = locale.firstDayOfWeek;
    for (const auto& row : kFallbackSkeletons) {
        // An empty cell is left out, so that pattern() finds nothing for it instead of an empty
        // pattern. For "jmv", mg and pa_Arab get an entry while ceb and jv do not.
        if (row.*locale.patterns != nullptr) {
            formatting.patterns.append({QString::fromUtf16(row.skeleton), QString::fromUtf16(row.*locale.patterns)});
        }
    }
    return formatting;
}

// A static inside a function is built on first use, with the language guarding against two threads
// doing so at once. No order of initialisation between source files matters then.
std::mutex& fallbackRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold fallbackRegistryMutex for as long as they use the returned reference.
std::map<QString, FallbackDateFormatting>& fallbackRegistry() {
    static std::map<QString, FallbackDateFormatting> registry;
    return registry;
}

// The width is a minimum: 7 in width 2 gives "07", while 2001 in width 1 stays "2001".
QString fallbackPadded(qint64 value, qsizetype width) {
    return QString::number(value).rightJustified(width, u'0');
}

// value() gives an empty string for an index outside the list, where indexing with brackets would
// be undefined.
QString fallbackPick(const QStringList& list, qsizetype index) { return list.value(index); }

// The field of one run of a pattern letter.
QString fallbackField(const FallbackDateSymbols& s, QChar letter, qsizetype count, const QDateTime& when) {
    const QDate date = when.date();
    const QTime time = when.time();
    // Qt numbers the days from Monday = 1 to Sunday = 7. The remainder turns Sunday into 0 and
    // leaves the others, which fits the lists that start with Sunday.
    const qsizetype weekday = date.dayOfWeek() % 7;  // Sunday 0
    const qsizetype month = date.month() - 1;
    // Three months to a quarter, from zero: August has index 7, and 7 / 3 = 2 is the third
    // quarter.
    const qsizetype quarter = month / 3;
    switch (letter.unicode()) {
        case u'G': return fallbackPick(count >= 4 ? s.eraNames : s.eras, date.year() > 0 ? 1 : 0);
        case u'y': {
            const int year = date.year() > 0 ? date.year() : 1 - date.year();
            // Two letters cut the year to its last two digits, so 2001 is "01". Other counts only
            // pad: "y" gives "2001".
            if (count == 2) return fallbackPadded(year % 100, 2);
            return fallbackPadded(year, count);
        }
        case u'M':
        case u'L':
            // The run length selects the form: five or more letters the narrow name, four the full
            // one, three the short one, fewer the number. M and L share one set of names here.
            if (count >= 5) return fallbackPick(s.narrowMonths, month);
            if (count == 4) return fallbackPick(s.months, month);
            if (count == 3) return fallbackPick(s.shortMonths, month);
            return fallbackPadded(date.month(), count);
        case u'd': return fallbackPadded(date.day(), count);
        // One to three letters all give the short name, unlike c below, where one or two give a
        // number.
        case u'E':
            if (count >= 5) return fallbackPick(s.narrowWeekdays, weekday);
            if (count == 4) return fallbackPick(s.weekdays, weekday);
            return fallbackPick(s.shortWeekdays, weekday);
        // With fewer than three letters the result is the day counted from the locale's first one.
        // Where that is Sunday (6), Sunday gives (7 - 1 - 6 + 7) % 7 + 1 = 1 and Monday gives 2.
        // The added 7 keeps the remainder from going negative.
        case u'c':
            if (count >= 5) return fallbackPick(s.narrowWeekdays, weekday);
            if (count == 4) return fallbackPick(s.weekdays, weekday);
            if (count == 3) return fallbackPick(s.shortWeekdays, weekday);
            // The local day number: 1 for the locale's first day of the week.
            return QString::number((date.dayOfWeek() - 1 - s.firstDayOfWeek + 7) % 7 + 1);
        case u'Q':
        case u'q':
            if (count == 4) return fallbackPick(s.quarters, quarter);
            if (count == 3) return fallbackPick(s.shortQuarters, quarter);
            return fallbackPadded(quarter + 1, count);
        // Index 0 covers the hours before noon and index 1 those from 12 on, whatever the run
        // length.
        case u'a': return fallbackPick(s.dayPeriods, time.hour() < 12 ? 0 : 1);
        // The hour letters differ in range: h runs from 1 to 12, H from 0 to 23, K from 0 to 11
        // and k from 1 to 24. Here midnight and noon are both 12, and 13 is 1.
        case u'h': return fallbackPadded(time.hour() % 12 == 0 ? 12 : time.hour() % 12, count);
        case u'H': return fallbackPadded(time.hour(), count);
        case u'K': return fallbackPadded(time.hour() % 12, count);
        case u'k': return fallbackPadded(time.hour() == 0 ? 24 : time.hour(), count);
        case u'm': return fallbackPadded(time.minute(), count);
        case u's': return fallbackPadded(time.second(), count);
        // The fraction is padded to three digits before it is cut, or the leading zeros would be
        // lost: 45 ms is "045", so "S" gives "0" and "SS" gives "04".
        case u'S': return fallbackPadded(time.msec(), 3).left(count);
        case u'z':
        case u'v':
            // The moment is passed along because the name of a zone can change with daylight
            // saving time.
            if (count >= 4) return when.timeZone().displayName(when, QTimeZone::LongName);
            return when.timeZoneAbbreviation();
        case u'Z': {
            // In seconds. An offset of -12600 is 210 minutes and gives "GMT-03:30". The sign is
            // taken apart first, so that the division and the remainder work on a positive number.
            const int offset = when.offsetFromUtc();
            if (offset == 0 && count == 4) return u"GMT"_qs;
            const int minutes = std::abs(offset) / 60;
            const QString sign = offset < 0 ? u"-"_qs : u"+"_qs;
            return u"GMT"_qs + sign + fallbackPadded(minutes / 60, 2) + u':' + fallbackPadded(minutes % 60, 2);
        }
        // A letter without a meaning here is written back as often as it stood.
        default: return QString(count, letter);
    }
}

QString icuToText(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// ICU's formatter of a locale, skeleton and time zone. Making one loads the
// locale's pattern data, about as long as formatting a thousand times: the
// conversation list words a time for each of its rows at every build. So
// each thread keeps those it made (a formatter is not safe to share between
// threads; ICU's data never changes while the process runs), at most
// kKeptFormats, all dropped when that fills. None when ICU refuses them.
constexpr std::size_t kKeptFormats = 64;

// The map keeps ownership of the result. A later call on the same thread may empty the map, so the
// pointer is for use at once, not for keeping, and not for another thread.
const icu::SimpleDateFormat* icuDateFormat(const QString& localeName, QStringView skeleton, const QByteArray& zoneId) {
    // The zone belongs to the key because it is set on the formatter itself: the same locale and
    // skeleton in two zones need two formatters.
    struct Key {
        QString locale;
        QString skeleton;
        QByteArray zone;
        bool operator<(const Key& other) const {
            return std::tie(locale, skeleton, zone) < std::tie(other.locale, other.skeleton, other.zone);
        }
    };
    thread_local std::map<Key, std::unique_ptr<icu::SimpleDateFormat>> kept;
    Key key{localeName, skeleton.toString(), zoneId};
    // A refusal is not kept, since the failing paths below return before the insertion. Such a key
    // is tried anew at each call.
    if (const auto found = kept.find(key); found != kept.end()) return found->second.get();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(localeName.toStdString().c_str());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    if (U_FAILURE(status)) return nullptr;
    const icu::UnicodeString icuSkeleton(reinterpret_cast<const char16_t*>(skeleton.utf16()),
                                         static_cast<int32_t>(skeleton.size()));
    // A failure here needs no check of its own: ICU calls given a failed status do nothing, and
    // the test after the constructor sees it.
    const icu::UnicodeString pattern = generator->getBestPattern(icuSkeleton, status);
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, icuLocale, status);
    if (U_FAILURE(status)) return nullptr;
    // ICU answers an unknown zone name with a stand-by zone that behaves like GMT, not with null.
    // The formatter takes a copy, so this object may go at the end of the function.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId.toStdString())));
    format->setTimeZone(*zone);
    // Emptying has to come before the insertion. The other way round it would destroy the
    // formatter about to be returned.
    if (kept.size() >= kKeptFormats) kept.clear();
    return kept.emplace(std::move(key), std::move(format)).first->second.get();
}

}  // namespace

// Compares whole skeletons in the order of the table. There is no nearest match: a skeleton such
// as "yMMMdjm", which has no row, gives nothing.
std::optional<QString> FallbackDateFormatting::pattern(QStringView skeleton) const {
    for (const auto& [name, value] : patterns) {
        if (name == skeleton) return value;
    }
    return std::nullopt;
}

// A later registration replaces an earlier one of the same name. The built-in rows are installed
// at the first formatting call, so they also replace an entry for mg, pa_Arab, ceb or jv that was
// made before it.
void registerDateFormatting(const QString& localeName, FallbackDateFormatting formatting) {
    const std::lock_guard lock(fallbackRegistryMutex());
    fallbackRegistry()[localeName] = std::move(formatting);
}

// The copy is made while the lock is held. The caller can then use it freely, even if another
// thread replaces the entry meanwhile.
std::optional<FallbackDateFormatting> registeredDateFormatting(const QString& localeName) {
    const std::lock_guard lock(fallbackRegistryMutex());
    const auto it = fallbackRegistry().find(localeName);
    if (it == fallbackRegistry().end()) return std::nullopt;
    return it->second;
}

// Cheap to call each time: after the first run call_once returns at once, and threads that arrive
// during that run wait until the rows are in place.
void ensureFallbackFormatting() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (const auto& locale : kFallbackLocales) {
            registerDateFormatting(QString::fromUtf16(locale.locale), fallbackFormattingOf(locale));
        }
    });
}

// Walks the pattern once. Quoted text is copied without its quotes, a run of one ASCII letter
// becomes a field, and everything else is copied. With the pattern "HH'h' z", 14:05 in UTC gives
// "14h UTC".
QString formatDatePattern(const FallbackDateSymbols& symbols, QStringView pattern, const QDateTime& when) {
    QString out;
    qsizetype i = 0;
    while (i < pattern.size()) {
        const QChar c = pattern[i];
        if (c == u'\'') {
            // A quoted literal; two quotes are one quote.
            if (i + 1 < pattern.size() && pattern[i + 1] == u'\'') {
                out += u'\'';
                i += 2;
                continue;
            }
            ++i;
            // Copies up to the closing quote. Without one, the rest of the pattern counts as
            // literal text and the loop stops at its end.
            while (i < pattern.size()) {
                if (pattern[i] == u'\'') {
                    // A doubled quote inside a literal does not close it: 'o''clock' gives
                    // o'clock.
                    if (i + 1 < pattern.size() && pattern[i + 1] == u'\'') {
                        out += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pattern[i++];
            }
            continue;
        }
        // Letters outside ASCII are no fields, so the Arabic comma or a word in another script
        // needs no quotes.
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
            // The length of the run decides the form of the field, so "MMM" has to go out as one
            // run of three, not as three single months.
            qsizetype count = 1;
            while (i + count < pattern.size() && pattern[i + count] == c) ++count;
            out += fallbackField(symbols, c, count, when);
            i += count;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::optional<QString> formatDateSkeleton(const LocaleCode& locale, QStringView skeleton, const QDateTime& when) {
    // Has to come before the lookup. Otherwise the first date in one of the four built-in locales
    // would go to ICU.
    ensureFallbackFormatting();
    if (const auto registered = registeredDateFormatting(locale.replaced().toString())) {
        const auto pattern = registered->pattern(skeleton);
        // A registered locale stays with its own patterns: the missing skeleton is reported as
        // nothing, and ICU is not asked.
        if (!pattern) return std::nullopt;
        return formatDatePattern(registered->symbols, *pattern, when);
    }
    const icu::SimpleDateFormat* format = icuDateFormat(locale.replaced().toString(), skeleton, when.timeZone().id());
    if (format == nullptr) return std::nullopt;
    icu::UnicodeString written;
    // The time goes in as milliseconds since 1970, the unit of UDate. It holds no zone, which is
    // why the formatter was fetched for the zone of this QDateTime.
    format->format(static_cast<UDate>(when.toMSecsSinceEpoch()), written);
    return icuToText(written);
}

// Counts from Monday = 0 to Sunday = 6, as the fallback rows do. ICU's number is moved by (n + 5)
// % 7: Sunday goes from 1 to 6, Monday from 2 to 0 and Saturday from 7 to 5.
int firstDayOfWeek(const LocaleCode& locale) {
    ensureFallbackFormatting();
    if (const auto registered = registeredDateFormatting(locale.replaced().toString())) {
        return registered->symbols.firstDayOfWeek;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(icu::Locale(locale.replaced().toString().toStdString().c_str()), status));
    // Without a calendar from ICU the week starts on Sunday.
    if (U_FAILURE(status)) return 6;
    // ICU counts from Sunday = 1.
    return (static_cast<int>(calendar->getFirstDayOfWeek(status)) + 5) % 7;
}

}  // namespace ulvox
