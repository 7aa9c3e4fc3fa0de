// The transport's private groups over the real group engine: the start that
// publishes the groups and the quarantine flag or leaves them not ready, the
// republishing after each change, the close at shutdown behind the changes
// queued before it, the erasure of history through the engine, and what the
// transport lets a group do under restricted contacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvox_transport/groups/testing/in_memory_group_store.h"
#include "ulvox_transport/mesh/mesh_presence.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/transport_core_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::awaitResult;
using test::GroupEngineBed;
using Mutation = std::function<QCoro::Task<void>()>;

// Drives a whole transport service through the base fixture, then looks at the groups from both
// sides: the engine that holds them and the state the transport publishes. Order matters in each
// test: records go into groupStore first, build() makes the service, and initialize() loads the
// store. A record seeded after initialize() would miss the load that these tests check.
class TransportGroupsTest : public test::TransportServiceFixture {
protected:
    TransportGroupsTest() {
        // Set in the constructor so the hook is in place before any build(). A test that assigns
        // its own tuneDependencies replaces this one whole and has to pass the logger again, or
        // warnings stays empty.
        tuneDependencies = [this](transport::TransportDependencies& dependencies) { dependencies.logging = logging; };
    }

    void seedGroup(const std::string& id) {
        // The key is "group|" plus the id, the same key under which the tests later look up groups
        // the engine has committed, so seeded and written records are interchangeable.
        groupStore->seed("group|" + id, GroupEngineBed::groupText(GroupEngineBed::group(id)));
    }

    // Both accessors go through service, so they may be called only after build(), and a reference
    // kept from them does not outlast that service.
    PrivateGroupEngine& engine() { return service->groupEngine(); }
    const transport::TransportGroups& groups() { return service->groupState(); }

    // Keeps the published order, so comparing with a literal list checks the order as well as the
    // membership.
    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        for (const auto& group : groups().groups()) ids.push_back(group->id());
        return ids;
    }

    // Counts entries equal to the whole text, not those containing it; an expected count of 1
    // therefore also rules out a repeated warning.
    std::size_t warned(const std::string& text) const {
        return static_cast<std::size_t>(std::count(warnings.begin(), warnings.end(), text));
    }

    // A change that installs a new group of Alice's.
    QCoro::Task<void> addGroup(const std::string& id) {
        // The id is copied into the closure because the engine queues changes: the mutation may
        // run later than this call, when a captured reference could point at a string that is
        // gone.
        Mutation mutation = [this, id]() -> QCoro::Task<void> {
            engine().state().installGroup(std::make_shared<PrivateGroup>(GroupEngineBed::group(id)));
            co_return;
        };
        co_await engine().change(std::move(mutation));
    }

    // Declared before the logger whose output callback appends to it. Members are built in order
    // and destroyed in reverse, so the list exists before the callback can run and outlasts the
    // fixture's own hold on the logger.
    std::vector<std::string> warnings;
    std::shared_ptr<LoggingService> logging =
        std::make_shared<LoggingService>(LoggingOptions{.developmentBuild = true,
                                                        .output =
                                                            [this](LogLevel level, std::string_view text) {
                                                                // Other levels are dropped, so an empty list means
                                                                // that no warning was given, not that nothing was
                                                                // logged.
                                                                if (level == LogLevel::warning)
                                                                    warnings.emplace_back(text);
                                                            },
                                                        .qtMessages = false});
};

