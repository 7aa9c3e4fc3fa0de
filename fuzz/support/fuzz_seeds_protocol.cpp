// The seeds of the session, the mesh, the local network, live media and
// the transfer controls' targets, built by the protocol's own writers.
#include "fuzz/support/fuzz_seed_builders.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fuzz/support/fuzz_private_internet.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_signal.h"
#include "ulvox_protocol/private_internet/relay_frames.h"
#include "ulvox_protocol/private_internet/relay_wire.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/lan_live_video_session.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/nearby/nearby_fragments.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_datagram.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session/session_record.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_protocol/social/contact_introduction.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/transfer_control_message.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_protocol/wave_wire.h"

namespace ulvox::fuzz {

// --- sealed payloads and private packets ---------------------------------

constexpr const char* kSeedSealedContext = "fuzz/sealed";
// One alias serves both the mesh and the tunnel seals below, so a mesh seed and its tunnel
// counterpart differ in their kind and text and not in the alias they were sealed under.
constexpr const char* kSeedSealedAlias = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

// The seeds follow the layers of a sealed payload. Mode 0 holds the plain seals under
// kSeedSealedContext, modes 1 and 3 hold signed payloads still sealed, and modes 2 and 4 hold the
// signed map after opening. The opened forms let a mutation change the signed fields themselves
// and not the ciphertext over them.
Seeds sealedPayloadSeeds() {
    // Sealing takes only bob's public keys. His full identity is needed further down, where the
    // inner seeds are opened again.
    const ValueMap bobKeys = fuzzIdentity(FuzzParty::bob).publicKeys();
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    const auto packed = [](const ValueMap& map) { return BinaryCodec::encodeMap(map); };
    // The two kinds differ in their sealing context, and the tunnel's is bound to the name
    // "fuzz-tunnel". A reader has to be built with that same name to open the tunnel seeds.
    const auto privatePackets = SignedSealedPayload::privatePackets();
    const auto tunnel = SignedSealedPayload::tunnel("fuzz-tunnel");
    const ValueMap aliceProfile = seedProfile(FuzzParty::alice, "alice").toJson();
    const ValueMap privateSealed =
        privatePackets.seal(alice, toBytes("to bob"), bob.id(), bobKeys, aliceProfile, kSeedSealedAlias);
    const ValueMap tunnelSealed =
        tunnel.seal(alice, toBytes("through the tunnel"), bob.id(), bobKeys, aliceProfile, kSeedSealedAlias);
    // The signed inner map, as the sealed layer carries it.
    const auto inner = [&](const SignedSealedPayload& kind, const ValueMap& sealed) {
        // The context must come from the same kind that sealed the map. Pairing tunnelSealed with
        // privatePackets here would ask for the wrong context, which is why the lambda takes the
        // kind and the sealed map together.
        return SealedPayload::openBytes(bob, sealed, kind.sealingContext());
    };
    // The entries of mode 0 share one recipient and one context and differ in the call that sealed
    // them: bytes, text, group media of 40 bytes and a room key of 32 bytes. The tunnel map is
    // packed with BinaryCodec for mode 3, while mode 1 takes the finished frame of sealFrame as it
    // is.
    return {
        {"private_bytes",
         seedWithMode(0, packed(SealedPayload::sealBytes(bobKeys, toBytes("bytes"), kSeedSealedContext)))},
        {"group_text", seedWithMode(0, packed(SealedPayload::seal(bobKeys, "text", kSeedSealedContext)))},
        {"group_media",
         seedWithMode(0, packed(SealedPayload::sealGroupMedia(bobKeys, Bytes(40, 1), kSeedSealedContext)))},
        {"room_key", seedWithMode(0, packed(SealedPayload::sealRoomKey(bobKeys, Bytes(32, 2), kSeedSealedContext)))},
        {"signed_frame", seedWithMode(1, privatePackets.sealFrame(alice, toBytes("framed"), bob.id(), bobKeys,
                                                                  aliceProfile, kSeedSealedAlias))},
        {"signed_inner", seedWithMode(2, inner(privatePackets, privateSealed))},
        {"tunnel_sealed", seedWithMode(3, packed(tunnelSealed))},
        {"tunnel_inner", seedWithMode(4, inner(tunnel, tunnelSealed))},
    };
}

// Alice seals to bob through the two entry points of PrivateSealedPacket. Both take the whole
// profiles, not bare keys, and share one alias. The tunnel form also takes a route name, which
// must be "fuzz-route" again wherever the packet is opened.
Seeds privateSealedPacketSeeds() {
    constexpr const char* alias = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto bob = seedProfile(FuzzParty::bob, "bob");
    const auto own = seedProfile(FuzzParty::alice, "alice");
    return {
        {"mesh_frame", seedWithMode(0, PrivateSealedPacket::seal(alice, toBytes("over the mesh"), bob, own, alias))},
        {"tunnel_packet", seedWithMode(1, PrivateSealedPacket::sealForTunnel(
                                              "fuzz-route", alice, toBytes("in a carrier"), bob, own, alias))},
    };
}

// --- deferred carriers -----------------------------------------------------

Seeds deferredSeeds() {
    // Bob is the receiver throughout: he signs the lot of prekeys for alice, and alice seals the
    // text and the offer to prekeys out of that lot. Swapping the two would leave packets that do
    // not belong to the lot.
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    std::vector<DeferredPublicPrekey> oneTime;
    // Each prekey's id is also the number handed to fuzzKeyPair, so the private half can be found
    // again from the id alone. Ids 1 to 8 are one-time keys at indexes 0 to 7, so oneTime[0] has
    // id 1. The refuge key takes 9 to stay clear of them.
    for (std::uint8_t id = 1; id <= 8; ++id) oneTime.emplace_back(id, fuzzKeyPair(id).publicKey);
    const DeferredPublicPrekey refuge(9, fuzzKeyPair(9).publicKey);
    // The offer and both media packets are given this one key, so the offer carries the key its
    // media packets are sealed with. A separate key for either side would break that link.
    const SecretBytes transferKey(Bytes(32, 0x77));
    const Bytes transferId(32, 0x31);
    const Bytes application = seedApplicationFrame("left for later");

    // A plaintext for the targets that seal by hand: the mode, its fields, the plaintext.
    Bytes byHandText{2, 0, 0};
    // The fields are laid down one after another with no length in front of them, and the
    // plaintext runs to the end of the input. Widening a field or changing the order therefore
    // shifts everything behind it.
    appendBigEndian(byHandText, 1);
    byHandText.push_back(3);
    byHandText.insert(byHandText.end(), application.begin(), application.end());
    // The media form differs from the text form in carrying the 32 bytes of transferId ahead of
    // its number. It uses the same transferId as the sealed media packets.
    Bytes byHandMedia{4, 0};
    byHandMedia.insert(byHandMedia.end(), transferId.begin(), transferId.end());
    appendBigEndian(byHandMedia, 5);
    byHandMedia.insert(byHandMedia.end(), application.begin(), application.end());

    // Text uses a one-time prekey and the offer uses the refuge key, and each names the matching
    // DeferredPrekeyLevel; key and level have to change together. Media packets take alice's
    // public keys where text and offer take her identity, since the transfer key is supplied as
    // well. Block 2 and the finishing packet cover the two media parts.
    return {
        {"lot", seedWithMode(0, DeferredPrekeyBundle::sign(bob, 1, oneTime, alice.publicKeys(), refuge).frame())},
        {"text", seedWithMode(0, DeferredTextPacket::seal(application, oneTime[0], DeferredPrekeyLevel::oneTime, 1,
                                                          bob.publicKeys(), alice))},
        {"offer", seedWithMode(0, DeferredFileOffer::seal(application, refuge, DeferredPrekeyLevel::refuge, 1,
                                                          bob.publicKeys(), alice, transferKey))},
        {"media_block",
         seedWithMode(1, DeferredMediaPacket::seal(application, true, transferId, 2, DeferredMediaPart::block,
                                                   bob.publicKeys(), alice.publicKeys(), transferKey))},
        {"media_finish",
         seedWithMode(0, DeferredMediaPacket::seal(application, false, transferId, 0, DeferredMediaPart::finish,
                                                   bob.publicKeys(), alice.publicKeys(), transferKey))},
        {"text_by_hand", byHandText},
        {"media_by_hand", byHandMedia},
    };
}

// --- the secure session ----------------------------------------------------

Seeds sessionRecordSeeds() {
    // A new NoiseCipher is made on every call, so each record is the first message under its key,
    // at nonce zero. With one shared cipher the second record would be at nonce one, and a
    // receiver that starts afresh could not open it on its own.
    const auto record = [](const ValueMap& content) {
        NoiseCipher sender(SecretBytes(Bytes(32, 0x61)));
        return seedWithMode(0, SessionRecord::frame(sender.encrypt(BinaryCodec::encodeMap(content))));
    };
    // The datagram has its own cipher over the same key bytes, so it too is the first message of
    // its sender and does not depend on the records.
    NoiseCipher datagramSender(SecretBytes(Bytes(32, 0x61)));
    const SessionDatagram datagram = SessionDatagram::seal(datagramSender, "call-1", Bytes{1, 2, 3});
    const SessionCommit commit{Bytes(32, 0x42), std::nullopt};

    // The second byte is the length of the session name that follows: "call-2" has 6 characters. A
    // longer name needs that byte changed with it, or the number and the payload 7, 8, 9 would be
    // read from the wrong place.
    Bytes byHand{1, 6};
    const std::string session = "call-2";
    byHand.insert(byHand.end(), session.begin(), session.end());
    appendBigEndian(byHand, 1);
    byHand.insert(byHand.end(), {7, 8, 9});

    return {
        {"record_ping", record(SessionPing{}.write())},
        {"record_data", record(SessionData::write(Bytes(48, 0x44)))},
        {"record_approved", record(SessionApproval{true, false}.write())},
        {"control_commit",
         seedWithMode(0, BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(commit.write())))},
        {"datagram", seedWithMode(0, datagram.write())},
        {"datagram_by_hand", byHand},
    };
}

