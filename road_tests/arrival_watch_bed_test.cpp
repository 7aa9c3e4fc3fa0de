// Arrival check-ins between whole devices of the bed with the arrival
// feature installed as the application installs it: A's check-in reaches
// B privately and through a group B shares with A and C; once the deadline
// and the 900 seconds after it pass, B's alarm raises one reminder for each
// copy; a newer trip that A confirms in time raises none; and after B blocks
// A its entries are suppressed and stay so. On a private session bus
// (dbus-run-session) with a fake org.freedesktop.Notifications, B's alarm
// goes through B's notification controller and the desktop notifications
// as the application's do, and the server is told "Arrival not confirmed"
// once; a trip A confirms raises nothing there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>

#include "shell/freedesktop_notifications.h"
#include "shell/notification_actions_handler.h"
#include "test_support/private_session_bus.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class ArrivalWatchBedTest : public MessagingBedTest {
protected:
    using Show = std::function<QCoro::Task<void>(std::optional<Value>)>;

    // The arrival feature on the device, its alarm on the bed's timers,
    // counting the reminders it raises before handing them to `show`.
    void installArrival(const std::string& name, Show show = nullptr) {
        AppServices& services = bed.device(name).services();
        arrival::PlatformArrivalAlarm::Inputs inputs;
        inputs.platform = arrival::AlarmPlatform::desktop;
        inputs.now = [&transport = transport(name)] { return transport.now(); };
        inputs.show = [this, name, show](std::optional<Value> presentation) -> QCoro::Task<void> {
            ++reminders[name];
            if (!show) co_return;
            auto showing = show(std::move(presentation));
            co_await showing;
        };
        inputs.timers = &bed.timers();
        bed.run(installArrivalFeature(services, std::make_shared<arrival::PlatformArrivalAlarm>(std::move(inputs))));
    }
    std::shared_ptr<arrival::ArrivalSenderService> sender(const std::string& name) {
        return bed.device(name).services().read<arrival::ArrivalSenderService>();
    }
    // The runtime as the contact actions see it.
    std::shared_ptr<ArrivalRuntime> runtime(const std::string& name) {
        return bed.device(name).services().read<ArrivalRuntime>();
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
    // C's copy travels its own way through the group: B holding both says nothing of when it lands.
    ASSERT_TRUE(advanceUntil([&] { return inbox("C")->arrivals().value().size() == 1u; }, 120s))
        << "C has the group's copy";
    EXPECT_TRUE(runtime("B")->hasActiveHistory(id("A"))) << "A's private check-in is active on B";
    EXPECT_FALSE(runtime("C")->hasActiveHistory(id("A"))) << "C holds only the group's copy";
    EXPECT_TRUE(runtime("C")->hasActiveHistory());
    EXPECT_TRUE(runtime("A")->hasActiveHistory(id("B"))) << "the trip A shares with B";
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
    EXPECT_FALSE(runtime("B")->hasActiveHistory(id("A"))) << "every trip of A's was confirmed";

    // B blocks A: the next refresh suppresses every entry of A's, for good.
    bed.run(awaitShared(bed.device("B").services().read<BlacklistService>()->add(id("A"))));
    // The list leaves A's entries out as soon as the policy no longer
    // permits A; the store suppresses them only at the next refresh, which
    // may come later: wait for both.
    ASSERT_TRUE(advanceUntil(
        [&] {
            const auto entries = inbox("B")->entries();
            return inbox("B")->arrivals().value().empty() && !entries.empty() &&
                   std::all_of(entries.begin(), entries.end(), [](const auto& arrival) { return arrival.suppressed; });
        },
        6min));
    for (const auto& arrival : inbox("B")->entries()) {
        EXPECT_TRUE(arrival.suppressed) << (arrival.origin.groupId ? "group" : "private") << " copy by "
                                        << arrival.origin.author << " (A is " << id("A") << ")";
    }
    bed.run(awaitShared(bed.device("B").services().read<BlacklistService>()->remove(id("A"))));
    bed.advance(6min, 1min);
    EXPECT_TRUE(inbox("B")->arrivals().value().empty()) << "suppression is never lifted";
}

constexpr const char* kInsideArrivalNotificationSession = "ULVOX_TEST_ARRIVAL_NOTIFICATION_SESSION";

TEST(ArrivalWatchNotificationTest, TheSessionSuitePassesInsideAPrivateSession) {
    if (insidePrivateSessionBus(kInsideArrivalNotificationSession)) GTEST_SKIP() << "already inside the session";
    runInPrivateSessionBus(kInsideArrivalNotificationSession, "ArrivalWatchNotificationSession.*");
}

