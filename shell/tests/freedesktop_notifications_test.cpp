// The Linux notifications and the shell's notification-action handler: the
// fixed answers of the handler without a bus, then, on a private session bus
// (dbus-run-session) with a fake org.freedesktop.Notifications written here,
// replacing and closing notifications, a click that comes back through the
// application's action bridge as the notification that opened it, enriched
// notifications turned generic before the handler answers, and reminders
// on virtual time. The outer test starts the session and runs this
// executable again inside it for the suite DesktopNotificationsSession only.
#include "shell/freedesktop_notifications.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSet>
#include <QTemporaryDir>

#include "shell/notification_actions_handler.h"
#include "shell/notification_press_journal.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/private_session_bus.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Handed to the private-session helpers to tell the two runs apart: the outer test skips itself
// when it is already inside, and the session suite skips itself when it is not.
constexpr const char* kInsideNotificationSession = "ULVOX_TEST_NOTIFICATION_SESSION";

// The body is derived from the identifier ("body of 4" for 4), so a later comparison shows whether
// a text was left alone or replaced.
LocalNotification desktopNotification(std::int32_t id, std::string title, std::string channel,
                                      std::optional<std::string> payload = std::nullopt) {
    return LocalNotification{id, std::move(title), "body of " + std::to_string(id), std::move(channel),
                             std::move(payload)};
}

// A connection name that was never registered gives a disconnected bus, so these tests need no
// desktop and run on virtual time. The handler is declared last because it refers to the channels
// and the notifications; members are destroyed in reverse order, so it goes first.
class DesktopNotificationsOffBusTest : public ::testing::Test {
protected:
    VirtualTimerFactory m_timers;
    FreedesktopNotifications m_notifications{QDBusConnection(QStringLiteral("ulvox-notifications-no-bus")),
                                             m_timers};
    PlatformChannels m_channels;
    NotificationActionsHandler m_handler{m_channels, m_notifications};
};

TEST_F(DesktopNotificationsOffBusTest, TheHandlersFixedAnswers) {
    m_handler.install();
    PlatformNotificationActionBridge bridge(m_channels);
    // The handler of this fixture has no journal, which is why post answers false.
    EXPECT_FALSE(test::runTask(bridge.post(ValueMap{{"id", 1}}))) << "every notification goes the local path";
    EXPECT_TRUE(test::runTask(bridge.pending(ProtocolTime{})).empty());
    // Asked directly, past the bridge, to see the raw answer: an empty list and not null.
    EXPECT_EQ(test::runTask(m_handler.handle("pending", ValueMap{{"now", 1}})), Value(ValueList{}));
    test::runTask(bridge.purge(NotificationScope::contact, std::string("peer"), std::string("m")));
    test::runTask(bridge.configure("owner-1"));
    EXPECT_EQ(m_handler.owner(), "owner-1");
    EXPECT_EQ(test::runTask(bridge.takeOpen()), std::nullopt);
    // With nothing shown, retiring is done at once.
    EXPECT_TRUE(test::runTask(bridge.retireEnrichedPreviews("owner-1", {}, "View SOS", "SOS", "Open")));
    // The key is present but its value is a number, so this covers a wrong kind and not a missing
    // argument.
    test::expectTaskError<PlatformException>(m_handler.handle("configure", ValueMap{{"owner", 1}}),
                                             "Expected owner");
    // Only sosTitle is given, and the error has to name the next text the method expects.
    test::expectTaskError<PlatformException>(
        m_handler.handle("retireEnrichedPreviews", ValueMap{{"sosTitle", "SOS"}}), "Expected sosBody");
    test::expectTaskError<MissingPluginException>(
        m_handler.handle("arrivalSchedule", Value()),
        "No implementation found for method arrivalSchedule on channel fr.korvaldi.ulvoxen/notification_actions");
}

// Each method has its own way to report the absent service: initialize answers false, enabled
// gives no answer, which differs from false, and show throws. A show that failed must leave no
// entry in shown.
TEST_F(DesktopNotificationsOffBusTest, WithoutTheServiceNothingIsShown) {
    EXPECT_FALSE(test::runTask(m_notifications.initialize()));
    EXPECT_EQ(test::runTask(m_notifications.enabled()), std::nullopt);
    test::expectTaskError<PlatformException>(m_notifications.show(desktopNotification(1, "t", "c")),
                                             "Notification service unavailable");
    EXPECT_TRUE(m_notifications.shown().empty());
}

