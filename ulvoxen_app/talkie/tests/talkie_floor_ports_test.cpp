// The talkie floor ports of the three scopes: whose signals count where (in
// the order the checks run), claims and releases through each port (the
// public release signed by its claim's identity across a rotation, the
// private one sealed for the contact, the group one handed to the group
// send), stale ports completing without sending, the observations each
// port's stream keeps, and a claim and release between two devices.
#include "ulvoxen_app/talkie/transport_talkie_floors.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"

namespace ulvox::test {
namespace {

// Claim and release share this one intent, so the two signals a test sends read as the start and
// end of the same turn at speaking.
const std::string kIntent = "IntentIntentIntentIntent";

// The second constructor argument is what state() later returns: true marks a claim, false a
// release.
TalkieFloorSignal claim() { return TalkieFloorSignal(kIntent, true); }
TalkieFloorSignal release() { return TalkieFloorSignal(kIntent, false); }

// One recorded call of the floodFloor port. The check is stored uncalled, so a test can change the
// fixture's flags after the send and ask it again.
struct Flooded {
    TalkieFloorSignal signal;
    std::string profile;
    std::string identity;
    std::function<bool()> check;
};

// One recorded call of the group send. Unlike Flooded, it keeps the answer the check gave at the
// moment of sending, not the check itself.
struct GroupSent {
    std::string groupId;
    TalkieFloorSignal signal;
    bool current;
};

// Builds the floors over ports that answer from the plain fields below. The lambdas capture this
// and read the fields on each call, so a test changes a condition by assigning a field, with no
// need to rebuild the floors or fetch a new port.
class TalkieFloorPortsTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        service->onInit();
        // The map key is the alias, which differs from the id the identity itself reports. That
        // lets a test tell which of the two a signal was sent with.
        identities["alias-a"] = std::make_shared<MeshIdentity>(MeshIdentity::create());
        identities["alias-b"] = std::make_shared<MeshIdentity>(MeshIdentity::create());
        transport::TransportTalkieFloors::Ports ports{.model = service->featureModel()};
        ports.closed = [this] { return closed; };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.muted = [this](const std::string& id) { return muted.contains(id); };
        ports.areaVoicePermitted = [this] { return permitted; };
        ports.canPublishAreaVoice = [this] { return mayPublish; };
        // An alias with no entry is its own author id, so tests that don't care about authorship
        // can leave the map empty.
        ports.areaAuthorId = [this](const std::string& alias) {
            const auto found = authors.find(alias);
            return found == authors.end() ? alias : found->second;
        };
        ports.discoveryId = [this] { return discoveryId; };
        // Null stands for an alias that discovery no longer holds. Erasing a map entry is enough
        // to bring that case about.
        ports.discoveryIdentity = [this](const std::string& id) -> std::shared_ptr<const MeshIdentity> {
            const auto found = identities.find(id);
            return found == identities.end() ? nullptr : found->second;
        };
        // The profile follows discoveryId at the time of the call. After a rotation a fresh call
        // would give the new alias, so a release that still shows the old one must be using what
        // its claim kept.
        ports.publicProfile = [this] {
            PeerProfile profile;
            profile.id = discoveryId.value_or("");
            profile.name = "Alice";
            return profile;
        };
        // Stands in for the real flood by recording its arguments. It dereferences the identity,
        // so the floors have to stop a signal without one before they get here.
        ports.floodFloor = [this](TalkieFloorSignal signal, std::function<bool()> current, PeerProfile profile,
                                  std::shared_ptr<const MeshIdentity> identity) -> QCoro::Task<void> {
            floods.push_back({signal, profile.id, identity->id(), current});
            co_return;
        };
        ports.groupsReady = [this] { return groupsReady; };
        // An unknown group gives nullopt, which is distinct from a known group with an empty
        // member list.
        ports.acceptedMembers = [this](const std::string& groupId) -> std::optional<std::vector<std::string>> {
            const auto found = groups.find(groupId);
            if (found == groups.end()) return std::nullopt;
            return found->second;
        };
        ports.quarantined = [this](const std::string& groupId) { return quarantined.contains(groupId); };
        ports.groupPermitted = [this](const std::string& groupId) { return !forbidden.contains(groupId); };
        ports.sendGroupFloor = [this](std::string groupId, TalkieFloorSignal signal,
                                      std::function<bool()> current) -> QCoro::Task<void> {
            // The check runs here, once. An empty function counts as false instead of throwing
            // when called.
            groupSends.push_back({groupId, signal, current && current()});
            co_return;
        };
        floors = std::make_unique<transport::TransportTalkieFloors>(std::move(ports));
    }

