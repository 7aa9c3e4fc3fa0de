// The lock window over the application's QQuickWindow, in process: an
// identity token per window (a replaced window gets a new one), the
// protection state as asked (Linux cannot keep other programs from
// capturing the window; the lock surface itself is the protection, so
// screenshots are never reported blocked), and paint tickets confirmed only
// after frameSwapped of a frame drawn after the ticket was handed out.
//
// "Drawn after" means synchronized after: with the threaded render loop a
// frame whose scene was taken before the ticket may still be on its way to
// the screen when the ticket is handed out, and its swap shows the old
// state. Each ticket therefore remembers the count of scene
// synchronizations at its hand-out and is confirmed only by the swap of a
// later one.
#pragma once

#include <atomic>

#include <QHash>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/lock/application_lock_window.h"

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

    // At most this many tickets wait for their report; handing out one more
    // forgets the oldest.
    static constexpr int kMaxPendingTickets = 16;

private:
    // On the render thread (or the GUI thread with the basic loop).
    void sceneSynchronizing();
    void sceneSwapped();
    // On the GUI thread: the swap of the frame of synchronization `frame`.
    void frameSwapped(quint64 frame);

    struct Ticket {
        quint64 handedOutAfter = 0;
        quint64 order = 0;
        bool confirmed = false;
    };

    QPointer<QQuickWindow> m_window;
    QString m_identity;
    bool m_protected = false;
    QHash<QString, Ticket> m_tickets;
    quint64 m_ticketOrder = 0;
    // Scene synchronizations counted on the render thread while the GUI
    // thread is blocked; read on the GUI thread.
    std::atomic<quint64> m_synchronizations{0};
    QMetaObject::Connection m_syncConnection;
    std::vector<SharedResult<void>> m_frameWaiters;
    QMetaObject::Connection m_swapConnection;
    QMetaObject::Connection m_destroyedConnection;
};

}  // namespace ulvox