// Identifier 4 is scheduled twice, first for 60 seconds and then for 120, and the second one
// counts. At 119 seconds it is still pending; one second more makes it due. No bus is needed until
// then, because a waiting reminder is held in the process.
TEST_F(DesktopNotificationsOffBusTest, RemindersWaitForTheirTimeAndCanBeWithdrawn) {
    test::runTask(m_notifications.schedule(desktopNotification(4, "Check in", "arrival_check_in"), seconds(60)));
    test::runTask(m_notifications.schedule(desktopNotification(5, "Later", "arrival_check_in"), seconds(90)));
    test::runTask(m_notifications.schedule(desktopNotification(4, "Check in again", "arrival_check_in"),
                                           seconds(120)));
    auto pending = m_notifications.pendingRequests();
    ASSERT_EQ(pending.size(), 2U);
    EXPECT_EQ(pending[0].title, "Check in again") << "a reminder replaces the earlier one of its identifier";
    // Cancelling also reaches reminders that were never shown: identifier 5 leaves the pending
    // list, and only identifier 4 remains.
    test::runTask(m_notifications.cancel(5));
    ASSERT_EQ(m_notifications.pendingRequests().size(), 1U);
    m_timers.advance(seconds(119));
    EXPECT_EQ(m_notifications.pendingRequests().size(), 1U);
    m_timers.advance(seconds(1));
    EXPECT_TRUE(m_notifications.pendingRequests().empty()) << "due: handed to the service, which is absent here";
    // Neither the replaced timer of 60 seconds nor the cancelled one of 90 may be left running.
    EXPECT_EQ(m_timers.activeTimerCount(), 0U);
}


// Makes a press whose token depends on n through two last letters: 0 ends in AA, 27 in BB and 100
// in DW. Tokens are distinct for n from 0 to 675. The context is issued at the moment of the
// press, so a reading at that same time already keeps it.
NotificationCommand journalPress(int n, ProtocolTime at) {
    std::string token = "Tok_en-0123456789abcde";
    token += static_cast<char>('A' + n / 26);
    token += static_cast<char>('A' + n % 26);
    NotificationActionContext context(NotificationScope::contact, "owner-1", "peer", "message-1", at);
    return NotificationCommand(std::move(token), NotificationActionKind::read, {}, std::move(context), at);
}

TEST(NotificationPressJournalTest, PressesOutliveTheProcessUntilReportedOrADayOld) {
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("presses.json"));
    const ProtocolTime at{milliseconds(1'700'000'000'000)};
    {
        // The inner scope destroys this journal before the next one is built, so whatever the next
        // one knows comes from the file. Nothing is written on destruction; each add has already
        // saved.
        NotificationPressJournal journal(path);
        EXPECT_TRUE(journal.add(journalPress(0, at), at));
        EXPECT_TRUE(journal.add(journalPress(1, at + seconds(1)), at + seconds(1)));
    }
    // As after the process was killed before the application reported.
    NotificationPressJournal reopened(path);
    const auto kept = reopened.pending(at + seconds(2));
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], journalPress(0, at)) << "the same token comes back";
    reopened.remove(kept[0].token());
    // A third journal on the same path sees one press, so remove wrote the file at once.
    EXPECT_EQ(NotificationPressJournal(path).pending(at + seconds(2)).size(), 1U);
    // The second press was made one second after the first, so it is exactly 24 hours old here.
    // The limit itself already counts as too old.
    EXPECT_TRUE(reopened.pending(at + seconds(1) + std::chrono::hours(24)).empty()) << "a day after the press";
    EXPECT_TRUE(NotificationPressJournal(path).pending(at).empty());
}

TEST(NotificationPressJournalTest, BoundedInCountAndUnreadableFilesDropped) {
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("presses.json"));
    const ProtocolTime at{milliseconds(1'700'000'000'000)};
    NotificationPressJournal journal(path);
    // Fills the journal to 64 presses. They are small enough that the count limit is reached
    // before the limit of 256 KiB.
    for (std::size_t n = 0; n < NotificationPressJournal::kMaxPresses; ++n) {
        ASSERT_TRUE(journal.add(journalPress(static_cast<int>(n), at), at));
    }
    // The 65th press is refused with false and not with an exception, and the size stays at 64.
    EXPECT_FALSE(journal.add(journalPress(100, at), at)) << "full";
    EXPECT_EQ(journal.size(), NotificationPressJournal::kMaxPresses);

    // Three bad files: text that is not JSON, a JSON list whose entries are no presses, and a file
    // one byte over the size limit, which is turned down before it is parsed. Each has to give an
    // empty journal, without an exception from the constructor.
    for (const QByteArray& text : {QByteArray("not json"), QByteArray(R"([{"token":"x"}, 5])"),
                                   QByteArray(static_cast<qsizetype>(NotificationPressJournal::kMaxBytes + 1), ' ')}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing hands the buffered text to the file before the journal opens it.
        file.close();
        EXPECT_TRUE(NotificationPressJournal(path).pending(at).empty()) << text.left(20).toStdString();
    }
}

// Outside a session this starts a private bus and runs the session suite there. The skip keeps an
// inner run from starting yet another session.
TEST(DesktopNotificationsTest, TheSessionSuitePassesInsideAPrivateSession) {
    if (test::insidePrivateSessionBus(kInsideNotificationSession)) GTEST_SKIP() << "already inside the session";
    test::runInPrivateSessionBus(kInsideNotificationSession, "DesktopNotificationsSession.*");
}

