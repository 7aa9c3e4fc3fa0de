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

#include "fuzz/support/fuzz_seed_builders.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bitchat/bitchat_relay_policy.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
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
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_sealed_packet.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_protocol/wave_wire.h"

namespace ulvox::fuzz {

// The first byte of many targets picks their reader.
Bytes seedWithMode(std::uint8_t mode, ByteView rest) {
    // The result is one byte longer than the rest, so an empty rest still gives a valid one-byte
    // input that holds just the mode. The rest is copied, so callers may pass a view of a
    // temporary.
    Bytes input(rest.size() + 1);
    input[0] = mode;
    std::copy(rest.begin(), rest.end(), input.begin() + 1);
    return input;
}

// Adds no mode byte: a target that gets this as its whole input meets the CBOR head of the value
// at byte 0.
Bytes seedCbor(const Value& value) { return CanonicalCbor::encode(value); }

Bytes seedApplicationFrame(std::string_view text) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(ValueMap{{"text", text}}));
}

// Id and keys come from the same fuzz identity, so they belong together. seedGroupMember differs
// here: it takes a readable id from its caller and pairs it with the party's keys.
PeerProfile seedProfile(FuzzParty party, std::string name) {
    PeerProfile profile;
    profile.id = fuzzIdentity(party).id();
    profile.name = std::move(name);
    profile.identity = fuzzIdentity(party).publicKeys();
    return profile;
}

// Writes eight bytes whatever the value, highest first, so a reader can rely on a fixed width.
// 16384 is 0x4000 and becomes 00 00 00 00 00 00 40 00. The shift has to be a signed type, since
// the loop ends when it drops from 0 to -8.
void appendBigEndian(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

namespace {

// --- targets that had no seeds -------------------------------------------

// Texts long enough to be decoded in steps of 32 characters, in both
// alphabets, padded, and with a foreign character inside a step.
ValueMap base64Texts() {
    Bytes bytes(100);
    // 59 is odd, so the products do not repeat modulo 256 within 100 steps and the bytes are all
    // different. A decoder that swaps or drops a group gives a visibly different result. 100 bytes
    // encode to 136 characters: four steps of 32 and a tail of 8 that holds the padding.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 59 + 7);
    std::string foreign = base64Encode(bytes);
    // Index 40 lies in the second step of 32 characters (32 to 63), so a first step without
    // foreign characters comes before the refusal. The dot belongs to neither base64 alphabet.
    foreign[40] = '.';
    // The short texts cover the last group. "Zg==" is the single byte 0x66; "Zh==" has the same
    // eight leading bits but a set bit among the four left over, so it is not the canonical
    // spelling. "-_8=" uses the two characters that exist just in the URL alphabet and gives FB
    // FF.
    return ValueMap{{"standard", base64Encode(bytes)},
                    {"url", base64UrlEncode(Bytes(bytes.begin(), bytes.begin() + 98), true)},
                    {"foreign", foreign},
                    {"short", Value::List{"Zg==", "Zh==", "-_8="}}};
}

Seeds binaryCodecSeeds() {
    // Goes through the codec's own writer, so what reaches the target is a whole application frame
    // with its frame type, not a bare map.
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
    // The integers sit at the edges of CBOR's head sizes: 23 still fits in the first byte, 24
    // needs one more; -1 and -25 are stored as 0 and 24 and so meet the same edge; 65536 is the
    // first value too large for a two-byte argument. The nested seed adds empty containers and a
    // map that mixes text and integer keys.
    return {
        {"scalars", seedCbor(Value::List{0, 23, 24, -1, -25, 65536, 1.5, true, false, nullptr, "text", Bytes{1, 2}})},
        {"nested", seedCbor(ValueMap{{"a", ValueMap{{"b", Value::List{Value::List{}, ValueMap{}}}}}, {1, "one"}})},
        {"tags", seedCbor(Value::List{CborBytesTag{22, Bytes(3, 7)}, CborBytesTag{23, Bytes(32, 9)}})},
    };
}

Seeds fileChunkInventorySeeds() {
    // Lays out a fixed head of 17 bytes, the mode and two eight-byte numbers, and then the bitmap
    // up to the end of the input. "chunks" is 19 bytes, "segments" 18 and "layout_blocks" 49.
    // Since the bitmap has no length of its own, nothing can follow it.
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
    // Key pairs are made from a repeated byte rather than drawn at random, so the keys on both
    // sides are the same on each run.
    const auto pair = [](std::uint8_t seed) { return crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)); };
    const Bytes prologue = toBytes("ulvox/noise/v4:fuzz");
    auto initiator = NoiseXX::create(pair(0x33), true, prologue, pair(0x11));
    auto responder = NoiseXX::create(pair(0x44), false, prologue, pair(0x22));
    // The three XX messages must be made in turns. Each side mixes what it has read into its
    // handshake state, so message1 cannot be written before the responder has read message0, nor
    // message2 before the initiator has read message1. The last one is written but not read, as
    // just its bytes are wanted.
    const Bytes message0 = initiator->writeMessage();
    responder->readMessage(message0);
    const Bytes message1 = responder->writeMessage();
    initiator->readMessage(message1);
    const Bytes message2 = initiator->writeMessage();
    // The mode equals the message's place in the handshake, counted from 0.
    return {
        {"message0", seedWithMode(0, message0)},
        {"message1", seedWithMode(1, message1)},
        {"message2", seedWithMode(2, message2)},
    };
}

