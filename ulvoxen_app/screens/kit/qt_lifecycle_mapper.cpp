/*
 * Folds the application state and the window's visibility into one state and hands it to the
 * binding. Each change signal leads to refresh, which reads both sources afresh instead of using
 * the signal's arguments.
 */
#include "ulvoxen_app/screens/kit/qt_lifecycle_mapper.h"

#include <QGuiApplication>

namespace ulvox {

AppLifecycleState mapQtLifecycle(Qt::ApplicationState application, QWindow::Visibility visibility, bool windowExists) {
    if (!windowExists) return AppLifecycleState::detached;
    // Visibility is tested before the application state, so a minimised window is hidden even
    // while the application is active.
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) return AppLifecycleState::hidden;
    switch (application) {
        case Qt::ApplicationActive: return AppLifecycleState::resumed;
        case Qt::ApplicationInactive: return AppLifecycleState::inactive;
        case Qt::ApplicationHidden: return AppLifecycleState::hidden;
        case Qt::ApplicationSuspended: return AppLifecycleState::paused;
    }
    return AppLifecycleState::detached;
}

QtLifecycleMapper::QtLifecycleMapper(AppLifecycleBinding& binding, QObject* parent)
    : QObject(parent), m_binding(binding) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &QtLifecycleMapper::refresh);
}

void QtLifecycleMapper::setWindow(QWindow* window) {
    if (m_window) disconnect(m_window, nullptr, this, nullptr);
    m_window = window;
    if (window != nullptr) {
        connect(window, &QWindow::visibilityChanged, this, &QtLifecycleMapper::refresh);
        // Queued, so refresh runs from the event loop after the window's destruction; m_window is
        // null by then unless another was set, and the state becomes detached.
        connect(window, &QObject::destroyed, this, &QtLifecycleMapper::refresh, Qt::QueuedConnection);
    }
    refresh();
}

void QtLifecycleMapper::refresh() {
    const bool exists = !m_window.isNull();
    m_binding.setState(mapQtLifecycle(QGuiApplication::applicationState(),
                                      exists ? m_window->visibility() : QWindow::Hidden, exists));
}

}  // namespace ulvox
