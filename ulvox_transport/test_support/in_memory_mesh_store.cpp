#include "ulvox_transport/test_support/in_memory_mesh_store.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::test {

QCoro::Task<std::vector<std::string>> InMemoryMeshStore::load() {
    co_await yieldToEventLoop();
    if (loadFailure) throw StateError(*loadFailure);
    std::vector<std::string> frames;
    for (const auto& [id, frame] : m_frames) frames.push_back(frame);
    co_return frames;
}

QCoro::Task<void> InMemoryMeshStore::put(std::string id, std::string frame) {
    co_await yieldToEventLoop();
    auto holding = waitWhileHeld(&holdPuts);
    co_await holding;
    if (putFailure) throw StateError(*putFailure);
    write(id, std::move(frame));
}

QCoro::Task<void> InMemoryMeshStore::remove(std::string id) {
    co_await yieldToEventLoop();
    auto holding = waitWhileHeld(&holdRemovals);
    co_await holding;
    if (removeFailure) throw StateError(*removeFailure);
    if (m_frames.erase(id)) ++m_removals;
}

QCoro::Task<void> InMemoryMeshStore::removeReceipted(std::string id) {
    ++m_receiptedRemovals;
    auto removing = remove(std::move(id));
    co_await removing;
}

QCoro::Task<void> InMemoryMeshStore::removeText(std::string frame) {
    co_await yieldToEventLoop();
    auto holding = waitWhileHeld(&holdRemovals);
    co_await holding;
    if (removeFailure) throw StateError(*removeFailure);
    for (const auto& id : ids()) {
        const auto* stored = m_frames.find(id);
        if (stored != nullptr && *stored == frame && m_frames.erase(id)) ++m_removals;
    }
}

QCoro::Task<void> InMemoryMeshStore::clear() {
    co_await yieldToEventLoop();
    if (removeFailure) throw StateError(*removeFailure);
    m_removals += m_frames.size();
    m_frames.clear();
}

QCoro::Task<bool> InMemoryMeshStore::commitGuarded(MeshFrameUpserts upserts, MeshFrameRemovals removals,
                                                   MeshCommitGuard canCommit) {
    co_await yieldToEventLoop();
    auto holding = waitWhileHeld(&holdPuts);
    co_await holding;
    if (putFailure) throw StateError(*putFailure);
    if (refuseCommits || (canCommit && !canCommit())) co_return false;
    // The guard is asked again after the writes; a refusal then rolls them back.
    auto before = m_frames;
    const auto removedBefore = m_removals;
    for (const auto& id : removals) {
        if (m_frames.erase(id)) ++m_removals;
    }
    for (auto& [id, frame] : upserts) write(id, std::move(frame));
    if (canCommit && !canCommit()) {
        m_frames = std::move(before);
        m_removals = removedBefore;
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> InMemoryMeshStore::putGuarded(std::string id, std::string frame, MeshCommitGuard canCommit,
                                                MeshFrameRemovals removals) {
    MeshFrameUpserts upserts{{std::move(id), std::move(frame)}};
    co_return co_await commitGuarded(std::move(upserts), std::move(removals), std::move(canCommit));
}

void InMemoryMeshStore::release() { (void)std::exchange(m_released, SharedResult<void>{}).complete(); }

QCoro::Task<void> InMemoryMeshStore::waitWhileHeld(const bool* held) {
    while (*held) {
        auto released = m_released;
        ++m_held;
        struct Count {
            std::size_t& held;
            ~Count() { --held; }
        } count{m_held};
        co_await released;
    }
}

void InMemoryMeshStore::seed(const std::string& id, std::string frame) { write(id, std::move(frame)); }

std::vector<std::string> InMemoryMeshStore::ids() const {
    std::vector<std::string> ids;
    for (const auto& [id, frame] : m_frames) ids.push_back(id);
    return ids;
}

void InMemoryMeshStore::write(const std::string& id, std::string frame) {
    m_frames.erase(id);
    m_frames.assign(id, std::move(frame));
}

}  // namespace ulvox::test