Seeds bitchatNoiseSeeds() {
    // The session takes shared ownership of its key pairs, hence the shared pointers; the keys
    // themselves are again built from fixed bytes.
    const auto pair = [](std::uint8_t seed) {
        return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)));
    };
    using bitchat::BitchatNoiseSession;
    BitchatNoiseSession initiator([] { return true; }, pair(0x33), true, pair(0x11));
    BitchatNoiseSession responder([] { return true; }, pair(0x44), false, pair(0x22));
    // Names count from 1 here while the modes count from 0, so message1 goes out with mode 0 and
    // message3 with mode 2. The turns are those of noiseReadSeeds: a side writes its next message
    // after it has read the other's.
    const Bytes message1 = initiator.writeMessage();
    responder.readMessage(message1);
    const Bytes message2 = responder.writeMessage();
    initiator.readMessage(message2);
    const Bytes message3 = initiator.writeMessage();
    // The cipher is fetched after message3 has been written, because in XX the transport keys are
    // split off once the third message is done. Asking earlier would leave nothing usable to
    // dereference.
    bitchat::BitchatNoiseCipher& send = *initiator.sendCipher();
    // The order of these calls is part of the seeds: the cipher counts its nonce up with each
    // encryption, so first has nonce 0, second nonce 1 and the file nonce 2. An encryption put in
    // between would shift the later ones.
    const Bytes first = send.encrypt(toBytes("\x01first"));
    const Bytes second = send.encrypt(toBytes("\x03receipt"));
    const Bytes file = send.encryptPrivateFile(Bytes(24, 0x46));
    // The channel modes: a fresh pair, so that the nonces start again.
    BitchatNoiseSession channelInitiator([] { return true; }, pair(0x33), true, pair(0x11));
    BitchatNoiseSession channelResponder([] { return true; }, pair(0x44), false, pair(0x22));
    // The same three turns, with each written message handed straight to the other side. The third
    // is read here as well, which completes the handshake for both.
    channelResponder.readMessage(channelInitiator.writeMessage());
    channelInitiator.readMessage(channelResponder.writeMessage());
    channelResponder.readMessage(channelInitiator.writeMessage());
    bitchat::BitchatNoiseCipher& channelSend = *channelInitiator.sendCipher();
    // Nonce 0 is the peer state the target sends itself in file mode.
    (void)channelSend.encrypt(Bytes{0x21});
    // Sealed with nonce 1, as the call before it used up nonce 0. The three records in the loop
    // below take 2 to 4, and the file after the loop takes 5, so moving any of these calls changes
    // the nonces of those that follow.
    Bytes channelRecords = channelSend.encrypt(Bytes{0x01, 0, 2, 'i', 'd', 1, 2, 'h', 'i'});
    // The bytes FF FE FD stand between the sealed records, and there is none before the first or
    // after the last. Four records are therefore joined by three separators.
    for (const Bytes& plain : {Bytes{0x02, 'i', 'd'}, Bytes{0x03, 'i', 'd'}, Bytes{0x21, 1, 1, 1, 0}}) {
        const Bytes sealed = channelSend.encrypt(plain);
        channelRecords.insert(channelRecords.end(), {0xff, 0xfe, 0xfd});
        channelRecords.insert(channelRecords.end(), sealed.begin(), sealed.end());
    }
    // Encodes a complete file packet before sealing it, whereas the private_file seed above seals
    // 24 plain filler bytes.
    const Bytes channelFile = channelSend.encryptPrivateFile(
        bitchat::BitchatFilePacket::local(Bytes(24, 0x46), "img_a.jpg", "image/jpeg").encode());
    // Out of order, then a replay of the first.
    Bytes reordered = second;
    // The input starts with second, so the joined order is second, first, second, or nonces 1, 0,
    // 1. The nonce that arrives late is new, while the last piece repeats one that was already
    // seen.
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
    // A constant instead of the clock: the time goes into the signed frames, so a changing value
    // would change their bytes on each run.
    const std::int64_t now = 1'760'000'000'000;
    const auto signer = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x22));
    const Bytes noise = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x21)).publicKey;
    // The peer id is derived from the X25519 key, while frames are signed with the unrelated
    // Ed25519 key. The announcement below carries both public keys and so ties the two together
    // for a receiver.
    const Bytes sender = bitchatPeerId(noise);
    // Returns a copy of the bytes, because the signed frame is local to this lambda.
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
    // The bit is flipped after signing, so the frame keeps a signature that was made over the
    // bytes as they were before. 0x01 toggles the lowest bit of one byte and leaves the length
    // alone.
    tampered[30] ^= 0x01;
    const auto stranger = crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x44));
    const Bytes strangerNoise = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x43)).publicKey;
    // Built like the sender's message, with a valid signature of its own, but under a peer id and
    // signing key that no announcement among these seeds introduces.
    const BitchatFrame strangerMessage = BitchatSigning::sign(
        BitchatFrame::v1(toBytes("hi"), bitchatPeerId(strangerNoise), now, 7, 2), [] { return true; }, stranger);
    // The two file seeds are built from the same arguments and differ just in the mode byte, 3
    // against 1. The signature and sender are thus not what separates them; the state that the
    // target sets up for the mode is.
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
    // lanAdmission returns something that may be empty and is dereferenced at once. Its arguments
    // must stay ones it accepts: two 32-byte values, a set of public keys and two texts of 64
    // characters.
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

// Group live-video invitations: without and with a destination, the
// longest destination a session path leaves room for.
Seeds groupLiveVideoInvitationSeeds() {
    const std::string alias(64, 'a');
    const std::string session = "LiveVideoLiveVideoLive01";
    // The path ends with the session's own 24 characters, so the address and the session field of
    // the invitation agree. Changing one without the other would give an invitation that
    // contradicts itself.
    const std::string address = "ws://192.168.1.20:45821/ulvox/v1/" + session;
    return {
        {"withdrawal", GroupLiveVideoInvitation(alias, session).toWire()},
        {"invitation", GroupLiveVideoInvitation(alias, session, address).toWire()},
    };
}

