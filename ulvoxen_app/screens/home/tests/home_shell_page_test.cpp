// The home shell in a window: the rail from 600 wide and the bottom bar
// below, a tab built only once selected, the profile card's switches, and
// screenshots of the home narrow and wide, dark, at text scale 2 and in
// Arabic (written under Xvfb only; they assert nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/groups/group_invitation_slot.h"
#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/home/home_shell_controller.h"
#include "ulvoxen_app/screens/home/root_direction.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {
namespace {

// Each test loads the home over a graph whose services SetUp has already registered, since the
// shell's controller binds to the graph as soon as QML has completed it. Tests that need their own
// view of what the shell asks for attach ports of their own afterwards.
class HomeShellPageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        services.storedBirthDate() = "2000-01-01";
        services.preferences.stored.emplace("username", std::string("Ana Lee"));
        // The name was put straight into the stored map, so the preferences are reloaded to take
        // it up before the services go onto the graph.
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
    }

    // Reads the loader's active flag by property name, as the loader is known here only as a
    // QObject. An object that is not found reads as inactive.
    bool loaderActive(const char* name) const {
        const QObject* loader = find(QString::fromLatin1(name));
        return loader && loader->property("active").toBool();
    }

    std::size_t pushes(const std::string& file) const {
        return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), "push " + file));
    }

    test::FirstRunServices services;
};

// The root mirrors the whole layout by the script of the catalogue locale
// the window resolves: Arabic, Persian, Hebrew and the Arabic-script Urdu
// and Punjabi do; English, Hindi and Gurmukhi Punjabi do not.
TEST_F(HomeShellPageTest, TheRootMirrorsForARightToLeftCatalogueLocale) {
    struct Case {
        const char16_t* locale;
        bool mirrored;
    };
    const Case cases[] = {{u"ar", true}, {u"fa", true},  {u"he", true},  {u"ur", true},
                          {u"pa_Arab", true}, {u"en", false}, {u"hi", false}, {u"pa", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.locale).toStdString());
        // The direction belongs to the application and not to a window, so it is set before the
        // root loads and lasts until the next row. The final row is a left-to-right locale, which
        // leaves the application unmirrored for later tests.
        applyCatalogueLayoutDirection(QStringView(c.locale));
        QQuickItem* root = loadRoot({360, 700});
        ASSERT_NE(root, nullptr);
        // LayoutMirroring is an attached property. Its name resolves only through a QQmlProperty
        // that is given the root's QML context; a plain property() call would not find it.
        const QQmlProperty mirroring(appRoot(), QStringLiteral("LayoutMirroring.enabled"), qmlContext(appRoot()));
        EXPECT_EQ(mirroring.read().toBool(), c.mirrored);
        // The pages inherit it: the home's title stands at the right edge.
        navigator().push(RouteKind::page, moduleUrl("Home", "HomeShell.qml"));
        settleScreen();
        const QQuickItem* title = qobject_cast<const QQuickItem*>(find(QStringLiteral("homeTitle")));
        ASSERT_NE(title, nullptr);
        const QPointF topLeft = title->mapToScene({0, 0});
        // Compares the title's centre with 180, the middle of the 360 wide window. A title 80 wide
        // starting at 16 has its centre at 56 and counts as unmirrored; starting at 264 it has its
        // centre at 304 and counts as mirrored.
        EXPECT_EQ(topLeft.x() + title->width() / 2 > 180, c.mirrored) << topLeft.x();
    }
}

TEST_F(HomeShellPageTest, TheRailFromSixHundredWideAndTheBottomBarBelow) {
    struct Case {
        int width;
        bool rail;
    };
    // 600 and 599 pin the boundary from both sides, while 360 and 1280 stand for an ordinary
    // narrow and wide window.
    const Case cases[] = {{600, true}, {599, false}, {360, false}, {1280, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        load(moduleUrl("Home", "HomeShell.qml"), {c.width, 700});
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("homeRail")), c.rail);
        // Tied to the same flag with the opposite sign, so a width that shows both bars or neither
        // fails.
        EXPECT_EQ(shows(QStringLiteral("homeBottomBar")), !c.rail);
        EXPECT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Chats"));
        EXPECT_TRUE(shows(QStringLiteral("home-new-conversation")));
    }
}

