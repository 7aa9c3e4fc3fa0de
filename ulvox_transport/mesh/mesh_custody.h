// MeshCustody: how the author of a frame learns that neighbours took it
// over. The first relay (the one that got the frame straight from its
// author) keeps a signed custody receipt with the frame and returns it over
// the link the frame came in on, at most once a second, each time that link
// brings the frame again. The author checks a receipt against its own frame,
// counts each relay (and each link) at most once, keeps the count with the
// frame, in the store too, and reports it to its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshFrameTables;
class MeshLinks;
class MeshRouterContext;
class MeshStore;
class MeshTransitQueue;

class MeshCustody {
public:
    static constexpr std::size_t kAcceptedLimit = 512;
    static constexpr std::int64_t kReceiptLifetimeMs = 60000;
    static constexpr std::chrono::seconds kSendInterval{1};

    MeshCustody(MeshRouterContext& context, MeshLinks& links, MeshTransitQueue& queue, MeshFrameTables& frames,
                std::shared_ptr<MeshStore> store);

    // Adds "_custody" to the kept frame when this device is the first relay
    // of a frame that asks for custody.
    void prepare(ValueMap& kept, const ValueMap& arrived) const;
    // The same with the arrived frame's body read already.
    void prepare(ValueMap& kept, const ValueMap& arrived, const ValueMap& body) const;
    // Returns the kept receipt over the link the frame came in on.
    QCoro::Task<void> send(std::string linkId, MeshFrameKey key, ValueMap arrived);
    // The author's side of a receipt that came straight from a relay.
    QCoro::Task<void> receive(std::string linkId, ValueMap body, std::string signer);
    // Frames the public area keeps (posts and author updates) count as held
    // frames: the relay returns their receipts, and the author's count is
    // recorded where the public area keeps them (the updated frame, or none
    // when the frame is gone).
    using PublicFrame = std::function<std::optional<ValueMap>(const MeshFrameKey&)>;
    using RecordPublic = std::function<QCoro::Task<std::optional<ValueMap>>(MeshFrameKey, ValueMap)>;
    void setPublicFrames(PublicFrame frame, RecordPublic record) {
        m_publicFrame = std::move(frame);
        m_recordPublic = std::move(record);
    }
    // Tells the owner how many relays took the frame.
    void notify(const MeshFrameKey& key, const ValueMap& frame) const;
    // Refuses new receipts and waits for the steps under way: each reads the
    // router again after its store write, so the router must outlive them.
    QCoro::Task<void> close();

private:
    QCoro::Task<void> accept(std::string linkId, ValueMap body, std::string signer);

    MeshRouterContext& m_context;
    MeshLinks& m_links;
    MeshTransitQueue& m_queue;
    MeshFrameTables& m_frames;
    std::shared_ptr<MeshStore> m_store;
    std::map<MeshFrameKey, ProtocolTime> m_sentAt;
    KeyedOperationChain<MeshFrameKey> m_chains;
    std::vector<SharedResult<void>> m_steps;
    PublicFrame m_publicFrame;
    RecordPublic m_recordPublic;
};

}  // namespace ulvox
