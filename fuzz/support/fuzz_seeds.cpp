// The fuzz targets' seeds, built by the protocol's own writers.
#include "fuzz/support/fuzz_seeds.h"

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

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/finding/beacon_mesh_frame.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/media/lan_live_video_session.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/nearby/nearby_fragments.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_sealed_packet.h"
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
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/transfer_control_message.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_payload.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_protocol/wave_wire.h"

namespace ulvox::fuzz {

namespace {

using Seeds = std::vector<FuzzSeed>;

// The first byte of many targets picks their reader.
Bytes seedWithMode(std::uint8_t mode, ByteView rest) {
    Bytes input(rest.size() + 1);
    input[0] = mode;
    std::copy(rest.begin(), rest.end(), input.begin() + 1);
    return input;
}

Bytes seedCbor(const Value& value) { return CanonicalCbor::encode(value); }

Bytes seedApplicationFrame(std::string_view text) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(ValueMap{{"text", text}}));
}

PeerProfile seedProfile(FuzzParty party, std::string name) {
    PeerProfile profile;
    profile.id = fuzzIdentity(party).id();
    profile.name = std::move(name);
    profile.identity = fuzzIdentity(party).publicKeys();
    return profile;
}

void appendBigEndian(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// --- targets that had no seeds -------------------------------------------

// Texts long enough to be decoded in steps of 32 characters, in both
// alphabets, padded, and with a foreign character inside a step.
ValueMap base64Texts() {
    Bytes bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 59 + 7);
    std::string foreign = base64Encode(bytes);
    foreign[40] = '.';
    return ValueMap{{"standard", base64Encode(bytes)},
                    {"url", base64UrlEncode(Bytes(bytes.begin(), bytes.begin() + 98), true)},
                    {"foreign", foreign},
                    {"short", Value::List{"Zg==", "Zh==", "-_8="}}};
}

Seeds binaryCodecSeeds() {
    const auto frame = [](const ValueMap& map) {
        return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
    };
    return {
        {"data", frame(SessionData::write(Bytes{1, 2, 3}))},
        {"segment", frame(ValueMap{{"offset", 16384}, {"fileSegment", CborBytesTag{22, Bytes(64, 0x5a)}}})},
        {"profile", frame(seedProfile(FuzzParty::alice, "alice").toJson())},
        {"unknown_keys", frame(ValueMap{{"zz", Value::List{1, -2, 1.5, nullptr, true}}, {"#7", "x"}})},
        {"base64_texts", frame(base64Texts())},
    };
}

Seeds cborSeeds() {
    return {
        {"scalars", seedCbor(Value::List{0, 23, 24, -1, -25, 65536, 1.5, true, false, nullptr, "text", Bytes{1, 2}})},
        {"nested", seedCbor(ValueMap{{"a", ValueMap{{"b", Value::List{Value::List{}, ValueMap{}}}}}, {1, "one"}})},
        {"tags", seedCbor(Value::List{CborBytesTag{22, Bytes(3, 7)}, CborBytesTag{23, Bytes(32, 9)}})},
    };
}

Seeds fileChunkInventorySeeds() {
    const auto seed = [](std::uint8_t mode, std::uint64_t sizeSeed, std::uint64_t unitSeed, const Bytes& bitmap) {
        Bytes input{mode};
        appendBigEndian(input, sizeSeed);
        appendBigEndian(input, unitSeed);
        input.insert(input.end(), bitmap.begin(), bitmap.end());
        return input;
    };
    return {
        {"chunks", seed(0x03, 0, 0, Bytes{0xff, 0x0f})},
        {"layout_blocks", seed(0x48, 40000000, 0, Bytes(32, 0xaa))},
        {"segments", seed(0x18, 7, 16384, Bytes{0x80})},
    };
}

Seeds noiseReadSeeds() {
    const auto pair = [](std::uint8_t seed) { return crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)); };
    const Bytes prologue = toBytes("ulvox/noise/v4:fuzz");
    auto initiator = NoiseXX::create(pair(0x33), true, prologue, pair(0x11));
    auto responder = NoiseXX::create(pair(0x44), false, prologue, pair(0x22));
    const Bytes message0 = initiator->writeMessage();
    responder->readMessage(message0);
    const Bytes message1 = responder->writeMessage();
    initiator->readMessage(message1);
    const Bytes message2 = initiator->writeMessage();
    return {
        {"message0", seedWithMode(0, message0)},
        {"message1", seedWithMode(1, message1)},
        {"message2", seedWithMode(2, message2)},
    };
}

Seeds bitchatNoiseSeeds() {
    const auto pair = [](std::uint8_t seed) {
        return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
    };
    using bitchat::BitchatNoiseSession;
    BitchatNoiseSession initiator([] { return true; }, pair(0x33), true, pair(0x11));
    BitchatNoiseSession responder([] { return true; }, pair(0x44), false, pair(0x22));
    const Bytes message1 = initiator.writeMessage();
    responder.readMessage(message1);
    const Bytes message2 = responder.writeMessage();
    initiator.readMessage(message2);
    const Bytes message3 = initiator.writeMessage();
    bitchat::BitchatNoiseCipher& send = *initiator.sendCipher();
    const Bytes first = send.encrypt(toBytes("\x01first"));
    const Bytes second = send.encrypt(toBytes("\x03receipt"));
    const Bytes file = send.encryptPrivateFile(Bytes(24, 0x46));
    // The channel modes: a fresh pair, so that the nonces start again.
    BitchatNoiseSession channelInitiator([] { return true; }, pair(0x33), true, pair(0x11));
    BitchatNoiseSession channelResponder([] { return true; }, pair(0x44), false, pair(0x22));
    channelResponder.readMessage(channelInitiator.writeMessage());
    channelInitiator.readMessage(channelResponder.writeMessage());
    channelResponder.readMessage(channelInitiator.writeMessage());
    bitchat::BitchatNoiseCipher& channelSend = *channelInitiator.sendCipher();
    // Nonce 0 is the peer state the target sends itself in file mode.
    (void)channelSend.encrypt(Bytes{0x21});
    Bytes channelRecords = channelSend.encrypt(Bytes{0x01, 0, 2, 'i', 'd', 1, 2, 'h', 'i'});
    for (const Bytes& plain : {Bytes{0x02, 'i', 'd'}, Bytes{0x03, 'i', 'd'}, Bytes{0x21, 1, 1, 1, 0}}) {
        const Bytes sealed = channelSend.encrypt(plain);
        channelRecords.insert(channelRecords.end(), {0xff, 0xfe, 0xfd});
        channelRecords.insert(channelRecords.end(), sealed.begin(), sealed.end());
    }
    const Bytes channelFile = channelSend.encryptPrivateFile(
        bitchat::BitchatFilePacket::local(Bytes(24, 0x46), "img_a.jpg", "image/jpeg").encode());
    // Out of order, then a replay of the first.
    Bytes reordered = second;
    for (const ByteView piece : {ByteView(first), ByteView(second)}) {
        reordered.insert(reordered.end(), {0xff, 0xfe, 0xfd});
        reordered.insert(reordered.end(), piece.begin(), piece.end());
    }
    return {
        {"message1", seedWithMode(0, message1)},
        {"message2", seedWithMode(1, message2)},
        {"message3", seedWithMode(2, message3)},
        {"transport", seedWithMode(3, first)},
        {"transport_reordered", seedWithMode(3, reordered)},
        {"private_file", seedWithMode(4, file)},
        {"channel_records", seedWithMode(5, channelRecords)},
        {"channel_file", seedWithMode(6, channelFile)},
    };
}

