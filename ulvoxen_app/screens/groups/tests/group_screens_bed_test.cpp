// The group screens on two whole devices of the transport bed, contacts
// over loopback LAN: A creates a fixed group with B in the creation form;
// B's conversation list shows the invitation card, B joins from it, and
// then both lists show the group as joined, with A's counting both members.
// And what a conversation follows ends a reaction's "Sending" once the
// reaction went out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDateTime>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/screens/groups/create_group_controller.h"
#include "ulvoxen_app/screens/groups/group_chat_media.h"
#include "ulvoxen_app/screens/groups/group_invitation_slot.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The id is a by-value parameter, so the coroutine's frame owns it across the suspension. The
// service is held by plain pointer and must outlive the task. A failure of decideGroup comes out
// of the await and reaches whoever awaits this task.
QCoro::Task<void> decideOn(transport::TransportService* service, std::string groupId, bool join) {
    auto deciding = service->groupEntries().decideGroup(std::move(groupId), join);
    co_await deciding;
}

// The groups list's ports as the graph binds them, on one bed device.
GroupsScreenPorts listPorts(transport::TransportService& service, std::vector<std::string>& errors) {
    // The port callbacks copy this pointer, so they stay usable after listPorts returns. Both the
    // service and the errors vector must outlive the ports, since neither is owned by them.
    transport::TransportService* bound = &service;
    GroupsScreenPorts ports;
    ports.read = [bound] {
        GroupListInputs inputs;
        // Taken anew on each read, so a refresh sees the present time. The shows and zone inputs
        // keep their defaults here.
        inputs.nowMs = QDateTime::currentMSecsSinceEpoch();
        inputs.groups = bound->groupState().groups();
        inputs.localId = bound->groupEntries().localGroupMemberId();
        // The predicate leaves this call inside the returned inputs, so it captures the service
        // pointer and nothing local to the read.
        inputs.permitted = [bound](const PrivateGroup& group) { return bound->groupEntries().groupPermitted(group); };
        return inputs;
    };
    ports.available = [bound] { return bound->groupState().groupsReady(); };
    ports.quarantined = [bound] { return bound->groupState().groupsQuarantined(); };
    ports.decide = [bound](std::string groupId, bool join) { return decideOn(bound, std::move(groupId), join); };
    ports.showError = [&errors] { errors.push_back("error"); };
    return ports;
}

// The form reports a finished creation through openChat alone, so the opened vector serves two
// ends: it tells the test that the group exists, and its first entry is the new group's id.
CreateGroupPorts formPorts(transport::TransportService& service, std::vector<std::string>& opened) {
    transport::TransportService* bound = &service;
    CreateGroupPorts ports;
    ports.contacts = [bound] { return bound->groupEntries().groupContacts(); };
    ports.restricted = [] { return false; };
    ports.createGroup = [bound](std::string name, std::vector<PeerProfile> members) {
        return bound->groupEntries().createGroup(std::move(name), std::move(members));
    };
    ports.openChat = [&opened](std::string groupId) { opened.push_back(groupId); };
    return ports;
}

class GroupScreensBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        giveConnectionRegistries(bed);
        bed.addDevices({"A", "B"});
        // Loopback LAN only: the group's parcels take the members' sessions.
        bed.setInRange("A", "B", false);
        // Devices start last, so neither one runs before the range of the pair is set.
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    // The test body's locals, such as the form and A's list, are already destroyed when this runs,
    // while the devices still work until shutdownAll. Anything connected to a device's signals
    // therefore needs a receiver that drops the connection when it dies.
    void TearDown() override {
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    transport::TransportService& a() { return bed.device("A").transport(); }
    transport::TransportService& b() { return bed.device("B").transport(); }
    std::string bId() { return bed.device("B").identity().id(); }

    // Returns null while the list has no such group. The pointer goes into the model's own rows,
    // so it must not be kept across a refresh; the waiting predicates look it up again on each
    // pass.
    static const GroupRow* rowOf(const GroupsPageController& list, const std::string& id) {
        for (const GroupRow& row : list.listModel().rows()) {
            if (row.id == id) return &row;
        }
        return nullptr;
    }

    TransportTestbed bed;
    std::vector<std::string> errors;
    std::vector<std::string> opened;
};

