// A device in the session and fast-lane tests: a durable identity and an
// announced discovery alias, with their profiles.
#pragma once

#include <memory>
#include <string>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox::test {

struct TestDevice {
    explicit TestDevice(const std::string& name)
        : device(std::make_shared<const MeshIdentity>(MeshIdentity::create())),
          discovery(std::make_shared<const MeshIdentity>(MeshIdentity::create())) {
        privateProfile.id = device->id();
        privateProfile.name = name;
        privateProfile.identity = device->publicKeys();
        publicProfile.id = discovery->id();
        publicProfile.name = name;
        publicProfile.identity = discovery->publicKeys();
    }

    std::shared_ptr<const MeshIdentity> device;
    std::shared_ptr<const MeshIdentity> discovery;
    PeerProfile privateProfile;
    PeerProfile publicProfile;
};

}  // namespace ulvox::test