// The handshake hands its ephemeral key to the callback, which must put that key into the hello it
// returns. The reveal is then built around this hello, so the key inside it is the handshake's
// own. The nonce is a fixed fill of 32 bytes.
Seeds sessionRevealSeeds() {
    SessionHandshake handshake;
    handshake.prepareReveal(fuzzIdentity(FuzzParty::alice), [](const Bytes& ephemeralKey) {
        SessionHello hello;
        hello.initiator = true;
        hello.profile = seedProfile(FuzzParty::alice, "alice");
        hello.key = base64Encode(ephemeralKey);
        hello.nonce = base64Encode(Bytes(32, 0x6f));
        return hello.write();
    });
    // This is a view and owns no bytes, so the handshake must outlive its use. The seeds below are
    // built while the handshake is still in scope.
    const ByteView reveal = handshake.localReveal();
    // Layout of the committed form: a zero byte, the digest, then the reveal it was taken over.
    // The digest is computed from these very bytes, so the pair matches as written, and a mutation
    // of only one half gives a commitment that does not fit.
    Bytes committed{0};
    const Bytes digest = SessionProof::digest(reveal);
    committed.insert(committed.end(), digest.begin(), digest.end());
    committed.insert(committed.end(), reveal.begin(), reveal.end());
    // Modes 1 and 3 carry the same bytes. The hello inside says initiator is true, so the same
    // reveal is read once by the side that should get it and once by the side that plays the same
    // role itself.
    return {
        {"reveal_responder", seedWithMode(1, reveal)},
        {"reveal_initiator", seedWithMode(3, reveal)},
        {"reveal_committed", committed},
    };
}

// These inputs have no mode byte: they are the written messages themselves. Packet and receipt
// call newToken() separately, so the receipt is not an answer to the packet beside it. The plain
// seed is text in neither form.
Seeds committedChannelSeeds() {
    return {
        {"packet", CommittedPacket{newToken(), Bytes{1, 2, 3}}.write()},
        {"receipt", CommittedReceipt{newToken()}.write()},
        {"plain", toBytes("plain data")},
    };
}

// --- discovery and the local network ----------------------------------------

constexpr const char* kSeedHostAlias = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
// The visitor's alias is bound into more than an id field. Recognition tags and the LAN admission
// are computed over it, so an announced profile must carry this same alias as its id for them to
// fit.
constexpr const char* kSeedVisitorAlias = "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2";

// The first frame of a LAN connection: mode byte 0 (binary), then the frame.
Seeds lanCommitmentSeeds() {
    // The control map is encoded, framed as sessionControl and put behind the mode byte, so a
    // change to the map keeps a well-formed frame around it.
    const auto first = [](ValueMap control) {
        return concat({Bytes{0}, BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control))});
    };
    // The proof is a plain fill of 32 bytes and not computed from a secret. These seeds are about
    // reading the shape of an admission; computed admissions are built in lanAnnouncementSeeds.
    const ValueMap admission{{"visitor", kSeedVisitorAlias}, {"host", kSeedHostAlias}, {"proof", Bytes(32, 0x5b)}};
    // The first entry is a complete commit. The second leaves out only the hash, the third has
    // another type and no hash, and the last takes the text mode, so each turns away from the
    // complete case at a different check.
    return {
        {"commit", first({{"type", "commit"}, {"hash", Bytes(32, 7)}, {"lanAdmission", admission}})},
        {"commit_without_hash", first({{"type", "commit"}, {"lanAdmission", admission}})},
        {"other_control", first({{"type", "reveal"}, {"lanAdmission", admission}})},
        {"text", concat({Bytes{1}, toBytes("hello")})},
    };
}

Seeds lanAnnouncementSeeds() {
    // Everything but the secret is fixed, so the two admissions differ only through it: 0x17 for
    // alice and 0x18 for carol. The result is dereferenced at once, so the arguments have to be
    // ones for which lanAdmission gives a value.
    const auto admission = [](std::uint8_t secret) {
        return seedWithMode(0, seedCbor(*LanAnnouncement::lanAdmission(
                                   Bytes(32, secret), Value(fuzzIdentity(FuzzParty::bob).publicKeys()),
                                   kSeedVisitorAlias, kSeedHostAlias, Bytes(32, 0x5b))));
    };
    // The id is replaced by the visitor alias before the announcement is written, and the tag
    // below is computed over that alias. A profile left under alice's own id would carry a tag
    // made for a different id.
    PeerProfile announced = seedProfile(FuzzParty::alice, "Alice");
    announced.id = kSeedVisitorAlias;
    announced.recognition = {recognition_tags::tag(Bytes(32, 1), kSeedVisitorAlias)};
    announced.supportsSocialProfile = true;
    // The surface is set to publicAnnouncement before the projection is turned into an
    // announcement, because the projection itself says where the profile is to be shown. The
    // support flag is set next to it, so the written profile both claims and carries a social
    // profile.
    SocialProfileProjection projection;
    projection.surface = ProfileSurface::publicAnnouncement;
    projection.visible = true;
    projection.avatar = ComposedProfileAvatar(ProfileAvatarColor::teal);
    projection.interests = {ProfileInterest::music, ProfileInterest::hiking};
    announced.socialProfile = SocialProfileAnnouncement::fromProjection(projection, std::nullopt);
    return {
        {"admission_alice", admission(0x17)},
        {"admission_carol", admission(0x18)},
        {"profile", seedWithMode(1, seedCbor(announced.toJson()))},
    };
}

Seeds discoveryRecognitionSeeds() {
    // The profile is built from nothing here and not with seedProfile, so it holds only an id, a
    // name and two tags. The secrets behind the tags are 0x28 and 0x27, and 0x28 is also the
    // secret of carol in the contact book below.
    PeerProfile announced;
    announced.id = kSeedVisitorAlias;
    announced.name = "Ulvoxen";
    announced.recognition = {recognition_tags::tag(Bytes(32, 0x28), kSeedVisitorAlias),
                             recognition_tags::tag(Bytes(32, 0x27), kSeedVisitorAlias)};
    const Bytes noiseKey(32, 0x4e);
    // After the leading 1 comes the length of the key, 32, which must stay equal to the size of
    // noiseKey. The key itself, an 8 and the tag follow in that order.
    Bytes bitchat{1, 32};
    bitchat.insert(bitchat.end(), noiseKey.begin(), noiseKey.end());
    bitchat.push_back(8);
    // The bitchat tag is computed over the Noise key and not over an alias, with the same 0x27
    // secret as the second recognition tag. The key must therefore be the one already written into
    // the input.
    const Bytes tag = recognition_tags::bitchatTag(Bytes(32, 0x27), noiseKey);
    bitchat.insert(bitchat.end(), tag.begin(), tag.end());
    // The book mixes entries a reader must tell apart: a secret that is not base64, a full contact
    // with a profile, and a number as the key with a valid secret but no profile. The broken one
    // comes first, so a reader that stops at it never reaches carol.
    ValueMap book;
    book.append(Value("broken"), ValueMap{{"secret", "not base64!"}});
    book.append(Value("carol"), ValueMap{{"secret", base64Encode(Bytes(32, 0x28))},
                                         {"profile", ValueMap{{"id", "carol"}, {"name", "Carol"}}}});
    book.append(Value(7), ValueMap{{"secret", base64Encode(Bytes(32, 0x29))}});
    return {
        {"profile", seedWithMode(0, seedCbor(announced.toJson()))},
        {"bitchat", bitchat},
        {"contact_book", seedWithMode(2, seedCbor(book))},
    };
}

// --- social wire, private maps, stored state ---------------------------------

Seeds socialWireSeeds() {
    SocialProfileProjection projection;
    projection.visible = true;
    projection.avatar = ComposedProfileAvatar(ProfileAvatarColor::violet, "★");
    projection.about = "Walks, tea and long maps";
    projection.availability = ProfileAvailability::available;
    projection.interests = {ProfileInterest::conversation, ProfileInterest::travel};
    projection.photo = true;
    projection.age = 17;
    // The lambda changes the shared projection, so surface and age stay as the last call left
    // them. Both are set again on every call, which keeps the three lists independent of the order
    // in which they are built; the other fields are common to them.
    const auto list = [&](ProfileSurface surface, std::optional<std::int64_t> age) {
        projection.surface = surface;
        projection.age = age;
        // The surface is passed twice, inside the projection and as an argument, and the two agree
        // because both come from the same parameter. The encoder's result is dereferenced, so the
        // projection must be one it can write for that surface.
        return seedCbor(*SocialProfileWire::encode(projection, std::chrono::minutes(5), surface));
    };
    // The size is chosen to need a second block. The photo_block seed uses digest 1 at offset
    // 6144, which leaves 7000 - 6144 = 856 bytes for a short last block. A photo of 6144 bytes or
    // fewer would have no digest at index 1.
    const Bytes photo(7000, 0x3c);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    // This inventory lists offset 0 alone, so the request is about one block out of two. Digest,
    // size and block size come from the descriptor, which ties the request to the same photo as
    // the offer.
    const auto wanted =
        FileChunkInventory::fromOffsets(descriptor.digest(), std::vector<std::int64_t>{0}, descriptor.size(),
                                        {.blockBytes = ProfilePhotoDescriptor::kBlockBytes});
    // The age of 17 goes only into the private profile, while the public ones are built with 30.
    // Each photo control takes its own new token, so offer, request and block share a photo but do
    // not form one exchange.
    return {
        {"profile_private", seedWithMode(0, list(ProfileSurface::encryptedProfile, 17))},
        {"profile_public_photo", seedWithMode(5, list(ProfileSurface::encryptedPublicProfile, 30))},
        {"profile_announced", seedWithMode(2, list(ProfileSurface::publicAnnouncement, 30))},
        {"photo_offer", seedWithMode(0, seedCbor(ProfilePhotoControl::offer(newToken(), descriptor).toPayload()))},
        {"photo_request", seedWithMode(0, seedCbor(ProfilePhotoControl::request(newToken(), wanted).toPayload()))},
        {"photo_block",
         seedWithMode(0, seedCbor(ProfilePhotoControl::block(newToken(), descriptor.blockDigests()[1], 6144,
                                                             Bytes(photo.begin() + 6144, photo.end()))
                                      .toPayload()))},
        {"wave_photo_control",
         seedWithMode(0, seedCbor(WavePhotoWire::control(ProfilePhotoControl::query(newToken()))))},
        {"wave_policy", seedWithMode(0, seedCbor(WavePolicy::encode(WaveAgeBand::teenagers)))},
    };
}

