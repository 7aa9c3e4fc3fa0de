// The life cycle from Qt: the application state and the main window's
// visibility mapped to the states the screens and the lock use. Active is
// resumed; inactive (another window has the focus, or a system dialog is on
// top) is inactive; a minimised or hidden window, or Qt's hidden state, is
// hidden; Qt's suspended state is paused; no window, or a closed one, is
// detached.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

AppLifecycleState mapQtLifecycle(Qt::ApplicationState application, QWindow::Visibility visibility, bool windowExists);

class QtLifecycleMapper : public QObject {
    Q_OBJECT
public:
    explicit QtLifecycleMapper(AppLifecycleBinding& binding, QObject* parent = nullptr);

    void setWindow(QWindow* window);
    // Maps the present states into the binding.
    void refresh();

private:
    AppLifecycleBinding& m_binding;
    QPointer<QWindow> m_window;
};

}  // namespace ulvox
