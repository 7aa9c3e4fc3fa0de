/*
 * Keeps group records in an ordered map, hands out copies on load and applies each commit as
 * deletes followed by upserts, so a key in both survives.
 */
#include "ulvox_transport/groups/volatile_group_store.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox {

QCoro::Task<GroupRecordList> VolatileGroupStore::load() {
    GroupRecordList out;
    out.reserve(m_records.size());
    for (const auto& [key, text] : m_records) out.emplace_back(key, text);
    co_return out;
}

QCoro::Task<void> VolatileGroupStore::commit(GroupRecordList upserts, std::vector<std::string> deletes,
                                             std::function<bool()> canAdmit) {
    // Asked before the first modification, so a refusal leaves every record as it was.
    if (canAdmit && !canAdmit()) throw GroupAdmissionCancelled();
    for (const auto& key : deletes) m_records.erase(key);
    for (auto& [key, text] : upserts) m_records.assign(key, std::move(text));
    co_return;
}

}  // namespace ulvox