    // Uses at(), which throws for an alias that has been erased, so take the expected id while the
    // alias is still in the map.
    std::string identityOf(const std::string& alias) const { return identities.at(alias)->id(); }

    bool closed = false;
    bool permitted = true;
    bool mayPublish = true;
    bool groupsReady = true;
    std::set<std::string> blocked;
    std::set<std::string> muted;
    std::map<std::string, std::string> authors;
    std::optional<std::string> discoveryId = "alias-a";
    std::map<std::string, std::shared_ptr<MeshIdentity>> identities;
    std::map<std::string, std::vector<std::string>> groups;
    std::set<std::string> quarantined;
    std::set<std::string> forbidden;
    std::vector<Flooded> floods;
    std::vector<GroupSent> groupSends;
    // Declared last so that it is destroyed first: its ports hold lambdas that read the fields
    // above.
    std::unique_ptr<transport::TransportTalkieFloors> floors;
};

// --- the public area ---------------------------------------------------------------------

TEST_F(TalkieFloorPortsTest, APublicReleaseIsSignedByItsClaimsIdentityAcrossARotation) {
    transport::TalkieFloorPort port = floors->publicTalkieFloor();
    // The bound differs by scope: 256 here, 16 for a group and 1 for a contact.
    EXPECT_EQ(port.observationBound, 256);
    EXPECT_EQ(port.observationLimit, 512);
    runAdvancing(port.send(claim(), [] { return true; }));
    // The rotation changes the current alias only. alias-a stays in the identities map, so the
    // release can still look up the identity its claim used.
    discoveryId = "alias-b";
    runAdvancing(port.send(release(), [] { return true; }));
    ASSERT_EQ(floods.size(), 2U);
    EXPECT_TRUE(floods[0].signal.state());
    EXPECT_EQ(floods[0].identity, identityOf("alias-a"));
    EXPECT_EQ(floods[0].profile, "alias-a");
    EXPECT_FALSE(floods[1].signal.state());
    EXPECT_EQ(floods[1].identity, identityOf("alias-a")) << "the claim's identity, not the rotated one";
    EXPECT_EQ(floods[1].profile, "alias-a");

    // The release emptied the slots: a second release has nothing to sign.
    runAdvancing(port.send(release(), [] { return true; }));
    EXPECT_EQ(floods.size(), 2U);
    // A new claim takes the rotated identity.
    runAdvancing(port.send(claim(), [] { return true; }));
    ASSERT_EQ(floods.size(), 3U);
    EXPECT_EQ(floods[2].identity, identityOf("alias-b"));
}

TEST_F(TalkieFloorPortsTest, APublicSignalWhoseIdentityDiscoveryDroppedIsNotSent) {
    transport::TalkieFloorPort port = floors->publicTalkieFloor();
    runAdvancing(port.send(claim(), [] { return true; }));
    // The retired alias outlived its keyring grace period.
    identities.erase("alias-a");
    // The release looks for alias-a, the alias of its claim, and gets null. It is dropped even
    // though discoveryId still names that alias.
    runAdvancing(port.send(release(), [] { return true; }));
    EXPECT_EQ(floods.size(), 1U);
    // With no current alias a claim has no identity to start from, so the count stays at the one
    // flood from the first claim.
    discoveryId.reset();
    runAdvancing(port.send(claim(), [] { return true; }));
    EXPECT_EQ(floods.size(), 1U) << "no discovery identity at all";
}

TEST_F(TalkieFloorPortsTest, ThePublicFloodHoldsWhileTheCallerAndAreaVoiceDo) {
    transport::TalkieFloorPort port = floors->publicTalkieFloor();
    // Captured by reference, so the checks stored in floods see later changes to it. They must not
    // be called once this test has returned.
    bool wanted = true;
    // Both signals go out while every condition holds. Their checks are then asked again as the
    // conditions change one at a time.
    runAdvancing(port.send(claim(), [&wanted] { return wanted; }));
    runAdvancing(port.send(release(), [&wanted] { return wanted; }));
    ASSERT_EQ(floods.size(), 2U);
    // References into the vector stay valid only because nothing more is flooded in this test;
    // another push_back could move the elements.
    const auto& claimCheck = floods[0].check;
    const auto& releaseCheck = floods[1].check;
    EXPECT_TRUE(claimCheck());
    EXPECT_TRUE(releaseCheck());
    // Publishing voice matters for a claim only.
    mayPublish = false;
    EXPECT_FALSE(claimCheck());
    EXPECT_TRUE(releaseCheck());
    mayPublish = true;
    // mayPublish is restored first, so the refusals that follow come from the area voice
    // permission alone, and this one stops the release as well.
    permitted = false;
    EXPECT_FALSE(claimCheck());
    EXPECT_FALSE(releaseCheck());
    permitted = true;
    wanted = false;
    EXPECT_FALSE(claimCheck());
    EXPECT_FALSE(releaseCheck());
}

