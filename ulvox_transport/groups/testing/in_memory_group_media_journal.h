// InMemoryGroupMediaJournal: the group media work journal in memory for
// tests. Rows keep the order first written; every operation yields to the
// event loop like a database on a worker; a commit is all or nothing, asks
// its check where the real one does, and can fail, be refused between two
// of its writes, or be held, on request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox::test {

class InMemoryGroupMediaJournal final : public GroupMediaJournal {
public:
    // Messages of the StateError each failing operation raises.
    std::optional<std::string> loadFailure;
    std::optional<std::string> commitFailure;
    // The commit is refused (GroupAdmissionCancelled) after this many writes.
    std::optional<std::size_t> refuseAfterWrites;
    // Each commit waits for this before it writes, as one on a busy worker.
    std::optional<SharedResult<void>> hold;

    QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() override;
    QCoro::Task<void> commit(std::map<std::string, std::string> writes, std::vector<std::string> deletes,
                             std::function<bool()> check) override;

    void seed(const std::string& id, std::string text) { m_rows.assign(id, std::move(text)); }
    const std::string* row(const std::string& id) const { return m_rows.find(id); }
    std::size_t size() const { return m_rows.size(); }
    std::size_t commits() const { return m_commits; }
    std::size_t loads() const { return m_loads; }
    std::vector<std::string> ids() const;

private:
    MeshOrderedMap<std::string, std::string> m_rows;
    std::size_t m_commits = 0;
    std::size_t m_loads = 0;
};

}  // namespace ulvox::test
