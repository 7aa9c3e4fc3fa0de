// ContactIntroductionExchange: the protocol logic of a contact introduction.
// Given a record and one event (the user's acceptance, one received packet,
// or the final confirmation) it returns the next record, with the packets to
// send appended to the record's reserved packets. It stores and sends
// nothing and keeps no state between calls.
//
// It is a commit-and-reveal exchange relayed by the presenter: each
// participant commits to its opening, the presenter hands both commitments to
// both participants, then the openings are revealed, each participant proves
// its identity over the handshake transcript, and both derive the same
// recognition key. A peer that breaks the protocol (a changed repeated packet,
// a wrong commitment, an opening that does not fit its contact, a failed
// confirmation) withdraws the record instead of raising; errors raised here
// leave the input record as it was. Key material is wiped on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class ContactIntroductionExchange {
public:
    // Fills its argument with secure random bytes.
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    struct Confirmation {
        IntroductionOpening opening;
        SecretBytes recognition;
    };

    explicit ContactIntroductionExchange(MeshIdentity identity, RandomSource random = &crypto::randomFill);

    const MeshIdentity& identity() const { return m_identity; }

    // The user accepts: a fresh agreement key (its private half becomes the
    // record's seed), the accept packet with the commitment and the reveal
    // packet with the opening. StateError "Introduction is no longer awaiting
    // a choice" unless the record is a participant's and pending.
    ContactIntroductionRecord accept(const ContactIntroductionRecord& record, std::int64_t generation,
                                     const PeerProfile& profile, const PeerProfile& discoveryProfile) const;
    // One packet from `sender`.
    ContactIntroductionRecord receive(const ContactIntroductionRecord& record, const ContactIntroduction& packet,
                                      const IntroductionContact& sender) const;
    // The other participant's opening and the recognition key, once the
    // other's activation arrived and checks out; none otherwise.
    std::optional<Confirmation> confirm(const ContactIntroductionRecord& record) const;

private:
    ContactIntroductionRecord receiveAsPresenter(const ContactIntroductionRecord& record,
                                                 const ContactIntroduction& packet) const;
    ContactIntroductionRecord receiveAsParticipant(const ContactIntroductionRecord& record,
                                                   const ContactIntroduction& packet) const;

    MeshIdentity m_identity;
    RandomSource m_random;
};

}  // namespace ulvox