TEST_F(TalkieFloorPortsTest, WhosePublicSignalsCount) {
    transport::TalkieFloorPort port = floors->publicTalkieFloor();
    // Alias and author id are made to differ so that the rows can show which name each list is
    // checked against: the block on carol, the mutes on either name.
    authors["alias"] = "carol";
    EXPECT_TRUE(port.allows("alias"));
    // Each row breaks one condition and then mends it. The second check after undo proves that
    // this condition alone caused the refusal and that nothing leaks into the next row.
    struct Row {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::vector<Row> rows = {
        {"area voice not permitted", [&] { permitted = false; }, [&] { permitted = true; }},
        {"author id blocked", [&] { blocked.insert("carol"); }, [&] { blocked.clear(); }},
        {"alias muted", [&] { muted.insert("alias"); }, [&] { muted.clear(); }},
        {"author id muted", [&] { muted.insert("carol"); }, [&] { muted.clear(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        // The port was fetched once, before the loop, so its answer has to be worked out from
        // current state at each call.
        EXPECT_FALSE(port.allows("alias"));
        row.undo();
        EXPECT_TRUE(port.allows("alias"));
    }
}

// --- groups --------------------------------------------------------------------------------

TEST_F(TalkieFloorPortsTest, WhoseGroupSignalsCount) {
    // Both members are listed for group-1 only, so erin is refused on the group-2 port for want of
    // that group, not because of who she is.
    groups["group-1"] = {"erin", "frank"};
    transport::TalkieFloorPort port = floors->groupTalkieFloor("group-1");
    EXPECT_EQ(port.observationBound, 16);
    EXPECT_TRUE(port.allows("erin"));
    EXPECT_FALSE(port.allows("stranger")) << "not a joined member";
    EXPECT_FALSE(floors->groupTalkieFloor("group-2").allows("erin")) << "a group the engine does not hold accepted";
    struct Row {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::vector<Row> rows = {
        {"transport closed", [&] { closed = true; }, [&] { closed = false; }},
        {"groups not loaded", [&] { groupsReady = false; }, [&] { groupsReady = true; }},
        {"records quarantined", [&] { quarantined.insert("group-1"); }, [&] { quarantined.clear(); }},
        {"group not permitted", [&] { forbidden.insert("group-1"); }, [&] { forbidden.clear(); }},
        {"member blocked", [&] { blocked.insert("erin"); }, [&] { blocked.clear(); }},
        {"member muted", [&] { muted.insert("erin"); }, [&] { muted.clear(); }},
    };
    // erin is allowed before the loop starts, so a false answer here can be put down to the row
    // just applied.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        EXPECT_FALSE(port.allows("erin"));
        row.undo();
        EXPECT_TRUE(port.allows("erin"));
    }
}

TEST_F(TalkieFloorPortsTest, GroupClaimsAndReleasesGoToTheGroupSend) {
    transport::TalkieFloorPort port = floors->groupTalkieFloor("group-1");
    // No members are set for group-1 in this test and the sends still go through: membership bears
    // on allows(), not on handing a signal to the group send.
    runAdvancing(port.send(claim(), [] { return true; }));
    // A check that says false doesn't stop the port here, unlike on the contact's port. The group
    // send is called anyway and makes its own decision from the check.
    runAdvancing(port.send(release(), [] { return false; }));
    ASSERT_EQ(groupSends.size(), 2U);
    EXPECT_EQ(groupSends[0].groupId, "group-1");
    EXPECT_TRUE(groupSends[0].signal.state());
    EXPECT_TRUE(groupSends[0].current);
    EXPECT_FALSE(groupSends[1].signal.state());
    EXPECT_FALSE(groupSends[1].current) << "the caller's check is handed on as it is";
}

// --- a contact -----------------------------------------------------------------------------

TEST_F(TalkieFloorPortsTest, OnlyTheContactItselfCountsOnItsPort) {
    transport::TalkieFloorPort port = floors->privateTalkieFloor(bobId());
    EXPECT_EQ(port.observationBound, 1);
    EXPECT_TRUE(port.allows(bobId()));
    EXPECT_FALSE(port.allows("someone-else"));
    muted.insert(bobId());
    EXPECT_FALSE(port.allows(bobId()));
    muted.clear();
    // The block goes through the blacklist service, while the fixture's blocked set stays empty.
    // The refusal below therefore comes from the service's own list.
    runAdvancing(awaitResult(blacklist->add(bobId())));
    EXPECT_FALSE(port.allows(bobId()));
}

TEST_F(TalkieFloorPortsTest, PrivateClaimsAndReleasesAreSealedForTheContactUnlessStale) {
    transport::TalkieFloorPort port = floors->privateTalkieFloor(bobId());
    // Taken as a baseline, since the count may not be zero by now. Two sends must raise it by
    // exactly two, and the later pair by nothing.
    const std::int64_t sealed = service->meshSealedPacketCount();
    runAdvancing(port.send(claim(), [] { return true; }));
    runAdvancing(port.send(release(), [] { return true; }));
    EXPECT_EQ(service->meshSealedPacketCount(), sealed + 2);
    // A caller that no longer wants it, then a contact no longer allowed:
    // both complete without sending.
    runAdvancing(port.send(claim(), [] { return false; }));
    runAdvancing(awaitResult(blacklist->add(bobId())));
    // The caller still wants this release, so the blacklist entry is the one thing left that can
    // hold it back.
    runAdvancing(port.send(release(), [] { return true; }));
    EXPECT_EQ(service->meshSealedPacketCount(), sealed + 2);
}

TEST_F(TalkieFloorPortsTest, AStalePublicPortCompletesWithoutSending) {
    transport::TalkieFloorPort port = floors->publicTalkieFloor();
    // The port outlives the floors it came from. Its send must still finish, or the awaiting
    // caller would hang, and allows() must answer false without touching the destroyed object.
    floors.reset();
    runAdvancing(port.send(claim(), [] { return true; }));
    EXPECT_TRUE(floods.empty());
    EXPECT_FALSE(port.allows("alias"));
}

// --- observations ---------------------------------------------------------------------------

TEST_F(TalkieFloorPortsTest, EachPortHearsItsOwnScopeUntilTheFloorsClose) {
    // What one listener received. The callbacks hold a reference to this object, so it must stay
    // in place for as long as its subscription can deliver.
    struct Heard {
        std::vector<std::string> speakers;
        int done = 0;
        std::shared_ptr<transport::FeatureSubscription> subscription;
    };
    // The port is taken by value and is gone when this lambda returns, so observations have to
    // keep arriving through the subscription alone.
    const auto listen = [](transport::TalkieFloorPort port, Heard& heard) {
        heard.subscription = port.observations.listen(
            [&heard](const transport::TalkieFloorObservation& seen) { heard.speakers.push_back(seen.peerId); },
            [&heard] { ++heard.done; });
    };
    Heard heardPublic;
    Heard heardGroup;
    Heard heardPrivate;
    listen(floors->publicTalkieFloor(), heardPublic);
    listen(floors->groupTalkieFloor("group-1"), heardGroup);
    listen(floors->privateTalkieFloor(bobId()), heardPrivate);
    // The scope string picks the stream: "public" by itself, "group:" or "private:" followed by
    // the id. Of these five, the ones for group-2 and other have no listener and must not reach a
    // neighbouring stream.
    floors->observe({"public", "alias", "Carol", claim()});
    floors->observe({"group:group-1", "erin", "Erin", claim()});
    floors->observe({"group:group-2", "frank", "Frank", claim()});
    floors->observe({"private:" + bobId(), bobId(), "Bob", claim()});
    floors->observe({"private:other", "other", "Other", claim()});
    EXPECT_EQ(heardPublic.speakers, std::vector<std::string>{"alias"});
    EXPECT_EQ(heardGroup.speakers, std::vector<std::string>{"erin"});
    EXPECT_EQ(heardPrivate.speakers, std::vector<std::string>{bobId()});
    floors->close();
    // Sent after close() to show that a late observation is dropped: the public listener stays at
    // the one speaker it had.
    floors->observe({"public", "late", "Late", claim()});
    EXPECT_EQ(heardPublic.speakers.size(), 1U);
    EXPECT_EQ(heardPublic.done + heardGroup.done + heardPrivate.done, 3);
}

TEST_F(TalkieFloorPortsTest, TheServicesFloorObservationsReachItsPorts) {
    std::vector<std::string> heard;
    // Uses floors attached to the real service, not the fixture's own, so the path under test runs
    // from the service's signal to the port's stream.
    transport::TalkieFloorPort port = transport::attachTalkieFloors(*service).privateTalkieFloor(bobId());
    const auto subscription = port.observations.listen(
        [&heard](const transport::TalkieFloorObservation& seen) { heard.push_back(seen.scope); }, [] {});
    Q_EMIT service->talkieFloorObserved({"private:" + bobId(), bobId(), "Bob", claim()});
    // A second scope on the same signal shows that the observations are sorted on the way: the
    // contact's port must hear just the first.
    Q_EMIT service->talkieFloorObserved({"public", "alias", "Carol", claim()});
    EXPECT_EQ(heard, std::vector<std::string>{"private:" + bobId()});
}

// --- two devices on one link ----------------------------------------------------------------

class TalkieFloorTwoDevicesTest : public TransportServiceFixture {
protected:
    // Both devices are started and named before their routers are joined, and the floors are
    // attached last, on top of the public area they send through.
    void SetUp() override {
        build();
        initialize();
        login->username = QStringLiteral("Alice");
        other.start();
        other.login->username = QStringLiteral("Bob");
        joinRouters(*other.service, links, refusals);
        runAdvancing(community->acknowledgePublicNotice());
        // Both take part in the public area, whose area voice carries the
        // public floors, and in the floors, as the composition root has them.
        transport::attachPublicArea(*service);
        transport::attachPublicArea(*other.service);
        transport::attachTalkieFloors(*service);
        transport::attachTalkieFloors(*other.service);
    }
    void TearDown() override {
        // The links are cancelled first, while both services still exist, since the work they own
        // runs between the two. The second device stops next and the base fixture goes last.
        links.cancel();
        other.stop();
        TransportServiceFixture::TearDown();
    }

    SecondTransportDevice other;
    TaskOwner links;
    // Filled by joinRouters. The test prints the first entry when signals fail to arrive, which
    // tells a refused packet from one that was not sent.
    std::vector<std::string> refusals;
};

TEST_F(TalkieFloorTwoDevicesTest, APublicClaimAndItsReleaseReachTheOtherDeviceFromOneSpeaker) {
    std::vector<transport::TalkieFloorObservation> heard;
    // Looks up the floors that SetUp attached to each service, so it depends on that step having
    // run.
    transport::TalkieFloorPort listening = transport::registeredTalkieFloors(*other.service).publicTalkieFloor();
    const auto subscription = listening.observations.listen(
        [&heard](const transport::TalkieFloorObservation& seen) { heard.push_back(seen); }, [] {});
    transport::TalkieFloorPort speaking = transport::registeredTalkieFloors(*service).publicTalkieFloor();

    runAdvancing(speaking.send(claim(), [] { return true; }));
    // Lets the claim cross the link before the release is sent, so that the two arrive as separate
    // observations in a known order.
    settle();
    runAdvancing(speaking.send(release(), [] { return true; }));
    settle();
    ASSERT_EQ(heard.size(), 2U) << (refusals.empty() ? std::string() : refusals.front());
    EXPECT_EQ(heard[0].scope, "public");
    EXPECT_TRUE(heard[0].signal.state());
    EXPECT_FALSE(heard[1].signal.state());
    // The listener knows the speaker by the id of the sender's current discovery identity. The
    // release must carry the same id, or the other device could not match it to the claim.
    EXPECT_EQ(heard[0].peerId, service->discoveryIdentity().keyring().current()->id());
    EXPECT_EQ(heard[1].peerId, heard[0].peerId);
    EXPECT_EQ(heard[0].name, "Alice");
    EXPECT_TRUE(listening.allows(heard[0].peerId));

    // A port whose caller no longer wants the claim floods nothing.
    runAdvancing(speaking.send(claim(), [] { return false; }));
    // Settling before the count matters: a claim wrongly sent would otherwise still be on its way
    // and go unnoticed.
    settle();
    EXPECT_EQ(heard.size(), 2U);
}

}  // namespace
}  // namespace ulvox::test
