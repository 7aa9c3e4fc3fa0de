#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox::test {

QCoro::Task<std::vector<std::pair<std::string, std::string>>> InMemoryGroupMediaJournal::load() {
    ++m_loads;
    co_await yieldToEventLoop();
    if (loadFailure) throw StateError(*loadFailure);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [id, text] : m_rows) rows.emplace_back(id, text);
    co_return rows;
}

QCoro::Task<void> InMemoryGroupMediaJournal::commit(std::map<std::string, std::string> writes,
                                                    std::vector<std::string> deletes, std::function<bool()> check) {
    co_await yieldToEventLoop();
    if (hold) {
        const SharedResult<void> held = *hold;
        co_await held;
    }
    const auto admitted = [&check] {
        if (check && !check()) throw GroupAdmissionCancelled();
    };
    admitted();
    MeshOrderedMap<std::string, std::string> rows = m_rows;
    for (const auto& id : deletes) rows.erase(id);
    std::size_t written = 0;
    for (auto& [id, text] : writes) {
        if (refuseAfterWrites && written == *refuseAfterWrites) throw GroupAdmissionCancelled();
        admitted();
        rows.assign(id, std::move(text));
        ++written;
    }
    admitted();
    if (commitFailure) throw StateError(*commitFailure);
    m_rows = std::move(rows);
    ++m_commits;
}

std::vector<std::string> InMemoryGroupMediaJournal::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, text] : m_rows) out.push_back(id);
    return out;
}

}  // namespace ulvox::test