TEST_F(HomeShellPageTest, ATabIsBuiltOnlyOnceSelectedAndBackReturnsToChats) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 700});
    settleScreen();
    EXPECT_TRUE(loaderActive("homeTab0"));
    EXPECT_FALSE(loaderActive("homeTab1"));
    EXPECT_FALSE(loaderActive("homeTab3"));
    EXPECT_TRUE(shows(QStringLiteral("conversationEmpty")));
    EXPECT_EQ(textOf(QStringLiteral("conversationEmptyTitle")), QStringLiteral("No conversations yet"));

    tap(QStringLiteral("home-tab-3"));
    settleScreen();
    EXPECT_TRUE(loaderActive("homeTab3"));
    EXPECT_FALSE(loaderActive("homeTab2")) << "never selected, never built";
    EXPECT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Settings"));
    EXPECT_FALSE(shows(QStringLiteral("home-new-conversation"))) << "only on Chats";

    QObject* shell = find(QStringLiteral("homeShellController"));
    ASSERT_NE(shell, nullptr);
    bool handled = false;
    // Called by name through the meta-object, the way QML reaches it, which works only while
    // back() stays invokable. The call runs directly on this thread, so handled is set when it
    // returns.
    QMetaObject::invokeMethod(shell, "back", Q_RETURN_ARG(bool, handled));
    EXPECT_TRUE(handled);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Chats"));
    EXPECT_TRUE(loaderActive("homeTab3")) << "a built tab stays alive";
    QMetaObject::invokeMethod(shell, "back", Q_RETURN_ARG(bool, handled));
    EXPECT_FALSE(handled) << "on Chats the back action leaves the home";
}

TEST_F(HomeShellPageTest, TheNavigatorsBackActionSelectsChatsAndOnChatsLeavesTheHome) {
    struct Case {
        const char* tab;
        bool taken;
    };
    // A null tab stands for staying on Chats, the one row in which the shell leaves the action to
    // the navigator.
    const Case cases[] = {{nullptr, false}, {"home-tab-1", true}, {"home-tab-2", true}, {"home-tab-3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab ? c.tab : "Chats");
        load(moduleUrl("Home", "HomeShell.qml"), {360, 700});
        settleScreen();
        if (c.tab) tap(QString::fromLatin1(c.tab));
        settleScreen();
        // Loading the home may itself have been logged. Clearing here makes the empty check below
        // speak only of what the back action did.
        routes.clear();
        EXPECT_EQ(navigator().handleBack(), c.taken);
        settleScreen();
        EXPECT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Chats"));
        EXPECT_TRUE(routes.empty()) << "the home's route stays";
        // Holds for the Chats row as well: handleBack() returns false there and leaves the last
        // route in place for its caller to deal with.
        EXPECT_EQ(navigator().depth(), 1);
    }
}

TEST_F(HomeShellPageTest, EscapeOnSettingsReturnsToChats) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 700});
    settleScreen();
    tap(QStringLiteral("home-tab-3"));
    settleScreen();
    ASSERT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Settings"));
    // The key press goes to the window, so this covers the key handling that the previous test
    // skips by calling handleBack() itself.
    QTest::keyClick(&window(), Qt::Key_Escape);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("homeTitle")), QStringLiteral("Chats"));
    EXPECT_EQ(navigator().depth(), 1);
}