Seeds bitchatRecordSeeds() {
    // Modes of bitchat_records_fuzz.cpp.
    using namespace bitchat;
    const Bytes noise(32, 0x31);
    const Bytes signing(32, 0x32);
    const Bytes sender{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes message(900);
    // A pattern with a period of 256 bytes instead of one repeated value, so fragments put
    // together at the wrong offset do not look like the right message by chance.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const BitchatFrame whole = BitchatFrame::v1(message, sender, 1'760'000'000'000, 7, 2);
    // The result is dereferenced and then indexed up to 5 below, so the split has to succeed and
    // give at least six fragments. A much shorter message would make the loop read past the end.
    const auto fragments = *BitchatFragments::split(whole, 65884, 185, Bytes(8, 0x44));
    // The leading 0 is the mode byte, written directly because the rest is built up piece by
    // piece. The other seeds of this target use modes 1 to 7 through seedWithMode.
    Bytes appends{0};
    // Out of order, one repeated, the last after a pause.
    for (const std::size_t i : {3u, 0u, 1u, 1u, 2u, 5u, 4u}) {
        // Every append is a two-byte length, high byte first, then one byte for the pause, then
        // the fragment. A fragment of 200 bytes starts with 00 C8. The test for 4 looks at the
        // fragment's index: 4 is the last in the list above, so the pause of 20 comes right before
        // the final missing piece.
        const ByteView bytes = fragments[i].bytes();
        appends.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
        appends.push_back(static_cast<std::uint8_t>(bytes.size()));
        appends.push_back(i == 4 ? 20 : 0);
        appends.insert(appends.end(), bytes.begin(), bytes.end());
    }
    // Just the opening of an image, 24 bytes that end after the first fields of the header chunk.
    // The zeros up to 40 bytes give a reader of the dimensions some room after the fields it
    // needs; there are no pixels.
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 1, 0, 0, 0, 0, 0x80};
    png.resize(40, 0);
    // The same idea for JPEG: 18 bytes of leading segments, then 22 zeros. The frame header comes
    // after another segment, so a reader must step over that one by its length to reach the size.
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 17, 8, 0, 10, 0, 20, 3};
    jpeg.resize(40, 0);
    const Bytes tag{9, 9, 9, 9, 9, 9, 9, 9};
    // The encoded mode record is a temporary string and asBytes gives a view of it. That works
    // because seedWithMode copies the bytes within the same expression, before the temporary is
    // destroyed.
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

// What gatherings receive over the mesh: link frames of the three kinds,
// parcels, delegation steps and arrival controls, each also in a form the
// readers refuse.
Seeds gatheringTransportSeeds() {
    const auto frame = [](BinaryFrameType type, const ValueMap& map) {
        return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
    };
    // A complete frame in its own right, which the join and resume frames below carry as their
    // data. A reader therefore has to parse a frame inside a frame.
    const Bytes commit = frame(BinaryFrameType::sessionControl,
                               ValueMap{{"type", "commit"}, {"version", 4}, {"hash", Bytes(32, 7)}});
    const std::string session(32, 'S');
    const std::string selector(24, 'x');
    const std::string reference(64, 'a');
    // Controls are bare CBOR lists of a version, a kind and a value, without the binary frame that
    // the application seeds have around them.
    const auto control = [](const char* kind, Value value) {
        return CanonicalCbor::encode(Value(Value::List{Value(1), Value(kind), std::move(value)}));
    };
    const auto application = [&](const char* type, Value payload) {
        return frame(BinaryFrameType::applicationFrame, ValueMap{{"type", type}, {"payload", std::move(payload)}});
    };
    // The list has five places: version, group, step, reference and the step's value. Since the
    // helper fixes the reference, the seed with another one has to write out the whole list.
    const auto delegation = [&](const char* step, Value value) {
        return application("gatheringDelegation",
                           Value(Value::List{Value(1), Value("group"), Value(step), Value(reference), std::move(value)}));
    };
    // Some variants sit right beside a regular form. The announcement's list starts with 2 where
    // the parcel's starts with 1, and delegation_upper_reference has 64 uppercase characters in
    // place of the lowercase ones, with the length unchanged.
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
    // Signed once, on the first call, and kept for the life of the process, so the returned
    // reference stays valid and every caller gets the same intent.
    static const GatheringArrivalIntent intent = [] {
        const auto& host = fuzzIdentity(FuzzParty::bob);
        const auto& arriving = fuzzIdentity(FuzzParty::alice);
        const auto key = [](const MeshIdentity& identity, const char* name) {
            return identity.publicKeys().get(name).asText();
        };
        // The fields name the host first, by id and two public keys, and the arriving party last.
        // The signature is made with the arriving identity, the one whose signing key stands among
        // the last fields, so the keys and the signer must be changed together.
        return GatheringArrivalIntent::sign(
            GatheringArrivalFields{"GatheringGatheringGather", true, host.id(), key(host, "signing"),
                                   key(host, "recipient"), base64Encode(Bytes(32, 7)), arriving.id(), "Alice",
                                   key(arriving, "signing"), key(arriving, "recipient")},
            arriving);
    }();
    return intent;
}

