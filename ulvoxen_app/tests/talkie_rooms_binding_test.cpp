// The talkie rooms' bindings on the whole service graph: what the private
// and the group room ask of the login, the terms, the transport, the blocked
// list, the mutes, the hidden content and the group before they may send,
// claim or play, which clips and authors they leave out, and which changes
// they report as inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/talkie/talkie_room_port.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"

namespace ulvox::test {
namespace {

// The screens' rows register the players; these rooms never play.
class NoPlayers final : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> createAudioPlayer() override { return nullptr; }
};

class TalkieRoomsBindingTest : public ServiceGraphFixture {
protected:
    // The preferences are loaded before the graph is built, and the services are read from it
    // afterwards. The local profile has to be known before the first install(), which writes its
    // id into the group.
    void SetUp() override {
        runAdvancing(preferences->reload());
        build();
        // Registered only when the graph has no factory yet, and before the room entries are read
        // from it.
        if (!graph->contains<AudioPlayerFactory>()) graph->registerService<AudioPlayerFactory>(std::make_shared<NoPlayers>());
        transport = graph->read<transport::TransportService>();
        entries = graph->read<TalkieRoomEntries>();
        login = graph->read<LoginController>();
        policy = graph->read<CommunityPolicyService>();
        blacklist = graph->read<BlacklistService>();
        local = transport->groupEngine().inputs().localProfile();
        ASSERT_TRUE(transport->groupState().groupsReady());
        install([](PrivateGroup&) {});
    }
    // The room parts are dropped first, while the graph they came from still exists. The graph's
    // asynchronous reset is then run to its end before the pointer is released, and the base
    // fixture is torn down last.
    void TearDown() override {
        parts = {};
        runAdvancing(awaitResult(graph->reset()));
        graph.reset();
        ServiceGraphFixture::TearDown();
    }

    // Installs "g1" of this device and Bob, both joined, changed by `edit`.
    void install(const std::function<void(PrivateGroup&)>& edit) {
        const PeerProfile other = GroupEngineBed::bobProfile();
        // The owner, the members and the roster are replaced together so that they describe the
        // same two people. The roster holds one commitment per member, computed for this same
        // group id.
        PrivateGroup group = GroupEngineBed::group("g1", [this, &other](ValueMap& manifest) {
            manifest.set("owner", local.id);
            manifest.set("members", Value(ValueList{Value(local.toJson()), Value(other.toJson())}));
            manifest.set("roster", Value(ValueList{Value(PrivateGroup::memberCommitment("g1", local)),
                                                   Value(PrivateGroup::memberCommitment("g1", other))}));
        });
        group.joined = {local.id, other.id};
        // Runs after the defaults are set, so an edit can overwrite joined, declined or accepted.
        // The group is built anew on each call, so an empty edit restores the permitted state
        // whatever the previous edit did.
        edit(group);
        auto installed = std::make_shared<PrivateGroup>(std::move(group));
        // The state is changed inside the engine's own change() and not directly. The task
        // captures the group through a shared pointer, so it does not depend on install()'s local
        // variables.
        std::function<QCoro::Task<void>()> change = [this, installed]() -> QCoro::Task<void> {
            transport->groupEngine().state().installGroup(installed);
            co_return;
        };
        runAdvancing(transport->groupEngine().change(std::move(change)));
    }
    // The returned reference points into `parts`, which the next groupRoom() or privateRoom() call
    // overwrites. Do not use a room after opening another one. The lambda reads `wanted` when it
    // is called, so a test can flip it while the room is open.
    TalkieRoomPort& groupRoom() {
        parts = entries->groupRoom("g1", "Voice message", [this] { return wanted; });
        return *parts.room;
    }
    TalkieRoomPort& privateRoom(const std::string& contact) {
        parts = entries->privateRoom(contact, "Bob", [this] { return wanted; });
        return *parts.room;
    }