// The home hears from the navigator when a page or a dialog covers it: the
// first announcement waits until it is in front, and the notification
// offer holds back while anything covers it.
TEST_F(HomeShellPageTest, APageOrDialogOverTheHomeHoldsTheAnnouncementAndTheOffer) {
    // The root is loaded without a page and the home pushed by hand, so the covering page can be
    // pushed before the event loop runs again.
    loadRoot({360, 700});
    navigator().push(RouteKind::page, moduleUrl("Home", "HomeShell.qml"));
    // Covered in the same turn, before the home's first frame.
    const auto cover = navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                        {{QStringLiteral("pageName"), QStringLiteral("Chat")}});
    ASSERT_TRUE(cover);
    auto* shell = qobject_cast<HomeShellController*>(find(QStringLiteral("homeShellController")));
    ASSERT_NE(shell, nullptr);
    // Checked without settling first: the shell has to know it is covered already in this turn,
    // before its first frame can announce anything.
    EXPECT_FALSE(shell->pageCurrent());

    int ready = 0;
    int starts = 0;
    std::vector<std::function<bool()>> offers;
    // bluetoothStartSettled and contentVisible stay empty on purpose. The open offer further down
    // shows that neither empty port holds it back.
    HomeShellPorts ports;
    ports.uiReady = [&ready] { ++ready; };
    ports.startTransport = [&starts]() -> QCoro::Task<void> {
        ++starts;
        co_return;
    };
    ports.requestStartupNotifications = [&offers](std::function<bool()> mayOffer) -> QCoro::Task<void> {
        // Keeps the gate instead of calling it, so the test can ask the same gate again after the
        // routes have changed.
        offers.push_back(std::move(mayOffer));
        co_return;
    };
    ports.canCommunicate = [] { return true; };
    // Replaces the ports the controller took from the graph. This comes before the first settle,
    // so the first announcement can only reach the counters of this test.
    shell->attach(std::move(ports), graph().read<AppUi>());
    settleScreen();
    EXPECT_EQ(ready, 0) << "never announced while covered";
    EXPECT_EQ(starts, 0);

    // Uncovering the home is what releases the announcement that was held back; nothing else
    // happens between the zero counts above and the ones below.
    ASSERT_TRUE(navigator().pop());
    settleScreen();
    EXPECT_TRUE(shell->pageCurrent());
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(starts, 1);
    // Asserted before back() is called on the vector, which is undefined for an empty one.
    ASSERT_EQ(offers.size(), 1U);
    EXPECT_TRUE(offers.back()());

    struct Case {
        const char* name;
        RouteKind kind;
        const char* module;
        const char* file;
        QVariantMap properties;
    };
    const Case covers[] = {
        {"page", RouteKind::page, "Home", "PlaceholderPage.qml", {{QStringLiteral("pageName"), QStringLiteral("Chat")}}},
        {"dialog", RouteKind::dialog, "Kit", "AlertDialog.qml",
         {{QStringLiteral("title"), QStringLiteral("Clear")}, {QStringLiteral("text"), QStringLiteral("Delete all?")}}}};
    for (const auto& c : covers) {
        SCOPED_TRACE(c.name);
        const auto over = navigator().push(c.kind, moduleUrl(c.module, c.file), c.properties);
        ASSERT_TRUE(over);
        settleScreen();
        EXPECT_FALSE(shell->pageCurrent());
        // This gate was open before the route was pushed. It reads the shell's state at each call,
        // so it closes without a new request.
        EXPECT_FALSE(offers.back()()) << "the offer holds back under a covering route";
        // Back in the foreground while covered: announced again, no offer shown.
        setLifecycle(AppLifecycleState::paused);
        setLifecycle(AppLifecycleState::resumed);
        settleScreen();
        EXPECT_FALSE(offers.back()());
        // Removed by its id, so that the same step takes away a page and a dialog alike.
        ASSERT_TRUE(navigator().removeRoute(over->id));
        settleScreen();
        EXPECT_TRUE(shell->pageCurrent());
        EXPECT_TRUE(offers.back()());
    }
    EXPECT_EQ(starts, 1) << "the transport is started once";
    // One announcement came from the pop above and one from the resume under each of the two
    // covers: 1 + 2 = 3.
    EXPECT_EQ(ready, 3) << "once in front, then at each return to the foreground";
}

TEST_F(HomeShellPageTest, TheProfileSwitchesStoreAtOnce) {
    // Tall enough that the open card's switches are on screen.
    load(moduleUrl("Home", "HomeShell.qml"), {360, 1600});
    settleScreen();
    tap(QStringLiteral("home-tab-3"));
    settleScreen();
    // The profile card starts folded, and its switches can be tapped only after its header has
    // opened it.
    tap(QStringLiteral("settingsProfile-header"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("settingsShareGender")));
    tap(QStringLiteral("settingsShareGender"));
    settleScreen();
    // Looks at both ends of the switch: the login state the screens read and the preference in the
    // store. No save step lies between the tap and these checks.
    EXPECT_TRUE(services.login->shareGender.value());
    // Ends the test when the key is missing, since at() in the next line would throw.
    ASSERT_TRUE(services.preferences.stored.count("share_gender"));
    EXPECT_EQ(services.preferences.stored.at("share_gender"), PreferenceValue(true));
}