Seeds bitchatPublicChannelSeeds() {
    // bitchat_public_channel_fuzz.cpp: packets of its fixed remote sender and
    // of a stranger, signed with their Ed25519 seeds, at its receive time.
    using namespace bitchat;
    const std::int64_t now = 1'760'000'000'000;
    const auto signer = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x22));
    const Bytes noise = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x21)).publicKey;
    const Bytes sender = bitchatPeerId(noise);
    const auto sign = [&signer](const BitchatFrame& frame) {
        const BitchatFrame signedFrame = BitchatSigning::sign(frame, [] { return true; }, signer);
        return Bytes(signedFrame.bytes().begin(), signedFrame.bytes().end());
    };
    const auto v1 = [&sender](int type, const Bytes& payload) {
        return BitchatFrame::v1(payload, sender, now, 7, type);
    };
    const Bytes announcement = BitchatAnnouncement::local("Ada", noise, std::nullopt, signer.publicKey).encode();
    const Bytes file = BitchatFilePacket::local(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2}, "img_a.jpg", "image/jpeg").encode();
    Bytes tampered = sign(v1(2, toBytes("hello")));
    tampered[30] ^= 0x01;
    const auto stranger = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x44));
    const Bytes strangerNoise = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x43)).publicKey;
    const BitchatFrame strangerMessage = BitchatSigning::sign(
        BitchatFrame::v1(toBytes("hi"), bitchatPeerId(strangerNoise), now, 7, 2), [] { return true; }, stranger);
    return {
        {"announcement", seedWithMode(0, sign(v1(1, announcement)))},
        {"message", seedWithMode(2, sign(v1(2, toBytes("hello"))))},
        {"leave", seedWithMode(2, sign(v1(3, Bytes{})))},
        {"file", seedWithMode(3, sign(BitchatFrame::fileTransfer(file, sender, now)))},
        {"file_unknown_sender", seedWithMode(1, sign(BitchatFrame::fileTransfer(file, sender, now)))},
        {"tampered_message", seedWithMode(2, tampered)},
        {"stranger_message", seedWithMode(2, Bytes(strangerMessage.bytes().begin(), strangerMessage.bytes().end()))},
    };
}

Seeds peerWireSeeds() {
    return {
        {"wave_policy", seedCbor(WavePolicy::encode(WaveAgeBand::adults))},
        {"wave_presence", seedCbor(WavePhotoWire::presence(true))},
        {"wave_query", seedCbor(WavePhotoWire::control(ProfilePhotoControl::query(newToken())))},
        {"photo_absent", seedCbor(ProfilePhotoControl::absent(newToken()).toPayload())},
        {"admission",
         seedCbor(*LanAnnouncement::lanAdmission(Bytes(32, 0x17), Value(fuzzIdentity(FuzzParty::bob).publicKeys()),
                                                 std::string(64, 'c'), std::string(64, 'a'), Bytes(32, 0x5a)))},
    };
}

// --- sealed payloads and private packets ---------------------------------

constexpr const char* kSeedSealedContext = "fuzz/sealed";
constexpr const char* kSeedSealedAlias = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

Seeds sealedPayloadSeeds() {
    const ValueMap bobKeys = fuzzIdentity(FuzzParty::bob).publicKeys();
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    const auto packed = [](const ValueMap& map) { return BinaryCodec::encodeMap(map); };
    const auto privatePackets = SignedSealedPayload::privatePackets();
    const auto tunnel = SignedSealedPayload::tunnel("fuzz-tunnel");
    const ValueMap aliceProfile = seedProfile(FuzzParty::alice, "alice").toJson();
    const ValueMap privateSealed =
        privatePackets.seal(alice, toBytes("to bob"), bob.id(), bobKeys, aliceProfile, kSeedSealedAlias);
    const ValueMap tunnelSealed =
        tunnel.seal(alice, toBytes("through the tunnel"), bob.id(), bobKeys, aliceProfile, kSeedSealedAlias);
    // The signed inner map, as the sealed layer carries it.
    const auto inner = [&](const SignedSealedPayload& kind, const ValueMap& sealed) {
        return SealedPayload::openBytes(bob, sealed, kind.sealingContext());
    };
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
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    std::vector<DeferredPublicPrekey> oneTime;
    for (std::uint8_t id = 1; id <= 8; ++id) oneTime.emplace_back(id, fuzzKeyPair(id).publicKey);
    const DeferredPublicPrekey refuge(9, fuzzKeyPair(9).publicKey);
    const SecretBytes transferKey(Bytes(32, 0x77));
    const Bytes transferId(32, 0x31);
    const Bytes application = seedApplicationFrame("left for later");

    // A plaintext for the targets that seal by hand: the mode, its fields, the plaintext.
    Bytes byHandText{2, 0, 0};
    appendBigEndian(byHandText, 1);
    byHandText.push_back(3);
    byHandText.insert(byHandText.end(), application.begin(), application.end());
    Bytes byHandMedia{4, 0};
    byHandMedia.insert(byHandMedia.end(), transferId.begin(), transferId.end());
    appendBigEndian(byHandMedia, 5);
    byHandMedia.insert(byHandMedia.end(), application.begin(), application.end());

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
    const auto record = [](const ValueMap& content) {
        NoiseCipher sender(SecretBytes(Bytes(32, 0x61)));
        return seedWithMode(0, SessionRecord::frame(sender.encrypt(BinaryCodec::encodeMap(content))));
    };
    NoiseCipher datagramSender(SecretBytes(Bytes(32, 0x61)));
    const SessionDatagram datagram = SessionDatagram::seal(datagramSender, "call-1", Bytes{1, 2, 3});
    const SessionCommit commit{Bytes(32, 0x42), std::nullopt};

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
    const ByteView reveal = handshake.localReveal();
    Bytes committed{0};
    const Bytes digest = SessionProof::digest(reveal);
    committed.insert(committed.end(), digest.begin(), digest.end());
    committed.insert(committed.end(), reveal.begin(), reveal.end());
    return {
        {"reveal_responder", seedWithMode(1, reveal)},
        {"reveal_initiator", seedWithMode(3, reveal)},
        {"reveal_committed", committed},
    };
}

Seeds committedChannelSeeds() {
    return {
        {"packet", CommittedPacket{newToken(), Bytes{1, 2, 3}}.write()},
        {"receipt", CommittedReceipt{newToken()}.write()},
        {"plain", toBytes("plain data")},
    };
}

// --- discovery and the local network ----------------------------------------

constexpr const char* kSeedHostAlias = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr const char* kSeedVisitorAlias = "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2";

// The first frame of a LAN connection: mode byte 0 (binary), then the frame.
Seeds lanCommitmentSeeds() {
    const auto first = [](ValueMap control) {
        return concat({Bytes{0}, BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control))});
    };
    const ValueMap admission{{"visitor", kSeedVisitorAlias}, {"host", kSeedHostAlias}, {"proof", Bytes(32, 0x5b)}};
    return {
        {"commit", first({{"type", "commit"}, {"hash", Bytes(32, 7)}, {"lanAdmission", admission}})},
        {"commit_without_hash", first({{"type", "commit"}, {"lanAdmission", admission}})},
        {"other_control", first({{"type", "reveal"}, {"lanAdmission", admission}})},
        {"text", concat({Bytes{1}, toBytes("hello")})},
    };
}

