// The sharing network over the channel service and a double of the shell,
// with its LAN reservation on a real LAN transport, and the Wi-Fi QR text.
#include "ulvoxen_app/links/sharing/app_sharing_hotspot.h"

#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"
#include "ulvoxen_app/transport_service/ports/sharing_network_ports.h"
#include "ulvoxen_app/links/testing/hotspot_test_support.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The channel service, with every stop the hotspot asks for counted.
class SharingCountingNative final : public HotspotNative {
public:
    // The test keeps its own handle on the inner service, so it can still read ownerToken() there
    // while the hotspot sees only this wrapper.
    explicit SharingCountingNative(std::shared_ptr<MethodChannelHotspotNative> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<HotspotNativeState> state() override { return m_inner->state(); }
    QCoro::Task<HotspotHostNetwork> host(std::string token) override { return m_inner->host(std::move(token)); }
    QCoro::Task<HotspotJoinedNetwork> join(std::string token, HotspotParameters parameters) override {
        return m_inner->join(std::move(token), std::move(parameters));
    }
    // This is a plain function and not a coroutine, so the count goes up at the call itself. A
    // stop that is still waiting for the shell, or that the shell then refuses, is therefore
    // counted as well.
    QCoro::Task<void> stop(std::string token) override {
        ++stops;
        return m_inner->stop(std::move(token));
    }
    HotspotLostTokens& lostTokens() override { return m_inner->lostTokens(); }
    QCoro::Task<void> close() override { return m_inner->close(); }
    int stops = 0;

private:
    std::shared_ptr<MethodChannelHotspotNative> m_inner;
};

// The screens' dialog: shown only while current, confirmed or not.
struct RecordingSharingScreens final : SharingNetworkScreens {
    // The current check runs twice: a request that is already stale leaves no entry in dialogs,
    // and a confirmation counts only while the request is still current.
    QCoro::Task<bool> showHotspotNetworkDialog(std::function<bool()> current,
                                               HotspotNetworkDialogRequest request) override {
        if (!current()) co_return false;
        dialogs.push_back(request.message);
        co_return confirm && current();
    }
    // Only the QR text is kept; the first argument is ignored.
    void showSharingWifiView(const std::string&, const std::string& qrText) override { views.push_back(qrText); }
    std::vector<std::string> dialogs;
    std::vector<std::string> views;
    bool confirm = true;
};

class AppSharingHotspotTest : public test::AsyncTest {
protected:
    AppSharingHotspotTest() { channels.setNativeHandler(kHotspotChannel, shell.handler()); }

    // The hotspot goes first, then the service and the transport it was built on. Failures a test
    // left in the shell double are cleared before the channel service closes, so that an injected
    // refusal cannot disturb the teardown of an otherwise passing test.
    void TearDown() override {
        hotspot.reset();
        shell.failures.clear();
        run(inner->close());
        run(lan.dispose());
        test::AsyncTest::TearDown();
    }

    // Builds the hotspot from collaborators that log their name in events and read the fixture's
    // flags when they are called. A test can thus change approved, permitted or wanted at any
    // moment, and the order of events shows the order of the steps. The hotspot member shares
    // ownership until TearDown or the next make().
    std::shared_ptr<AppSharingHotspot> make() {
        AppSharingHotspotCollaborators collaborators;
        collaborators.approve = [this](std::function<bool()> current,
                                       SharedResult<void> abandoned) -> QCoro::Task<bool> {
            events.push_back("approve");
            // The dialog double answers with confirm, so approved has to be copied into it before
            // the dialog is asked.
            screens.confirm = approved;
            HotspotNetworkDialogRequest request{.message = "This device will host a Wi-Fi network",
                                                .cancelled = abandoned};
            auto asking = screens.showHotspotNetworkDialog(std::move(current), std::move(request));
            co_return co_await asking;
        };
        // The event is logged before the answer, so a refused permission still shows that the step
        // was reached.
        collaborators.permission = [this](std::function<bool()>, SharedResult<void>) -> QCoro::Task<bool> {
            events.push_back("permission");
            co_return permitted;
        };
        collaborators.stop = [this]() -> QCoro::Task<void> {
            events.push_back("owner stop");
            co_return;
        };
        // Read live, so clearing wanted makes a hotspot that already exists stale too.
        collaborators.current = [this] { return wanted; };
        // Each call makes a new reservation over the one real LAN transport. That is why tests can
        // check lan.isPaused() itself and not just the logged callbacks.
        collaborators.reserveLan = [this] {
            return std::make_shared<HotspotLanReservation>(
                lan,
                [this]() -> QCoro::Task<void> {
                    events.push_back("paused");
                    co_return;
                },
                [this]() -> QCoro::Task<void> {
                    events.push_back("resumed");
                    co_return;
                });
        };
        hotspot = std::make_shared<AppSharingHotspot>(native, collaborators, timers);
        return hotspot;
    }

