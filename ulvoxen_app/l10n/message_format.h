// The compiled form of catalogue texts and the one routine that builds a
// message from it. The generator turns every locale file into constant
// tables of these types; a message is a sequence of pieces (literal text,
// an inserted argument, or a plural choice whose forms are pieces again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <QString>
#include <QStringView>

#include "ulvoxen_app/l10n/rules/plural_rules.h"

namespace ulvox::l10n {

enum class PieceKind : std::uint8_t {
    literal,        // fixed text
    text,           // a text argument, inserted unchanged
    plainNumber,    // a whole-number argument in ASCII digits
    decimalNumber,  // a whole-number argument in the locale's decimal pattern
    plural,         // the form that a whole-number argument selects
};

struct PluralBlock;

struct MessagePiece {
    PieceKind kind = PieceKind::literal;
    std::uint8_t argument = 0;  // the argument inserted or selecting
    std::u16string_view literal;
    const PluralBlock* plural = nullptr;
};

using MessagePieces = std::span<const MessagePiece>;

inline constexpr std::int8_t kNoExactCount = -1;

// A form of a plural choice: the form of a category, or an exact form
// ("=1") that serves its one count alone, before any category.
struct PluralFormPieces {
    PluralCategory category = PluralCategory::other;
    std::int8_t exactCount = kNoExactCount;  // 0, 1 or 2 for an exact form
    MessagePieces pieces;
};

struct PluralBlock {
    PluralCategorySet supplied;    // the category forms; always holds other
    std::uint8_t exactCounts = 0;  // bit n: an exact form for the count n
    std::span<const PluralFormPieces> forms;
};

// One key of one locale: the text of a plain key or the pieces of a message,
// or a key the locale leaves to its parent.
struct CatalogueEntry {
    std::u16string_view text;
    MessagePieces message;
    bool inherited = false;
};

// Every key of one locale, in the order of the English file. A variant
// inherits the keys it does not override from its parent, and a partial
// locale (or its variant) the keys its file lacks from English, so each
// locale's table stands in its own generated source.
struct LocaleTable {
    std::u16string_view localeName;
    std::size_t localeIndex = 0;  // into catalogueLocales()
    std::span<const CatalogueEntry> entries;
    const LocaleTable* parent = nullptr;  // where inherited keys are found

    // The entry that answers the key, found along the parents.
    const CatalogueEntry& entry(std::size_t key) const {
        const LocaleTable* table = this;
        while (table->entries[key].inherited) table = table->parent;
        return table->entries[key];
    }
};

// An argument as the generated methods hand it over.
struct MessageArgument {
    QStringView text;
    std::int64_t number = 0;
};

inline MessageArgument textArgument(const QString& text) { return {text, 0}; }
inline MessageArgument numberArgument(std::int64_t number) { return {{}, number}; }

inline QString staticText(std::u16string_view text) {
    return QString::fromRawData(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

// Builds the message for the table's locale: its digits, grouping and
// plural rule, also when the message was inherited from a parent locale.
QString formatMessage(const LocaleTable& table, MessagePieces pieces, std::initializer_list<MessageArgument> arguments);

}  // namespace ulvox::l10n
