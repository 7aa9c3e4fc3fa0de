// PrivateGroupEngine: everything this device knows about private groups:
// the group records, the outgoing parcel queue and receipts, the counters of
// parcels already seen and the smaller tables beside them, persisted as
// keyed records in a GroupStore. The transport service builds it once with
// its collaborators, starts it, lists its groups and closes it at shutdown.
//
// The engine is a facade: its state and change chain, the restore of stored
// records and the housekeeping are companions of their own. Every mutation
// runs as one change of the single chain (see GroupEngineState).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/private_group_engine_inputs.h"

namespace ulvox {

class PrivateGroupEngine {
public:
    using Check = std::function<bool()>;

    explicit PrivateGroupEngine(PrivateGroupEngineInputs inputs);
    ~PrivateGroupEngine();
    PrivateGroupEngine(const PrivateGroupEngine&) = delete;
    PrivateGroupEngine& operator=(const PrivateGroupEngine&) = delete;

    // Loads and restores every stored record, quarantining what fails, then
    // purges in a change and calls onChanged. May run again at any time; it
    // rebuilds the state from the store. A failure to load installs nothing.
    QCoro::Task<void> start();
    // Completes when every change queued before it has finished; every
    // change after it fails with "Group engine closed".
    QCoro::Task<void> close();
    bool closed() const { return m_state.closed(); }

    // The live records in insertion order.
    std::vector<GroupRecord> groups() const;
    const MeshOrderedMap<std::string, GroupRecord>& committedGroups() const { return m_state.committedGroups(); }
    const std::set<std::string>& quarantinedGroups() const { return m_state.quarantinedGroups; }
    bool hasQuarantinedData() const { return !m_state.quarantinedRecords.empty(); }
    // Why each quarantined group did not restore (the log's detail).
    const std::map<std::string, std::string>& quarantineReasons() const { return m_quarantineReasons; }

    // Erases every group's posts and the queued content in one change; the
    // erasure of all message history awaits it. StateError "Unavailable
    // group history retained" while quarantined data exists.
    QCoro::Task<void> clearHistory();

    // A group packet from a peer (the text after "GROUP:").
    // FIXME: StateError "Private groups unavailable" until receiving is built.
    QCoro::Task<void> receive(PeerProfile sender, Bytes body, Check tunnelAdmission, Check reactionIngressCurrent);

    // One change of the chain, for the operations built on the engine.
    QCoro::Task<void> change(std::function<QCoro::Task<void>()> mutation, Check canAdmit = {});
    GroupEngineState& state() { return m_state; }
    const GroupEngineState& state() const { return m_state; }
    const PrivateGroupEngineInputs& inputs() const { return m_inputs; }

    // The purge of expired and undeliverable work; runs inside a change.
    void purge();

private:
    QCoro::Task<void> load();
    std::int64_t nowMs() const;

    PrivateGroupEngineInputs m_inputs;
    GroupEngineState m_state;
    std::map<std::string, std::string> m_quarantineReasons;
};

}  // namespace ulvox
