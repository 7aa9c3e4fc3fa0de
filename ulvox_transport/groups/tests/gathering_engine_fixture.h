// Private group engines of the two devices of a real secure session pair:
// Bob owns a gathering group and hosts its code, Alice arrives with the code
// she scanned. The tests call the engines where the gathering exchange
// would: Bob admits the peer of his session, Alice installs the grant that
// reached her on hers.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_transport/groups/gathering_invitation.h"
#include "ulvox_transport/groups/gathering_pairing.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_store.h"
#include "ulvox_transport/groups/tests/gathering_session_fixture.h"

namespace ulvox::test {

class GatheringEngineTest : public GatheringSessionPairTest {
protected:
    // The callbacks built in engine() read these fields by reference each time they are called. A
    // test can therefore change `revision`, `policy`, `blocked` or `edges` between two calls, and
    // the running engine gets the new value without being rebuilt.
    struct Side {
        std::shared_ptr<InMemoryGroupStore> store = std::make_shared<InMemoryGroupStore>();
        std::unique_ptr<PrivateGroupEngine> engine;
        std::set<std::string> blocked;
        std::int64_t revision = 0;
        std::int64_t policy = 0;
        std::vector<GatheringGroupPeer> edges;
        std::vector<std::string> sentTo;
    };

    void SetUp() override {
        // Both engines exist before either one starts, and each is bound to its own Side, so
        // nothing that one stores or sends shows up on the other.
        aliceSide.engine = engine(alice, aliceSide);
        bobSide.engine = engine(bob, bobSide);
        run(aliceSide.engine->start());
        run(bobSide.engine->start());
    }

    void TearDown() override {
        // The engines close before the base class tears down, because their callbacks hold
        // references to its devices.
        run(aliceSide.engine->close());
        run(bobSide.engine->close());
        GatheringSessionPairTest::TearDown();
    }

    // The inputs capture `device` and `side` by reference, so both must outlive the returned
    // engine and stay where they are. Only the store is shared by pointer.
    std::unique_ptr<PrivateGroupEngine> engine(TestDevice& device, Side& side) {
        PrivateGroupEngineInputs inputs;
        inputs.identity = device.device;
        inputs.localProfile = [&device] { return device.privateProfile; };
        inputs.store = side.store;
        inputs.groupContacts = [this, &device] {
            // The device is recognized by its address, not its ID. Alice's engine gets Bob as its
            // only contact and any other object gets Alice, so passing a copy of `alice` would
            // list her as her own contact.
            return std::vector<PeerProfile>{&device == &alice ? bob.privateProfile : alice.privateProfile};
        };
        inputs.reachableGroupContacts = [] { return std::vector<PeerProfile>{}; };
        // The peers are derived from the same `edges` that gatheringGroupEdges returns, so the two
        // answers cannot disagree.
        inputs.gatheringGroupPeers = [&side] {
            std::vector<PeerProfile> peers;
            for (const auto& edge : side.edges) peers.push_back(edge.peer);
            return peers;
        };
        inputs.gatheringGroupEdges = [&side] { return side.edges; };
        // Nothing travels here: the parcel's bytes are dropped and only the recipient's ID is
        // kept, one entry per call with repeats included.
        inputs.sendGatheringParcel = [&side](std::string, PeerProfile peer, Bytes, std::int64_t, TransmissionPriority,
                                             bool, PrivateGroupEngineInputs::Check, bool) -> QCoro::Task<void> {
            side.sentTo.push_back(peer.id);
            co_return;
        };
        inputs.blocked = [&side](const std::string& peer) { return side.blocked.contains(peer); };
        inputs.permitted = [](const PrivateGroup&) { return true; };
        // One number serves for every contact, so raising `revision` changes the answer for all of
        // them at once.
        inputs.contactRevision = [&side](const std::string&) { return side.revision; };
        inputs.policyGeneration = [&side] { return side.policy; };
        inputs.warn = [](std::exception_ptr) {};
        inputs.onChanged = [] {};
        inputs.now = clockFunction();
        return std::make_unique<PrivateGroupEngine>(std::move(inputs));
    }

    // Bob's open (no invitees) or closed gathering group.
    std::string bobsGathering(std::vector<PeerProfile> invitees = {}) {
        return run(bobSide.engine->create("Picnic", std::move(invitees), true))->id();
    }

    // The clock stands still at 1'000'000 microseconds, so no time passes for this invitation and
    // its lifetime cannot run out during a test. Bob's discovery identity supplies the rotating
    // keys, which must differ from the account's.
    std::shared_ptr<GatheringInvitation> invitation(const std::string& groupId, bool open) {
        return std::make_shared<GatheringInvitation>(*bob.device, false, [] { return true; }, *bob.discovery, groupId,
                                                     [] { return std::chrono::microseconds(1'000'000); }, open);
    }

    // Alice's session with Bob's hosting side of the code, connected.
    bool arrive(const std::string& groupId, bool open) {
        auto shown = invitation(groupId, open);
        hosting = GatheringPairing::organize(shown, [] { return true; });
        // The code is dereferenced without a check, which holds because the invitation is new and
        // its clock does not move.
        arriving = std::make_shared<GatheringPairing>(*shown->qr(), [] { return true; });
        const bool connected = connectWith(arriving, hosting);
        if (connected) {
            // Packets of an earlier arrival are dropped before the handler is set, so install()
            // cannot pick up a grant from a previous session.
            received.clear();
            a->connectGatheringPackets(a.get(), [this](const ReceivedSessionPacket& packet) {
                received.push_back(packet);
            });
        }
        return connected;
    }

    // Bob's admission sent on his session and what reached Alice's.
    GatheringAdmission admitAndSend() {
        GatheringAdmission admission = run(bobSide.engine->routes().admitGatheringMember(*b, [] { return true; }));
        run(b->sendGathering(admission.bytes, [] { return true; }));
        // Without settling, the packet might not yet be in `received` when the test goes on to
        // install().
        settle();
        return admission;
    }

    // Takes the latest packet that reached Alice. At least one must have arrived, normally through
    // arrive() and then admitAndSend(), since back() on an empty vector is undefined.
    GroupRecord install() {
        return run(aliceSide.engine->routes().installGatheringGrant(*a, received.back(), [] { return true; },
                                                                    sample()));
    }

    GatheringLifetimeSample sample(std::chrono::microseconds remaining = std::chrono::seconds(15)) {
        return {clock.now(), remaining};
    }

    // Gives null when the side has committed no such group, so a test can assert absence as well
    // as content.
    GroupRecord record(Side& side, const std::string& groupId) {
        const GroupRecord* found = side.engine->committedGroups().find(groupId);
        return found == nullptr ? nullptr : *found;
    }

    Side aliceSide;
    Side bobSide;
    std::shared_ptr<GatheringPairing> hosting;
    std::shared_ptr<GatheringPairing> arriving;
    std::vector<ReceivedSessionPacket> received;
};

}  // namespace ulvox::test