Seeds groupValueSeeds() {
    // The third option is one visible flag made of two code points, eight bytes in UTF-8, so
    // counts of bytes, code points and visible characters all differ. The result is dereferenced
    // without a check, so the options must stay valid for a poll.
    const auto poll = *GroupPoll::fromOptions({"Gate", "Bridge", "\U0001F1E9\U0001F1EA"}, false);
    // 44 characters, the length of padded base64 for 32 bytes: ten full groups of three give 40
    // characters, and the two bytes left over give three more and one "=".
    const std::string member = std::string(43, 'A') + "=";
    // The context that Alice signs is produced by the poll above together with the group, its
    // epoch, the post and the question. The vote therefore has to be made after the poll.
    const auto vote = GroupPollVote::sign(fuzzIdentity(FuzzParty::alice),
                                          poll.voteContext("GroupGroupGroupGroupGrou", 2, "post", "Where?"), member, 3, 2);
    const auto epoch = GatheringEpoch::restore("GroupGroupGroupGroupGrou", 2, base64UrlEncode(Bytes(32, 9), true));
    // The replay window is written out as a map of maximum and bits, the same shape that
    // privateGroupRestoreSeeds stores for Bob.
    return {
        {"poll", seedCbor(poll.toWire())},
        {"vote", seedCbor(vote.toWire())},
        {"mentions", seedCbor(Value(ValueList{GroupMention{0, 4, member}.toWire(), GroupMention{5, 9, member}.toWire()}))},
        {"reaction", seedCbor(PrivateReaction{"m-1", 2, PrivateReactionChoice::heart}.toWire())},
        {"gathering", seedCbor(GroupGathering::create(member, true, epoch).withOrganizers({member, "B"}).toWire())},
        {"replay_window", seedCbor(Value(ValueMap{{"maximum", std::int64_t{2000}}, {"bits", "8000f"}}))},
    };
}

// The id is a plain word such as "alice" and doubles as the name, so a manifest can refer to its
// owner by a readable id. The keys are still the party's real public keys, which lets signatures
// made with the fuzz identity match.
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
    // A commitment is computed from the group id and the profile together, so it has to be made
    // with the id that the manifest itself carries.
    const std::string aliceCommitment = PrivateGroup::memberCommitment(group, alice);
    const std::string malloryCommitment =
        PrivateGroup::memberCommitment(group, seedGroupMember(FuzzParty::mallory, "mallory"));
    ValueMap manifest{{"id", group}, {"name", "Hikers"}, {"owner", "alice"}, {"epoch", gathering ? 2 : 1},
                      {"members", Value(ValueList{Value(alice.toJson()), Value(bob.toJson())})}};
    // Commitments stand in the same order as the members, Alice and then Bob. In the gathering
    // form Mallory's is added here and again under "retired", but her profile does not appear
    // among the members: three roster entries for two members.
    ValueList roster{Value(aliceCommitment), Value(PrivateGroup::memberCommitment(group, bob))};
    if (gathering) roster.emplace_back(malloryCommitment);
    manifest.append("roster", Value(std::move(roster)));
    if (gathering) {
        // Restored with epoch 2, the number that the manifest states in its gathering form. The
        // two places have to be changed together.
        const auto epoch = GatheringEpoch::restore(group, 2, base64UrlEncode(Bytes(32, 9), true));
        manifest.append("event", GroupGathering::create(aliceCommitment, true, epoch).toWire());
        manifest.append("retired", Value(ValueList{Value(malloryCommitment)}));
    }
    return manifest;
}