// The notification service, on a connection of its own so every call
// crosses the session bus. Identifiers count from 1; a known replaces_id is
// kept.
class DesktopFakeService final : public test::SessionBusFake {
public:

    // One Notify call as it arrived, together with the number returned for it. Tests compare the
    // assigned number of one call with the replaces number of a later one to see whether the same
    // notification was reused.
    struct Notify {
        uint replaces = 0;
        QString summary;
        QString body;
        QStringList actions;
        uint assigned = 0;
    };

    DesktopFakeService()
        : SessionBusFake("ulvox-fake-notifications", QString::fromUtf8(FreedesktopNotifications::kPath),
                         QString::fromUtf8(FreedesktopNotifications::kService)) {}

    // Sent over the bus, so the effect comes later: a test has to spin the bus before it looks for
    // it.
    void emitSignal(const QString& name, const QVariantList& arguments) {
        sendSignal(QStringLiteral("org.freedesktop.Notifications"), name, arguments);
    }

    // Answers false for what it does not know. Notify and CloseNotification must also have the
    // right number of arguments, so a malformed call is not recorded.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.Notifications")) return false;
        const auto arguments = message.arguments();
        if (message.member() == QStringLiteral("GetServerInformation")) {
            connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("ulvox"),
                                                             QStringLiteral("1"), QStringLiteral("1.2")}));
        } else if (message.member() == QStringLiteral("GetCapabilities")) {
            connection.send(message.createReply(QVariant::fromValue(capabilities)));
        } else if (message.member() == QStringLiteral("Notify") && arguments.size() == 8) {
            // Kept are the number to replace (1), the summary (3), the body (4) and the actions
            // (5). The assigned number is filled in on the next line.
            Notify notify{arguments[1].toUInt(), arguments[3].toString(), arguments[4].toString(),
                          arguments[5].toStringList()};
            // A number is reused only while its notification is open. If the client asks to
            // replace 5 and 5 has been closed, it gets the next fresh number. The count starts at
            // 1 because 0 in a request means "replace nothing".
            notify.assigned = notify.replaces != 0 && open.contains(notify.replaces) ? notify.replaces : ++m_last;
            open.insert(notify.assigned);
            notified.push_back(notify);
            connection.send(message.createReply(QVariant::fromValue(notify.assigned)));
        } else if (message.member() == QStringLiteral("CloseNotification") && arguments.size() == 1) {
            // Each request is recorded, even for a number that is not open, so a needless close
            // shows up in the tests.
            closed.push_back(arguments[0].toUInt());
            open.remove(arguments[0].toUInt());
            connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }

    // No typed replies by default. A test that wants them adds the capability and initialises the
    // client again.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    std::vector<Notify> notified;
    std::vector<uint> closed;
    QSet<uint> open;

private:
    uint m_last = 0;
};

// Joins the real client, journal and handler to the fake service over a real bus, while timers and
// the handler's clock stay under the test's control. Each test gets its own temporary folder, so
// no press passes from one test to the next.
class DesktopNotificationsSession : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. TearDown still runs and then
        // resets empty pointers, which does nothing.
        if (!test::insidePrivateSessionBus(kInsideNotificationSession)) {
            GTEST_SKIP() << "runs inside a private session bus";
        }
        // The service has to be on the bus before the client is initialised, or initialize would
        // answer false.
        ASSERT_TRUE(m_service.publish());
        m_notifications = std::make_unique<FreedesktopNotifications>(QDBusConnection::sessionBus(), m_timers);
        m_journal = std::make_shared<NotificationPressJournal>(m_folder.filePath(QStringLiteral("presses.json")));
        m_handler = std::make_unique<NotificationActionsHandler>(m_channels, *m_notifications, m_journal,
                                                                 [this] { return m_now; });
        m_handler->install();
        ASSERT_TRUE(test::runTask(m_notifications->initialize()));
    }

    void TearDown() override {
        m_bridge.reset();
        // The handler refers to the notifications, so it is destroyed before them.
        m_handler.reset();
        m_notifications.reset();
    }

    // Returns once the service has answered, so notified already holds the call when the next line
    // of a test runs.
    void show(LocalNotification notification) { test::runTask(m_notifications->show(std::move(notification))); }

    DesktopFakeService m_service;
    VirtualTimerFactory m_timers;
    PlatformChannels m_channels;
    QTemporaryDir m_folder;
    std::shared_ptr<NotificationPressJournal> m_journal;
    // Five seconds after the time at which the tests below issue their contexts. A clock earlier
    // than that time would make the journal drop the presses as coming from before their context.
    ProtocolTime m_now{milliseconds(1'700'000'005'000)};
    std::unique_ptr<FreedesktopNotifications> m_notifications;
    std::unique_ptr<NotificationActionsHandler> m_handler;
    std::unique_ptr<PlatformNotificationActionBridge> m_bridge;
};