    // The declaration order matters: inner is built on channels and native wraps inner, so each
    // has to come after what its initializer uses.
    PlatformChannels channels;
    test::HotspotShellDouble shell;
    std::shared_ptr<MethodChannelHotspotNative> inner =
        std::make_shared<MethodChannelHotspotNative>(MethodChannel(channels, kHotspotChannel), true, false);
    std::shared_ptr<SharingCountingNative> native = std::make_shared<SharingCountingNative>(inner);
    LanTransport lan{timers,
                     [] { return true; },
                     std::make_shared<const MeshIdentity>(MeshIdentity::create()),
                     [] { return false; },
                     [] { return PeerProfile(); },
                     [] { return std::shared_ptr<const MeshIdentity>(); },
                     [] { return PeerProfile(); }};
    std::shared_ptr<AppSharingHotspot> hotspot;
    RecordingSharingScreens screens;
    std::vector<std::string> events;
    // The three answers the collaborators give; all true is the path on which hosting succeeds.
    bool approved = true;
    bool permitted = true;
    bool wanted = true;
};

TEST_F(AppSharingHotspotTest, HostsUnderItsOwnTokenAndStopsEverythingOnClose) {
    auto sharing = make();
    // The token exists from construction, before anything was asked of the user or the shell.
    EXPECT_EQ(sharing->token().size(), 24u);
    EXPECT_TRUE(screens.dialogs.empty());
    // The same call fails in two ways: with the not-ready message before a start, and with the
    // ended message after the close at the end of this test.
    test::expectError<StateError>([&] { sharing->reservation(); }, kSharingNetworkNotReady);
    const HotspotHostNetwork network = run(test::awaitResult(sharing->start()));
    EXPECT_EQ(network.ssid(), "Ulvoxen 12");
    // The shell must get the hotspot's own token, because later stops and lost reports are matched
    // by it.
    EXPECT_EQ(*shell.arguments["host"]["token"].text(), sharing->token());
    EXPECT_TRUE(sharing->network().has_value());
    EXPECT_NE(sharing->reservation(), nullptr);
    EXPECT_TRUE(lan.isPaused());
    // Repeated starts share one result, which is why the next line finds a single dialog after
    // three calls to start().
    EXPECT_TRUE(sharing->start().sameAs(sharing->start()));
    EXPECT_EQ(screens.dialogs, std::vector<std::string>{"This device will host a Wi-Fi network"});

    run(sharing->close());
    EXPECT_TRUE(sharing->isStopped());
    EXPECT_FALSE(sharing->network().has_value());
    EXPECT_FALSE(lan.isPaused());
    // The LAN is paused after the approval but before the permission is asked, and it resumes
    // last, after the owner's stop. A start that fails at the permission step therefore has a
    // pause to undo.
    EXPECT_EQ(events, (std::vector<std::string>{"approve", "paused", "permission", "owner stop", "resumed"}));
    // A close after a settled start needs one stop. The test with a late host answer needs two.
    EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "stop"), 1);
    // A second close does nothing: the event count stays at five.
    run(sharing->close());
    EXPECT_EQ(events.size(), 5u);
    // The earlier start succeeded, yet after the close start() reports the ended error and not the
    // old network.
    EXPECT_EQ(run(test::captureOutcome(test::awaitResult(sharing->start()))),
              test::errorOutcome<StateError>(kSharingNetworkEnded));
    test::expectError<StateError>([&] { sharing->reservation(); }, kSharingNetworkEnded);
}

// Each row spoils one condition of a start that would otherwise succeed. It expects the matching
// error, and the same clean state after the close: LAN running, no owner token, no host call.
TEST_F(AppSharingHotspotTest, StartRows) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        test::Outcome outcome;
    };
    const Case cases[] = {
        {"unavailable", [&] { shell.answers["state"] = Value(ValueMap{{"canJoin", true}}); },
         test::errorOutcome<StateError>(kSharingNetworkUnavailable)},
        {"not approved", [&] { approved = false; }, test::errorOutcome<StateError>(kSharingNetworkNotApproved)},
        {"no permission", [&] { permitted = false; },
         test::errorOutcome<HotspotPermissionRequired>(HotspotPermissionRequired::kMessage)},
        {"no longer wanted", [&] { wanted = false; }, test::errorOutcome<StateError>(kSharingNetworkEnded)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers and flags outlive a row, so each row first restores the values for success and
        // then applies its own change.
        shell.answers["state"] = Value(ValueMap{{"canHost", true}});
        approved = permitted = wanted = true;
        c.arrange();
        auto sharing = make();
        EXPECT_EQ(run(test::captureOutcome(test::awaitResult(sharing->start()))), c.outcome);
        run(sharing->close());
        // This matters most in the permission row, where the LAN was already paused when the start
        // failed.
        EXPECT_FALSE(lan.isPaused());
        EXPECT_FALSE(inner->ownerToken().has_value());
        // The shell double keeps its calls across rows, so a zero here also covers the rows before
        // this one.
        EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "host"), 0);
    }
}

