// The capture indicator on Linux: the application's local media indicators
// against the shell's handler over a fake org.freedesktop.Notifications on
// a private session bus (dbus-run-session). One notification per
// presentation, the Stop action and the user's dismissal reaching the
// session's stop hook, the recording line, and the release closing it. The
// outer test runs this executable again inside the session for the suite
// LocalMediaIndicatorSession only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSet>

#include "shell/freedesktop_notifications.h"
#include "shell/local_media_handler.h"
#include "test_support/async_test.h"
#include "test_support/private_session_bus.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"

namespace ulvox::local_media_indicator_shell_cases {
namespace {

// Both insidePrivateSessionBus and runInPrivateSessionBus get this name. It is how the inner run
// is told apart from the outer one, so the two calls have to agree or the session suite would skip
// itself.
constexpr const char* kInsideIndicatorSession = "ULVOX_TEST_LOCAL_MEDIA_SESSION";
// Both tokens are 24 characters long. They differ in text so that a mix-up of session and
// recording tokens would show.
const std::string kSession = "SessionSessionSessionSes";
const std::string kRecording = "RecordingRecordingRecord";

// Plays the notification server for the handler under test. It records the calls it answers and
// keeps the set of notifications that a desktop would still be showing, so tests can check both
// the traffic and the end state.
class IndicatorFakeService final : public test::SessionBusFake {
public:
    // handleMessage fills the first six fields by position, so their order has to follow the order
    // of the initialisers there. The id in assigned is decided afterwards and stays 0 until then.
    struct Notify {
        uint replaces = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = -1;
        uint assigned = 0;
    };

    IndicatorFakeService()
        : SessionBusFake("ulvox-fake-indicator-notifications", QString::fromUtf8(FreedesktopNotifications::kPath),
                         QString::fromUtf8(FreedesktopNotifications::kService)) {}

    // Sends the signal and nothing more. A test that plays the user closing a notification has to
    // take the id out of open itself.
    void emitSignal(const QString& name, const QVariantList& arguments) {
        sendSignal(QStringLiteral("org.freedesktop.Notifications"), name, arguments);
    }

    // Returns true only for a call it has answered. Another interface, an unknown member or a
    // wrong number of arguments gives false, with no reply sent from here and nothing recorded.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.Notifications")) return false;
        const auto arguments = message.arguments();
        if (message.member() == QStringLiteral("Notify") && arguments.size() == 8) {
            // Arguments 0 and 2, the application name and the icon in the desktop notification
            // interface, are not kept.
            Notify notify{arguments[1].toUInt(),
                          arguments[3].toString(),
                          arguments[4].toString(),
                          arguments[5].toStringList(),
                          qdbus_cast<QVariantMap>(arguments[6]),
                          arguments[7].toInt()};
            // An id is reused only while that notification is still open. The first call with
            // replaces 0 gets 1; a later call with replaces 1 gets 1 again, but if 1 was closed in
            // between it gets 2. Ids start at 1 because 0 means "replace nothing".
            notify.assigned = notify.replaces != 0 && open.contains(notify.replaces) ? notify.replaces : ++m_last;
            open.insert(notify.assigned);
            notified.push_back(notify);
            // The reply has to carry an unsigned 32-bit id, which holds because assigned is a
            // uint.
            connection.send(message.createReply(QVariant::fromValue(notify.assigned)));
        } else if (message.member() == QStringLiteral("CloseNotification") && arguments.size() == 1) {
            // The id goes into closed even if it was not open, so closed counts the calls made and
            // open tells what is left. No NotificationClosed signal follows from here.
            open.remove(arguments[0].toUInt());
            closed.push_back(arguments[0].toUInt());
            connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }

