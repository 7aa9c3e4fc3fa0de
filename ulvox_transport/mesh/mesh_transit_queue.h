// MeshTransitQueue: the data frames the mesh router keeps for store and
// forward, their persistent store, and the senders waiting for receipts.
//
// At start it restores the queued frames from the store: a frame survives
// only while it still lives, is a storable data frame of at most 70656
// stored bytes with a verifying signature, fits in the 512 places and passes
// the relay deposit quota; everything else is removed from the store. Frames
// are stored under their sender and frame id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class MeshAdmissions;
class MeshFrameTables;
class MeshRouterContext;
class MeshStore;

// The link a queued frame came in on, as that attachment.
struct MeshFrameIngress {
    std::string linkId;
    std::uint64_t generation = 0;
};

struct MeshDirectReceiptWaiter {
    SharedResult<void> receipt;
    // The link the receipt is to come back over.
    std::string linkId;
    MeshLimitedOwner owner;
    // The peer the frame went to, whether its route still holds, and
    // whether the send is still authorized.
    std::string peer;
    MeshCurrency pathCurrent;
    MeshCurrency authorized;
};

class MeshTransitQueue {
public:
    static constexpr std::size_t kQueueLimit = 512;
    static constexpr std::size_t kStoredTextLimit = 70656;
    static constexpr std::size_t kWaiterLimit = 512;
    static constexpr const char* kRouterDisposed = "Router disposed";
    static constexpr const char* kInvalidLifetime = "Invalid mesh lifetime/version";

    MeshTransitQueue(MeshRouterContext& context, MeshFrameTables& frames, MeshAdmissions& admissions,
                     std::shared_ptr<MeshStore> store);

    // Restores the stored frames and gives every frame without a queue order
    // the next one. The store's read errors pass to the caller.
    QCoro::Task<void> restore();

    // The lifetime of a body in milliseconds: version 4 and 1 ms to one day,
    // else FormatError "Invalid mesh lifetime/version".
    static std::int64_t lifetimeMs(const ValueMap& body);

    MeshOrderedMap<MeshFrameKey, MeshFrame>& frames() { return m_frames; }
    const MeshOrderedMap<MeshFrameKey, MeshFrame>& frames() const { return m_frames; }
    bool contains(const MeshFrameKey& key) const { return m_frames.contains(key); }
    std::size_t size() const { return m_frames.size(); }
    std::int64_t queueOrder() const { return m_queueOrder; }
    std::int64_t nextQueueOrder() { return ++m_queueOrder; }
    std::set<MeshFrameKey>& bulkIds() { return m_bulkIds; }
    std::set<MeshFrameKey>& retaining() { return m_retaining; }
    std::map<MeshFrameKey, MeshFrameIngress>& frameIngress() { return m_frameIngress; }
    std::int64_t relayedCount() const { return m_relayedCount; }
    void countRelayed() { ++m_relayedCount; }

    // A sender's wait for the receipt of a frame it sent.
    SharedResult<void> awaitReceipt(const MeshFrameKey& key);
    // A wait for a direct receipt over one link, under a limited-mode owner;
    // MeshDirectRouteUnavailable when 512 are already waiting.
    SharedResult<void> awaitDirectReceipt(const MeshFrameKey& key, std::string linkId, MeshLimitedOwner owner,
                                          std::string peer = {}, MeshCurrency pathCurrent = {},
                                          MeshCurrency authorized = {});
    std::size_t receiptWaiterCount() const { return m_receiptWaiters.size(); }
    bool hasReceiptWaiter(const MeshFrameKey& key) const { return m_receiptWaiters.contains(key); }
    // Completes or fails a sender's wait, which then leaves the table.
    void completeReceipt(const MeshFrameKey& key);
    void failReceipt(const MeshFrameKey& key, std::exception_ptr error);
    void dropReceiptWaiter(const MeshFrameKey& key) { m_receiptWaiters.erase(key); }
    // The direct receipt awaited for a frame, when there is one.
    MeshDirectReceiptWaiter* directReceipt(const MeshFrameKey& key);
    void dropDirectReceipt(const MeshFrameKey& key, const SharedResult<void>& receipt);
    std::size_t directReceiptCount() const { return m_directReceipts.size(); }

    // Whether the frame is queued under that owner, or a direct receipt for
    // it is awaited under that owner.
    bool ownsLimitedReceipt(const MeshFrameKey& key, const MeshLimitedOwner& owner) const;

    // A link went away: direct receipts over it can no longer come.
    void failDirectReceiptsOver(const std::string& linkId);
    void forgetIngressOf(const std::string& linkId);
    // Dispose: direct receipt waiters fail with "No direct route", receipt
    // waiters with "Router disposed"; the queue itself stays as it is.
    void failDirectReceipts();
    void failReceiptWaiters();
    void clearIngress() { m_frameIngress.clear(); }
    void clearRetaining() { m_retaining.clear(); }

private:
    MeshRouterContext& m_context;
    MeshFrameTables& m_tables;
    MeshAdmissions& m_admissions;
    std::shared_ptr<MeshStore> m_store;
    MeshOrderedMap<MeshFrameKey, MeshFrame> m_frames;
    std::int64_t m_queueOrder = 0;
    std::int64_t m_relayedCount = 0;
    std::set<MeshFrameKey> m_retaining;
    std::set<MeshFrameKey> m_bulkIds;
    std::map<MeshFrameKey, MeshFrameIngress> m_frameIngress;
    std::map<MeshFrameKey, SharedResult<void>> m_receiptWaiters;
    std::map<MeshFrameKey, MeshDirectReceiptWaiter> m_directReceipts;
};

}  // namespace ulvox