TEST_F(TransportGroupsTest, StartPublishesTheStoredGroupsAndTheQuarantineFlag) {
    // The listed ids serve twice: they are seeded before the start and expected back after it. The
    // broken record is seeded apart from them, so it must raise the flag without appearing in the
    // list.
    struct Case {
        const char* name;
        bool broken;
        std::vector<std::string> listed;
        bool quarantined;
    };
    const Case cases[] = {
        {"an empty store: ready, none listed", false, {}, false},
        {"stored groups listed in their order", false, {"g1", "g2"}, false},
        {"a record that does not restore is set aside", true, {"g1", "g2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh services and stores, since the loop runs inside a single
        // fixture. The device list is emptied too; otherwise the second case would find two
        // entries and fail the check for exactly one.
        services = std::make_unique<AppServices>();
        store = std::make_shared<test::FakeSecureKeyStore>();
        groupStore = std::make_shared<test::InMemoryGroupStore>();
        groupStoreDevices.clear();
        for (const auto& id : c.listed) seedGroup(id);
        // A lone brace is not complete JSON, so this record cannot be restored. The case then
        // expects g1 and g2 to be listed still: one bad record costs neither its neighbours nor
        // readiness.
        if (c.broken) groupStore->seed("group|g3", "{");
        build();
        initialize();

        EXPECT_TRUE(groups().groupsReady());
        EXPECT_EQ(listedIds(), c.listed);
        EXPECT_EQ(groups().groupsQuarantined(), c.quarantined);
        // Equality with a one-element list checks two things together, that the store was asked
        // for a single time and that it was for the local device id.
        EXPECT_EQ(groupStoreDevices, std::vector<std::string>{localDeviceId}) << "built once, for this device";
        EXPECT_EQ(groupStore->commits(), 0u) << "a start over restored records writes nothing";
        // This holds for the broken case as well: setting a record aside shows in the quarantine
        // flag and not as a warning.
        EXPECT_TRUE(warnings.empty());
        // The service is closed before the next round replaces the stores it was built on.
        closeService();
    }
}

TEST_F(TransportGroupsTest, TheAnnouncedProfileCarriesThePresenceTagOfAGroupRoute) {
    build();
    initialize();
    // The name is set before the group is created, and the assertion below confirms that the login
    // may communicate. Without that, a missing tag could come from the login state instead of the
    // route.
    login->username = QStringLiteral("Alice");
    ASSERT_TRUE(groups().groupsReady());
    ASSERT_TRUE(login->canCommunicate());
    // Taken before the gathering exists, so the tag can be shown to be absent first and present
    // exactly once afterwards.
    const auto before = service->meshPairing().publicProfile(true).recognition;
    runAdvancing(engine().create("Camp", {}, true));
    const PeerProfile announced = service->meshPairing().publicProfile(true);
    // The tags are asked for under the announced id, because a recognition tag belongs to a pair
    // of route and profile; the lookup has to use the same id as the profile being checked.
    const auto tags = engine().routes().gatheringRecognitionTags(announced.id);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(std::count(before.begin(), before.end(), tags.front()), 0);
    EXPECT_EQ(std::count(announced.recognition.begin(), announced.recognition.end(), tags.front()), 1);
    // The local-network profile leaves fixed groups out, never gatherings.
    const auto lan = service->meshPairing().publicProfile(false).recognition;
    EXPECT_EQ(std::count(lan.begin(), lan.end(), tags.front()), 1);
}

TEST_F(TransportGroupsTest, TheProfileIsAnnouncedAgainWhenTheGroupRouteTagsChange) {
    build();
    initialize();
    login->username = QStringLiteral("Alice");
    ASSERT_TRUE(groups().groupsReady());
    // Read afresh on each call, so the same lambda gives the value before a step and the one after
    // it.
    const auto lastAnnounced = [this] { return service->mesh().presence().lastAnnouncement(); };
    const auto tags = [this] { return service->meshPairing().groupRecognitionTags(); };
    // The last announcement is compared by value. Moving the clock on before a step lets a new
    // announcement differ from the one remembered in before.
    advance(1s);
    // A change that brings no route leaves the presence as it was.
    auto before = lastAnnounced();
    auto tagsBefore = tags();
    runAdvancing(addGroup("g2"));
    // Fatal on purpose: only if the tags really stayed the same does an unchanged announcement
    // below prove that the transport skipped it, rather than missed a change.
    ASSERT_EQ(tags(), tagsBefore);
    EXPECT_EQ(lastAnnounced(), before);
    // A gathering's route brings its tag, announced at once.
    advance(1s);
    const GroupRecord camp = runAdvancing(engine().create("Camp", {}, true));
    ASSERT_EQ(tags().size(), tagsBefore.size() + 1);
    // Checked before the comparison, since an announcement that had been cleared would also differ
    // from the earlier value.
    ASSERT_TRUE(lastAnnounced());
    EXPECT_NE(lastAnnounced(), before);
    // Closing it takes the tag away, announced again.
    advance(1s);
    before = lastAnnounced();
    runAdvancing(engine().leave(camp->id()));
    // Compared with the full earlier set, not just its size, so leaving must remove the
    // gathering's own tag and keep the rest.
    EXPECT_EQ(tags(), tagsBefore);
    EXPECT_NE(lastAnnounced(), before);
}

TEST_F(TransportGroupsTest, AFailingStartLeavesTheGroupsNotReadyWithAWarning) {
    // With a group in the store, the empty list below can only come from the failed load and not
    // from an empty store.
    seedGroup("g1");
    groupStore->loadFailure = "Group store unreadable";
    build();
    initialize();

    EXPECT_FALSE(groups().groupsReady());
    EXPECT_TRUE(groups().groups().empty());
    EXPECT_FALSE(groups().groupsQuarantined());
    EXPECT_EQ(warned("Private groups unavailable: Group store unreadable"), 1u);
    EXPECT_TRUE(service->mesh().isStarted()) << "initialization goes on without groups";
    // Not ready and closed are separate states: a failed load leaves the engine open, while
    // shutdown is what closes it.
    EXPECT_FALSE(engine().closed());
}

TEST_F(TransportGroupsTest, EveryChangeRepublishesTheGroupList) {
    seedGroup("g1");
    build();
    initialize();
    // Attached after initialize(), so the publishing done at the start is not counted and the
    // first change brings the count to exactly 1.
    QSignalSpy listChanges(&service->groupState(), &transport::TransportGroups::groupsChanged);

    runAdvancing(addGroup("g2"));
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(listChanges.count(), 1);

    // A change that writes nothing leaves the list as it was.
    Mutation nothing = []() -> QCoro::Task<void> { co_return; };
    runAdvancing(engine().change(std::move(nothing)));
    // Still 1 after the empty change: republishing follows from what a change wrote, not from the
    // mere fact that one ran.
    EXPECT_EQ(listChanges.count(), 1);
    EXPECT_NE(groupStore->record("group|g2"), nullptr);
}

TEST_F(TransportGroupsTest, ShutdownClosesTheEngineAfterTheChangesQueuedBeforeIt) {
    build();
    initialize();
    // Holds the mutation open until the test completes it, which gives full control over when the
    // queued change can finish.
    SharedResult<void> gate;
    Mutation held = [this, gate]() -> QCoro::Task<void> {
        auto waiting = test::awaitResult(gate);
        co_await waiting;
        engine().state().installGroup(std::make_shared<PrivateGroup>(GroupEngineBed::group("g1")));
    };
    // The change is started before shutdown() is called, and that order is what is tested. Keeping
    // it as a shared result lets it stay pending while the test goes on.
    auto change = SharedResult<void>::fromTask(engine().change(std::move(held)));
    SharedResult<void> shutdown = service->shutdown();
    // Fifty steps of 100 ms let 5 seconds of test time pass. A shutdown that gave up on the queue
    // within that time would show as finished here.
    for (int i = 0; i < 50; ++i) advance(100ms);
    EXPECT_FALSE(shutdown.isFinished()) << "the close waits for the change queued before it";
    EXPECT_FALSE(engine().closed());

    gate.complete();
    runAdvancing(awaitResult(shutdown));
    ASSERT_TRUE(change.isFinished());
    change.value();
    EXPECT_NE(groupStore->record("group|g1"), nullptr) << "the queued change was committed";
    EXPECT_TRUE(engine().closed());
    // The late change has to fail with this error, and the next check shows that it left no record
    // behind either.
    test::expectTaskError<StateError>(addGroup("g2"), "Group engine closed");
    EXPECT_EQ(groupStore->record("group|g2"), nullptr);
}

TEST_F(TransportGroupsTest, ErasingHistoryClearsThePostsThroughTheEngine) {
    GroupEngineBed bed;
    // The bed writes into the same store the service will load, so the group and its post are in
    // place before build() and reach the engine as restored history.
    bed.store = groupStore;
    bed.seedGroup(GroupEngineBed::group("g1"));
    bed.seedMessage("g1", GroupEngineBed::message("m1", 10));
    const std::string post = messageRecordKey("g1", GroupEngineBed::messageId("m1"));
    // Confirms that the key is right before the erasure; with a wrong key the later null check
    // would pass without anything having been erased.
    ASSERT_NE(groupStore->record(post), nullptr);
    build();
    initialize();
    // The binding does not own the service here.
    transport::TransportCoreBinding binding(std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {}));

    runAdvancing(binding.clearGroupHistory());
    EXPECT_EQ(groupStore->record(post), nullptr);
    EXPECT_NE(groupStore->record("group|g1"), nullptr) << "the group itself stays";
}

TEST_F(TransportGroupsTest, ErasingHistoryIsRefusedWhileRecordsAreSetAside) {
    // The only record is unreadable, so the quarantine flag alone must stop the erasure, with no
    // healthy group involved.
    groupStore->seed("group|g1", "{");
    build();
    initialize();
    ASSERT_TRUE(groups().groupsQuarantined());
    // The empty deleter leaves ownership with the fixture; with the default one, dropping the
    // binding would delete a service the fixture still holds.
    transport::TransportCoreBinding binding(std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {}));

    test::expectTaskError<StateError>(binding.clearGroupHistory(), "Unavailable group history retained");
    EXPECT_EQ(*groupStore->record("group|g1"), "{") << "the unreadable record is kept as it was";
}

