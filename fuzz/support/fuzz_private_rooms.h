// The private-room targets' fixed room: an owner and a member identity
// made from constant seeds, the revision-1 and revision-2 invitations and
// the member's certificate, so that seeds and mutants meet the same keys
// in every run.
#pragma once

#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"
#include "ulvox_protocol/rooms/private_room_packet.h"

namespace ulvox::fuzz {

struct FuzzPrivateRoom {
    MeshIdentity owner = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x12));
    MeshIdentity member = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x21), Bytes(32, 0x22));
    rooms::PrivateRoomInvitation first =
        rooms::PrivateRoomInvitation::issue(owner, Bytes(32, 0x31), 1, "RRRRRRRRRRRRRRRRRRRRRRRR", "Garden");
    rooms::PrivateRoomInvitation second =
        rooms::PrivateRoomInvitation::issue(owner, Bytes(32, 0x32), 2, "RRRRRRRRRRRRRRRRRRRRRRRR", "Garden");
    rooms::PrivateRoomMembership request = rooms::PrivateRoomMembership::request(first, member, "Bea");
    rooms::PrivateRoomMembership certificate = request.certify(owner, first);
    rooms::PrivateRoomCipher cipher = rooms::PrivateRoomCipher::fromInvitation(first);
};

inline const FuzzPrivateRoom& fuzzPrivateRoom() {
    static const FuzzPrivateRoom room;
    return room;
}

}  // namespace ulvox::fuzz
