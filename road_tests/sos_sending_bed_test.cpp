// SOS sending between whole devices of the bed, each with its real message
// service and transport, the sender installed as the application installs
// it: A's SOS with a location reaches contact B once, A's location update
// and end follow it, the settled batch goes a day later; a group of three
// holds the SOS post and its end once each; a device nearby sees the public
// copy and its end; and an SOS sent with B away reaches B once when B comes
// back hours later.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "road_tests/bed_safety_side.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class SosSendingBedTest : public MessagingBedTest {
protected:
    // The public area takes part on each device, as the composition attaches
    // it: the SOS sender publishes and reads its public copy there.
    SosSendingBedTest() {
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachPublicArea(service);
        };
    }
    std::shared_ptr<sos::SosSenderService> installSos(const std::string& name) {
        return installBedSos(bed, messaging[name], name);
    }
    sos::SosDispatchRequest sosTo(const std::string& name) {
        sos::SosDispatchRequest request;
        request.targets = {PrivateTarget(id(name), name)};
        request.location = SharedLocation(485'840'000, 22'945'000);
        request.text = "SOS\nFell on the trail";
        return request;
    }
    bool storedOn(const std::string& name, const std::string& uniqueId) { return stored(name, uniqueId).has_value(); }

    GroupRecord groupOn(const std::string& name, const std::string& groupId) {
        for (const auto& group : transport(name).groupEngine().groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }
    // The posts of the group on the device whose "id" or update token is `id`.
    std::size_t postsOn(const std::string& name, const std::string& groupId, const std::string& id) {
        const GroupRecord group = groupOn(name, groupId);
        if (!group) return 0;
        std::size_t count = 0;
        for (const auto& entry : group->messages) {
            const auto* entryId = entry->get("id").text();
            if (entryId != nullptr && entryId->ends_with(id)) ++count;
        }
        return count;
    }
    // A makes a group with B and C, who accept.
    std::string formGroup() {
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : transport("A").groupEngine().inputs().groupContacts()) {
            if (contact.id == id("B") || contact.id == id("C")) members.push_back(contact);
        }
        EXPECT_EQ(members.size(), 2u);
        const std::string groupId = bed.run(transport("A").groupEngine().create("Friends", members))->id();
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
};

TEST_F(SosSendingBedTest, AnSosReachesAContactOnceWithItsUpdateAndItsEnd) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    const auto sender = installSos("A");
    const SosBatch batch = bed.run(sender->dispatch(sosTo("B")));
    const std::string jobId = batch.jobs.at(0).id;
    ASSERT_TRUE(advanceUntil([&] { return storedOn("B", jobId); })) << "B never stored the SOS";
    const Message atB = *stored("B", jobId);
    EXPECT_TRUE(atB.sos);
    EXPECT_EQ(atB.location, batch.location);
    EXPECT_EQ(atB.fromDeviceId, id("A"));

    sos::SosPointRequest point;
    point.pointId = newToken();
    point.batchId = batch.id;
    point.canAdmit = [] { return true; };
    point.created = transport("A").now();
    point.location = SharedLocation(485'850'000, 22'955'000);
    point.contactIds = {id("B")};
    point.text = "Moved to the hut";
    const SosBatchPoint pending = bed.run(sender->appendPoint(point));
    const std::string pointUid = pending.tokens.at(0).second;
    ASSERT_TRUE(advanceUntil([&] { return storedOn("B", pointUid); })) << "B never stored the update";
    EXPECT_EQ(stored("B", pointUid)->sosUpdate->status, AuthorUpdateStatus::info);

    bed.run(sender->closeBatch(batch.id, AuthorUpdateStatus::resolved, "Safe now"));
    const std::string endToken = *sos::find(sender->batches().at(0).closure->tokens, jobId);
    ASSERT_TRUE(advanceUntil([&] { return storedOn("B", endToken); })) << "B never stored the end";
    EXPECT_EQ(stored("B", endToken)->sosUpdate->reference, jobId);
    EXPECT_EQ(stored("B", endToken)->sosUpdate->status, AuthorUpdateStatus::resolved);

    // B leaves, so that only A's own timers run through the day.
    bed.shutdown(bed.device("B"));
    // The settled batch stays its day and goes once the day is over: the
    // pass that prunes it runs on the sender's own timer, so its end is
    // awaited rather than read at the first moment past the day.
    bed.advance(23h + 59min, 1h);
    EXPECT_FALSE(sender->batches().empty()) << "pruned before its day was over";
    EXPECT_TRUE(advanceUntil([&] { return sender->batches().empty(); }, 5min));
    EXPECT_TRUE(sender->pending().empty());
}

