#include "ulvoxen_app/screens/kit/enter_presses.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>

namespace ulvox {
namespace {

bool isEnter(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
           (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// A button of Qt Quick Controls, which Space presses.
bool isButton(const QQuickItem* item) {
    return item != nullptr && item->inherits("QQuickAbstractButton") && item->isEnabled() && item->isVisible();
}

}  // namespace

EnterPresses::EnterPresses(QObject* parent) : QObject(parent) {}

EnterPresses::~EnterPresses() {
    if (m_watched) m_watched->removeEventFilter(this);
}

void EnterPresses::setWindow(QQuickWindow* window) {
    if (window == m_window) return;
    if (m_watched) m_watched->removeEventFilter(this);
    m_window = window;
    // Keys no control took go up to the window's content item, the parent
    // of the pages and of the popups' overlay alike.
    m_watched = window != nullptr ? window->contentItem() : nullptr;
    if (m_watched) m_watched->installEventFilter(this);
    Q_EMIT windowChanged();
}

bool EnterPresses::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
        return QObject::eventFilter(watched, event);
    }
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (!isEnter(key) || !m_window) return QObject::eventFilter(watched, event);
    const QPointer<QQuickItem> focused = m_window->activeFocusItem();
    if (!isButton(focused)) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress && !key.isAutoRepeat()) {
        // The button's own Space handling: a checkable button toggles, an
        // exclusive one takes the group's check, then it is clicked.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(focused, &press);
        if (focused) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(focused, &release);
        }
    }
    event->accept();
    return true;
}

}  // namespace ulvox
