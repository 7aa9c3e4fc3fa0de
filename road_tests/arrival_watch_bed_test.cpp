// Arrival check-ins between whole devices of the bed with the arrival
// feature installed as the application installs it: A's check-in reaches
// B privately and through a group B shares with A and C; once the deadline
// and the 900 seconds after it pass, B's alarm raises one reminder for each
// copy; a newer trip that A confirms in time raises none; and after B blocks
// A its entries are suppressed and stay so.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class ArrivalWatchBedTest : public MessagingBedTest {
protected:
    // The arrival feature on the device, its alarm on the bed's timers,
    // counting the reminders it raises.
    void installArrival(const std::string& name) {
        AppServices& services = bed.device(name).services();
        arrival::PlatformArrivalAlarm::Inputs inputs;
        inputs.platform = arrival::AlarmPlatform::desktop;
        inputs.now = [&transport = transport(name)] { return transport.now(); };
        inputs.show = [this, name](std::optional<Value>) -> QCoro::Task<void> {
            ++reminders[name];
            co_return;
        };
        inputs.timers = &bed.timers();
        bed.run(installArrivalFeature(services, std::make_shared<arrival::PlatformArrivalAlarm>(std::move(inputs))));
    }
    std::shared_ptr<arrival::ArrivalSenderService> sender(const std::string& name) {
        return bed.device(name).services().read<arrival::ArrivalSenderService>();
    }
    std::shared_ptr<arrival::ArrivalInboxService> inbox(const std::string& name) {
        return bed.device(name).services().read<arrival::ArrivalInboxService>();
    }

    GroupRecord groupOn(const std::string& name, const std::string& groupId) {
        for (const auto& group : transport(name).groupEngine().groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }
    std::string formGroup() {
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : transport("A").groupEngine().inputs().groupContacts()) {
            if (contact.id == id("B") || contact.id == id("C")) members.push_back(contact);
        }
        EXPECT_EQ(members.size(), 2u);
        const std::string groupId = bed.run(transport("A").groupEngine().create("Hikers", members))->id();
        for (const std::string name : {"B", "C"}) {
            EXPECT_TRUE(advanceUntil([&] { return groupOn(name, groupId) != nullptr; }, 120s)) << name;
            bed.run(transport(name).groupEngine().decide(groupId, true));
        }
        EXPECT_TRUE(advanceUntil(
            [&] {
                const GroupRecord group = groupOn("A", groupId);
                return group && group->joined.size() == 3;
            },
            120s));
        return groupId;
    }
    // B's shown entries of that check-in, by whether they came through a group.
    std::vector<arrival::ReceivedArrival> shownOnB(const std::string& checkInId) {
        std::vector<arrival::ReceivedArrival> shown;
        for (const auto& arrival : inbox("B")->arrivals().value()) {
            if (arrival.watch.update().id() == checkInId) shown.push_back(arrival);
        }
        return shown;
    }
    std::string currentCheckIn() { return sender("A")->currentPlan().value()->watch().update().id(); }

    std::map<std::string, int> reminders;
};

std::string fallbackText(const ArrivalCheckIn& update) {
    return "Arrival check-in, revision " + std::to_string(update.revision());
}

TEST_F(ArrivalWatchBedTest, AnOverdueCheckInAlertsItsWatcherOnceAndABlockedTravellerIsSuppressedForGood) {
    addDevices({"A", "B", "C"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B") && directlyJoined("A", "C"); }));
    const std::string groupId = formGroup();
    ASSERT_FALSE(HasFailure());
    for (const std::string name : {"A", "B", "C"}) installArrival(name);
    const GroupRecord group = groupOn("A", groupId);
    const std::vector<PrivateTarget> targets{PrivateTarget(id("B"), "B"),
                                             PrivateTarget(groupId, group->name(), group->epoch())};

    bed.run(sender("A")->create(10min, "", targets, fallbackText));
    const std::string first = currentCheckIn();
    ASSERT_TRUE(advanceUntil([&] { return shownOnB(first).size() == 2; }, 120s))
        << "B keeps the private copy and the group's";
    EXPECT_EQ(inbox("C")->arrivals().value().size(), 1u) << "C has the group's copy";
    // The deadline and the 900 seconds after it pass: one reminder per copy.
    bed.advance(10min + 14min, 1min);
    EXPECT_EQ(reminders["B"], 0) << "not before the alert";
    ASSERT_TRUE(advanceUntil([&] { return reminders["B"] == 2; }, 3min));
    bed.advance(10min, 1min);
    EXPECT_EQ(reminders["B"], 2) << "each alert goes off once";
    EXPECT_EQ(reminders["C"], 1);
    EXPECT_EQ(reminders["A"], 0) << "the traveller's own device keeps no watcher's alarm";

    // A confirms its next trip in time: B's alarms are cancelled.
    bed.run(sender("A")->finish(ArrivalState::confirmed, fallbackText));
    bed.run(sender("A")->create(20min, "", targets, fallbackText));
    const std::string second = currentCheckIn();
    ASSERT_NE(second, first);
    ASSERT_TRUE(advanceUntil([&] { return shownOnB(second).size() == 2; }, 120s));
    bed.run(sender("A")->finish(ArrivalState::confirmed, fallbackText));
    ASSERT_TRUE(advanceUntil(
        [&] {
            const auto shown = shownOnB(second);
            return shown.size() == 2 && shown[0].watch.update().state() == ArrivalState::confirmed &&
                   shown[1].watch.update().state() == ArrivalState::confirmed;
        },
        120s));
    bed.advance(40min, 1min);
    EXPECT_EQ(reminders["B"], 2) << "a confirmed trip raises no reminder";

    // B blocks A: the next refresh suppresses every entry of A's, for good.
    bed.run(awaitShared(bed.device("B").services().read<BlacklistService>()->add(id("A"))));
    ASSERT_TRUE(advanceUntil([&] { return inbox("B")->arrivals().value().empty(); }, 6min));
    for (const auto& arrival : inbox("B")->entries()) {
        EXPECT_TRUE(arrival.suppressed) << (arrival.origin.groupId ? "group" : "private") << " copy by "
                                        << arrival.origin.author << " (A is " << id("A") << ")";
    }
    bed.run(awaitShared(bed.device("B").services().read<BlacklistService>()->remove(id("A"))));
    bed.advance(6min, 1min);
    EXPECT_TRUE(inbox("B")->arrivals().value().empty()) << "suppression is never lifted";
}

}  // namespace
}  // namespace ulvox::test
