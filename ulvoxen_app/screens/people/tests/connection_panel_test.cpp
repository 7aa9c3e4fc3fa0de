// The connection panel: the Bluetooth and Local Wi-Fi subtitles and buttons
// as tables, the shared form of the host addresses, and in the sheet the
// join (blank, spaced, refused, succeeded), the copy, the radio failure
// line and a late radio result after the sheet closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>
#include <QStringList>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/connection_panel_controller.h"

namespace ulvox {
namespace {

TEST(ConnectionPanelRules, BluetoothSubtitlesAndButtons) {
    // A null button means that none may be offered for that status. In these rows the radios flag
    // changes the result for off alone: with it the button reads "Turn on Bluetooth", without it
    // "Try Bluetooth again". A denied permission gets the retry wording although its row has the
    // flag set.
    struct Case {
        BleStatus status;
        bool radios;
        const char* subtitle;
        const char* button;
    };
    for (const Case& c : {
             Case{BleStatus::starting, true, "Starting Bluetooth…", nullptr},
             Case{BleStatus::active, true, "Searching and relaying automatically", nullptr},
             Case{BleStatus::centralOnly, true, "Central only: can connect, cannot be discovered", nullptr},
             Case{BleStatus::off, true, "Turn on Bluetooth to find nearby people.", "Turn on Bluetooth"},
             Case{BleStatus::off, false, "Turn on Bluetooth to find nearby people.", "Try Bluetooth again"},
             Case{BleStatus::denied, true,
                  "Bluetooth permission is needed for nearby connections. Local Wi-Fi still works.",
                  "Try Bluetooth again"},
             Case{BleStatus::unavailable, false, "Bluetooth is unavailable on this device.", "Try Bluetooth again"},
         }) {
        EXPECT_EQ(bluetoothSubtitle(c.status, test::englishTexts()).toStdString(), c.subtitle);
        const auto button = bluetoothButton(c.status, c.radios, test::englishTexts());
        // The presence is compared before the text, so a missing or a surplus button fails here
        // with the subtitle as its label. The next line then guards both sides and neither reads
        // an empty optional nor builds a string from a null pointer.
        EXPECT_EQ(button.has_value(), c.button != nullptr) << c.subtitle;
        if (button && c.button) EXPECT_EQ(button->toStdString(), c.button);
    }
}

TEST(ConnectionPanelRules, LocalWifiSubtitleAndTheWifiButton) {
    struct Case {
        int links;
        bool hosting;
        std::vector<std::string> addresses;
        const char* subtitle;
    };
    // A link decides on its own, even with hosting off and no address. Without a link, the
    // subtitle needs hosting and at least one usable address: IPv4 and IPv6 loopback, a text that
    // is no address and a URL with an empty host all count as none, and so does a good address
    // while hosting is off.
    for (const Case& c : {
             Case{1, false, {}, "Connected without Internet"},
             Case{0, true, {"ws://192.168.1.4:45821/ulvox/v1"}, "Ready to connect without Internet"},
             Case{0, true, {}, "No local network available"},
             Case{0, true, {"ws://127.0.0.1:45821/ulvox/v1", "ws://[::1]:45821/ulvox/v1"}, "No local network available"},
             Case{0, true, {"not an address", "ws://:45821/ulvox/v1"}, "No local network available"},
             Case{0, false, {"ws://192.168.1.4:45821/ulvox/v1"}, "No local network available"},
         }) {
        ConnectionPanelFacts facts;
        facts.lanLinks = c.links;
        facts.hosting = c.hosting;
        facts.hostAddresses = c.addresses;
        EXPECT_EQ(localWifiSubtitle(facts, test::englishTexts()).toStdString(), c.subtitle);
    }
    // The steps build on one another: radiosSupported stays set from the second check on, so the
    // later checks differ in wifiOn alone. That field has three states, and the button shows just
    // for a reported "off"; an unset value is not treated as off.
    ConnectionPanelFacts facts;
    EXPECT_FALSE(wifiButtonShown(facts)) << "no radios";
    facts.radiosSupported = true;
    EXPECT_FALSE(wifiButtonShown(facts)) << "a Wi-Fi state never reported";
    facts.wifiOn = true;
    EXPECT_FALSE(wifiButtonShown(facts));
    facts.wifiOn = false;
    EXPECT_TRUE(wifiButtonShown(facts));
}

TEST(ConnectionPanelRules, TheSharedAddressRewrite) {
    // The browser form changes the scheme from ws to http and cuts the path down to "/", while
    // host and port stay. An IPv6 host keeps its brackets, without which the port could not be
    // told from the address. With the flag false the address comes back unchanged.
    const QString address = QStringLiteral("ws://192.168.1.4:45821/ulvox/v1");
    EXPECT_EQ(sharedAddress(address, true), QStringLiteral("http://192.168.1.4:45821/"));
    EXPECT_EQ(sharedAddress(address, false), address);
    EXPECT_EQ(sharedAddress(QStringLiteral("ws://[fe80::1]:9/ulvox/v1"), true), QStringLiteral("http://[fe80::1]:9/"));
}

TEST(ConnectionPanelRules, TheShareRowsFallBackToLoopbackOnlyWithoutAnyOtherAddress) {
    struct Case {
        const char* name;
        bool hosting;
        std::vector<std::string> addresses;
        std::string loopback;
        bool browserClient;
        QStringList shown;
    };
    const std::string loopback = "ws://127.0.0.1:45821/ulvox/v1";
    for (const Case& c : {
             Case{"a real interface keeps loopback out", true, {"ws://192.168.1.4:45821/ulvox/v1"}, loopback, false,
                  {QStringLiteral("ws://192.168.1.4:45821/ulvox/v1")}},
             Case{"only loopback", true, {}, loopback, false, {QStringLiteral("ws://127.0.0.1:45821/ulvox/v1")}},
             Case{"only loopback, browser form", true, {}, loopback, true, {QStringLiteral("http://127.0.0.1:45821/")}},
             Case{"hosting off", false, {}, loopback, false, {}},
             Case{"no loopback listener", true, {}, "", false, {}},
         }) {
        ConnectionPanelFacts facts;
        facts.hosting = c.hosting;
        facts.hostAddresses = c.addresses;
        facts.loopbackAddress = c.loopback;
        facts.browserClient = c.browserClient;
        EXPECT_EQ(shownAddresses(facts), c.shown) << c.name;
        // The Wi-Fi row still tells the truth: loopback is no local network.
        if (c.addresses.empty() && c.hosting) {
            EXPECT_EQ(localWifiSubtitle(facts, test::englishTexts()).toStdString(), "No local network available")
                << c.name;
        }
    }
}

class ConnectionPanelPageTest : public test::ScreenFixture {
protected:
    // Shows the sheet through the navigator, then attaches test actions to the controller the
    // sheet already owns. A test sets its facts before calling this. The assertions return from
    // this helper alone, so after a failure here the calling test still runs on.
    void open() {
        loadRoot({420, 900});
        ASSERT_TRUE(showConnectionPanel(ui(), true));
        settleScreen();
        auto* controller = qobject_cast<ConnectionPanelController*>(find(QStringLiteral("connectionPanel"))
                                                                        ->property("controller")
                                                                        .value<QObject*>());
        ASSERT_NE(controller, nullptr);
        ConnectionPanelActions actions;
        // The answer is read when the join runs, so a test can refuse one tap and accept the next
        // by changing joinAnswer in between. The address is recorded first and is therefore seen
        // for a refused join as well.
        actions.connect = [this](std::string address) -> QCoro::Task<bool> {
            joins.push_back(address);
            co_return joinAnswer;
        };
        actions.startBluetooth = [this]() -> QCoro::Task<void> {
            // The copy shares its outcome with the result held in radio at the time of the tap. A
            // test may then put another result into radio without changing what this coroutine
            // waits for.
            const SharedResult<void> waitOn = radio;
            co_await waitOn;
        };
        actions.copy = [this](const QString& text) { copied.push_back(text.toStdString()); };
        controller->attach([this] { return facts; }, actions, test::englishTexts());
        settleScreen();
    }

