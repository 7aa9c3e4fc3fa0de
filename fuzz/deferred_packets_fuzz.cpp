// Feeds arbitrary bytes to the readers of deferred carriers, as a contact
// leaves them for this device while it is away: texts and file offers sealed
// to its prekeys, the media packets of offered files, and the signed lots
// of prekeys a contact hands over. The parties, the prekeys and the transfer
// key are fixed, so committed seeds made between them open.
//
// Input: the first byte's lowest bit says whether the carrier came over a
// direct session (the larger limit); the rest of it picks the mode.
//   mode 0  the rest is a carrier as it arrives: every reader reads it
//   mode 1  a text or offer plaintext sealed by hand as the sender would:
//           operation, level, lot (8 bytes) and prekey id, then the plaintext
//   mode 2  a media plaintext sealed by hand: part, 32-byte transfer id,
//           index (8 bytes), then the plaintext
// Only the protocol's own errors may come out. What a reader accepts is what
// the classifier says it is; what opens opens for no other party or key and
// is the plaintext that was sealed; an accepted lot is the one its issuer
// signs for these fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::DeferredFileOffer;
using ulvox::DeferredMediaPacket;
using ulvox::DeferredPrekeyBundle;
using ulvox::DeferredPrekeyOperation;
using ulvox::DeferredPrekeys;
using ulvox::DeferredTextPacket;
using ulvox::SecretBytes;
using ulvox::Value;
using ulvox::ValueList;
using ulvox::ValueMap;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::fuzzKeyPair;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

constexpr std::string_view kDeferredSealedLabel = "ulvox/private/deferred-prekeys/sealed/v1";
constexpr std::string_view kDeferredMediaLabel = "ulvox/private/deferred-prekeys/media/v1";
constexpr std::uint8_t kDeferredPrekeyCount = 9;  // ids 1 to 8 one-time, 9 the refuge
constexpr std::uint8_t kDeferredEphemeralIndex = 20;

const SecretBytes& deferredTransferKey(bool other = false) {
    static const SecretBytes key(Bytes(32, 0x77));
    static const SecretBytes otherKey(Bytes(32, 0x78));
    return other ? otherKey : key;
}

// Bob's private prekey of an id; ids outside the lot get the first one.
ulvox::crypto::X25519KeyPair deferredPrekeyPair(std::int64_t id) {
    const bool known = id >= 1 && id <= kDeferredPrekeyCount;
    return fuzzKeyPair(static_cast<std::uint8_t>(known ? id : 1));
}

Bytes deferredFingerprint(FuzzParty party) {
    return ulvox::crypto::sha256(ulvox::base64Decode(fuzzIdentity(party).publicKeys().get("signing").asText()));
}

