/*
 * Test double whose two coroutines work on one ordered row map: load copies it out, and commit
 * goes through its wait, its checks and the failures set by a test before it changes a row.
 */
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox::test {

QCoro::Task<std::vector<std::pair<std::string, std::string>>> InMemoryGroupMediaJournal::load() {
    // Counted before the yield, so a load that then fails is counted too, unlike m_commits.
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
        // The copy keeps the awaited result alive even if a test resets hold meanwhile.
        const SharedResult<void> held = *hold;
        co_await held;
    }
    const auto admitted = [&check] {
        if (check && !check()) throw GroupAdmissionCancelled();
    };
    admitted();
    // Every check is asked where a transaction would ask it, and only a
    // commit that passed them all touches the rows: all or nothing, without
    // copying every row for each commit.
    std::size_t written = 0;
    // With refuseAfterWrites at 1 and three writes, the second round throws; at 3 no round does,
    // because written is only 2 when the last one starts.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (refuseAfterWrites && written == *refuseAfterWrites) throw GroupAdmissionCancelled();
        admitted();
        ++written;
    }
    admitted();
    if (commitFailure) throw StateError(*commitFailure);
    // Deletes go first, so an id in both lists ends up stored.
    for (const auto& id : deletes) m_rows.erase(id);
    for (auto& [id, text] : writes) m_rows.assign(id, std::move(text));
    ++m_commits;
}

std::vector<std::string> InMemoryGroupMediaJournal::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, text] : m_rows) out.push_back(id);
    return out;
}

}  // namespace ulvox::test
