// ArrivalHistoryTransaction: the arrival side of one erasure of message
// history. The arrival runtime prepares one plan per piece of arrival state
// the erased messages own; the deletion applies every plan inside its own
// database transaction, so the arrival state goes exactly when the messages
// go, and tells the transaction once that transaction committed, which runs
// each plan's completion. An erasure whose deletion failed is never told,
// and the runtime fails its caller (requireCommitted()).
#pragma once

#include <functional>
#include <vector>

#include "ulvoxen_app/storage/ports/history_erasure_ports.h"

namespace ulvox {

struct ArrivalErasurePlan {
    // Runs on the storage worker inside the deletion's transaction: it may
    // use the transaction and what it holds, nothing of the event loop. Its
    // captures may be released on either thread.
    std::function<void(SqlTransaction&)> apply;
    // Runs on the event loop once the deletion committed.
    std::function<void()> complete;
};

class ArrivalHistoryTransaction : public HistoryErasureParticipant {
public:
    static constexpr const char* kNotCommitted = "History erasure did not commit";

    explicit ArrivalHistoryTransaction(std::vector<ArrivalErasurePlan> plans) : m_plans(std::move(plans)) {}
    ArrivalHistoryTransaction(const ArrivalHistoryTransaction&) = delete;
    ArrivalHistoryTransaction& operator=(const ArrivalHistoryTransaction&) = delete;

    // Applies each plan, in order, inside the transaction. Called on the
    // storage worker; the plans never change after construction.
    void apply(SqlTransaction& transaction) const override;
    // Marks the erasure committed and runs each plan's completion, in order;
    // only the first call does anything.
    void didCommit() override;
    bool committed() const { return m_committed; }
    // StateError kNotCommitted unless didCommit() was called.
    void requireCommitted() const;

private:
    const std::vector<ArrivalErasurePlan> m_plans;
    bool m_committed = false;
};

}  // namespace ulvox