// None when the tuple does not fit a carrier frame.
std::optional<Bytes> deferredCarrier(const ValueList& tuple) {
    try {
        const ValueMap map{{"type", "deferred"}, {"deferredPrekeys", ulvox::CanonicalCbor::encode(tuple)}};
        return ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::applicationFrame, ulvox::BinaryCodec::encodeMap(map));
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

bool isApplicationFrame(ByteView bytes) {
    try {
        return ulvox::BinaryCodec::parse(bytes).type == static_cast<int>(ulvox::BinaryFrameType::applicationFrame);
    } catch (const ulvox::Error&) {
        return false;
    }
}

std::optional<DeferredPrekeyOperation> classify(ByteView carrier, bool direct) {
    try {
        return DeferredPrekeys::operation(carrier, direct);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

// Opens as bob would, from alice unless another sender is named.
template <typename Packet>
std::optional<Bytes> openPrekeyPacket(const Packet& packet, FuzzParty local, FuzzParty sender) {
    try {
        const auto opened = packet.open(deferredPrekeyPair(packet.packet().prekeyId()), fuzzIdentity(local),
                                        fuzzIdentity(sender).publicKeys());
        if constexpr (std::is_same_v<Packet, DeferredFileOffer>) {
            require(opened.transferKey.size() == DeferredFileOffer::kTransferKeySize);
            return ulvox::CanonicalCbor::encode(ValueList{
                Bytes(opened.transferKey.view().begin(), opened.transferKey.view().end()), opened.application});
        } else {
            return opened;
        }
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

// The opened plaintext (for an offer, its canonical [key, application]).
template <typename Packet>
std::optional<Bytes> readPrekeyPacket(ByteView carrier, bool direct, DeferredPrekeyOperation operation) {
    std::optional<Packet> packet;
    try {
        packet.emplace(Packet::read(carrier));
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
    require(classify(carrier, direct) == operation);
    const auto plaintext = openPrekeyPacket(*packet, FuzzParty::bob, FuzzParty::alice);
    if (!plaintext) return std::nullopt;
    require(!openPrekeyPacket(*packet, FuzzParty::bob, FuzzParty::mallory));
    require(!openPrekeyPacket(*packet, FuzzParty::mallory, FuzzParty::alice));
    return plaintext;
}

std::optional<Bytes> openMedia(const DeferredMediaPacket& packet, FuzzParty sender, bool otherKey) {
    try {
        return packet.open(fuzzIdentity(FuzzParty::bob).publicKeys(), fuzzIdentity(sender).publicKeys(),
                           deferredTransferKey(otherKey));
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

std::optional<Bytes> readMedia(ByteView carrier, bool direct) {
    std::optional<DeferredMediaPacket> packet;
    try {
        packet.emplace(DeferredMediaPacket::read(carrier, direct));
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
    const auto operation = classify(carrier, direct);
    require(operation.has_value() && static_cast<int>(*operation) == static_cast<int>(packet->part()));
    const auto application = openMedia(*packet, FuzzParty::alice, false);
    if (!application) return std::nullopt;
    require(isApplicationFrame(*application));
    require(!openMedia(*packet, FuzzParty::mallory, false));
    require(!openMedia(*packet, FuzzParty::alice, true));
    return application;
}

std::optional<DeferredPrekeyBundle> verifyLot(ByteView carrier, FuzzParty issuer) {
    try {
        return DeferredPrekeyBundle::verify(carrier, fuzzIdentity(issuer).publicKeys(), fuzzIdentity(FuzzParty::alice));
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void readLot(ByteView carrier) {
    const auto lot = verifyLot(carrier, FuzzParty::bob);
    if (!lot) return;
    require(classify(carrier, false) == DeferredPrekeyOperation::lot);
    require(!verifyLot(carrier, FuzzParty::mallory));
    // Signatures are deterministic: the issuer signing the same fields
    // makes a lot that reads the same.
    const auto again = DeferredPrekeyBundle::sign(fuzzIdentity(FuzzParty::bob), lot->number(), lot->prekeys(),
                                                  fuzzIdentity(FuzzParty::alice).publicKeys(), lot->refuge());
    const auto reread = verifyLot(again.frame(), FuzzParty::bob);
    require(reread && reread->number() == lot->number() && reread->refuge() == lot->refuge() &&
            reread->prekeys() == lot->prekeys());
}

void readCarrier(ByteView carrier, bool direct) {
    (void)classify(carrier, direct);
    if (const auto text = readPrekeyPacket<DeferredTextPacket>(carrier, direct, DeferredPrekeyOperation::text)) {
        require(isApplicationFrame(*text));
    }
    (void)readPrekeyPacket<DeferredFileOffer>(carrier, direct, DeferredPrekeyOperation::offer);
    (void)readMedia(carrier, direct);
    readLot(carrier);
}

// A text or offer sealed to bob's prekey the way the construction is defined,
// around any plaintext.
void sealPrekeyPacketByHand(FuzzInput& input, bool direct) {
    const std::int64_t operation = 1 + input.byte() % 2;
    const std::int64_t level = input.byte() % 2;
    // Lot 0 is refused; larger numbers than the last have no exact CBOR form.
    const auto lot = static_cast<std::int64_t>(input.number() % (DeferredPrekeyBundle::kMaxNumber + 1));
    const std::int64_t prekeyId = 1 + input.byte() % kDeferredPrekeyCount;
    const ByteView plaintext = input.rest();

    const auto ephemeral = fuzzKeyPair(kDeferredEphemeralIndex);
    const auto prekey = deferredPrekeyPair(prekeyId);
    ValueList tuple{1, operation, level, lot, prekeyId, ephemeral.publicKey};
    ValueList contextItems = tuple;
    contextItems.emplace_back(deferredFingerprint(FuzzParty::alice));
    contextItems.emplace_back(deferredFingerprint(FuzzParty::bob));
    contextItems.emplace_back(prekey.publicKey);
    const Bytes context = ulvox::CanonicalCbor::encode(contextItems);
    const SecretBytes shared = ulvox::crypto::x25519(ephemeral.privateKey.view(), prekey.publicKey);
    const SecretBytes key = ulvox::crypto::hkdfSha256(shared.view(), context, ulvox::asBytes(kDeferredSealedLabel), 32);
    const Bytes nonce(ulvox::crypto::kNonceSize, 0x5c);
    tuple.emplace_back(nonce);
    tuple.emplace_back(ulvox::crypto::chachaEncrypt(key.view(), nonce, plaintext, context));
    const auto carrier = deferredCarrier(tuple);
    if (!carrier) return;

    if (operation == 1) {
        const auto text = readPrekeyPacket<DeferredTextPacket>(*carrier, direct, DeferredPrekeyOperation::text);
        if (text) require(*text == Bytes(plaintext.begin(), plaintext.end()) && isApplicationFrame(*text));
    } else {
        const auto offer = readPrekeyPacket<DeferredFileOffer>(*carrier, direct, DeferredPrekeyOperation::offer);
        if (offer) require(*offer == Bytes(plaintext.begin(), plaintext.end()));
    }
}

void sealMediaByHand(FuzzInput& input, bool direct) {
    const std::int64_t part = 3 + input.byte() % 2;
    const Bytes transferId = input.bytes(DeferredMediaPacket::kTransferIdSize);
    const auto index = static_cast<std::int64_t>(input.number() % (DeferredMediaPacket::kMaxIndex + 2));
    const ByteView plaintext = input.rest();

    const Bytes context = ulvox::CanonicalCbor::encode(ValueList{
        1, part, transferId, index, deferredFingerprint(FuzzParty::alice), deferredFingerprint(FuzzParty::bob)});
    const SecretBytes key =
        ulvox::crypto::hkdfSha256(deferredTransferKey().view(), context, ulvox::asBytes(kDeferredMediaLabel), 32);
    const Bytes nonce(ulvox::crypto::kNonceSize, 0x5d);
    const auto carrier = deferredCarrier(ValueList{
        1, part, transferId, index, nonce, ulvox::crypto::chachaEncrypt(key.view(), nonce, plaintext, context)});
    if (!carrier) return;
    if (const auto application = readMedia(*carrier, direct)) {
        require(*application == Bytes(plaintext.begin(), plaintext.end()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto first = input.byte();
    const bool direct = (first & 1) != 0;
    switch ((first >> 1) % 3) {
        case 0: readCarrier(input.rest(), direct); break;
        case 1: sealPrekeyPacketByHand(input, direct); break;
        default: sealMediaByHand(input, direct); break;
    }
    return 0;
}
