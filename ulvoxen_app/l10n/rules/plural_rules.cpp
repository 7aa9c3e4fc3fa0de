/*
 * Asks ICU for the plural keyword of a count, maps it to the enum and picks which of a message's
 * supplied forms the count takes. Rules are looked up by catalogue index, built on first use and
 * then shared. choosePluralForm tries exact forms before the rule, and reachablePluralForms runs
 * that same choice over a fixed list of sample counts, so both follow one order of precedence.
 */
#include "ulvoxen_app/l10n/rules/plural_rules.h"

#include <array>
#include <limits>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include "ulvoxen_app/l10n/rules/catalogue_locales.h"

namespace ulvox::l10n {

namespace {

// Kept in the enum's order: positions are cast to PluralCategory and back, so few must stay at
// index 3 in both.
constexpr std::array<std::string_view, kPluralCategoryCount> kCategoryNames{"zero", "one",  "two",
                                                                            "few",  "many", "other"};

PluralCategory categoryOfKeyword(const icu::UnicodeString& keyword) {
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
        const auto& name = kCategoryNames[i];
        if (keyword == icu::UnicodeString(name.data(), static_cast<int32_t>(name.size()), US_INV)) {
            return static_cast<PluralCategory>(i);
        }
    }
    return PluralCategory::other;
}

// Counts that meet every branch of the CLDR integer rules: each remainder
// modulo 10, 100 and 1000 and the multiples of a million.
template <typename Visit>
void forSampleCounts(Visit&& visit) {
    // Ascending order matters: otherCountIn keeps the first match it meets and relies on that
    // being the smallest.
    for (std::int64_t count = 0; count <= 1100; ++count) visit(count);
    for (std::int64_t count : {1000000LL, 1000001LL, 2000000LL, 1000000000LL}) visit(count);
}

}  // namespace

std::string_view pluralCategoryName(PluralCategory category) {
    return kCategoryNames[static_cast<std::size_t>(category)];
}

std::optional<PluralCategory> parsePluralCategory(std::string_view name) {
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
        if (kCategoryNames[i] == name) return static_cast<PluralCategory>(i);
    }
    return std::nullopt;
}

PluralRule::PluralRule(std::string_view icuLocale) {
    if (icuLocale.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(std::string(icuLocale).c_str());
    m_rules.reset(icu::PluralRules::forLocale(locale, status));
    if (U_FAILURE(status)) m_rules.reset();
}

// Defined here because the header only forward-declares icu::PluralRules, and unique_ptr needs the
// complete type to delete it.
PluralRule::~PluralRule() = default;

const PluralRule& PluralRule::forLocale(std::string_view localeName) {
    static const PluralRule noRule{std::string_view{}};
    const auto index = catalogueLocaleIndex(localeName);
    return index ? forLocaleIndex(*index) : noRule;
}

const PluralRule& PluralRule::forLocaleIndex(std::size_t index) {
    static std::array<std::once_flag, kCatalogueLocaleCount> built;
    static std::array<std::unique_ptr<PluralRule>, kCatalogueLocaleCount> rules;
    // at() throws for an index past the table before the unchecked accesses run; call_once lets
    // concurrent first callers share one build.
    std::call_once(built.at(index),
                   [&] { rules[index] = std::make_unique<PluralRule>(catalogueLocales()[index].pluralLocale); });
    return *rules[index];
}

PluralCategory PluralRule::category(std::int64_t count) const {
    if (!m_rules) return PluralCategory::other;
    if (count >= std::numeric_limits<int32_t>::min() && count <= std::numeric_limits<int32_t>::max()) {
        return categoryOfKeyword(m_rules->select(static_cast<int32_t>(count)));
    }
    // Beyond 32 bits the count goes through double, which is exact for whole numbers up to 2^53.
    return categoryOfKeyword(m_rules->select(static_cast<double>(count)));
}

PluralCategorySet PluralRule::wholeNumberCategories() const {
    PluralCategorySet categories;
    // Sampling leaves out categories that only fractions reach, such as Czech many.
    forSampleCounts([&](std::int64_t count) { categories.insert(category(count)); });
    return categories;
}

std::optional<std::int64_t> PluralRule::otherCountIn(PluralCategory wanted, std::int64_t own) const {
    std::optional<std::int64_t> found;
    forSampleCounts([&](std::int64_t count) {
        if (!found && count != own && category(count) == wanted) found = count;
    });
    return found;
}

PluralCategory choosePluralForm(const PluralRule& rule, std::int64_t count, PluralCategorySet supplied) {
    if (count == 0 && supplied.contains(PluralCategory::zero)) return PluralCategory::zero;
    if (count == 1 && supplied.contains(PluralCategory::one)) return PluralCategory::one;
    if (count == 2 && supplied.contains(PluralCategory::two)) return PluralCategory::two;
    const PluralCategory category = rule.category(count);
    if (supplied.contains(category)) return category;
    // A Hebrew 2 has category two; with only few and other supplied it takes few.
    if (category == PluralCategory::two && supplied.contains(PluralCategory::few)) return PluralCategory::few;
    return PluralCategory::other;
}

PluralCategorySet reachablePluralForms(const PluralRule& rule, PluralCategorySet supplied, std::uint8_t exactCounts) {
    PluralCategorySet reached;
    forSampleCounts([&](std::int64_t count) {
        // Leaves the lambda, not the function. With exactCounts 0b010 the count 1 is skipped;
        // testing count <= 2 first keeps the shift in range.
        if (count <= 2 && (exactCounts & (1u << count)) != 0) return;
        reached.insert(choosePluralForm(rule, count, supplied));
    });
    return reached;
}

}  // namespace ulvox::l10n