// A group, under a token id, whose roster holds exactly these people; the
// transport's permission does not check the signature.
PrivateGroup rosterGroup(const std::string& id, const std::vector<PeerProfile>& people, bool openGathering = false) {
    // The list must not be empty, because its first person becomes the owner and, for an open
    // gathering, the creator. Order therefore matters: the callers below put the local member
    // first.
    ValueList members;
    ValueList roster;
    for (const PeerProfile& person : people) {
        members.push_back(Value(person.toJson()));
        // The commitment is computed from the group id together with the person, so a roster entry
        // fits only the group it was made for.
        roster.push_back(Value(PrivateGroup::memberCommitment(id, person)));
    }
    ValueMap manifest{{"id", id},
                      {"name", "Walkers"},
                      {"owner", people.front().id},
                      {"epoch", 1},
                      {"members", Value(std::move(members))},
                      {"roster", Value(std::move(roster))}};
    // The gathering's epoch is created from the same id and the same number, 1, as the manifest's
    // epoch, which keeps the two in step.
    if (openGathering) {
        manifest.append("event",
                        GroupGathering::create(people.front().id, true, GatheringEpoch::create(id, 1)).toWire());
    }
    return PrivateGroup(toJsonText(Value(manifest)), "signature");
}

TEST_F(TransportGroupsTest, WhatTheTransportPermitsAGroup) {
    build();
    initialize();
    test::MeshContact bob;
    test::MeshContact carol;
    // The last argument is what sets the two contacts apart: true for bob, who counts as
    // authorized under restriction, and false for carol, who is the contact not verified in
    // person.
    test::bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret, true);
    test::bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, false);
    const PeerProfile self = service->localProfile();
    const PeerProfile stranger = test::ServicePeer{}.profile();
    // The question is put through the function the engine itself was given, so the test covers the
    // wiring as well as the rule.
    const auto& permitted = engine().inputs().permitted;

    // The fields open and restricted hold the expected answer with contact restriction off and on.
    struct Case {
        const char* name;
        PrivateGroup group;
        bool open;
        bool restricted;
    };
    // With restriction off, all five groups are permitted. With it on, everyone besides the local
    // member must be an authorized contact, and the group must not be an open gathering. The
    // second and last rows hold the same two people, so only the gathering turns the restricted
    // answer from true to false.
    const Case cases[] = {
        {"only the local member", rosterGroup(std::string(24, 'a'), {self}), true, true},
        {"an authorized contact", rosterGroup(std::string(24, 'b'), {self, bob.peer.profile()}), true, true},
        {"a contact not verified in person", rosterGroup(std::string(24, 'c'), {self, carol.peer.profile()}), true,
         false},
        {"a stranger", rosterGroup(std::string(24, 'd'), {self, stranger}), true, false},
        {"an open gathering", rosterGroup(std::string(24, 'e'), {self, bob.peer.profile()}, true), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(awaitResult(access->setRestricted(false)));
        EXPECT_EQ(permitted(c.group), c.open);
        run(awaitResult(access->setRestricted(true)));
        EXPECT_EQ(permitted(c.group), c.restricted);
        // Restriction is still on here, so this check is decisive for the first two rows, which
        // were permitted a moment ago; the others were refused already.
        login->communicationAllowed().setValue(false);
        EXPECT_FALSE(permitted(c.group)) << "never while the user may not communicate";
        // Put back for the next row, whose first expectation is true and would fail if
        // communication stayed off.
        login->communicationAllowed().setValue(true);
    }
}