    std::vector<Notify> notified;
    std::vector<uint> closed;
    QSet<uint> open;

private:
    uint m_last = 0;
};

// Starts the session suite as a second run of this executable. The skip keeps that inner run from
// starting yet another one should this test be selected there.
TEST(LocalMediaIndicatorShellTest, TheSessionSuitePassesInsideAPrivateSession) {
    if (test::insidePrivateSessionBus(kInsideIndicatorSession)) GTEST_SKIP() << "already inside the session";
    test::runInPrivateSessionBus(kInsideIndicatorSession, "LocalMediaIndicatorSession.*");
}

// A handler built without a notifications object still installs, but its indicator methods answer
// as if nobody implemented them. This needs no bus, so it runs in the outer process.
TEST(LocalMediaIndicatorShellTest, WithoutNotificationsTheIndicatorMethodsAreMissing) {
    PlatformChannels channels;
    LocalMediaHandler handler;
    handler.install(channels);
    test::expectTaskError<MissingPluginException>(
        channels.invokeNative(LocalMediaHandler::kChannel, "recordingCapabilities", Value()),
        "No implementation found for method recordingCapabilities on channel fr.korvaldi.ulvoxen/local_media");
}

class LocalMediaIndicatorSession : public ::testing::Test {
protected:
    // The fake is published before the client object is made, so the first call already finds a
    // server. When the skip is taken the pointers below stay null, and TearDown still runs.
    void SetUp() override {
        if (!test::insidePrivateSessionBus(kInsideIndicatorSession)) {
            GTEST_SKIP() << "runs inside a private session bus";
        }
        ASSERT_TRUE(m_service.publish());
        m_notifications = std::make_unique<FreedesktopNotifications>(QDBusConnection::sessionBus(), m_timers);
        m_handler = std::make_unique<LocalMediaHandler>(*m_notifications);
        m_handler->install(m_channels);
        m_indicators = std::make_shared<LocalMediaIndicators>(m_channels, true);
        m_indicators->initialize();
    }

    void TearDown() override {
        // Disposal is a task that may still need the channel, so it is run to its end while the
        // handler is installed. The objects then go in the reverse order of their making, because
        // the handler was built on the notifications object.
        if (m_indicators) test::runTask(m_indicators->dispose().wait({}));
        m_indicators.reset();
        m_handler.reset();
        m_notifications.reset();
    }

    // Takes an indicator through the whole opening sequence: reserve, present, then active. The
    // check given to each step always agrees, so nothing is abandoned halfway, and the hook only
    // counts, which lets tests tell one stop from two.
    std::shared_ptr<LocalMediaIndicator> presented(bool monitor = true) {
        auto indicator = m_indicators->reserve(
            "account-1", monitor,
            [this]() -> QCoro::Task<void> {
                ++m_stops;
                co_return;
            },
            kSession);
        const auto check = [] { return true; };
        test::runTask(indicator->present("Microphone on", false, check, true, false, "Stop", "Stopping", "Monitor"));
        test::runTask(indicator->active(check));
        return indicator;
    }

    IndicatorFakeService m_service;
    VirtualTimerFactory m_timers;
    PlatformChannels m_channels;
    std::unique_ptr<FreedesktopNotifications> m_notifications;
    std::unique_ptr<LocalMediaHandler> m_handler;
    std::shared_ptr<LocalMediaIndicators> m_indicators;
    int m_stops = 0;
};

TEST_F(LocalMediaIndicatorSession, APresentationShowsOneResidentNotificationUntilReleased) {
    auto indicator = presented();
    ASSERT_EQ(m_service.notified.size(), 1U);
    // This refers into the vector, so another Notify from here on could leave it dangling. The
    // size check further down confirms that the queries add none.
    const auto& shown = m_service.notified[0];
    EXPECT_EQ(shown.summary, QStringLiteral("Monitor"));
    EXPECT_EQ(shown.body, QStringLiteral("Microphone on"));
    EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("stop"), QStringLiteral("Stop")}));
    EXPECT_TRUE(shown.hints.value(QStringLiteral("resident")).toBool());
    // In the notification interface 0 means no expiry, while -1, the default of the field, leaves
    // the choice to the server.
    EXPECT_EQ(shown.timeout, 0) << "it never expires by itself";
    test::runTask(indicator->beforeCapture([] { return true; }));
    EXPECT_TRUE(test::runTask(indicator->refresh()));
    EXPECT_TRUE(test::runTask(m_indicators->supportsTypedRecordingIndication()) == false)
        << "not while an indicator is lent";
    EXPECT_EQ(m_service.notified.size(), 1U) << "queries show nothing new";

    test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    EXPECT_EQ(m_service.closed, std::vector<uint>{shown.assigned});
    EXPECT_FALSE(m_handler->shownToken());
    EXPECT_FALSE(m_indicators->current());
    EXPECT_TRUE(test::runTask(m_indicators->supportsTypedRecordingIndication()));
    // A release by the owner must not come back to it as a stop request.
    EXPECT_EQ(m_stops, 0);
}

