// The words of a guide search and the FTS5 match expression made of them.
// A word is a maximal run of Unicode letters, numbers and combining marks,
// so it never holds a quote, an operator or a column filter; each becomes a
// quoted literal term, and the expression is bound as a parameter.
#pragma once

#include <QString>
#include <QStringList>

namespace ulvox {

class SurvivalGuideQuery {
public:
    // The distinct words of the query, in order of first appearance.
    static QStringList words(const QString& query);
    // Each word in double quotes, joined with " AND ": every word must occur.
    static QString matchExpression(const QStringList& words);
};

}  // namespace ulvox
