// GroupEngineBed: what the private group engine's tests and benchmark build
// engines on: an in-memory group store that outlives each engine (a second
// engine over it is a restart), a clock in milliseconds the test moves, a
// block list, the contact-access restriction with its authorized contacts,
// and writers of the stored records of groups signed by the
// bed's owner, Alice, with Bob as member.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_store.h"

namespace ulvox::test {

class GroupEngineBed {
public:
    GroupEngineBed();

    static const MeshIdentity& alice();
    static const MeshIdentity& bob();
    static PeerProfile aliceProfile();
    static PeerProfile bobProfile();

    // A new engine over the bed's store, clock and block list.
    std::unique_ptr<PrivateGroupEngine> build();

    // Alice's signed group with Bob; the edit changes the manifest first.
    static PrivateGroup group(const std::string& id, const std::function<void(ValueMap&)>& edit = {});
    static std::string groupText(const PrivateGroup& group);
    // A post entry by Alice under "<Alice's id>:<token>".
    static ValueMap message(const std::string& token, std::int64_t time, std::int64_t expires = kFar);
    static std::string messageId(const std::string& token);
    // A queue entry or receipt record whose packet body names the group.
    static ValueMap work(const std::string& groupId, const std::string& packetId, const std::string& kind, bool queued,
                         std::int64_t expires = kFar, const std::string& target = {});

    void seedGroup(const PrivateGroup& group) { store->seed("group|" + group.id(), groupText(group)); }
    void seedMessage(const std::string& groupId, const ValueMap& entry);
    void seedQueue(const std::string& groupId, const std::string& packetId, const std::string& kind);

    static constexpr std::int64_t kFar = 10'000'000'000'000;

    std::shared_ptr<InMemoryGroupStore> store = std::make_shared<InMemoryGroupStore>();
    std::int64_t nowMs = 1'000'000;
    std::set<std::string> blocked;
    // Contact access restricted to the authorized contacts.
    bool restricted = false;
    bool permitted = true;
    // Group contacts, all reachable.
    std::vector<PeerProfile> contacts;
    std::set<std::string> authorized;
    PeerProfile local;
    // Contact revisions by peer (absent is 0) and the transport's policy generation.
    std::map<std::string, std::int64_t> revisions;
    std::int64_t policyGeneration = 0;
    int changes = 0;
};

}  // namespace ulvox::test
