/*
 * Walks the prepared plans twice, once for the database work inside the caller's transaction and
 * once for the completions; an empty function in a plan is skipped.
 */
#include "ulvoxen_app/safety/arrival_history_transaction.h"

#include "ulvox_protocol/errors.h"

namespace ulvox {

void ArrivalHistoryTransaction::apply(SqlTransaction& transaction) const {
    for (const auto& plan : m_plans) {
        if (plan.apply) plan.apply(transaction);
    }
}

void ArrivalHistoryTransaction::didCommit() {
    if (m_committed) return;
    // Set before the loop, so a completion that throws or calls back in cannot start the list
    // again.
    m_committed = true;
    for (const auto& plan : m_plans) {
        if (plan.complete) plan.complete();
    }
}

void ArrivalHistoryTransaction::requireCommitted() const {
    if (!m_committed) throw StateError(kNotCommitted);
}

}  // namespace ulvox
