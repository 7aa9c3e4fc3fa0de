// The gathering announcement on a whole transport device, its ports bound
// to the group engine as the graph binds them: the owner of a gathering
// publishes through the dialog, its conversation shows the banner with the
// text until the display time the engine keeps, and the banner goes when
// that time passes on the device's virtual clock; an unpinned announcement
// goes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/app/transport_screen_bindings.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"
#include "ulvoxen_app/screens/groups/group_announcement_screens.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using Check = std::function<bool()>;

// The strings and the guard are taken by value, so the coroutine's frame owns them across the
// suspension. The engine is a raw pointer and has to stay alive until the task ends. The task
// yields no value: a failure reaches the caller as the exception rethrown from it.
QCoro::Task<void> publishOnEngine(PrivateGroupEngine* engine, std::string groupId, std::string text, Check current,
                                  std::chrono::milliseconds lifetime, std::optional<std::string> replaces) {
    // The publication is held in a named local, so it lives in the frame until the await below is
    // over.
    auto publishing = engine->announcements().publishGatheringAnnouncement(std::move(groupId), std::move(text),
                                                                           std::move(current), lifetime,
                                                                           std::move(replaces));
    co_await publishing;
}

// The counterpart for unpinning, with the same lifetime rules. The reference names the
// announcement itself, so the caller has to read it from the engine first.
QCoro::Task<void> withdrawOnEngine(PrivateGroupEngine* engine, std::string groupId, std::string reference,
                                   Check current) {
    auto withdrawing = engine->announcements().withdrawGatheringAnnouncement(std::move(groupId),
                                                                            std::move(reference), std::move(current));
    co_await withdrawing;
}

// Joins a real transport service from the fixture to the conversation's controller. The group, the
// clock and the announcements come from the service, while the remaining ports are answered by the
// fake world.
class GroupAnnouncementBedTest : public TransportServiceFixture {
protected:
    // The order matters: the base prepares the fixture, then the service is built and initialised,
    // and after that the login name and the foreground state are set. The closing settle() lets
    // the work this starts run before a test body begins.
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
        login->username = QStringLiteral("Ann");
        service->setUiForeground(true);
        settle();
    }

    // The conversation's reads of the transport, as the graph binds them.
    GroupChatPorts chatPorts(const std::string& groupId) {
        // Starts from the fake world's full set of ports and replaces three of them: read,
        // readGroup and announcements. A call also binds the group screens anew and overwrites
        // held.
        GroupChatPorts ports = world.ports();
        transport::TransportService* bound = service.get();
        // Builds a fresh snapshot at each call, so a refresh sees the engine's present state and
        // not the state at binding time. The group id is captured by copy because the caller's
        // reference may not last as long as the port.
        ports.read = [bound, groupId] {
            GroupChatSnapshot snapshot;
            // Empty records in the list are skipped. With no match the snapshot's group stays
            // empty, and the permission check further down is left out because it would
            // dereference it.
            for (const GroupRecord& group : bound->groupState().groups()) {
                if (group && group->id() == groupId) snapshot.group = group;
            }
            snapshot.groupsReady = bound->groupState().groupsReady();
            snapshot.canCommunicate = true;
            snapshot.localId = bound->groupEntries().localGroupMemberId();
            PrivateGroupEngine& engine = bound->groupEngine();
            // The time is the engine's own and not the system's, so advancing the device's clock
            // in a test moves nowMs along with the display time it is compared with.
            snapshot.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 engine.inputs().now().time_since_epoch())
                                 .count();
            if (snapshot.group) snapshot.permitted = bound->groupEntries().groupPermitted(*snapshot.group);
            snapshot.mayHost = engine.routes().mayHostGathering(groupId);
            return snapshot;
        };
        // The route, the visibility and the rest stay the fake world's.
        ports.readGroup = [](Check) -> QCoro::Task<void> { co_return; };
        // The empty deleter makes this a pointer without ownership. The service belongs to the
        // fixture, and an ordinary shared pointer to it would delete it a second time.
        held = bindGroupScreens(
            std::shared_ptr<transport::TransportService>(service.get(), [](transport::TransportService*) {}));
        // Both callbacks answer true, the second for whatever rectangle it is given, so nothing on
        // the screen side influences these tests.
        ports.announcements = transportAnnouncementPorts(held, groupId, [] { return true; },
                                                         [](const ScreenRect&) { return true; });
        return ports;
    }

    GroupChatWorld world;
    // Keeps the bound screens alive after chatPorts() returns; it is empty until the first call.
    std::shared_ptr<GroupScreensTransport> held;
};