TEST_F(AppSharingHotspotTest, ANativeHostAnsweringLateIsStoppedBeforeAndAfterIt) {
    auto sharing = make();
    // Holding the answer keeps the start suspended inside the native host call, which is the
    // moment at which the close has to arrive.
    shell.hold("host");
    auto starting = sharing->start();
    settle();
    ASSERT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "host"), 1);
    // The close is wrapped as a shared result because it cannot finish until the host call is
    // released; running it to its end here would wait forever.
    auto closing = SharedResult<void>::fromTask(sharing->close());
    settle();
    // The first stop goes out while the host call is still unanswered.
    EXPECT_EQ(native->stops, 1);
    shell.release("host");
    run(test::awaitResult(closing));
    // The second stop follows the late answer. The network may have come up after the first stop,
    // and without another one it would keep running with no owner.
    EXPECT_EQ(native->stops, 2);
    EXPECT_TRUE(starting.isFailed());
    EXPECT_FALSE(inner->ownerToken().has_value());
    EXPECT_FALSE(lan.isPaused());
    EXPECT_TRUE(sharing->isStopped());
}

TEST_F(AppSharingHotspotTest, SeveralLostReportsGiveOneClose) {
    auto sharing = make();
    run(test::awaitResult(sharing->start()));
    const Value report(ValueMap{{"token", sharing->token()}});
    // A report with a different token of the same length concerns another network and must not end
    // this one.
    run(channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, Value(ValueMap{{"token", std::string(24, 'Z')}})));
    EXPECT_TRUE(sharing->current());
    // Both reports arrive before settle(), so the second finds the hotspot no longer current and
    // must not begin another close.
    run(channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, report));
    run(channels.invokeApplication(kHotspotChannel, kHotspotLostMethod, report));
    EXPECT_FALSE(sharing->current());
    settle();
    EXPECT_TRUE(sharing->isStopped());
    EXPECT_EQ(std::count(events.begin(), events.end(), "owner stop"), 1);
    EXPECT_FALSE(lan.isPaused());
}

// While the shell refuses to stop, the network may still be up, so the LAN has to stay paused. The
// retries come from the timers: after the first close the test only advances virtual time.
TEST_F(AppSharingHotspotTest, AFailingStopKeepsTheLanReservedAndIsTriedAgainUntilItSucceeds) {
    auto sharing = make();
    run(test::awaitResult(sharing->start()));
    // Each close asks the shell twice (before and after the start settled).
    shell.failures["stop"] = 4;
    test::expectTaskError<PlatformException>(sharing->close(), "stop refused");
    // The error reaches the caller of close(), but the hotspot does not count as stopped and goes
    // on trying.
    EXPECT_FALSE(sharing->isStopped());
    EXPECT_TRUE(lan.isPaused());
    // The first retry uses up failures three and four, so nothing changes yet. The next one, ten
    // seconds later, succeeds.
    advance(10s);
    settle();
    EXPECT_FALSE(sharing->isStopped());
    EXPECT_TRUE(lan.isPaused());
    advance(10s);
    settle();
    EXPECT_TRUE(sharing->isStopped());
    // LAN hosting (and with it the DNS-SD announcement) is back.
    EXPECT_FALSE(lan.isPaused());
    EXPECT_EQ(run(lan.host()).size(), 1u);
    // Three attempts were made, but the LAN resumes once, after the one that succeeded.
    EXPECT_EQ(std::count(events.begin(), events.end(), "resumed"), 1);
    // Two refused calls in the first close, two in the first retry and one that succeeded: 2 + 2 +
    // 1 = 5.
    EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "stop"), 5);
}

TEST(WifiNetworkQrTest, EscapesAndQuotesItsValues) {
    struct Case {
        const char* ssid;
        const char* password;
        const char* qr;
    };
    const Case cases[] = {
        {"Ulvoxen 12", "password1", "WIFI:T:WPA;S:Ulvoxen 12;P:password1;;"},
        {"a;b,c:d", "p\\w\"ord12", "WIFI:T:WPA;S:a\\;b\\,c\\:d;P:p\\\\w\\\"ord12;;"},
        {"CAFE", "0123456789", "WIFI:T:WPA;S:\"CAFE\";P:\"0123456789\";;"},
        {"cafe1", "abcdef0g", "WIFI:T:WPA;S:\"cafe1\";P:abcdef0g;;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qr);
        EXPECT_EQ(wifiNetworkQr(c.ssid, c.password), c.qr);
    }
    // The four refusals are an empty SSID, one of 33 bytes where Wi-Fi allows 32, a password of 5
    // characters where WPA needs at least 8, and a password with a control character.
    for (const auto& [ssid, password] : std::vector<std::pair<std::string, std::string>>{
             {"", "password1"}, {std::string(33, 's'), "password1"}, {"ssid", "short"}, {"ssid", "pass\tword1"}}) {
        // The names are captured explicitly because structured bindings are not ordinary
        // variables, and not every compiler lets a lambda capture them by default.
        test::expectError<FormatError>([&, &password = password, &ssid = ssid] { wifiNetworkQr(ssid, password); }, kInvalidProtectedWifiNetwork);
    }
}

}  // namespace
}  // namespace ulvox