// The application's identifiers and the service's numbers are two different things. The client has
// to map one to the other when it replaces or closes a notification, and to forget the pair once
// the notification is closed.
TEST_F(DesktopNotificationsSession, AnIdentifierReplacesItsNotificationAndCancellingClosesIt) {
    EXPECT_EQ(test::runTask(m_notifications->enabled()), std::optional<bool>(true));
    show(desktopNotification(1, "Ann", "chat_received_channel_id", R"({"action":"OPEN_CHAT_ACTIVITY"})"));
    show(desktopNotification(1, "Ann again", "chat_received_channel_id"));
    show(desktopNotification(3, "Area alert", "area_alert_channel_id"));
    ASSERT_EQ(m_service.notified.size(), 3U);
    EXPECT_EQ(m_service.notified[0].replaces, 0U);
    EXPECT_EQ(m_service.notified[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Ulvoxen")}))
        << "a notification with a payload can be clicked";
    // Identifier 1 is used again, so the number the service gave out for it goes back as the one
    // to replace.
    EXPECT_EQ(m_service.notified[1].replaces, m_service.notified[0].assigned);
    // The second notification has no payload, so the click action of the first must not survive
    // the replacement.
    EXPECT_TRUE(m_service.notified[1].actions.isEmpty());
    EXPECT_EQ(m_service.notified[2].replaces, 0U) << "another identifier is another notification";

    test::runTask(m_notifications->cancel(1));
    // The test cancels identifier 1, and the service is asked to close its own number for it.
    EXPECT_EQ(m_service.closed, std::vector<uint>{m_service.notified[0].assigned});
    test::runTask(m_notifications->cancel(1));
    EXPECT_EQ(m_service.closed.size(), 1U) << "nothing left to close";
    ASSERT_EQ(m_notifications->shown().size(), 1U);
    EXPECT_EQ(m_notifications->shown()[0].id, 3);

    // Dismissed on the desktop: the next notification of identifier 3 is new.
    m_service.emitSignal(QStringLiteral("NotificationClosed"), {m_service.notified[2].assigned, 2U});
    // Waits for the client to take in the closing. Before that the next show would still try to
    // replace the old number.
    ASSERT_TRUE(test::spinBusUntil([this] { return m_notifications->shown().empty(); }));
    show(desktopNotification(3, "Area alert", "area_alert_channel_id"));
    EXPECT_EQ(m_service.notified.back().replaces, 0U);
}

TEST_F(DesktopNotificationsSession, AClickComesBackAsTheNotificationThatOpenedTheApplication) {
    const std::string payload = R"({"owner":"me","action":"OPEN_GROUP_ACTIVITY","groupId":"g"})";
    show(desktopNotification(1005, "Hikers", "group_received_channel_id", payload));
    show(desktopNotification(2, "File", "file_transfer_channel_id"));
    m_bridge = std::make_unique<PlatformNotificationActionBridge>(m_channels);
    int changes = 0;
    QObject::connect(m_bridge.get(), &PlatformNotificationActionBridge::changes, [&] { ++changes; });

    // Another action, a notification without payload and an unknown
    // identifier open nothing.
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {m_service.notified[0].assigned, QStringLiteral("reply")});
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {m_service.notified[1].assigned, QStringLiteral("default")});
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {999U, QStringLiteral("default")});
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {m_service.notified[0].assigned, QStringLiteral("default")});
    // The valid click was sent last, and signals of one connection arrive in order. Once it is
    // seen, the three before it have been handled too, so a count of exactly 1 further down proves
    // that they opened nothing.
    ASSERT_TRUE(test::spinBusUntil([&] { return changes >= 1; }));
    EXPECT_EQ(test::runTask(m_bridge->takeOpen()), payload);
    EXPECT_EQ(test::runTask(m_bridge->takeOpen()), std::nullopt) << "a click opens once";
    EXPECT_EQ(changes, 1);
}

