// Feeds arbitrary UTF-16 to the reading of guide search words and the match
// expression made of them, which is bound as the one parameter of an FTS5
// MATCH. Every word is non-empty, appears once, and holds no character FTS5
// reads as syntax (quotes, parentheses, operators, column filters, white
// space); the expression is exactly the words quoted and joined by " AND ".
//
// Input: the bytes are UTF-16 code units, little-endian.
#include <cstddef>
#include <cstdint>

#include <QSet>
#include <QString>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/guide/survival_guide_query.h"

namespace {

using ulvox::fuzz::require;

bool isSyntax(QChar unit) {
    static const QString kSyntax = QStringLiteral("\"'()*:^+-{},.;!? \t\r\n\u00a0\u3000");
    return kSyntax.contains(unit);
}

void readQuery(const QString& query) {
    const QStringList words = ulvox::SurvivalGuideQuery::words(query);
    QSet<QString> seen;
    QString expected;
    for (const auto& word : words) {
        require(!word.isEmpty());
        require(!seen.contains(word));
        seen.insert(word);
        for (const QChar unit : word) require(!isSyntax(unit));
        require(query.contains(word));
        if (!expected.isEmpty()) expected += QStringLiteral(" AND ");
        expected += QLatin1Char('"') + word + QLatin1Char('"');
    }
    require(ulvox::SurvivalGuideQuery::matchExpression(words) == expected);
    // Reading the words of the words gives them back.
    require(ulvox::SurvivalGuideQuery::words(words.join(QLatin1Char(' '))) == words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QString query;
    query.reserve(static_cast<qsizetype>(size / 2));
    for (std::size_t i = 0; i + 1 < size; i += 2)
        query.append(QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8)));
    readQuery(query);
    return 0;
}