TEST_F(GroupAnnouncementBedTest, APublishedAnnouncementShowsUntilItsDisplayEndsOnTheDevicesClock) {
    const auto gathering = runAdvancing(service->gatherings().offers().createGathering("Camp", {}, {}, true));
    const std::string groupId = gathering->id();
    PrivateGroupEngine* engine = &service->groupEngine();
    // A precondition of the rest: without the right to host, a later failure would say nothing
    // about the banner.
    ASSERT_TRUE(engine->routes().mayHostGathering(groupId));

    // Created before anything is published, so the same controller is seen first without the
    // banner and then, after a refresh, with it.
    GroupChatController conversation(groupId, chatPorts(groupId), englishTexts(), true);
    EXPECT_FALSE(conversation.announcements()->showsBanner());

    GroupAnnouncementPublishPorts ports;
    ports.capture = [] { return Check([] { return true; }); };
    ports.publish = [engine, groupId](std::string text, Check current, std::chrono::milliseconds lifetime,
                                      std::optional<std::string> replaces) {
        return publishOnEngine(engine, groupId, std::move(text), std::move(current), lifetime, std::move(replaces));
    };
    GroupAnnouncementDialogController dialog(std::nullopt, ports, englishTexts());
    dialog.begin();
    dialog.setText(QStringLiteral("  Noon at the north gate  "));
    dialog.publish();
    // Publishing needs the virtual clock to move. The loop gives it at most 100 steps of 100 ms,
    // 10 seconds in all, and stops once the dialog is idle; a publication that hangs then fails
    // the next assertion instead of blocking the test.
    for (int i = 0; i < 100 && dialog.busy(); ++i) advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(dialog.busy());
    ASSERT_EQ(dialog.failure(), QString());

    // The controller was built before the publication, so it is told to read again. The spaces
    // typed around the text must be gone from the banner.
    conversation.refresh();
    GroupChatAnnouncements& shown = *conversation.announcements();
    ASSERT_TRUE(shown.showsBanner()) << "the owner's own announcement is pinned";
    EXPECT_EQ(shown.bannerText(), QStringLiteral("Noon at the north gate"));
    ASSERT_EQ(shown.keys().size(), 1U);
    const std::optional<std::int64_t> until = shown.displayUntil();
    ASSERT_TRUE(until);
    // Read now because the loop above has moved the clock since the start. That is also why the
    // remaining time is bounded and not compared exactly: 24 × 60 × 60 × 1000 is 86400000 ms, less
    // whatever passed after publishing.
    const std::int64_t now = chatPorts(groupId).read().nowMs;
    EXPECT_GT(*until, now);
    EXPECT_LE(*until - now, 86400000) << "the default lifetime, 24 hours";

    // The display ends on the device's clock, with no other change.
    advance(std::chrono::milliseconds(*until - now));
    // The clock now stands exactly at the display time, so the end itself already counts as over.
    // No refresh() follows: the banner has to go by the controller's own timing.
    settle();
    EXPECT_FALSE(shown.showsBanner());
}

TEST_F(GroupAnnouncementBedTest, AnUnpinnedAnnouncementGoesAtOnce) {
    const auto gathering = runAdvancing(service->gatherings().offers().createGathering("Camp", {}, {}, true));
    const std::string groupId = gathering->id();
    PrivateGroupEngine* engine = &service->groupEngine();
    // Published straight on the engine, without the dialog: an empty guard, a lifetime of 168
    // hours and nothing to replace. The controller below is created afterwards, so it shows the
    // banner without a refresh.
    runAdvancing(publishOnEngine(engine, groupId, "Lake at six", {}, std::chrono::hours(24 * 7), std::nullopt));
    GroupChatController conversation(groupId, chatPorts(groupId), englishTexts(), true);
    ASSERT_TRUE(conversation.announcements()->showsBanner());
    const auto active = engine->announcements().gatheringAnnouncementFor(groupId);
    ASSERT_TRUE(active);
    EXPECT_TRUE(engine->announcements().mayWithdrawGatheringAnnouncement(groupId, active->reference()));

    GroupAnnouncementWithdrawPorts ports;
    ports.capture = [] { return Check([] { return true; }); };
    // The question is answered with yes at once, so the flow goes on to the withdrawal.
    ports.confirm = [](QString, QString) { return answerWith(SharedResult<void>::completed(), true); };
    ports.withdraw = [engine, groupId](std::string reference, Check current) {
        return withdrawOnEngine(engine, groupId, std::move(reference), std::move(current));
    };
    int errors = 0;
    ports.showError = [&errors] { ++errors; };
    runAdvancing(withdrawGatheringAnnouncement(ports, active->reference(), englishTexts()));
    EXPECT_EQ(errors, 0);
    // The week's lifetime has barely begun, so expiry cannot explain the missing banner. The
    // screen and the engine are both checked, since either could keep the announcement without the
    // other.
    conversation.refresh();
    EXPECT_FALSE(conversation.announcements()->showsBanner());
    EXPECT_FALSE(engine->announcements().gatheringAnnouncementFor(groupId));
}

}  // namespace
}  // namespace ulvox::test
