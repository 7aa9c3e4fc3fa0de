// The group screens on two whole devices of the transport bed, contacts
// over loopback LAN: A creates a fixed group with B in the creation form;
// B's conversation list shows the invitation card, B joins from it, and
// then both lists show the group as joined, with A's counting both members.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDateTime>
#include <QQuickItem>

#include "test_support/screens/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/groups/create_group_controller.h"
#include "ulvoxen_app/screens/groups/group_invitation_slot.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/testing/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

QCoro::Task<void> decideOn(transport::TransportService* service, std::string groupId, bool join) {
    auto deciding = service->groupEntries().decideGroup(std::move(groupId), join);
    co_await deciding;
}

// The groups list's ports as the graph binds them, on one bed device.
GroupsScreenPorts listPorts(transport::TransportService& service, std::vector<std::string>& errors) {
    transport::TransportService* bound = &service;
    GroupsScreenPorts ports;
    ports.read = [bound] {
        GroupListInputs inputs;
        inputs.nowMs = QDateTime::currentMSecsSinceEpoch();
        inputs.groups = bound->groupState().groups();
        inputs.localId = bound->groupEntries().localGroupMemberId();
        inputs.permitted = [bound](const PrivateGroup& group) { return bound->groupEntries().groupPermitted(group); };
        return inputs;
    };
    ports.available = [bound] { return bound->groupState().groupsReady(); };
    ports.quarantined = [bound] { return bound->groupState().groupsQuarantined(); };
    ports.decide = [bound](std::string groupId, bool join) { return decideOn(bound, std::move(groupId), join); };
    ports.showError = [&errors] { errors.push_back("error"); };
    return ports;
}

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
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    void TearDown() override {
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    transport::TransportService& a() { return bed.device("A").transport(); }
    transport::TransportService& b() { return bed.device("B").transport(); }
    std::string bId() { return bed.device("B").identity().id(); }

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
    ASSERT_TRUE(bed.advanceUntil([&] { return !opened.empty(); }, 60s)) << "the group was never created";
    const std::string groupId = opened.front();
    EXPECT_TRUE(errors.empty());

    // B's conversation list shows the invitation as a card.
    QQuickItem* cards = load(moduleUrl("Groups", "GroupInvitationCards.qml"), {420, 900});
    auto* slot = qvariant_cast<GroupInvitationSlot*>(cards->property("slot"));
    ASSERT_NE(slot, nullptr);
    slot->attach(listPorts(b(), errors), test::englishTexts());
    GroupsPageController* bList = slot->listController();
    QObject::connect(&b().groupState(), &transport::TransportGroups::groupsChanged, bList,
                     &GroupsPageController::refresh);
    const QString card = QString::fromStdString("group-join-" + groupId);
    ASSERT_TRUE(bed.advanceUntil([&] { return shows(card); }, 120s)) << "B never showed the invitation";
    EXPECT_TRUE(rowOf(*bList, groupId)->invitation);
    EXPECT_EQ(rowOf(*bList, groupId)->name, QStringLiteral("Family"));
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());

    // B joins; both lists then hold the group as joined.
    tap(card);
    GroupsPageController aList(listPorts(a(), errors), test::englishTexts());
    QObject::connect(&a().groupState(), &transport::TransportGroups::groupsChanged, &aList,
                     &GroupsPageController::refresh);
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            const GroupRow* atA = rowOf(aList, groupId);
            const GroupRow* atB = rowOf(*bList, groupId);
            return atA && atB && !atA->invitation && !atB->invitation &&
                   atA->detail == test::englishTexts().groupMembersCount(2);
        },
        120s))
        << "the group never showed as joined on both";
    settleScreen();
    EXPECT_FALSE(shows(card));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace ulvox