// Six notifications are shown and three have to change: 1, 1007 and 3. The one with identifier 0
// already carries the generic marker, 4 has a payload without an owner, and 2 has no payload;
// these three stay as they are.
TEST_F(DesktopNotificationsSession, RetiringTurnsEveryEnrichedNotificationGenericBeforeItAnswers) {
    show(desktopNotification(1, "Ann: see you at 6", "chat_received_channel_id",
                             R"({"owner":"me","action":"OPEN_CHAT_ACTIVITY","deviceId":"ann"})"));
    show(desktopNotification(1007, "Ann: SOS", "sos_received_channel_id",
                             R"({"owner":"me","action":"OPEN_GROUP_ACTIVITY","groupId":"g"})"));
    show(desktopNotification(3, "Fire at the station", "area_alert_channel_id",
                             R"({"owner":"me","action":"OPEN_AREA_ACTIVITY","postId":"sos-post"})"));
    show(desktopNotification(0, "Ulvoxen", "user_nearby_channel_id",
                             R"({"action":"OPEN_DEVICE_ACTIVITY","owner":"me","ulvoxGenericPreview":true})"));
    show(desktopNotification(4, "Arrival", "arrival_check_in", R"({"action":"OPEN_EMERGENCY_ACTIVITY"})"));
    show(desktopNotification(2, "photo.jpg", "file_transfer_channel_id"));
    // Counted before retiring, so the checks below can look at the replacements alone.
    const auto before = m_service.notified.size();
    m_bridge = std::make_unique<PlatformNotificationActionBridge>(m_channels);

    // Identifier 3 counts as an SOS because its postId is in the list given here, while 1007 gets
    // the SOS texts without being listed. "Nearby emergency alert" becomes the title and "View
    // SOS" the body of those two; "Open it" is the body for the others.
    EXPECT_TRUE(test::runTask(
        m_bridge->retireEnrichedPreviews("me", {"sos-post"}, "View SOS", "Nearby emergency alert", "Open it")));
    // Every replacement was answered by the service before the answer came.
    ASSERT_EQ(m_service.notified.size(), before + 3);
    struct Expected {
        std::int32_t id;
        const char* title;
        const char* body;
        const char* payload;
    };
    // Sorted by identifier, as shown returns them, and not in the order of posting. Payloads are
    // compared as exact text, so the markers have to follow the existing keys, which keep their
    // order. A null payload stands for a notification without one.
    const Expected expected[] = {
        {0, "Ulvoxen", "body of 0", R"({"action":"OPEN_DEVICE_ACTIVITY","owner":"me","ulvoxGenericPreview":true})"},
        {1, "Ulvoxen", "Open it",
         R"({"owner":"me","action":"OPEN_CHAT_ACTIVITY","deviceId":"ann","ulvoxGenericPreview":true})"},
        {2, "photo.jpg", "body of 2", nullptr},
        {3, "Nearby emergency alert", "View SOS",
         R"({"owner":"me","action":"OPEN_AREA_ACTIVITY","postId":"sos-post","ulvoxGenericPreview":true,)"
         R"("ulvoxPreviewSos":true})"},
        {4, "Arrival", "body of 4", R"({"action":"OPEN_EMERGENCY_ACTIVITY"})"},
        {1007, "Nearby emergency alert", "View SOS",
         R"({"owner":"me","action":"OPEN_GROUP_ACTIVITY","groupId":"g","ulvoxGenericPreview":true,)"
         R"("ulvoxPreviewSos":true})"},
    };
    const auto shown = m_notifications->shown();
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(shown.size(), std::size(expected));
    for (std::size_t index = 0; index < shown.size(); ++index) {
        SCOPED_TRACE(expected[index].id);
        EXPECT_EQ(shown[index].id, expected[index].id);
        EXPECT_EQ(shown[index].title, expected[index].title);
        EXPECT_EQ(shown[index].body, expected[index].body);
        EXPECT_EQ(shown[index].payload, expected[index].payload ? std::optional<std::string>(expected[index].payload)
                                                                : std::nullopt);
    }
    // Looks at the calls made by retiring. None may open a second notification beside the old one,
    // and none may still carry a real title such as "Ann: SOS".
    for (std::size_t index = before; index < m_service.notified.size(); ++index) {
        EXPECT_NE(m_service.notified[index].replaces, 0U) << "each replaces the shown one";
        EXPECT_TRUE(m_service.notified[index].summary == QStringLiteral("Ulvoxen") ||
                    m_service.notified[index].summary == QStringLiteral("Nearby emergency alert"));
    }
    // The payloads now carry the generic marker, so a second call sends nothing, even though it
    // comes with other texts.
    EXPECT_TRUE(test::runTask(m_bridge->retireEnrichedPreviews("me", {}, "View SOS", "Alert", "Open it")));
    EXPECT_EQ(m_service.notified.size(), before + 3) << "generic notifications stay as they are";
}

TEST_F(DesktopNotificationsSession, ResettingLocalDataClosesEveryNotification) {
    show(desktopNotification(1, "Ann", "chat_received_channel_id", R"({"action":"OPEN_CHAT_ACTIVITY"})"));
    show(desktopNotification(890, "Baby monitor", "baby_monitor_alerts_v1"));
    test::runTask(m_notifications->schedule(desktopNotification(4, "Check in", "arrival_check_in"), seconds(60)));
    int clicks = 0;
    QObject::connect(m_notifications.get(), &FreedesktopNotifications::activated, [&] { ++clicks; });
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {m_service.notified[0].assigned, QStringLiteral("default")});
    // The click has to arrive before the reset, or there would be no kept payload for the reset to
    // drop.
    ASSERT_TRUE(test::spinBusUntil([&] { return clicks == 1; }));
    // Goes through the channel and not straight to the handler, so the registration made by
    // install is exercised as well.
    test::runTask(m_channels.invokeNative(kNotificationActionsChannel, "resetLocalData", Value()));
    EXPECT_EQ(test::runTask(m_handler->handle("takeOpen", Value())), Value()) << "the click went with the data";
    // Both the clickable notification and the one without a payload are closed; the reminder was
    // never shown and needs no close.
    EXPECT_EQ(m_service.closed.size(), 2U);
    EXPECT_TRUE(m_service.open.isEmpty());
    EXPECT_TRUE(m_notifications->shown().empty());
    EXPECT_TRUE(m_notifications->pendingRequests().empty());
    // Reaches the moment the reminder was due. Had its timer survived the reset, a third Notify
    // would follow.
    m_timers.advance(seconds(60));
    EXPECT_EQ(m_service.notified.size(), 2U) << "a withdrawn reminder never shows";
}