// Each input is a single CBOR value with no mode byte in front. The values differ in shape as well
// as content: maps for the hotspot and the fast lanes, a packed value for the ids, and bare
// strings for the addresses.
Seeds privateMapSeeds() {
    const FastLaneCapabilities lanes(FastLanePlatform::linux, {FastLaneMedium::lan, FastLaneMedium::hotspot},
                                     {.awareModes = {FastLaneAwareMode::pairedR4}, .canJoinHotspot = true});
    // The three ids are new on every run, so the inventory seed changes its bytes each time it is
    // written, though not its number of ids.
    const std::vector<std::string> ids{newToken(), newToken(), newToken()};
    // The IPv6 address has a compressed run of zeros and a zone after the percent sign, two forms
    // an IPv4 reader never meets.
    return {
        {"hotspot", seedCbor(HotspotParameters("Ulvoxen 4F", "correct horse", "192.168.43.1", 48231).toPrivateMap())},
        {"fast_lanes", seedCbor(lanes.toPrivateMap())},
        {"inventory", seedCbor(Value(InventoryIds::pack(ids)))},
        {"address_v4", seedCbor(Value("192.168.1.20"))},
        {"address_v6", seedCbor(Value("fd12:3456::1%wlan0"))},
    };
}

// The offer fills its optional parts as well, such as the discovery map, the prompt id, the role
// and the parameters, so the mutations start from a message in which those fields are present.
// Reply, ready and cancel are short notes; ready and cancel take new tokens and so do not refer to
// this offer.
Seeds fastLaneNegotiationSeeds() {
    FastLaneOffer offer;
    offer.token = newToken();
    offer.medium = FastLaneMedium::wifiAware;
    offer.capabilities = FastLaneCapabilities(FastLanePlatform::apple, {FastLaneMedium::wifiAware},
                                              {.awareModes = {FastLaneAwareMode::pairedR4}})
                             .toPrivateMap();
    offer.discovery = ValueMap{{"id", "alias"}, {"name", "Alice"}};
    offer.uniqueId = "file-1";
    offer.fileSize = 2000000000;
    offer.fileHash = std::string(64, 'e');
    offer.mayPrompt = true;
    offer.networkPromptId = newToken();
    offer.role = FastLaneRole::listener;
    offer.parameters = ValueMap{{"psk", std::string(43, 'A')}};
    const FastLaneOfferReply reply{true, ValueMap{{"id", "alias"}}};
    const FastLaneParametersNote ready{newToken(), ValueMap{{"loopbackPort", 45821}}};
    const FastLaneCancelNote cancel{newToken(), true, true, false};
    return {
        {"offer", seedCbor(offer.write())},
        {"reply", seedCbor(reply.write())},
        {"ready", seedCbor(ready.write())},
        {"cancel", seedCbor(cancel.write())},
    };
}

// Mode 0 carries an exported identity with metadata, mode 1 a time text and mode 2 a keyring as
// JSON. The identities are the fixed ones, so the exported secrets belong to the fuzz parties and
// to nobody else.
Seeds storedIdentitySeeds() {
    const auto text = [](std::uint8_t mode, std::string_view body) { return seedWithMode(mode, asBytes(body)); };
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    // The keyring is built around one fixed moment. Alice's key is retired 300 seconds after it,
    // exactly when bob's key is created, so the two periods meet without a gap. Bob's null
    // retirement marks a key still in use.
    const ProtocolTime created(std::chrono::seconds(1767225000));
    const ValueMap keyring{
        {"generation", 3},
        {"keys", Value::List{ValueMap{{"key", alice.exportSecret()},
                                      {"created", isoTimeText(created)},
                                      {"retired", isoTimeText(created + std::chrono::seconds(300))}},
                             ValueMap{{"key", bob.exportSecret()},
                                      {"created", isoTimeText(created + std::chrono::seconds(300))},
                                      {"retired", nullptr}}}},
    };
    // The second time text departs from the first at several places at once: a leading plus sign,
    // a space for the T, a comma before a one-digit fraction, and an offset of two hours in place
    // of the Z.
    return {
        {"identity", text(0, alice.exportSecretWithMetadata(ValueMap{{"name", "alice"}, {"since", 2024}}))},
        {"time", text(1, "2024-05-01T10:30:00.000250Z")},
        {"time_offset", text(1, "+2024-05-01 10:30:00,5+02:00")},
        {"keyring", text(2, toJsonText(Value(keyring)))},
    };
}

// One mode byte (0: as written; 1: signed again by the fuzz target's
// neighbour) and a frame that bob writes to alice's router.
Seeds meshIngressSeeds() {
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& mallory = fuzzIdentity(FuzzParty::mallory);
    // Signed by `signer` (bob unless said), as bob's link carries it.
    const auto frame = [&](std::uint8_t mode, ValueMap body, std::int64_t lifetimeMs,
                           const MeshIdentity* signer = nullptr) {
        // The signer is a pointer so that it can be left out. The chosen identity is used for the
        // profile and for the signature alike, so the frame is always signed by the party whose
        // keys it shows.
        const auto& by = signer == nullptr ? bob : *signer;
        ValueMap full{{"version", 4}};
        // The body goes in first and the profile and lifetime after it, so a body that held either
        // name would not keep its own value.
        for (const auto& [key, value] : body) full.set(key, value);
        full.set("profile", ValueMap{{"id", by.id()}, {"name", "Ulvoxen"}, {"identity", by.publicKeys()}});
        full.set("lifetimeMs", lifetimeMs);
        // Signing comes before remainingMs is added, so the signature does not cover that field.
        // It starts equal to the lifetime, as in a frame that has spent no time on the way.
        // Setting it earlier would make it part of the signed content.
        auto signedFrame = MeshWire::sign(full, by);
        signedFrame.set("remainingMs", lifetimeMs);
        Bytes input{mode};
        const auto wire = MeshWire::encode(signedFrame);
        input.insert(input.end(), wire.begin(), wire.end());
        return input;
    };
    // Key and data have plausible lengths, 32 and 44 bytes, but are plain fills. A frame built
    // from them can be routed by its outer fields, while its content is not a real sealed message.
    const ValueMap sealed{{"key", base64Encode(Bytes(32, 0x09))},
                          {"data", base64Encode(Bytes(44, 0x5a))},
                          {"bulk", false},
                          {"large", false}};
    // The recipient is what separates the cases: a body to mallory has to be passed on by alice's
    // router, and one to alice has reached its end.
    const auto data = [&](const char* id, const MeshIdentity& to) {
        ValueMap body{{"kind", "data"}, {"id", id}, {"to", to.id()}};
        for (const auto& [key, value] : sealed) body.set(key, value);
        return body;
    };
    ValueMap transient = data("EEEEEEEEEEEEEEEEEEEEEEEE", mallory);
    // The kind is replaced while the map is still unsigned. The signature is made later, inside
    // frame(), so it covers transientData and not the kind that data() wrote.
    transient.set("kind", "transientData");
    const std::vector<std::string> intent{"FFFFFFFFFFFFFFFFFFFFFFFF"};
    // The kind stands both in the frame and in the payload, and the two must agree for the floor
    // message to be consistent. The payload carries its single id in the packed form of
    // InventoryIds.
    const ValueMap floor{
        {"kind", "talkieFloor"},
        {"id", "GGGGGGGGGGGGGGGGGGGGGGGG"},
        {"reach", 1},
        {"voiceFastReach", 7},
        {"payload",
         ValueMap{
             {"kind", "talkieFloor"}, {"version", 1}, {"packedIds", InventoryIds::pack(intent)}, {"state", true}}}};
    // The ids are one repeated letter of equal length, so frames are easy to tell apart. The
    // receipt's ack repeats the id of data-relayed and goes to the same recipient, mallory. Only
    // the frame of unknown kind uses mode 1; the others keep the signature made here.
    return {
        {"presence", frame(0,
                           ValueMap{{"kind", "presence"},
                                    {"id", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                                    {"addresses", Value::List{"10.0.0.2"}},
                                    {"supportsPackedInventory", true}},
                           90000)},
        {"data-relayed", frame(0, data("BBBBBBBBBBBBBBBBBBBBBBBB", mallory), 3600000)},
        {"data-addressed", frame(0, data("CCCCCCCCCCCCCCCCCCCCCCCC", alice), 3600000)},
        {"receipt", frame(0,
                          ValueMap{{"kind", "receipt"},
                                   {"id", "DDDDDDDDDDDDDDDDDDDDDDDD"},
                                   {"ack", "BBBBBBBBBBBBBBBBBBBBBBBB"},
                                   {"to", mallory.id()}},
                          60000)},
        {"transient", frame(0, transient, 20000)},
        {"talkie-floor", frame(0, floor, 20000)},
        {"leave", frame(0, ValueMap{{"kind", "leave"}, {"id", "HHHHHHHHHHHHHHHHHHHHHHHH"}}, 90000)},
        {"unknown-resigned", frame(1, ValueMap{{"kind", "future"}, {"id", "IIIIIIIIIIIIIIIIIIIIIIII"}}, 60000)},
        // A relay passing on another peer's presence with hops 0, as if heard first hand.
        {"presence-relayed-as-direct", frame(0,
                                             ValueMap{{"kind", "presence"},
                                                      {"id", "JJJJJJJJJJJJJJJJJJJJJJJJ"},
                                                      {"supportsNoticeBoard", true},
                                                      {"supportsAreaVoiceFast", true}},
                                             90000, &mallory)},
        // A direct write that leans on a direct route the link never proved.
        {"data-direct-only", frame(
                                 0,
                                 [&] {
                                     // A small lambda is used because the flag has to be added to
                                     // the finished body before frame() signs it. Added
                                     // afterwards, directOnly would not be covered by mallory's
                                     // signature.
                                     auto body = data("KKKKKKKKKKKKKKKKKKKKKKKK", alice);
                                     body.set("directOnly", true);
                                     return body;
                                 }(),
                                 30000, &mallory)},
    };
}

// The inputs have no mode byte, so their own first bytes are what tells the forms apart. The same
// text envelope appears framed and as bare JSON, and the group message is text behind a prefix.
Seeds privateApplicationSeeds() {
    const std::string text = R"({"type":"text","payload":{"text":"hi","uniqueId":"m-1"}})";
    // The body is a string that itself holds JSON, so its quotes are escaped once. The raw string
    // literal keeps those backslashes as written; in an ordinary literal they would have to be
    // doubled.
    const std::string group = R"(GROUP:{"body":"{\"kind\":\"post\"}"})";
    const ValueMap gathering{{"type", "gatheringFrame"}, {"payload", "x"}};
    // The datagram is filled in field by field and not sealed with a cipher. Its 24 bytes are a
    // fill, which is enough for a reader that only has to recognise and split it.
    const SessionDatagram datagram{std::string(32, 'a'), 7, Bytes(24, 0x11)};
    return {
        {"lost_session_notice", NoiseSessionLostNotice{std::string(32, 'b')}.write()},
        {"text_envelope_frame", encodeApplicationEnvelope(text)},
        {"text_envelope", Bytes(text.begin(), text.end())},
        {"group_envelope", Bytes(group.begin(), group.end())},
        {"gathering_exchange", BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(gathering))},
        {"noise_datagram", datagram.write()}};
}

