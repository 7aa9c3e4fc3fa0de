// Waiting for work of a live video whose outcome does not matter to the
// waiter (a start or a send a close lets finish), and for the next turn of
// the event loop; both end when the owner goes.
#pragma once

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {

inline QCoro::Task<void> liveVideoSettled(SharedResult<void> work, CancellationToken token) {
    try {
        co_await work.wait(token);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
}

// Resumes on a later turn of the loop, after what is already queued there.
inline QCoro::Task<void> liveVideoNextTurn(QObject* context, CancellationToken token) {
    SharedResult<void> turn;
    QMetaObject::invokeMethod(context, [turn] { turn.complete(); }, Qt::QueuedConnection);
    co_await turn.wait(token);
}

}  // namespace ulvox
