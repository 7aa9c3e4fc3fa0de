#include "ulvox_transport/groups/private_group_engine.h"

#include <chrono>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/group_housekeeping.h"
#include "ulvox_transport/groups/group_record_restore.h"
#include "ulvox_transport/groups/group_store.h"

namespace ulvox {

PrivateGroupEngine::PrivateGroupEngine(PrivateGroupEngineInputs inputs)
    : m_inputs(std::move(inputs)), m_state(m_inputs.store, m_inputs.onChanged) {}

PrivateGroupEngine::~PrivateGroupEngine() = default;

std::int64_t PrivateGroupEngine::nowMs() const {
    const auto now = m_inputs.now ? m_inputs.now() : ProtocolTime{};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

QCoro::Task<void> PrivateGroupEngine::load() {
    const GroupRecordList records = co_await m_inputs.store->load();
    const PeerProfile local = m_inputs.localProfile ? m_inputs.localProfile() : PeerProfile{};
    GroupRestoreResult restored = restoreGroupRecords(records, local, m_state.localQueueOrder);
    m_state.tables = std::move(restored.tables);
    m_state.quarantinedGroups = std::move(restored.quarantinedGroups);
    m_state.quarantinedRecords = std::move(restored.quarantinedRecords);
    m_state.localQueueOrder = restored.localQueueOrder;
    m_quarantineReasons = std::move(restored.reasons);
    m_state.markLoaded(records);
}

QCoro::Task<void> PrivateGroupEngine::start() {
    std::function<QCoro::Task<void>()> step = [this]() -> QCoro::Task<void> { co_await load(); };
    co_await m_state.exclusive(std::move(step));
    std::function<QCoro::Task<void>()> purging = [this]() -> QCoro::Task<void> {
        purge();
        co_return;
    };
    co_await m_state.change(std::move(purging));
    if (m_inputs.onChanged) m_inputs.onChanged();
}

QCoro::Task<void> PrivateGroupEngine::close() { co_await m_state.close(); }

std::vector<GroupRecord> PrivateGroupEngine::groups() const {
    std::vector<GroupRecord> out;
    out.reserve(m_state.tables.groups.size());
    for (const auto& item : m_state.tables.groups) out.push_back(item.second);
    return out;
}

void PrivateGroupEngine::purge() {
    GroupHousekeepingInputs inputs;
    inputs.nowMs = nowMs();
    inputs.localMemberId = m_inputs.localProfile ? m_inputs.localProfile().id : std::string();
    inputs.blocked = m_inputs.blocked;
    inputs.protectedRevoked = [this](const std::string& member) {
        return m_inputs.contactAccessRestricted && m_inputs.contactAccessRestricted() &&
               !(m_inputs.isAuthorizedContact && m_inputs.isAuthorizedContact(member));
    };
    purgeGroupWork(m_state, inputs);
}

QCoro::Task<void> PrivateGroupEngine::clearHistory() {
    std::function<QCoro::Task<void>()> clearing = [this]() -> QCoro::Task<void> {
        clearGroupHistory(m_state);
        co_return;
    };
    co_await m_state.change(std::move(clearing));
}

QCoro::Task<void> PrivateGroupEngine::receive(PeerProfile, Bytes, Check, Check) {
    throw StateError("Private groups unavailable");
    co_return;
}

QCoro::Task<void> PrivateGroupEngine::change(std::function<QCoro::Task<void>()> mutation, Check canAdmit) {
    co_await m_state.change(std::move(mutation), std::move(canAdmit));
}

}  // namespace ulvox