TEST_F(TransportGroupsTest, ClearingAVerificationPurgesProtectedDeliveriesWhileRestricted) {
    build();
    initialize();
    test::MeshContact bob;
    test::bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret, true);
    // The counter is compared with itself before and after, so changes queued during the start do
    // not matter.
    const std::uint64_t before = engine().state().changesQueued();
    runAdvancing(service->clearVerification(bob.peer.profile().id));
    EXPECT_EQ(engine().state().changesQueued(), before) << "nothing to purge while access is open";
    // The first half cleared bob's verification, so he is bound as verified again; otherwise the
    // second call would have nothing to clear.
    test::bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret, true);
    run(awaitResult(access->setRestricted(true)));
    // A new baseline is taken after the restriction is switched on, so a change queued by that
    // switch is not mistaken for the purge.
    const std::uint64_t restricted = engine().state().changesQueued();
    runAdvancing(service->clearVerification(bob.peer.profile().id));
    EXPECT_EQ(engine().state().changesQueued(), restricted + 1) << "one purge in one change";
}

TEST_F(TransportGroupsTest, GroupContactsAreConsentedContactsWithTheGroupCapability) {
    build();
    initialize();
    test::MeshContact bob;
    test::MeshContact carol;
    test::bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret, true);
    test::bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, true);
    const std::string bobId = bob.peer.profile().id;
    const std::string carolId = carol.peer.profile().id;
    const auto ids = [this] {
        std::vector<std::string> out;
        for (const PeerProfile& contact : engine().inputs().groupContacts()) out.push_back(contact.id);
        return out;
    };

    EXPECT_TRUE(ids().empty()) << "no contact announced groups";
    // Carol's explicit false must work like no entry at all. Both contacts are bound in the same
    // way, so the announced capability is the only thing that separates them.
    service->contactState().groupCapabilities = std::map<std::string, bool>{{bobId, true}, {carolId, false}};
    EXPECT_EQ(ids(), std::vector<std::string>{bobId});
}

