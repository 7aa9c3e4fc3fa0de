// FixedGroupLanPurpose: what the group side hands the LAN transport for one
// session of a fixed group's LAN route: the route's epoch (its id and its
// rendezvous selector), the membership identity and the profiles to use,
// and which side opens the connection. It is the session's gathering
// purpose as well; `current` retires it when its owner's check fails. The
// group transport's membership pairing implements it.
#pragma once

#include <memory>
#include <string>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/session/gathering_session_purpose.h"

namespace ulvox {

class MeshIdentity;

class FixedGroupLanPurpose : public GatheringSessionPurpose {
public:
    // The id of the group route's epoch.
    virtual std::string routeEpochId() const = 0;
    // The epoch's rendezvous selector over (from, to, text): 24 characters.
    // FormatError "Invalid gathering rendezvous" unless both are aliases.
    virtual std::string selector(const std::string& from, const std::string& to, const std::string& text) const = 0;
    virtual std::shared_ptr<const MeshIdentity> membershipIdentity() const = 0;
    // The profile the session announces, and the two alias profiles.
    virtual PeerProfile announcedProfile() const = 0;
    virtual PeerProfile localAliasProfile() const = 0;
    virtual PeerProfile remoteAliasProfile() const = 0;
    // Whether the membership is for the LAN alias only (a fixed route).
    virtual bool lanAliasOnly() const = 0;
};

}  // namespace ulvox