TEST_F(DesktopNotificationsSession, ADueReminderIsShown) {
    test::runTask(m_notifications->schedule(desktopNotification(4, "Check in", "arrival_check_in"), seconds(60)));
    // One second short of the delay, so nothing may have been sent yet.
    m_timers.advance(seconds(59));
    EXPECT_TRUE(m_service.notified.empty());
    m_timers.advance(seconds(1));
    // The timer only starts the call. The notification counts as shown after the service's reply
    // has crossed the bus, so the test has to spin here.
    ASSERT_TRUE(test::spinBusUntil([this] { return !m_notifications->shown().empty(); }));
    EXPECT_EQ(m_service.notified.at(0).summary, QStringLiteral("Check in"));
    EXPECT_TRUE(m_notifications->pendingRequests().empty());
}

// Builds the arguments of one "post". Labels for every kind of button are included each time, so
// the buttons that appear depend on the context and the service and not on which labels were sent.
// The identifier is 7 throughout; callers vary the tag.
ValueMap actionablePost(NotificationActionContext context, std::string tag) {
    return ValueMap{{"owner", "owner-1"},
                    {"id", 7},
                    {"tag", Value(std::move(tag))},
                    {"title", "Ann"},
                    {"body", "Hello"},
                    {"channel", "chat_received_channel_id"},
                    {"context", context.toJson()},
                    {"labels", Value(ValueMap{{"reply", "Reply"},
                                              {"read", "Mark as read"},
                                              {"coming", "I'm on my way"},
                                              {"where", "Where are you?"},
                                              {"confirm", "I have arrived"},
                                              {"extend", "Add time"}})}};
}

