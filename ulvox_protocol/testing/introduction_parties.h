// The three devices of the contact-introduction tests: the presenter P and
// the participants A (first) and B (second), with fixed identities, discovery
// identities, profiles and a counting random source, so every run is the same.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/introductions/contact_introduction_exchange.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/contact_introduction.h"

namespace ulvox::test {

inline const std::string kIntroductionUid = "intro-_uid0123456789abcd";
inline const ProtocolTime kIntroductionOpened{std::chrono::microseconds(1'700'000'000'000'000)};

inline MeshIdentity fixedIdentity(std::uint8_t tag) {
    return MeshIdentity::fromPrivateSeeds(Bytes(32, tag), Bytes(32, static_cast<std::uint8_t>(tag + 100)));
}

inline PeerProfile profileOf(const MeshIdentity& identity, const std::string& id, const std::string& name) {
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

// Bytes 0, 1, 2, ... from a counter that starts at `start`.
inline ContactIntroductionExchange::RandomSource countingRandom(std::uint8_t start) {
    auto next = std::make_shared<std::uint8_t>(start);
    return [next](std::span<std::uint8_t> out) {
        for (auto& byte : out) byte = (*next)++;
    };
}

struct IntroductionParty {
    std::string name;
    MeshIdentity identity;
    MeshIdentity discovery;
    ContactIntroductionExchange exchange;

    IntroductionParty(std::string partyName, std::uint8_t tag)
        : name(std::move(partyName)),
          identity(fixedIdentity(tag)),
          discovery(fixedIdentity(static_cast<std::uint8_t>(tag + 50))),
          exchange(identity.copy(), countingRandom(tag)) {}

    // The contact book names each device by its identity id.
    IntroductionContact contact() const { return {identity.id(), identity.id()}; }
    PeerProfile profile() const { return profileOf(identity, identity.id(), name); }
    PeerProfile discoveryProfile() const { return profileOf(discovery, discovery.id(), name); }
};

struct IntroductionParties {
    IntroductionParty presenter{"Pat", 1};
    IntroductionParty first{"Alice", 2};
    IntroductionParty second{"Bob", 3};

    IntroductionParty& participant(IntroductionRole role) { return role == IntroductionRole::first ? first : second; }

    ContactIntroduction offerTo(IntroductionRole role, const std::string& note = "Meet my friend") {
        const auto& other = participant(otherRole(role));
        return ContactIntroduction({other.name, note}, IntroductionPhase::offer, role, kIntroductionUid);
    }

    ContactIntroductionRecord presenterRecord() {
        IntroductionRecordFields fields;
        fields.id = kIntroductionUid;
        fields.opened = kIntroductionOpened;
        fields.expires = kIntroductionOpened + std::chrono::hours(24);
        fields.contacts = {first.contact(), second.contact()};
        fields.reserved = {offerTo(IntroductionRole::first), offerTo(IntroductionRole::second)};
        return ContactIntroductionRecord(std::move(fields));
    }

    // A participant's record as the offer's arrival makes it.
    ContactIntroductionRecord participantRecord(IntroductionRole role) {
        IntroductionRecordFields fields;
        fields.id = kIntroductionUid;
        fields.role = role;
        fields.opened = kIntroductionOpened;
        fields.expires = kIntroductionOpened + std::chrono::hours(24);
        fields.contacts = {presenter.contact()};
        fields.otherName = participant(otherRole(role)).name;
        fields.note = "Meet my friend";
        fields.received = {offerTo(role)};
        return ContactIntroductionRecord(std::move(fields));
    }
};

// The three records of one introduction, moved along by delivering packets
// the way the services would: every packet a participant reserves goes to
// the presenter, every packet the presenter reserves to its addressee. Each
// record is also stored and read back at every step.
class IntroductionRun {
public:
    IntroductionParties parties;
    ContactIntroductionRecord presenter = parties.presenterRecord();
    ContactIntroductionRecord first = parties.participantRecord(IntroductionRole::first);
    ContactIntroductionRecord second = parties.participantRecord(IntroductionRole::second);

    ContactIntroductionRecord& record(IntroductionRole role) {
        return role == IntroductionRole::first ? first : second;
    }

    void accept(IntroductionRole role) {
        auto& party = parties.participant(role);
        store(record(role), party.exchange.accept(record(role), 7, party.profile(), party.discoveryProfile()));
    }

    // A participant's reserved packet of that phase, as it travels to the
    // presenter.
    const ContactIntroduction& sent(IntroductionRole role, IntroductionPhase phase) {
        const auto* packet = record(role).outgoing(role, phase);
        // Thrown rather than asserted: the test fails and goes no further.
        if (packet == nullptr) throw std::logic_error("the participant reserved no such packet");
        return *packet;
    }

    void toPresenter(IntroductionRole from, IntroductionPhase phase) {
        store(presenter,
              parties.presenter.exchange.receive(presenter, sent(from, phase), parties.participant(from).contact()));
    }

    // The presenter's reserved packet addressed to `to`.
    void fromPresenter(IntroductionRole to, IntroductionPhase phase) {
        const auto* packet = presenter.outgoing(to, phase);
        ASSERT_NE(packet, nullptr);
        auto& party = parties.participant(to);
        store(record(to), party.exchange.receive(record(to), *packet, parties.presenter.contact()));
    }

    // Both accept and get the commitments; both reveals reach the presenter,
    // which forwards them.
    void throughReveals() {
        accept(IntroductionRole::first);
        accept(IntroductionRole::second);
        toPresenter(IntroductionRole::first, IntroductionPhase::accept);
        toPresenter(IntroductionRole::second, IntroductionPhase::accept);
        fromPresenter(IntroductionRole::first, IntroductionPhase::commitments);
        fromPresenter(IntroductionRole::second, IntroductionPhase::commitments);
        relay(IntroductionRole::first, IntroductionPhase::reveal);
        relay(IntroductionRole::second, IntroductionPhase::reveal);
    }

    void relay(IntroductionRole from, IntroductionPhase phase) {
        toPresenter(from, phase);
        fromPresenter(otherRole(from), phase);
    }

    static void store(ContactIntroductionRecord& slot, const ContactIntroductionRecord& next) {
        const auto text = next.encode();
        const auto restored = ContactIntroductionRecord::restore(next.id(), toString(text.view()));
        EXPECT_TRUE(sameBytes(restored.encode().view(), text.view()));
        slot = restored;
    }
};

}  // namespace ulvox::test
