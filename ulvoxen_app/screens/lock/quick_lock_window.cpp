#include "ulvoxen_app/screens/lock/quick_lock_window.h"

#include <QCoroTask>
#include <QQuickWindow>
#include <QThread>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

namespace {

QString lockWindowToken() {
    const Bytes bytes = crypto::randomBytes(18);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

QuickApplicationLockWindow::QuickApplicationLockWindow(QObject* parent) : QObject(parent) {}

QuickApplicationLockWindow::~QuickApplicationLockWindow() {
    disconnect(m_syncConnection);
    disconnect(m_swapConnection);
    disconnect(m_destroyedConnection);
    for (auto& waiter : std::exchange(m_frameWaiters, {})) waiter.complete();
}

void QuickApplicationLockWindow::setWindow(QQuickWindow* window) {
    if (window == m_window) return;
    disconnect(m_syncConnection);
    disconnect(m_swapConnection);
    disconnect(m_destroyedConnection);
    m_window = window;
    m_identity = window != nullptr ? lockWindowToken() : QString();
    m_tickets.clear();
    // The old window's frames will not come: its waiters end now.
    for (auto& waiter : std::exchange(m_frameWaiters, {})) waiter.complete();
    if (window != nullptr) {
        // Direct: both come from the render thread, the synchronization
        // while the GUI thread waits for it.
        m_syncConnection = connect(window, &QQuickWindow::beforeSynchronizing, this,
                                   &QuickApplicationLockWindow::sceneSynchronizing, Qt::DirectConnection);
        m_swapConnection = connect(window, &QQuickWindow::frameSwapped, this, &QuickApplicationLockWindow::sceneSwapped,
                                   Qt::DirectConnection);
        // A window that goes without being replaced swaps no more frames:
        // its waiters end then too, or a ticket report waiting for one
        // (which holds this bridge) would wait for ever.
        m_destroyedConnection = connect(window, &QObject::destroyed, this, [this] {
            for (auto& waiter : std::exchange(m_frameWaiters, {})) waiter.complete();
        });
    }
}

QCoro::Task<std::optional<QString>> QuickApplicationLockWindow::identity() {
    if (m_window.isNull()) co_return std::nullopt;
    co_return std::optional<QString>(QString(m_identity));
}

QCoro::Task<bool> QuickApplicationLockWindow::protect(QString window, bool enabled) {
    if (m_window.isNull() || window != m_identity) co_return false;
    m_protected = enabled;
    co_return true;
}

QCoro::Task<std::optional<QString>> QuickApplicationLockWindow::ticket() {
    if (m_window.isNull()) co_return std::nullopt;
    if (m_tickets.size() >= kMaxPendingTickets) {
        auto oldest = m_tickets.begin();
        for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
            if (it->order < oldest->order) oldest = it;
        }
        m_tickets.erase(oldest);
    }
    const QString ticket = lockWindowToken();
    m_tickets.insert(ticket, Ticket{m_synchronizations.load(), ++m_ticketOrder, false});
    m_window->update();
    co_return ticket;
}

QCoro::Task<bool> QuickApplicationLockWindow::painted(QString ticket) {
    if (!m_tickets.contains(ticket)) co_return false;
    // The frame in flight at the hand-out may swap first; the one after it
    // was synchronized later.
    for (int frame = 0; frame < 3; ++frame) {
        const auto found = m_tickets.constFind(ticket);
        if (found == m_tickets.constEnd() || found->confirmed || m_window.isNull()) break;
        auto next = nextFrame();
        co_await std::move(next);
    }
    const auto found = m_tickets.find(ticket);
    if (found == m_tickets.end()) co_return false;
    const bool confirmed = found->confirmed;
    m_tickets.erase(found);
    co_return confirmed;
}

QCoro::Task<void> QuickApplicationLockWindow::nextFrame() {
    if (m_window.isNull()) co_return;
    SharedResult<void> waiter;
    m_frameWaiters.push_back(waiter);
    m_window->update();
    co_await waiter;
}

void QuickApplicationLockWindow::sceneSynchronizing() { m_synchronizations.fetch_add(1); }

void QuickApplicationLockWindow::sceneSwapped() {
    // The render thread synchronizes, renders and swaps in turn, so the
    // frame swapped now is the one of the latest synchronization.
    const quint64 frame = m_synchronizations.load();
    if (thread() == QThread::currentThread()) {
        frameSwapped(frame);
        return;
    }
    QMetaObject::invokeMethod(this, [this, frame] { frameSwapped(frame); }, Qt::QueuedConnection);
}

void QuickApplicationLockWindow::frameSwapped(quint64 frame) {
    for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
        if (frame > it->handedOutAfter) it->confirmed = true;
    }
    for (auto& waiter : std::exchange(m_frameWaiters, {})) waiter.complete();
}

}  // namespace ulvox
