// The group entries over fake transport ports and the group engine's bed:
// what groups may be used and posted under restricted contacts, the single
// recovery, one group media link per contact (fast lane, then direct
// session, then the mesh), "query" parcels sent without a receipt, stale
// links refusing their sends, the attached transfer receiving with the link
// a parcel came over, and the revoke hook's count restored after it fails.
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/transport_service/testing/fake_send_routes.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"

namespace ulvox::test {
namespace {

using transport::GroupMediaPath;
using transport::TransportGroupEntries;

// Each call creates a new mesh identity, so two contacts never share an id or keys even under the
// same name. The id and the public keys come from the same identity, which lets a fingerprint be
// derived from the profile. The private half is dropped on return.
PeerProfile contact(const std::string& name) {
    const MeshIdentity device = MeshIdentity::create();
    PeerProfile profile;
    profile.id = device.id();
    profile.name = name;
    profile.identity = device.publicKeys();
    return profile;
}

// One record for each send over a fast or direct path. The last field keeps the outcome of the
// link's check at the moment of the write, and stays false when no check was passed along.
struct PathWrite {
    std::string path;
    std::string peer;
    bool receipted = false;
    TransmissionPriority priority = TransmissionPriority::message;
    bool currentAtWrite = false;
};

struct MeshWrite {
    std::string recipient;
    MeshSendOptions options;
};

// The transfer finishes each call without suspending and only records it. Links and parcels are
// appended together, so they match by index until a test clears one of them.
class RecordingTransfer final : public transport::GroupMediaEndpoint {
public:
    QCoro::Task<void> receive(GroupMediaLink link, Bytes parcel) override {
        links.push_back(std::move(link));
        parcels.push_back(std::move(parcel));
        co_return;
    }
    QCoro::Task<void> flush() override {
        ++flushes;
        co_return;
    }
    QCoro::Task<void> close() override {
        ++closes;
        co_return;
    }
    std::vector<GroupMediaLink> links;
    std::vector<Bytes> parcels;
    int flushes = 0;
    int closes = 0;
};

// The frames the test's router still holds in its transit queue.
class HeldFrames final : public MeshTransitHolding {
public:
    // The set is held by reference, so a frame the test erases counts as released at the next
    // question. The set has to outlive this object.
    explicit HeldFrames(const std::set<MeshFrameKey>& held) : m_held(held) {}
    bool holds(const MeshFrameKey& frame) const override { return m_held.contains(frame); }

private:
    const std::set<MeshFrameKey>& m_held;
};

// The ports read the fixture's members when they are called, not when they are set up. A test
// changes the world in the middle of a link's life by assigning a member, and the entries must
// notice it at their next check.
class GroupEntriesTest : public AsyncTest {
protected:
    void SetUp() override {
        // Tests address these by index, so the order matters: 0 is Bob, 1 Carol, 2 Dave, 3 Erin
        // and 4 Frank.
        contacts = {contact("Bob"), contact("Carol"), contact("Dave"), contact("Erin"), contact("Frank")};
        for (const PeerProfile& profile : contacts) fingerprints[profile.id] = *announcedFingerprint(profile);
        TransportGroupEntries::Ports ports;
        ports.closed = [this] { return closed; };
        ports.canCommunicate = [this] { return communicate; };
        ports.groupsReady = [this] { return ready; };
        ports.groupsQuarantined = [this] { return quarantined; };
        ports.contactsRestricted = [this] { return restricted; };
        // Null until a test assigns an engine; the link tests never do, so group media links work
        // without one here.
        ports.engine = [this] { return engine; };
        // Publishing is what makes the groups ready again. The count shows how many recoveries
        // reached this point, and the quarantine flag is taken afresh from the engine.
        ports.publishGroups = [this] {
            ++published;
            quarantined = engine->hasQuarantinedData();
            ready = true;
        };
        ports.retireGatheringWork = [this] { ++gatheringRetirements; };
        ports.localDeviceId = [] { return std::string("alice-device"); };
        ports.localProfile = [] { return GroupEngineBed::aliceProfile(); };
        ports.groupContacts = [this] { return contacts; };
        ports.knownContacts = [this] { return contacts; };
        // This set lists who is allowed, while the sets for media, consent, blocking and
        // permission list the exceptions. With all of them empty, a contact may do everything
        // except count as authorized.
        ports.authorizedContact = [this](const std::string& id) { return authorized.contains(id); };
        ports.groupMediaCapable = [this](const std::string& id) { return !withoutMedia.contains(id); };
        ports.consented = [this](const std::string& id) { return !unconsented.contains(id); };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.contactPermitted = [this](const std::string& id) { return !unpermitted.contains(id); };
        ports.fingerprint = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = fingerprints.find(id);
            return found == fingerprints.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        // The first question for a contact creates its revision at zero, so raising it later
        // always differs from what an earlier link saw.
        ports.conversationRevision = [this](const std::string& id) { return revisions[id]; };
        // Without file entries nothing is being revoked. Only the revocation test creates them.
        ports.revokingFileAccess = [this](const std::string& id) { return files && files->revokingFileAccess(id); };
        ports.fastPath = [this](const std::string& id) { return path("fast", lanes, id); };
        ports.directPath = [this](const std::string& id) { return path("direct", directs, id); };
        // The announced profile has a different id from the contact's: for a contact X it is
        // alias-X. Routes are looked up under that alias, so the mesh needs both the announcement
        // and a route for alias-X.
        ports.publicProfile = [this](const std::string& id) -> std::optional<PeerProfile> {
            if (!announced.contains(id)) return std::nullopt;
            PeerProfile current;
            current.id = "alias-" + id;
            return current;
        };
        ports.hasRoute = [this](const std::string& routerId) { return routes.contains(routerId); };
        ports.discoveryAlias = [this] { return alias; };
        // The session is an opaque pointer, so all that can be compared is whether it is still the
        // same object.
        ports.bluetoothSession = [this](const std::string& id) -> std::shared_ptr<const void> {
            const auto found = bluetooth.find(id);
            return found == bluetooth.end() ? nullptr : found->second;
        };
        // The frame comes back unchanged. The hook runs before that, which lets a test change the
        // state between the link's first check and the write to the router.
        ports.seal = [this](std::string id, Bytes frame, std::shared_ptr<const MeshIdentity>) -> QCoro::Task<Bytes> {
            sealedFor.push_back(id);
            if (whileSealing) whileSealing();
            co_return frame;
        };
        sendRoutes.mesh = [this](std::string recipient, Bytes, std::shared_ptr<const MeshIdentity>,
                                 MeshSendOptions options) -> QCoro::Task<void> {
            // The router holds each frame in its transit queue until the test
            // takes it out, as a receipt or expiry would.
            const MeshFrameKey frame{alias->id(), "frame-" + std::to_string(meshWrites.size())};
            // The sender learns the frame's key only through this callback and needs it to ask
            // later whether the router still holds the frame. The names follow the number of
            // earlier writes: the first is frame-0, the second frame-1.
            if (options.queued) options.queued(frame);
            meshHeld.insert(frame);
            meshWrites.push_back({std::move(recipient), std::move(options)});
            co_return;
        };
        // The entries get a plain pointer to the fixture's member, which must therefore outlive
        // them.
        ports.sendRoutes = &sendRoutes;
        ports.meshQueue = std::make_shared<const HeldFrames>(meshHeld);
        entries = std::make_unique<TransportGroupEntries>(std::move(ports));
    }