// Opened deferred applications: the first byte says whether a file was offered.
Seeds deferredApplicationSeeds() {
    // The leading byte is chosen by the caller and is not derived from the envelope. It is 1 for
    // the file offer and 0 for the two texts, so a new seed must set it to match its type.
    const auto seed = [](std::uint8_t fileOffer, const ValueMap& envelope) {
        Bytes input{fileOffer};
        const Bytes frame = encodeApplicationEnvelope(envelope);
        input.insert(input.end(), frame.begin(), frame.end());
        return input;
    };
    const ValueMap text{{"type", "text"},
                        {"payload", ValueMap{{"messageType", "text"}, {"message", "hi"}, {"uniqueId", "m-1"}}}};
    const ValueMap offer{{"type", "fileOffer"}, {"payload", ValueMap{{"uniqueId", "f-1"}, {"name", "a.jpg"}}}};
    // The distress text has the chat type and message type and is told apart by the sos flag in
    // its payload, not by a type of its own.
    const ValueMap sos{
        {"type", "chat"},
        {"payload", ValueMap{{"messageType", "chat"}, {"message", "help"}, {"uniqueId", "s-1"}, {"sos", true}}}};
    return {{"text", seed(0, text)}, {"file_offer", seed(1, offer)}, {"sos_text", seed(0, sos)}};
}

Seeds meshWireSeeds() {
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const ValueMap profile{{"id", alice.id()}, {"name", "alice"}, {"identity", alice.publicKeys()}};
    // hopLimit and remainingMs are set only after signing, because they describe the journey and
    // not the message. With a lifetime of 60000 and 59000 remaining, the frame looks as if it had
    // already spent one second on the way.
    auto data = MeshWire::sign(ValueMap{{"version", 4},
                                        {"kind", "data"},
                                        {"id", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                                        {"profile", profile},
                                        {"lifetimeMs", 60000},
                                        {"to", fuzzIdentity(FuzzParty::bob).id()},
                                        {"data", base64Encode(Bytes(40, 0x5a))}},
                               alice);
    data.set("hopLimit", 7);
    data.set("remainingMs", 59000);
    auto presence = MeshWire::sign(ValueMap{{"version", 4},
                                            {"kind", "presence"},
                                            {"id", "BBBBBBBBBBBBBBBBBBBBBBBB"},
                                            {"profile", profile},
                                            {"lifetimeMs", 90000},
                                            {"addresses", Value::List{"lan:10.0.0.2"}},
                                            {"supportsAreaVoice", true}},
                                   alice);
    // highPath joins remainingMs outside the signature, whereas supportsAreaVoice and the
    // addresses were in the map when it was signed and are covered by it.
    presence.set("highPath", true);
    presence.set("remainingMs", 90000);
    auto selfTest = MeshWire::sign(
        ValueMap{{"version", 4}, {"kind", "selfTest"}, {"id", "st:probe"}, {"profile", profile}, {"lifetimeMs", 30000}},
        alice);
    // The wire type and the two test fields follow after signing, so they too lie outside the
    // signature. The id has a prefix and is shorter than the 24 characters the other two frames
    // use.
    selfTest.set("_wireType", 9);
    selfTest.set("testPath", 1);
    selfTest.set("testSteps", 1);
    selfTest.set("remainingMs", 30000);
    return {
        {"data", MeshWire::encode(data)},
        {"presence", MeshWire::encode(presence)},
        {"type9", MeshWire::encode(selfTest)},
    };
}

Seeds bleMeshLinkSeeds() {
    // Records of ble_mesh_link_fuzz.cpp: a control byte, a 2-byte length and
    // one write to the device's peripheral (control bit 0 clear) or central link.
    const auto record = [](Bytes& input, std::uint8_t control, const Bytes& fragment) {
        // A record can describe at most 65535 bytes, since only two length bytes are written, the
        // high one first. The fragments made here are cut for a packet length of 64, far below
        // that.
        input.push_back(control);
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    const auto frameRecords = [&record](Bytes& input, std::uint8_t control, const Bytes& frame, std::uint32_t sequence,
                                        int kind) {
        // One frame may become several records, and they all get the same control byte. The nonce
        // stays the same across a seed while the sequence number changes per frame, which keeps
        // the fragments of different frames apart.
        auto fragments = BleFraming::fragment(frame, 0x5eed0002, sequence, kind, 64);
        while (auto fragment = fragments.next()) record(input, control, *fragment);
    };
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    // Without a nonce the field is left out altogether and not written as null. The seeds use both
    // forms, one as a plain greeting and one as a challenge.
    const auto hello = [&bob](std::optional<std::string> nonce) {
        ValueMap map{{"version", 4}, {"id", bob.id()}, {"peripheral", true}};
        if (nonce) map.set("nonce", *nonce);
        return BinaryCodec::frame(1, BinaryCodec::encodeMap(map));
    };
    // This envelope is signed with only a version, a kind and an id. It has no profile and no
    // lifetime, unlike the full frames built in meshWireSeeds.
    auto envelope = MeshWire::sign(ValueMap{{"version", 4}, {"kind", "data"}, {"id", "HHHHHHHHHHHHHHHHHHHHHHHH"}}, bob);
    envelope.set("remainingMs", 30000);

    // A greeting, an envelope, a second greeting and a one-byte frame arrive in turn, with
    // sequences 1 to 4. Controls 0 and 2 both have bit 0 clear, so the whole seed stays on the
    // peripheral link.
    Bytes greeted{0x01};
    frameRecords(greeted, 0, hello(std::nullopt), 1, 1);
    frameRecords(greeted, 2, MeshWire::encode(envelope), 2, 2);
    frameRecords(greeted, 0, hello(std::nullopt), 3, 1);
    frameRecords(greeted, 0, Bytes{0}, 4, 3);
    // The same party first greets without a nonce and then with one of 16 bytes, so the challenge
    // reaches a link that already knows the peer.
    Bytes challenged{0x00};
    frameRecords(challenged, 0, hello(std::nullopt), 1, 1);
    frameRecords(challenged, 0, hello(base64Encode(Bytes(16, 0x42))), 2, 1);
    // Control 1 has bit 0 set and goes to the central link. Control 4 is binary 100, so bit 0 is
    // clear and the second greeting goes to the peripheral link: the same peer appears on both.
    Bytes central{0x03};
    frameRecords(central, 1, hello(base64Encode(Bytes(16, 0x42))), 1, 1);
    frameRecords(central, 4, hello(std::nullopt), 2, 1);
    return {{"greeted", greeted}, {"challenged", challenged}, {"central", central}};
}

Seeds bleReassemblerSeeds() {
    // Records of ble_reassembler_fuzz.cpp: a 2-byte length and a fragment.
    const auto record = [](Bytes& input, const Bytes& fragment) {
        // High byte first: a fragment of 300 bytes would be written as 1 and 44, since 256 + 44 =
        // 300. The length counts the fragment alone and not these two bytes.
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    // The bytes count upwards and start again at 0 after 255, so a fragment put in the wrong place
    // usually changes the frame. An all-equal fill would hide such a swap. The frame is moved into
    // the fragmenter and must not be used afterwards.
    const auto fragmentsOf = [](std::size_t size, std::uint32_t sequence, int kind, int packetLength) {
        Bytes frame(size);
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i);
        auto fragments = BleFraming::fragment(std::move(frame), 0x5eed0001, sequence, kind, packetLength);
        std::vector<Bytes> out;
        while (auto fragment = fragments.next()) out.push_back(std::move(*fragment));
        return out;
    };
    // The last four bytes spell 0x5eed0001, the nonce that fragmentsOf gives to BleFraming. The
    // two must change together, or the hello seed would announce a nonce that its fragments do not
    // carry.
    const Bytes expectNonce{0x01, 0x5e, 0xed, 0x00, 0x01};
    const Bytes anyNonce{0x00, 0x00, 0x00, 0x00, 0x00};

    Bytes hello = expectNonce;
    for (const auto& fragment : fragmentsOf(120, 1, 1, 20)) record(hello, fragment);
    // The records of two frames alternate, so both are incomplete at once. The loop runs to the
    // longer list and checks each index, because the frames split into different numbers of
    // fragments: 300 bytes at 185 and 40 bytes at 20.
    Bytes interleaved = anyNonce;
    const auto first = fragmentsOf(300, 2, 2, 185);
    const auto second = fragmentsOf(40, 3, 3, 20);
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) record(interleaved, first[i]);
        if (i < second.size()) record(interleaved, second[i]);
    }
    // At a packet length of 512, 1100 bytes need at least three fragments. Turned round, the last
    // one arrives first and the frame can only be complete when its beginning comes in at the end.
    Bytes reversed = anyNonce;
    auto backwards = fragmentsOf(1100, 4, 2, 512);
    std::reverse(backwards.begin(), backwards.end());
    for (const auto& fragment : backwards) record(reversed, fragment);
    // A 16-byte frame fits one packet of 185, so single[0] is the whole frame. It is sent twice in
    // a row and once more after a lone 0xff, which is written without the length and fragment of a
    // normal record.
    Bytes repeatedLater = anyNonce;
    const auto single = fragmentsOf(16, 5, 2, 185);
    record(repeatedLater, single[0]);
    record(repeatedLater, single[0]);
    repeatedLater.push_back(0xff);
    record(repeatedLater, single[0]);
    return {
        {"hello", hello},
        {"interleaved", interleaved},
        {"reversed", reversed},
        {"repeated_later", repeatedLater},
    };
}