TEST_F(DesktopNotificationsSession, ButtonsByLabelAPressCompletedWithItsFeedbackAndAPurge) {
    m_bridge = std::make_unique<PlatformNotificationActionBridge>(m_channels);
    int announced = 0;
    QObject::connect(m_bridge.get(), &PlatformNotificationActionBridge::changes, [&announced] { ++announced; });
    const ProtocolTime issued{milliseconds(1'700'000'000'000)};
    NotificationActionContext sos(NotificationScope::contact, "owner-1", "peer", "message-1", issued, 0,
                                  std::string("print"), true, {{"On it", ExpressMessage::coming}});
    // The context is marked as an SOS and has one quick reply, "On it". The mark brings the
    // "coming" and "where" buttons, which an ordinary chat does not get.
    ASSERT_TRUE(test::runTask(m_bridge->post(actionablePost(sos, "ulvox:chat:peer"))));
    ASSERT_EQ(m_service.notified.size(), 1U);
    // Actions are a flat list of key and label in turn, so eight entries make four buttons. The
    // number in "choice:0" is the position in the list of quick replies.
    EXPECT_EQ(m_service.notified[0].actions,
              (QStringList{QStringLiteral("read"), QStringLiteral("Mark as read"), QStringLiteral("choice:0"), QStringLiteral("On it"), QStringLiteral("coming"),
                           QStringLiteral("I'm on my way"), QStringLiteral("where"), QStringLiteral("Where are you?")}))
        << "no typed reply: the fake announces no inline-reply";

    const uint shown = m_service.notified[0].assigned;
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(shown), QStringLiteral("choice:0")});
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 0; }));
    const auto pending = test::runTask(m_bridge->pending(m_now));
    ASSERT_EQ(pending.size(), 1U);
    // The key "choice:0" has been translated: the journal holds a reply whose input is the text of
    // the button, so the application need not know the keys.
    EXPECT_EQ(pending[0].kind(), NotificationActionKind::reply);
    EXPECT_EQ(pending[0].input(), "On it");
    // The whole context comes back through the journal's JSON form unchanged.
    EXPECT_EQ(pending[0].context(), sos);

    test::runTask(m_bridge->complete(pending[0].token(), "Saved on this device"));
    ASSERT_EQ(m_service.notified.size(), 2U);
    // The feedback takes the place of the pressed notification, under the number the service gave
    // it, instead of appearing as a second one.
    EXPECT_EQ(m_service.notified[1].replaces, shown);
    EXPECT_EQ(m_service.notified[1].body, QStringLiteral("Saved on this device"));
    EXPECT_TRUE(m_service.notified[1].actions.isEmpty()) << "the answer replaces the buttons";
    // Completing took the token out of the journal, so the press cannot be handed over again.
    EXPECT_TRUE(test::runTask(m_bridge->pending(m_now)).empty());

    // A trip's reminder: "I have arrived" and each extension.
    NotificationActionContext trip(NotificationScope::journey, "owner-1", "journey-key", "CheckIn-0123456789abcdef",
                                   issued, 0, std::nullopt, false, {}, {{"15 min", 900}, {"30 min", 1800}});
    ASSERT_TRUE(test::runTask(m_bridge->post(actionablePost(trip, "ulvox:journey:journey-key"))));
    // A trip gets "confirm" and one button per extension, keyed by position. The extension buttons
    // show their own labels, so the general "Add time" label does not appear.
    EXPECT_EQ(m_service.notified.back().actions,
              (QStringList{QStringLiteral("confirm"), QStringLiteral("I have arrived"), QStringLiteral("extend:0"), QStringLiteral("15 min"), QStringLiteral("extend:1"),
                           QStringLiteral("30 min")}));
    const uint reminder = m_service.notified.back().assigned;
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(reminder), QStringLiteral("extend:1")});
    // The counter runs on through the whole test, so each wait asks for one more than the wait
    // before it.
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 1; }));
    ASSERT_EQ(test::runTask(m_bridge->pending(m_now)).size(), 1U);

    // Purging the conversation closes its notification and leaves the trip's
    // press; purging the trip drops that too.
    test::runTask(m_bridge->purge(NotificationScope::contact, std::string("peer")));
    // The contact's notification still shows its feedback and is closed although its press has
    // already left the journal. The list holds the service's numbers in the order of closing.
    EXPECT_EQ(m_service.closed, std::vector<uint>{shown});
    EXPECT_EQ(test::runTask(m_bridge->pending(m_now)).size(), 1U);
    test::runTask(m_bridge->purge(NotificationScope::journey, std::string("journey-key")));
    // The trip's press has not been reported yet; purging its scope and target closes the
    // notification and drops the press in one call.
    EXPECT_EQ(m_service.closed, (std::vector<uint>{shown, reminder}));
    EXPECT_TRUE(test::runTask(m_bridge->pending(m_now)).empty());

    // The application lock turns the texts generic and keeps the buttons.
    auto enriched = actionablePost(sos, "ulvox:chat:peer");
    enriched.set(Value("previewPrivacy"), Value("enriched"));
    ASSERT_TRUE(test::runTask(m_bridge->post(enriched)));
    // Remembered so that the replacement can be compared button by button: retiring may change the
    // texts but must leave the answers usable.
    const auto buttons = m_service.notified.back().actions;
    EXPECT_TRUE(test::runTask(m_bridge->retireEnrichedPreviews("owner-1", {}, "View SOS", "SOS", "Open it")));
    // The SOS texts are chosen although the list of SOS posts is empty here, since the context
    // itself says that this is an SOS.
    EXPECT_EQ(m_service.notified.back().summary, QStringLiteral("SOS"));
    EXPECT_EQ(m_service.notified.back().body, QStringLiteral("View SOS"));
    EXPECT_EQ(m_service.notified.back().actions, buttons);

    // A click on the notification itself opens what it is about.
    auto withPayload = actionablePost(sos, "ulvox:chat:peer");
    withPayload.set(Value("payload"), Value(R"({"action":"OPEN_CHAT"})"));
    ASSERT_TRUE(test::runTask(m_bridge->post(withPayload)));
    // A payload adds the "default" action, the one a desktop invokes for a click on the
    // notification itself. It comes before the answer buttons, and its label is empty.
    EXPECT_EQ(m_service.notified.back().actions.mid(0, 2), (QStringList{QStringLiteral("default"), QString()}));
    m_service.emitSignal(QStringLiteral("ActionInvoked"),
                         {QVariant::fromValue(m_service.notified.back().assigned), QStringLiteral("default")});
    // Clicks are announced through the same signal as presses, so the counter rises here too. The
    // checks that follow tell them apart: the payload is there to take, and the journal is still
    // empty.
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 2; }));
    EXPECT_EQ(test::runTask(m_bridge->takeOpen()), R"({"action":"OPEN_CHAT"})");
    EXPECT_TRUE(test::runTask(m_bridge->pending(m_now)).empty()) << "a click is no press";

    // Erasing the local data closes the notifications with buttons and drops
    // their presses.
    const uint last = m_service.notified.back().assigned;
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(last), QStringLiteral("read")});
    // Makes sure that there is a kept press as well as an open notification for the reset to
    // remove.
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 3; }));
    test::runTask(m_handler->handle("resetLocalData", Value()));
    EXPECT_EQ(m_service.closed.back(), last);
    EXPECT_TRUE(test::runTask(m_bridge->pending(m_now)).empty());

    // Without a context the notification goes the local path.
    EXPECT_FALSE(test::runTask(m_bridge->post(ValueMap{{"tag", "t"}, {"title", "x"}})));
}

