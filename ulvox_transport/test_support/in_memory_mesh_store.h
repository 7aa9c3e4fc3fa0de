// InMemoryMeshStore: a mesh store in memory for tests, with failure injection.
// It lists frames oldest write first (a rewrite moves a frame to the end),
// yields to the event loop in every operation like a store on a worker, and
// can fail its reads, writes and removals, or refuse guarded commits, on request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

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

    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<void> put(std::string id, std::string frame) override;
    QCoro::Task<void> remove(std::string id) override;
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

private:
    void write(const std::string& id, std::string frame);

    MeshOrderedMap<std::string, std::string> m_frames;
    std::size_t m_removals = 0;
};

}  // namespace ulvox::test
