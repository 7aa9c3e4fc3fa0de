/*
 * Scrolls a ListView by its distance in pixels from the newest end, and tells whether a word of a
 * text item is drawn uncovered inside it. Positions are worked out afresh from the view's live
 * properties, with newestY and oldestY as the two ends that the scrolling methods move between.
 * After a scroll, endOfFrame forces the layout so that delegates have their places before painted
 * is asked. That test turns the text into word boxes, clips them to the list in scene coordinates
 * and stops at the first piece the given test accepts.
 */
#include "ulvoxen_app/screens/groups/group_announcement_list.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {
namespace {

double number(const QQuickItem* item, const char* name) { return item->property(name).toDouble(); }

// Delegates made by the last layout still wait for their own layouts'
// polish: run them, outermost first, so the text stands where it is drawn.
void polishUpTo(QQuickItem* text, QQuickItem* list) {
    // The chain ends with the list itself, or with the topmost parent when the list is not an
    // ancestor of the text.
    std::vector<QQuickItem*> chain;
    for (QQuickItem* at = text; at != nullptr; at = at->parentItem()) {
        chain.push_back(at);
        if (at == list) break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->ensurePolished();
}

bool laidOut(const QQuickItem* item) {
    return item->window() != nullptr && item->isVisible() && item->width() > 0 && item->height() > 0;
}

// The text's boxes for the characters [from, to) of its document, one per
// line they cover, in the text item's coordinates.
std::vector<QRectF> wordBoxes(QQuickItem* text, QTextDocument& document, int from, int to) {
    std::vector<QRectF> boxes;
    // findBlock gives the paragraph that contains `from`, so the walk skips earlier paragraphs and
    // ends at the first one starting at or after `to`.
    for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (layout == nullptr) continue;
        const int base = block.position();
        const QPointF origin = layout->position();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int start = base + line.textStart();
            const int end = start + line.textLength();
            // Keeps the part of the range on this line: a word [8, 15) over lines [0, 10) and [10,
            // 20) gives [8, 10) and [10, 15), so a wrapped word gets two boxes.
            const int a = std::max(from, start);
            const int b = std::min(to, end);
            if (a >= b) continue;
            // Where the item draws the document: its padding and alignment,
            // read from the cursor rectangle of the line's first character.
            QRectF cursor;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, cursor), Q_ARG(int, start));
            // The same character's place in the item minus its place in the document: a cursor at
            // (12, 28) for a document point (0, 20) gives a shift of (12, 8), which then moves the
            // whole box.
            const QPointF shift =
                cursor.topLeft() - QPointF(origin.x() + line.cursorToX(start - base), origin.y() + line.y());
            const double x1 = line.cursorToX(a - base);
            const double x2 = line.cursorToX(b - base);
            // In right-to-left text the end of a range lies left of its start, hence the smaller x
            // as the left edge and the absolute difference as the width.
            boxes.emplace_back(QPointF(origin.x() + std::min(x1, x2), origin.y() + line.y()) + shift,
                               QSizeF(std::abs(x2 - x1), line.height()));
        }
    }
    return boxes;
}

// Takes a QPointer by value because the list may be destroyed while this waits; it is therefore
// tested again after the event loop has run.
QCoro::Task<void> layOut(QPointer<QQuickItem> list) {
    if (list) QMetaObject::invokeMethod(list, "forceLayout");
    co_await yieldToEventLoop();
    if (list) QMetaObject::invokeMethod(list, "forceLayout");
}

}  // namespace

bool groupTextPaintedInList(QQuickItem* text, QQuickItem* list, const UncoveredTest& uncovered) {
    if (text == nullptr || list == nullptr || !uncovered) return false;
    if (text->window() == nullptr || text->window() != list->window()) return false;
    // Must come before the size checks, since polishing may be what gives the items their present
    // size.
    polishUpTo(text, list);
    if (!laidOut(text) || !laidOut(list)) return false;
    auto* holder = text->property("textDocument").value<QQuickTextDocument*>();
    QTextDocument* document = holder != nullptr ? holder->textDocument() : nullptr;
    if (document == nullptr) return false;
    const QRectF viewport = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    // Nothing of the text inside the list: no word can be.
    if (!text->mapRectToScene(QRectF(0, 0, text->width(), text->height())).intersects(viewport)) return false;
    static const QRegularExpression kWord(QStringLiteral("\\S+"));
    const QString plain = document->toPlainText();
    for (auto words = kWord.globalMatch(plain); words.hasNext();) {
        const QRegularExpressionMatch word = words.next();
        const int from = static_cast<int>(word.capturedStart());
        const int to = static_cast<int>(word.capturedEnd());
        for (const QRectF& box : wordBoxes(text, *document, from, to)) {
            const QRectF seen = text->mapRectToScene(box).intersected(viewport);
            if (seen.isEmpty()) continue;
            if (uncovered(ScreenRect{seen.left(), seen.top(), seen.right(), seen.bottom()})) return true;
        }
    }
    return false;
}

QuickAnnouncementList::QuickAnnouncementList(QQuickItem* listView, UncoveredTest uncovered)
    : m_list(listView), m_uncovered(std::move(uncovered)) {}

bool QuickAnnouncementList::hasPosition() const {
    return m_list && m_list->window() != nullptr && m_list->isVisible() && m_list->height() > 0;
}

double QuickAnnouncementList::newestY() const {
    // The contentY that puts the content's end at the viewport's bottom: originY -500,
    // contentHeight 2000, bottomMargin 10 and height 600 give 910. Does not test m_list, so
    // callers do that first.
    return number(m_list, "originY") + number(m_list, "contentHeight") + number(m_list, "bottomMargin") -
           m_list->height();
}

double QuickAnnouncementList::oldestY() const { return number(m_list, "originY") - number(m_list, "topMargin"); }

double QuickAnnouncementList::offset() const {
    if (!m_list) return 0;
    // The floor of 0 covers a view pulled past its newest end.
    return std::max(0.0, newestY() - number(m_list, "contentY"));
}

double QuickAnnouncementList::maxOffset() const {
    if (!m_list) return 0;
    return std::max(0.0, newestY() - oldestY());
}

double QuickAnnouncementList::viewportHeight() const { return m_list ? m_list->height() : 0; }

void QuickAnnouncementList::jumpTo(double offset) {
    if (!m_list) return;
    // With newestY at 910, an offset of 300 sets contentY to 610; offsets beyond either end stop
    // at that end.
    const double y = newestY() - std::clamp(offset, 0.0, maxOffset());
    m_list->setProperty("contentY", y);
}

void QuickAnnouncementList::centre(QQuickItem* text) {
    if (!m_list || text == nullptr) return;
    auto* content = m_list->property("contentItem").value<QQuickItem*>();
    if (content == nullptr) return;
    // contentY is measured in the content item's coordinates, so the text's middle is mapped
    // there: a middle at 400 in a viewport 600 high asks for contentY 100.
    const QPointF middle = text->mapToItem(content, QPointF(text->width() / 2, text->height() / 2));
    const double oldest = oldestY();
    // Content shorter than the viewport puts newestY below oldestY, and std::clamp requires its
    // lower bound not to exceed the upper one.
    const double newest = std::max(oldest, newestY());
    m_list->setProperty("contentY", std::clamp(middle.y() - m_list->height() / 2, oldest, newest));
}

QCoro::Task<void> QuickAnnouncementList::endOfFrame() { return layOut(m_list); }

bool QuickAnnouncementList::painted(QQuickItem* text) const {
    return m_list && groupTextPaintedInList(text, m_list, m_uncovered);
}

}  // namespace ulvox