// Each view the home hosts opens from its entry, once per tap: the
// new-conversation sheet from the New button (a second tap while it is
// open opens no second one), the connection options from the settings tab
// and the connection health page from its "Advanced" section.
TEST_F(HomeShellPageTest, EachHostedViewOpensFromItsEntry) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 1600});
    settleScreen();
    // From here on the log holds only what the entries below open, so the pushes() counts can be
    // exact.
    routes.clear();
    // The empty list's self-test link starts the connection test the
    // settings entry of the same name starts: over a transport, which this
    // graph lacks, so no page and no placeholder.
    tap(QStringLiteral("conversationSelfTest"));
    settleScreen();
    EXPECT_EQ(pushes("SettingsPlaceholderPage.qml"), 0U);
    EXPECT_EQ(navigator().depth(), 1);

    tap(QStringLiteral("home-new-conversation"));
    settleScreen();
    EXPECT_EQ(pushes("NewConversationSheet.qml"), 1U);
    auto* shell = qobject_cast<HomeShellController*>(find(QStringLiteral("homeShellController")));
    ASSERT_NE(shell, nullptr);
    EXPECT_TRUE(shell->newConversationOpen());
    // Called on the controller because the open sheet lies over the button. The refusal therefore
    // has to come from the controller's own flag and not from the button being out of reach.
    shell->openNewConversation();
    settleScreen();
    EXPECT_EQ(pushes("NewConversationSheet.qml"), 1U) << "one sheet at a time";
    // Dismissing the sheet is what lets the shell's task for it finish, and the flag is cleared
    // with that. If it stayed set, the next tap on New would do nothing.
    ASSERT_TRUE(navigator().pop());
    settleScreen();
    EXPECT_FALSE(shell->newConversationOpen()) << "a dismissed sheet opens nothing and lets the button go";
    tap(QStringLiteral("home-new-conversation"));
    settleScreen();
    // The log was not cleared in between, so the second opening brings the count to 2.
    EXPECT_EQ(pushes("NewConversationSheet.qml"), 2U);
    ASSERT_TRUE(navigator().pop());
    settleScreen();

    tap(QStringLiteral("home-tab-3"));
    settleScreen();
    tap(QStringLiteral("settingsConnectionOptions"));
    settleScreen();
    EXPECT_EQ(pushes("ConnectionPanel.qml"), 1U);
    EXPECT_TRUE(shows(QStringLiteral("connectionPanel")));
    // The panel has to go before the next step, as it would otherwise lie over the settings
    // entries to be tapped.
    ASSERT_TRUE(navigator().pop());
    settleScreen();

    tap(QStringLiteral("settingsAdvanced-header"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("settingsConnectionHealth")));
    tap(QStringLiteral("settingsConnectionHealth"));
    settleScreen();
    EXPECT_EQ(pushes("DiagnosticsPage.qml"), 1U);
    EXPECT_EQ(navigator().depth(), 2) << "the health page is a page over the home";
}

// A screen not built yet, pushed over a page (the groups list's safety
// button opens one), had no way back but Escape; as a tab it needs none.
TEST_F(HomeShellPageTest, APlaceholderPushedAsAPageHasABackButtonAndAsATabNone) {
    // Passes a missing placeholder on as a null bar, so the assertion on the bar reports it
    // instead of a crash.
    const auto barOf = [](QQuickItem* placeholder) {
        return placeholder ? placeholder->findChild<QQuickItem*>(QStringLiteral("placeholderBar")) : nullptr;
    };
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    tap(QStringLiteral("home-tab-2"));
    settleScreen();
    QQuickItem* tab = item(QStringLiteral("emergencyPage"));
    ASSERT_TRUE(tab && tab->isVisible());
    // Searched below the tab's own item, so that a back button belonging to some other page cannot
    // affect the result.
    EXPECT_EQ(tab->findChild<QQuickItem*>(QStringLiteral("topBarBack")), nullptr) << "no back button made for a tab";
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("SafetyStatusDialog")}}));
    settleScreen();
    QQuickItem* pushed = page();
    // The object name carries the pageName it was pushed with, which shows that the front page is
    // the pushed placeholder and not the tab below it.
    ASSERT_TRUE(pushed && pushed->objectName() == QStringLiteral("placeholder-SafetyStatusDialog"));
    QQuickItem* bar = barOf(pushed);
    ASSERT_TRUE(bar && bar->isVisible());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    QQuickItem* back = bar->findChild<QQuickItem*>(QStringLiteral("topBarBack"));
    ASSERT_TRUE(back && back->isVisible());
    // Clicks the centre of the very button found in this bar, in scene coordinates, which are also
    // those of the window. A tap by name could meet another button called topBarBack.
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier,
                      back->mapToScene(QPointF(back->width() / 2, back->height() / 2)).toPoint());
    settleScreen();
    EXPECT_EQ(navigator().depth(), 1) << "the back button left the placeholder";
}