TEST_F(LocalMediaIndicatorSession, TheRecordingLineIsAddedAndRemovedInTheSameNotification) {
    auto indicator = presented();
    test::runTask(indicator->showRecording("Recording", [] { return true; }, MonitorRecordingKind::audioVideo,
                                           kRecording));
    ASSERT_TRUE(indicator->recordingIndication());
    ASSERT_EQ(m_service.notified.size(), 2U);
    // The update names the id of the first notification, so the user sees one notification change
    // and not a second one appear.
    EXPECT_EQ(m_service.notified[1].replaces, m_service.notified[0].assigned);
    EXPECT_EQ(m_service.notified[1].body, QStringLiteral("Microphone on\nRecording"));
    test::runTask(indicator->hideRecording(kRecording).wait({}));
    ASSERT_EQ(m_service.notified.size(), 3U);
    EXPECT_EQ(m_service.notified[2].body, QStringLiteral("Microphone on"));
    EXPECT_FALSE(indicator->recordingToken());
}

TEST_F(LocalMediaIndicatorSession, StopReachesTheOwnersStopHook) {
    auto indicator = presented();
    const uint shown = m_service.notified[0].assigned;
    // The default action, a click on the notification itself, comes first and must be ignored. If
    // it counted as a stop, the last check of this test would find 2 instead of 1.
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {shown, QStringLiteral("default")});
    m_service.emitSignal(QStringLiteral("ActionInvoked"), {shown, QStringLiteral("stop")});
    ASSERT_TRUE(test::spinBusUntil([this] { return m_stops == 1; }));
    EXPECT_TRUE(indicator->retired());
    // The notification now says it is stopping, without a Stop action.
    ASSERT_EQ(m_service.notified.size(), 2U);
    EXPECT_EQ(m_service.notified[1].body, QStringLiteral("Stopping"));
    EXPECT_TRUE(m_service.notified[1].actions.isEmpty());
    test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    EXPECT_FALSE(m_service.open.contains(shown));
    EXPECT_EQ(m_stops, 1);
}

TEST_F(LocalMediaIndicatorSession, ANotificationClosedByTheUserFailsTheRefreshAndStopsTheSession) {
    auto indicator = presented();
    // Copied rather than referenced, since the stopping notification grows the vector.
    const uint shown = m_service.notified[0].assigned;
    // The desktop's reason 2: dismissed by the user.
    m_service.open.remove(shown);
    m_service.emitSignal(QStringLiteral("NotificationClosed"), {shown, 2U});
    ASSERT_TRUE(test::spinBusUntil([this] { return m_stops == 1; }));
    // The account has to be the one that presented() reserves with, or the answer would be false
    // for the wrong reason.
    ValueMap binding{{"token", kSession}, {"account", "account-1"}};
    EXPECT_FALSE(test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, "state", Value(binding))).isTrue());
    EXPECT_FALSE(test::runTask(indicator->refresh()));
    test::runTask(indicator->releaseAfterMediaStopped().wait({}));
    // The server has already dropped the id, so the release sends no CloseNotification. Unlike
    // after the Stop action, no "Stopping" text is shown either.
    EXPECT_TRUE(m_service.closed.empty()) << "nothing left to close";
    EXPECT_EQ(m_service.notified.size(), 1U);
}

// Talks to the channel directly, without LocalMediaIndicators, to reach the handler's own rule:
// token and account together identify a presentation. Both calls use the same token, and the
// account alone makes the second one a different binding.
TEST_F(LocalMediaIndicatorSession, APresentationForAnotherBindingReplacesTheShownIndicator) {
    ValueMap first{{"token", kSession},  {"account", "a"},     {"title", "T"},
                   {"body", "B"},        {"stop", "S"},        {"stopping", "…"}};
    ValueMap second = first;
    second.set("account", "b");
    EXPECT_TRUE(test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, "present", Value(first))).isTrue());
    EXPECT_TRUE(test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, "present", Value(second))).isTrue());
    EXPECT_EQ(m_service.closed, std::vector<uint>{m_service.notified[0].assigned});
    ValueMap firstBinding{{"token", kSession}, {"account", "a"}};
    // The replaced binding no longer counts as active, although its token is that of the shown
    // indicator.
    EXPECT_FALSE(
        test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, "active", Value(firstBinding))).isTrue());
    test::expectTaskError<PlatformException>(
        m_channels.invokeNative(LocalMediaHandler::kChannel, "present", Value(ValueMap{{"token", kSession}})),
        "Expected token and account");
    test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, "release",
                                          Value(ValueMap{{"token", kSession}, {"account", "b"}})));
    EXPECT_TRUE(m_service.open.isEmpty());
}

}  // namespace
}  // namespace ulvox::local_media_indicator_shell_cases