TEST_F(GroupScreensBedTest, ACreatesAGroupWithBAndBJoinsItFromItsInvitationCard) {
    // A needs one way to reach B, either a live secure session or the sealed queue, because A is
    // the one that sends the invitation. Both group stores must be ready as well.
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return a().groupState().groupsReady() && b().groupState().groupsReady() &&
                   (a().isSecureReady(bId()) || a().canQueueSealed(bId()));
        },
        120s))
        << "A never reached B";

    // A's form offers B and creates the group.
    CreateGroupController form(false, formPorts(a(), opened), test::englishTexts());
    form.setName(QStringLiteral("Family"));
    form.toggle(QString::fromStdString(bId()));
    ASSERT_TRUE(form.submitEnabled());
    form.create();
    // create() hands back no result, so the wait watches the openChat port. The assertion also
    // guards front(), which is undefined on an empty vector.
    ASSERT_TRUE(bed.advanceUntil([&] { return !opened.empty(); }, 60s)) << "the group was never created";
    const std::string groupId = opened.front();
    EXPECT_TRUE(errors.empty());

    // B's conversation list shows the invitation as a card.
    QQuickItem* cards = load(moduleUrl("Groups", "GroupInvitationCards.qml"), {420, 900});
    // The cast yields null when the property is missing or holds another type, which the next
    // assertion turns into a clear failure.
    auto* slot = qvariant_cast<GroupInvitationSlot*>(cards->property("slot"));
    ASSERT_NE(slot, nullptr);
    slot->attach(listPorts(b(), errors), test::englishTexts());
    GroupsPageController* bList = slot->listController();
    // Each change of B's groups makes the list read its ports again. With the list as receiver,
    // the connection ends when the list is destroyed.
    QObject::connect(&b().groupState(), &transport::TransportGroups::groupsChanged, bList,
                     &GroupsPageController::refresh);
    const QString card = QString::fromStdString("group-join-" + groupId);
    ASSERT_TRUE(bed.advanceUntil([&] { return shows(card); }, 120s)) << "B never showed the invitation";
    EXPECT_TRUE(rowOf(*bList, groupId)->invitation);
    EXPECT_EQ(rowOf(*bList, groupId)->name, QStringLiteral("Family"));
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());

    // B joins; both lists then hold the group as joined.
    tap(card);
    // A's list is built and connected before the wait below, so a change that arrives during the
    // wait refreshes it.
    GroupsPageController aList(listPorts(a(), errors), test::englishTexts());
    QObject::connect(&a().groupState(), &transport::TransportGroups::groupsChanged, &aList,
                     &GroupsPageController::refresh);
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            // Either row may still be absent, hence the null checks. The member count of 2 is what
            // makes the wait last until B's joining has reached A.
            const GroupRow* atA = rowOf(aList, groupId);
            const GroupRow* atB = rowOf(*bList, groupId);
            return atA && atB && !atA->invitation && !atB->invitation &&
                   atA->detail == test::englishTexts().groupMembersCount(2);
        },
        120s))
        << "the group never showed as joined on both";
    // Lets the view catch up with the model before the card is checked to be gone.
    settleScreen();
    EXPECT_FALSE(shows(card));
    EXPECT_TRUE(errors.empty());
}

