// Plural selection: the catalogue's tables for the locales of the first
// translations (counts chosen where the rules turn), and a sweep showing
// that every other locale's category is ICU's own.
#include "ulvoxen_app/l10n/rules/plural_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox::l10n {
namespace {

using C = PluralCategory;

constexpr PluralCategorySet kAllForms{C::zero, C::one, C::two, C::few, C::many, C::other};
constexpr PluralCategorySet kOneOther{C::one, C::other};

struct SelectionCase {
    const char* locale;
    PluralCategorySet supplied;
    std::vector<std::int64_t> counts;
    PluralCategory expected;
};

std::string describe(const SelectionCase& c, std::int64_t count) {
    return std::string(c.locale) + " count " + std::to_string(count);
}

TEST(PluralSelection, ChoosesTheFormOfTheCatalogueTables) {
    const SelectionCase cases[] = {
        // Arabic with and without a zero form.
        {"ar", kAllForms, {0}, C::zero},
        {"ar", {C::one, C::two, C::few, C::many, C::other}, {0}, C::other},
        {"ar", kAllForms, {1}, C::one},
        {"ar", kAllForms, {2}, C::two},
        {"ar", kAllForms, {3, 10, 103, 110}, C::few},
        {"ar", kAllForms, {11, 99, 111}, C::many},
        {"ar", kAllForms, {100, 101, 102, 200}, C::other},
        {"ar", kOneOther, {3, 11, 0}, C::other},
        // French: 0 and 1 are one; multiples of a million many when supplied.
        {"fr", kOneOther, {0, 1}, C::one},
        {"fr", {C::one, C::many, C::other}, {1000000, 2000000}, C::many},
        {"fr", kOneOther, {1000000, 2}, C::other},
        {"fr", {C::one, C::many, C::other}, {1000001, 999999}, C::other},
        // Spanish: one only for 1; many for millions.
        {"es", {C::one, C::many, C::other}, {1000000}, C::many},
        {"es", kOneOther, {0, 1000000}, C::other},
        {"de", {C::one, C::other}, {1000000, 0}, C::other},
        // Bengali, Persian and Hindi: 0 takes one unless a zero form exists.
        {"bn", kOneOther, {0, 1}, C::one},
        {"fa", kOneOther, {0, 1}, C::one},
        {"hi", kOneOther, {0, 1}, C::one},
        {"hi", {C::zero, C::one, C::other}, {0}, C::zero},
        {"hi", kOneOther, {2, 10}, C::other},
        // Filipino: one unless the last digit is 4, 6 or 9.
        {"fil", kOneOther, {1, 2, 3, 5, 10, 0, 11}, C::one},
        {"fil", kOneOther, {4, 6, 9, 14, 19}, C::other},
        // Cebuano has no rule: only the exact matches select.
        {"ceb", kOneOther, {1}, C::one},
        {"ceb", kOneOther, {2, 3, 5, 0, 21}, C::other},
        {"ceb", {C::one, C::two, C::other}, {2}, C::two},
        // Hebrew: two falls back to few, then to other.
        {"he", {C::one, C::few, C::other}, {2}, C::few},
        {"he", kOneOther, {2, 3}, C::other},
        {"he", {C::one, C::two, C::other}, {2}, C::two},
        {"he", {C::one, C::two, C::few, C::other}, {3, 20}, C::other},
        // Czech: few from 2 to 4; many never for a count.
        {"cs", {C::one, C::few, C::many, C::other}, {2, 3, 4}, C::few},
        {"cs", {C::one, C::few, C::many, C::other}, {0, 5, 1000000}, C::other},
        {"cs", {C::zero, C::one, C::few, C::other}, {0}, C::zero},
        // A locale name without a rule: every count is other.
        {"xx", kOneOther, {0, 2, 1000000}, C::other},
        {"xx", kOneOther, {1}, C::one},
    };
    for (const SelectionCase& c : cases) {
        const PluralRule& rule = PluralRule::forLocale(c.locale);
        for (std::int64_t count : c.counts) {
            EXPECT_EQ(choosePluralForm(rule, count, c.supplied), c.expected) << describe(c, count);
        }
    }
}

TEST(PluralSelection, ArabicFromZeroToOneHundredElevenFollowsItsRule) {
    const PluralRule& rule = PluralRule::forLocale("ar");
    for (std::int64_t count = 0; count <= 111; ++count) {
        const std::int64_t rest = count % 100;
        const PluralCategory expected = count == 0                ? C::zero
                                        : count == 1              ? C::one
                                        : count == 2              ? C::two
                                        : rest >= 3 && rest <= 10 ? C::few
                                        : rest >= 11              ? C::many
                                                                  : C::other;
        EXPECT_EQ(choosePluralForm(rule, count, kAllForms), expected) << count;
        const PluralCategorySet withoutZero{C::one, C::two, C::few, C::many, C::other};
        EXPECT_EQ(choosePluralForm(rule, count, withoutZero), expected == C::zero ? C::other : expected) << count;
    }
}

TEST(PluralSelection, ReachableFormsLeaveOutWhatNoCountSelects) {
    EXPECT_EQ(reachablePluralForms(PluralRule::forLocale("cs"), {C::one, C::few, C::many, C::other}),
              (PluralCategorySet{C::one, C::few, C::other}));
    EXPECT_EQ(reachablePluralForms(PluralRule::forLocale("de"), {C::one, C::few, C::other}),
              (PluralCategorySet{C::one, C::other}));
    // In Hebrew few is reached only through two, so not when two is supplied.
    EXPECT_EQ(reachablePluralForms(PluralRule::forLocale("he"), {C::one, C::few, C::other}),
              (PluralCategorySet{C::one, C::few, C::other}));
    EXPECT_EQ(reachablePluralForms(PluralRule::forLocale("he"), {C::one, C::two, C::few, C::other}),
              (PluralCategorySet{C::one, C::two, C::other}));
    EXPECT_EQ(reachablePluralForms(PluralRule::forLocale("ceb"), kAllForms),
              (PluralCategorySet{C::zero, C::one, C::two, C::other}));
}

PluralCategory icuCategory(const icu::PluralRules& rules, std::int64_t count) {
    std::string keyword;
    rules.select(static_cast<int32_t>(count)).toUTF8String(keyword);
    return parsePluralCategory(keyword).value();
}

// Counts 0 to 1000 one by one, then a stride up to a million.
std::vector<std::int64_t> sweepCounts() {
    std::vector<std::int64_t> counts;
    for (std::int64_t count = 0; count <= 1000; ++count) counts.push_back(count);
    for (std::int64_t count = 1001; count < 1000000; count += 997) counts.push_back(count);
    for (std::int64_t count : {1000000, 999999, 100000, 200000}) counts.push_back(count);
    return counts;
}

TEST(PluralSweep, EveryLocaleButCebuanoHasIcusCategory) {
    const auto counts = sweepCounts();
    for (const CatalogueLocale& locale : catalogueLocales()) {
        if (locale.name == "ceb") continue;
        UErrorCode status = U_ZERO_ERROR;
        const std::unique_ptr<icu::PluralRules> icuRules(
            icu::PluralRules::forLocale(icu::Locale(std::string(locale.name).c_str()), status));
        ASSERT_TRUE(U_SUCCESS(status)) << locale.name;
        const PluralRule& rule = PluralRule::forLocale(locale.name);
        for (std::int64_t count : counts) {
            ASSERT_EQ(rule.category(count), icuCategory(*icuRules, count)) << locale.name << " " << count;
        }
    }
}

TEST(PluralSweep, CebuanoDiffersFromIcuByHavingNoRule) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> icuRules(icu::PluralRules::forLocale(icu::Locale("ceb"), status));
    const PluralRule& rule = PluralRule::forLocale("ceb");
    for (std::int64_t count : sweepCounts()) EXPECT_EQ(rule.category(count), C::other) << count;
    // ICU gives Cebuano the Filipino rule, which the catalogue does not follow.
    EXPECT_EQ(icuCategory(*icuRules, 1), C::one);
    EXPECT_EQ(rule.wholeNumberCategories(), (PluralCategorySet{C::other}));
}

}  // namespace
}  // namespace ulvox::l10n