// The engine asks for its own id and for one contact's reach on every step of
// a flush; those short answers must agree with the profile and the list.
TEST_F(TransportGroupsTest, TheEnginesShortAnswersAgreeWithTheProfileAndTheReachableList) {
    build();
    initialize();
    const auto& inputs = engine().inputs();
    // Checks that both functions were supplied, since calling an empty std::function would throw
    // instead of failing an expectation.
    ASSERT_TRUE(inputs.localId && inputs.reachableGroupContact);
    EXPECT_EQ(inputs.localId(), inputs.localProfile().id);
    login->userId = QString();
    EXPECT_EQ(inputs.localId(), inputs.localProfile().id) << "without a device id the identity's id stands in";

    test::MeshContact bob;
    test::MeshContact carol;
    test::bindContact(*this, *service, bob.peer.profile(), bob.aliasProfile(), bob.peer.secret, true);
    test::bindContact(*this, *service, carol.peer.profile(), carol.aliasProfile(), carol.peer.secret, true);
    test::MeshContact stranger;
    // Carries bob's id with another person's identity. An answer that looked up the id alone would
    // accept this profile; matching by keys refuses it.
    PeerProfile bobWithOtherKeys = bob.peer.profile();
    bobWithOtherKeys.identity = stranger.peer.profile().identity;
    const std::vector<PeerProfile> asked{bob.peer.profile(), carol.peer.profile(), stranger.peer.profile(),
                                         bobWithOtherKeys};
    // The long way to the answer: fetch the full list and search it by keys. The short function
    // must give the same result for each profile asked.
    const auto listed = [&inputs](const PeerProfile& peer) {
        const auto reachable = inputs.reachableGroupContacts();
        return std::any_of(reachable.begin(), reachable.end(),
                           [&peer](const PeerProfile& c) { return PrivateGroup::sameKeys(c, peer); });
    };
    // Run in three states: no capability announced, bob's capability without a path to him, and
    // then with one. A shortcut that skipped either condition would part from the list in one of
    // them.
    const auto agree = [&] {
        for (const PeerProfile& peer : asked) EXPECT_EQ(inputs.reachableGroupContact(peer), listed(peer)) << peer.id;
    };
    agree();
    service->contactState().groupCapabilities =
        std::map<std::string, bool>{{bob.peer.profile().id, true}, {carol.peer.profile().id, false}};
    agree();
    EXPECT_FALSE(inputs.reachableGroupContact(bob.peer.profile())) << "no path to bob yet";
    // A private tunnel to bob alone makes a sealed send to him queueable.
    static int egressToken = 0;
    const std::string bobId = bob.peer.profile().id;
    service->bitchat().privateEgress = [bobId](const std::string& peer) {
        return peer != bobId ? nullptr
                             : std::shared_ptr<transport::BitchatTunnelEgress>(
                                   std::shared_ptr<void>(), reinterpret_cast<transport::BitchatTunnelEgress*>(&egressToken));
    };
    agree();
    EXPECT_TRUE(inputs.reachableGroupContact(bob.peer.profile()));
    EXPECT_FALSE(inputs.reachableGroupContact(bobWithOtherKeys));
    EXPECT_FALSE(inputs.reachableGroupContact(carol.peer.profile())) << "carol announced no groups";
}

