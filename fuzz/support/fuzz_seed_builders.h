// What the seed writers share: the steps many targets' seeds take, and
// the builders of fuzz_seeds_protocol.cpp that fuzz_seeds.cpp names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_seeds.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox::fuzz {

using Seeds = std::vector<FuzzSeed>;

// The first byte of many targets picks their reader.
Bytes seedWithMode(std::uint8_t mode, ByteView rest);
Bytes seedCbor(const Value& value);
Bytes seedApplicationFrame(std::string_view text);
PeerProfile seedProfile(FuzzParty party, std::string name);
void appendBigEndian(Bytes& out, std::uint64_t value);

// The session, the mesh, the local network, media and the transfer
// controls.
Seeds sealedPayloadSeeds();
Seeds privateSealedPacketSeeds();
Seeds deferredSeeds();
Seeds sessionRecordSeeds();
Seeds sessionRevealSeeds();
Seeds committedChannelSeeds();
Seeds lanCommitmentSeeds();
Seeds lanAnnouncementSeeds();
Seeds discoveryRecognitionSeeds();
Seeds socialWireSeeds();
Seeds privateMapSeeds();
Seeds fastLaneNegotiationSeeds();
Seeds storedIdentitySeeds();
Seeds meshIngressSeeds();
Seeds privateApplicationSeeds();
Seeds deferredApplicationSeeds();
Seeds meshWireSeeds();
Seeds bleMeshLinkSeeds();
Seeds bleReassemblerSeeds();
Seeds contactCardSeeds();
Seeds httpRequestHeadSeeds();
Seeds appInvitationQrSeeds();
Seeds liveVideoSeeds();
Seeds lanLiveVideoSequenceSeeds();
Seeds nearbyFragmentSeeds();
Seeds talkieOpusArchiveSeeds();
Seeds liveMediaSignalSeeds();
Seeds browserMonitorWireSeeds();
Seeds babyMonitorLinkSeeds();
Seeds talkieOpusTransferSeeds();
Seeds talkieOpusPayloadSeeds();
Seeds contactIntroductionSeeds();
Seeds transferControlSeeds();
Seeds meshPairingSeeds();
// Private internet: Nostr events, NIP-44, gift wraps, agreement signals.
Seeds nostrEventSeeds();
Seeds nip44DecryptSeeds();
Seeds nostrGiftWrapSeeds();
Seeds privateInternetSignalSeeds();
Seeds relayFramesSeeds();
Seeds relayInputBudgetSeeds();

// Private rooms (fuzz_seeds_rooms.cpp).
Seeds privateRoomLinkSeeds();
Seeds privateRoomMembershipSeeds();
Seeds privateRoomPacketSeeds();
Seeds privateRoomKeyUpdateSeeds();
// What a private internet parcel opened to.
Seeds privateInternetParcelFrameSeeds();

// The transport's feature receivers (fuzz_seeds_receivers.cpp).
Seeds socialReceiversSeeds();
Seeds liveMediaReceiversSeeds();
Seeds findingTransportReceiverSeeds();

}  // namespace ulvox::fuzz
