// Waiting for work of a live video whose outcome does not matter to the
// waiter (a start or a send a close lets finish), unless the owner goes.
#pragma once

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

}  // namespace ulvox