    ConnectionPanelFacts facts;
    std::vector<std::string> joins;
    std::vector<std::string> copied;
    bool joinAnswer = false;
    SharedResult<void> radio;
};

TEST_F(ConnectionPanelPageTest, AJoinHandsOverTheTypedAddressAndClosesOnSuccess) {
    facts.identityStored = true;
    open();
    typeInto(QStringLiteral("connectionAddress"), QStringLiteral("   "));
    tap(QStringLiteral("connectionJoin"));
    settleScreen();
    EXPECT_TRUE(joins.empty()) << "only spaces: nothing";
    typeInto(QStringLiteral("connectionAddress"), QStringLiteral("192.168.1.10:45821 "));
    tap(QStringLiteral("connectionJoin"));
    settleScreen();
    EXPECT_EQ(joins, (std::vector<std::string>{"   192.168.1.10:45821 "})) << "as typed, spaces kept";
    EXPECT_TRUE(shows(QStringLiteral("connectionPanel"))) << "a refused join keeps the sheet";
    // The field still holds the address after the refusal, so the second tap needs no typing and
    // differs from the first in the answer alone.
    joinAnswer = true;
    tap(QStringLiteral("connectionJoin"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("connectionPanel")));
}

TEST_F(ConnectionPanelPageTest, SharedAddressesAreShownAndCopiedInTheirBrowserForm) {
    facts.hosting = true;
    facts.browserClient = true;
    facts.hostAddresses = {"ws://192.168.1.4:45821/ulvox/v1"};
    open();
    EXPECT_EQ(textOf(QStringLiteral("sharedAddress-0")), QStringLiteral("http://192.168.1.4:45821/"));
    EXPECT_FALSE(shows(QStringLiteral("connectionShare"))) << "hosting on: no share button";
    tap(QStringLiteral("copyAddress-0"));
    EXPECT_EQ(copied, (std::vector<std::string>{"http://192.168.1.4:45821/"}));
    EXPECT_FALSE(shows(QStringLiteral("backgroundDiscovery"))) << "no radios on this system";
    EXPECT_FALSE(shows(QStringLiteral("wifiAction")));
    // identityStored keeps its default in this test, which brings up the notice; the join test
    // sets it to true before opening.
    EXPECT_TRUE(shows(QStringLiteral("temporaryIdentityNotice")));
}

TEST_F(ConnectionPanelPageTest, OnAMachineWithOnlyLoopbackTheLoopbackAddressIsShared) {
    facts.hosting = true;
    facts.loopbackAddress = "ws://127.0.0.1:45821/ulvox/v1";
    open();
    EXPECT_EQ(textOf(QStringLiteral("sharedAddress-0")), QStringLiteral("ws://127.0.0.1:45821/ulvox/v1"));
    EXPECT_FALSE(shows(QStringLiteral("sharedAddress-1")));
    tap(QStringLiteral("copyAddress-0"));
    EXPECT_EQ(copied, (std::vector<std::string>{"ws://127.0.0.1:45821/ulvox/v1"}));
}

TEST_F(ConnectionPanelPageTest, AFailedRadioActionShowsTheFailureLineAndALateResultAfterClosingChangesNothing) {
    facts.bleStatus = BleStatus::off;
    open();
    EXPECT_EQ(textOf(QStringLiteral("bluetoothAction")), QStringLiteral("Try Bluetooth again"));
    tap(QStringLiteral("bluetoothAction"));
    // The failure comes after the tap, so it reaches a coroutine that is already waiting and is
    // rethrown at its co_await. The panel has to turn that exception into the failure line and
    // stay open.
    radio.fail(std::make_exception_ptr(std::runtime_error("no radio")));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("connectionFailed")));

    // The first result has already failed, so a second tap on it would not wait. A fresh one has
    // to be in place before the tap to keep the action pending while the sheet closes.
    SharedResult<void> late;
    radio = late;
    tap(QStringLiteral("bluetoothAction"));
    // The counter is static and may already have counted coroutines of other tests, so the check
    // compares it with this earlier value and not with zero.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    tap(QStringLiteral("connectionPanelClose"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("connectionPanel")));
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the panel's wait for the radio ends with it";
    late.complete();
    settleScreen();
    EXPECT_EQ(find(QStringLiteral("connectionPanel")), nullptr);
}

}  // namespace
}  // namespace ulvox
