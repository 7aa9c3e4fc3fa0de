// Arrival check-ins between whole devices of the bed, each with its real
// message service and transport, the sender bound as the application binds
// it: A's check-in goes to contact B and to a group A shares with B and C;
// it reaches B privately and every member through the group once; B's
// delivered receipt turns B's delivery delivered on A; fifteen minutes more
// arrive at every target as revision 1, once each, and A's confirmation as
// revision 2.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_binding.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class ArrivalCheckInBedTest : public MessagingBedTest {
protected:
    void TearDown() override {
        // The sender closes before the devices it reaches through.
        if (sender) bed.run(sender->onClose());
        sender.reset();
        MessagingBedTest::TearDown();
    }

    void installSender(const std::string& name) {
        AppServices& services = bed.device(name).services();
        arrival::ArrivalSenderBindingInputs inputs;
        inputs.transport = services.read<transport::TransportService>();
        inputs.messages = messaging[name].messages;
        inputs.database = services.read<DatabaseService>();
        inputs.store = std::make_shared<FeatureStore>(*inputs.database);
        inputs.userName = [name] { return name; };
        inputs.canCommunicate = [] { return true; };
        inputs.warn = [name](const std::string& text) { ADD_FAILURE() << name << " warned: " << text; };
        sender = arrival::makeArrivalSender(std::move(inputs));
        sender->onInit();
        bed.run(awaitShared(sender->ready()));
    }

    GroupRecord groupOn(const std::string& name, const std::string& groupId) {
        for (const auto& group : transport(name).groupEngine().groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }
    // A makes a group with B and C, who accept.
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

    // The group posts on `name` carrying that revision of the check-in.
    std::size_t groupCopies(const std::string& name, const std::string& groupId, std::int64_t revision) {
        const GroupRecord group = groupOn(name, groupId);
        if (!group) return 0;
        std::size_t count = 0;
        for (const auto& entry : group->messages) {
            if (!entry) continue;
            const auto arrival = ArrivalCheckIn::tryParse(entry->get("arrival"));
            if (arrival && arrival->id() == checkInId() && arrival->revision() == revision) ++count;
        }
        return count;
    }
    // The private messages `name` stored from A carrying that revision of
    // the check-in, each read back by its unique id.
    std::vector<ArrivalCheckIn> privateCopies(const std::string& name, std::int64_t revision) {
        const std::vector<std::string> ids = bed.run(bed.device(name).database().run([](SqlDatabase& database) {
            std::vector<std::string> found;
            auto rows = database.prepare("SELECT uniqueId FROM messages ORDER BY id");
            while (rows.step()) found.push_back(rows.text(0));
            rows.reset();
            return found;
        }));
        std::vector<ArrivalCheckIn> copies;
        for (const std::string& uniqueId : ids) {
            const auto message = stored(name, uniqueId);
            if (message && message->arrival && message->arrival->id() == checkInId() &&
                message->arrival->revision() == revision) {
                EXPECT_EQ(message->fromDeviceId, id("A"));
                copies.push_back(*message->arrival);
            }
        }
        return copies;
    }

    std::string checkInId() const {
        const auto plan = sender->currentPlan().value();
        return plan ? plan->watch().update().id() : std::string();
    }
    // A's deliveries of that revision, by target key.
    std::vector<ArrivalDelivery> deliveriesOf(std::int64_t revision) const {
        std::vector<ArrivalDelivery> found;
        for (const auto& delivery : sender->deliveries().value()) {
            if (delivery.update().revision() == revision) found.push_back(delivery);
        }
        return found;
    }
    std::optional<ArrivalDelivery> deliveryTo(const std::string& key, std::int64_t revision) const {
        for (const auto& delivery : sender->deliveries().value()) {
            if (delivery.update().revision() == revision && delivery.target().key() == key) return delivery;
        }
        return std::nullopt;
    }

    // Every target holds that revision once: B privately, B and C through
    // the group. A, the author, holds its own post once.
    void expectRevisionEverywhere(const std::string& groupId, std::int64_t revision, ArrivalState state) {
        EXPECT_EQ(deliveriesOf(revision).size(), 2u) << "one delivery per target of revision " << revision;
        ASSERT_TRUE(advanceUntil([&] { return !privateCopies("B", revision).empty(); }, 120s))
            << "B never stored revision " << revision;
        for (const std::string name : {"B", "C"}) {
            ASSERT_TRUE(advanceUntil([&] { return groupCopies(name, groupId, revision) > 0; }, 120s))
                << name << " never held revision " << revision << " through the group";
        }
        // Anything more would have come by now.
        bed.advance(2min, 5s);
        const auto copies = privateCopies("B", revision);
        ASSERT_EQ(copies.size(), 1u) << "B's private copies of revision " << revision;
        EXPECT_EQ(copies[0].state(), state);
        for (const std::string name : {"A", "B", "C"}) {
            EXPECT_EQ(groupCopies(name, groupId, revision), 1u) << name << ", revision " << revision;
        }
        EXPECT_TRUE(privateCopies("C", revision).empty()) << "C is no private target";
    }

    std::shared_ptr<arrival::ArrivalSenderService> sender;
};

