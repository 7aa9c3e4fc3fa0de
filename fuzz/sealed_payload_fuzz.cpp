// Feeds arbitrary bytes to the readers of sealed payloads: the sealed map
// {"key", "data"} of each variant (private bytes, group text, group media,
// room keys), the signed sealed frame of private packets, and the signed
// body inside a sealed map, as private packets and tunnels carry them. The
// receiver is a fixed identity, so committed seeds sealed to it open.
//
// Input: the first byte picks the reader, the rest is its input.
//   0  a packed sealed map, opened by every variant
//   1  a signed sealed frame (type 9) of private packets
//   2  the plaintext inside a private packet's sealed map ({"body", "signature"})
//   3  a packed sealed map of a tunnel packet
//   4  the plaintext inside a tunnel packet's sealed map
// Only the protocol's own errors may come out. What opens must not open for
// another identity or under another context, and must be what its sender
// signed; a plaintext sealed again opens to itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/sealed_payload.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::MeshIdentity;
using ulvox::SealedPayload;
using ulvox::SignedSealedPayload;
using ulvox::ValueMap;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

constexpr const char* kSealedContext = "fuzz/sealed";
constexpr const char* kOtherSealedContext = "fuzz/sealed/other";
constexpr const char* kSealedTunnelBinding = "fuzz-tunnel";
constexpr const char* kSealedDiscoveryAlias = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

// Leaves room for the sender's profile and the signature in a sealed map.
constexpr std::size_t kResealedPayloadLimit = 15000;

ulvox::PeerProfile sealedSenderProfile() {
    ulvox::PeerProfile profile;
    profile.id = fuzzIdentity(FuzzParty::alice).id();
    profile.name = "alice";
    profile.identity = fuzzIdentity(FuzzParty::alice).publicKeys();
    return profile;
}

// One variant of sealed payloads, with its bytes-in, bytes-out form.
struct SealedVariant {
    std::size_t limit;
    ValueMap (*seal)(const ValueMap&, ByteView, std::string_view);
    Bytes (*open)(const MeshIdentity&, const ValueMap&, std::string_view);
};

ValueMap sealGroupText(const ValueMap& keys, ByteView plaintext, std::string_view context) {
    return SealedPayload::seal(keys, ulvox::toString(plaintext), context);
}

Bytes openGroupText(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context) {
    return ulvox::toBytes(SealedPayload::open(identity, sealed, context));
}

const SealedVariant kSealedVariants[] = {
    {SealedPayload::kMaxPrivateBytes, &SealedPayload::sealBytes, &SealedPayload::openBytes},
    {SealedPayload::kMaxGroupBytes, &sealGroupText, &openGroupText},
    {SealedPayload::kMaxGroupBytes, &SealedPayload::sealGroupMedia, &SealedPayload::openGroupMedia},
    {SealedPayload::kMaxGroupBytes, &SealedPayload::sealRoomKey, &SealedPayload::openRoomKey},
};

