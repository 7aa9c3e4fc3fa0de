// The blocked-users and trusted-devices lists: the rows each shows (the
// device a blocked id was discovered as, or the bare id; the recognition
// switch of a verified contact), the empty states, the busy set of the
// contact actions, and an unblock whose store is refused: the id stays
// listed and the user hears the generic error. Either page's state goes at
// once when the application quits on it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QPointer>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/contacts/blocked_users_controller.h"
#include "ulvoxen_app/screens/contacts/trusted_devices_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using Ids = std::vector<std::string>;

// Checks the two lists from the inside out: first the functions that derive a row and a switch
// value, against tables of cases, then the pages themselves. The blocked list runs over a real
// blacklist service on an in-memory store, so a tap travels through the page and the service to
// the store and back. The trusted list's rows and actions run over fake ports whose actions wait
// at a gate, which lets a test look at the page while a change is under way. The lifetime tests
// open both pages through their real openers.
Device deviceOf(std::string id, std::string name, Gender gender, std::int64_t age) {
    Device device;
    device.id = std::move(id);
    device.username = std::move(name);
    device.gender = gender;
    device.age = age;
    return device;
}

TEST(BlockedUserRowsTest, EachBlockedIdShowsItsFirstDiscoveredDeviceOrTheBareId) {
    // The list holds the edge cases: the id m occurs twice, and the ages 0 and -1 stand for no age
    // to show, while 7 is shown.
    const std::vector<Device> devices = {
        deviceOf("m", "Milo", Gender::male, 31),       deviceOf("f", "Fern", Gender::female, 0),
        deviceOf("o", "Olu", Gender::other, 7),        deviceOf("m", "Second Milo", Gender::female, 40),
        deviceOf("u", "Uma", Gender::unspecified, -1),
    };
    struct Case {
        const char* id;
        BlockedUserRow row;
    };
    // For m the first match wins, so the row reads Milo, male, 31 and not Second Milo, 40. Gender
    // other and unspecified both read as person. The id gone has no device: the id itself becomes
    // the title, the flag is false and the detail texts stay empty.
    const Case cases[] = {
        {"m", {"m", u"Milo"_qs, true, u"male"_qs, u"31"_qs, u"ID: m"_qs}},
        {"f", {"f", u"Fern"_qs, true, u"female"_qs, QString(), u"ID: f"_qs}},
        {"o", {"o", u"Olu"_qs, true, u"person"_qs, u"7"_qs, u"ID: o"_qs}},
        {"u", {"u", u"Uma"_qs, true, u"person"_qs, QString(), u"ID: u"_qs}},
        {"gone", {"gone", u"gone"_qs, false, QString(), QString(), QString()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto rows = blockedUserRows({c.id}, devices);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front(), c.row);
    }
    // Rows follow the order of the blocked ids. The undiscovered id keeps its first place and is
    // not moved behind the ids that have a device.
    const auto ordered = blockedUserRows({"gone", "m", "f"}, devices);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].id, "gone");
    EXPECT_EQ(ordered[1].id, "m");
    EXPECT_EQ(ordered[2].id, "f");
}

