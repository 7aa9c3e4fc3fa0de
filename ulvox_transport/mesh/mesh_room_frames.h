// MeshRoomFrames: the two kinds of signed frame that go over the mesh once,
// without store and forward: private-room packets (already encrypted by the
// private room layer) flooded to every device in reach, and talkie floor
// signals flooded to neighbours and further only over fast links to
// neighbours that announced fast area voice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshAdmissions;
class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshRouterContext;
class TalkieFloorSignal;

enum class PrivateRoomMeshKind : std::uint8_t { message, keyUpdate };

// "privateRoom" and "privateRoomKey".
std::string_view privateRoomMeshKindText(PrivateRoomMeshKind kind);
std::optional<PrivateRoomMeshKind> parsePrivateRoomMeshKind(std::string_view text);

class MeshRoomFrames {
public:
    static constexpr std::size_t kMaximumRoomPacket = 16384;
    static constexpr std::int64_t kFloorLifetimeMs = 20000;
    static constexpr const char* kInvalidRoomPacket = "Invalid private room packet";

    MeshRoomFrames(MeshRouterContext& context, MeshAdmissions& admissions, MeshFrameTables& frames,
                   MeshFlooding& flooding);

    // Nothing while `current` answers false; FormatError "Invalid private room
    // packet" for an empty or oversized packet or a lifetime outside 1 ms to a day.
    QCoro::Task<void> sendPrivateRoom(PrivateRoomMeshKind kind, Bytes packet, MeshCurrency current,
                                      std::chrono::microseconds lifetime,
                                      std::shared_ptr<const MeshIdentity> identity = nullptr);
    QCoro::Task<void> sendTalkieFloor(TalkieFloorSignal signal, MeshCurrency current, PeerProfile profile,
                                      std::shared_ptr<const MeshIdentity> identity = nullptr);

private:
    MeshRouterContext& m_context;
    MeshAdmissions& m_admissions;
    MeshFrameTables& m_frames;
    MeshFlooding& m_flooding;
};

}  // namespace ulvox
