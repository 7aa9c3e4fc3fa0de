// The text catalogue: a plain getter, a name message, a plural message with
// a decimal count in Arabic, French and Bengali side by side with one raw
// ICU number format call of the same count, the locale lookup, and a
// four-form Polish and an exact-form Russian message against ICU's plural
// selection plus one integer format, their ratio measured in one run.
#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include "bench/bound_ratio.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/tests/sample_localizations.h"

namespace {

using namespace ulvox;

constexpr qint64 kCount = 1234567;

void BM_PlainGetter(benchmark::State& state) {
    const auto en = lookupAppLocalizations(LocaleCode::parse(u"en"));
    for (auto _ : state) benchmark::DoNotOptimize(en.startupOpening());
}
BENCHMARK(BM_PlainGetter);

void BM_NameMessage(benchmark::State& state) {
    const auto en = lookupAppLocalizations(LocaleCode::parse(u"en"));
    const QString name = QString::fromUtf16(u"\u2068Kiwi\u2069");
    for (auto _ : state) benchmark::DoNotOptimize(en.verifyPersonHint(name));
}
BENCHMARK(BM_NameMessage);

const char16_t* const kLocales[] = {u"ar", u"fr", u"bn"};

void BM_PluralDecimalMessage(benchmark::State& state) {
    const auto catalogue = sample::lookupAppLocalizations(LocaleCode::parse(QStringView(kLocales[state.range(0)])));
    state.SetLabel(catalogue.localeName().toStdString());
    qint64 count = kCount;
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalogue.messageCount(count));
        count ^= 1;  // the two neighbouring counts share their plural form
    }
}
BENCHMARK(BM_PluralDecimalMessage)->DenseRange(0, 2);

// The bound: ICU's own formatter writing the same count once, already built.
void BM_RawIcuNumberFormat(benchmark::State& state) {
    const char* locales[] = {"ar", "fr", "bn"};
    const auto formatter = icu::number::NumberFormatter::withLocale(icu::Locale(locales[state.range(0)]));
    state.SetLabel(locales[state.range(0)]);
    qint64 count = kCount;
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        benchmark::DoNotOptimize(formatter.formatInt(count, status).toString(status));
        count ^= 1;
    }
}
BENCHMARK(BM_RawIcuNumberFormat)->DenseRange(0, 2);

// Counts that reach every Polish and Russian form: one, few, many, the
// exact 1 and a count in the millions.
constexpr qint64 kPluralCounts[] = {1, 2, 5, 12, 21, 22, 1234567, 0};

// Ours: the catalogue choosing the form and writing the count. The bound:
// ICU's PluralRules::select on the count and one integer format of it, both
// built before the loop.
template <typename Message>
void pluralAgainstIcu(benchmark::State& state, const char* locale, Message&& message) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(locale), status));
    const auto formatter = icu::number::NumberFormatter::withLocale(icu::Locale(locale));
    std::size_t ours = 0;
    std::size_t bound = 0;
    bench::runAgainstBound(
        state,
        [&] {
            benchmark::DoNotOptimize(message(kPluralCounts[ours++ % std::size(kPluralCounts)]));
        },
        [&] {
            const qint64 count = kPluralCounts[bound++ % std::size(kPluralCounts)];
            UErrorCode error = U_ZERO_ERROR;
            benchmark::DoNotOptimize(rules->select(static_cast<int32_t>(count)));
            benchmark::DoNotOptimize(formatter.formatInt(count, error).toString(error));
        },
        16);
    state.SetLabel(locale);
}

void BM_PolishFourFormsAgainstIcu(benchmark::State& state) {
    const auto polish = sample::AppLocalizations::forLocaleName(u"pl");
    pluralAgainstIcu(state, "pl", [&](qint64 count) { return polish.messageCount(count); });
}
BENCHMARK(BM_PolishFourFormsAgainstIcu);

void BM_RussianExactFormAgainstIcu(benchmark::State& state) {
    const auto russian = sample::AppLocalizations::forLocaleName(u"ru");
    pluralAgainstIcu(state, "ru", [&](qint64 count) { return russian.remaining(count); });
}
BENCHMARK(BM_RussianExactFormAgainstIcu);

void BM_Lookup(benchmark::State& state) {
    const LocaleCode locale = LocaleCode::parse(u"en_GB");
    for (auto _ : state) benchmark::DoNotOptimize(lookupAppLocalizations(locale));
}
BENCHMARK(BM_Lookup);

// The longest class chain: a Chinese variant behind every other test.
void BM_LookupVariant(benchmark::State& state) {
    const LocaleCode locale = LocaleCode::parse(u"zh_Hant_TW");
    for (auto _ : state) benchmark::DoNotOptimize(sample::lookupAppLocalizations(locale));
}
BENCHMARK(BM_LookupVariant);

void BM_LookupFromQLocale(benchmark::State& state) {
    const QLocale locale(QLocale::Portuguese, QLocale::Brazil);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample::lookupAppLocalizations(LocaleCode::fromQLocale(locale)));
    }
}
BENCHMARK(BM_LookupFromQLocale);

}  // namespace