TEST(RecognitionSwitchTest, ThePermissionAndTheRecordedChoiceComeBeforeTheDiscoveryIdentity) {
    struct Case {
        const char* name;
        bool permitted;
        std::optional<bool> choice;
        bool allows;
        bool on;
    };
    // The value is decided in three steps: without permission it is off; otherwise a recorded
    // choice wins; without a choice the identity decides. So permitted, chosen off, identity
    // allows gives off, and permitted, chosen on, identity refuses gives on.
    const Case cases[] = {
        {"not permitted", false, std::nullopt, true, false},
        {"not permitted, chosen on", false, true, true, false},
        {"chosen off, identity still allows", true, false, true, false},
        {"chosen on, identity refuses", true, true, false, false},
        {"no choice, identity allows", true, std::nullopt, true, true},
        {"no choice, identity refuses", true, std::nullopt, false, false},
        {"chosen on, identity allows", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The contact is verified in each case, so only the three facts under test vary.
        TrustedContactFacts facts{"id", "Name", true, c.permitted, c.choice, c.allows};
        EXPECT_EQ(recognitionSwitchValue(facts), c.on);
    }
}

// Turns the loop until the condition holds, a bounded number of times.
template <typename Fixture, typename Condition>
bool settleUntilIn(Fixture& fixture, Condition condition) {
    // The condition is tested before each turn, so one that already holds costs no turn. The bound
    // makes a condition that never comes true fail the caller's assertion instead of hanging the
    // test.
    for (int turn = 0; turn < 50; ++turn) {
        if (condition()) return true;
        fixture.settleNow();
    }
    // Looks once more, because the fiftieth turn may be the one that made the condition true.
    return condition();
}

class ContactListsPageTest : public test::ScreenFixture {
public:
    // Public because settleUntilIn is a free function and calls it from outside the class.
    void settleNow() { settleScreen(); }

protected:
    template <typename Condition>
    bool settleUntil(Condition condition) {
        return settleUntilIn(*this, condition);
    }
    // Puts a blacklist service with the given ids into the graph. The order matters: the service
    // receives nothing but the graph, so the store is registered before it is built, and init runs
    // to its end before a page reads the ids. The store is also kept in the fixture, so that a
    // test can make its writes fail later.
    std::shared_ptr<BlacklistService> blacklist(Ids blocked) {
        store = std::make_shared<test::MemoryPreferencesStore>(
            std::map<std::string, PreferenceValue>{{kBlacklistKey, std::move(blocked)}});
        graph().registerService<PreferencesStore>(store);
        auto service = std::make_shared<BlacklistService>(graph());
        run(service->init());
        return graph().registerService(service);
    }
    // The page as the settings entry opens it, over the home.
    void openBlocked() {
        load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 800}, {{u"pageName"_qs, u"Home"_qs}});
        openBlockedUsers(graph());
        settleScreen();
        ASSERT_TRUE(shows(u"blockedUsersPage"_qs));
    }

    // Opens the page as the settings entry does and answers its controller.
    QPointer<QObject> openedController(void (*opener)(AppServices&)) {
        // A home page lies underneath, so the opened page has something to be pushed over.
        load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 800}, {{u"pageName"_qs, u"Home"_qs}});
        // A QPointer does not own the controller and turns null when it is destroyed, which is how
        // the caller sees its end.
        QPointer<QObject> controller;
        // The opener does not hand out its controller, so it is picked from the properties of the
        // pushed page. The connection must exist before the opener runs and the push must happen
        // inside that call. If nothing is pushed, the answer stays null, and the caller has to
        // check it.
        const auto connection = QObject::connect(&navigator(), &Navigator::pushed,
                                                 [&controller](quint64, int, const QUrl&, const QVariantMap& properties) {
                                                     controller = properties.value(u"controller"_qs).value<QObject*>();
                                                 });
        opener(graph());
        // The handler writes to a local variable by reference, so it must be disconnected before
        // this method returns.
        QObject::disconnect(connection);
        settleScreen();
        return controller;
    }

    std::shared_ptr<test::MemoryPreferencesStore> store;
};

// The application quitting on the page: its root unmounts the navigator and
// no event-loop turn follows, only the deferred deletions the shell sends.
// The page's state goes with them, after the page's items, or its frame and
// everything it holds would outlive the application.
TEST_F(ContactListsPageTest, APagesStateGoesAtOnceWhenTheNavigatorUnmountsUnderIt) {
    blacklist({});
    struct Case {
        const char* name;
        void (*open)(AppServices&);
    };
    const Case cases[] = {{"blocked users", openBlockedUsers}, {"trusted devices", openTrustedDevices}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPointer<QObject> controller = openedController(c.open);
        ASSERT_FALSE(controller.isNull());
        // From here on no event loop turn may be added: a settle would give the controller another
        // chance to go and hide that it had outlived the unmount.
        navigator().setMounted(false);
        EXPECT_EQ(navigator().runningScreens(), 0u);
        // Delivers just the pending deleteLater calls, for any receiver in this thread. Cleanup
        // that waits for a timer or another kind of event does not run here and would leave the
        // controller alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(controller.isNull()) << "the page's controller outlives its navigator";
    }
}

// Back on either page, with the application's animated pop: the route
// settles as the transition starts, and the controller once went then,
// while the page's bindings still read it (a TypeError each).
TEST_F(ContactListsPageTest, APageClosedByBackKeepsItsControllerUntilThePageIsGone) {
    blacklist({});
    struct Case {
        const char* name;
        void (*open)(AppServices&);
        const char* page;
    };
    const Case cases[] = {{"blocked users", openBlockedUsers, "blockedUsersPage"},
                          {"trusted devices", openTrustedDevices, "trustedDevicesPage"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadAnimatedRoot({420, 800});
        // Home is pushed by hand onto the animated root, so that Back has a page to return to.
        ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                     {{u"pageName"_qs, u"Home"_qs}}));
        c.open(graph());
        // Steps through the opening transition first, so that the frames watched next belong to
        // the closing.
        stepFrames(40);
        const ClosingSeen seen = closeSeen(QString::fromLatin1(c.page), [this] { EXPECT_TRUE(navigator().handleBack()); });
        EXPECT_TRUE(seen.viewGone) << "the page was destroyed once its pop ended";
        EXPECT_TRUE(seen.controllerGone) << "the controller went with its page";
        // The two checks above look at the end state and would also pass if the controller went
        // first. This count and the type errors below cover the time in between, when the page is
        // still animating out.
        EXPECT_EQ(seen.framesWithoutController, 0);
        EXPECT_EQ(seen.typeErrors, std::vector<std::string>{});
        EXPECT_EQ(navigator().runningScreens(), 0u);
    }
}