Seeds lanAnnouncementSeeds() {
    const auto admission = [](std::uint8_t secret) {
        return seedWithMode(0, seedCbor(*LanAnnouncement::lanAdmission(
                                   Bytes(32, secret), Value(fuzzIdentity(FuzzParty::bob).publicKeys()),
                                   kSeedVisitorAlias, kSeedHostAlias, Bytes(32, 0x5b))));
    };
    PeerProfile announced = seedProfile(FuzzParty::alice, "Alice");
    announced.id = kSeedVisitorAlias;
    announced.recognition = {recognition_tags::tag(Bytes(32, 1), kSeedVisitorAlias)};
    announced.supportsSocialProfile = true;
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
    PeerProfile announced;
    announced.id = kSeedVisitorAlias;
    announced.name = "Ulvoxen";
    announced.recognition = {recognition_tags::tag(Bytes(32, 0x28), kSeedVisitorAlias),
                             recognition_tags::tag(Bytes(32, 0x27), kSeedVisitorAlias)};
    const Bytes noiseKey(32, 0x4e);
    Bytes bitchat{1, 32};
    bitchat.insert(bitchat.end(), noiseKey.begin(), noiseKey.end());
    bitchat.push_back(8);
    const Bytes tag = recognition_tags::bitchatTag(Bytes(32, 0x27), noiseKey);
    bitchat.insert(bitchat.end(), tag.begin(), tag.end());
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
    const auto list = [&](ProfileSurface surface, std::optional<std::int64_t> age) {
        projection.surface = surface;
        projection.age = age;
        return seedCbor(*SocialProfileWire::encode(projection, std::chrono::minutes(5), surface));
    };
    const Bytes photo(7000, 0x3c);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    const auto wanted =
        FileChunkInventory::fromOffsets(descriptor.digest(), std::vector<std::int64_t>{0}, descriptor.size(),
                                        {.blockBytes = ProfilePhotoDescriptor::kBlockBytes});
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

Seeds privateMapSeeds() {
    const FastLaneCapabilities lanes(FastLanePlatform::linux, {FastLaneMedium::lan, FastLaneMedium::hotspot},
                                     {.awareModes = {FastLaneAwareMode::pairedR4}, .canJoinHotspot = true});
    const std::vector<std::string> ids{newToken(), newToken(), newToken()};
    return {
        {"hotspot", seedCbor(HotspotParameters("Ulvoxen 4F", "correct horse", "192.168.43.1", 48231).toPrivateMap())},
        {"fast_lanes", seedCbor(lanes.toPrivateMap())},
        {"inventory", seedCbor(Value(InventoryIds::pack(ids)))},
        {"address_v4", seedCbor(Value("192.168.1.20"))},
        {"address_v6", seedCbor(Value("fd12:3456::1%wlan0"))},
    };
}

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

Seeds storedIdentitySeeds() {
    const auto text = [](std::uint8_t mode, std::string_view body) { return seedWithMode(mode, asBytes(body)); };
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto& bob = fuzzIdentity(FuzzParty::bob);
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
        const auto& by = signer == nullptr ? bob : *signer;
        ValueMap full{{"version", 4}};
        for (const auto& [key, value] : body) full.set(key, value);
        full.set("profile", ValueMap{{"id", by.id()}, {"name", "Ulvoxen"}, {"identity", by.publicKeys()}});
        full.set("lifetimeMs", lifetimeMs);
        auto signedFrame = MeshWire::sign(full, by);
        signedFrame.set("remainingMs", lifetimeMs);
        Bytes input{mode};
        const auto wire = MeshWire::encode(signedFrame);
        input.insert(input.end(), wire.begin(), wire.end());
        return input;
    };
    const ValueMap sealed{{"key", base64Encode(Bytes(32, 0x09))},
                          {"data", base64Encode(Bytes(44, 0x5a))},
                          {"bulk", false},
                          {"large", false}};
    const auto data = [&](const char* id, const MeshIdentity& to) {
        ValueMap body{{"kind", "data"}, {"id", id}, {"to", to.id()}};
        for (const auto& [key, value] : sealed) body.set(key, value);
        return body;
    };
    ValueMap transient = data("EEEEEEEEEEEEEEEEEEEEEEEE", mallory);
    transient.set("kind", "transientData");
    const std::vector<std::string> intent{"FFFFFFFFFFFFFFFFFFFFFFFF"};
    const ValueMap floor{
        {"kind", "talkieFloor"},
        {"id", "GGGGGGGGGGGGGGGGGGGGGGGG"},
        {"reach", 1},
        {"voiceFastReach", 7},
        {"payload",
         ValueMap{
             {"kind", "talkieFloor"}, {"version", 1}, {"packedIds", InventoryIds::pack(intent)}, {"state", true}}}};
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
        {"data-direct-only", frame(0,
                                   [&] {
                                       auto body = data("KKKKKKKKKKKKKKKKKKKKKKKK", alice);
                                       body.set("directOnly", true);
                                       return body;
                                   }(),
                                   30000, &mallory)},
    };
}

Seeds privateApplicationSeeds() {
    const std::string text = R"({"type":"text","payload":{"text":"hi","uniqueId":"m-1"}})";
    const std::string group = R"(GROUP:{"body":"{\"kind\":\"post\"}"})";
    const ValueMap gathering{{"type", "gatheringFrame"}, {"payload", "x"}};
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
    const auto seed = [](std::uint8_t fileOffer, const ValueMap& envelope) {
        Bytes input{fileOffer};
        const Bytes frame = encodeApplicationEnvelope(envelope);
        input.insert(input.end(), frame.begin(), frame.end());
        return input;
    };
    const ValueMap text{{"type", "text"},
                        {"payload", ValueMap{{"messageType", "text"}, {"message", "hi"}, {"uniqueId", "m-1"}}}};
    const ValueMap offer{{"type", "fileOffer"}, {"payload", ValueMap{{"uniqueId", "f-1"}, {"name", "a.jpg"}}}};
    const ValueMap sos{
        {"type", "chat"},
        {"payload", ValueMap{{"messageType", "chat"}, {"message", "help"}, {"uniqueId", "s-1"}, {"sos", true}}}};
    return {{"text", seed(0, text)}, {"file_offer", seed(1, offer)}, {"sos_text", seed(0, sos)}};
}

Seeds meshWireSeeds() {
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const ValueMap profile{{"id", alice.id()}, {"name", "alice"}, {"identity", alice.publicKeys()}};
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
    presence.set("highPath", true);
    presence.set("remainingMs", 90000);
    auto selfTest = MeshWire::sign(
        ValueMap{{"version", 4}, {"kind", "selfTest"}, {"id", "st:probe"}, {"profile", profile}, {"lifetimeMs", 30000}},
        alice);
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
        input.push_back(control);
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    const auto frameRecords = [&record](Bytes& input, std::uint8_t control, const Bytes& frame, std::uint32_t sequence,
                                        int kind) {
        auto fragments = BleFraming::fragment(frame, 0x5eed0002, sequence, kind, 64);
        while (auto fragment = fragments.next()) record(input, control, *fragment);
    };
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    const auto hello = [&bob](std::optional<std::string> nonce) {
        ValueMap map{{"version", 4}, {"id", bob.id()}, {"peripheral", true}};
        if (nonce) map.set("nonce", *nonce);
        return BinaryCodec::frame(1, BinaryCodec::encodeMap(map));
    };
    auto envelope = MeshWire::sign(ValueMap{{"version", 4}, {"kind", "data"}, {"id", "HHHHHHHHHHHHHHHHHHHHHHHH"}}, bob);
    envelope.set("remainingMs", 30000);

    Bytes greeted{0x01};
    frameRecords(greeted, 0, hello(std::nullopt), 1, 1);
    frameRecords(greeted, 2, MeshWire::encode(envelope), 2, 2);
    frameRecords(greeted, 0, hello(std::nullopt), 3, 1);
    frameRecords(greeted, 0, Bytes{0}, 4, 3);
    Bytes challenged{0x00};
    frameRecords(challenged, 0, hello(std::nullopt), 1, 1);
    frameRecords(challenged, 0, hello(base64Encode(Bytes(16, 0x42))), 2, 1);
    Bytes central{0x03};
    frameRecords(central, 1, hello(base64Encode(Bytes(16, 0x42))), 1, 1);
    frameRecords(central, 4, hello(std::nullopt), 2, 1);
    return {{"greeted", greeted}, {"challenged", challenged}, {"central", central}};
}

Seeds bleReassemblerSeeds() {
    // Records of ble_reassembler_fuzz.cpp: a 2-byte length and a fragment.
    const auto record = [](Bytes& input, const Bytes& fragment) {
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    const auto fragmentsOf = [](std::size_t size, std::uint32_t sequence, int kind, int packetLength) {
        Bytes frame(size);
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i);
        auto fragments = BleFraming::fragment(std::move(frame), 0x5eed0001, sequence, kind, packetLength);
        std::vector<Bytes> out;
        while (auto fragment = fragments.next()) out.push_back(std::move(*fragment));
        return out;
    };
    const Bytes expectNonce{0x01, 0x5e, 0xed, 0x00, 0x01};
    const Bytes anyNonce{0x00, 0x00, 0x00, 0x00, 0x00};

    Bytes hello = expectNonce;
    for (const auto& fragment : fragmentsOf(120, 1, 1, 20)) record(hello, fragment);
    Bytes interleaved = anyNonce;
    const auto first = fragmentsOf(300, 2, 2, 185);
    const auto second = fragmentsOf(40, 3, 3, 20);
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) record(interleaved, first[i]);
        if (i < second.size()) record(interleaved, second[i]);
    }
    Bytes reversed = anyNonce;
    auto backwards = fragmentsOf(1100, 4, 2, 512);
    std::reverse(backwards.begin(), backwards.end());
    for (const auto& fragment : backwards) record(reversed, fragment);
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