TEST_F(SosSendingBedTest, AGroupOfThreeGetsTheSosPostOnceAndItsEnd) {
    addDevices({"A", "B", "C"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B") && directlyJoined("A", "C"); }));
    const std::string groupId = formGroup();
    ASSERT_FALSE(HasFailure());
    const auto sender = installSos("A");
    ASSERT_FALSE(sender->availableTargets().empty());
    sos::SosDispatchRequest request = sosTo("B");
    const GroupRecord group = groupOn("A", groupId);
    request.targets.emplace_back(groupId, group->name(), group->epoch());
    const SosBatch batch = bed.run(sender->dispatch(request));
    const std::string groupJob = batch.jobs.at(1).id;
    for (const std::string name : {"B", "C"}) {
        ASSERT_TRUE(advanceUntil([&] { return postsOn(name, groupId, groupJob) > 0; }, 120s))
            << name << " never held the group's SOS post";
        EXPECT_EQ(postsOn(name, groupId, groupJob), 1u) << name;
    }
    ASSERT_TRUE(advanceUntil([&] { return storedOn("B", batch.jobs.at(0).id); }));
    EXPECT_EQ(received["B"].size(), 1u) << "B took the contact SOS once, the group post apart";

    bed.run(sender->closeBatch(batch.id, AuthorUpdateStatus::resolved, "Safe now"));
    ASSERT_TRUE(advanceUntil([&] {
        const auto stored = sender->batches();
        return !stored.empty() && stored[0].closure && stored[0].closure->admitted.size() == 2;
    })) << "the end did not go to both jobs";
    const std::string endToken = *sos::find(sender->batches().at(0).closure->tokens, groupJob);
    for (const std::string name : {"B", "C"}) {
        ASSERT_TRUE(advanceUntil([&] { return postsOn(name, groupId, endToken) > 0; }, 120s))
            << name << " never held the group's end";
        EXPECT_EQ(postsOn(name, groupId, endToken), 1u) << name;
    }
}

TEST_F(SosSendingBedTest, EveryoneNearbySeesThePublicCopyAndItsEnd) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    const auto sender = installSos("A");
    sos::SosDispatchRequest request = sosTo("B");
    request.targets.clear();
    request.nearby = true;
    const SosBatch batch = bed.run(sender->dispatch(request));
    ASSERT_TRUE(batch.publicId);
    auto seenOnB = [&]() -> const AreaPost* {
        for (const AreaPost& post : transport::publicAreaIn(transport("B")).areaPosts()) {
            if (post.sos) return &post;
        }
        return nullptr;
    };
    ASSERT_TRUE(advanceUntil([&] { return seenOnB() != nullptr; }, 120s)) << "B never saw the public SOS";
    EXPECT_EQ(seenOnB()->location, batch.location);
    bed.run(sender->closeBatch(batch.id, AuthorUpdateStatus::resolved, "Safe now"));
    ASSERT_TRUE(advanceUntil([&] { return seenOnB() != nullptr && seenOnB()->ended(); }, 120s))
        << "B never saw the public SOS end";
    EXPECT_TRUE(sender->batches().at(0).closure->publicAdmitted);
}

TEST_F(SosSendingBedTest, AContactAwayGetsTheSosOnceWhenItComesBackHoursLater) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    const auto sender = installSos("A");
    bed.shutdown(bed.device("B"));
    const SosBatch batch = bed.run(sender->dispatch(sosTo("B")));
    bed.advance(3h, 5min);
    restart("B");
    const std::string jobId = batch.jobs.at(0).id;
    ASSERT_TRUE(advanceUntil([&] { return storedOn("B", jobId); }, 10min)) << "B never stored the SOS";
    bed.advance(10min, 30s);
    EXPECT_EQ(received["B"].size(), 1u);
}

}  // namespace
}  // namespace ulvox::test
