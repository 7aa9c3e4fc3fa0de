/*
 * Prepares a typed search for FTS5 in two steps: the query is scanned once into distinct words,
 * and those words are then quoted and joined. The second step escapes nothing, so it relies on the
 * first having left no double quote inside a word.
 */
#include "ulvoxen_app/guide/survival_guide_query.h"

#include <QChar>

namespace ulvox {

namespace {

bool isWordCharacter(char32_t codePoint) {
    switch (QChar::category(codePoint)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

}  // namespace

QStringList SurvivalGuideQuery::words(const QString& query) {
    QStringList words;
    QString current;
    const auto flush = [&] {
        // Duplicates are compared by exact spelling: "Eau eau Eau" keeps "Eau" and "eau".
        // Separators in a row find `current` empty and add nothing.
        if (!current.isEmpty() && !words.contains(current)) words.push_back(current);
        current.clear();
    };
    const auto units = query.size();
    for (qsizetype i = 0; i < units; ++i) {
        const QChar unit = query.at(i);
        // A lone surrogate is no character: it separates words.
        char32_t codePoint = unit.unicode();
        qsizetype width = 1;
        if (unit.isHighSurrogate() && i + 1 < units && query.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, query.at(i + 1));
            width = 2;
        } else if (unit.isSurrogate()) {
            // U+FFFD is in a symbol category, so the test below takes it as a separator.
            codePoint = 0xFFFD;
        }
        if (isWordCharacter(codePoint)) {
            current.append(query.mid(i, width));
        } else {
            flush();
        }
        i += width - 1;
    }
    // A query ending inside a word has no separator after it, so its last word is stored here.
    flush();
    return words;
}

QString SurvivalGuideQuery::matchExpression(const QStringList& words) {
    QStringList terms;
    terms.reserve(words.size());
    // For example, water and burn give "water" AND "burn". The quotes make a word such as OR a
    // plain term.
    for (const auto& word : words) terms.push_back(QLatin1Char('"') + word + QLatin1Char('"'));
    return terms.join(QStringLiteral(" AND "));
}

}  // namespace ulvox