// The card is written in two ways: through ContactCard::select from checked details, and by hand
// as a raw list. The hand-written one shows a reader values the writer's own path need not
// produce. The uid has 24 characters and includes both the hyphen and the underscore.
Seeds contactCardSeeds() {
    constexpr const char* uid = "Ab-_0123456789abcdefghij";
    const ContactDetails details({.displayName = "Ann Lee",
                                  .givenName = "Ann",
                                  .familyName = "Lee",
                                  .phones = {"+33 6 12 34 56 78", "06.12.34.56.78"},
                                  .emails = {"Ann@Example.org"},
                                  .organization = "Market",
                                  .note = "met\nat the market"});
    // This set has to name each field to be shared, since select is told what to include. The
    // phone_only seed passes a set of one over the same details.
    const std::set<ContactDetailField> every{ContactDetailField::displayName, ContactDetailField::givenName,
                                             ContactDetailField::familyName,  ContactDetailField::phone,
                                             ContactDetailField::email,       ContactDetailField::organization,
                                             ContactDetailField::note};
    // A sender that wrote its values as typed, for the reader's normalizing.
    const ValueMap typed{{"type", "contactCard"},
                         {"payload", Value::List{uid, " Ann ", nullptr, nullptr,
                                                 Value::List{"+33\u00a06 12 34 56 78", "\u0660\u0661\u0662"},
                                                 Value::List{"a@X.ORG"}, nullptr, "a\r\nb"}}};
    // The raw list is read by position, and nulls hold the places of absent values. Its phone
    // entries contain a no-break space and Arabic-Indic digits, its address has capitals, and its
    // note has a CR LF pair, so each calls for a different kind of normalizing.
    return {
        {"card", ContactCard::select(details, every, uid).encode()},
        {"phone_only", ContactCard::select(details, {ContactDetailField::phone}, uid).encode()},
        {"typed", BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(typed))},
    };
}

// The requests a LAN host's tests send: an upgrade, content, a monitor
// preflight and post, and two requests pipelined; and what hostile clients
// send: an upgrade with pings or an unmasked frame right behind it, a
// request that closes its connection, and a line that is no head.
Seeds httpRequestHeadSeeds() {
    // asBytes is called twice, once for each end of the range. That works because it gives a view
    // of the same characters both times; iterators from two separate copies would not belong
    // together.
    const auto head = [](std::string_view text) { return Bytes(asBytes(text).begin(), asBytes(text).end()); };
    const std::string upgrade =
        "GET /ulvox/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A masked ping of 125 bytes under a zero mask, as a flooding client sends it.
    const std::string ping = std::string("\x89\xfd", 2) + std::string(4, '\0') + std::string(125, 'p');
    // Each ping is 2 header bytes, 4 mask bytes and 125 of payload, 131 in all, so eight add 1048
    // bytes directly behind the blank line that ends the head. In the header, 0xfd is the mask bit
    // 0x80 plus the length 125, the most a WebSocket control frame may carry.
    std::string pings = upgrade;
    for (int i = 0; i < 8; ++i) pings += ping;
    // The unmasked frame is given with its length of 7: two header bytes and "hello". Its second
    // byte, 5, lacks the mask bit that a client must set. The post seed ends after its head
    // although it declares 69 bytes, and the pipelined one puts a second head right behind the
    // first.
    return {
        {"upgrade_then_pings", head(pings)},
        {"upgrade_then_unmasked", head(upgrade + std::string("\x82\x05hello", 7))},
        {"connection_close", head("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")},
        {"not_a_head", head("NOT A HEAD\r\n\r\n")},
        {"upgrade", head("GET /ulvox/v1 HTTP/1.1\r\nHost: 127.0.0.2:45821\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\nOrigin: http://192.168.1.20\r\n\r\n")},
        {"discovery", head("HEAD /ulvox/discovery HTTP/1.1\r\nHost: 127.0.0.2\r\nAccept: */*\r\n\r\n")},
        {"preflight", head("OPTIONS /ulvox/monitor/v1/AAAAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\nOrigin: null\r\n"
                           "Access-Control-Request-Method: POST\r\n"
                           "Access-Control-Request-Headers: content-type\r\n\r\n")},
        {"post", head("POST /ulvox/monitor/v1/AAAAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\nOrigin: null\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Length: 69\r\n\r\n")},
        {"pipelined", head("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /index.html HTTP/1.0\r\n"
                           "Connection: keep-alive\r\n\r\n")},
    };
}

// Invitation links as an inviting device shows them, on IPv4 and IPv6.
Seeds appInvitationQrSeeds() {
    // Both links show alice's public keys, so they differ only in origin and token. The IPv6
    // origin is handed over as a bare address without brackets, and the port travels as a separate
    // number.
    const auto keys = InvitationKeys::fromIdentity(fuzzIdentity(FuzzParty::alice).publicKeys());
    const auto text = [](const AppInvitationQr& link) {
        // The encoded link is kept in a local first, so that both ends of the range below point
        // into one living string. Calling encode() for each end would give iterators into two
        // different temporaries.
        const auto written = link.encode();
        return Bytes(asBytes(written).begin(), asBytes(written).end());
    };
    return {
        {"ipv4", text(AppInvitationQr(InvitationOrigin{"192.168.1.20", 45821}, "AbCdEfGhIjKlMnOpQrStUv_-", keys))},
        {"ipv6", text(AppInvitationQr(InvitationOrigin{"fd00::7", 8080}, "ZZZZZZZZZZZZZZZZZZZZZZZZ", keys))},
    };
}

// A notice as a broadcaster publishes it, and the signals a watcher and a
// broadcaster exchange.
Seeds liveVideoSeeds() {
    // Session and viewer are both 24 characters long. The notice and the signals share the same
    // session, so they belong to one broadcast, though mode 0 reads the notice and mode 1 the
    // signals.
    const std::string session = "LiveVideoLiveVideoLive01";
    const std::string viewer = "ViewerViewerViewerViewer";
    const auto notice = LiveVideoLanNotice::sign(
        fuzzIdentity(FuzzParty::alice), session, [] { return true; }, 45821);
    const auto text = notice.text();
    // This makes a SHA-256 fingerprint in the form SDP uses: 32 byte pairs with colons between
    // them. The first pair gets no colon, so the text has 32 * 2 + 31 = 95 characters. Another
    // count would not fit the algorithm named in the offer.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    const std::string offer =
        "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\na=fingerprint:sha-256 " + hex +
        "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
        "a=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
    // The proof is a fill of 64 bytes, not a signature made by a member. It gives the group watch
    // the right shape without making it a proof that would verify.
    const LiveVideoGroupProof proof{"member-1", Bytes(64, 0x3c)};
    return {
        {"notice", seedWithMode(0, asBytes(text))},
        {"watch", seedWithMode(1, LiveVideoSignal(session, LiveVideoMethod::watch, viewer).toWire())},
        {"group_watch", seedWithMode(1, LiveVideoSignal(session, LiveVideoMethod::watch, viewer, std::nullopt,
                                                        std::nullopt, std::nullopt, proof)
                                            .toWire())},
        {"offer", seedWithMode(1, LiveVideoSignal(session, LiveVideoMethod::offer, viewer, offer).toWire())},
        {"candidate", seedWithMode(1, LiveVideoSignal(session, LiveVideoMethod::candidate, viewer,
                                                      "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", 0)
                                          .toWire())},
    };
}

