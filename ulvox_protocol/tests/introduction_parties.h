// The three devices of the contact-introduction tests: the presenter P and
// the participants A (first) and B (second), with fixed identities, discovery
// identities, profiles and a counting random source, so every run is the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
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

// 24 characters of the URL-safe base64 alphabet, the form that InventoryIds::isValid accepts.
inline const std::string kIntroductionUid = "intro-_uid0123456789abcd";
// A fixed instant instead of the clock, so expiry times derived from it are the same in each run.
inline const ProtocolTime kIntroductionOpened{std::chrono::microseconds(1'700'000'000'000'000)};

// The two seeds repeat the bytes tag and tag + 100. The tags used here are 1 to 3 and, for
// discovery, 51 to 53, which makes the second seeds 101 to 103 and 151 to 153, so no two seeds
// coincide. A tag above 155 would wrap around.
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
    // The counter sits behind a shared pointer so that copies of the returned function continue
    // one sequence instead of each starting again. After 255 it wraps to 0.
    auto next = std::make_shared<std::uint8_t>(start);
    return [next](std::span<std::uint8_t> out) {
        for (auto& byte : out) byte = (*next)++;
    };
}

// One device with its long-term identity, a separate discovery identity and its own exchange. The
// identity must stay declared before the exchange, because members are initialised in declaration
// order and the exchange is built from a copy of it.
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

// Distinct tags give the three devices different keys and random sequences that start at 1, 2 and
// 3.
struct IntroductionParties {
    IntroductionParty presenter{"Pat", 1};
    IntroductionParty first{"Alice", 2};
    IntroductionParty second{"Bob", 3};

    IntroductionParty& participant(IntroductionRole role) { return role == IntroductionRole::first ? first : second; }

    // The offer names the other participant, not the receiver: the one sent to Alice says "Bob".
    ContactIntroduction offerTo(IntroductionRole role, const std::string& note = "Meet my friend") {
        const auto& other = participant(otherRole(role));
        return ContactIntroduction({other.name, note}, IntroductionPhase::offer, role, kIntroductionUid);
    }

    ContactIntroductionRecord presenterRecord() {
        IntroductionRecordFields fields;
        fields.id = kIntroductionUid;
        fields.opened = kIntroductionOpened;
        fields.expires = kIntroductionOpened + std::chrono::hours(24);
        // Contacts and reserved offers are both listed first participant, then second, so the same
        // index refers to the same person.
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
        // A participant has only the presenter as a contact; the other person is known just by the
        // name from the offer.
        fields.contacts = {presenter.contact()};
        fields.otherName = participant(otherRole(role)).name;
        // Repeats the default note of offerTo, so the two literals have to change together or the
        // record contradicts its own received offer.
        fields.note = "Meet my friend";
        fields.received = {offerTo(role)};
        return ContactIntroductionRecord(std::move(fields));
    }
};

}  // namespace ulvox::test