// The pending group invitations show on the Chats tab above the rows: the
// cards are the groups' screens', which the home hands to the people views'
// conversation list.
TEST_F(HomeShellPageTest, PendingGroupInvitationsAreCardsOnChats) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    QObject* cards = find(QStringLiteral("groupInvitationCards"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(cards, nullptr) << "the conversation list holds the groups' invitation cards";
    auto* slot = qvariant_cast<GroupInvitationSlot*>(cards->property("slot"));
    ASSERT_NE(slot, nullptr);
    ConversationDisplay display;
    // The list and the cards have separate inputs. This count tells the list that there is an
    // invitation, which keeps the empty state away; the card itself is built from what the slot
    // reads below.
    display.groupInvitations = 1;
    list->attach([&display] { return display; }, lookupAppLocalizations(LocaleCode::parse(u"en")));
    GroupsScreenPorts ports;
    ports.read = [] {
        GroupListInputs inputs;
        // The group has to be pending and permitted to be offered as an invitation, and its id
        // "family" is the end of the card's object name.
        inputs.groups = {test::testGroup("family", "Family", test::GroupState::pending)};
        inputs.permitted = [](const PrivateGroup&) { return true; };
        return inputs;
    };
    ports.available = [] { return true; };
    ports.decide = [](std::string, bool) -> QCoro::Task<void> { co_return; };
    ports.openGatheringJoin = [](std::optional<std::string>) {};
    slot->attach(std::move(ports), test::englishTexts());
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("conversationEmpty")));
    EXPECT_TRUE(shows(QStringLiteral("group-invitation-family")));
    expectNoBindingFaults();
}

// A pending request shows on the Chats tab as a pairing card above the
// rows and keeps the empty state away; a request that only asks for a
// verification is a row that opens the pairing dialog for that request.
TEST_F(HomeShellPageTest, PendingRequestsAreCardsOnChatsAndAVerificationOpensTheDialog) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* shell = qobject_cast<HomeShellController*>(find(QStringLiteral("homeShellController")));
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    ASSERT_NE(shell, nullptr);
    ASSERT_NE(list, nullptr);
    std::vector<std::shared_ptr<PeerConnectionRequest>> opened;
    HomeShellPorts ports;
    ports.pairingDialog = [&opened](std::shared_ptr<PeerConnectionRequest> request) -> QCoro::Task<void> {
        opened.push_back(std::move(request));
        co_return;
    };
    // Takes the place of the graph's ports, so a tap on the request ends in the vector above and
    // no dialog route covers the list.
    shell->attach(std::move(ports), graph().read<AppUi>());

    auto make = [](const char* name, bool verificationOnly) {
        PeerConnectionRequest::Fields fields;
        fields.name = name;
        fields.code = "042137";
        fields.verificationOnly = verificationOnly;
        auto nothing = []() -> QCoro::Task<void> { co_return; };
        // The first two actions do nothing and the other three stay empty; showing the requests
        // and opening the dialog call for none of them here.
        return std::make_shared<PeerConnectionRequest>(fields, PeerConnectionRequest::Actions{nothing, nothing, {}, {}, {}});
    };
    const auto chat = make("Bo", false);
    const auto verification = make("Ana", true);
    ConversationDisplay display;
    display.connectionRequests = {chat, verification};
    // The closure refers to the local display, so a later change to it is seen at the next build.
    // Nothing reports such a change to the list, which is why rebuildNow() follows each one.
    list->attach([&display] { return display; }, lookupAppLocalizations(LocaleCode::parse(u"en")));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("conversationEmpty")));
    EXPECT_TRUE(shows(QStringLiteral("pairingCard")));
    ASSERT_TRUE(shows(QStringLiteral("verificationRequest")));
    tap(QStringLiteral("verificationRequest"));
    settleScreen();
    ASSERT_EQ(opened.size(), 1U);
    // Compares the pointers, so the dialog must receive the very request of the tapped row. A copy
    // with the same name and code, or Bo's request, would fail.
    EXPECT_EQ(opened.front(), verification);

    display.connectionRequests = {};
    list->rebuildNow();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("pairingCard")));
    EXPECT_TRUE(shows(QStringLiteral("conversationEmpty")));
}

