/*
 * Moves an introduction record forward by one event at a time, returning a new record and leaving
 * the given one alone. A record without a role belongs to the presenter, one with a role to a
 * participant, and receive picks the handler by that. Participants go from accept through
 * commitments, reveal and authenticate to activate; the presenter checks and relays the packets
 * between them. Handshakes are not kept between steps but rebuilt from the seed and packets held
 * in the record, so those must stay in it until confirm has run.
 */
#include "ulvox_protocol/introductions/contact_introduction_exchange.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/introduction_handshake.h"

namespace ulvox {

namespace {

// The value indexes both the presenter's contacts and the commitments packet, which is written
// first role, then second. The enumerators must therefore stay 0 and 1 in that order.
std::size_t roleIndex(IntroductionRole role) { return static_cast<std::size_t>(role); }

// Runs one action on a handshake opened from the record and disposes it on
// every path.
class OpenedHandshake {
public:
    explicit OpenedHandshake(IntroductionHandshake handshake) : m_handshake(std::move(handshake)) {}
    // With copying deleted there is no implicit move either, so one object owns the handshake and
    // disposes it once. openHandshake can still return by value because its result is built in
    // place.
    OpenedHandshake(const OpenedHandshake&) = delete;
    OpenedHandshake& operator=(const OpenedHandshake&) = delete;
    ~OpenedHandshake() { m_handshake.dispose(); }
    IntroductionHandshake* operator->() { return &m_handshake; }

private:
    IntroductionHandshake m_handshake;
};

// The openings, commitments and seed a participant's handshake needs.
// StateError "Introduction opening unavailable" while one is missing.
OpenedHandshake openHandshake(const ContactIntroductionRecord& record) {
    // Callers must have made sure the record has a role; receiveAsParticipant and confirm both do.
    const auto role = *record.role();
    const auto* commitments = record.incoming(role, IntroductionPhase::commitments);
    const auto* ownReveal = record.outgoing(role, IntroductionPhase::reveal);
    const auto* other = record.introduction();
    if (commitments == nullptr || ownReveal == nullptr || ownReveal->opening() == nullptr || other == nullptr ||
        record.seed() == nullptr) {
        throw StateError("Introduction opening unavailable");
    }
    const auto keyPair = crypto::X25519KeyPair::fromPrivateKey(record.seed()->view());
    // Openings are put in role order, not own and other, so that both participants pass the same
    // sequence to the handshake. The commitments already arrive in that order.
    const bool first = role == IntroductionRole::first;
    const auto& firstOpening = first ? *ownReveal->opening() : *other;
    const auto& secondOpening = first ? *other : *ownReveal->opening();
    return OpenedHandshake(IntroductionHandshake::open(keyPair, firstOpening, commitments->bytesAt(0), secondOpening,
                                                       commitments->bytesAt(1), record.contacts().front().fingerprint,
                                                       role, record.id()));
}

IntroductionHandshake::Proof proofOf(const ContactIntroduction* packet) {
    if (packet == nullptr) throw StateError("Introduction authentication unavailable");
    // An authenticate packet holds the signature at 0 and the MAC at 1, as receiveAsParticipant
    // writes them, while the proof is filled with the MAC first. Change the two places together.
    return {packet->bytesAt(1), packet->bytesAt(0)};
}

ContactIntroduction step(const ContactIntroductionRecord& record, IntroductionRole role, IntroductionPhase phase,
                         std::vector<IntroductionValue> values) {
    return ContactIntroduction(std::move(values), phase, role, record.id());
}

}  // namespace

ContactIntroductionExchange::ContactIntroductionExchange(MeshIdentity identity, RandomSource random)
    : m_identity(std::move(identity)), m_random(std::move(random)) {}

ContactIntroductionRecord ContactIntroductionExchange::accept(const ContactIntroductionRecord& record,
                                                              std::int64_t generation, const PeerProfile& profile,
                                                              const PeerProfile& discoveryProfile) const {
    // A second acceptance would create a new key and commitment that contradict the packets
    // already reserved, so a record past pending is refused.
    if (!record.role() || record.decision() != IntroductionDecision::pending) {
        throw StateError("Introduction is no longer awaiting a choice");
    }
    const auto role = *record.role();
    SecretBytes privateKey(crypto::kKeySize);
    m_random(privateKey.span());
    auto keyPair = crypto::X25519KeyPair::fromPrivateKey(privateKey.view());
    // The key pair keeps the private key from here on and hands it to the record as the seed, so
    // this working copy is wiped at once.
    privateKey.wipe();
    Bytes nonce(IntroductionOpening::kKeyBytes);
    m_random(nonce);
    IntroductionOpening opening(keyPair.publicKey, generation, profile, discoveryProfile, nonce);
    // In a participant's record the front contact is the presenter. The presenter recomputes this
    // value with its own identity id, so the two must be equal or the later reveal is taken as a
    // broken commitment. It has to be computed before the opening is moved into its packet.
    Bytes commitment = introductionCommitment(opening, record.contacts().front().fingerprint, role, record.id());
    IntroductionAdvance advance;
    advance.next = IntroductionDecision::accepted;
    advance.acceptingSeed = std::make_shared<const SecretBytes>(std::move(keyPair.privateKey));
    advance.outgoing.push_back(step(record, role, IntroductionPhase::accept, {std::move(commitment)}));
    // The reveal is reserved together with the accept, so the opening sent later is the one
    // committed to. A presenter that receives it before both accepts are in refuses it.
    advance.outgoing.push_back(step(record, role, IntroductionPhase::reveal, {std::move(opening)}));
    return record.advance(std::move(advance));
}

ContactIntroductionRecord ContactIntroductionExchange::receive(const ContactIntroductionRecord& record,
                                                               const ContactIntroduction& packet,
                                                               const IntroductionContact& sender) const {
    const bool presenter = !record.role();
    // A packet carries the role of the participant it concerns, in either direction. The presenter
    // therefore looks its sender up by that role, while a participant takes packets for its own
    // role from contact 0 alone.
    const bool belongs = record.decision() != IntroductionDecision::withdrawn && packet.uid() == record.id() &&
                         (presenter || packet.role() == *record.role()) &&
                         sender == record.contacts()[presenter ? roleIndex(packet.role()) : 0];
    if (!belongs) throw FormatError("Introduction belongs to another request");

    // Redelivery of an identical packet changes nothing, so senders may repeat. A different packet
    // for the same role and phase withdraws the record, except when it is completed: then an error
    // is raised and the completed result stands.
    if (const auto* earlier = record.incoming(packet.role(), packet.phase())) {
        if (sameBytes(ContactIntroductionRecord::encodePacket(*earlier),
                      ContactIntroductionRecord::encodePacket(packet))) {
            return record;
        }
        if (record.decision() == IntroductionDecision::completed) {
            throw FormatError("Completed introduction payload changed");
        }
        return record.withdraw();
    }
    // Must follow the repeat check above, or a changed packet on a completed record would be
    // ignored silently instead of raising.
    if (record.decision() == IntroductionDecision::completed) return record;
    return presenter ? receiveAsPresenter(record, packet) : receiveAsParticipant(record, packet);
}

ContactIntroductionRecord ContactIntroductionExchange::receiveAsPresenter(const ContactIntroductionRecord& record,
                                                                          const ContactIntroduction& packet) const {
    const auto role = packet.role();
    const auto other = otherRole(role);
    if (record.outgoing(role, IntroductionPhase::offer) == nullptr) {
        throw StateError("Introduction offer unavailable");
    }
    IntroductionAdvance advance;
    advance.incoming = packet;
    switch (packet.phase()) {
        case IntroductionPhase::offer:
        case IntroductionPhase::commitments: throw FormatError("Unexpected phase for presenter");
        case IntroductionPhase::accept: {
            const auto* otherAccept = record.incoming(other, IntroductionPhase::accept);
            // The first accept is just recorded. Commitments go out when the second arrives, so
            // neither participant sees the other's commitment before both are bound.
            if (otherAccept == nullptr) return record.advance(std::move(advance));
            const auto& firstAccept = role == IntroductionRole::first ? packet : *otherAccept;
            const auto& secondAccept = role == IntroductionRole::first ? *otherAccept : packet;
            const std::vector<IntroductionValue> commitments{firstAccept.bytesAt(0), secondAccept.bytesAt(0)};
            advance.next = IntroductionDecision::accepted;
            advance.outgoing.push_back(
                step(record, IntroductionRole::first, IntroductionPhase::commitments, commitments));
            advance.outgoing.push_back(
                step(record, IntroductionRole::second, IntroductionPhase::commitments, commitments));
            return record.advance(std::move(advance));
        }
        case IntroductionPhase::reveal:
        case IntroductionPhase::authenticate:
        case IntroductionPhase::activate: break;
    }

    // Relies on the phase enumerators being consecutive in protocol order. Authenticate looks back
    // to reveal, and activate to authenticate. Reveal would look back to commitments, which the
    // presenter sends but does not receive, so the accepts stand in for them.
    const auto preceding = static_cast<IntroductionPhase>(static_cast<int>(packet.phase()) - 1);
    const auto precedingFrom = preceding == IntroductionPhase::commitments ? IntroductionPhase::accept : preceding;
    // Both participants must have finished the previous phase, which keeps one from running ahead
    // of the other.
    if (record.incoming(role, precedingFrom) == nullptr || record.incoming(other, precedingFrom) == nullptr) {
        throw StateError("Both preceding introduction phases are required");
    }
    if (packet.phase() == IntroductionPhase::reveal) {
        const auto& opening = *packet.opening();
        const auto& contact = record.contacts()[roleIndex(role)];
        const auto& accepted = record.incoming(role, IntroductionPhase::accept)->bytesAt(0);
        // The opening must name the expected contact, carry that contact's fingerprint and
        // reproduce the commitment from its accept packet. If one of these fails, nothing is
        // relayed and the record is withdrawn.
        if (opening.profile().id != contact.id || opening.publicId() != contact.fingerprint ||
            !sameBytes(introductionCommitment(opening, m_identity.id(), role, record.id()), accepted)) {
            return record.withdraw();
        }
    }
    // The current packet is not in the record yet, so finding the other's activation means this is
    // the second one. It is still relayed below in the same advance that completes the record.
    if (packet.phase() == IntroductionPhase::activate &&
        record.incoming(other, IntroductionPhase::activate) != nullptr) {
        advance.next = IntroductionDecision::completed;
    }
    // The values pass on unchanged under the recipient's role: a reveal received from the first
    // participant leaves as a packet of the second role.
    advance.outgoing.push_back(step(record, other, packet.phase(), packet.values()));
    return record.advance(std::move(advance));
}

ContactIntroductionRecord ContactIntroductionExchange::receiveAsParticipant(const ContactIntroductionRecord& record,
                                                                            const ContactIntroduction& packet) const {
    const auto role = *record.role();
    const auto* ownAccept = record.outgoing(role, IntroductionPhase::accept);
    if (ownAccept == nullptr || record.decision() != IntroductionDecision::accepted) {
        throw StateError("Introduction has no original acceptance");
    }
    IntroductionAdvance advance;
    advance.incoming = packet;
    switch (packet.phase()) {
        case IntroductionPhase::offer:
        case IntroductionPhase::accept: throw FormatError("Unexpected phase for presented contact");
        case IntroductionPhase::commitments:
            // The presenter must return this participant's own commitment unaltered at its role's
            // position. The other one is kept in the record for openHandshake to use.
            if (!sameBytes(packet.bytesAt(roleIndex(role)), ownAccept->bytesAt(0))) return record.withdraw();
            return record.advance(std::move(advance));
        case IntroductionPhase::reveal: {
            // The packet is recorded first because openHandshake takes the other side's opening
            // from the record. The proof then goes out through a second advance on top of that
            // one.
            const auto revealed = record.advance(std::move(advance));
            auto handshake = openHandshake(revealed);
            const auto proof = handshake->prove(m_identity);
            IntroductionAdvance authenticate;
            authenticate.outgoing.push_back(
                step(record, role, IntroductionPhase::authenticate, {proof.signature, proof.mac}));
            return revealed.advance(std::move(authenticate));
        }
        case IntroductionPhase::authenticate: {
            auto handshake = openHandshake(record);
            const auto own = proofOf(record.outgoing(role, IntroductionPhase::authenticate));
            // The other side's proof comes straight from the packet, so here the handshake can be
            // opened from the record as it was before this step.
            const auto activation = handshake->activation(own, proofOf(&packet));
            advance.outgoing.push_back(step(record, role, IntroductionPhase::activate, {activation}));
            return record.advance(std::move(advance));
        }
        case IntroductionPhase::activate: {
            // confirm looks for the activation in the record, so it runs on the advanced copy. On
            // failure the earlier record is withdrawn and that copy is dropped.
            auto activated = record.advance(std::move(advance));
            auto confirmation = confirm(activated);
            if (!confirmation) return record.withdraw();
            // The service derives the key again when it completes the record.
            confirmation->recognition.wipe();
            return activated;
        }
    }
    throw FormatError("Unexpected phase for presented contact");
}

std::optional<ContactIntroductionExchange::Confirmation> ContactIntroductionExchange::confirm(
    const ContactIntroductionRecord& record) const {
    // A presenter's record, one not in the accepted state and one still waiting for the activation
    // give no result. Past these tests a missing opening, seed or proof raises a StateError
    // instead, so callers must expect both outcomes.
    if (!record.role() || record.decision() != IntroductionDecision::accepted) return std::nullopt;
    const auto role = *record.role();
    const auto* activation = record.incoming(role, IntroductionPhase::activate);
    if (activation == nullptr) return std::nullopt;
    auto handshake = openHandshake(record);
    auto key =
        handshake->confirm(proofOf(record.outgoing(role, IntroductionPhase::authenticate)),
                           proofOf(record.incoming(role, IntroductionPhase::authenticate)), activation->bytesAt(0));
    if (!key) return std::nullopt;
    return Confirmation{*record.introduction(), std::move(*key)};
}

}  // namespace ulvox
