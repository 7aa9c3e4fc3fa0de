/*
 * Answers delivered data frames with a signed receipt and repeats receipts that were relayed
 * earlier. sendReceipt builds a fresh body, signs it and floods it, while replayForwardedReceipt
 * sends a stored frame unchanged to one link. Both read and write the shared MeshFrameTables, and
 * both end in MeshFlooding.
 */
#include "ulvox_transport/mesh/mesh_receipts.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

MeshReceipts::MeshReceipts(MeshRouterContext& context, MeshFrameTables& frames, MeshFlooding& flooding)
    : m_context(context), m_frames(frames), m_flooding(flooding) {}

QCoro::Task<void> MeshReceipts::sendReceipt(MeshFrameKey acknowledged, std::shared_ptr<const MeshIdentity> answering,
                                            MeshCurrency current, MeshLimitedOwner ownerAtIngress) {
    PeerProfile profile;
    profile.id = answering->id();
    const auto& callbacks = m_context.callbacks();
    profile.name = callbacks.publicProfile ? callbacks.publicProfile().name : std::string("Ulvoxen");
    profile.identity = answering->publicKeys();
    ValueMap body;
    body.reserve(8);
    body.append("version", 4);
    body.append("kind", "receipt");
    body.append("id", m_context.newFrameId());
    body.append("ack", acknowledged.id);
    // Read before `current` is moved into the flood options below; an empty function means an
    // ordinary receipt, which carries no noStore field.
    if (current) body.append("noStore", true);
    body.append("profile", profile.toJson());
    body.append("to", acknowledged.sender);
    body.append("lifetimeMs", kReceiptLifetimeMs);

    MeshFrame frame;
    frame.key = MeshFrameKey{answering->id(), *body.get("id").text()};
    const auto now = m_context.now();
    // The receipt's own key is entered as seen, with its deadline, before the flood, so the tables
    // already know it if a neighbour sends it back.
    m_frames.markSeen(frame.key, now);
    m_frames.expiry().insert_or_assign(frame.key, now + std::chrono::milliseconds(kReceiptLifetimeMs));
    frame.map = MeshWire::sign(body, *answering);
    if (m_context.currentLimitedOwner() != ownerAtIngress) co_return;
    frame.limitedOwner = ownerAtIngress;
    MeshFloodOptions options;
    options.current = std::move(current);
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

QCoro::Task<void> MeshReceipts::replayForwardedReceipt(std::string linkId, MeshFrameKey acknowledged, std::string to) {
    auto* record = m_frames.forwardedReceipts().find(acknowledged);
    if (record == nullptr) co_return;
    const auto now = m_context.now();
    if (!(record->until > now)) {
        // `record` must not be used after this erase, so the method leaves at once; the replay
        // time goes with it and leaves no orphan entry.
        m_frames.forwardedReceipts().erase(acknowledged);
        m_frames.receiptReplays().erase(acknowledged);
        co_return;
    }
    if (record->origin != acknowledged.sender || record->recipient != to) co_return;
    const auto last = m_frames.receiptReplays().find(acknowledged);
    // A replay at 10.0 s blocks a repeat at 10.4 s, while one at exactly 11.0 s passes, as the
    // comparison is strict.
    if (last != m_frames.receiptReplays().end() && now - last->second < kReplayInterval) co_return;
    // Written before the flood can suspend, so a repeat arriving meanwhile is already held back.
    m_frames.receiptReplays().insert_or_assign(acknowledged, now);
    MeshFrame frame;
    frame.map = record->frame;
    frame.key = MeshFrameKey::ofBody(MeshWire::body(frame.map));
    MeshFloodOptions options;
    options.only = std::move(linkId);
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

}  // namespace ulvox