// The membership packets of group_membership_fuzz: its device is Bob, a
// member of Alice's "fuzzgroup" and the owner of "fuzzowned". The target
// signs bodies and manifests again, so the seeds carry no signatures.
Seeds groupMembershipSeeds() {
    const auto profile = [](FuzzParty party, const char* id) {
        PeerProfile made;
        made.id = id;
        made.name = id;
        made.identity = fuzzIdentity(party).publicKeys();
        return made;
    };
    const PeerProfile alice = profile(FuzzParty::alice, "alice");
    const PeerProfile bob = profile(FuzzParty::bob, "bob");
    const PeerProfile mallory = profile(FuzzParty::mallory, "mallory");
    // Returns JSON text, not a map, since packets carry the manifest as a string. Members and
    // roster are separate arguments, so someone can be left out of the members while the
    // commitment stays in the roster.
    const auto manifest = [](const char* id, const PeerProfile& owner, std::int64_t epoch,
                             const std::vector<PeerProfile>& members, const std::vector<PeerProfile>& roster) {
        ValueMap made{{"id", id}, {"name", "Fuzz"}, {"owner", owner.id}, {"epoch", epoch}};
        Value::List memberList;
        for (const auto& member : members) memberList.push_back(Value(member.toJson()));
        made.append("members", Value(std::move(memberList)));
        Value::List commitments;
        for (const auto& member : roster) commitments.push_back(Value(PrivateGroup::memberCommitment(id, member)));
        made.append("roster", Value(std::move(commitments)));
        return toJsonText(Value(made));
    };
    // The body is turned into text and put as a string into the outer object, which is then turned
    // into text again. With a manifest inside, that makes JSON nested three deep, and each level
    // has its own escaping. The view of the local text is copied by seedWithMode before the text
    // goes out of scope.
    const auto packet = [](std::uint8_t mode, const ValueMap& body) {
        const ValueMap outer{{"body", toJsonText(Value(body))}, {"signature", ""}};
        const std::string text = toJsonText(Value(outer));
        return seedWithMode(mode, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // The epoch is used twice, in the packet and in its manifest, so the two agree in all updates.
    // The roster stays Alice and Bob whatever the members are, so the update that drops Bob still
    // lists his commitment.
    const auto update = [&](const char* token, std::int64_t epoch, const std::vector<PeerProfile>& members) {
        return ValueMap{{"id", token},
                        {"kind", "membership"},
                        {"group", "fuzzgroup"},
                        {"epoch", epoch},
                        {"author", "alice"},
                        {"target", "bob"},
                        {"manifest", manifest("fuzzgroup", alice, epoch, members, {alice, bob})},
                        {"manifestSignature", ""}};
    };
    // Joining and leaving have the same shape and differ just in kind and token. The member field
    // holds Alice's whole profile, not just her id, since the group's owner needs her keys.
    const auto decision = [&](const char* token, const char* kind) {
        return ValueMap{{"id", token},        {"kind", kind},         {"group", "fuzzowned"},
                        {"epoch", 1},         {"author", "alice"},    {"member", Value(alice.toJson())}};
    };
    // Here Mallory is the owner, and the invited Bob is in the roster but not yet among the
    // members. The invitees list holds the display name "Bob", while the target is the id "bob".
    const ValueMap invite{{"id", "InviteInviteInviteInvit1"},
                          {"kind", "invite"},
                          {"group", "fuzzinvite"},
                          {"epoch", 1},
                          {"author", "mallory"},
                          {"target", "bob"},
                          {"invitees", Value(Value::List{Value("Bob")})},
                          {"manifest", manifest("fuzzinvite", mallory, 1, {mallory}, {mallory, bob})},
                          {"manifestSignature", ""}};
    const ValueMap close{{"id", "CloseCloseCloseCloseClo1"}, {"kind", "close"}, {"group", "fuzzgroup"},
                         {"epoch", 1},                       {"author", "alice"}};
    // update_unsigned_manifest has the content of update_next_epoch apart from its token; the mode
    // byte, 1 instead of 3, makes the difference. Epochs 1, 2 and 3 give the target an update that
    // repeats the group's epoch, one that follows it and one that skips ahead.
    return {
        {"update_next_epoch", packet(3, update("UpdateUpdateUpdateUpdat1", 2, {alice, bob}))},
        {"update_same_epoch", packet(3, update("UpdateUpdateUpdateUpdat2", 1, {alice, bob}))},
        {"update_dropping_bob", packet(3, update("UpdateUpdateUpdateUpdat3", 3, {alice}))},
        {"update_unsigned_manifest", packet(1, update("UpdateUpdateUpdateUpdat4", 2, {alice, bob}))},
        {"join", packet(1, decision("JoinJoinJoinJoinJoinJoi1", "join"))},
        {"leave", packet(1, decision("LeaveLeaveLeaveLeaveLea1", "leave"))},
        {"invite_from_mallory", packet(7, invite)},
        {"close", packet(1, close)},
    };
}

// The inputs of announcement_copy_fuzz, by mode: a grant as received, a
// grant's content, an announcement and an announcement's text for the
// target to sign and carry in Alice's grants of its gathering.
Seeds announcementCopySeeds() {
    const std::string group = "GatherGatherGatherGather";
    const auto& alice = fuzzIdentity(FuzzParty::alice);
    const auto announcement = GatheringAnnouncement::sign("alice", group, alice, GatheringAnnouncement::kOneDay,
                                                          "TokenTokenTokenTokenTok1", std::nullopt,
                                                          "Meet at the gate at noon");
    // A grant's content is a list of version, group, revision, a time of 60,000 and the payload.
    // Revision 1 carries the whole announcement as payload; the withdrawal is revision 2 and
    // carries just the reference to it.
    const auto grantContent = [&](std::int64_t revision, const Value& payload) {
        return CanonicalCbor::encode(
            Value(ValueList{Value(std::int64_t{1}), Value(group), Value(revision), Value(std::int64_t{60'000}), payload}));
    };
    // Returns a view, not a copy. That is sound because all the callers pass string literals,
    // which live as long as the program.
    const auto text = [](std::string_view words) { return asBytes(words); };
    const Bytes content = grantContent(1, Value(announcement.encoded()));
    // grant_unsigned wraps the very bytes of grant_content together with an empty signature, so
    // the content is well formed and a refusal can come from the signature alone.
    return {
        {"grant_content", seedWithMode(1, content)},
        {"withdrawal_content", seedWithMode(1, grantContent(2, Value(announcement.reference())))},
        {"announcement", seedWithMode(2, announcement.encoded())},
        {"text_one_day", seedWithMode(3, text("Meet at the gate at noon"))},
        {"text_seven_days_replacing", seedWithMode(15, text("Moved to the bridge"))},
        {"grant_unsigned", seedWithMode(0, CanonicalCbor::encode(Value(ValueList{Value(content), Value("")})))},
    };
}

Seeds groupManifestSeeds() {
    // Plain JSON text from the first byte, with no mode and no signature beside it.
    return {
        {"plain", seedText(toJsonText(Value(seedGroupManifest(false))))},
        {"gathering", seedText(toJsonText(Value(seedGroupManifest(true))))},
    };
}

Seeds privateGroupRestoreSeeds() {
    const std::string manifest = toJsonText(Value(seedGroupManifest(false)));
    // The signature is made over this exact text, and the group gets the same string. Writing the
    // manifest out a second time for either of them would risk a difference in bytes. Alice signs
    // because the manifest names her as owner.
    PrivateGroup fresh(manifest, fuzzIdentity(FuzzParty::alice).sign(manifest));
    // A copy, so the changes below leave fresh as it was built. Filling the settings, windows,
    // names and messages makes their entries appear in the JSON with content, where fresh shows a
    // group that has just been made.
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
    // Messages are shared and constant, so the map has to be complete before it is pushed. Its
    // status maps a member's id to a delivery state, here Bob's.
    full.messages.push_back(std::make_shared<const ValueMap>(
        ValueMap{{"id", "a:b"}, {"author", "alice"}, {"text", "hi"}, {"time", 1}, {"expires", 2},
                 {"status", Value(ValueMap{{"bob", "pending"}})}}));
    return {
        {"fresh", seedText(toJsonText(Value(fresh.toJson())))},
        {"full", seedText(toJsonText(Value(full.toJson())))},
    };
}

Seeds groupAttachmentSeeds() {
    // The digest of 32 bytes 0xab and the size 4000 come back in the talkie attachment below, as
    // hex text and as its size. The attachment and its offer therefore describe the same audio,
    // and changing one means changing the other.
    const TalkieOpusOffer offer("ab-_CDefGHijKLmnOPqrSTuv", Bytes(32, 0xab), 4000, 51, 16000, 312);
    return {
        {"file", seedText(toJsonText(Value(GroupAttachment(std::string(64, 'a'), "text/plain", "notes.txt", false, 7000).toJson())))},
        {"voice", seedText(toJsonText(Value(GroupAttachment(std::string(64, 'b'), "audio/mp4", "voice.m4a", true, 9000).toJson())))},
        {"talkie", seedText(toJsonText(Value(GroupAttachment(hexEncode(Bytes(32, 0xab)), "audio/ogg", "talkie.opus", true, 4000, offer).toJson())))},
    };
}

Seeds groupAttachmentBlockSeeds() {
    // The total of 6145 is one byte more than a block of 6144, so the first block is full and the
    // last, at offset 6144, holds a single byte. That is the smallest tail a file of two blocks
    // can have.
    return {
        {"first", GroupAttachmentBlock(Bytes(6144, 3), std::string(64, 'a'), 0, "post:1", 6145).encode()},
        {"last", GroupAttachmentBlock(Bytes(1, 4), std::string(64, 'a'), 6144, "post:1", 6145).encode()},
    };
}

Seeds gatheringQrSeeds() {
    const auto keys = InvitationKeys::fromIdentity(fuzzIdentity(FuzzParty::bob).publicKeys());
    // Both ids and the token are 24 characters long. The dashes and the underscore are there
    // because the URL-safe alphabet allows them, and a reader that accepts just letters and digits
    // would refuse these codes.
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
    // Carries the reference of the first announcement, so the first has to be signed before this
    // one. It also has the other lifetime, so both choices appear in the seeds.
    const auto second = GatheringAnnouncement::sign("alice", "GroupGroupGroupGroupGrou", author,
                                                    GatheringAnnouncement::kSevenDays, "TokenTokenTokenTokenTok2",
                                                    first.reference(), "Moved to the bridge");
    return {{"first", first.encoded()}, {"replacing", second.encoded()}};
}

Seeds gatheringArrivalSeeds() {
    const auto& intent = seedArrivalIntent();
    // The challenge answers the intent and is created from it, so both seeds belong to one
    // admission. The mode byte tells the target which of the two it is given.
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
    // Builds the packet by hand around the header's own map, because the version has to be chosen
    // freely. Keys 8 and 9 get filler of 32 and 60 bytes, not sealed content, so the packet can be
    // parsed and its signature checked but it holds nothing to open.
    const auto parcel = [](const GroupMediaHeader::Fields& header, std::int64_t version) {
        ValueMap body = GroupMediaHeader(header).toMap();
        body.set(Value(std::int64_t{0}), Value(version));
        body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
        body.set(Value(std::int64_t{9}), Value(Bytes(60, 9)));
        const Bytes encoded = CanonicalCbor::encode(Value(body));
        // The signature covers a list of a label and the encoded body, not the body alone, so it
        // cannot stand for a signature over the same bytes under another label. The signer returns
        // base64 text, which is decoded again because the packet carries raw bytes.
        const std::string signature = fuzzIdentity(FuzzParty::alice).signBytes(
            CanonicalCbor::encode(Value(ValueList{Value("ulvox/group/media/frame/v1"), Value(encoded)})));
        return seedCbor(Value(ValueList{Value(encoded), Value(base64Decode(signature))}));
    };
    // Copied from the block's fields, so group, epoch, sender, recipient and post stay the same,
    // and then given what an acknowledgement adds. The block itself is sealed for no route.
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
        // The number of links comes before the packet, and seedWithMode later puts the mode before
        // both. A relay input is therefore mode, links, packet.
        Bytes out{links};
        out.insert(out.end(), packet.begin(), packet.end());
        return out;
    };
    // A record is a tag, a two-byte length with the high byte first, and the value. The 16-byte
    // item under tag 2 starts with 02 00 10. Lengths above 65535 would be cut to their low 16
    // bits.
    const auto record = [](std::uint8_t tag, const Bytes& value) {
        Bytes out{tag, static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    const auto u64 = [](std::uint64_t value) {
        Bytes out(8);
        // Fills the array from the last byte to the first while the value is shifted down, which
        // leaves the highest byte in front. The index is signed so that the loop can end at -1.
        for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        return out;
    };
    // A board payload signed over its own message: built with a blank
    // signature first, since the message never covers it.
    const auto board = [&](const std::vector<Bytes>& records) {
        // Puts the signature record after all the others, whatever their tags: in the deletion it
        // follows record 11. Both calls below share this order, so the signed message is taken
        // from the same layout that is sent.
        const auto assemble = [&](const Bytes& signature) {
            Bytes out;
            for (const Bytes& part : records) out.insert(out.end(), part.begin(), part.end());
            const Bytes tail = record(10, signature);
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        };
        const auto message = BitchatBoardPost::signedMessage(assemble(Bytes(64, 0)));
        // If no message can be derived from the records, the blank signature stays in place, so
        // the result is still a complete payload instead of a read from an empty value.
        return assemble(message ? crypto::ed25519Sign(signer, *message) : Bytes(64, 0));
    };
    const Bytes item(16, 0x10);
    // Record 8 is the time in record 7 plus 86,400,000 milliseconds, exactly one day. Record 1
    // holds 1 in the post and 2 in the deletion below, and the deletion repeats the item and the
    // public key, so it refers to this post by the same signer.
    const Bytes post = board({record(1, {1}), record(2, item), record(3, toBytes("u09tunq")),
                              record(4, toBytes("Water at the town hall")), record(5, signer.publicKey),
                              record(6, toBytes("Ana")), record(7, u64(now)), record(8, u64(now + 86400000)),
                              record(9, {1})});
    const Bytes deletion =
        board({record(1, {2}), record(2, item), record(5, signer.publicKey), record(11, Bytes(8, 0xA0))});
    const Bytes announcement = BitchatAnnouncement::local("Ada", noise, std::nullopt, signer.publicKey).encode();
    const BitchatFrame whole = BitchatFrame::v1(Bytes(400, 7), sender, now, 7, 2);
    // Just the first fragment is used. The split is dereferenced and indexed without a check, so
    // it must succeed for this message of 400 bytes.
    const Bytes fragment = bytesOf((*BitchatFragments::split(whole, 512, 185, Bytes(8, 0xAB)))[0]);

    const MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x51), Bytes(32, 0x52));
    const auto profile = [&author](const char* name) {
        return ValueMap{{"id", author.id()}, {"name", name}, {"identity", author.publicKeys()}};
    };
    const auto envelope = [&](ValueMap body, std::int64_t hops) {
        ValueMap frame = MeshWire::sign(body, author);
        // Hops and remaining time are added after the body has been signed, so the signature was
        // not made over them and a relay can change them without breaking it. The finished frame
        // gets a four-byte prefix and travels as the payload of an unsigned packet.
        frame.set("hops", hops);
        frame.set("remainingMs", 600000);
        Bytes payload{'U', 'L', 'X', 0x01};
        const Bytes wire = MeshWire::encode(frame);
        payload.insert(payload.end(), wire.begin(), wire.end());
        return bytesOf(BitchatFrame::v1(payload, sender, now, 7, 160));
    };
    // A lifetime of 3,600,000 milliseconds is one hour. The envelope states 600,000 remaining, ten
    // minutes, which lies within it.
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
    // Searches for a proof of work: the nonce goes up from 0 until the SHA-256 hash starts with a
    // zero byte, which takes about 256 tries on average. The hashed text names the flagged post
    // and the author, so the flag below must acknowledge "post-1" and come from this author, or
    // the nonce found here would not fit.
    while (crypto::sha256(asBytes("ulvox/area-flag/v4:post-1:" + author.id() + ":" + std::to_string(nonce)))[0] != 0) {
        ++nonce;
    }
    const ValueMap flag{{"version", 4}, {"kind", "areaFlag"},       {"id", "flag-1"}, {"profile", profile("Ulvoxen")},
                        {"reach", 7},   {"lifetimeMs", 3600000}, {"ack", "post-1"}, {"nonce", nonce}};
    // The three envelopes differ in their hop counts, 1, 0 and 2, so the SOS is seen as fresh from
    // its author while the others have already been passed on.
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
    // Just the first comes from the writer. The others are written as lists by hand: one has an
    // extra third element, the other a state number beyond the 2 used beside it, forms that show
    // how a reader treats additions.
    return {{"stored", GroupMediaAck(GroupMediaAckState::stored).encode()},
            {"read_with_more", seedCbor(Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{2}), Value("x")}))},
            {"newer_state", seedCbor(Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{3})}))}};
}

