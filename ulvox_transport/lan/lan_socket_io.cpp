// Socket waits of the LAN listeners.
#include "ulvox_transport/lan/lan_socket_io.h"

#include <memory>

#include <QPointer>
#include <QTcpSocket>
#include <QCoroTask>

#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {
namespace {

using LanWaitRendezvous = detail::Rendezvous<LanSocketWait>;

// Anything but ConnectedState counts as gone, including a socket that is still connecting or
// already closing.
bool lanSocketGone(const QTcpSocket* socket) {
    return socket == nullptr || socket->state() != QAbstractSocket::ConnectedState;
}

// Settles on disconnection, errors and destruction of the socket.
void settleOnLanSocketEnd(QTcpSocket* socket, const std::shared_ptr<LanWaitRendezvous>& rendezvous) {
    // The handlers hold the rendezvous weakly. A strong reference would let the socket's
    // connections keep it alive after the waiter has gone; this way a late signal finds nothing
    // and does nothing.
    std::weak_ptr<LanWaitRendezvous> weak = rendezvous;
    const auto closed = [weak] {
        if (auto self = weak.lock()) self->setValue(detail::Wake::queued, LanSocketWait::closed);
    };
    // One ending can raise more than one of these: when the remote side closes, Qt reports both an
    // error and the disconnection. Settling drops all three connections.
    auto disconnected = QObject::connect(socket, &QAbstractSocket::disconnected, closed);
    auto failed = QObject::connect(socket, &QAbstractSocket::errorOccurred, closed);
    auto destroyed = QObject::connect(socket, &QObject::destroyed, closed);
    rendezvous->onSettle([disconnected, failed, destroyed] {
        QObject::disconnect(disconnected);
        QObject::disconnect(failed);
        QObject::disconnect(destroyed);
    });
}

}  // namespace

QCoro::Task<LanSocketWait> waitLanReadable(QTcpSocket* socket, TimerFactory& timers,
                                           std::chrono::milliseconds timeout, CancellationToken token,
                                           std::int64_t known) {
    token.throwIfCancelled();
    // Unread bytes are looked at before the state, so what arrived ahead of a disconnection can
    // still be read. With `known` at 300, 300 unread bytes keep waiting and 301 are enough.
    if (socket != nullptr && socket->bytesAvailable() > known) co_return LanSocketWait::ready;
    if (lanSocketGone(socket)) co_return LanSocketWait::closed;
    auto rendezvous = std::make_shared<LanWaitRendezvous>();
    std::weak_ptr<LanWaitRendezvous> weak = rendezvous;
    QPointer<QTcpSocket> guarded(socket);
    // More input can arrive and still not pass `known`, so the count is taken again on each
    // signal. Such input does not restart the timer either: the timeout covers the whole wait.
    auto readable = QObject::connect(socket, &QIODevice::readyRead, [weak, guarded, known] {
        auto self = weak.lock();
        if (self && guarded && guarded->bytesAvailable() > known) {
            self->setValue(detail::Wake::queued, LanSocketWait::ready);
        }
    });
    auto timer = timers.createSingleShot(timeout);
    auto fired = QObject::connect(timer.get(), &Timer::fired, [weak] {
        if (auto self = weak.lock()) self->setValue(detail::Wake::queued, LanSocketWait::timedOut);
    });
    QPointer<Timer> guardedTimer(timer.get());
    rendezvous->onSettle([readable, fired, guardedTimer] {
        QObject::disconnect(readable);
        QObject::disconnect(fired);
        if (guardedTimer) guardedTimer->stop();
    });
    settleOnLanSocketEnd(socket, rendezvous);
    rendezvous->cancelWith(token);
    // Started last, once each way of settling is attached. There is no suspension between the
    // checks at the top and this point, so the event loop cannot deliver a signal unseen in
    // between.
    timer->start();
    const auto outcome = co_await LanWaitRendezvous::awaitable(std::move(rendezvous));
    co_return outcome;
}

QCoro::Task<LanSocketWait> waitLanWritable(QTcpSocket* socket, std::int64_t highWater, CancellationToken token) {
    token.throwIfCancelled();
    // The state comes first here, the reverse of waitLanReadable(): an empty write buffer on a
    // closed connection must not pass for ready. It also keeps a null socket from the call below.
    if (lanSocketGone(socket)) co_return LanSocketWait::closed;
    if (socket->bytesToWrite() <= highWater) co_return LanSocketWait::ready;
    auto rendezvous = std::make_shared<LanWaitRendezvous>();
    std::weak_ptr<LanWaitRendezvous> weak = rendezvous;
    QPointer<QTcpSocket> guarded(socket);
    // Each write to the network may free only part of the buffer, so the wait goes on until the
    // rest is at or under `highWater`. No timer is attached, so timedOut is never the outcome.
    auto written = QObject::connect(socket, &QIODevice::bytesWritten, [weak, guarded, highWater] {
        auto self = weak.lock();
        if (self && guarded && guarded->bytesToWrite() <= highWater) {
            self->setValue(detail::Wake::queued, LanSocketWait::ready);
        }
    });
    rendezvous->onSettle([written] { QObject::disconnect(written); });
    settleOnLanSocketEnd(socket, rendezvous);
    rendezvous->cancelWith(token);
    const auto outcome = co_await LanWaitRendezvous::awaitable(std::move(rendezvous));
    co_return outcome;
}

}  // namespace ulvox
