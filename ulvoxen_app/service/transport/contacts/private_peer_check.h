// The private-peer check every secure session with a contact asks once the
// peer's identity is authenticated: the peer must not be blocked, must be
// permitted (or be added in person), must carry identity keys, must be the
// contact its announced profile stands for, and must still hold the identity
// this device knows for it. A contact whose identity keys changed is
// refused.
#pragma once

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class ContactBook;
class ContactState;
class DiscoveryIdentity;

namespace transport {

// FIXME: a contact whose fingerprint changed is refused outright; the
// notice of an identity change and the admission of an accepted change's
// renewal session join once identity changes are built.
struct PrivatePeerCheck {
    ContactBook& contacts;
    DiscoveryIdentity& discovery;
    const ContactState& state;

    // `announced`: the peer's hello profile; `authenticated`: its private
    // profile; `automatic`: the session was opened without the user asking.
    QCoro::Task<bool> verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                        bool allowInPerson = false);
};

}  // namespace transport
}  // namespace ulvox
