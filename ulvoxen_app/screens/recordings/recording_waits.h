// The one wait the recording screens' steps share: a running result
// awaited for its end only, its failure already stored by its owner.
#pragma once

#include <QCoroTask>

#include "ulvox_async/shared_result.h"

namespace ulvox {

template <typename T>
QCoro::Task<void> settleRecordingWork(SharedResult<T> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

}  // namespace ulvox
