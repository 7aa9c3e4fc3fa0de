/*
 * Answers two questions of the read pass: which lines of a stored row count for reading, and
 * whether a laid-out line has a character box that shows. Neither function keeps state of the
 * caller's; geometry and occlusion arrive through callbacks, asked character by character until
 * one box passes.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_reading.h"

#include <algorithm>

#include <QRegularExpression>

namespace ulvox {

namespace {

ScreenRect intersected(const ScreenRect& a, const ScreenRect& b) {
    // Rectangles that do not meet give a right below the left or a bottom above the top, so the
    // result has to be tested with isEmpty before use.
    return ScreenRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                      std::min(a.bottom, b.bottom)};
}

}  // namespace

bool bitchatWordsPainted(const QString& text, const std::function<QRectF(int)>& caret,
                         const std::function<ScreenRect(const QRectF&)>& toScreen, const ScreenRect& frame,
                         const std::function<bool(const ScreenRect&)>& uncovered) {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    for (auto match = word.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        // Each character's box on its visual line: a word that wraps has
        // boxes on two lines.
        for (int at = static_cast<int>(found.capturedStart()); at < found.capturedEnd(); ++at) {
            const QRectF here = caret(at);
            const QRectF next = caret(at + 1);
            // qFuzzyCompare is relative and tolerates next to nothing around 0, where a first
            // line's top can lie; adding 1 to both sides avoids that.
            const bool sameLine = qFuzzyCompare(here.top() + 1, next.top() + 1);
            // The next caret closes the box. After a wrap, or when both carets coincide, half the
            // caret height stands in: left 10 and height 20 give a right edge of 20. The next
            // caret may also lie to the left, hence the min and max below.
            const double right = sameLine && next.left() != here.left() ? next.left() : here.left() + here.height() / 2;
            const QRectF box(QPointF(std::min(here.left(), right), here.top()),
                             QPointF(std::max(here.left(), right), here.bottom()));
            const ScreenRect shown = intersected(toScreen(box), frame);
            if (shown.isEmpty()) continue;
            if (uncovered(shown)) return true;
        }
    }
    return false;
}

QStringList bitchatReadLineKeys(const SqlRow& row) {
    QStringList keys;
    const bool own = row.get("outgoing").optionalInteger() == 1;
    if (own || row.get("message_type").optionalInteger().value_or(0) != 0) return keys;
    const std::int64_t sequence = row.get("sequence").optionalInteger().value_or(0);
    const QString body = QString::fromStdString(row.get("body").optionalText().value_or(""));
    const QStringList lines = body.split(QLatin1Char('\n'));
    // The index counts blank lines too, so "a", blank, "b" under sequence 7 gives private-text-7-0
    // and private-text-7-2.
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (!lines[index].trimmed().isEmpty()) keys.append(QStringLiteral("private-text-%1-%2").arg(sequence).arg(index));
    }
    return keys;
}

}  // namespace ulvox
