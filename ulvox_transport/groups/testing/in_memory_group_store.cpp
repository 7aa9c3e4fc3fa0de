/*
 * Keeps group records in one ordered map and remembers the last successful commit, so a test can
 * see both the state and the change that led to it.
 */
#include "ulvox_transport/groups/testing/in_memory_group_store.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox::test {

QCoro::Task<GroupRecordList> InMemoryGroupStore::load() {
    co_await yieldToEventLoop();
    if (loadFailure) throw StateError(*loadFailure);
    co_return records();
}

QCoro::Task<void> InMemoryGroupStore::commit(GroupRecordList upserts, std::vector<std::string> deletes,
                                             std::function<bool()> canAdmit) {
    co_await yieldToEventLoop();
    // An empty function admits. A refusal comes before commitFailure, so with both set the caller
    // sees GroupAdmissionCancelled.
    if (canAdmit && !canAdmit()) throw GroupAdmissionCancelled();
    if (commitFailure) throw StateError(*commitFailure);
    for (const auto& key : deletes) m_records.erase(key);
    // Copied and not moved, because the same list is kept below as m_lastUpserts.
    for (const auto& [key, text] : upserts) m_records.assign(key, text);
    ++m_commits;
    m_lastLeftSync = false;
    m_lastUpserts = std::move(upserts);
    m_lastDeletes = std::move(deletes);
}

QCoro::Task<void> InMemoryGroupStore::commitLeavingSync(GroupRecordList upserts, std::vector<std::string> deletes,
                                                        std::function<bool()> canAdmit) {
    auto committing = commit(std::move(upserts), std::move(deletes), std::move(canAdmit));
    co_await committing;
    // Must follow the await: commit itself sets the flag to false. If commit throws, this line is
    // not reached and the flag keeps its former value.
    m_lastLeftSync = true;
}

void InMemoryGroupStore::seed(const std::string& key, std::string text) { m_records.assign(key, std::move(text)); }

GroupRecordList InMemoryGroupStore::records() const {
    GroupRecordList out;
    out.reserve(m_records.size());
    for (const auto& [key, text] : m_records) out.emplace_back(key, text);
    return out;
}

}  // namespace ulvox::test
