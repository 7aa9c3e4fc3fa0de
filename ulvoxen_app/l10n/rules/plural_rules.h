// Plural categories of whole-number counts and the choice of a message's
// plural form. ICU's CLDR rules decide the category of a count in the
// catalogue's locale; the catalogue's own tables override ICU where they
// differ (Cebuano has no rule: every count is other). Pure C++: the
// generator uses it to refuse forms that no count could ever select.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class PluralRules;
U_NAMESPACE_END

namespace ulvox::l10n {

enum class PluralCategory : std::uint8_t { zero, one, two, few, many, other };

inline constexpr std::size_t kPluralCategoryCount = 6;

std::string_view pluralCategoryName(PluralCategory category);
std::optional<PluralCategory> parsePluralCategory(std::string_view name);

// A small set of plural categories (the forms a message supplies).
class PluralCategorySet {
public:
    constexpr PluralCategorySet() = default;
    constexpr PluralCategorySet(std::initializer_list<PluralCategory> categories) {
        for (PluralCategory category : categories) insert(category);
    }
    constexpr void insert(PluralCategory category) {
        m_bits = static_cast<std::uint8_t>(m_bits | (1u << static_cast<unsigned>(category)));
    }
    constexpr bool contains(PluralCategory category) const {
        return (m_bits & (1u << static_cast<unsigned>(category))) != 0;
    }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr bool operator==(const PluralCategorySet&) const = default;

private:
    std::uint8_t m_bits = 0;
};

// The plural rule of one locale name. Rules are built once per process and
// shared; a rule object is immutable and safe to use from any thread.
class PluralRule {
public:
    // The rule of a catalogue locale name; a name without a rule (Cebuano,
    // or a name the catalogue does not know) answers other for every count.
    static const PluralRule& forLocale(std::string_view localeName);
    // The rule of the locale at this index of catalogueLocales().
    static const PluralRule& forLocaleIndex(std::size_t index);

    // The CLDR category of the count under this rule.
    PluralCategory category(std::int64_t count) const;

    // The categories this rule yields for some whole number of 0 and more.
    PluralCategorySet wholeNumberCategories() const;

    // The smallest whole number other than `own` that this rule puts into
    // `category` (French puts 0 into one beside 1), or nothing when the
    // category holds no other count.
    std::optional<std::int64_t> otherCountIn(PluralCategory category, std::int64_t own) const;

    explicit PluralRule(std::string_view icuLocale);
    ~PluralRule();
    PluralRule(const PluralRule&) = delete;
    PluralRule& operator=(const PluralRule&) = delete;

private:
    std::unique_ptr<icu::PluralRules> m_rules;  // null: no rule, every count is other
};

// Which of the supplied forms a count takes: an exact 0, 1 or 2 takes the
// zero, one or two form when supplied; otherwise the count's category
// decides, two falling back to few, and every missing form to other.
// `supplied` always holds other.
PluralCategory choosePluralForm(const PluralRule& rule, std::int64_t count, PluralCategorySet supplied);

// The supplied category forms that at least one whole-number count
// selects, where the counts of `exactCounts` (bit n: the count n, 0 to 2)
// take exact forms of their own before any category.
PluralCategorySet reachablePluralForms(const PluralRule& rule, PluralCategorySet supplied,
                                       std::uint8_t exactCounts = 0);

}  // namespace ulvox::l10n
