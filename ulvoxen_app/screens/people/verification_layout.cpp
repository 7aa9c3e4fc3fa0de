/*
 * Holds the arithmetic that fits the verification code and its two answer buttons into a given
 * space. The code is split into lines by a caller's width function, and the buttons are stacked or
 * paired by a caller's height function. The resulting answers' height then goes, with the minimum
 * viewport, into the scrolling decision.
 */
#include "ulvoxen_app/screens/people/verification_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QFontMetricsF>
#include <QRectF>

namespace ulvox {

QString verificationSpokenLabel(const QString& code) {
    QStringList characters;
    for (const QChar character : code) characters.push_back(QString(character));
    return characters.join(QLatin1Char(' '));
}

QString verificationDisplayText(const QString& code) {
    if (code.size() != 6) return code;
    return code.left(3) + QLatin1Char(' ') + code.mid(3);
}

QStringList verificationCodeLines(const QString& code, double width,
                                  const std::function<double(const QString&)>& lineWidth) {
    const QString display = verificationDisplayText(code);
    if (lineWidth(display) <= width) return {display};
    QStringList lines;
    QString line;
    // Regrouping starts from the raw code, without the display space. If "123456" does not fit but
    // three characters do, the lines are "123" and "456"; if two fit, "12", "34" and "56". The
    // isEmpty test lets a too wide character start a line instead of pushing an empty one.
    for (const QChar character : code) {
        const QString longer = line + character;
        if (!line.isEmpty() && (line.size() >= 3 || lineWidth(longer) > width)) {
            lines.push_back(line);
            line = QString(character);
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) lines.push_back(line);
    return lines;
}

VerificationActionsMeasure measureVerificationActions(const QStringList& labels, double width,
                                                      std::optional<double> maxHeight,
                                                      const std::function<double(const QString&, double)>& buttonHeight) {
    double stacked = 8;
    double sideBySide = 0;
    for (const QString& label : labels) {
        stacked += buttonHeight(label, width);
        sideBySide = std::max(sideBySide, buttonHeight(label, (width - 8) / 2));
    }
    const bool bounded = maxHeight && !std::isnan(*maxHeight);
    // Two buttons of 56 stack to 8 + 56 + 56 = 120, so they pair up below a height of 240. Labels
    // that wrap so far at half width that pairing is no shorter stay stacked.
    if (bounded && *maxHeight < 2 * stacked && sideBySide < stacked) return {sideBySide, true};
    return {stacked, false};
}

double verificationButtonHeight(const QFont& font, const QString& label, double width) {
    // Keeps the wrapping width positive for buttons narrower than 33.
    const double lineWidth = std::max(1.0, width - 32);
    const QRectF bounds = QFontMetricsF(font).boundingRect(
        QRectF(0, 0, lineWidth, std::numeric_limits<double>::max() / 4), Qt::TextWordWrap, label);
    // Text 20 high gives 44 and is raised to 56; text 40 high gives 64.
    return std::max(56.0, bounds.height() + 24);
}

QFont verificationCodeFont(double textScale) {
    QFont font;
    // A scale of 1.5 gives 67.5, rounded to 68. The scale must leave at least one pixel, as QFont
    // rejects a size of zero or less. The letter spacing below does not grow with the scale.
    font.setPixelSize(static_cast<int>(std::lround(45 * textScale)));
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    return font;
}

double verificationMinimumViewport(const QFont& codeFont) {
    // A laid-out line of "8": the font's line height.
    return QFontMetricsF(codeFont).height() + 16;
}

bool verificationPageScrolls(std::optional<double> height, double answers, double minimumViewport) {
    if (!height || std::isnan(*height) || std::isinf(*height)) return false;
    // With answers of 120 and a minimum viewport of 70 the limit is 222: a height of 221 scrolls
    // and 222 does not.
    return *height < answers + 32 + minimumViewport;
}

}  // namespace ulvox