// Sequences of LAN live-video session records: a shape byte, then per
// record a direction byte and a two-byte length.
Seeds lanLiveVideoSequenceSeeds() {
    const std::string session = "LiveVideoLiveVideoLive01";
    const std::string viewer = "ViewerViewerViewerViewer";
    // The direction is seen from the session under test: 1 for a record it sends and 0 for one it
    // receives. The length covers only what writeRecord gives, high byte first, and so must stay
    // within 65535.
    const auto record = [](bool outgoing, const LiveVideoSignal& signal) {
        const Bytes bytes = LanLiveVideoSession::writeRecord(signal);
        Bytes out{static_cast<std::uint8_t>(outgoing ? 1 : 0), static_cast<std::uint8_t>(bytes.size() >> 8),
                  static_cast<std::uint8_t>(bytes.size() & 0xff)};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
    // The records are joined without a count or a separator, so their own lengths are the only
    // thing that marks where the next one begins.
    const auto sequence = [](std::uint8_t shape, std::initializer_list<Bytes> records) {
        Bytes out{shape};
        for (const Bytes& part : records) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const LiveVideoSignal watch(session, LiveVideoMethod::watch, viewer);
    const LiveVideoSignal groupWatch(session, LiveVideoMethod::watch, viewer, std::nullopt, std::nullopt, std::nullopt,
                                     LiveVideoGroupProof{"member-1", Bytes(64, 0x3c)});
    const LiveVideoSignal candidate(session, LiveVideoMethod::candidate, viewer,
                                    "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", 0);
    const LiveVideoSignal stop(session, LiveVideoMethod::stop, viewer);
    // The foreign session name has the same 24 characters as the real one, so this signal is well
    // formed and wrong only in whose session it names.
    const LiveVideoSignal elsewhere("OtherVideoOtherVideoOthe", LiveVideoMethod::watch, viewer);
    // The first two sequences mirror each other: a listener receives the watch and sends a
    // candidate, a watcher sends the watch and receives one. The third sends a candidate too
    // early, then a watch for another session, then the right watch twice, so order, identity and
    // repetition are each tried.
    return {
        {"listener_watched", sequence(1, {record(false, watch), record(true, candidate), record(false, stop)})},
        {"watcher_group", sequence(2, {record(true, groupWatch), record(false, candidate), record(true, stop)})},
        {"before_watch",
         sequence(1, {record(false, candidate), record(false, elsewhere), record(false, watch), record(false, watch)})},
    };
}

Seeds nearbyFragmentSeeds() {
    // Records of nearby_fragments_fuzz.cpp: a 2-byte length and a payload.
    const auto record = [](Bytes& input, const Bytes& fragment) {
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    // Stepping by 13 and keeping the low 8 bits gives 256 different values before the pattern
    // repeats, because 13 is odd. Index 20, for example, gives 260 - 256 = 4. Misplaced pieces
    // therefore tend to show in the content.
    const auto frameOf = [](std::size_t size) {
        Bytes frame(size);
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
        return frame;
    };
    Bytes inOrder;
    // The frames are 40, 41 and 42 bytes long under sequences 0, 1 and 2, so a frame delivered
    // under the wrong number is also seen by its size.
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        record(inOrder, NearbyFragments::fragment(sequence, frameOf(40 + sequence), 0));
    }
    // Sequence 1 comes before 0, so it has to wait. Sequence 0 then arrives twice with the same
    // content, and 2 follows, which covers a gap, a repeat and the normal case after both.
    Bytes reordered;
    record(reordered, NearbyFragments::fragment(1, frameOf(9), 0));
    record(reordered, NearbyFragments::fragment(0, frameOf(60), 0));
    record(reordered, NearbyFragments::fragment(0, frameOf(60), 0));
    record(reordered, NearbyFragments::fragment(2, frameOf(7), 0));
    // The short last fragment of a two-fragment frame, its first still missing.
    Bytes lastPart;
    // The last argument selects the fragment, and 1 is the second of this frame. Its first is
    // never written, so sequence 0 stays incomplete while the small frame of sequence 1 arrives
    // whole behind it.
    record(lastPart, NearbyFragments::fragment(0, frameOf(24005), 1));
    record(lastPart, NearbyFragments::fragment(1, frameOf(3), 0));
    return {{"in_order", inOrder}, {"reordered", reordered}, {"last_part", lastPart}};
}

Seeds talkieOpusArchiveSeeds() {
    // talkie_opus_archive_fuzz.cpp: two bytes of the maximum (0, 0: the file
    // ceiling), then the archive.
    const auto packets = [](std::size_t count, std::size_t length) {
        // The fill is derived from the index, so neighbouring packets differ: 1, 8, 15 and so on.
        // From index 37 on, the value has passed 255 and wraps, as 37 * 7 + 1 = 260 becomes 4.
        std::vector<Bytes> list;
        for (std::size_t i = 0; i < count; ++i) list.emplace_back(length, static_cast<std::uint8_t>(i * 7 + 1));
        return list;
    };
    const auto withMaximum = [](std::uint16_t maximum, const Bytes& archive) {
        // The maximum is split with its high byte first, so 999 becomes 3 and 231.
        Bytes input{static_cast<std::uint8_t>(maximum >> 8), static_cast<std::uint8_t>(maximum)};
        input.insert(input.end(), archive.begin(), archive.end());
        return input;
    };
    // The counts agree at 320 samples a packet, with the second argument in units three times as
    // fine. For the long packets, 3 / 3 + 959 = 960, exactly 3 * 320. For the first seed, 312 / 3
    // + 16000 = 16104, just over the 16000 that 50 packets hold, hence 51. Changing one number
    // means changing the others.
    return {{"one_page", withMaximum(0, archiveTalkieOpus(packets(51, 10), 312, 16000))},
            {"two_audio_pages", withMaximum(0, archiveTalkieOpus(packets(300, 23), 0, 300 * 320))},
            {"long_packets", withMaximum(999, archiveTalkieOpus(packets(3, 600), 3, 959))}};
}

Seeds liveMediaSignalSeeds() {
    // Modes of live_media_signals_fuzz.cpp.
    const std::string listener = "ListenerListenerListener";
    // The last repetition is cut short so that the name has 24 characters, like the listener and
    // the session. Burst and listener also serve below as ids in other roles, since only their
    // form matters there.
    const std::string burst = "BurstBurstBurstBurstBurs";
    const std::string session = "SessionSessionSessionSes";
    TalkieBleSignalFields audio;
    audio.listener = listener;
    audio.burst = burst;
    audio.sequence = 0;
    audio.packets = {Bytes(20, 0x11), Bytes(21, 0x12)};
    // The finish continues the audio above it: the packets start at sequence 0 and there are two
    // of them, so the end stands at 2. The length fits too, as 600 + 120 / 3 = 640, which is two
    // packets of 320 samples.
    TalkieBleSignalFields finish;
    finish.listener = listener;
    finish.burst = burst;
    finish.sequence = 2;
    finish.samples = 600;
    finish.lookahead48k = 120;
    finish.digest = Bytes(32, 0x44);
    // The grant names two members and gives each an id, reusing listener and burst. The outer
    // listener is the id of member-1, so the receiver of the signal is found among the members.
    TalkieBleSignalFields granted;
    granted.listener = listener;
    granted.burst = burst;
    granted.groupGrant = TalkieGroupGrant("speaker", {{"member-1", listener}, {"member-2", burst}});
    BabyMonitorSignalFields heartbeat;
    heartbeat.challenge = burst;
    heartbeat.reply = false;
    heartbeat.state = std::int64_t{80};
    // Its text is used twice, in the monitor's candidate and in live_candidate, so the two signal
    // families are tried with the same ICE line.
    BabyMonitorSignalFields candidate;
    candidate.text = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";
    candidate.mid = "0";
    candidate.mediaLine = 1;
    BabyMonitorSignalFields sound;
    sound.activity = burst;
    sound.state = std::int64_t{11};
    // The mode picks the signal family: 0 for BLE talkie, 1 for live talkie, 2 for video
    // invitations and 3 for the baby monitor. Monitor signals are written as canonical CBOR of
    // their map, while the other families use their own toWire().
    return {
        {"ble_probe", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::probe).toWire())},
        {"ble_audio", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::audio, audio).toWire())},
        {"ble_finish", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::finish, finish).toWire())},
        {"ble_group_grant", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::grant, granted).toWire())},
        {"live_listen", seedWithMode(1, TalkieLiveSignal(TalkieLiveMethod::listen, listener).toWire())},
        {"live_candidate",
         seedWithMode(1, TalkieLiveSignal(TalkieLiveMethod::candidate, listener, burst, candidate.text, "0").toWire())},
        {"invitation", seedWithMode(2, LiveVideoInvitation(session).toWire())},
        {"invitation_withdrawn", seedWithMode(2, LiveVideoInvitation(session, true).toWire())},
        {"monitor_join", seedWithMode(3, CanonicalCbor::encode(
                                             Value(BabyMonitorSignal(BabyMonitorMethod::join, 0, session).toJson())))},
        {"monitor_heartbeat",
         seedWithMode(3, CanonicalCbor::encode(
                             Value(BabyMonitorSignal(BabyMonitorMethod::heartbeat, 4, session, heartbeat).toJson())))},
        {"monitor_candidate",
         seedWithMode(3, CanonicalCbor::encode(
                             Value(BabyMonitorSignal(BabyMonitorMethod::candidate, 5, session, candidate).toJson())))},
        {"monitor_sound",
         seedWithMode(3, CanonicalCbor::encode(
                             Value(BabyMonitorSignal(BabyMonitorMethod::soundRequest, 0, session, sound).toJson())))},

    };
}

// Requests as a browser frames them for the fuzz target's invitation: the
// MAC under the browser's key over the "frame" label.
Seeds browserMonitorWireSeeds() {
    // The wire object supplies both the session id and the MAC key, so a frame fits only a target
    // made from this same invitation token.
    const BrowserMonitorWire wire("AbCdEfGhIjKlMnOpQrStUv-_");
    const auto frame = [&](std::uint8_t kind, std::uint32_t sequence, const Bytes& payload) {
        Bytes out{1, 1, kind};
        // The session id is text on the object but raw bytes in the frame, so it is decoded before
        // it goes in.
        const Bytes id = base64Decode(wire.sessionId());
        out.insert(out.end(), id.begin(), id.end());
        // Four 32-bit numbers follow, each high byte first: the sequence, a zero, a count that
        // grows by 1000 per frame, and the payload size. For sequence 2 the third is 2000, written
        // 0, 0, 7, 208. The size comes from the payload itself and so cannot disagree with it.
        for (const std::uint32_t v : {sequence, 0u, 1000u * sequence, static_cast<std::uint32_t>(payload.size())}) {
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        out.insert(out.end(), payload.begin(), payload.end());
        // The explicit length keeps the two zero bytes: 26 characters, a zero, the five of "frame"
        // and a final zero make 33. Without it the string would end at the first zero and the MAC
        // would be taken over a different label.
        const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), out.begin(), out.end());
        // The MAC covers the label and then the whole frame up to this point. The tag is appended
        // to the frame only afterwards, and the label itself is never sent. Any field added to the
        // frame must go in before this step.
        const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    };
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";
    // The sequence numbers run from 1 to 4 across the seeds, as the requests of one browser would.
    // Poll and stop have an empty payload, so their size field is zero and the tag follows the
    // numbers directly.
    return {{"join", frame(1, 1, Bytes(18, 7))},
            {"answer", frame(3, 2, Bytes(sdp.begin(), sdp.end()))},
            {"poll", frame(4, 3, {})},
            {"stop", frame(6, 4, {})}};
}

// The escaped link has a space, a plus sign and a two-byte UTF-8 letter in its identity, which a
// query cannot carry unescaped without change. The reordered link is written by hand because the
// encoder has its own order; it must be read by parameter name.
Seeds babyMonitorLinkSeeds() {
    const auto text = [](const std::string& link) { return Bytes(link.begin(), link.end()); };
    return {{"link", text(BabyMonitorQr("monitor-identity", "SessionSessionSessionSes").encode())},
            {"escaped", text(BabyMonitorQr("monitor id+\xc3\xa9", "SessionSessionSessionSes").encode())},
            {"reordered", text("ulvoxen://monitor?id=SessionSessionSessionSes&from=m&v=1")}};
}