    // A path exists only while the table names the contact. Its live check holds the table by
    // reference and reads it again each time, so clearing lanes ends a path that was handed out
    // earlier.
    std::optional<GroupMediaPath> path(const std::string& kind, const std::set<std::string>& table,
                                       const std::string& id) {
        if (!table.contains(id)) return std::nullopt;
        GroupMediaPath found;
        found.live = [&table, id] { return table.contains(id); };
        found.send = [this, kind, id](Bytes, bool receipted, TransmissionPriority priority,
                                      std::function<bool()> current) -> QCoro::Task<void> {
            // The check is called here, at the moment of the write, and not when the path was
            // made. A missing check is recorded as false instead of being called.
            writes.push_back({kind, id, receipted, priority, current && current()});
            co_return;
        };
        return found;
    }

    // Bob reachable over the mesh: announced, routed, under one alias.
    void meshReach(const PeerProfile& peer) {
        // One without the other gives no mesh link: the profile supplies the alias and the route
        // is kept under that alias.
        announced.insert(peer.id);
        routes.insert("alias-" + peer.id);
    }

    const PeerProfile& bob() const { return contacts[0]; }

    // Parcels are sealed by Alice for Bob whatever link they later travel over. The kind decides
    // whether a receipt is wanted, and the post tells one probe from another.
    Bytes parcel(const std::string& kind, const std::string& post = "post-1") const {
        const GroupMediaSealFields fields{"g1", 1, post, kind, std::nullopt, std::nullopt, 0};
        const GroupMediaParcel sealed = GroupMediaParcel::seal(GroupEngineBed::aliceProfile(), bob(),
                                                               GroupEngineBed::alice(), fields, Bytes{1, 2, 3});
        return Bytes(sealed.bytes().begin(), sealed.bytes().end());
    }