Seeds contactCardSeeds() {
    constexpr const char* uid = "Ab-_0123456789abcdefghij";
    const ContactDetails details({.displayName = "Ann Lee",
                                  .givenName = "Ann",
                                  .familyName = "Lee",
                                  .phones = {"+33 6 12 34 56 78", "06.12.34.56.78"},
                                  .emails = {"Ann@Example.org"},
                                  .organization = "Market",
                                  .note = "met\nat the market"});
    const std::set<ContactDetailField> every{ContactDetailField::displayName, ContactDetailField::givenName,
                                             ContactDetailField::familyName,  ContactDetailField::phone,
                                             ContactDetailField::email,       ContactDetailField::organization,
                                             ContactDetailField::note};
    // A sender that wrote its values as typed, for the reader's normalizing.
    const ValueMap typed{{"type", "contactCard"},
                         {"payload", Value::List{uid, " Ann ", nullptr, nullptr,
                                                 Value::List{"+33\u00a06 12 34 56 78", "\u0660\u0661\u0662"},
                                                 Value::List{"a@X.ORG"}, nullptr, "a\r\nb"}}};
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
    const auto head = [](std::string_view text) { return Bytes(asBytes(text).begin(), asBytes(text).end()); };
    const std::string upgrade =
        "GET /ulvox/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A masked ping of 125 bytes under a zero mask, as a flooding client sends it.
    const std::string ping = std::string("\x89\xfd", 2) + std::string(4, '\0') + std::string(125, 'p');
    std::string pings = upgrade;
    for (int i = 0; i < 8; ++i) pings += ping;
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
    const auto keys = InvitationKeys::fromIdentity(fuzzIdentity(FuzzParty::alice).publicKeys());
    const auto text = [](const AppInvitationQr& link) {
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
    const std::string session = "LiveVideoLiveVideoLive01";
    const std::string viewer = "ViewerViewerViewerViewer";
    const auto notice = LiveVideoLanNotice::sign(
        fuzzIdentity(FuzzParty::alice), session, [] { return true; }, 45821);
    const auto text = notice.text();
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    const std::string offer =
        "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\na=fingerprint:sha-256 " + hex +
        "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
        "a=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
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

// Group live-video invitations: without and with a destination, the
// longest destination a session path leaves room for.
Seeds groupLiveVideoInvitationSeeds() {
    const std::string alias(64, 'a');
    const std::string session = "LiveVideoLiveVideoLive01";
    const std::string address = "ws://192.168.1.20:45821/ulvox/v1/" + session;
    return {
        {"withdrawal", GroupLiveVideoInvitation(alias, session).toWire()},
        {"invitation", GroupLiveVideoInvitation(alias, session, address).toWire()},
    };
}

// Sequences of LAN live-video session records: a shape byte, then per
// record a direction byte and a two-byte length.
Seeds lanLiveVideoSequenceSeeds() {
    const std::string session = "LiveVideoLiveVideoLive01";
    const std::string viewer = "ViewerViewerViewerViewer";
    const auto record = [](bool outgoing, const LiveVideoSignal& signal) {
        const Bytes bytes = LanLiveVideoSession::writeRecord(signal);
        Bytes out{static_cast<std::uint8_t>(outgoing ? 1 : 0), static_cast<std::uint8_t>(bytes.size() >> 8),
                  static_cast<std::uint8_t>(bytes.size() & 0xff)};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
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
    const LiveVideoSignal elsewhere("OtherVideoOtherVideoOthe", LiveVideoMethod::watch, viewer);
    return {
        {"listener_watched", sequence(1, {record(false, watch), record(true, candidate), record(false, stop)})},
        {"watcher_group", sequence(2, {record(true, groupWatch), record(false, candidate), record(true, stop)})},
        {"before_watch",
         sequence(1, {record(false, candidate), record(false, elsewhere), record(false, watch), record(false, watch)})},
    };
}

Seeds bitchatRecordSeeds() {
    // Modes of bitchat_records_fuzz.cpp.
    using namespace bitchat;
    const Bytes noise(32, 0x31);
    const Bytes signing(32, 0x32);
    const Bytes sender{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes message(900);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const BitchatFrame whole = BitchatFrame::v1(message, sender, 1'760'000'000'000, 7, 2);
    const auto fragments = *BitchatFragments::split(whole, 65884, 185, Bytes(8, 0x44));
    Bytes appends{0};
    // Out of order, one repeated, the last after a pause.
    for (const std::size_t i : {3u, 0u, 1u, 1u, 2u, 5u, 4u}) {
        const ByteView bytes = fragments[i].bytes();
        appends.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
        appends.push_back(static_cast<std::uint8_t>(bytes.size()));
        appends.push_back(i == 4 ? 20 : 0);
        appends.insert(appends.end(), bytes.begin(), bytes.end());
    }
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 1, 0, 0, 0, 0, 0x80};
    png.resize(40, 0);
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 17, 8, 0, 10, 0, 20, 3};
    jpeg.resize(40, 0);
    const Bytes tag{9, 9, 9, 9, 9, 9, 9, 9};
    return {
        {"fragments", appends},
        {"announcement", seedWithMode(1, BitchatAnnouncement::local("ada", noise, ByteView(tag), signing).encode())},
        {"file_packet", seedWithMode(2, BitchatFilePacket::local(message, "img_x.jpg", "image/jpeg").encode())},
        {"private_message", seedWithMode(3, BitchatPrivateMessage::local("hello", "id-1").encode())},
        {"receipt", seedWithMode(4, BitchatReceipt::local(BitchatReceiptKind::delivered, "id-1").encode())},
        {"peer_state", seedWithMode(5, BitchatPeerState::local(0x300, signing).encode())},
        {"png", seedWithMode(6, png)},
        {"jpeg", seedWithMode(6, jpeg)},
        {"mode_record", seedWithMode(7, asBytes(BitchatModeRecord{true, false, "ada"}.encode(std::string(64, 'a'))))},
    };
}

Seeds nearbyFragmentSeeds() {
    // Records of nearby_fragments_fuzz.cpp: a 2-byte length and a payload.
    const auto record = [](Bytes& input, const Bytes& fragment) {
        input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(fragment.size()));
        input.insert(input.end(), fragment.begin(), fragment.end());
    };
    const auto frameOf = [](std::size_t size) {
        Bytes frame(size);
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
        return frame;
    };
    Bytes inOrder;
    for (std::uint32_t sequence = 0; sequence < 3; ++sequence) {
        record(inOrder, NearbyFragments::fragment(sequence, frameOf(40 + sequence), 0));
    }
    Bytes reordered;
    record(reordered, NearbyFragments::fragment(1, frameOf(9), 0));
    record(reordered, NearbyFragments::fragment(0, frameOf(60), 0));
    record(reordered, NearbyFragments::fragment(0, frameOf(60), 0));
    record(reordered, NearbyFragments::fragment(2, frameOf(7), 0));
    // The short last fragment of a two-fragment frame, its first still missing.
    Bytes lastPart;
    record(lastPart, NearbyFragments::fragment(0, frameOf(24005), 1));
    record(lastPart, NearbyFragments::fragment(1, frameOf(3), 0));
    return {{"in_order", inOrder}, {"reordered", reordered}, {"last_part", lastPart}};
}

Seeds talkieOpusArchiveSeeds() {
    // talkie_opus_archive_fuzz.cpp: two bytes of the maximum (0, 0: the file
    // ceiling), then the archive.
    const auto packets = [](std::size_t count, std::size_t length) {
        std::vector<Bytes> list;
        for (std::size_t i = 0; i < count; ++i) list.emplace_back(length, static_cast<std::uint8_t>(i * 7 + 1));
        return list;
    };
    const auto withMaximum = [](std::uint16_t maximum, const Bytes& archive) {
        Bytes input{static_cast<std::uint8_t>(maximum >> 8), static_cast<std::uint8_t>(maximum)};
        input.insert(input.end(), archive.begin(), archive.end());
        return input;
    };
    return {{"one_page", withMaximum(0, archiveTalkieOpus(packets(51, 10), 312, 16000))},
            {"two_audio_pages", withMaximum(0, archiveTalkieOpus(packets(300, 23), 0, 300 * 320))},
            {"long_packets", withMaximum(999, archiveTalkieOpus(packets(3, 600), 3, 959))}};
}

Seeds liveMediaSignalSeeds() {
    // Modes of live_media_signals_fuzz.cpp.
    const std::string listener = "ListenerListenerListener";
    const std::string burst = "BurstBurstBurstBurstBurs";
    const std::string session = "SessionSessionSessionSes";
    TalkieBleSignalFields audio;
    audio.listener = listener;
    audio.burst = burst;
    audio.sequence = 0;
    audio.packets = {Bytes(20, 0x11), Bytes(21, 0x12)};
    TalkieBleSignalFields finish;
    finish.listener = listener;
    finish.burst = burst;
    finish.sequence = 2;
    finish.samples = 600;
    finish.lookahead48k = 120;
    finish.digest = Bytes(32, 0x44);
    TalkieBleSignalFields granted;
    granted.listener = listener;
    granted.burst = burst;
    granted.groupGrant = TalkieGroupGrant("speaker", {{"member-1", listener}, {"member-2", burst}});
    BabyMonitorSignalFields heartbeat;
    heartbeat.challenge = burst;
    heartbeat.reply = false;
    heartbeat.state = std::int64_t{80};
    BabyMonitorSignalFields candidate;
    candidate.text = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";
    candidate.mid = "0";
    candidate.mediaLine = 1;
    BabyMonitorSignalFields sound;
    sound.activity = burst;
    sound.state = std::int64_t{11};
    return {
        {"ble_probe", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::probe).toWire())},
        {"ble_audio", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::audio, audio).toWire())},
        {"ble_finish", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::finish, finish).toWire())},
        {"ble_group_grant", seedWithMode(0, TalkieBleSignal(TalkieBleMethod::grant, granted).toWire())},
        {"live_listen", seedWithMode(1, TalkieLiveSignal(TalkieLiveMethod::listen, listener).toWire())},
        {"live_candidate", seedWithMode(1, TalkieLiveSignal(TalkieLiveMethod::candidate, listener, burst,
                                                            candidate.text, "0")
                                               .toWire())},
        {"invitation", seedWithMode(2, LiveVideoInvitation(session).toWire())},
        {"invitation_withdrawn", seedWithMode(2, LiveVideoInvitation(session, true).toWire())},
        {"monitor_join",
         seedWithMode(3, CanonicalCbor::encode(Value(BabyMonitorSignal(BabyMonitorMethod::join, 0, session).toJson())))},
        {"monitor_heartbeat", seedWithMode(3, CanonicalCbor::encode(Value(
                                                  BabyMonitorSignal(BabyMonitorMethod::heartbeat, 4, session, heartbeat)
                                                      .toJson())))},
        {"monitor_candidate", seedWithMode(3, CanonicalCbor::encode(Value(
                                                  BabyMonitorSignal(BabyMonitorMethod::candidate, 5, session, candidate)
                                                      .toJson())))},
        {"monitor_sound", seedWithMode(3, CanonicalCbor::encode(Value(
                                              BabyMonitorSignal(BabyMonitorMethod::soundRequest, 0, session, sound)
                                                  .toJson())))},
    };
}