// The three commands share one id and one digest, so they speak of the same clip. The digest is
// that of a short text and not of the packets, so it has the right size but would not match the
// audio.
Seeds talkieOpusTransferSeeds() {
    const std::string id = "ab-_CDefGHijKLmnOPqrSTuv";
    const Bytes digest = crypto::sha256(asBytes("talkie clip"));
    // Each missing range is a start and a count: packet 0, packets 2 to 6, and packet 528. They
    // are in ascending order and do not touch, since 0 + 1 is below 2 and 2 + 5 is below 528.
    return {{"offer", TalkieOpusOffer(id, digest, 4000, 51, 16000, 312).encode()},
            {"missing", TalkieOpusMissing(id, digest, {{0, 1}, {2, 5}, {528, 1}}).encode()},
            {"packets", TalkieOpusPackets(id, digest, 7, {Bytes{1, 2, 3}, Bytes(23, 9)}).encode()}};
}

Seeds talkieOpusPayloadSeeds() {
    // talkie_opus_payload_fuzz.cpp: a form byte (0: bytes, 1: base64 text),
    // then the payload.
    const std::string id = "ab-_CDefGHijKLmnOPqrSTuv";
    const Bytes digest = crypto::sha256(asBytes("talkie clip"));
    // The form byte has to match how the payload was prepared. Text seeds go through the base64
    // step first and get 1; a raw command with 1, or encoded text with 0, would be a different
    // case from the one its name says.
    const auto form = [](std::uint8_t kind, const Bytes& payload) {
        Bytes input{kind};
        input.insert(input.end(), payload.begin(), payload.end());
        return input;
    };
    // The packets start at number 3 and have different lengths, 3 and 23 bytes, so a reader cannot
    // assume equal sizes or a start at zero.
    const Bytes packets = TalkieOpusPackets(id, digest, 3, {Bytes{1, 2, 3}, Bytes(23, 9)}).encode();
    const Bytes missing = TalkieOpusMissing(id, digest, {{0, 2}, {9, 4}}).encode();
    const auto text = [](const Bytes& command) {
        const std::string written = base64Encode(command);
        return Bytes(written.begin(), written.end());
    };
    const Bytes offer = TalkieOpusOffer(id, digest, 4000, 51, 16000, 312).encode();
    return {{"packets_bytes", form(0, packets)},
            {"missing_text", form(1, text(missing))},
            {"offer_text", form(1, text(offer))}};
}

Seeds contactIntroductionSeeds() {
    // contact_introduction_fuzz.cpp: a mode byte, then the reader's input.
    const std::string uid = "intro-_uid0123456789abcd";
    // The moment is given in microseconds, and the same number is written out in the presentation
    // seed at the end. The two should be changed together.
    const ProtocolTime opened{std::chrono::microseconds(1'700'000'000'000'000)};
    const auto step = [](const ContactIntroduction& packet) { return ContactIntroductionRecord::encodePacket(packet); };
    // The steps of one introduction share uid and role and lean on each other: the first of the
    // two commitments is the same 32 bytes as in the accept. A changed fill in one has to be
    // repeated in the other.
    const ContactIntroduction offer({std::string("Bob"), std::string("Meet Bob")}, IntroductionPhase::offer,
                                    IntroductionRole::first, uid);
    const ContactIntroduction accept({Bytes(32, 0x5a)}, IntroductionPhase::accept, IntroductionRole::first, uid);
    const ContactIntroduction commitments({Bytes(32, 0x5a), Bytes(32, 0x5b)}, IntroductionPhase::commitments,
                                          IntroductionRole::first, uid);
    PeerProfile alice = seedProfile(FuzzParty::alice, "Alice");
    // The discovery profile gets its id from its own key: the hex SHA-256 of the signing key that
    // also stands in its identity. Using another key pair for one of them would leave an id that
    // does not belong to the key.
    const auto discoveryKey = fuzzKeyPair(1).publicKey;
    PeerProfile discovery;
    discovery.id = hexEncode(crypto::sha256(discoveryKey));
    discovery.name = "Alice";
    discovery.identity =
        ValueMap{{"signing", base64Encode(discoveryKey)}, {"recipient", base64Encode(fuzzKeyPair(2).publicKey)}};
    const IntroductionOpening opening(fuzzKeyPair(9).publicKey, 3, alice, discovery, Bytes(32, 0x77));
    const ContactIntroduction reveal({opening}, IntroductionPhase::reveal, IntroductionRole::first, uid);

    // The presenter's record is the middle of the exchange: it knows both contacts, has the offer
    // reserved and the accept received. Its role stays at the default, unlike the participant's.
    IntroductionRecordFields presenter;
    presenter.id = uid;
    presenter.opened = opened;
    presenter.expires = opened + std::chrono::hours(1);
    presenter.contacts = {{fuzzIdentity(FuzzParty::alice).id(), fuzzIdentity(FuzzParty::alice).id()},
                          {fuzzIdentity(FuzzParty::bob).id(), fuzzIdentity(FuzzParty::bob).id()}};
    presenter.reserved = {offer};
    presenter.received = {accept};
    // The participant sees the same steps from the other side, with the offer received and the
    // accept and reveal reserved. It knows only one contact, and its otherName, Bob, is the name
    // carried in the offer.
    IntroductionRecordFields participant;
    participant.id = uid;
    participant.role = IntroductionRole::first;
    participant.opened = opened;
    participant.expires = opened + std::chrono::hours(1);
    participant.contacts = {{fuzzIdentity(FuzzParty::mallory).id(), fuzzIdentity(FuzzParty::mallory).id()}};
    participant.decision = IntroductionDecision::accepted;
    participant.otherName = "Bob";
    participant.seed = std::make_shared<const SecretBytes>(Bytes(32, 0x42));
    participant.received = {offer};
    participant.reserved = {accept, reveal};
    const auto journal = [](const IntroductionRecordFields& fields) {
        // The encoded record and its view live only until the end of this statement. toString and
        // toBytes both run within it, so the bytes are taken while the record still exists.
        return toBytes(toString(ContactIntroductionRecord(fields).encode().view()));
    };
    // Two bytes come ahead of the packet, the mode 3 and the sender's number. The commitments come
    // from 0 and the accept from 1.
    const auto received = [&](std::uint8_t sender, const ContactIntroduction& packet) {
        Bytes input{3, sender};
        const auto bytes = step(packet);
        input.insert(input.end(), bytes.begin(), bytes.end());
        return input;
    };
    return {{"step_offer", seedWithMode(0, step(offer))},
            {"step_reveal", seedWithMode(0, step(reveal))},
            {"journal_presenter", seedWithMode(1, journal(presenter))},
            {"journal_participant", seedWithMode(1, journal(participant))},
            {"presentation", seedWithMode(2, toBytes("[1700000000000000,3]"))},
            {"received_commitments", received(0, commitments)},
            {"received_accept", received(1, accept)}};
}

Seeds transferControlSeeds() {
    // Fixed ids, so the committed seeds stay the same from run to run.
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    // The file size is one byte above 32 MiB: 33554432 + 1. It is written as a 64-bit value, and a
    // reader that divides the file into blocks of a power of two up to that size is left with one
    // of a single byte.
    const ValueMap inventory{
        {"uniqueId", "file-1"}, {"fileSize", std::int64_t{33554433}}, {"fileHash", std::string(64, 'e')}};
    // The maps are encoded without a frame or a mode byte. The refusal is a response with an empty
    // map and the extra number 41000, which the normal response leaves out. The pong is built by
    // hand, with the id as its timestamp, and is no transfer control at all.
    return {
        {"request", BinaryCodec::encodeMap(transferControlRequest(id, "fileInventory", inventory))},
        {"response", BinaryCodec::encodeMap(transferControlResponse(id, "capabilities", ValueMap{{"fileResume", 1}}))},
        {"refusal", BinaryCodec::encodeMap(transferControlResponse(id, "fileReady", ValueMap{}, 41000))},
        {"plain_pong", BinaryCodec::encodeMap(ValueMap{{"type", "pong"}, {"payload", ValueMap{{"timestamp", id}}}})},
    };
}

Seeds meshPairingSeeds() {
    const auto pairing = [](const ValueMap& map) {
        return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(map));
    };
    // This is a complete frame in its own right. It travels as the data of a pairing map that is
    // framed again, so a reader has to open two layers to reach the commit.
    const Bytes commit = BinaryCodec::frame(
        BinaryFrameType::sessionControl,
        BinaryCodec::encodeMap(ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}}));
    // The round brackets matter: they give 32 letters. With braces the compiler would take 32 and
    // 'A' as two characters. The same holds for Bytes(32, 7), which would shrink to two bytes.
    const std::string id(32, 'A');
    // The last two seeds each bend one value of commit_frame: an id of 65 characters in place of
    // 32, and data as text where the others have bytes. Both also leave out verificationOnly, so
    // that field is tried present and absent.
    return {
        {"invite", pairing(ValueMap{{"type", "invite"}, {"verificationOnly", false}})},
        {"invite_in_person", pairing(ValueMap{{"type", "invite"}, {"verificationOnly", true}, {"inPerson", true}})},
        {"commit_frame",
         pairing(ValueMap{{"type", "frame"}, {"session", id}, {"data", commit}, {"verificationOnly", false}})},
        {"long_id", pairing(ValueMap{{"type", "frame"}, {"session", std::string(65, 'B')}, {"data", commit}})},
        {"text_data", pairing(ValueMap{{"type", "frame"}, {"session", id}, {"data", "commit"}})},
    };
}