TEST_F(GroupScreensBedTest, AConversationSeesItsReactionLeaveTheQueue) {
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return a().groupState().groupsReady() && b().groupState().groupsReady() &&
                   (a().isSecureReady(bId()) || a().canQueueSealed(bId()));
        },
        120s))
        << "A never reached B";
    std::vector<PeerProfile> members;
    for (const PeerProfile& contact : a().groupEntries().groupContacts()) {
        if (contact.id == bId()) members.push_back(contact);
    }
    ASSERT_EQ(members.size(), 1U);
    // SharedResult makes the task's state something a predicate can poll, so the bed can be
    // advanced while the task runs.
    auto created = SharedResult<std::shared_ptr<const PrivateGroup>>::fromTask(
        a().groupEntries().createGroup("Family", members));
    ASSERT_TRUE(bed.advanceUntil([&] { return created.isFinished(); }, 60s));
    const std::string groupId = created.value()->id();
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            for (const GroupRecord& group : b().groupState().groups()) {
                if (group->id() == groupId) return true;
            }
            return false;
        },
        120s))
        << "B never got the invitation";
    auto joined = SharedResult<void>::fromTask(b().groupEntries().decideGroup(groupId, true));
    ASSERT_TRUE(bed.advanceUntil([&] { return joined.isFinished(); }, 60s));
    ASSERT_FALSE(joined.isFailed());

    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "Water at the lower spring";
    // A posts only once its own record lists B as joined. Comparing the count with 1 also rejects
    // a record that lists B twice.
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            for (const GroupRecord& group : a().groupState().groups()) {
                if (group->id() == groupId) return std::count(group->joined.begin(), group->joined.end(), bId()) == 1;
            }
            return false;
        },
        120s))
        << "A never saw B join";
    auto posted = SharedResult<std::string>::fromTask(a().groupEntries().postGroup(request));
    ASSERT_TRUE(bed.advanceUntil([&] { return posted.isFinished(); }, 60s));
    ASSERT_FALSE(posted.isFailed());
    std::string postId;
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            for (const GroupRecord& group : b().groupState().groups()) {
                if (group->id() != groupId) continue;
                for (const GroupEntryMap& message : group->messages) {
                    // B's copy of the post is recognised by its text, and its id is taken from
                    // there. text() gives null when the id is not a text, so it is tested before
                    // it is dereferenced.
                    if (message->get("text") == Value(request.text) && message->get("id").text() != nullptr)
                        postId = *message->get("id").text();
                }
            }
            // Having the message is not enough: the wait goes on until B's engine also accepts a
            // reaction to it.
            return !postId.empty() && b().groupEngine().reactions().canReactTo(groupId, postId);
        },
        120s))
        << "B never got the post";

    // B's conversation reads the reaction's state again on every change it
    // follows, as its controller does.
    GroupReactions& reactions = b().groupEngine().reactions();
    QObject receiver;
    std::vector<bool> seen;
    // Each change adds one reading, so seen becomes the history of what a conversation would have
    // shown.
    followGroupChanges(b().groupState(), &receiver,
                       [&] { seen.push_back(reactions.reactionPending(groupId, postId)); });
    // The epoch comes from B's own record just before reacting and goes to react along with the
    // ids.
    std::int64_t epoch = 0;
    for (const GroupRecord& group : b().groupState().groups()) {
        if (group->id() == groupId) epoch = group->epoch();
    }
    auto reacted = SharedResult<void>::fromTask(
        reactions.react(groupId, postId, PrivateReactionChoice::heart, [] { return true; }, epoch));
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            const auto held = a().groupEngine().reactions().reactionsFor(groupId, postId);
            const auto heart = held.find(bId());
            // B's task being finished does not show that the heart arrived, so A's store is asked
            // too.
            return reacted.isFinished() && heart != held.end() && heart->second == PrivateReactionChoice::heart;
        },
        120s))
        << "A never held B's heart";
    ASSERT_FALSE(reacted.isFailed());
    // Waited for separately, because A holding the heart does not yet mean that B has cleared its
    // pending state.
    ASSERT_TRUE(bed.advanceUntil([&] { return !reactions.reactionPending(groupId, postId); }, 30s));
    ASSERT_FALSE(seen.empty());
    // Without at least one true reading, the check of the last one could pass although the pending
    // state was never observed.
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), true) != seen.end()) << "the reaction was seen pending";
    // The wait above asked the engine directly; this asks what the last notification led to. A
    // history of true, false passes. A history of true, true fails even though the engine is done,
    // because a conversation would go on showing "Sending".
    EXPECT_FALSE(seen.back()) << "the last change B's conversation heard still read the reaction as being sent";
}

}  // namespace
}  // namespace ulvox
