// MeshStore: where the mesh router keeps, across restarts, the frames it must
// still deliver and the public frames and journals it has seen. A store holds
// each frame as an opaque text (the router's serialized form) under a text
// identifier; errors of the underlying storage pass to the caller.
//
// GuardedMeshStore is a store over one namespace of feature records that can
// also clear the namespace and commit under the caller's guard: the guard is
// asked before and after the writes inside one transaction, and a refusal
// rolls everything back and answers false instead of failing.
//
// The router only sees these interfaces; the encrypted-history stores of the
// application and the in-memory stores of the tests implement them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

struct MeshFrame;

// A queued frame on its way into a store: the router's frame with its
// storable local fields, rendered as the stored text only when asked. A
// store that keeps frames in memory takes the frame and never pays for the
// text; the frame is the store's own copy.
class MeshStoredFrame {
public:
    explicit MeshStoredFrame(std::shared_ptr<const MeshFrame> frame) : m_frame(std::move(frame)) {}
    const std::shared_ptr<const MeshFrame>& frame() const { return m_frame; }
    // MeshFrame::storedText().
    std::string text() const;

private:
    std::shared_ptr<const MeshFrame> m_frame;
};

class MeshStore {
public:
    virtual ~MeshStore() = default;

    // Every stored frame text.
    virtual QCoro::Task<std::vector<std::string>> load() = 0;
    // Stores the frame under the identifier, replacing any frame stored there.
    virtual QCoro::Task<void> put(std::string id, std::string frame) = 0;
    // Stores a queued frame of the router under the identifier: its stored
    // text through put() unless the store takes the frame as it is.
    virtual QCoro::Task<void> putFrame(std::string id, MeshStoredFrame frame);
    // Removing an absent identifier is no error.
    virtual QCoro::Task<void> remove(std::string id) = 0;
    // As remove(), for a frame its receipt has completed: the store may leave
    // the removal's sync to its next synced write. A power cut before that
    // can only bring the frame back into the queue, to be sent again and
    // answered as one already seen; it never loses a frame that was put.
    virtual QCoro::Task<void> removeReceipted(std::string id);
    // Removes every entry holding exactly this frame text: for a stored text
    // that cannot be read far enough to name the identifier it is kept under.
    virtual QCoro::Task<void> removeText(std::string frame) = 0;
};

// Asked inside the transaction; false refuses the commit.
using MeshCommitGuard = std::function<bool()>;
// (identifier, frame text), applied in this order.
using MeshFrameUpserts = std::vector<std::pair<std::string, std::string>>;
using MeshFrameRemovals = std::vector<std::string>;

class GuardedMeshStore : public MeshStore {
public:
    // load() lists the namespace oldest write first.

    // Deletes every frame of the namespace in one commit.
    virtual QCoro::Task<void> clear() = 0;
    // Removals first, then upserts, in one transaction; false when the guard refused.
    virtual QCoro::Task<bool> commitGuarded(MeshFrameUpserts upserts, MeshFrameRemovals removals,
                                            MeshCommitGuard canCommit) = 0;
    // One upsert plus the eviction of `removals` of the same namespace, guarded.
    virtual QCoro::Task<bool> putGuarded(std::string id, std::string frame, MeshCommitGuard canCommit,
                                         MeshFrameRemovals removals) = 0;
};

}  // namespace ulvox