std::optional<Bytes> openSealed(const SealedVariant& variant, FuzzParty receiver, const ValueMap& sealed,
                                std::string_view context) {
    try {
        return variant.open(fuzzIdentity(receiver), sealed, context);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void openEveryVariant(const ValueMap& sealed) {
    for (const auto& variant : kSealedVariants) {
        const auto plaintext = openSealed(variant, FuzzParty::bob, sealed, kSealedContext);
        if (!plaintext) continue;
        require(plaintext->size() <= variant.limit);
        // Sealed for bob under one context: nobody else opens it, nor bob elsewhere.
        require(!openSealed(variant, FuzzParty::mallory, sealed, kSealedContext));
        require(!openSealed(variant, FuzzParty::bob, sealed, kOtherSealedContext));
        const ValueMap again = variant.seal(fuzzIdentity(FuzzParty::bob).publicKeys(), *plaintext, kSealedContext);
        require(openSealed(variant, FuzzParty::bob, again, kSealedContext) == plaintext);
    }
}

// The contact book of the receiver: it knows alice, with the keys given.
SignedSealedPayload::SenderLookup<std::string> sealedSenders(const ValueMap& aliceKeys) {
    return [aliceKeys](const std::string& id) -> std::optional<ulvox::KnownSender<std::string>> {
        if (id != fuzzIdentity(FuzzParty::alice).id()) return std::nullopt;
        return ulvox::KnownSender<std::string>{"alice", aliceKeys};
    };
}

bool isSealedAlias(const ulvox::Value& discovery) {
    const auto* text = discovery.text();
    return text != nullptr && *text == kSealedDiscoveryAlias;
}

std::optional<Bytes> openSigned(const SignedSealedPayload& kind, FuzzParty receiver, const ValueMap& aliceKeys,
                                const ValueMap& sealed) {
    try {
        auto [payload, contact] = kind.open<std::string>(&isSealedAlias, sealedSenders(aliceKeys),
                                                         fuzzIdentity(receiver), fuzzIdentity(receiver).id(), sealed);
        require(contact == "alice");
        return std::move(payload);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

// What opens was sealed to bob and signed by alice with the keys on record:
// it opens for nobody else, and not when the record holds other keys.
void checkSignedOpens(const SignedSealedPayload& kind, const ValueMap& sealed) {
    const ValueMap aliceKeys = fuzzIdentity(FuzzParty::alice).publicKeys();
    const auto payload = openSigned(kind, FuzzParty::bob, aliceKeys, sealed);
    if (!payload) return;
    require(!openSigned(kind, FuzzParty::mallory, aliceKeys, sealed));
    require(!openSigned(kind, FuzzParty::bob, fuzzIdentity(FuzzParty::mallory).publicKeys(), sealed));
    // Sealed again with a short profile, it opens to the same payload.
    if (payload->size() > kResealedPayloadLimit) return;
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    const ValueMap again = kind.seal(fuzzIdentity(FuzzParty::alice), *payload, bob.id(), bob.publicKeys(),
                                     sealedSenderProfile().toJson(), kSealedDiscoveryAlias);
    require(openSigned(kind, FuzzParty::bob, aliceKeys, again) == payload);
}

void openSignedFrame(ByteView frame) {
    const ValueMap aliceKeys = fuzzIdentity(FuzzParty::alice).publicKeys();
    const auto kind = SignedSealedPayload::privatePackets();
    const auto& bob = fuzzIdentity(FuzzParty::bob);
    try {
        const auto opened =
            kind.openFrame<std::string>(sealedSenders(aliceKeys), bob, frame, bob.id(), kSealedDiscoveryAlias);
        require(opened.second == "alice");
        checkSignedOpens(kind, ulvox::BinaryCodec::decodeMap(ulvox::BinaryCodec::parse(frame).payload));
    } catch (const ulvox::Error&) {
    }
}

// The sealed layer done right around a fuzzed plaintext: the signed body and
// the checks behind it do the refusing.
void openSignedPlaintext(const SignedSealedPayload& kind, ByteView inner) {
    if (inner.size() > SealedPayload::kMaxPrivateBytes) return;
    const ValueMap sealed =
        SealedPayload::sealBytes(fuzzIdentity(FuzzParty::bob).publicKeys(), inner, kind.sealingContext());
    const ValueMap aliceKeys = fuzzIdentity(FuzzParty::alice).publicKeys();
    const auto payload = openSigned(kind, FuzzParty::bob, aliceKeys, sealed);
    if (!payload) return;
    // Accepted: the inner map carried alice's signature over a body whose
    // data is what came out.
    const ValueMap innerMap = ulvox::BinaryCodec::decodeMap(inner);
    const auto* body = innerMap.get("body").bytes();
    const auto* signature = innerMap.get("signature").text();
    require(body != nullptr && signature != nullptr);
    require(MeshIdentity::verifyBytes(ulvox::concat({ulvox::asBytes(kind.signatureLabel()), *body}), *signature,
                                      aliceKeys));
    require(ulvox::BinaryCodec::decodeMap(*body).get("data") == ulvox::Value(*payload));
    checkSignedOpens(kind, sealed);
}

std::optional<ValueMap> packedMap(ByteView bytes) {
    try {
        return ulvox::BinaryCodec::decodeMap(bytes);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            if (const auto sealed = packedMap(input)) openEveryVariant(*sealed);
            break;
        case 1: openSignedFrame(input); break;
        case 2: openSignedPlaintext(SignedSealedPayload::privatePackets(), input); break;
        case 3:
            if (const auto sealed = packedMap(input)) {
                checkSignedOpens(SignedSealedPayload::tunnel(kSealedTunnelBinding), *sealed);
            }
            break;
        default: openSignedPlaintext(SignedSealedPayload::tunnel(kSealedTunnelBinding), input); break;
    }
    return 0;
}
