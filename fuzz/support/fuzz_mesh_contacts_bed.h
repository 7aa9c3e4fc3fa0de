// What the receiver fuzzers built on two paired services share: Bob's own
// send path to Alice, the reset that lets routers and discovery forget what
// an input left, the bed rebuilt after a fixed number of inputs, and the
// payload an input names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/testing/mesh_contacts_fixture.h"

namespace ulvox::fuzz {

class MeshContactsFuzzBed : public ulvox::test::MeshContactsFixture {
public:
    void TestBody() override {}

    // Bob's own send path to Alice: sealed on his mesh session, sent as a
    // transient frame to her current alias.
    void bobSeals(Bytes plaintext) {
        const auto* record = other.service->meshPrivacy().meshNoise(aliceId());
        if (record == nullptr || !record->session) return;
        const auto recipient = other.service->discoveryIdentity().currentPublicProfile(aliceId());
        if (!recipient) return;
        const auto discovery = other.service->discoveryIdentity().keyring().current();
        std::shared_ptr<SecureSession> session = record->session;
        refuseOnlyWithOwnErrors([&] {
            Bytes sealed = runTurning(session->sealDatagram(std::move(plaintext), record->token));
            runTurning(other.service->mesh().sendTransient(
                recipient->id, std::move(sealed), [] { return true; }, *recipient, discovery));
        });
        turnUntil([] { return false; }, 4);
    }

    // A map as Bob's own writer frames it; what it cannot encode it refuses.
    void bobSealsMap(const ValueMap& map) {
        std::optional<Bytes> frame;
        refuseOnlyWithOwnErrors([&] {
            frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
        });
        if (frame) bobSeals(std::move(*frame));
    }

    // What an input started runs out; presences age out of the routers'
    // tables meanwhile, so both devices announce again, as they would on
    // their own schedule.
    void ageAndAnnounce() {
        using namespace std::chrono_literals;
        turnUntil([] { return false; }, 10);
        advance(3min);
        other.advance(3min);
        announceBoth();
        turnUntil([] { return false; }, 10);
    }

    // The operations every such target shares: time moves on by the
    // choice's count of turns, or by minutes on both devices (bit 4 set).
    void passTime(std::uint8_t choice) {
        if ((choice & 16) != 0) {
            advance(std::chrono::minutes(choice & 15));
            other.advance(std::chrono::minutes(choice & 15));
        } else {
            turnUntil([] { return false; }, choice + 1);
        }
    }

    using MeshContactsFixture::advance;
    using MeshContactsFixture::aliceAlias;
    using MeshContactsFixture::aliceId;
    using MeshContactsFixture::bobAlias;
    using MeshContactsFixture::bobId;
    using MeshContactsFixture::other;
    using MeshContactsFixture::service;
    using MeshContactsFixture::turnUntil;
};

// Routers, discovery and the services' logs keep what the passing hours
// leave them: replayed over thousands of inputs, each input cost three times
// as much by the end. The bed is built again after a fixed number of
// inputs, so what one run leaves is bounded. `Bed` has open() and close().
template <typename Bed, int Runs = 32>
Bed& rebuiltFuzzBed() {
    static std::unique_ptr<Bed> bed;
    static int runs = 0;
    if (bed && runs++ == Runs) {
        bed->close();
        bed.reset();
        runs = 1;
    }
    if (!bed) {
        bed = std::make_unique<Bed>();
        bed->open();
    }
    return *bed;
}

// A two-byte length, then that many bytes (at most 8 KiB), bare.
inline Bytes lengthPrefixedBytes(FuzzInput& input) {
    const std::size_t length = (static_cast<std::size_t>(input.byte()) << 8 | input.byte()) % 8193;
    return input.bytes(length);
}

// A two-byte length, then that many bytes read as canonical CBOR; nothing
// when they are not.
inline std::optional<Value> lengthPrefixedCbor(FuzzInput& input) {
    const Bytes bytes = lengthPrefixedBytes(input);
    std::optional<Value> payload;
    refuseOnlyWithOwnErrors([&] { payload = CanonicalCbor::decode(bytes); });
    return payload;
}

}  // namespace ulvox::fuzz
