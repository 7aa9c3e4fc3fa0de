/*
 * Signs private-room packets and talkie floor signals and floods them once, making no queue entry
 * here. Both senders follow the same path: check currency, build and sign the body, check again,
 * record the key's deadline, then flood without waiting for all links. The currency check also
 * travels with the frame and its options, so it can be asked again after these methods have handed
 * the frame over.
 */
#include "ulvox_transport/mesh/mesh_room_frames.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_router_context.h"

namespace ulvox {

namespace {

// An empty check counts as yes and one that throws a std::exception counts as no, so an owner that
// fails to answer stops the send instead of passing an error to the caller.
bool roomFramesAnswers(const MeshCurrency& check) {
    try {
        return !check || check();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string_view privateRoomMeshKindText(PrivateRoomMeshKind kind) {
    // Every value other than `message` yields the key text, so a new enumerator needs its own case
    // here and in the parser below.
    return kind == PrivateRoomMeshKind::message ? "privateRoom" : "privateRoomKey";
}

std::optional<PrivateRoomMeshKind> parsePrivateRoomMeshKind(std::string_view text) {
    if (text == "privateRoom") return PrivateRoomMeshKind::message;
    if (text == "privateRoomKey") return PrivateRoomMeshKind::keyUpdate;
    return std::nullopt;
}

MeshRoomFrames::MeshRoomFrames(MeshRouterContext& context, MeshAdmissions& admissions, MeshFrameTables& frames,
                               MeshFlooding& flooding)
    : m_context(context), m_admissions(admissions), m_frames(frames), m_flooding(flooding) {}

QCoro::Task<void> MeshRoomFrames::sendPrivateRoom(PrivateRoomMeshKind kind, Bytes packet, MeshCurrency current,
                                                  std::chrono::microseconds lifetime,
                                                  std::shared_ptr<const MeshIdentity> identity) {
    using namespace std::chrono_literals;
    if (m_context.isDisposed() || !roomFramesAnswers(current)) co_return;
    // Reached only while current, so a bad packet under a retired check ends quietly without an
    // error. The 1 ms floor also keeps the millisecond count below from becoming zero.
    if (packet.empty() || packet.size() > kMaximumRoomPacket || lifetime < 1ms ||
        lifetime > std::chrono::microseconds(std::chrono::hours(24))) {
        throw FormatError(kInvalidRoomPacket);
    }
    if (!identity) identity = m_context.sharedIdentity();
    // The cast cuts toward zero: a lifetime of 1500 microseconds is sent as 1 ms, while `end`
    // keeps the full 1500 on this device.
    const auto lifetimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
    const auto end = m_context.now() + lifetime;
    ValueMap body;
    body.append("version", 4);
    body.append("kind", std::string(privateRoomMeshKindText(kind)));
    body.append("id", m_context.newFrameId());
    body.append("profile",
                ValueMap{{"id", identity->id()}, {"name", mesh_seal::kPublicName}, {"identity", identity->publicKeys()}});
    body.append("data", base64Encode(packet));
    body.append("lifetimeMs", lifetimeMs);
    MeshFrame frame;
    frame.key = MeshFrameKey{identity->id(), *body.get("id").text()};
    frame.map = MeshWire::sign(body, *identity);
    const auto now = m_context.now();
    // Asked again after signing and before the tables are touched, so a send that lapsed meanwhile
    // leaves no entry behind.
    if (m_context.isDisposed() || !roomFramesAnswers(current) || !(end > now)) co_return;
    m_frames.expiry().insert_or_assign(frame.key, end);
    m_frames.markSeen(frame.key, now);
    auto* context = &m_context;
    // Joins disposal, the caller's check and the deadline, so a frame still waiting in the flood
    // stops being current at `end` without further action.
    frame.current = [context, current, end] {
        return !context->isDisposed() && roomFramesAnswers(current) && end > context->now();
    };
    MeshFloodOptions options;
    options.current = frame.current;
    options.waitForAllLinks = false;
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

QCoro::Task<void> MeshRoomFrames::sendTalkieFloor(TalkieFloorSignal signal, MeshCurrency current, PeerProfile profile,
                                                  std::shared_ptr<const MeshIdentity> identity) {
    if (m_context.isDisposed() || !roomFramesAnswers(current)) co_return;
    if (!identity) identity = m_context.sharedIdentity();
    ValueMap body;
    body.append("version", 4);
    body.append("kind", "talkieFloor");
    body.append("id", m_context.newFrameId());
    body.append("profile", ValueMap{{"id", identity->id()}, {"name", profile.name}, {"identity", identity->publicKeys()}});
    body.append("payload", signal.toJson());
    body.append("reach", 1);
    body.append("voiceFastReach", 7);
    body.append("lifetimeMs", kFloorLifetimeMs);
    MeshFrame frame;
    frame.key = MeshFrameKey{identity->id(), *body.get("id").text()};
    frame.map = MeshWire::sign(body, *identity);
    if (m_context.isDisposed() || !roomFramesAnswers(current)) co_return;
    const auto until = m_context.now() + std::chrono::milliseconds(kFloorLifetimeMs);
    // A refused admission ends the send before a deadline is stored or anything is flooded.
    if (!m_admissions.admitTransient(frame.key, until)) co_return;
    m_frames.expiry().insert_or_assign(frame.key, until);
    frame.current = current;
    MeshFloodOptions options;
    options.current = current;
    options.waitForAllLinks = false;
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

}  // namespace ulvox
