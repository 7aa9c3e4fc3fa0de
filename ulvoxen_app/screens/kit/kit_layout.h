// KitLayout: the measured layout rules the kit's views share, decided in C++
// so that they are tested without a window: whether a window gets the
// navigation rail or the bottom bar, the bar's height at a text scale, and
// whether a list row must stack because one word of its texts no longer fits
// its text column (no word is ever broken inside, no control squeezed), and
// the size a heading shrinks to so that its widest word fits its width.
#pragma once

#include <QFont>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>



namespace ulvox {

struct ReflowInputs {
    QString title;
    QString subtitle;
    QFont titleFont;
    QFont subtitleFont;
    bool hasLeading = false;
    // What the trailing part takes: 0 none, 40 an icon, 84 a switch or any
    // other control, a text button's label width plus 48.
    qreal trailingWidth = 0;
    qreal width = 0;
    qreal endPadding = 16;
};

// What the full-page frame decides at a layout: whether the title goes into
// the body (as a heading) and the top bar's height.
struct PageFrameLayout {
    bool titleInBody = false;
    qreal barHeight = 56;
    bool operator==(const PageFrameLayout&) const = default;
};

struct PageFrameInputs {
    QString title;
    QFont titleFont;
    qreal width = 0;
    // The height less the display's vertical insets.
    qreal height = 0;
    bool hasBack = false;
    bool titleInBody = false;
    // The social screens' frame: a title block taller than the bar also goes
    // into the body while the screen is wider than high.
    bool social = false;
};

namespace kit {

inline constexpr qreal kRailMinimumWidth = 600;
inline constexpr qreal kTrailingIcon = 40;
inline constexpr qreal kTrailingControl = 84;
inline constexpr qreal kTextButtonExtra = 48;
inline constexpr qreal kLeadingWidth = 56;
inline constexpr qreal kStartPadding = 16;

bool usesRail(qreal windowWidth);
// 80 at scale 1, 20 more at every doubling (100 at 2, 120 at 4), never below 80.
qreal barHeight(qreal textScale);
// True when a word of the title or subtitle, laid out alone on one line,
// is strictly wider than the text column the row leaves it.
bool needsReflow(const ReflowInputs& inputs);
// The title, laid out at the width less the back button's 56 and 32, goes
// into the body when asked, when it needs more than one line, or when the
// bar would leave the body less than 32; the bar is 56 high, or the title's
// block height when a one-line title in very large text needs more. The
// social frame also moves a title block above 56 into the body on a screen
// wider than high.
PageFrameLayout pageFrameLayout(const PageFrameInputs& inputs);

// A heading that wraps between words only: its text and pixel size.
struct WordFit {
    QString text;
    int pixelSize = 0;
    bool operator==(const WordFit&) const = default;
};
// The largest pixel size from `pixelSize` down to `minimumPixelSize` at
// which the widest word of the text, alone on a line, fits the width; a word
// still wider at the minimum is elided at its end. A width not laid out yet
// (0 or less) leaves the text and size as they are.
WordFit fitWords(const QString& text, QFont font, int pixelSize, int minimumPixelSize, qreal width);

}  // namespace kit

class KitLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(qreal railMinimumWidth READ railMinimumWidth CONSTANT)
    Q_PROPERTY(qreal trailingIcon READ trailingIcon CONSTANT)
    Q_PROPERTY(qreal trailingControl READ trailingControl CONSTANT)
public:
    using QObject::QObject;

    qreal railMinimumWidth() const { return kit::kRailMinimumWidth; }
    qreal trailingIcon() const { return kit::kTrailingIcon; }
    qreal trailingControl() const { return kit::kTrailingControl; }

    Q_INVOKABLE bool usesRail(qreal windowWidth) const { return kit::usesRail(windowWidth); }
    Q_INVOKABLE qreal barHeight(qreal textScale) const { return kit::barHeight(textScale); }
    // A text button's trailing width: its label laid out in the font, plus 48.
    Q_INVOKABLE qreal textButtonWidth(const QString& label, const QFont& font) const;
    // {titleInBody, barHeight} of the full-page frame.
    Q_INVOKABLE QVariantMap pageFrame(const QString& title, const QFont& titleFont, qreal width, qreal height,
                                      bool hasBack, bool titleInBody) const;
    // The same for the social screens' frame.
    Q_INVOKABLE QVariantMap socialFrame(const QString& title, const QFont& titleFont, qreal width, qreal height,
                                        bool hasBack) const;
    // The body size published by the nearest full-page frame above the
    // item; undefined outside one.
    Q_INVOKABLE QVariant viewportOf(QQuickItem* item) const;
    // {text, pixelSize} of a heading that wraps between words only.
    Q_INVOKABLE QVariantMap fitWords(const QString& text, const QFont& font, int pixelSize, int minimumPixelSize,
                                     qreal width) const;
    Q_INVOKABLE bool needsReflow(const QString& title, const QFont& titleFont, const QString& subtitle,
                                 const QFont& subtitleFont, bool hasLeading, qreal trailingWidth, qreal width,
                                 qreal endPadding = 16) const;
};

}  // namespace ulvox