    // The links are worked out anew on each call, and the one returned is bound to the state of
    // that moment. Taking it before or after a change therefore gives different results.
    std::optional<GroupMediaLink> linkOf(const std::string& id) {
        for (GroupMediaLink& link : entries->groupMediaLinks()) {
            if (link.peer.id == id) return link;
        }
        return std::nullopt;
    }

    // Tests that need a group seed the bed before calling this, so that the engine finds the
    // record when it starts.
    void startEngine(GroupEngineBed& bed) {
        engine = bed.build();
        run(engine->start());
    }

    // The starting values describe a working transport: open, allowed to communicate, groups
    // loaded and contacts unrestricted. A test needs to set only what it breaks.
    bool closed = false;
    bool communicate = true;
    bool ready = true;
    bool quarantined = false;
    bool restricted = false;
    std::shared_ptr<PrivateGroupEngine> engine;
    int published = 0;
    int gatheringRetirements = 0;
    std::vector<PeerProfile> contacts;
    std::set<std::string> authorized, withoutMedia, unconsented, blocked, unpermitted;
    std::map<std::string, std::string> fingerprints;
    std::map<std::string, std::uint64_t> revisions;
    std::set<std::string> lanes, directs, announced, routes;
    std::shared_ptr<const MeshIdentity> alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::map<std::string, std::shared_ptr<const void>> bluetooth;
    std::function<void()> whileSealing;
    std::vector<std::string> sealedFor;
    std::vector<PathWrite> writes;
    std::vector<MeshWrite> meshWrites;
    std::set<MeshFrameKey> meshHeld;
    std::unique_ptr<transport::TransportFileEntries> files;
    test::FakeSendRoutes sendRoutes;
    // Declared last and so destroyed first, while the members that its ports point to still exist.
    std::unique_ptr<TransportGroupEntries> entries;
};

// --- the group entries ---------------------------------------------------------------

TEST_F(GroupEntriesTest, GroupsAreUnavailableUntilLoadedAndWhileTheUserMayNotCommunicate) {
    GroupEngineBed bed;
    startEngine(bed);
    struct Case {
        const char* name;
        bool communicate;
        bool ready;
    };
    // Each case turns off one of the two conditions and leaves the other on, so either alone must
    // be enough to refuse.
    for (const Case& c : {Case{"groups not loaded", true, false}, Case{"may not communicate", false, true}}) {
        SCOPED_TRACE(c.name);
        communicate = c.communicate;
        ready = c.ready;
        expectError<StateError>([&] { entries->requireGroups(); }, "Groups unavailable");
        expectTaskError<StateError>(entries->createGroup("Hikers", {}), "Groups unavailable");
        GroupPostRequest request;
        request.groupId = "g1";
        request.text = "hello";
        expectTaskError<StateError>(entries->postGroup(request), "Groups unavailable");
        expectTaskError<StateError>(entries->readGroup("g1", [] { return true; }), "Groups unavailable");
        expectTaskError<StateError>(entries->decideGroup("g1", true), "Groups unavailable");
        expectTaskError<StateError>(entries->leaveGroup("g1"), "Groups unavailable");
    }
    // The refused leave must not retire any gathering work, because the user is still a member.
    EXPECT_EQ(gatheringRetirements, 0);
}

TEST_F(GroupEntriesTest, RestrictedContactsKeepMeetingPointsAndLocationsOutOfPosts) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    startEngine(bed);
    const SharedLocation here(473'769'000, 85'417'000);
    // What each post ends with: the restriction's refusal, the engine's own
    // request check, or a post id.
    const std::string refused = transport::kMeetingPointRestricted;
    const std::string posted;
    struct Case {
        const char* name;
        bool restricted;
        bool meetingPoint;
        bool location;
        bool sos;
        std::string failure;
    };
    // A meeting point is refused under restriction even when it is an SOS, while an SOS that only
    // carries a location goes through. In the open case with a bare location the error text is the
    // engine's, which shows that the entry let the request pass.
    const Case cases[] = {
        {"restricted: a location", true, false, true, false, refused},
        {"restricted: a meeting point", true, true, true, false, refused},
        {"restricted: a meeting point even as an SOS", true, true, true, true, refused},
        {"restricted: an SOS with its location", true, false, true, true, posted},
        {"restricted: plain text", true, false, false, false, posted},
        {"open: a location reaches the engine's own check", false, false, true, false,
         "Location requires an explicit meeting point or SOS"},
        {"open: a meeting point", false, true, true, false, posted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restricted = c.restricted;
        GroupPostRequest request;
        request.groupId = "g1";
        request.text = "here";
        request.meetingPoint = c.meetingPoint;
        if (c.location) request.location = here;
        request.sos = c.sos;
        std::string failure;
        try {
            EXPECT_FALSE(run(entries->postGroup(request)).empty()) << "the engine's post id";
        } catch (const std::exception& error) {
            // The text of the error tells who refused. A post that goes through throws nothing, so
            // the string keeps its initial empty value and equals the expected one.
            failure = error.what();
        }
        EXPECT_EQ(failure, c.failure);
    }
}

TEST_F(GroupEntriesTest, LeavingRetiresTheGatheringWorkItMadeObsolete) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    startEngine(bed);
    run(entries->leaveGroup("g1"));
    // One successful leave retires the work once; the refused leaves in the earlier test leave the
    // count at zero.
    EXPECT_EQ(gatheringRetirements, 1);
}

TEST_F(GroupEntriesTest, RecoveryRunsOnceForConcurrentCallersAndNotWhenNothingIsUnreadable) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    // The engine is built but not started, so the group found at the end can only have been loaded
    // by the recovery.
    engine = bed.build();

