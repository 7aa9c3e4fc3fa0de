// The text catalogue: a plain getter, a name message, a plural message with
// a decimal count in Arabic, French and Bengali side by side with one raw
// ICU number format call of the same count, and the locale lookup.
#include <benchmark/benchmark.h>

#include <memory>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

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
