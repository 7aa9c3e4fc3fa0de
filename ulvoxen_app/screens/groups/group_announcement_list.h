// The conversation's message list as gathering announcements need it: its
// scroll position counted in pixels from the newest end (the list grows
// from the bottom), one-viewport jumps towards older messages, centring a
// built text, the end of a frame, and whether a word of an announcement's
// text is painted, uncovered, inside the list. QuickAnnouncementList is the
// one over the page's ListView; tests put their own in its place.
#pragma once

#include <functional>

#include <QCoroFwd>
#include <QPointer>

class QQuickItem;

namespace ulvox {

struct ScreenRect;

class GroupAnnouncementList {
public:
    virtual ~GroupAnnouncementList() = default;

    // The list is shown and laid out, so it can be scrolled.
    virtual bool hasPosition() const = 0;
    // From 0 (the newest end) up to maxOffset (the oldest end).
    virtual double offset() const = 0;
    virtual double maxOffset() const = 0;
    virtual double viewportHeight() const = 0;
    virtual void jumpTo(double offset) = 0;
    // Scrolls the built text to the middle of the viewport, as far as the
    // list's ends allow.
    virtual void centre(QQuickItem* text) = 0;
    // Completes once the list has laid out what the last jump asked for.
    virtual QCoro::Task<void> endOfFrame() = 0;
    // A word of the text shows a visible, uncovered piece inside the list.
    virtual bool painted(QQuickItem* text) const = 0;
};

// Whether the rectangle, in window coordinates, shows uncovered (the ui's
// occlusions, content visible).
using UncoveredTest = std::function<bool(const ScreenRect&)>;

// Whether a word (a run of non-white-space characters) of the text item (a
// TextEdit, its document laid out at its present width) has a box that,
// intersected with the list's rectangle in window coordinates, the test
// accepts. False for a text or list that is not in a window, not visible
// or not laid out.
bool groupTextPaintedInList(QQuickItem* text, QQuickItem* list, const UncoveredTest& uncovered);

class QuickAnnouncementList final : public GroupAnnouncementList {
public:
    QuickAnnouncementList(QQuickItem* listView, UncoveredTest uncovered);

    bool hasPosition() const override;
    double offset() const override;
    double maxOffset() const override;
    double viewportHeight() const override;
    void jumpTo(double offset) override;
    void centre(QQuickItem* text) override;
    QCoro::Task<void> endOfFrame() override;
    bool painted(QQuickItem* text) const override;

private:
    // contentY at the newest and at the oldest end.
    double newestY() const;
    double oldestY() const;

    QPointer<QQuickItem> m_list;
    UncoveredTest m_uncovered;
};

}  // namespace ulvox