    run(awaitResult(entries->recoverGroups()));
    EXPECT_EQ(published, 0) << "ready with every record readable: nothing to do";

    // Not being ready is what makes a recovery necessary now. The load failure has to reach the
    // caller, and nothing may be published from a load that failed.
    ready = false;
    bed.store->loadFailure = "store offline";
    expectTaskError<StateError>(awaitResult(entries->recoverGroups()), "store offline");
    EXPECT_EQ(published, 0);
    EXPECT_FALSE(ready);

    bed.store->loadFailure.reset();
    // The failed attempt must not be kept as the shared result, otherwise these callers would get
    // the old error back instead of a new load.
    const SharedResult<void> first = entries->recoverGroups();
    const SharedResult<void> second = entries->recoverGroups();
    // Both calls are made before either is awaited. If each had run its own recovery, the
    // published count below would be 2.
    EXPECT_TRUE(first.sameAs(second)) << "one recovery for both callers";
    run(awaitResult(first));
    run(awaitResult(second));
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(ready);
    ASSERT_EQ(engine->groups().size(), 1U);
    EXPECT_EQ(engine->groups()[0]->id(), "g1");
}

TEST_F(GroupEntriesTest, RestrictedContactsPermitOnlyGroupsOfAuthorizedContactsWithoutAnOpenGathering) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    startEngine(bed);
    // The bed's Bob is a member of the group and has another identity than the fixture's contact
    // of that name, so he is added as a contact of his own.
    contacts.push_back(GroupEngineBed::bobProfile());
    const std::string bobId = GroupEngineBed::bobProfile().id;

    EXPECT_TRUE(entries->groupPermitted("g1")) << "open contacts permit every group";
    // An unknown group is not permitted even while contacts are unrestricted.
    EXPECT_FALSE(entries->groupPermitted("unknown"));
    restricted = true;
    EXPECT_FALSE(entries->groupPermitted("g1")) << "Bob is not authorized";
    authorized.insert(bobId);
    EXPECT_TRUE(entries->groupPermitted("g1"));

    const std::string gatheringId(24, 'g');
    // The gathering is written into the manifest and the group object is passed directly, since
    // the engine holds no group with this id.
    const PrivateGroup gathering = GroupEngineBed::group(gatheringId, [&](ValueMap& manifest) {
        manifest.append("event", GroupGathering::create(GroupEngineBed::aliceProfile().id, true,
                                                        GatheringEpoch::create(gatheringId, 1))
                                     .toWire());
    });
    ASSERT_TRUE(gathering.gathering() && gathering.gathering()->open());
    // Bob is authorized by now, so the open gathering alone causes the refusal: people outside the
    // contacts could join it.
    EXPECT_FALSE(entries->groupPermitted(gathering)) << "an open gathering, every member authorized";
    restricted = false;
    EXPECT_TRUE(entries->groupPermitted(gathering));
}

// --- group media links ---------------------------------------------------------------