TEST_F(DesktopNotificationsSession, TypedRepliesOnlyWhereTheServiceTakesThemAndOnlyNonEmptyAndBounded) {
    // SetUp has already initialised the client against a service without typed replies. The
    // capability is added afterwards, so a second initialize is needed for the client to learn of
    // it.
    m_service.capabilities << QStringLiteral("inline-reply");
    ASSERT_TRUE(test::runTask(m_notifications->initialize()));
    ASSERT_TRUE(m_notifications->inlineReply());
    m_bridge = std::make_unique<PlatformNotificationActionBridge>(m_channels);
    int announced = 0;
    QObject::connect(m_bridge.get(), &PlatformNotificationActionBridge::changes, [&announced] { ++announced; });
    const ProtocolTime issued{milliseconds(1'700'000'000'000)};
    NotificationActionContext chat(NotificationScope::contact, "owner-1", "peer", "message-1", issued, 0,
                                   std::string("print"), false, {});
    ASSERT_TRUE(test::runTask(m_bridge->post(actionablePost(chat, "ulvox:chat:peer"))));
    // The text field comes first. The context is no SOS and has no quick replies, so "read" is the
    // only button besides it.
    EXPECT_EQ(m_service.notified.back().actions,
              (QStringList{QStringLiteral("inline-reply"), QStringLiteral("Reply"), QStringLiteral("read"),
                           QStringLiteral("Mark as read")}));
    const uint shown = m_service.notified.back().assigned;
    NotificationActionContext trip(NotificationScope::journey, "owner-1", "journey-key", "CheckIn-0123456789abcdef",
                                   issued, 0, std::nullopt, false, {}, {{"15 min", 900}});
    ASSERT_TRUE(test::runTask(m_bridge->post(actionablePost(trip, "ulvox:journey:journey-key"))));
    EXPECT_FALSE(m_service.notified.back().actions.contains(QStringLiteral("inline-reply"))) << "a trip takes no text";
    const uint reminder = m_service.notified.back().assigned;

    // Sends what a service emits when the user submits typed text: the notification's number and
    // the text.
    const auto reply = [this](uint id, const QString& text) {
        m_service.emitSignal(QStringLiteral("NotificationReplied"), {QVariant::fromValue(id), text});
    };
    // Refused, each announcing nothing: blank text, text past the bound, the
    // field's key as a button, text on the reminder, text on a notification
    // not shown by this process. The valid reply after them shows they were
    // all handled (the service's signals arrive in order).
    reply(shown, QStringLiteral("  \n "));
    // One byte past the bound. The bound is in bytes, and "x" takes one byte in UTF-8, so the
    // number of characters equals the number of bytes.
    reply(shown, QString(NotificationCommand::kMaxInputBytes + 1, QLatin1Char('x')));
    // A service may report the field's key like a button, without a text. That must not be kept as
    // an empty reply.
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(shown), QStringLiteral("inline-reply")});
    reply(reminder, QStringLiteral("Almost there"));
    // The fake has given out 1 and 2 so far, so 101 belongs to no notification of this process.
    reply(shown + 100, QStringLiteral("Elsewhere"));
    reply(shown, QStringLiteral("  At the north gate \u00e0 midi  "));
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 0; }));
    auto pending = test::runTask(m_bridge->pending(m_now));
    ASSERT_EQ(pending.size(), 1U);
    // Exactly one announcement for the six signals sent: the five refused ones came first and
    // would have been counted by now.
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(pending[0].kind(), NotificationActionKind::reply);
    // Only the outer blanks are removed. The inner spaces and the accented letter pass through the
    // bus and the journal unchanged.
    EXPECT_EQ(pending[0].input(), "At the north gate \u00e0 midi") << "kept trimmed";
    EXPECT_FALSE(pending[0].express().has_value()) << "typed text is no quick reply";
    EXPECT_EQ(pending[0].context(), chat);

    // A reply of exactly the bound is kept; once answered, the field is gone.
    reply(shown, QString(NotificationCommand::kMaxInputBytes, QLatin1Char('y')));
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 1; }));
    pending = test::runTask(m_bridge->pending(m_now));
    // The earlier reply is still unreported, so the one at the bound makes two. The bound is
    // inclusive: this text is one byte shorter than the one refused above.
    ASSERT_EQ(pending.size(), 2U);
    // Both presses came from the same notification, and each is reported under its own token.
    for (const auto& press : pending) test::runTask(m_bridge->complete(press.token(), "Saved on this device"));
    EXPECT_TRUE(m_service.notified.back().actions.isEmpty());
    // Sent after the notification was answered, so it has to be ignored. The valid press on the
    // reminder follows it on purpose: when that one is announced, this reply has been handled
    // already.
    reply(shown, QStringLiteral("Once more"));
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(reminder), QStringLiteral("extend:0")});
    ASSERT_TRUE(test::spinBusUntil([&] { return announced > 2; }));
    pending = test::runTask(m_bridge->pending(m_now));
    ASSERT_EQ(pending.size(), 1U) << "the answered notification takes no more text";
    // The single press left is the extension from the reminder, so completing the chat's presses
    // did not disturb the trip's buttons.
    EXPECT_EQ(pending[0].kind(), NotificationActionKind::extend);
}

}  // namespace
}  // namespace ulvox
