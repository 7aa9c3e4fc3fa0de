// RetryableClose: the close of an object whose close may fail and be tried
// again (the Bitchat peripheral host, client, peripheral and advertisement,
// and the Bitchat runtime pieces). Every caller gets the same close;
// once it has failed, a retry starts a new one, which the object may tell the
// native side is a retry of an earlier close.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"

namespace ulvox {

namespace detail {

struct RetryableCloseState {
    std::optional<SharedResult<void>> closing;
    bool failed = false;
};

QCoro::Task<void> runRetryableClose(std::weak_ptr<RetryableCloseState> state, SharedResult<void> result,
                                    QCoro::Task<void> steps);

}  // namespace detail

class RetryableClose {
public:
    // The close as it stands, unless this is a retry and the last close
    // failed: then `start` (bool retryOfEarlier) -> QCoro::Task<void> is
    // called for a new one. `start` is kept until its task ends, so a
    // capturing lambda coroutine is safe: its frame reads the captures from
    // the lambda, which would otherwise go when run() returns.
    template <typename Start>
    SharedResult<void> run(bool retry, Start start) {
        auto& state = *m_state;
        if (state.closing && !(retry && state.failed)) return *state.closing;
        const bool retryOfEarlier = retry && state.closing.has_value();
        state.failed = false;
        SharedResult<void> closing;
        state.closing = closing;
        auto kept = std::make_shared<Start>(std::move(start));
        auto steps = (*kept)(retryOfEarlier);
        detail::runRetryableClose(m_state, closing, keepWhile(std::move(kept), std::move(steps)));
        return closing;
    }

    bool started() const { return m_state->closing.has_value(); }
    bool failed() const { return m_state->failed; }
    bool succeeded() const {
        return m_state->closing && m_state->closing->isFinished() && !m_state->closing->isFailed();
    }

private:
    // Holds `kept` until `steps` ended.
    template <typename Kept>
    static QCoro::Task<void> keepWhile(Kept kept, QCoro::Task<void> steps) {
        co_await steps;
        kept.reset();
    }

    std::shared_ptr<detail::RetryableCloseState> m_state = std::make_shared<detail::RetryableCloseState>();
};

}  // namespace ulvox
