// What the contact book asks of the transport service core, the mesh router
// and the transport's beacon ports. The transport service answers them once
// it owns the contact book; until then tests give recording fakes.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

// FIXME: a stand-in for the transport service core (its closed flag and the
// beacon contact check that beacon Bluetooth was started with), the
// transport's beacon radio state and the mesh router's peer table; the
// transport service implements it when it takes the contact book over.
class ContactBookHost {
public:
    virtual ~ContactBookHost() = default;

    // The transport service has closed.
    virtual bool closed() const = 0;
    // A native finding beacon is bound and current, no beacon transition is
    // pending and the beacon's owner is eligible.
    virtual bool beaconRadioCurrent() const = 0;
    // The answer of the contact check beacon Bluetooth was started with;
    // none when it was not started with one.
    virtual std::optional<bool> beaconContactAllows(const std::string& contactId,
                                                    const std::string& fingerprint) const = 0;
    // The profile the mesh router holds for a peer known under the alias.
    virtual std::optional<PeerProfile> meshPeerProfile(const std::string& alias) const = 0;
};

}  // namespace ulvox