Seeds talkieOpusTransferSeeds() {
    const std::string id = "ab-_CDefGHijKLmnOPqrSTuv";
    const Bytes digest = crypto::sha256(asBytes("talkie clip"));
    return {{"offer", TalkieOpusOffer(id, digest, 4000, 51, 16000, 312).encode()},
            {"missing", TalkieOpusMissing(id, digest, {{0, 1}, {2, 5}, {528, 1}}).encode()},
            {"packets", TalkieOpusPackets(id, digest, 7, {Bytes{1, 2, 3}, Bytes(23, 9)}).encode()}};
}

Seeds talkieOpusPayloadSeeds() {
    // talkie_opus_payload_fuzz.cpp: a form byte (0: bytes, 1: base64 text),
    // then the payload.
    const std::string id = "ab-_CDefGHijKLmnOPqrSTuv";
    const Bytes digest = crypto::sha256(asBytes("talkie clip"));
    const auto form = [](std::uint8_t kind, const Bytes& payload) {
        Bytes input{kind};
        input.insert(input.end(), payload.begin(), payload.end());
        return input;
    };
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
    const ProtocolTime opened{std::chrono::microseconds(1'700'000'000'000'000)};
    const auto step = [](const ContactIntroduction& packet) { return ContactIntroductionRecord::encodePacket(packet); };
    const ContactIntroduction offer({std::string("Bob"), std::string("Meet Bob")}, IntroductionPhase::offer,
                                    IntroductionRole::first, uid);
    const ContactIntroduction accept({Bytes(32, 0x5a)}, IntroductionPhase::accept, IntroductionRole::first, uid);
    const ContactIntroduction commitments({Bytes(32, 0x5a), Bytes(32, 0x5b)}, IntroductionPhase::commitments,
                                          IntroductionRole::first, uid);
    PeerProfile alice = seedProfile(FuzzParty::alice, "Alice");
    const auto discoveryKey = fuzzKeyPair(1).publicKey;
    PeerProfile discovery;
    discovery.id = hexEncode(crypto::sha256(discoveryKey));
    discovery.name = "Alice";
    discovery.identity =
        ValueMap{{"signing", base64Encode(discoveryKey)}, {"recipient", base64Encode(fuzzKeyPair(2).publicKey)}};
    const IntroductionOpening opening(fuzzKeyPair(9).publicKey, 3, alice, discovery, Bytes(32, 0x77));
    const ContactIntroduction reveal({opening}, IntroductionPhase::reveal, IntroductionRole::first, uid);

    IntroductionRecordFields presenter;
    presenter.id = uid;
    presenter.opened = opened;
    presenter.expires = opened + std::chrono::hours(1);
    presenter.contacts = {{fuzzIdentity(FuzzParty::alice).id(), fuzzIdentity(FuzzParty::alice).id()},
                          {fuzzIdentity(FuzzParty::bob).id(), fuzzIdentity(FuzzParty::bob).id()}};
    presenter.reserved = {offer};
    presenter.received = {accept};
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
        return toBytes(toString(ContactIntroductionRecord(fields).encode().view()));
    };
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
    const ValueMap inventory{
        {"uniqueId", "file-1"}, {"fileSize", std::int64_t{33554433}}, {"fileHash", std::string(64, 'e')}};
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
    const Bytes commit = BinaryCodec::frame(
        BinaryFrameType::sessionControl,
        BinaryCodec::encodeMap(ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}}));
    const std::string id(32, 'A');
    return {
        {"invite", pairing(ValueMap{{"type", "invite"}, {"verificationOnly", false}})},
        {"invite_in_person", pairing(ValueMap{{"type", "invite"}, {"verificationOnly", true}, {"inPerson", true}})},
        {"commit_frame",
         pairing(ValueMap{{"type", "frame"}, {"session", id}, {"data", commit}, {"verificationOnly", false}})},
        {"long_id", pairing(ValueMap{{"type", "frame"}, {"session", std::string(65, 'B')}, {"data", commit}})},
        {"text_data", pairing(ValueMap{{"type", "frame"}, {"session", id}, {"data", "commit"}})},
    };
}

// What gatherings receive over the mesh: link frames of the three kinds,
// parcels, delegation steps and arrival controls, each also in a form the
// readers refuse.
Seeds gatheringTransportSeeds() {
    const auto frame = [](BinaryFrameType type, const ValueMap& map) {
        return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
    };
    const Bytes commit = frame(BinaryFrameType::sessionControl,
                               ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}});
    const std::string session(32, 'S');
    const std::string selector(24, 'x');
    const std::string reference(64, 'a');
    const auto control = [](const char* kind, Value value) {
        return CanonicalCbor::encode(Value(Value::List{Value(1), Value(kind), std::move(value)}));
    };
    const auto application = [&](const char* type, Value payload) {
        return frame(BinaryFrameType::applicationFrame, ValueMap{{"type", type}, {"payload", std::move(payload)}});
    };
    const auto delegation = [&](const char* step, Value value) {
        return application("gatheringDelegation",
                           Value(Value::List{Value(1), Value("group"), Value(step), Value(reference), std::move(value)}));
    };
    return {
        {"join_frame", frame(BinaryFrameType::pairingExchange,
                             ValueMap{{"type", "gatheringFrame"}, {"session", session}, {"data", commit}})},
        {"resume_frame", frame(BinaryFrameType::pairingExchange, ValueMap{{"type", "gatheringResumeFrame"},
                                                                          {"session", session},
                                                                          {"data", commit},
                                                                          {"payload", selector}})},
        {"recovery_frame", frame(BinaryFrameType::pairingExchange, ValueMap{{"type", "gatheringRecoveryFrame"},
                                                                            {"session", session},
                                                                            {"data", Bytes(12001, 1)},
                                                                            {"payload", selector}})},
        {"parcel", application("gatheringGroupParcel", Value(Value::List{Value(1), Value("group"), Value(Bytes{1})}))},
        {"announcement_v2",
         application("gatheringAnnouncement", Value(Value::List{Value(2), Value("group"), Value(Bytes{1})}))},
        {"delegation_request", delegation("request", Value(Bytes{1, 2}))},
        {"delegation_finish",
         delegation("finish", Value(Value::List{Value(Bytes{3}), Value("arriving"), Value("organizer")}))},
        {"delegation_upper_reference",
         application("gatheringDelegation", Value(Value::List{Value(1), Value("group"), Value("grant"),
                                                              Value(std::string(64, 'A')), Value(Bytes{1})}))},
        {"control_intent", control("intent", Value(Bytes{4, 5}))},
        {"control_confirmed", control("confirmed", Value(Value::List{Value(Bytes{6}), Value("signature")}))},
    };
}

