/*
 * Turns font metrics and sizes into layout decisions. The functions in the kit namespace work on
 * plain values and keep no state between calls; KitLayout's methods pack QML's arguments into
 * their input structs and their results into maps. Reflow and fitting split texts at the same
 * white space, so both measure the same words.
 */
#include "ulvoxen_app/screens/kit/kit_layout.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QQuickItem>
#include <QSizeF>
#include <QRegularExpression>

namespace ulvox {

namespace kit {

bool usesRail(qreal windowWidth) { return windowWidth >= kRailMinimumWidth; }

qreal barHeight(qreal textScale) {
    // The negated test also sends NaN to 80, and keeps log2 away from 0 and negative scales. A
    // scale of 1.5 gives about 91.7.
    if (!(textScale > 1)) return 80;
    return 80 + 20 * std::log2(textScale);
}

namespace {

// Without the Unicode option, \s leaves a no-break space alone, so words joined by one are
// measured as a single word.
const QRegularExpression& whiteSpace() {
    static const QRegularExpression pattern(QStringLiteral("\\s+"));
    return pattern;
}

qreal widestWord(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    qreal widest = 0;
    for (const QString& word : text.split(whiteSpace(), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    return widest;
}

bool anyWordWider(const QString& text, const QFont& font, qreal available) {
    const QFontMetricsF metrics(font);
    const QStringList words = text.split(whiteSpace());
    // An empty text is one empty piece, which a negative width still refuses.
    return std::any_of(words.begin(), words.end(),
                       [&](const QString& word) { return metrics.horizontalAdvance(word) > available; });
}

}  // namespace

bool needsReflow(const ReflowInputs& inputs) {
    // A row 360 wide with a leading part, a switch and 16 at the end leaves 360 - 16 - 16 - 56 -
    // 84 = 188: a word of 188 still fits, one of 189 reflows.
    const qreal available = inputs.width - kStartPadding - inputs.endPadding -
                            (inputs.hasLeading ? kLeadingWidth : 0) - inputs.trailingWidth;
    if (anyWordWider(inputs.title, inputs.titleFont, available)) return true;
    return !inputs.subtitle.isEmpty() && anyWordWider(inputs.subtitle, inputs.subtitleFont, available);
}

PageFrameLayout pageFrameLayout(const PageFrameInputs& inputs) {
    const qreal leading = inputs.hasBack ? 56 : 0;
    const qreal titleWidth = std::max<qreal>(1, inputs.width - leading - 32);
    const QFontMetricsF metrics(inputs.titleFont);
    const QRectF laidOut = metrics.boundingRect(QRectF(0, 0, titleWidth, 1e6), Qt::TextWordWrap, inputs.title);
    const bool oneLine = metrics.horizontalAdvance(inputs.title) <= titleWidth;
    const qreal block = (oneLine ? metrics.height() : laidOut.height()) + 16;
    PageFrameLayout layout;
    // A one-line title with a line height of 44 makes a block of 60. It needs a height of 48 + 60
    // + 32 = 140 to stay in the bar, which is then 60 high; at 139 the title moves and the bar is
    // 56.
    layout.titleInBody = inputs.titleInBody || !oneLine || 48 + block + 32 > inputs.height ||
                         (inputs.social && block > 56 && inputs.width > inputs.height);
    layout.barHeight = layout.titleInBody || block < 56 ? 56 : block;
    return layout;
}

WordFit fitWords(const QString& text, QFont font, int pixelSize, int minimumPixelSize, qreal width) {
    // Keeps a minimum above the asked size from enlarging the text: 16 with a minimum of 20 stays
    // 16.
    const int minimum = std::min(minimumPixelSize, pixelSize);
    if (!(width > 0) || pixelSize <= 0) return {text, pixelSize};
    font.setPixelSize(pixelSize);
    const qreal widest = widestWord(text, font);
    // A blank text measures 0 and returns here, so the division below never has a zero divisor.
    if (widest <= width) return {text, pixelSize};
    // Glyph advances are nearly proportional to the size; hinting can round
    // a size up, so the guess is checked and stepped down.
    int size = std::max(minimum, static_cast<int>(std::floor(pixelSize * width / widest)));
    // Asked for 32 with a widest word of 200 in a width of 150, the guess is 24. Each round
    // measures and takes one pixel off, and the minimum ends the loop even when a word is still
    // too wide.
    for (;;) {
        font.setPixelSize(size);
        if (size <= minimum || widestWord(text, font) <= width) break;
        --size;
    }
    const QFontMetricsF metrics(font);
    // Spaces and line breaks stay as they were: only an overlong word changes.
    QString fitted;
    qsizetype from = 0;
    auto words = whiteSpace().globalMatch(text);
    // Words are elided only once the minimum is reached, since the loop otherwise ended on a size
    // at which they all fit. A text starting with a space gives an empty first word, which adds
    // nothing.
    const auto keepWord = [&](qsizetype end) {
        const QString word = text.mid(from, end - from);
        fitted += metrics.horizontalAdvance(word) > width ? metrics.elidedText(word, Qt::ElideRight, width) : word;
    };
    while (words.hasNext()) {
        const auto gap = words.next();
        keepWord(gap.capturedStart());
        fitted += gap.captured();
        from = gap.capturedEnd();
    }
    keepWord(text.size());
    return {fitted, size};
}

}  // namespace kit

QVariantMap KitLayout::pageFrame(const QString& title, const QFont& titleFont, qreal width, qreal height,
                                 bool hasBack, bool titleInBody) const {
    const PageFrameLayout layout = kit::pageFrameLayout({title, titleFont, width, height, hasBack, titleInBody});
    return {{QStringLiteral("titleInBody"), layout.titleInBody}, {QStringLiteral("barHeight"), layout.barHeight}};
}

QVariantMap KitLayout::socialFrame(const QString& title, const QFont& titleFont, qreal width, qreal height,
                                   bool hasBack) const {
    const PageFrameLayout layout = kit::pageFrameLayout({title, titleFont, width, height, hasBack, false, true});
    return {{QStringLiteral("titleInBody"), layout.titleInBody}, {QStringLiteral("barHeight"), layout.barHeight}};
}

QVariant KitLayout::viewportOf(QQuickItem* item) const {
    // The search starts at the item itself. A missing property reads as an invalid variant, which
    // sends the search one parent up.
    for (QQuickItem* at = item; at != nullptr; at = at->parentItem()) {
        const QVariant size = at->property("pageViewport");
        if (size.isValid()) return size;
    }
    return {};
}

qreal KitLayout::textButtonWidth(const QString& label, const QFont& font) const {
    return QFontMetricsF(font).horizontalAdvance(label) + kit::kTextButtonExtra;
}

QVariantMap KitLayout::fitWords(const QString& text, const QFont& font, int pixelSize, int minimumPixelSize,
                                qreal width) const {
    const kit::WordFit fit = kit::fitWords(text, font, pixelSize, minimumPixelSize, width);
    return {{QStringLiteral("text"), fit.text}, {QStringLiteral("pixelSize"), fit.pixelSize}};
}

bool KitLayout::needsReflow(const QString& title, const QFont& titleFont, const QString& subtitle,
                            const QFont& subtitleFont, bool hasLeading, qreal trailingWidth, qreal width,
                            qreal endPadding) const {
    // The struct is filled by position, and its two texts come before its two fonts, unlike this
    // method's parameters.
    return kit::needsReflow({title, subtitle, titleFont, subtitleFont, hasLeading, trailingWidth, width, endPadding});
}

}  // namespace ulvox