std::string fallbackText(const ArrivalCheckIn& update) {
    return "Arrival check-in, revision " + std::to_string(update.revision());
}

TEST_F(ArrivalCheckInBedTest, ACheckInReachesAContactAndAGroupAndEveryRevisionFollowsOnce) {
    addDevices({"A", "B", "C"});
    startAll();
    // The watchers queue what they store, as the arrival feature has them do.
    for (const std::string name : {"B", "C"}) ArrivalIngress::attach(bed.device(name).database());
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B") && directlyJoined("A", "C"); }));
    const std::string groupId = formGroup();
    ASSERT_FALSE(HasFailure());
    installSender("A");

    const GroupRecord group = groupOn("A", groupId);
    const PrivateTarget toB(id("B"), "B");
    const PrivateTarget toGroup(groupId, group->name(), group->epoch());
    const auto offered = sender->availableTargets();
    const auto offers = [&](const PrivateTarget& target) {
        for (const auto& candidate : offered) {
            if (candidate.key() == target.key()) return true;
        }
        return false;
    };
    EXPECT_TRUE(offers(toB));
    EXPECT_TRUE(offers(toGroup));

    bed.run(sender->create(30min, "Over the ridge", {toB, toGroup}, fallbackText));
    ASSERT_FALSE(checkInId().empty());
    expectRevisionEverywhere(groupId, 0, ArrivalState::active);
    EXPECT_EQ(privateCopies("B", 0).at(0).note(), "Over the ridge");

    // B's receipt comes back: A's message is delivered, and the sender
    // follows it from the message's update.
    ASSERT_TRUE(advanceUntil([&] {
        const auto delivery = deliveryTo(toB.key(), 0);
        return delivery && delivery->state() == ArrivalDeliveryState::delivered;
    })) << "B's delivery never turned delivered";
    EXPECT_EQ(statusOf("A", *deliveryTo(toB.key(), 0)->messageId()), MessageStatus::delivered);

    bed.run(sender->extend(15min, fallbackText));
    EXPECT_GT(sender->currentPlan().value()->watch().update().remainingSeconds(), 30 * 60);
    expectRevisionEverywhere(groupId, 1, ArrivalState::active);
    const auto extended = privateCopies("B", 1).at(0);
    EXPECT_GT(extended.remainingSeconds(), 30 * 60) << "fifteen minutes were added to what was left";
    EXPECT_LE(extended.remainingSeconds(), 45 * 60);

    bed.run(sender->finish(ArrivalState::confirmed, fallbackText));
    expectRevisionEverywhere(groupId, 2, ArrivalState::confirmed);
    EXPECT_EQ(privateCopies("B", 2).at(0).remainingSeconds(), 0);
    EXPECT_EQ(deliveriesOf(0).size() + deliveriesOf(1).size() + deliveriesOf(2).size(),
              sender->deliveries().value().size());
    EXPECT_FALSE(sender->workFailed().value());
}

}  // namespace
}  // namespace ulvox::test
