// The measured layout of the verification page, decided without a window:
// the code as it is drawn (three digits, a space and three when that fits,
// else lines of at most three characters, down to one a line) and as a
// screen reader reads it (one digit at a time), whether the two answers go
// side by side or stack, and whether the whole page scrolls because the
// height cannot hold the answers and one code line. The measures are
// functions, so the rules are tested with exact figures; the page's
// controller passes the theme's fonts.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QFont>
#include <QString>
#include <QStringList>

namespace ulvox {

// The code's characters joined by single spaces.
QString verificationSpokenLabel(const QString& code);

// A six-character code as its first three characters, a space and the rest;
// any other code unchanged.
QString verificationDisplayText(const QString& code);

// The lines drawn for the code at a width: the display text on one line
// when it fits, else lines of at most three characters that each fit (a
// character that does not fit alone still makes a line).
QStringList verificationCodeLines(const QString& code, double width,
                                  const std::function<double(const QString&)>& lineWidth);

struct VerificationActionsMeasure {
    double height = 0;
    bool sideBySide = false;
    bool operator==(const VerificationActionsMeasure&) const = default;
};

// `buttonHeight(label, width)`: one button's height for the label at that
// button width. Stacked height S = 8 + both at the full width; side-by-side
// D = the taller at (width - 8) / 2; side by side when maxHeight < 2 S and
// D < S (a comparison with an undefined number is false).
VerificationActionsMeasure measureVerificationActions(const QStringList& labels, double width,
                                                      std::optional<double> maxHeight,
                                                      const std::function<double(const QString&, double)>& buttonHeight);

// The height of a button for the label laid out in `font` at a button
// width: the wrapped text at width - 32 (at least 1) plus 24, at least 56.
double verificationButtonHeight(const QFont& font, const QString& label, double width);

// The code's font: the medium display style at a text scale, weight 600,
// letter spacing 4.
QFont verificationCodeFont(double textScale);

// One code line's height plus 16.
double verificationMinimumViewport(const QFont& codeFont);

// The whole page scrolls unless the height holds the answers, 32 and the
// minimum viewport; an undefined height never scrolls.
bool verificationPageScrolls(std::optional<double> height, double answers, double minimumViewport);

}  // namespace ulvox