TEST_F(GroupEntriesTest, EachContactGetsOneLinkOverItsBestPath) {
    const PeerProfile& carol = contacts[1];
    const PeerProfile& dave = contacts[2];
    const PeerProfile& frank = contacts[4];
    // Bob has all three paths, Carol a direct session and the mesh, Dave the mesh only and Erin
    // none. Frank has a fast lane but cannot take group media. The three links follow the order of
    // the contacts, not the speed of their paths.
    lanes = {bob().id, frank.id};
    directs = {bob().id, carol.id};
    meshReach(bob());
    meshReach(carol);
    meshReach(dave);
    withoutMedia.insert(frank.id);

    const std::vector<GroupMediaLink> links = entries->groupMediaLinks();
    ASSERT_EQ(links.size(), 3U) << "Erin has no path, Frank no group media";
    EXPECT_EQ(links[0].peer.id, bob().id);
    EXPECT_EQ(links[1].peer.id, carol.id);
    EXPECT_EQ(links[2].peer.id, dave.id);
    // Fast lanes and direct sessions count as high bandwidth, the mesh does not.
    EXPECT_TRUE(links[0].highBandwidth);
    EXPECT_TRUE(links[1].highBandwidth);
    EXPECT_FALSE(links[2].highBandwidth);
    for (const GroupMediaLink& link : links) EXPECT_TRUE(link.current());

    // A link does not name its path, so a send is needed to see which one was chosen.
    run(links[0].send(parcel("block"), TransmissionPriority::media));
    run(links[1].send(parcel("block"), TransmissionPriority::media));
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[0].path, "fast") << "the fast lane, not Bob's direct session";
    EXPECT_EQ(writes[1].path, "direct");
}

TEST_F(GroupEntriesTest, QueryParcelsGoWithoutAReceiptOnEveryPath) {
    struct Case {
        const char* kind;
        TransmissionPriority priority;
        bool receipted;
    };
    // The receipt follows from the parcel's kind and not from its priority: a query and an ack
    // both travel as control, yet only the ack asks for a receipt.
    const Case cases[] = {
        {"query", TransmissionPriority::control, false},
        {"block", TransmissionPriority::media, true},
        {"ack", TransmissionPriority::control, true},
    };
    for (const char* route : {"fast", "direct", "mesh"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.kind);
            // The tables are emptied in every round but the mesh stays reachable throughout, so
            // the fast and direct rounds also show that those paths are preferred to it.
            lanes.clear();
            directs.clear();
            writes.clear();
            meshWrites.clear();
            if (std::string(route) == "fast") lanes.insert(bob().id);
            if (std::string(route) == "direct") directs.insert(bob().id);
            meshReach(bob());
            Bytes bytes;
            if (std::string(c.kind) == "ack") {
                // An ack names the parcel it answers, so a block is sealed and parsed first to
                // obtain an id.
                const GroupMediaParcel request = GroupMediaParcel::parse(parcel("block"));
                GroupMediaSealFields fields{"g1", 1, "post-1", "ack", request.id(), std::nullopt, 0};
                const GroupMediaParcel ack = GroupMediaParcel::seal(GroupEngineBed::aliceProfile(), bob(),
                                                                    GroupEngineBed::alice(), fields, Bytes{1});
                bytes.assign(ack.bytes().begin(), ack.bytes().end());
            } else {
                bytes = parcel(c.kind);
            }
            const std::optional<GroupMediaLink> link = linkOf(bob().id);
            ASSERT_TRUE(link);
            run(link->send(bytes, c.priority));
            if (std::string(route) == "mesh") {
                ASSERT_EQ(meshWrites.size(), 1U);
                // The router knows the contact by its alias. The contact's own id must not be used
                // as the recipient, since the routes are kept under the alias.
                EXPECT_EQ(meshWrites[0].recipient, "alias-" + bob().id);
                EXPECT_EQ(meshWrites[0].options.waitForReceipt, c.receipted);
                // Only media goes as bulk; queries and acks share the control priority and do not.
                EXPECT_EQ(meshWrites[0].options.bulk, c.priority == TransmissionPriority::media);
                EXPECT_EQ(meshWrites[0].options.priority, c.priority);
                ASSERT_TRUE(meshWrites[0].options.recipientProfile);
                EXPECT_EQ(meshWrites[0].options.recipientProfile->id, "alias-" + bob().id);
            } else {
                ASSERT_EQ(writes.size(), 1U);
                EXPECT_EQ(writes[0].path, route);
                EXPECT_EQ(writes[0].receipted, c.receipted);
                EXPECT_EQ(writes[0].priority, c.priority);
                EXPECT_TRUE(writes[0].currentAtWrite) << "the link's check goes with the write";
            }
        }
    }
    // The frame depends on the payload alone: framing the same bytes twice gives equal results.
    EXPECT_EQ(transport::TransportGroupEntries::groupMediaFrame(Bytes{7}),
              transport::TransportGroupEntries::groupMediaFrame(Bytes{7}));
}