// Group values as posts and records carry them, gathering codes and the
// signed gathering objects, all from their writers.
Bytes seedText(std::string_view text) { return Bytes(asBytes(text).begin(), asBytes(text).end()); }

const GatheringArrivalIntent& seedArrivalIntent() {
    static const GatheringArrivalIntent intent = [] {
        const auto& host = fuzzIdentity(FuzzParty::bob);
        const auto& arriving = fuzzIdentity(FuzzParty::alice);
        const auto key = [](const MeshIdentity& identity, const char* name) {
            return identity.publicKeys().get(name).asText();
        };
        return GatheringArrivalIntent::sign(
            GatheringArrivalFields{"GatheringGatheringGather", true, host.id(), key(host, "signing"),
                                   key(host, "recipient"), base64Encode(Bytes(32, 7)), arriving.id(), "Alice",
                                   key(arriving, "signing"), key(arriving, "recipient")},
            arriving);
    }();
    return intent;
}

Seeds groupValueSeeds() {
    const auto poll = *GroupPoll::fromOptions({"Gate", "Bridge", "\U0001F1E9\U0001F1EA"}, false);
    const std::string member = std::string(43, 'A') + "=";
    const auto vote = GroupPollVote::sign(fuzzIdentity(FuzzParty::alice),
                                          poll.voteContext("GroupGroupGroupGroupGrou", 2, "post", "Where?"), member, 3, 2);
    const auto epoch = GatheringEpoch::restore("GroupGroupGroupGroupGrou", 2, base64UrlEncode(Bytes(32, 9), true));
    return {
        {"poll", seedCbor(poll.toWire())},
        {"vote", seedCbor(vote.toWire())},
        {"mentions", seedCbor(Value(ValueList{GroupMention{0, 4, member}.toWire(), GroupMention{5, 9, member}.toWire()}))},
        {"reaction", seedCbor(PrivateReaction{"m-1", 2, PrivateReactionChoice::heart}.toWire())},
        {"gathering", seedCbor(GroupGathering::create(member, true, epoch).withOrganizers({member, "B"}).toWire())},
        {"replay_window", seedCbor(Value(ValueMap{{"maximum", std::int64_t{2000}}, {"bits", "8000f"}}))},
    };
}

PeerProfile seedGroupMember(FuzzParty party, const std::string& id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = id;
    profile.identity = fuzzIdentity(party).publicKeys();
    return profile;
}

// Alice's group with Bob; the gathering form names Alice as organizer and
// retires Mallory.
ValueMap seedGroupManifest(bool gathering) {
    const std::string group = "GroupGroupGroupGroupGrou";
    const PeerProfile alice = seedGroupMember(FuzzParty::alice, "alice");
    const PeerProfile bob = seedGroupMember(FuzzParty::bob, "bob");
    const std::string aliceCommitment = PrivateGroup::memberCommitment(group, alice);
    const std::string malloryCommitment =
        PrivateGroup::memberCommitment(group, seedGroupMember(FuzzParty::mallory, "mallory"));
    ValueMap manifest{{"id", group}, {"name", "Hikers"}, {"owner", "alice"}, {"epoch", gathering ? 2 : 1},
                      {"members", Value(ValueList{Value(alice.toJson()), Value(bob.toJson())})}};
    ValueList roster{Value(aliceCommitment), Value(PrivateGroup::memberCommitment(group, bob))};
    if (gathering) roster.emplace_back(malloryCommitment);
    manifest.append("roster", Value(std::move(roster)));
    if (gathering) {
        const auto epoch = GatheringEpoch::restore(group, 2, base64UrlEncode(Bytes(32, 9), true));
        manifest.append("event", GroupGathering::create(aliceCommitment, true, epoch).toWire());
        manifest.append("retired", Value(ValueList{Value(malloryCommitment)}));
    }
    return manifest;
}

Seeds groupManifestSeeds() {
    return {
        {"plain", seedText(toJsonText(Value(seedGroupManifest(false))))},
        {"gathering", seedText(toJsonText(Value(seedGroupManifest(true))))},
    };
}

Seeds privateGroupRestoreSeeds() {
    const std::string manifest = toJsonText(Value(seedGroupManifest(false)));
    PrivateGroup fresh(manifest, fuzzIdentity(FuzzParty::alice).sign(manifest));
    PrivateGroup full = fresh;
    full.accepted = true;
    full.nextSequence = 12;
    full.notificationSettings = {false, true};
    full.replayWindows.append("bob", Value(ValueMap{{"maximum", 40}, {"bits", "ff01"}}));
    full.invitationNames = {"Bob"};
    full.invited = {seedGroupMember(FuzzParty::bob, "bob")};
    full.joined = {"alice", "bob"};
    full.reactionMembers = {"bob"};
    full.pollMembers = {"bob"};
    full.gatheringRouteKey = base64UrlEncode(Bytes(32, 9), true);
    full.messages.push_back(std::make_shared<const ValueMap>(
        ValueMap{{"id", "a:b"}, {"author", "alice"}, {"text", "hi"}, {"time", 1}, {"expires", 2},
                 {"status", Value(ValueMap{{"bob", "pending"}})}}));
    return {
        {"fresh", seedText(toJsonText(Value(fresh.toJson())))},
        {"full", seedText(toJsonText(Value(full.toJson())))},
    };
}

Seeds groupAttachmentSeeds() {
    const TalkieOpusOffer offer("ab-_CDefGHijKLmnOPqrSTuv", Bytes(32, 0xab), 4000, 51, 16000, 312);
    return {
        {"file", seedText(toJsonText(Value(GroupAttachment(std::string(64, 'a'), "text/plain", "notes.txt", false, 7000).toJson())))},
        {"voice", seedText(toJsonText(Value(GroupAttachment(std::string(64, 'b'), "audio/mp4", "voice.m4a", true, 9000).toJson())))},
        {"talkie", seedText(toJsonText(Value(GroupAttachment(hexEncode(Bytes(32, 0xab)), "audio/ogg", "talkie.opus", true, 4000, offer).toJson())))},
    };
}

Seeds groupAttachmentBlockSeeds() {
    return {
        {"first", GroupAttachmentBlock(Bytes(6144, 3), std::string(64, 'a'), 0, "post:1", 6145).encode()},
        {"last", GroupAttachmentBlock(Bytes(1, 4), std::string(64, 'a'), 6144, "post:1", 6145).encode()},
    };
}

Seeds gatheringQrSeeds() {
    const auto keys = InvitationKeys::fromIdentity(fuzzIdentity(FuzzParty::bob).publicKeys());
    return {
        {"open", seedText(GatheringQr("GroupGroupGroupGroupGrou", "TokenTokenTokenTokenTok_", true, keys).encode())},
        {"closed", seedText(GatheringQr("Group-Group-Group-Group-", "TokenTokenTokenTokenTok_", false, keys).encode())},
    };
}

Seeds gatheringAnnouncementSeeds() {
    const auto& author = fuzzIdentity(FuzzParty::alice);
    const auto first = GatheringAnnouncement::sign("alice", "GroupGroupGroupGroupGrou", author,
                                                   GatheringAnnouncement::kOneDay, "TokenTokenTokenTokenTok1",
                                                   std::nullopt, "Meet at the gate at noon");
    const auto second = GatheringAnnouncement::sign("alice", "GroupGroupGroupGroupGrou", author,
                                                    GatheringAnnouncement::kSevenDays, "TokenTokenTokenTokenTok2",
                                                    first.reference(), "Moved to the bridge");
    return {{"first", first.encoded()}, {"replacing", second.encoded()}};
}

Seeds gatheringArrivalSeeds() {
    const auto& intent = seedArrivalIntent();
    const auto challenge = GatheringAdmissionChallenge::create(intent, "ChallengeChallengeChall1", 4);
    return {{"intent", seedWithMode(0, intent.encoded())}, {"challenge", seedWithMode(1, challenge.encoded())}};
}