namespace {

using private_internet::NostrEvent;

// A wrap for the fixed recipient from the fixed sender, expiring an hour
// after the fuzz targets open it.
NostrEvent seedGiftWrap(const Bytes& parcel, std::uint8_t wrapSeed) {
    // The curve is shared by the wrapper and its NIP-44 cipher, and it also derives the
    // recipient's public key below.
    const auto curve = fuzzInternetCurve();
    const private_internet::NostrGiftWrap gift(curve, std::make_shared<private_internet::Nip44V2>(curve));
    // The reservation holds the values that would otherwise be random, so the same parcel and
    // wrapSeed give the same wrap. Each has its own fill, so one used in place of another would
    // change the result. wrapSeed sets the wrap's key and is the only one that callers vary.
    private_internet::NostrParcelReservation reservation;
    reservation.wrapSecret = SecretBytes(Bytes(32, wrapSeed));
    reservation.sealAuxiliary = SecretBytes(Bytes(32, 1));
    reservation.rumorNonce = SecretBytes(Bytes(32, 2));
    reservation.wrapAuxiliary = SecretBytes(Bytes(32, 3));
    reservation.sealNonce = SecretBytes(Bytes(32, 4));
    // The expiry lies ahead of kFuzzInternetNow, and the other three times lie behind it by 60,
    // 7000 and 9000 seconds. They differ so that a mix-up between the layers shows. Sender and
    // recipient are given differently: a secret for the one, a public key for the other.
    return gift.wrap(kFuzzInternetNow + 3600, kFuzzInternetNow - 60, parcel, reservation,
                     curve->publicKey(fuzzInternetRecipient()), kFuzzInternetNow - 7000, fuzzInternetSender(),
                     kFuzzInternetNow - 9000);
}

// The list is the recipient's own: the public key in the event and the secret that signs it both
// come from author, and must, or the signature would not verify. The fixed auxiliary bytes keep
// the signature the same from run to run.
NostrEvent seedRelayList(std::vector<private_internet::NostrTag> tags) {
    const auto curve = fuzzInternetCurve();
    const Bytes author = fuzzInternetRecipient();
    return NostrEvent::unsignedEvent(curve->publicKey(author), "", kFuzzInternetNow, private_internet::kRelayListKind,
                                     std::move(tags))
        .sign(*curve, author, Bytes(32, 0));
}

}  // namespace

Seeds nostrEventSeeds() {
    const auto curve = fuzzInternetCurve();
    const auto withMode = [](std::uint8_t mode, const std::string& text) { return seedWithMode(mode, asBytes(text)); };
    // The content goes through the cases of JSON escaping: a quote, a backslash, the five short
    // escapes, two other control characters, and UTF-8 letters of two and four bytes. The event id
    // depends on the exact escaping, so each case matters. A rumor stays unsigned.
    const NostrEvent rumor = NostrEvent::unsignedEvent(curve->publicKey(fuzzInternetSender()),
                                                       "q\"\\\b\t\n\f\r\x01\x1f \xc3\xa9\xf0\x9f\xa6\x84", 1, 14,
                                                       {{"p", std::string(64, 'a')}});
    // The seal is correctly signed by the sender, but its content is a short stand-alone text and
    // not an encrypted rumor. It serves the reading and checking of the event, not its opening.
    const NostrEvent seal =
        NostrEvent::unsignedEvent(curve->publicKey(fuzzInternetSender()), "AAAA", 2, 13, {})
            .sign(*curve, fuzzInternetSender(), Bytes(32, 0));
    // The modes follow the event's part in the exchange: 0 for the wrap, 1 for the seal, 2 for the
    // unsigned rumor and 3 for the relay list.
    return {
        {"wrap", withMode(0, seedGiftWrap(Bytes(40, 7), 0x61).toJsonText())},
        {"seal", withMode(1, seal.toJsonText())},
        {"rumor_escapes", withMode(2, rumor.toJsonText())},
        {"relay_list", withMode(3, seedRelayList({{"relay", "wss://relay.example.org"}}).toJsonText())},
    };
}

Seeds nip44DecryptSeeds() {
    const private_internet::Nip44V2 nip44(fuzzInternetCurve());
    const Bytes key = fuzzInternetConversationKey();
    // The nonce is passed in, so the payload is the same on every run. Each text has its own,
    // since NIP-44 derives the message keys from the conversation key and the nonce, and equal
    // nonces would give equal keys.
    const auto payload = [&](const std::string& text, std::uint8_t nonce) {
        return toBytes(nip44.encrypt(text, key, Bytes(32, nonce)));
    };
    // NIP-44 pads before it encrypts, so the lengths fall into different steps: 5 bytes are padded
    // to 32 and 300 to 320. The last text takes its length from the library's constant and so
    // stays at the limit if that moves.
    return {
        {"short", payload("hello", 1)},
        {"unicode", payload("\xf0\x9f\xa6\x84 and \xc3\xa9", 2)},
        {"two_chunks", payload(std::string(300, 'x'), 3)},
        {"largest", payload(std::string(private_internet::Nip44V2::kMaximumPlaintext, 'y'), 4)},
    };
}

// Both inputs are bare JSON text with no mode byte. The small one is the same wrap that
// nostrEventSeeds builds, and the other carries a parcel of the greatest permitted size. They use
// different wrap seeds and so come from different one-time keys.
Seeds nostrGiftWrapSeeds() {
    return {
        {"small", toBytes(seedGiftWrap(Bytes(40, 7), 0x61).toJsonText())},
        {"largest", toBytes(seedGiftWrap(Bytes(private_internet::kMaximumNostrParcel, 9), 0x62).toJsonText())},
    };
}

Seeds privateInternetSignalSeeds() {
    const auto curve = fuzzInternetCurve();
    // The proposal must be built first, because confirmation and withdrawal both name it by its
    // id. Its relay list is signed by the recipient, while the last argument is the sender's
    // public key. One relay has an explicit port and a path, the other neither.
    const private_internet::PrivateInternetProposal proposal(
        std::nullopt, *curve,
        seedRelayList({{"relay", "wss://relay.example.org"}, {"relay", "wss://nos.lol:443/v1"}}),
        curve->publicKey(fuzzInternetSender()));
    const private_internet::PrivateInternetConfirmation confirmation(std::string(64, 'a'), proposal.id());
    const private_internet::PrivateInternetWithdrawal withdrawal(proposal.id());
    return {
        {"proposal", proposal.bytes()},
        {"confirmation", confirmation.bytes()},
        {"withdrawal", withdrawal.bytes()},
    };
}

Seeds privateInternetParcelFrameSeeds() {
    // Only the first two entries have chosen values; zeros fill the tuple up to the wanted size. A
    // size of 8 adds six zeros and a size of 4 adds two, so these frames have the length of a
    // deferred packet but none of its content.
    const auto deferred = [](std::int64_t operation, std::size_t size) {
        Value::List tuple{Value(1), Value(operation)};
        while (tuple.size() < size) tuple.emplace_back(Value(0));
        return BinaryCodec::frameMap(BinaryFrameType::applicationFrame,
                                     ValueMap{{"type", "deferred"}, {"deferredPrekeys", CanonicalCbor::encode(Value(tuple))}});
    };
    // The last seed has an ack inside a meshEnvelope frame, so the map's type is familiar while
    // the frame type is not the one the others use. A reader that looks only at the map would take
    // it for a receipt.
    return {
        {"receipt", BinaryCodec::frameMap(BinaryFrameType::applicationFrame,
                                          ValueMap{{"type", "ack"}, {"payload", ValueMap{{"ackType", "read"}}}})},
        {"deferred_text", deferred(1, 8)},
        {"deferred_lot", deferred(0, 4)},
        {"mesh_envelope", BinaryCodec::frameMap(BinaryFrameType::meshEnvelope, ValueMap{{"type", "ack"}})},
    };
}

Seeds relayFramesSeeds() {
    // The wrap is already JSON, so it is set into the EVENT array as it stands. Quoting it would
    // turn the event object into a string.
    const std::string wrap = seedGiftWrap(Bytes(40, 7), 0x61).toJsonText();
    return {
        {"event", toBytes("[\"EVENT\",\"private\"," + wrap + "]")},
        {"ok", toBytes("[\"OK\",\"" + std::string(64, 'a') + "\",true,\"\"]")},
        {"auth", toBytes("[\"AUTH\",\"challenge-1\"]")},
        {"closed", toBytes("[\"CLOSED\",\"private\",\"auth-required: sign in\"]")},
        {"notice", toBytes("[\"NOTICE\",\"hello\"]")},
    };
}

Seeds relayInputBudgetSeeds() {
    // This writes an unmasked WebSocket frame, as a server sends it. A length below 126 fits the
    // second byte; from 126 on, that byte is 126 and two length bytes follow, so 300 gives 126, 1,
    // 44. Lengths above 65535 do not fit this form and must not be passed.
    const auto frame = [](std::uint8_t first, std::size_t length) {
        Bytes out{first};
        if (length < 126) {
            out.push_back(static_cast<std::uint8_t>(length));
        } else {
            out.push_back(126);
            out.push_back(static_cast<std::uint8_t>(length >> 8));
            out.push_back(static_cast<std::uint8_t>(length & 0xff));
        }
        out.insert(out.end(), length, 'a');
        return out;
    };
    // A text frame, a ping and a binary frame stand back to back, 7, 4 and 304 bytes with their
    // headers, 315 together. The ping sits between the data frames, and the third needs the longer
    // length form, so cuts can fall inside any header.
    Bytes stream = frame(0x81, 5);
    const Bytes ping = frame(0x89, 2);
    const Bytes large = frame(0x82, 300);
    stream.insert(stream.end(), ping.begin(), ping.end());
    stream.insert(stream.end(), large.begin(), large.end());
    // The masked frame has the mask bit and a length of 1 in its second byte, four mask bytes and
    // one letter, although a server must not mask. The long form declares 0x8001, or 32769, bytes
    // in its eight length bytes and brings none, so it can be judged by its header alone.
    return {
        {"frames_by_seven", seedWithMode(6, stream)},
        {"largest_in_one", seedWithMode(63, frame(0x81, private_internet::kRelayInboundLimit))},
        {"masked", seedWithMode(0, Bytes{0x81, 0x81, 1, 2, 3, 4, 'a'})},
        {"oversized_long_form", seedWithMode(1, Bytes{0x82, 127, 0, 0, 0, 0, 0, 0, 0x80, 0x01})},
    };
}

}  // namespace ulvox::fuzz
