// Operation chain bookkeeping: closing and the end of each operation.
#include "ulvox_async/operation_chain.h"

namespace ulvox {

OperationChain::OperationChain(CancellationToken token)
    : m_state(std::make_shared<detail::OperationChainState>()) {
    m_state->token = std::move(token);
}

void OperationChain::close(std::string message) {
    if (!m_state->closedMessage) m_state->closedMessage = std::move(message);
}

void OperationChain::operationEnded(const std::shared_ptr<detail::OperationChainState>& state,
                                    const SharedResult<void>& done) {
    --state->pending;
    if (state->pending == 0 && state->onIdle) {
        // The callback may drop the last handle on this chain; the state
        // lives on through `state` until this returns.
        auto onIdle = state->onIdle;
        onIdle();
    }
    done.complete();
}

}  // namespace ulvox
