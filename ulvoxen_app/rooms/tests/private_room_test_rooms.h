// The rooms the room tests store: an owner and members with their own room
// identities, and the records, texts and outbox entries built from them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvoxen_app/rooms/private_room_records.h"

namespace ulvox::rooms::test {

// A caller that always wants the result.
inline const std::function<bool()> yes = [] { return true; };

// Writes n in base 26 into the last three of 24 letters, lowest digit last: 1 ends in AAB, and
// 1000 = 1*676 + 12*26 + 12 ends in BMM. Identifiers are distinct for n from 0 to 17575; 17576
// gives that of 0 again.
inline std::string roomIdentifier(int n) {
    std::string id(24, 'A');
    id[23] = static_cast<char>('A' + n % 26);
    id[22] = static_cast<char>('A' + (n / 26) % 26);
    id[21] = static_cast<char>('A' + (n / 676) % 26);
    return id;
}

// The leading t replaces an A, so a text never shares a reference with a frame or key entry,
// whatever their numbers.
inline std::string textIdentifier(int n) { return "t" + roomIdentifier(n).substr(1); }

// Members are initialised in declaration order and later ones are built from earlier ones, so they
// can't be reordered freely. Assigning id or invitation afterwards does not update the
// certificates, record or cipher.
struct TestRoom {
    std::shared_ptr<const MeshIdentity> owner = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<const MeshIdentity> member = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::string id = roomIdentifier(1);
    PrivateRoomInvitation invitation = PrivateRoomInvitation::issue(*owner, Bytes(32, 1), 1, id, "Garden");
    // Same owner and room as invitation, with other bytes and the number 2, for cases that move
    // the record on.
    PrivateRoomInvitation next = PrivateRoomInvitation::issue(*owner, Bytes(32, 2), 2, id, "Garden");
    PrivateRoomMembership ownCertificate =
        PrivateRoomMembership::request(invitation, *owner, "Ana").certify(*owner, invitation);
    PrivateRoomMembership memberCertificate =
        PrivateRoomMembership::request(invitation, *member, "Bea").certify(*owner, invitation);
    PrivateRoomRecord record = PrivateRoomRecord::create(invitation, owner, ownCertificate);
    PrivateRoomCipher cipher = PrivateRoomCipher::fromInvitation(invitation);

    PrivateRoomText memberText(int n, std::int64_t sequence, std::string text = "hello") const {
        return PrivateRoomText{textIdentifier(n), std::move(text), sequence, memberCertificate};
    }
    PrivateRoomQueuedPacket textEntry(int n, ProtocolTime expires) const {
        return PrivateRoomQueuedPacket(textIdentifier(n), PrivateRoomMeshKind::message, true, 1, Bytes(40, 7),
                                       expires);
    }
    // The offsets 1000 here and 5000 in keyEntry keep their references apart while n stays from 0
    // to 3999.
    PrivateRoomQueuedPacket frameEntry(int n, ProtocolTime expires) const {
        return PrivateRoomQueuedPacket(roomIdentifier(1000 + n), PrivateRoomMeshKind::message, false, 1, Bytes(40, 8),
                                       expires);
    }
    PrivateRoomQueuedPacket keyEntry(int n, ProtocolTime expires) const {
        return PrivateRoomQueuedPacket(roomIdentifier(5000 + n), PrivateRoomMeshKind::keyUpdate, false, 1,
                                       Bytes(40, 9), expires);
    }
};

}  // namespace ulvox::rooms::test