Seeds groupMediaParcelSeeds() {
    GroupMediaHeader::Fields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 3;
    fields.sender = fuzzIdentity(FuzzParty::alice).id();
    fields.recipient = fuzzIdentity(FuzzParty::bob).id();
    fields.postId = "post-1";
    fields.kind = "block";
    const auto parcel = [](const GroupMediaHeader::Fields& header, std::int64_t version) {
        ValueMap body = GroupMediaHeader(header).toMap();
        body.set(Value(std::int64_t{0}), Value(version));
        body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
        body.set(Value(std::int64_t{9}), Value(Bytes(60, 9)));
        const Bytes encoded = CanonicalCbor::encode(Value(body));
        const std::string signature = fuzzIdentity(FuzzParty::alice).signBytes(
            CanonicalCbor::encode(Value(ValueList{Value("ulvox/group/media/frame/v1"), Value(encoded)})));
        return seedCbor(Value(ValueList{Value(encoded), Value(base64Decode(signature))}));
    };
    auto ack = fields;
    ack.kind = "ack";
    ack.acknowledged = std::string(64, 'e');
    ack.route = std::string(64, '7');
    ack.routeRevision = 2;
    return {{"block", parcel(fields, 1)}, {"ack_on_route", parcel(ack, 1)}, {"newer_version", parcel(fields, 2)}};
}

Seeds bitchatRelaySeeds() {
    // bitchat_relay_fuzz.cpp: a signed message and announcement over 6 links,
    // an addressed handshake, a fragment and a board packet for the relay; a
    // signed board post and deletion; envelopes of a signed public post, an
    // SOS and an area flag for the tunnel's admission, all at its fixed time.
    using namespace bitchat;
    const std::int64_t now = 1'760'000'000'000;
    const auto signer = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x22));
    const Bytes noise = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x21)).publicKey;
    const Bytes sender = bitchatPeerId(noise);
    const auto bytesOf = [](const BitchatFrame& frame) { return Bytes(frame.bytes().begin(), frame.bytes().end()); };
    const auto sign = [&](const BitchatFrame& frame) {
        return bytesOf(BitchatSigning::sign(frame, [] { return true; }, signer));
    };
    const auto withLinks = [](std::uint8_t links, const Bytes& packet) {
        Bytes out{links};
        out.insert(out.end(), packet.begin(), packet.end());
        return out;
    };
    const auto record = [](std::uint8_t tag, const Bytes& value) {
        Bytes out{tag, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    const auto u64 = [](std::uint64_t value) {
        Bytes out(8);
        for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        return out;
    };
    // A board payload signed over its own message: built with a blank
    // signature first, since the message never covers it.
    const auto board = [&](const std::vector<Bytes>& records) {
        const auto assemble = [&](const Bytes& signature) {
            Bytes out;
            for (const Bytes& part : records) out.insert(out.end(), part.begin(), part.end());
            const Bytes tail = record(10, signature);
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        };
        const auto message = BitchatBoardPost::signedMessage(assemble(Bytes(64, 0)));
        return assemble(message ? crypto::ed25519Sign(signer, *message) : Bytes(64, 0));
    };
    const Bytes item(16, 0x10);
    const Bytes post = board({record(1, {1}), record(2, item), record(3, toBytes("u09tunq")),
                              record(4, toBytes("Water at the town hall")), record(5, signer.publicKey),
                              record(6, toBytes("Ana")), record(7, u64(now)), record(8, u64(now + 86400000)),
                              record(9, {1})});
    const Bytes deletion =
        board({record(1, {2}), record(2, item), record(5, signer.publicKey), record(11, Bytes(8, 0xA0))});
    const Bytes announcement = BitchatAnnouncement::local("Ada", noise, std::nullopt, signer.publicKey).encode();
    const BitchatFrame whole = BitchatFrame::v1(Bytes(400, 7), sender, now, 7, 2);
    const Bytes fragment = bytesOf((*BitchatFragments::split(whole, 512, 185, Bytes(8, 0xAB)))[0]);

    const MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52));
    const auto profile = [&author](const char* name) {
        return ValueMap{{"id", author.id()}, {"name", name}, {"identity", author.publicKeys()}};
    };
    const auto envelope = [&](ValueMap body, std::int64_t hops) {
        ValueMap frame = MeshWire::sign(body, author);
        frame.set("hops", hops);
        frame.set("remainingMs", 600000);
        Bytes payload{'U', 'L', 'X', 0x01};
        const Bytes wire = MeshWire::encode(frame);
        payload.insert(payload.end(), wire.begin(), wire.end());
        return bytesOf(BitchatFrame::v1(payload, sender, now, 7, 160));
    };
    const ValueMap publicPost{{"version", 4}, {"kind", "public"},  {"id", "post-1"},          {"profile", profile("Ana")},
                              {"text", "news"}, {"alert", false}, {"reach", 7}, {"lifetimeMs", 3600000}};
    const ValueMap sos{{"version", 4},
                       {"kind", "public"},
                       {"id", "sos-1"},
                       {"profile", profile("Ana")},
                       {"text", "Help"},
                       {"alert", true},
                       {"sos", true},
                       {"location", ValueMap{{"latitude", 48.85}, {"longitude", 2.35}}},
                       {"reach", 7},
                       {"lifetimeMs", 3600000}};
    std::int64_t nonce = 0;
    while (crypto::sha256(asBytes("ulvox/area-flag/v4:post-1:" + author.id() + ":" + std::to_string(nonce)))[0] != 0) {
        ++nonce;
    }
    const ValueMap flag{{"version", 4}, {"kind", "areaFlag"},       {"id", "flag-1"}, {"profile", profile("Ulvoxen")},
                        {"reach", 7},   {"lifetimeMs", 3600000}, {"ack", "post-1"}, {"nonce", nonce}};
    return {
        {"relay_message", seedWithMode(0, withLinks(6, sign(BitchatFrame::v1(toBytes("hello"), sender, now, 7, 2))))},
        {"relay_announcement", seedWithMode(0, withLinks(4, sign(BitchatFrame::v1(announcement, sender, now, 7, 1))))},
        {"relay_handshake", seedWithMode(0, withLinks(2, bytesOf(BitchatFrame::v1(Bytes(32, 3), sender, now, 7, 16,
                                                                                  {.recipient = Bytes(8, 9)}))))},
        {"relay_fragment", seedWithMode(0, withLinks(7, fragment))},
        {"relay_board", seedWithMode(0, withLinks(3, bytesOf(BitchatFrame::v1(post, sender, now, 7, 35))))},
        {"board_post", seedWithMode(1, post)},
        {"board_deletion", seedWithMode(1, deletion)},
        {"tunnel_post", seedWithMode(2, envelope(publicPost, 1))},
        {"tunnel_sos", seedWithMode(2, envelope(sos, 0))},
        {"tunnel_flag", seedWithMode(2, envelope(flag, 2))},
    };
}

Seeds groupMediaAckSeeds() {
    return {{"stored", GroupMediaAck(GroupMediaAckState::stored).encode()},
            {"read_with_more", seedCbor(Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{2}), Value("x")}))},
            {"newer_state", seedCbor(Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{3})}))}};
}

Seeds groupMediaRecordSeeds() {
    GroupMediaSealFields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 3;
    fields.postId = fuzzIdentity(FuzzParty::alice).id() + ":TokenTokenTokenTokenTok1";
    fields.kind = "block";
    fields.route = std::string(64, '7');
    PeerProfile alice;
    alice.id = fuzzIdentity(FuzzParty::alice).id();
    alice.identity = fuzzIdentity(FuzzParty::alice).publicKeys();
    PeerProfile bob;
    bob.id = fuzzIdentity(FuzzParty::bob).id();
    bob.identity = fuzzIdentity(FuzzParty::bob).publicKeys();
    const auto block = GroupMediaParcel::seal(alice, bob, fuzzIdentity(FuzzParty::alice), fields, Bytes(64, 5));
    return {{"block", seedText(toJsonText(Value(block.toRecord())))},
            {"other_format", seedText(R"({"format":"group","packet":"AA=="})")}};
}