// The desktop's notification server, on a connection of its own so that
// every call crosses the session bus: it keeps what it was told to show.
class ArrivalNotificationServer final : public SessionBusFake {
public:
    ArrivalNotificationServer()
        : SessionBusFake("ulvox-fake-arrival-notifications", QString::fromUtf8(FreedesktopNotifications::kPath),
                         QString::fromUtf8(FreedesktopNotifications::kService)) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.Notifications")) return false;
        const auto arguments = message.arguments();
        if (message.member() == QStringLiteral("GetServerInformation")) {
            connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("ulvox"),
                                                             QStringLiteral("1"), QStringLiteral("1.2")}));
        } else if (message.member() == QStringLiteral("Notify") && arguments.size() == 8) {
            summaries.push_back(arguments[3].toString().toStdString());
            bodies.push_back(arguments[4].toString().toStdString());
            connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(summaries.size()))));
        } else if (message.member() == QStringLiteral("CloseNotification") && arguments.size() == 1) {
            ++closed;
            connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }

    std::vector<std::string> summaries;
    std::vector<std::string> bodies;
    int closed = 0;
};

// B's reminders reach the desktop as the application sends them: through
// B's notification controller, the desktop notifications and their
// action handler on the session bus.
class ArrivalWatchNotificationSession : public ArrivalWatchBedTest {
protected:
    void SetUp() override {
        if (!insidePrivateSessionBus(kInsideArrivalNotificationSession)) {
            GTEST_SKIP() << "runs inside a private session bus";
        }
        ASSERT_TRUE(server.publish());
    }
    void TearDown() override {
        // Closed first: a reminder raised while the devices shut down is
        // then dropped by the controller itself.
        if (controller) bed.run(controller->onClose());
        ArrivalWatchBedTest::TearDown();
        controller.reset();
        handler.reset();
        bridge.reset();
        notifications.reset();
    }

    void buildController(const std::string& name) {
        notifications = std::make_unique<FreedesktopNotifications>(QDBusConnection::sessionBus(), bed.timers());
        handler = std::make_unique<NotificationActionsHandler>(channels, *notifications);
        handler->install();
        bridge = std::make_unique<PlatformNotificationActionBridge>(channels);
        NotificationControllerEnvironment environment;
        environment.notifications = notifications.get();
        environment.bridge = bridge.get();
        environment.timers = &bed.timers();
        environment.system = NotificationPlatform::System::linuxDesktop;
        environment.texts = [] { return lookupAppLocalizations(LocaleCode::parse(u"en")); };
        environment.ownPublicId = [own = id(name)] { return std::optional<std::string>(own); };
        environment.canCommunicate = [] { return true; };
        environment.now = [&transport = transport(name)] { return transport.now(); };
        environment.screenLockPreviews = [] { return false; };
        environment.contentVisible = [] { return false; };
        controller = std::make_unique<NotificationController>(std::move(environment));
        controller->onInit();
    }

    ArrivalNotificationServer server;
    PlatformChannels channels;
    std::unique_ptr<FreedesktopNotifications> notifications;
    std::unique_ptr<NotificationActionsHandler> handler;
    std::unique_ptr<PlatformNotificationActionBridge> bridge;
    std::unique_ptr<NotificationController> controller;
};

TEST_F(ArrivalWatchNotificationSession, BsControllerShowsArrivalNotConfirmedOnceOnTheDesktop) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    buildController("B");
    installArrival("A");
    installArrival("B", [this](std::optional<Value> presentation) -> QCoro::Task<void> {
        if (!controller) co_return;
        std::optional<ValueMap> reminder;
        if (presentation && presentation->isMap()) reminder = presentation->asMap();
        auto showing = controller->showArrivalReminder(std::move(reminder));
        co_await showing;
    });
    const std::vector<PrivateTarget> targets{PrivateTarget(id("B"), "B")};

    bed.run(sender("A")->create(10min, "", targets, fallbackText));
    const std::string first = currentCheckIn();
    ASSERT_TRUE(advanceUntil([&] { return shownOnB(first).size() == 1; }, 120s));
    bed.advance(10min + 14min, 1min);
    EXPECT_TRUE(server.summaries.empty()) << "not before the alert";
    ASSERT_TRUE(advanceUntil([&] { return !server.summaries.empty(); }, 3min));
    bed.advance(10min, 1min);
    ASSERT_TRUE(bed.runUntil([&] { return reminders["B"] == 1; }));
    EXPECT_EQ(server.summaries, std::vector<std::string>{"Arrival not confirmed"}) << "shown once";
    const auto texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    EXPECT_EQ(server.bodies, std::vector<std::string>{texts.arrivalNotificationBody().toStdString()});

    // A confirms its next trip in time: B's alarm is cancelled and the
    // desktop is told nothing more.
    bed.run(sender("A")->finish(ArrivalState::confirmed, fallbackText));
    bed.run(sender("A")->create(20min, "", targets, fallbackText));
    const std::string second = currentCheckIn();
    ASSERT_TRUE(advanceUntil([&] { return shownOnB(second).size() == 1; }, 120s));
    bed.run(sender("A")->finish(ArrivalState::confirmed, fallbackText));
    ASSERT_TRUE(advanceUntil(
        [&] {
            const auto shown = shownOnB(second);
            return shown.size() == 1 && shown[0].watch.update().state() == ArrivalState::confirmed;
        },
        120s));
    bed.advance(40min, 1min);
    EXPECT_EQ(reminders["B"], 1);
    EXPECT_EQ(server.summaries.size(), 1u) << "a confirmed trip shows nothing";
}

}  // namespace
}  // namespace ulvox::test