TEST_F(HomeShellPageTest, AContactsIdentityChangeIsACardOnChatsThatAcceptsAgain) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    ASSERT_NE(list, nullptr);
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    int accepted = 0;
    // Set before attach(), so the first build of the list can already make the card. The accept
    // port only counts, so the test sees the tap arrive without a renewal being started.
    list->setNoticeCardFactory([&texts, &accepted](const std::string&, const std::string& name) {
        IdentityChangeCardPorts ports;
        ports.accept = [&accepted](std::function<bool()>, std::function<void(ContactRenewalScene::Check)>)
            -> QCoro::Task<bool> {
            ++accepted;
            co_return true;
        };
        return std::make_unique<ContactIdentityChangeCardController>(std::move(ports), texts, name);
    });
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    // Its value is not used; only its address goes into the notice state, and it is the same
    // address each time the state is made.
    int notice = 0;
    ConversationDisplay display;
    display.sources.conversationDevices = {ana};
    display.identityNotice = [&notice](const std::string& id) -> std::optional<IdentityNoticeState> {
        if (id != "ana") return std::nullopt;
        return IdentityNoticeState{&notice, "Ana", false, false};
    };
    list->attach([&display] { return display; }, texts);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("contact-notice-ana")));
    EXPECT_EQ(textOf(QStringLiteral("identityChangeText")),
              texts.contactIdentityChanged(QString::fromStdString(isolatedNickname("Ana"))));
    tap(QStringLiteral("acceptContactAgain"));
    settleScreen();
    EXPECT_EQ(accepted, 1);

    // Leaves the function empty, which the list takes as no notice for anyone, so the card goes
    // with the next build.
    display.identityNotice = nullptr;
    list->rebuildNow();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("contact-notice-ana")));

    // A card that comes while a long list shows its top is seen at once,
    // not pushed above the top edge by the rows below it.
    for (int person = 0; person < 15; ++person) {
        Device other;
        other.id = "person-" + std::to_string(person);
        other.username = "Person " + std::to_string(person);
        display.sources.conversationDevices.push_back(other);
    }
    // The long list is built and laid out while there is no notice. The card then arrives in a
    // build of its own, as an insertion above rows already on screen; setting both at once would
    // not test that.
    list->rebuildNow();
    settleScreen();
    display.identityNotice = [&notice](const std::string& id) -> std::optional<IdentityNoticeState> {
        if (id != "ana") return std::nullopt;
        return IdentityNoticeState{&notice, "Ana", false, false};
    };
    list->rebuildNow();
    settleScreen();
    auto* card = qobject_cast<QQuickItem*>(find(QStringLiteral("contact-notice-ana")));
    auto* rows = qobject_cast<QQuickItem*>(find(QStringLiteral("discussions-scroll")));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(rows, nullptr);
    // The position is relative to the list's visible area. A view that held on to its old first
    // row would put a card 100 high at y = -100, out of sight above the edge.
    EXPECT_GE(card->mapToItem(rows, QPointF(0, 0)).y(), 0.0) << "the new card starts inside the list";
}

// A new contact still to confirm: its card stands above the rows, and the
// person has no identity-change card beside it.
TEST_F(HomeShellPageTest, AContactStillToConfirmIsAWaitingCardOnChats) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    ASSERT_NE(list, nullptr);
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    // Empty ports are enough, as this test only looks at which card shows and accepts nothing.
    list->setNoticeCardFactory([texts](const std::string&, const std::string& name) {
        return std::make_unique<ContactIdentityChangeCardController>(IdentityChangeCardPorts{}, texts, name);
    });
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    int notice = 0;
    ConversationDisplay display;
    display.sources.conversationDevices = {ana};
    // Answers for any id, so Ana has a notice and a pending confirmation at once, and the list has
    // to choose between the two.
    display.identityNotice = [&notice](const std::string&) -> std::optional<IdentityNoticeState> {
        return IdentityNoticeState{&notice, "Ana", false, false};
    };
    // The alias and the person's id differ on purpose: the card is named after "ana", the third
    // field, and that is also the id of the device whose notice has to give way.
    display.contactConfirmations = {{"ana-alias", "Ana", "ana"}};
    list->attach([&display] { return display; }, texts);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("contact-confirmation-ana")));
    EXPECT_EQ(textOf(QStringLiteral("contactConfirmationText")),
              texts.waitingForContactConfirmation(QString::fromStdString(isolatedNickname("Ana"))));
    EXPECT_FALSE(shows(QStringLiteral("contact-notice-ana"))) << "a person awaiting confirmation has only that card";

    display.contactConfirmations.clear();
    list->rebuildNow();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("contact-confirmation-ana")));
    // The notice was there all the time and was only held back, so it shows once the confirmation
    // has gone, with no change to identityNotice.
    EXPECT_TRUE(shows(QStringLiteral("contact-notice-ana")));
}