TEST_F(ContactListsPageTest, WithNothingBlockedTheBlockedListShowsItsEmptyText) {
    blacklist({});
    openBlocked();
    EXPECT_EQ(textOf(u"blockedUsersEmpty"_qs), u"No users are currently blocked."_qs);
}

TEST_F(ContactListsPageTest, ABlockedIdWithoutDeviceShowsTheIdAloneAndUnblockingDropsIt) {
    // No device is registered, so both rows take the bare-id form. The second id shows that
    // unblocking drops the tapped one and leaves its neighbour.
    auto service = blacklist({"peer-a", "peer-b"});
    openBlocked();
    EXPECT_FALSE(shows(u"blockedUsersEmpty"_qs));
    EXPECT_EQ(textOf(u"blockedTitle-peer-a"_qs), u"peer-a"_qs);
    EXPECT_FALSE(shows(u"blockedAvatar-peer-a"_qs));
    EXPECT_FALSE(shows(u"blockedDetails-peer-a"_qs));
    EXPECT_FALSE(shows(u"blockedId-peer-a"_qs));
    tap(u"unblock-peer-a"_qs);
    // Waits for the service's own list first, then settles the screen so that the page has
    // followed it.
    ASSERT_TRUE(settleUntil([&] { return service->blockedIds.value() == Ids{"peer-b"}; }));
    settleScreen();
    EXPECT_FALSE(shows(u"blocked-peer-a"_qs));
    EXPECT_TRUE(shows(u"blocked-peer-b"_qs));
    EXPECT_TRUE(messages.empty());
}

TEST_F(ContactListsPageTest, ARefusedUnblockKeepsTheIdListedAndTellsTheUser) {
    auto service = blacklist({"peer-a"});
    openBlocked();
    // Writes are refused only after the page is open, so that loading is not affected and the
    // unblock is what fails.
    store->refuseWrites = true;
    tap(u"unblock-peer-a"_qs);
    // The message is the event to wait for, as the list of ids is expected not to change.
    ASSERT_TRUE(settleUntil([&] { return !messages.empty(); }));
    settleScreen();
    EXPECT_EQ(messages, std::vector<std::string>{"|Something went wrong. Please try again."});
    EXPECT_EQ(service->blockedIds.value(), Ids{"peer-a"});
    EXPECT_TRUE(shows(u"blocked-peer-a"_qs));
}

