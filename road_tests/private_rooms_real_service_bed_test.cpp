// Private rooms between whole devices on the bed, over the real room store
// and service the application binds, their frames flooded over the bed's
// mesh on virtual time. Ana creates a room, Ben and Cal join from its link
// and the texts go all ways; Ana's flood holds to eight frames a minute.
// Ana removes Cal and restarts at once, its rotation possibly still under
// way: the rotation resumes from the saved cursor, Ben takes the key update
// and talks on, while Cal reads nothing new and its text under the old revision is
// dropped. Erasing every message on Ben empties its room texts, and the
// texts that keep being flooded to it stay refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/rooms/private_room_feature.h"
#include "ulvoxen_app/storage/history/message_erasure.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Floods cross the bed in seconds of virtual time; a minute of the send
// limit and a maintenance pass or two on top.
constexpr std::chrono::milliseconds kMeeting = 10min;

class PrivateRoomsRealServiceBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.privateRoomStore = rooms::historyPrivateRoomStore;
            dependencies.privateRoomService = rooms::privateRoomServiceFor;
        };
        bed.addDevices({"Ana", "Ben", "Cal"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    void TearDown() override { bed.shutdownAll(); }

    std::shared_ptr<PrivateRoomService> rooms(const std::string& name) {
        return bed.device(name).transport().privateRooms();
    }

    // Runs the task while the bed moves; its failure is rethrown.
    template <typename T>
    T await(QCoro::Task<T> task) {
        const auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.advanceUntil([&] { return result.isFinished(); }, 1min)) << "the operation never ended";
        if (result.isFailed()) std::rethrow_exception(result.error());
        if constexpr (!std::is_void_v<T>) return result.value();
    }

    std::vector<std::string> texts(const std::string& name, const std::string& room) {
        std::vector<std::string> shown;
        const auto service = rooms(name);
        if (!service) return shown;
        for (const auto& line : await(service->messages(room, std::nullopt))) {
            shown.push_back(line.authorName + ": " + line.text);
        }
        std::sort(shown.begin(), shown.end());
        return shown;
    }

    bool holds(const std::string& name, const std::string& room, const std::string& text) {
        const auto shown = texts(name, room);
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }

    bool certified(const std::string& name, const std::string& room) {
        const auto service = rooms(name);
        if (!service) return false;
        const auto record = await(service->room(room));
        return record && record->membership.certified;
    }

    std::int64_t revision(const std::string& name, const std::string& room) {
        const auto record = await(rooms(name)->room(room));
        return record ? record->invitation.revision : 0;
    }

    static bool yes() { return true; }

    TransportTestbed bed;
};

TEST_F(PrivateRoomsRealServiceBedTest, JoinedFromTheLinkTextsGoAllWaysAndARemovedMemberIsCutOff) {
    for (const char* name : {"Ana", "Ben", "Cal"}) ASSERT_NE(rooms(name), nullptr) << name << " has rooms";
    const PrivateRoomRecord created = await(rooms("Ana")->create("North camp", "Ana", yes));
    const std::string id = created.invitation.roomId;

    // Ben and Cal read Ana's link and join; Ana certifies each request.
    for (const char* name : {"Ben", "Cal"}) {
        const PrivateRoomInvitation invitation = await(rooms(name)->openInvitation(created.invitation.link));
        EXPECT_EQ(invitation.roomName, "North camp");
        const PrivateRoomRecord joined = await(rooms(name)->join(invitation, name, yes));
        EXPECT_FALSE(joined.membership.certified) << name << " waits for the owner";
    }
    ASSERT_TRUE(bed.advanceUntil([&] { return certified("Ben", id) && certified("Cal", id); }, kMeeting))
        << "the owner's certificates never reached both members";

    // Texts all ways.
    await(rooms("Ana")->write(id, "fire at dusk", yes));
    await(rooms("Ben")->write(id, "tents are up", yes));
    await(rooms("Cal")->write(id, "water fetched", yes));
    const std::vector<std::string> all{"Ana: fire at dusk", "Ben: tents are up", "Cal: water fetched"};
    ASSERT_TRUE(bed.advanceUntil(
        [&] { return texts("Ana", id) == all && texts("Ben", id) == all && texts("Cal", id) == all; }, kMeeting))
        << "not every text reached every member";

    // Ana's outbox floods at most eight frames a minute: of twelve texts
    // written at once, some wait for the next minute.
    for (int i = 0; i < 12; ++i) await(rooms("Ana")->write(id, "note " + std::to_string(100 + i), yes));
    bed.advance(20s);
    const auto early = texts("Ben", id).size() - all.size();
    EXPECT_LE(early, 8u) << "more than eight frames went out within a minute";
    EXPECT_LT(early, 12u);
    ASSERT_TRUE(bed.advanceUntil([&] { return holds("Ben", id, "Ana: note 111"); }, kMeeting))
        << "the held-back texts never followed";

    // Ana removes Cal and goes at once, its rotation possibly still under
    // way; its next start resumes the rotation from the saved cursor.
    std::string calKey;
    const auto members = await(rooms("Ana")->members(id, std::nullopt));
    ASSERT_TRUE(members.has_value());
    for (const auto& member : *members) {
        if (member.name == "Cal") calKey = member.signingKey;
    }
    ASSERT_FALSE(calKey.empty());
    await(rooms("Ana")->removeMember(id, calKey, yes));
    EXPECT_EQ(revision("Ana", id), 2);
    bed.restart(bed.device("Ana"));
    bed.start(bed.device("Ana"));
    ASSERT_TRUE(bed.advanceUntil([&] { return rooms("Ana") && revision("Ben", id) == 2; }, kMeeting))
        << "Ben never took the key update";
    EXPECT_EQ(revision("Cal", id), 1) << "Cal got no key update";

    // Ben talks on under revision 2; Cal's text under revision 1 is dropped
    // and Cal reads nothing new.
    await(rooms("Ben")->write(id, "still here", yes));
    await(rooms("Cal")->write(id, "let me in", yes));
    ASSERT_TRUE(bed.advanceUntil([&] { return holds("Ana", id, "Ben: still here"); }, kMeeting));
    bed.advance(3min);
    EXPECT_FALSE(holds("Ana", id, "Cal: let me in")) << "the old revision's text reached the owner";
    EXPECT_FALSE(holds("Ben", id, "Cal: let me in")) << "the old revision's text reached a member";
    EXPECT_FALSE(holds("Cal", id, "Ben: still here")) << "the removed member read the new revision";

    // Erasing every message on Ben empties its room texts; the room stays,
    // and texts flooded to it again are refused by its replay window.
    ASSERT_FALSE(texts("Ben", id).empty());
    TestbedDevice& ben = bed.device("Ben");
    await(ben.transport().duringPrivateRoomHistoryErasure([&ben]() -> QCoro::Task<void> {
        MessageErasure erasure(ben.database());
        co_await erasure.deleteAllMessages();
    }));
    EXPECT_TRUE(texts("Ben", id).empty());
    bed.advance(3min);
    EXPECT_TRUE(texts("Ben", id).empty()) << "an erased text came back";
    ASSERT_TRUE(certified("Ben", id)) << "the room itself stays";
    await(rooms("Ana")->write(id, "after the erasure", yes));
    EXPECT_TRUE(bed.advanceUntil([&] { return holds("Ben", id, "Ana: after the erasure"); }, kMeeting))
        << "new texts still arrive";
}

}  // namespace
}  // namespace ulvox