TEST_F(GroupEntriesTest, AStaleLinkRefusesItsSend) {
    struct Case {
        const char* name;
        std::function<void()> breaks;
    };
    // Each case changes one fact after the link was taken. The revision and the fingerprint are
    // compared with what the link saw at the start, so a mere change is enough to end it, with no
    // block or withdrawal needed.
    const Case cases[] = {
        {"transport closed", [&] { closed = true; }},
        {"groups not ready", [&] { ready = false; }},
        {"may not communicate", [&] { communicate = false; }},
        {"group media capability withdrawn", [&] { withoutMedia.insert(bob().id); }},
        {"conversation revision moved", [&] { ++revisions[bob().id]; }},
        {"consent withdrawn", [&] { unconsented.insert(bob().id); }},
        {"blocked", [&] { blocked.insert(bob().id); }},
        {"no longer permitted", [&] { unpermitted.insert(bob().id); }},
        {"identity replaced", [&] { fingerprints[bob().id] = "another"; }},
        {"lane gone", [&] { lanes.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a case may have broken is put back. The revision is the exception: it need
        // not return to its old number, because the next link takes whatever value it finds.
        closed = false;
        ready = communicate = true;
        withoutMedia.clear();
        unconsented.clear();
        blocked.clear();
        unpermitted.clear();
        fingerprints[bob().id] = *announcedFingerprint(bob());
        lanes = {bob().id};
        writes.clear();
        const std::optional<GroupMediaLink> link = linkOf(bob().id);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link->current());
        c.breaks();
        EXPECT_FALSE(link->current());
        // The send checks for itself, so a caller who kept a link for a while is refused even
        // without asking whether it is current.
        expectTaskError<GroupAdmissionCancelled>(link->send(parcel("block"), TransmissionPriority::media),
                                                 "GroupAdmissionCancelled");
        EXPECT_TRUE(writes.empty());
    }
}

TEST_F(GroupEntriesTest, AMeshLinkIsBoundToItsAliasSessionAndRouteAndRechecksAfterSealing) {
    meshReach(bob());
    bluetooth[bob().id] = std::make_shared<int>(1);
    struct Case {
        const char* name;
        std::function<void()> breaks;
    };
    // The last three cases leave the contact and its permissions untouched. A mesh link ends with
    // the alias, session or route it was made for, even when a new link could be made at once.
    const Case cases[] = {
        {"alias rotated", [&] { alias = std::make_shared<const MeshIdentity>(MeshIdentity::create()); }},
        {"Bluetooth session replaced", [&] { bluetooth[bob().id] = std::make_shared<int>(2); }},
        {"Bluetooth session gone", [&] { bluetooth.erase(bob().id); }},
        {"route lost", [&] { routes.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies are kept because a case may replace or erase the originals, and the next case
        // needs a link that starts out current.
        const auto keepAlias = alias;
        const auto keepSession = bluetooth[bob().id];
        const std::optional<GroupMediaLink> link = linkOf(bob().id);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link->current());
        c.breaks();
        EXPECT_FALSE(link->current());
        alias = keepAlias;
        // Indexing creates the entry again if the case erased it, so one line restores both a
        // replaced and a removed session.
        bluetooth[bob().id] = keepSession;
        routes.insert("alias-" + bob().id);
    }

    const std::optional<GroupMediaLink> link = linkOf(bob().id);
    ASSERT_TRUE(link);
    // The link is current when the send begins, and Bob is blocked only during the sealing. A
    // single check at the start would let the frame through.
    whileSealing = [&] { blocked.insert(bob().id); };
    expectTaskError<GroupAdmissionCancelled>(link->send(parcel("block"), TransmissionPriority::media),
                                             "GroupAdmissionCancelled");
    // The sealing did take place, so the refusal came from the second check and not from the
    // first.
    EXPECT_EQ(sealedFor, std::vector<std::string>{bob().id});
    EXPECT_TRUE(meshWrites.empty()) << "nothing reaches the router after the check turned false";

    routes.clear();
    EXPECT_FALSE(linkOf(bob().id)) << "no route, no mesh link";
}

TEST_F(GroupEntriesTest, AProbeGoesToTheRouterAgainOnlyOnceTheRouterNoLongerHoldsItsFrame) {
    meshReach(bob());
    const Bytes probe = parcel("query");
    const Bytes block = parcel("block");
    // A new link is taken for every send. What is known about held frames must therefore live in
    // the entries; kept in a link it would be lost between flushes.
    const auto sendOver = [&](const Bytes& bytes, TransmissionPriority priority) {
        const std::optional<GroupMediaLink> link = linkOf(bob().id);
        ASSERT_TRUE(link);
        run(link->send(bytes, priority));
    };
    // The first send hands over frame-0. The second and third find it still held and complete
    // normally without writing, so the sender sees no failure.
    for (int flush = 0; flush < 3; ++flush) sendOver(probe, TransmissionPriority::control);
    ASSERT_EQ(meshWrites.size(), 1U) << "three flushes, one frame while the router still floods it";
    EXPECT_FALSE(meshWrites[0].options.waitForReceipt);
    EXPECT_EQ(meshHeld.size(), 1U);
    // The other post makes this a different parcel, so the frame held for the first probe does not
    // stop it. It becomes frame-1.
    sendOver(parcel("query", "post-2"), TransmissionPriority::control);
    EXPECT_EQ(meshWrites.size(), 2U) << "another probe goes in a frame of its own";

    // Parcels that wait for their receipt are handed every time.
    sendOver(block, TransmissionPriority::media);
    sendOver(block, TransmissionPriority::media);
    // Two queries and two blocks make four writes. The two blocks are identical, and both are
    // handed over although the router still holds the first one's frame.
    EXPECT_EQ(meshWrites.size(), 4U);

    // Once the router let the frame go (its receipt came, or it expired),
    // the next flush hands the probe again.
    meshHeld.erase(MeshFrameKey{alias->id(), "frame-0"});
    // With frame-0 gone the probe is written again as frame-4. The router now holds that one, so
    // the send after it adds nothing.
    sendOver(probe, TransmissionPriority::control);
    ASSERT_EQ(meshWrites.size(), 5U);
    sendOver(probe, TransmissionPriority::control);
    EXPECT_EQ(meshWrites.size(), 5U);

    // A new alias speaks under another identity: its own frame.
    alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    // Frame-4 is still held, but under the previous alias. The held frame is matched together with
    // its alias, so the probe goes out once more.
    sendOver(probe, TransmissionPriority::control);
    EXPECT_EQ(meshWrites.size(), 6U);
}

// --- the attached transfer -------------------------------------------------------------

TEST_F(GroupEntriesTest, OneTransferAttachesAtATimeAndDisposalClosesIt) {
    auto first = std::make_shared<RecordingTransfer>();
    auto second = std::make_shared<RecordingTransfer>();
    // Attaching returns the function that detaches this very transfer. The empty second argument
    // means that no revoke hook is given.
    const std::function<void()> detachFirst = entries->attachGroupMedia(first, {});
    expectError<StateError>([&] { entries->attachGroupMedia(second, {}); },
                            "Group media already attached or transport closed");
    detachFirst();
    EXPECT_FALSE(entries->groupMediaAttached());
    entries->attachGroupMedia(second, {});
    // The first owner may call its detach again at any later time. If that removed whatever is
    // attached, it would cut off its successor.
    detachFirst();
    EXPECT_TRUE(entries->groupMediaAttached()) << "an old detach leaves the new transfer";

    run(entries->flushGroupMedia());
    EXPECT_EQ(second->flushes, 1);
    run(entries->closeGroupMedia());
    EXPECT_EQ(second->closes, 1);
    // Detaching does not close: the first transfer was only let go, and closing reached just the
    // one attached at the time.
    EXPECT_EQ(first->closes, 0);
    EXPECT_FALSE(entries->groupMediaAttached());

    // Nothing is attached any more, so the closed transport alone causes this refusal, with the
    // same text as the earlier one.
    closed = true;
    expectError<StateError>([&] { entries->attachGroupMedia(first, {}); },
                            "Group media already attached or transport closed");
}

TEST_F(GroupEntriesTest, AReceivedParcelGoesToTheTransferWithTheLinkItCameOver) {
    // The stranger gets an announcement and a route like Bob but is not in the contact list, so
    // reachability by itself must not admit a parcel.
    const PeerProfile stranger = contact("Stranger");
    meshReach(bob());
    meshReach(stranger);
    lanes = {bob().id};
    const Value payload(parcel("block"));
    transport::PrivateDelivery overLane;
    // The delivery names the link as the path's kind and the contact's id. A delivery without a
    // name stands for the mesh.
    overLane.groupMediaLink = "fast:" + bob().id;

    EXPECT_FALSE(run(entries->receiveGroupMedia(bob(), payload, overLane))) << "no transfer attached";
    auto transfer = std::make_shared<RecordingTransfer>();
    entries->attachGroupMedia(transfer, {});

    struct Case {
        const char* name;
        PeerProfile sender;
        Value payload;
        transport::PrivateDelivery delivery;
        bool admitted;
        bool highBandwidth;
    };
    transport::PrivateDelivery otherLane;
    otherLane.groupMediaLink = "fast:" + contacts[1].id;
    // Bob's fast lane is up in all the cases, yet his parcel from the mesh gets a link without
    // high bandwidth: the transfer is given the link the parcel came over and not the best one. A
    // lane named after Carol is refused for Bob, because the lane has to belong to the sender.
    const Case cases[] = {
        {"over Bob's lane", bob(), payload, overLane, true, true},
        {"over the mesh from a group contact", bob(), payload, {}, true, false},
        {"over the mesh from someone who is no group contact", stranger, payload, {}, false, false},
        {"a lane that is not the sender's", bob(), payload, otherLane, false, false},
        {"a payload that is not bytes", bob(), Value("text"), overLane, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the links are cleared between cases. The parcels keep growing, which is why the
        // last one is compared below.
        transfer->links.clear();
        EXPECT_EQ(run(entries->receiveGroupMedia(c.sender, c.payload, c.delivery)), c.admitted);
        ASSERT_EQ(transfer->links.size(), c.admitted ? 1U : 0U);
        if (!c.admitted) continue;
        EXPECT_EQ(transfer->links[0].peer.id, bob().id);
        EXPECT_EQ(transfer->links[0].highBandwidth, c.highBandwidth);
        EXPECT_EQ(transfer->parcels.back(), *payload.bytes());
    }
    lanes.clear();
    // Bob is still reachable over the mesh, but a parcel that names a vanished lane is not treated
    // as if it had come that way.
    EXPECT_FALSE(run(entries->receiveGroupMedia(bob(), payload, overLane))) << "a lane gone carries nothing";
}

TEST_F(GroupEntriesTest, AFailingRevokeHookLeavesTheRevocationCountWhereItWas) {
    files = std::make_unique<transport::TransportFileEntries>(transport::TransportFileEntries::Hooks{});
    // The revocation starts in the file entries, passes through the group entries and ends in the
    // hook given on attaching. The file entries keep the count that the links consult.
    files->bindGroupMediaRevoke([this](std::string id) { return entries->revokeGroupMedia(std::move(id)); });
    lanes = {bob().id};
    // Left open until completed further down, this result holds the hook in the middle of its
    // work, so the state during a revocation can be examined.
    SharedResult<void> release;
    std::vector<std::string> revoked;
    entries->attachGroupMedia(std::make_shared<RecordingTransfer>(), [&](std::string id) -> QCoro::Task<void> {
        revoked.push_back(id);
        co_await awaitResult(release);
        throw StateError("transfer refused the revocation");
    });
    const std::optional<GroupMediaLink> link = linkOf(bob().id);
    ASSERT_TRUE(link);

    // The task is started without being awaited, and settling lets it run as far as the hook's
    // wait.
    auto revocation = SharedResult<void>::fromTask(files->revokeFileAccess(bob().id));
    settle();
    EXPECT_EQ(revoked, std::vector<std::string>{bob().id});
    EXPECT_TRUE(files->revokingFileAccess(bob().id));
    // Bob's lane is still there and nothing else has changed, so only the running revocation makes
    // the link unusable.
    EXPECT_FALSE(link->current()) << "no group media while the revocation runs";

    release.complete();
    expectTaskError<StateError>(awaitResult(revocation), "transfer refused the revocation");
    // The count must go down on the failing way out as well. Left raised, it would keep every link
    // to this contact from being current again.
    EXPECT_FALSE(files->revokingFileAccess(bob().id));
    EXPECT_TRUE(link->current()) << "the count is back where it was";
}

// --- on the transport service ----------------------------------------------------------

class GroupEntriesServiceTest : public TransportServiceFixture {};

TEST_F(GroupEntriesServiceTest, TheMaintenanceFlushesTheTransferAndTheShutdownClosesIt) {
    build();
    initialize();
    auto transfer = std::make_shared<RecordingTransfer>();
    service->groupEntries().attachGroupMedia(transfer, {});
    // One round of maintenance flushes the attached transfer once, which is what gives unsent
    // parcels another chance.
    runAdvancing(awaitResult(service->maintainConnections()));
    EXPECT_EQ(transfer->flushes, 1);

    const PeerProfile stranger = contact("Stranger");
    ValueMap frame{{Value("type"), Value("groupMedia")}, {Value("payload"), Value(Bytes{1})}};
    // The dispatch turns the sender away before it looks at what the frame holds: the stranger is
    // no approved peer, so the error names the peer and not the payload.
    expectTaskError<StateError>(
        service->applicationDispatch().receiveApplicationData(stranger.id, frame, transport::PrivateDelivery{}),
        "Unapproved application peer");

    runAdvancing(awaitResult(service->shutdown()));
    EXPECT_EQ(transfer->closes, 1);
    EXPECT_FALSE(service->groupEntries().groupMediaAttached());
    // Shutdown detached the transfer, so this is refused because the transport is closed. A late
    // attach would otherwise leave a transfer that nobody closes.
    expectError<StateError>([&] { service->groupEntries().attachGroupMedia(transfer, {}); },
                            "Group media already attached or transport closed");
}

}  // namespace
}  // namespace ulvox::test