Seeds bitchatConsentRecordSeeds() {
    // bitchat_consent_record_fuzz.cpp: the stored text of its fixed pair.
    const bitchat::BitchatConsentPair pair{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    const bitchat::BitchatConsentPair otherPersona{pair.account, std::string(64, 'd'), pair.remoteNoise};
    return {{"accepted", seedText(bitchat::BitchatConsentRecord::encode(pair, true))},
            {"refused", seedText(bitchat::BitchatConsentRecord::encode(pair, false))},
            {"other_persona", seedText(bitchat::BitchatConsentRecord::encode(otherPersona, true))}};
}

Seeds findingControlSeeds() {
    // Fixed ids, so the committed seeds stay the same from run to run.
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    const std::string grant = "EhMUFRYXGBkaGxwdHh8gISIj";
    FindingControlFields permission;
    permission.state = true;
    permission.beaconName = "Beacon";
    FindingControlFields ring;
    ring.grant = grant;
    ring.sequence = 2;
    FindingControlFields offer;
    offer.grant = grant;
    offer.family = FindingUwbFamily::fira;
    offer.parameters = Bytes{1, 2, 3, 4};
    FindingControlFields probe;
    probe.grant = grant;
    probe.challenge = id;
    const auto packed = [](const FindingControl& control) { return BinaryCodec::encodeMap(control.toJson()); };
    return {{"permission", packed(FindingControl(id, FindingMethod::permission, 3, permission))},
            {"ring", packed(FindingControl(id, FindingMethod::ring, 3, ring))},
            {"uwb_offer", packed(FindingControl(id, FindingMethod::uwbOffer, 3, offer))},
            {"probe", packed(FindingControl(id, FindingMethod::probe, 3, probe))}};
}

Seeds beaconMeshFrameSeeds() {
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    FindingControlFields ring;
    ring.grant = "EhMUFRYXGBkaGxwdHh8gISIj";
    const FindingControl control(id, FindingMethod::ring, 1, ring);
    const Bytes opened = encodeApplicationEnvelope(ValueMap{{"type", "finding"}, {"payload", Value(control.toJson())}});
    const Bytes datagram = BinaryCodec::frame(
        BinaryFrameType::sessionDatagram,
        BinaryCodec::encodeMap(ValueMap{{"session", std::string(32, 's')}, {"data", Bytes{1, 2, 3}}}));
    return {{"opened_ring", opened},
            {"datagram", datagram},
            {"sealed", BinaryCodec::frame(BinaryFrameType::signedSealed, Bytes(40, 9))}};
}

Seeds profilePublicFrameSeeds() {
    // Fixed tokens, so the committed seeds stay the same from run to run.
    const std::string token = "AAECAwQFBgcICQoLDA0ODxAR";
    SocialProfileProjection projection;
    projection.surface = ProfileSurface::encryptedPublicProfile;
    projection.visible = true;
    projection.about = "Walks and tea";
    projection.photo = true;
    const Bytes photo(7000, 0x3c);
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    return {
        {"public_query", seedWithMode(0, SocialProfileControl::query(token, ProfileSurface::encryptedPublicProfile).encode())},
        {"public_reply", seedWithMode(1, SocialProfileControl::reply(token, projection, std::chrono::seconds(30)).encode())},
        {"private_query", seedWithMode(0, SocialProfileControl::query(token, ProfileSurface::encryptedProfile).encode())},
        {"photo_offer",
         seedWithMode(0, PublicProfilePhotoControl(ProfilePhotoControl::offer(token, descriptor)).encode())},
    };
}

Seeds signedMomentSeeds() {
    const MeshIdentity& alice = fuzz::fuzzIdentity(fuzz::FuzzParty::alice);
    PeerProfile author;
    author.id = alice.id();
    author.identity = alice.publicKeys();
    const auto audience = MomentAudience::contact(fuzz::fuzzIdentity(fuzz::FuzzParty::bob).id());
    const auto always = [] { return true; };
    const auto moment =
        SignedMoment::publish(audience, author, always, alice, "Back at the camp by six", "AAECAwQFBgcICQoLDA0ODxAR");
    const auto withdrawal = SignedMoment::withdraw(audience, author, always, alice, moment);
    return {{"publication", moment.bytes()}, {"withdrawal", withdrawal.bytes()}};
}

const std::map<std::string, std::function<Seeds()>, std::less<>>& seedBuilders() {
    static const std::map<std::string, std::function<Seeds()>, std::less<>> builders{
        {"beacon_mesh_frame_fuzz", &beaconMeshFrameSeeds},
        {"binary_codec_fuzz", &binaryCodecSeeds},
        {"finding_control_fuzz", &findingControlSeeds},
        {"bitchat_consent_record_fuzz", &bitchatConsentRecordSeeds},
        {"bitchat_noise_fuzz", &bitchatNoiseSeeds},
        {"bitchat_public_channel_fuzz", &bitchatPublicChannelSeeds},
        {"bitchat_relay_fuzz", &bitchatRelaySeeds},
        {"ble_reassembler_fuzz", &bleReassemblerSeeds},
        {"ble_mesh_link_fuzz", &bleMeshLinkSeeds},
        {"cbor_decode_fuzz", &cborSeeds},
        {"file_chunk_inventory_fuzz", &fileChunkInventorySeeds},
        {"noise_read_fuzz", &noiseReadSeeds},
        {"peer_wire_fuzz", &peerWireSeeds},
        {"sealed_payload_fuzz", &sealedPayloadSeeds},
        {"private_sealed_packet_fuzz", &privateSealedPacketSeeds},
        {"deferred_packets_fuzz", &deferredSeeds},
        {"session_record_fuzz", &sessionRecordSeeds},
        {"session_reveal_fuzz", &sessionRevealSeeds},
        {"committed_channel_fuzz", &committedChannelSeeds},
        {"lan_announcement_fuzz", &lanAnnouncementSeeds},
        {"lan_commitment_fuzz", &lanCommitmentSeeds},
        {"discovery_recognition_fuzz", &discoveryRecognitionSeeds},
        {"social_wire_fuzz", &socialWireSeeds},
        {"profile_public_frame_fuzz", &profilePublicFrameSeeds},
        {"signed_moment_fuzz", &signedMomentSeeds},
        {"private_map_fuzz", &privateMapSeeds},
        {"fast_lane_negotiation_fuzz", &fastLaneNegotiationSeeds},
        {"stored_identity_fuzz", &storedIdentitySeeds},
        {"mesh_wire_fuzz", &meshWireSeeds},
        {"contact_card_fuzz", &contactCardSeeds},
        {"http_request_head_fuzz", &httpRequestHeadSeeds},
        {"app_invitation_qr_fuzz", &appInvitationQrSeeds},
        {"live_video_fuzz", &liveVideoSeeds},
        {"group_live_video_invitation_fuzz", &groupLiveVideoInvitationSeeds},
        {"lan_live_video_sequence_fuzz", &lanLiveVideoSequenceSeeds},
        {"live_media_signals_fuzz", &liveMediaSignalSeeds},
        {"mesh_ingress_fuzz", &meshIngressSeeds},
        {"nearby_fragments_fuzz", &nearbyFragmentSeeds},
        {"bitchat_records_fuzz", &bitchatRecordSeeds},
        {"talkie_opus_archive_fuzz", &talkieOpusArchiveSeeds},
        {"talkie_opus_transfer_fuzz", &talkieOpusTransferSeeds},
        {"talkie_opus_payload_fuzz", &talkieOpusPayloadSeeds},
        {"contact_introduction_fuzz", &contactIntroductionSeeds},
        {"private_application_fuzz", &privateApplicationSeeds},
        {"deferred_application_fuzz", &deferredApplicationSeeds},
        {"transfer_control_fuzz", &transferControlSeeds},
        {"mesh_pairing_message_fuzz", &meshPairingSeeds},
        {"gathering_transport_fuzz", &gatheringTransportSeeds},
        {"group_values_fuzz", &groupValueSeeds},
        {"gathering_qr_fuzz", &gatheringQrSeeds},
        {"gathering_announcement_fuzz", &gatheringAnnouncementSeeds},
        {"gathering_arrival_fuzz", &gatheringArrivalSeeds},
        {"group_media_parcel_fuzz", &groupMediaParcelSeeds},
        {"group_media_ack_fuzz", &groupMediaAckSeeds},
        {"group_media_record_fuzz", &groupMediaRecordSeeds},
        {"group_manifest_fuzz", &groupManifestSeeds},
        {"private_group_restore_fuzz", &privateGroupRestoreSeeds},
        {"group_attachment_fuzz", &groupAttachmentSeeds},
        {"group_attachment_block_fuzz", &groupAttachmentBlockSeeds},
    };
    return builders;
}

}  // namespace

std::vector<FuzzSeed> fuzzSeeds(std::string_view target) {
    const auto found = seedBuilders().find(target);
    return found == seedBuilders().end() ? std::vector<FuzzSeed>{} : found->second();
}

}  // namespace ulvox::fuzz
