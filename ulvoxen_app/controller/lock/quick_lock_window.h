// The lock window over the application's QQuickWindow, in process: an
// identity token per window (a replaced window gets a new one), the
// protection state as asked (Linux cannot keep other programs from
// capturing the window; the lock surface itself is the protection, so
// screenshots are never reported blocked), and paint tickets confirmed only
// after frameSwapped of a frame drawn after the ticket was handed out.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/service/lock/application_lock_window.h"

class QQuickWindow;

namespace ulvox {

class QuickApplicationLockWindow final : public QObject, public ApplicationLockWindow {
    Q_OBJECT
public:
    explicit QuickApplicationLockWindow(QObject* parent = nullptr);
    ~QuickApplicationLockWindow() override;

    // The window the application shows; a new window gets a new identity.
    void setWindow(QQuickWindow* window);
    bool isProtected() const { return m_protected; }

    QCoro::Task<std::optional<QString>> identity() override;
    QCoro::Task<bool> protect(QString window, bool enabled) override;
    QCoro::Task<std::optional<QString>> ticket() override;
    QCoro::Task<bool> painted(QString ticket) override;

    // Completes after the next frame of the window was swapped.
    QCoro::Task<void> nextFrame();

private:
    void frameSwapped();

    QPointer<QQuickWindow> m_window;
    QString m_identity;
    bool m_protected = false;
    // Tickets handed out, and whether a frame was swapped since.
    QHash<QString, bool> m_tickets;
    std::vector<SharedResult<void>> m_frameWaiters;
    QMetaObject::Connection m_swapConnection;
};

}  // namespace ulvox