// A renewal the other person cancelled: its card stands under the person,
// with its one button.
TEST_F(HomeShellPageTest, ACancelledRenewalIsACardOnChats) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    ASSERT_NE(list, nullptr);
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    ConversationDisplay display;
    display.sources.conversationDevices = {ana};
    list->attach([&display] { return display; }, texts);
    settleScreen();
    // The scene is used directly in the next line, so a list without one ends the test here.
    ASSERT_NE(list->scene(), nullptr);
    // The cancellation is reported through the scene's feedback for Ana, not through the display,
    // whose data stays the same. The card can therefore come only from what the scene recorded.
    list->scene()->captureContactRenewalFeedback("ana").onCancelled([] { return true; });
    settleScreen();
    // Builds the rows again after the report has settled, so the check below does not depend on
    // when the list would next rebuild by itself.
    list->rebuildNow();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("renewal-cancelled-ana")));
    EXPECT_TRUE(shows(QStringLiteral("renewalCancelledAction")));
}

TEST_F(HomeShellPageTest, AnIntroductionIsAPairingCardNamingWhoIntroducedWhom) {
    load(moduleUrl("Home", "HomeShell.qml"), {360, 800});
    settleScreen();
    auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
    ASSERT_NE(list, nullptr);
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    ConversationDisplay display;
    // The introducer is given by id, "bo", and the new person by name, "Ana". The last field,
    // "uid-1", ends the card's object name.
    display.introductionRequests = {{"Ana", std::nullopt, "bo", "uid-1"}};
    // Turns the introducer's id into the name on the card. The text expected below says "Bo", so
    // showing the raw id "bo" would fail.
    display.contactNames = {{"bo", "Bo"}};
    list->attach([&display] { return display; }, texts);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("introduction-uid-1")));
    EXPECT_EQ(textOf(QStringLiteral("pairingTitle")),
              texts.introductionRequest(QString::fromStdString(isolatedNickname("Ana"))));
    EXPECT_EQ(textOf(QStringLiteral("pairingIntroducedBy")),
              texts.introductionFrom(QString::fromStdString(isolatedNickname("Bo"))));
    EXPECT_FALSE(shows(QStringLiteral("conversation-block"))) << "an introduction offers no block";
    EXPECT_FALSE(shows(QStringLiteral("conversationEmpty")));
}

TEST_F(HomeShellPageTest, AtALargeTextScaleNothingOverlapsAtTheBottom) {
    // An item that is not found gives an empty rectangle, and an empty rectangle intersects
    // nothing. This is why the label and the link are asserted to exist before their rectangles
    // are compared.
    const auto rectOf = [this](const QString& name) {
        const QQuickItem* found = item(name);
        return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())) : QRectF();
    };
    for (const qreal scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        // Set before the load, so the home is laid out at this scale from the start.
        theme().setTextScale(scale);
        load(moduleUrl("Home", "HomeShell.qml"), {360, 640});
        settleScreen();
        for (int tab = 0; tab < 4; ++tab) {
            SCOPED_TRACE(tab);
            const QString name = QStringLiteral("home-tab-%1-label").arg(tab);
            const QQuickItem* label = item(name);
            ASSERT_NE(label, nullptr);
            // Half a pixel is allowed for rounding in the text layout; anything more means that
            // the text runs out of its label.
            EXPECT_LE(label->property("contentWidth").toReal(), label->width() + 0.5);
            EXPECT_LE(label->property("lineCount").toInt(), 2);
            // Compares neighbours as 0 with 1, 1 with 2 and 2 with 3; the last tab has none to its
            // right.
            if (tab < 3) {
                EXPECT_LE(rectOf(name).right(), rectOf(QStringLiteral("home-tab-%1-label").arg(tab + 1)).left())
                    << "a label runs into its neighbour's";
            }
        }
        ASSERT_TRUE(shows(QStringLiteral("conversationSelfTest")));
        // The empty state scrolls and clips: how much of it fits without
        // scrolling depends on the font's line height, so the link is looked
        // at where a user scrolls to reach it, at the end.
        QQuickItem* empty = item(QStringLiteral("conversationEmpty"));
        ASSERT_NE(empty, nullptr);
        // The end of the scroll range is the content's height less the visible height: 500 in 400
        // gives 100. Content that fits, 300 in 400, would give -100 and is held at 0.
        empty->setProperty("contentY", std::max(0.0, empty->property("contentHeight").toReal() - empty->height()));
        settleScreen();
        const QRectF link = rectOf(QStringLiteral("conversationSelfTest"));
        const QRectF shown = link.intersected(rectOf(QStringLiteral("conversationEmpty")));
        // The intersection equals the link only if the whole link lies inside the visible part; a
        // link cut by the lower edge gives a smaller rectangle.
        EXPECT_EQ(shown, link) << "the end of the empty state leaves part of the link out";
        EXPECT_FALSE(rectOf(QStringLiteral("home-new-conversation")).intersects(shown))
            << "the New button covers the self-test link";
    }
}