    std::shared_ptr<transport::TransportService> transport;
    std::shared_ptr<TalkieRoomEntries> entries;
    std::shared_ptr<LoginController> login;
    std::shared_ptr<CommunityPolicyService> policy;
    std::shared_ptr<BlacklistService> blacklist;
    PeerProfile local;
    const std::string bob = GroupEngineBed::bobProfile().id;
    bool wanted = true;
    TalkieControllerParts parts;
};

// Each row takes one condition away from a permitted group room and puts
// it back: the room refuses while it holds and is permitted again after.
TEST_F(TalkieRoomsBindingTest, TheGroupRoomIsPermittedOnlyWhileEveryConditionHolds) {
    TalkieRoomPort& room = groupRoom();
    ASSERT_TRUE(room.permitted()) << "a joined member of a group with another joined member";
    // Kept so that the login row can put back the exact id it replaced.
    const QString profile = login->userId.value();
    struct Row {
        const char* name;
        std::function<void()> take;
        std::function<void()> give;
    };
    // Each `give` must undo its `take` completely, because the next row starts from what this one
    // leaves. The last two rows split the membership rule: joined = {bob} lacks this device, while
    // joined = {local.id} lacks anyone to talk to.
    const Row rows[] = {
        {"the room is no longer wanted", [this] { wanted = false; }, [this] { wanted = true; }},
        {"another profile signed in", [this, profile] { login->userId = profile + QStringLiteral("-other"); },
         [this, profile] { login->userId = profile; }},
        {"the terms withdrawn", [this] { policy->termsAccepted = false; }, [this] { policy->termsAccepted = true; }},
        {"the only other member blocked", [this] { blacklist->blockedIds = std::vector<std::string>{bob}; },
         [this] { blacklist->blockedIds = std::vector<std::string>{}; }},
        {"declined", [this] { install([](PrivateGroup& group) { group.declined = true; }); },
         [this] { install([](PrivateGroup&) {}); }},
        {"not accepted", [this] { install([](PrivateGroup& group) { group.accepted = false; }); },
         [this] { install([](PrivateGroup&) {}); }},
        {"left (not joined)",
         [this] { install([this](PrivateGroup& group) { group.joined = {bob}; }); },
         [this] { install([](PrivateGroup&) {}); }},
        {"nobody else joined",
         [this] { install([this](PrivateGroup& group) { group.joined = {local.id}; }); },
         [this] { install([](PrivateGroup&) {}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One room object serves all rows, so the answer has to follow the current state; a value
        // remembered from when the room was opened would fail here.
        row.take();
        EXPECT_FALSE(room.permitted());
        row.give();
        EXPECT_TRUE(room.permitted());
    }
}

TEST_F(TalkieRoomsBindingTest, TheGroupRoomHearsOnlyJoinedRosterMembersNeitherBlockedNorMuted) {
    TalkieRoomPort& room = groupRoom();
    // Both members have joined, so {local, bob} without this device leaves {bob}.
    EXPECT_EQ(room.allowedAuthors(), (std::set<std::string>{bob})) << "never this device itself";
    EXPECT_EQ(room.authorName(bob), GroupEngineBed::bobProfile().name);
    EXPECT_EQ(room.authorName("stranger"), std::nullopt);
    EXPECT_TRUE(room.playbackAllowed()) << "the group's authors decide, not the room";

    policy->mutedAuthors = std::vector<std::string>{bob};
    EXPECT_EQ(room.allowedAuthors(), std::set<std::string>{});
    // The mute is lifted before Bob is blocked, so the next empty set can only come from the
    // block.
    policy->mutedAuthors = std::vector<std::string>{};
    blacklist->blockedIds = std::vector<std::string>{bob};
    EXPECT_EQ(room.allowedAuthors(), std::set<std::string>{});
    blacklist->blockedIds = std::vector<std::string>{};
    // Joined but off the roster: not an author.
    install([this](PrivateGroup& group) { group.joined = {local.id, bob, "ghost"}; });
    EXPECT_EQ(room.allowedAuthors(), (std::set<std::string>{bob}));

    // Hidden clips are left out under the group's own message ids.
    policy->hiddenContent = std::vector<std::string>{"clip-1"};
    // The policy lists the bare id "clip-1", while the group room answers with the id that this
    // scope derives from it. The scope has to be built from the same profile and group as the
    // room, or the ids would not match.
    const GroupTalkieScope scope(local.id, "g1");
    EXPECT_EQ(room.excludedClips(), (std::set<std::string>{scope.messageId("clip-1")}));
}

TEST_F(TalkieRoomsBindingTest, ABadGroupIdIsRefusedBeforeAnythingIsMade) {
    // An empty id, one with a colon and one of 300 characters stand for three ways an id can be
    // unfit. The call itself throws, so no room is handed out.
    for (const std::string& id : {std::string(), std::string("g:1"), std::string(300, 'g')}) {
        SCOPED_TRACE(id);
        expectError<ArgumentError>([&] { (void)entries->groupRoom(id, "Voice message", [] { return true; }); },
                                   "groupId");
    }
}

TEST_F(TalkieRoomsBindingTest, ThePrivateRoomRefusesWithoutConsentAndLeavesOutMutedAuthorsAndHiddenClips) {
    TalkieRoomPort& room = privateRoom(bob);
    // Bob is no contact of this profile: no consent to a conversation.
    EXPECT_FALSE(room.permitted());
    EXPECT_TRUE(room.playbackAllowed());
    // A private room has one author to hear, so muting that contact switches playback off
    // altogether. In the group room playbackAllowed() stays true and a mute only shortens the
    // author set.
    policy->mutedAuthors = std::vector<std::string>{bob};
    EXPECT_FALSE(room.playbackAllowed()) << "a muted contact never plays";
    policy->mutedAuthors = std::vector<std::string>{"someone-else"};
    EXPECT_TRUE(room.playbackAllowed());
    policy->hiddenContent = std::vector<std::string>{"clip-1", "clip-2"};
    // Unlike in the group room, the hidden ids come back unchanged.
    EXPECT_EQ(room.excludedClips(), (std::set<std::string>{"clip-1", "clip-2"}));
}

// With contacts restricted a private room opens only for a contact whose
// identity was verified in person; without the restriction a contact with
// consent is enough. Each row binds a contact of its own, opens its room
// with contacts open, then restricts them.
TEST_F(TalkieRoomsBindingTest, UnderRestrictedContactsOnlyAVerifiedContactsPrivateRoomOpens) {
    const auto access = graph->read<ContactAccessService>();
    ASSERT_NE(access, nullptr);
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified ? "verified" : "not verified");
        // The pass before this one ends with the restriction on, so it is lifted here; otherwise
        // the check with open contacts would start out restricted.
        access->restricted = false;
        MeshContact contact;
        bindContact(*this, *transport, contact.peer.profile(), contact.aliasProfile(), contact.peer.secret, verified);
        const std::string id = contact.peer.profile().id;
        // An unverified contact converses within its consent's time.
        transport->contactState().consentDeadlines[id] = transport->discoveryIdentity().now() + std::chrono::hours(1);
        // Confirms that the binding produced the intended kind of contact, so that the last
        // expectation of the pass really tests the restriction.
        EXPECT_EQ(transport->contactBook().hasVerifiedIdentity(id), verified);
        TalkieRoomPort& room = privateRoom(id);
        EXPECT_TRUE(room.permitted()) << "open contacts with consent";
        access->restricted = true;
        // The same open room is asked again. The verified contact stays permitted and the
        // unverified one is refused, although its consent still has an hour to run.
        EXPECT_EQ(room.permitted(), verified);
    }
    access->restricted = false;
}

// The inputs both rooms watch: a change of each is reported, and nothing
// after the watch stopped.
TEST_F(TalkieRoomsBindingTest, BothRoomsReportEveryWatchedInputUntilTheWatchStops) {
    const QString profile = login->userId.value();
    struct Input {
        const char* name;
        std::function<void()> change;
    };
    // Each entry has to alter the present value, or there would be nothing to report. The terms
    // are therefore toggled and the login gets a suffix. The blocked id is "x-" plus Bob's id, so
    // the list changes without Bob himself being blocked.
    const Input inputs[] = {
        {"mutes", [this] { policy->mutedAuthors = std::vector<std::string>{bob}; }},
        {"hidden content", [this] { policy->hiddenContent = std::vector<std::string>{"clip-9"}; }},
        {"terms", [this] { policy->termsAccepted = !policy->termsAccepted.value(); }},
        {"blocked ids", [this] { blacklist->blockedIds = std::vector<std::string>{"x-" + bob}; }},
        {"login", [this, profile] { login->userId = login->userId.value() + QStringLiteral("x"); }},
    };
    for (const bool group : {false, true}) {
        TalkieRoomPort& room = group ? groupRoom() : privateRoom(bob);
        int changes = 0;
        auto stop = room.watchInputs([&changes] { ++changes; });
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(group ? "group: " : "private: ") + input.name);
            const int before = changes;
            input.change();
            // Compared with "greater than" because one change may be reported more than once.
            EXPECT_GT(changes, before);
        }
        // Only the group room is checked against a change of the groups; here Bob drops out of the
        // joined members.
        if (group) {
            const int before = changes;
            install([this](PrivateGroup& changed) { changed.joined = {local.id}; });
            EXPECT_GT(changes, before) << "a change of the groups";
        }
        stop();
        // The count is taken after stop(), and two inputs that were reported earlier are then
        // changed again. Any notice from them would raise it.
        const int stopped = changes;
        policy->mutedAuthors = std::vector<std::string>{};
        login->userId = profile;
        EXPECT_EQ(changes, stopped) << "nothing after the watch stopped";
        // The remaining inputs and the group go back to their starting values, so that the second
        // pass makes real changes again when it applies the same list.
        policy->termsAccepted = true;
        policy->hiddenContent = std::vector<std::string>{};
        blacklist->blockedIds = std::vector<std::string>{};
        install([](PrivateGroup&) {});
    }
}

}  // namespace
}  // namespace ulvox::test
