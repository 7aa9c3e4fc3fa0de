/*
 * Reports a name change on the target when a new, non-empty text arrives while the target is
 * shown; the same text set again is not announced.
 */
#include "ulvoxen_app/screens/kit/live_region.h"

#include <QAccessible>
#include <QQuickItem>

namespace ulvox {

LiveRegion::LiveRegion(QObject* parent) : QObject(parent) {}

QQuickItem* LiveRegion::target() const { return m_target.data(); }

void LiveRegion::setTarget(QQuickItem* target) {
    if (m_target == target) return;
    m_target = target;
    Q_EMIT targetChanged();
}

void LiveRegion::setText(const QString& text) {
    if (m_text == text) return;
    m_text = text;
    if (!m_text.isEmpty() && m_target != nullptr && m_target->isVisible()) {
        ++m_announcements;
        if (QAccessible::isActive()) {
            QAccessibleEvent event(m_target.data(), QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        }
    }
    // Emitted after the count went up, because announcements shares this signal and its bindings
    // read it now.
    Q_EMIT textChanged();
}

}  // namespace ulvox