TEST_F(HomeShellPageTest, ScreenshotHomeShell) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        for (int tab : {0, 3}) {
            load(moduleUrl("Home", "HomeShell.qml"), look.size);
            // Rail and bottom bar name their buttons differently, so the prefix follows the same
            // limit of 600 as the shell. A tap on the name of the bar that is not there would not
            // reach a tab.
            const QString prefix = look.size.width() >= 600 ? QStringLiteral("home-rail-") : QStringLiteral("home-tab-");
            // A loaded home starts on Chats, so only the settings tab needs a tap.
            if (tab != 0) tap(prefix + QString::number(tab));
            saveScreenshot(QStringLiteral("home_tab") + QString::number(tab) + u'_' + QString::fromLatin1(look.name));
        }
    }
}

// The cards above the rows of Chats: a contact's identity change, a
// request and an introduction, beside a contact's row.
TEST_F(HomeShellPageTest, ScreenshotHomeCards) {
    Device ana;
    ana.id = "ana";
    ana.username = "Ana Lee";
    // Declared outside the loop, as are the device and the request, so the notice state of each
    // look points to something that outlives its page.
    int notice = 0;
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    PeerConnectionRequest::Fields fields;
    fields.name = "Ben Okafor";
    fields.code = "042137";
    const auto request =
        std::make_shared<PeerConnectionRequest>(fields, PeerConnectionRequest::Actions{nothing, nothing, {}, {}, {}});
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        load(moduleUrl("Home", "HomeShell.qml"), look.size);
        auto* list = qobject_cast<ConversationListController*>(find(QStringLiteral("conversationListController")));
        // Skips the look instead of failing, since the screenshots assert nothing.
        if (list == nullptr) continue;
        // The catalogue's own texts; the layout follows the look's direction.
        const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
        // Holds its own copy of the texts: the page stays loaded after this round's locals have
        // gone, until the next round loads another one.
        list->setNoticeCardFactory([texts](const std::string&, const std::string& name) {
            return std::make_unique<ContactIdentityChangeCardController>(IdentityChangeCardPorts{}, texts, name);
        });
        ConversationDisplay display;
        display.sources.conversationDevices = {ana};
        // Only Ana is among the devices, so one identity card appears beside her row although the
        // function answers for any id.
        display.identityNotice = [&notice](const std::string&) -> std::optional<IdentityNoticeState> {
            return IdentityNoticeState{&notice, "Ana Lee", false, false};
        };
        display.connectionRequests = {request};
        display.introductionRequests = {{"Cy Park", std::string("We met at the market"), "ana", "uid-1"}};
        display.contactNames = {{"ana", "Ana Lee"}};
        // Dee and not Ana, because a person waiting for confirmation shows no identity-change
        // card. With different people both kinds of card are in one picture.
        display.contactConfirmations = {{"dee-alias", "Dee Ray", "dee"}};
        // Copies the display, unlike the tests that edit it and rebuild. This one is a local of
        // the loop body and would be gone while the page can still read it.
        list->attach([display] { return display; }, texts);
        saveScreenshot(QStringLiteral("home_cards_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
