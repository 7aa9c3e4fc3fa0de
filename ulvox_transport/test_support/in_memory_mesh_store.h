// InMemoryMeshStore: a mesh store in memory for tests, with failure injection.
// It lists frames oldest write first (a rewrite moves a frame to the end),
// yields to the event loop in every operation like a store on a worker, and
// can fail its reads, writes and removals, refuse guarded commits, or hold
// its puts and removals until the test lets them go, on request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox::test {

class InMemoryMeshStore final : public GuardedMeshStore {
public:
    // Messages of the StateError each failing operation raises; none to succeed.
    std::optional<std::string> loadFailure;
    std::optional<std::string> putFailure;
    std::optional<std::string> removeFailure;
    // Guarded commits answer false without asking the guard.
    bool refuseCommits = false;
    // Puts (guarded commits too) and removals wait while held, so that a test
    // can act while a write is under way; release() lets them look again.
    bool holdPuts = false;
    bool holdRemovals = false;
    void release();
    std::size_t heldOperations() const { return m_held; }

    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<void> put(std::string id, std::string frame) override;
    QCoro::Task<void> remove(std::string id) override;
    // A removal as remove(), counted apart as well.
    QCoro::Task<void> removeReceipted(std::string id) override;
    QCoro::Task<void> removeText(std::string frame) override;
    QCoro::Task<void> clear() override;
    QCoro::Task<bool> commitGuarded(MeshFrameUpserts upserts, MeshFrameRemovals removals,
                                    MeshCommitGuard canCommit) override;
    QCoro::Task<bool> putGuarded(std::string id, std::string frame, MeshCommitGuard canCommit,
                                 MeshFrameRemovals removals) override;

    // Direct access for arranging and checking, without waits or failures.
    void seed(const std::string& id, std::string frame);
    bool contains(const std::string& id) const { return m_frames.contains(id); }
    const std::string* frame(const std::string& id) const { return m_frames.find(id); }
    std::size_t size() const { return m_frames.size(); }
    std::vector<std::string> ids() const;
    std::size_t removals() const { return m_removals; }
    // Calls of removeReceipted().
    std::size_t receiptedRemovals() const { return m_receiptedRemovals; }

private:
    void write(const std::string& id, std::string frame);
    QCoro::Task<void> waitWhileHeld(const bool* held);

    MeshOrderedMap<std::string, std::string> m_frames;
    std::size_t m_removals = 0;
    std::size_t m_receiptedRemovals = 0;
    SharedResult<void> m_released;
    std::size_t m_held = 0;
};

}  // namespace ulvox::test
