// InMemoryGroupStore: the private group engine's store in memory for tests,
// with failure injection. It lists records in the order first written, yields
// to the event loop in every operation like a store on a worker, commits all
// or nothing, and can fail its loads and commits on request. The records
// outlive the engine, so a test can build a second engine over the same store
// as a restart would.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox::test {

class InMemoryGroupStore final : public GroupStore {
public:
    // Messages of the StateError each failing operation raises; none to succeed.
    std::optional<std::string> loadFailure;
    std::optional<std::string> commitFailure;

    QCoro::Task<GroupRecordList> load() override;
    QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string> deletes,
                             std::function<bool()> canAdmit) override;
    // A commit like the others, remembered as one that left its sync.
    QCoro::Task<void> commitLeavingSync(GroupRecordList upserts, std::vector<std::string> deletes,
                                        std::function<bool()> canAdmit) override;

    // Direct access for arranging and checking, without waits or failures.
    void seed(const std::string& key, std::string text);
    const std::string* record(const std::string& key) const { return m_records.find(key); }
    std::size_t size() const { return m_records.size(); }
    GroupRecordList records() const;
    std::size_t commits() const { return m_commits; }
    // Whether the last successful commit came through commitLeavingSync.
    bool lastCommitLeftSync() const { return m_lastLeftSync; }
    // What the last successful commit wrote and removed.
    const GroupRecordList& lastUpserts() const { return m_lastUpserts; }
    const std::vector<std::string>& lastDeletes() const { return m_lastDeletes; }

private:
    MeshOrderedMap<std::string, std::string> m_records;
    std::size_t m_commits = 0;
    bool m_lastLeftSync = false;
    GroupRecordList m_lastUpserts;
    std::vector<std::string> m_lastDeletes;
};

}  // namespace ulvox::test
