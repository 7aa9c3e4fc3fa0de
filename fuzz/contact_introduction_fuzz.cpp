// Feeds arbitrary bytes to the readers of contact introductions: a step as a
// peer sends it, a journal text and a presentation-history entry as the
// feature store gives them back, and a step handed to the exchange on records
// of every side. Only the protocol's own errors may come out.
//
// Input: the first byte picks the reader (modulo 4); the rest is
//   0: a canonical CBOR step; one that reads writes back to the same bytes;
//   1: a journal text of the introduction "intro-_uid0123456789abcd"; one
//      that restores encodes back to the same text;
//   2: a presentation-history entry of the peer "peer";
//   3: a sender byte (modulo 3: the presenter, first or second participant)
//      then a canonical CBOR step, received by a presenter's record that
//      holds both accepts and by a participant's record that accepted; what
//      comes back passes the record's checks and restores from its journal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/introductions/contact_introduction_exchange.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/social/contact_introduction.h"

namespace {

using namespace ulvox;
using fuzz::FuzzParty;
using fuzz::require;

const std::string kUid = "intro-_uid0123456789abcd";

IntroductionContact contactOf(FuzzParty party) {
    const auto id = fuzz::fuzzIdentity(party).id();
    return {id, id};
}

PeerProfile profileOf(FuzzParty party, bool discovery) {
    PeerProfile profile;
    profile.name = party == FuzzParty::alice ? "Alice" : "Bob";
    if (!discovery) {
        const auto& identity = fuzz::fuzzIdentity(party);
        profile.id = identity.id();
        profile.identity = identity.publicKeys();
        return profile;
    }
    // Discovery keys of their own: any 32 bytes serve as public keys here.
    const std::uint8_t base = party == FuzzParty::alice ? 1 : 3;
    const auto signing = fuzz::fuzzKeyPair(base).publicKey;
    const auto recipient = fuzz::fuzzKeyPair(static_cast<std::uint8_t>(base + 1)).publicKey;
    profile.id = hexEncode(crypto::sha256(signing));
    profile.identity = ValueMap{{"signing", base64Encode(signing)}, {"recipient", base64Encode(recipient)}};
    return profile;
}

void fillCounting(std::span<std::uint8_t> out) {
    std::uint8_t next = 1;
    for (auto& byte : out) byte = next++;
}

struct Records {
    // Mallory presents Alice (first) and Bob (second).
    ContactIntroductionExchange presenterExchange{fuzz::fuzzIdentity(FuzzParty::mallory).copy(), &fillCounting};
    ContactIntroductionExchange firstExchange{fuzz::fuzzIdentity(FuzzParty::alice).copy(), &fillCounting};
    ContactIntroductionExchange secondExchange{fuzz::fuzzIdentity(FuzzParty::bob).copy(), &fillCounting};
    std::optional<ContactIntroductionRecord> presenter;
    std::optional<ContactIntroductionRecord> first;

    Records() {
        const ProtocolTime opened{std::chrono::microseconds(1'700'000'000'000'000)};
        const auto offer = [](IntroductionRole role, const char* name) {
            return ContactIntroduction({std::string(name), nullptr}, IntroductionPhase::offer, role, kUid);
        };
        IntroductionRecordFields fields;
        fields.id = kUid;
        fields.opened = opened;
        fields.expires = opened + std::chrono::hours(1);
        fields.contacts = {contactOf(FuzzParty::alice), contactOf(FuzzParty::bob)};
        fields.reserved = {offer(IntroductionRole::first, "Bob"), offer(IntroductionRole::second, "Alice")};
        ContactIntroductionRecord presenting(fields);

        const auto participant = [&](IntroductionRole role, const char* other) {
            IntroductionRecordFields own;
            own.id = kUid;
            own.role = role;
            own.opened = opened;
            own.expires = opened + std::chrono::hours(1);
            own.contacts = {contactOf(FuzzParty::mallory)};
            own.otherName = other;
            own.received = {offer(role, other)};
            return ContactIntroductionRecord(std::move(own));
        };
        const auto acceptedFirst =
            firstExchange.accept(participant(IntroductionRole::first, "Bob"), 1, profileOf(FuzzParty::alice, false),
                                 profileOf(FuzzParty::alice, true));
        const auto acceptedSecond =
            secondExchange.accept(participant(IntroductionRole::second, "Alice"), 1, profileOf(FuzzParty::bob, false),
                                  profileOf(FuzzParty::bob, true));
        presenting = presenterExchange.receive(
            presenting, *acceptedFirst.outgoing(IntroductionRole::first, IntroductionPhase::accept),
            contactOf(FuzzParty::alice));
        presenting = presenterExchange.receive(
            presenting, *acceptedSecond.outgoing(IntroductionRole::second, IntroductionPhase::accept),
            contactOf(FuzzParty::bob));
        presenter = presenting;
        first = acceptedFirst;
    }
};

const Records& records() {
    static const Records instance;
    return instance;
}

void requireStable(const ContactIntroductionRecord& record) {
    const auto text = record.encode();
    const auto restored = ContactIntroductionRecord::restore(record.id(), toString(text.view()));
    require(sameBytes(restored.encode().view(), text.view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto mode = input.byte() % 4;
    fuzz::refuseOnlyWithOwnErrors([&] {
        switch (mode) {
            case 0: {
                const auto packet = ContactIntroduction::parse(CanonicalCbor::decode(input.rest()));
                if (packet)
                    require(ContactIntroductionRecord::encodePacket(*packet) ==
                            Bytes(input.rest().begin(), input.rest().end()));
                break;
            }
            case 1: {
                const auto text = toString(input.rest());
                const auto record = ContactIntroductionRecord::restore(kUid, text);
                require(toString(record.encode().view()) == text);
                break;
            }
            case 2: {
                const auto entry = IntroductionPresentation::parse("peer", toString(input.rest()));
                require(IntroductionPresentation::parse("peer", entry.encode()) == entry);
                break;
            }
            default: {
                const auto sender = input.byte() % 3;
                const auto packet = ContactIntroduction::parse(CanonicalCbor::decode(input.rest()));
                if (!packet) break;
                const auto& all = records();
                const auto from = contactOf(sender == 0   ? FuzzParty::mallory
                                            : sender == 1 ? FuzzParty::alice
                                                          : FuzzParty::bob);
                fuzz::refuseOnlyWithOwnErrors(
                    [&] { requireStable(all.presenterExchange.receive(*all.presenter, *packet, from)); });
                requireStable(all.firstExchange.receive(*all.first, *packet, from));
                break;
            }
        }
    });
    return 0;
}