TEST_F(TransportGroupsTest, WhatTheEngineHearsReachesTheTalkieStreamAndTheNotifier) {
    std::vector<std::pair<std::string, std::string>> notified;
    // Replaces the hook set by the fixture's constructor, hence the logger is passed again; the
    // dropped-signal check below reads its warning.
    tuneDependencies = [this, &notified](transport::TransportDependencies& dependencies) {
        dependencies.logging = logging;
        dependencies.notifiers.groupMessage = [&notified](std::string groupId, std::string details) {
            notified.emplace_back(std::move(groupId), std::move(details));
        };
    };
    build();
    initialize();
    std::vector<transport::TalkieFloorObservation> heard;
    QObject::connect(service.get(), &transport::TransportService::talkieFloorObserved,
                     [&heard](const transport::TalkieFloorObservation& observation) { heard.push_back(observation); });
    const auto& inputs = engine().inputs();
    PeerProfile bob;
    bob.id = "bob";
    bob.name = "Bob";
    const TalkieFloorSignal claim(std::string(24, 'i'), true);

    // The engine's input is called directly, so no peer or network is needed. The group id comes
    // out as the scope "group:g1", and the peer's id and name are carried over unchanged.
    inputs.observeTalkieFloor("g1", bob, claim.toJson());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].scope, "group:g1");
    EXPECT_EQ(heard[0].peerId, "bob");
    EXPECT_EQ(heard[0].name, "Bob");
    EXPECT_EQ(heard[0].signal, claim);

    // A map the signal reader refuses is dropped with a warning.
    ValueMap broken = claim.toJson();
    // Starts from a valid signal and spoils one field, so the refusal can only be due to the
    // state.
    broken.set("state", 3);
    inputs.observeTalkieFloor("g1", bob, broken);
    EXPECT_EQ(heard.size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the beginning is compared: rfind with position 0 can match nowhere but at the start,
    // which leaves the reader's own reason after the colon free to vary.
    EXPECT_EQ(warnings[0].rfind("Group talkie floor signal dropped: ", 0), 0u) << warnings[0];

    const ValueMap entry{{"id", "m1"}, {"text", "hello"}};
    inputs.onGroupMessage(std::make_shared<const PrivateGroup>(GroupEngineBed::group("g1")),
                          std::make_shared<const ValueMap>(entry));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, "g1");
    // The notifier receives the entry as JSON text, not as a map, so the expected text is made
    // with the same serializer.
    EXPECT_EQ(notified[0].second, toJsonText(Value(entry)));

    runAdvancing(awaitResult(service->shutdown()));
    // The same valid signal that was heard at first is sent again, so the unchanged count of 1 is
    // due to the shutdown and not to the signal.
    inputs.observeTalkieFloor("g1", bob, claim.toJson());
    EXPECT_EQ(heard.size(), 1u) << "nothing is observed once the transport closed";
}

}  // namespace
}  // namespace ulvox