// The trusted list on fake facts: what each row offers, and the busy set.
class TrustedDevicesPageTest : public test::ScreenFixture {
public:
    void settleNow() { settleScreen(); }

protected:
    template <typename Condition>
    bool settleUntil(Condition condition) {
        return settleUntilIn(*this, condition);
    }
    // Shows the page over the facts kept in the fixture. The read port returns their current state
    // at each call, so a fake action that edits them changes what the next refresh shows.
    void open(std::vector<TrustedContactFacts> contacts) {
        facts = std::move(contacts);
        TrustedDevicesPorts ports;
        ports.read = [this] { return facts; };
        // Records the choice and refreshes before it waits, so the page can show the new value
        // while the action is still running. The controller is assigned further down, which is in
        // time because this runs on a tap.
        ports.setRecognition = [this](std::string id, bool allowed) -> QCoro::Task<void> {
            calls.push_back("recognition " + id + (allowed ? " on" : " off"));
            for (auto& contact : facts) {
                if (contact.id == id) contact.choice = allowed;
            }
            controller->refresh();
            // The copy shares its completion with the gate, so one complete() on the member
            // releases the waiting actions.
            const SharedResult<void> waiting = gate;
            co_await waiting;
        };
        // Logs the call and waits, but leaves the facts alone, so the contact stays listed after a
        // reset.
        ports.reset = [this](std::string id, bool verified) -> QCoro::Task<void> {
            calls.push_back("reset " + id + (verified ? " verified" : " unverified"));
            const SharedResult<void> waiting = gate;
            co_await waiting;
        };
        controller = std::make_unique<TrustedDevicesController>(std::move(ports), test::englishTexts());
        load(moduleUrl("Contacts", "TrustedDevicesPage.qml"), {420, 900},
             {{u"controller"_qs, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
    }
    // The switch item must exist, as the result of the lookup is used without a check; ask only
    // for contacts whose row shows a switch.
    bool switchOn(const char* id) {
        return item(QStringLiteral("recognition-") + QString::fromLatin1(id))->property("switchedOn").toBool();
    }

    std::vector<TrustedContactFacts> facts;
    std::vector<std::string> calls;
    SharedResult<void> gate;
    std::unique_ptr<TrustedDevicesController> controller;
};

TEST_F(TrustedDevicesPageTest, WithoutContactsTheEmptyStateShowsAndNoLifetimeHint) {
    open({});
    EXPECT_TRUE(shows(u"contactsEmpty"_qs));
    EXPECT_EQ(textOf(u"contactsEmptyTitle"_qs), u"No saved contacts yet"_qs);
    EXPECT_EQ(textOf(u"contactsEmptyHint"_qs), u"People you agree to chat with will appear here."_qs);
    EXPECT_FALSE(shows(u"recognitionLifetimeHint"_qs));
}

TEST_F(TrustedDevicesPageTest, VerifiedAndUnverifiedContactsOfferTheirOwnActions) {
    open({{"v", "Vera", true, true, std::nullopt, true},
          {"u", "Ugo", false, true, std::nullopt, true},
          {"r", "Rui", true, false, std::nullopt, true}});
    EXPECT_FALSE(shows(u"contactsEmpty"_qs));
    EXPECT_TRUE(shows(u"recognitionLifetimeHint"_qs));
    struct Case {
        const char* id;
        const char* status;
        bool switchShown;
        bool on;
        const char* reset;
    };
    // Ugo's facts alone would give an on switch, yet an unverified contact is offered none. Rui is
    // verified but not permitted, so the switch is shown and reads off. The reset label follows
    // the verification too.
    const Case cases[] = {
        {"v", "Verified device", true, true, "Untrust"},
        {"u", "Not verified", false, false, "Reset pairing"},
        // Not permitted, as under a contact restriction: the switch is off.
        {"r", "Verified device", true, false, "Untrust"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        EXPECT_EQ(textOf(u"trustedStatus-"_qs + id), QString::fromLatin1(c.status));
        EXPECT_EQ(shows(u"recognition-"_qs + id), c.switchShown);
        if (c.switchShown) EXPECT_EQ(switchOn(c.id), c.on);
        EXPECT_EQ(textOf(u"reset-"_qs + id), QString::fromLatin1(c.reset));
    }
    tap(u"reset-u"_qs);
    tap(u"reset-v"_qs);
    // The second reset gets through while the first still waits at the gate, so being busy blocks
    // one contact and not the list. The logged word shows that each contact's own verification
    // state reaches the port.
    EXPECT_EQ(calls, (std::vector<std::string>{"reset u unverified", "reset v verified"}));
    gate.complete();
    // One completion ends both resets; waiting for both contacts to be free also lets the actions
    // finish before the fixture is torn down.
    ASSERT_TRUE(settleUntil([&] { return !controller->busy("u") && !controller->busy("v"); }));
}

TEST_F(TrustedDevicesPageTest, TheSwitchTurnsAtOnceAndTheContactStaysBusyUntilTheChangeEnds) {
    open({{"v", "Vera", true, true, std::nullopt, true}, {"w", "Wen", true, true, std::nullopt, true}});
    // Vera starts without a choice and with an identity that allows, so her switch is on and the
    // tap asks for off. The gate is still closed during the checks that follow.
    tap(u"recognition-v"_qs);
    settleScreen();
    EXPECT_FALSE(switchOn("v")) << "the recorded choice shows before the change is stored";
    EXPECT_FALSE(item(u"recognition-v"_qs)->isEnabled());
    EXPECT_FALSE(item(u"reset-v"_qs)->isEnabled());
    EXPECT_TRUE(item(u"reset-w"_qs)->isEnabled()) << "another contact's actions stay free";
    tap(u"reset-v"_qs);
    // The tap on the disabled reset must leave no trace, so the log still holds the first action
    // alone.
    EXPECT_EQ(calls, std::vector<std::string>{"recognition v off"}) << "one action per contact at a time";
    gate.complete();
    ASSERT_TRUE(settleUntil([&] { return !controller->busy("v"); }));
    settleScreen();
    EXPECT_TRUE(item(u"recognition-v"_qs)->isEnabled());
    // The switch stays off after the action ended, since the choice is now part of the facts;
    // completion must not bring back the earlier value.
    EXPECT_FALSE(switchOn("v"));
}

}  // namespace
}  // namespace ulvox
