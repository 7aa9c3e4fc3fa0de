// MeshIngress: every mesh envelope that reaches this device enters the
// router here. The admission checks run cheapest first (size, decoding,
// version and hops, lifetime, bandwidth, remaining time) before the one
// signature check; then exactly one branch handles the frame by its kind:
// it is delivered when addressed here, stored when it must be carried
// further, and forwarded with one more hop within its hop limit.
//
// Refusals are silent: the call just ends. Decoding errors and the errors
// of awaited callees end the call with that error, for the caller to log.
// At most one copy of a frame (sender and id) is handled at a time, except
// presence, whose copies all teach routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"

namespace ulvox {

class MeshAdmissions;
class MeshAreaVoice;
class MeshAreaNotices;
class MeshAreaFlags;
class MeshCustody;
class MeshDirect;
class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshPresence;
class MeshPublicArea;
class MeshPublicTunnel;
class MeshReceipts;
class MeshRouterContext;
class MeshRoutes;
class MeshSelfTestFrames;
class MeshStore;
class MeshTransitQueue;
struct PeerProfile;

struct MeshIngressParts {
    MeshRouterContext& context;
    std::weak_ptr<const MeshRouterContext> anchor;
    MeshLinks& links;
    MeshRoutes& routes;
    MeshAdmissions& admissions;
    MeshTransitQueue& queue;
    MeshFrameTables& frames;
    MeshFlooding& flooding;
    MeshPresence& presence;
    MeshReceipts& receipts;
    MeshSelfTestFrames& selfTests;
    MeshCustody& custody;
    MeshDirect& direct;
    std::shared_ptr<MeshStore> store;
    MeshPublicArea* publicArea = nullptr;
    MeshAreaNotices* notices = nullptr;
    MeshPublicTunnel* tunnel = nullptr;
    MeshAreaFlags* flags = nullptr;
    MeshAreaVoice* voice = nullptr;
};

class MeshIngress {
public:
    static constexpr std::int64_t kTransientLifetimeMs = 20000;
    static constexpr std::chrono::seconds kDirectIngressWindow{90};
    static constexpr std::size_t kFutureRate = 8;
    static constexpr std::size_t kFloorRate = 8;
    static constexpr std::size_t kLeaveRate = 8;
    static constexpr std::size_t kRoomDataLength = 21848;

    explicit MeshIngress(MeshIngressParts parts);

    // Handles one frame from a link, or from the public tunnel when
    // `tunnelCurrent` is given; completes when it is fully handled.
    QCoro::Task<void> receive(std::string linkId, Bytes bytes, MeshCurrency tunnelCurrent = {},
                              std::optional<ProtocolTime> tunnelDeadline = std::nullopt);

private:
    struct Arrival;

    QCoro::Task<void> dispatch(std::shared_ptr<Arrival> arrival);
    QCoro::Task<void> receiveTalkieFloor(std::shared_ptr<Arrival> arrival);
    QCoro::Task<void> receivePrivateRoom(std::shared_ptr<Arrival> arrival, PrivateRoomMeshKind kind);
    QCoro::Task<void> receiveTransient(std::shared_ptr<Arrival> arrival);
    QCoro::Task<void> receiveDeparture(std::shared_ptr<Arrival> arrival);
    QCoro::Task<void> receiveAddressed(std::shared_ptr<Arrival> arrival);
    QCoro::Task<void> deliverData(std::shared_ptr<Arrival> arrival, std::shared_ptr<const MeshIdentity> recipient);
    // A receipt for someone else's frame: it ends the queued frame it
    // acknowledges, also as a repeated copy; a first copy for a frame not
    // held is remembered for the frame's later copies.
    QCoro::Task<void> receiptInTransit(std::shared_ptr<Arrival> arrival, bool repeated);
    QCoro::Task<void> forward(std::shared_ptr<Arrival> arrival, MeshCurrency current, bool waitForAllLinks);

    MeshIngressParts m;
    // Frames whose store removal a receipt has started: other receipts for
    // the same frame that arrive meanwhile leave the work to that one. Only
    // frames in the transit queue get here, and each leaves when its removal
    // ends, so the set never outgrows the queue.
    std::set<MeshFrameKey> m_removingForReceipts;
};

}  // namespace ulvox
