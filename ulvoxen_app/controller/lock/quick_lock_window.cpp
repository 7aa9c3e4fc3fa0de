/*
 * Hands out random tokens for the shown window and its paint tickets, and answers whether a frame
 * followed a ticket. ticket() files a token as false and asks for a frame; frameSwapped() turns
 * every filed ticket true and then completes the waiters from nextFrame(), on which painted()
 * waits. setWindow() drops the tickets together with the old identity.
 */
#include "ulvoxen_app/controller/lock/quick_lock_window.h"

#include <QCoroTask>
#include <QQuickWindow>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

namespace {

// 18 random bytes become exactly 24 URL-safe Base64 characters (18 / 3 * 4), so no padding arises.
QString lockWindowToken() {
    const Bytes bytes = crypto::randomBytes(18);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

QuickApplicationLockWindow::QuickApplicationLockWindow(QObject* parent) : QObject(parent) {}

QuickApplicationLockWindow::~QuickApplicationLockWindow() {
    for (auto& waiter : m_frameWaiters) waiter.complete();
}

void QuickApplicationLockWindow::setWindow(QQuickWindow* window) {
    if (window == m_window) return;
    disconnect(m_swapConnection);
    m_window = window;
    m_identity = window != nullptr ? lockWindowToken() : QString();
    m_tickets.clear();
    if (window != nullptr) {
        // Qt can emit frameSwapped on the render thread; the queued connection moves the call to
        // this object's thread, where the tickets and waiters are used.
        m_swapConnection = connect(window, &QQuickWindow::frameSwapped, this,
                                   &QuickApplicationLockWindow::frameSwapped, Qt::QueuedConnection);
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
    const QString ticket = lockWindowToken();
    m_tickets.insert(ticket, false);
    m_window->update();
    co_return ticket;
}

QCoro::Task<bool> QuickApplicationLockWindow::painted(QString ticket) {
    if (!m_tickets.contains(ticket)) co_return false;
    if (!m_tickets.value(ticket)) {
        auto frame = nextFrame();
        co_await std::move(frame);
    }
    // take() removes the ticket, so it confirms once; a ticket cleared by setWindow() during the
    // wait yields false.
    co_return m_tickets.take(ticket);
}

QCoro::Task<void> QuickApplicationLockWindow::nextFrame() {
    if (m_window.isNull()) co_return;
    SharedResult<void> waiter;
    m_frameWaiters.push_back(waiter);
    m_window->update();
    co_await waiter;
}

void QuickApplicationLockWindow::frameSwapped() {
    for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) it.value() = true;
    // The list is emptied before the waiters complete, so a wait begun by a resumed caller belongs
    // to the next frame.
    for (auto& waiter : std::exchange(m_frameWaiters, {})) waiter.complete();
}

}  // namespace ulvox