Seeds groupMediaRecordSeeds() {
    GroupMediaSealFields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 3;
    // The post id starts with Alice's own id and a colon, and Alice is also the sealing party, so
    // the post's author and the sender agree.
    fields.postId = fuzzIdentity(FuzzParty::alice).id() + ":TokenTokenTokenTokenTok1";
    fields.kind = "block";
    fields.route = std::string(64, '7');
    PeerProfile alice;
    alice.id = fuzzIdentity(FuzzParty::alice).id();
    alice.identity = fuzzIdentity(FuzzParty::alice).publicKeys();
    PeerProfile bob;
    bob.id = fuzzIdentity(FuzzParty::bob).id();
    bob.identity = fuzzIdentity(FuzzParty::bob).publicKeys();
    // Unlike groupMediaParcelSeeds, this goes through the real sealing, with both parties' public
    // keys and Alice's private identity. The record therefore holds content that Bob's identity
    // can open.
    const auto block = GroupMediaParcel::seal(alice, bob, fuzzIdentity(FuzzParty::alice), fields, Bytes(64, 5));
    return {{"block", seedText(toJsonText(Value(block.toRecord())))},
            {"other_format", seedText(R"({"format":"group","packet":"AA=="})")}};
}

Seeds bitchatConsentRecordSeeds() {
    // bitchat_consent_record_fuzz.cpp: the stored text of its fixed pair.
    const bitchat::BitchatConsentPair pair{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    // Keeps the account and the remote key and changes just the middle value. A reader that
    // compares two of the three fields and skips this one would take the record for the fixed
    // pair's.
    const bitchat::BitchatConsentPair otherPersona{pair.account, std::string(64, 'd'), pair.remoteNoise};
    return {{"accepted", seedText(bitchat::BitchatConsentRecord::encode(pair, true))},
            {"refused", seedText(bitchat::BitchatConsentRecord::encode(pair, false))},
            {"other_persona", seedText(bitchat::BitchatConsentRecord::encode(otherPersona, true))}};
}

Seeds findingControlSeeds() {
    // Fixed ids, so the committed seeds stay the same from run to run.
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    const std::string grant = "EhMUFRYXGBkaGxwdHh8gISIj";
    // Each control gets its own fields object with just what its method needs. Sharing one would
    // carry, say, the beacon name over into the ring.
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
    // Encodes the bare map without a frame around it, so these inputs start directly with the map.
    const auto packed = [](const FindingControl& control) { return BinaryCodec::encodeMap(control.toJson()); };
    return {{"permission", packed(FindingControl(id, FindingMethod::permission, 3, permission))},
            {"ring", packed(FindingControl(id, FindingMethod::ring, 3, ring))},
            {"uwb_offer", packed(FindingControl(id, FindingMethod::uwbOffer, 3, offer))},
            {"probe", packed(FindingControl(id, FindingMethod::probe, 3, probe))}};
}

Seeds findingFiraParametersSeeds() {
    const Bytes extended{1, 2, 3, 4, 5, 6, 7, 8};
    // The offer carries an address of eight bytes and a key of 16, the answer just two bytes. The
    // target gets no mode byte and has to tell the two apart from their content.
    return {{"offer", FindingFiraOffer(9, extended, 10, Bytes(16, 0x5a)).encode()},
            {"answer", FindingFiraAnswer(Bytes{0xa1, 0xb2}).encode()}};
}

Seeds findingPermissionRecordsSeeds() {
    // The first byte picks the reader: 0 local, 1 remote, 2 native withdrawal.
    const std::string owner(64, 'a');
    const std::string key(64, 'b');
    const std::string grant = "R3JhbnRHcmFudEdyYW50R3Jh";
    const LocalFindingPermission local(true, key, owner, "alice", 3, grant, "Alice's phone");
    // Built from the local permission's own control, so the remote record describes the same
    // grant. The native withdrawal below repeats its owner, key, grant and number as well, which
    // makes the three seeds views of one permission.
    const RemoteFindingPermission remote(local.control(), key, owner, "alice", true);
    const auto picked = [](std::uint8_t reader, const std::string& text) {
        Bytes seed{reader};
        seed.insert(seed.end(), text.begin(), text.end());
        return seed;
    };
    return {{"local", picked(0, local.toJsonText())},
            {"remote", picked(1, remote.toJsonText())},
            {"native", picked(2, toJsonText(Value(FindingNativeRevocation(owner, key, grant, 3).toJson())))}};
}

Seeds beaconMeshFrameSeeds() {
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    FindingControlFields ring;
    ring.grant = "EhMUFRYXGBkaGxwdHh8gISIj";
    const FindingControl control(id, FindingMethod::ring, 1, ring);
    // This is the envelope as it looks after opening, without a binary frame. The other two seeds
    // are whole frames; the sealed one holds 40 filler bytes, so its frame type can be read but
    // there is nothing valid to open.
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
    // The descriptor is worked out from the 7000 bytes, and just the descriptor goes into the
    // offer; the photo itself is not part of the seed.
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    // Mode 0 goes with queries and offers, mode 1 with the reply. private_query differs from
    // public_query in its surface alone, so it shows how a query for the contact profile fares on
    // the public path.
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
    // The withdrawal below takes this moment as an argument, so it has to be published first. Both
    // use the same audience, author and signing identity, and thus form a pair in which the second
    // takes back the first.
    const auto moment =
        SignedMoment::publish(audience, author, always, alice, "Back at the camp by six", "AAECAwQFBgcICQoLDA0ODxAR");
    const auto withdrawal = SignedMoment::withdraw(audience, author, always, alice, moment);
    return {{"publication", moment.bytes()}, {"withdrawal", withdrawal.bytes()}};
}

// Maps a target's name to the function that makes its seeds. The functions are stored, not called,
// so a lookup builds the seeds of one target and leaves the costly ones, such as handshakes and
// the nonce search, alone. With std::less<> a string_view can be looked up without making a
// string.
const std::map<std::string, std::function<Seeds()>, std::less<>>& seedBuilders() {
    // The keys have to be unique: for a repeated key the map keeps the first entry and silently
    // drops the later one. The order of the lines has no effect.
    static const std::map<std::string, std::function<Seeds()>, std::less<>> builders{
        {"beacon_mesh_frame_fuzz", &beaconMeshFrameSeeds},
        {"binary_codec_fuzz", &binaryCodecSeeds},
        {"finding_control_fuzz", &findingControlSeeds},
        {"finding_fira_parameters_fuzz", &findingFiraParametersSeeds},
        {"finding_permission_records_fuzz", &findingPermissionRecordsSeeds},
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
        {"browser_monitor_wire_fuzz", &browserMonitorWireSeeds},
        {"baby_monitor_link_fuzz", &babyMonitorLinkSeeds},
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
        {"group_membership_fuzz", &groupMembershipSeeds},
        {"announcement_copy_fuzz", &announcementCopySeeds},
        {"private_group_restore_fuzz", &privateGroupRestoreSeeds},
        {"group_attachment_fuzz", &groupAttachmentSeeds},
        {"group_attachment_block_fuzz", &groupAttachmentBlockSeeds},
        {"nostr_event_fuzz", &nostrEventSeeds},
        {"nip44_decrypt_fuzz", &nip44DecryptSeeds},
        {"nostr_gift_wrap_fuzz", &nostrGiftWrapSeeds},
        {"private_internet_signal_fuzz", &privateInternetSignalSeeds},
        {"private_internet_parcel_frame_fuzz", &privateInternetParcelFrameSeeds},
        {"relay_frames_fuzz", &relayFramesSeeds},
        {"relay_input_budget_fuzz", &relayInputBudgetSeeds},
        {"private_room_link_fuzz", &privateRoomLinkSeeds},
        {"private_room_membership_fuzz", &privateRoomMembershipSeeds},
        {"private_room_packet_fuzz", &privateRoomPacketSeeds},
        {"private_room_key_update_fuzz", &privateRoomKeyUpdateSeeds},
        {"social_receivers_fuzz", &socialReceiversSeeds},
        {"live_media_receivers_fuzz", &liveMediaReceiversSeeds},
        {"finding_transport_receiver_fuzz", &findingTransportReceiverSeeds},
    };
    return builders;
}

}  // namespace

// An unknown target gives an empty list, not an error, so a misspelt name looks like a target
// without seeds. A known one has its builder run afresh on each call; just the table is kept.
std::vector<FuzzSeed> fuzzSeeds(std::string_view target) {
    const auto found = seedBuilders().find(target);
    return found == seedBuilders().end() ? std::vector<FuzzSeed>{} : found->second();
}

}  // namespace ulvox::fuzz
