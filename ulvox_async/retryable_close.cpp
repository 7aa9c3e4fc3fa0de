/*
 * Awaits the steps of one close and settles its shared result either way.
 */
#include "ulvox_async/retryable_close.h"

namespace ulvox::detail {

QCoro::Task<void> runRetryableClose(std::weak_ptr<RetryableCloseState> state, SharedResult<void> result,
                                    QCoro::Task<void> steps) {
    std::exception_ptr failure;
    try {
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Marked before fail(), so whoever learns of the failure already finds a retry allowed.
        if (const auto locked = state.lock()) locked->failed = true;
        result.fail(failure);
    } else {
        result.complete();
    }
}

}  // namespace ulvox::detail
