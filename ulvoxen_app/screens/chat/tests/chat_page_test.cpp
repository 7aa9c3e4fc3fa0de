// The conversation screen in a window over a real messages controller: the
// app bar names the contact and its presence, each message is a bubble with
// the day header above the oldest of its day, a typed text goes out from the
// composer, the quote chosen from a bubble stands above the composer, and
// a nearby contact without consent gets the "Connect" bar. Screenshots at
// phone and desktop width, dark and at text scale 2 (written under Xvfb
// only; they assert nothing).
#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QQmlEngine>
#include <QQmlContext>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QTest>

#include <fstream>

#include <memory>
#include <string>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/chat_screen.h"
#include "ulvoxen_app/screens/chat/quick_conversation_pickers.h"
#include "ulvoxen_app/screens/chat/tests/chat_test_graph.h"
#include "ulvoxen_app/screens/bubbles/contact_details_page_controller.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kPeer;

// The bubbles' controllers work on the screen fixture's graph.
class GraphBubbles final : public ChatBubbleBinding {
public:
    // Only a reference is kept, so the graph has to outlive each controller that holds this
    // binding; the fixture's teardown takes the graph down last.
    explicit GraphBubbles(AppServices& graph) : m_graph(graph) {}
    void attachBubble(ChatBubbleController& bubble) override { bubble.attach(m_graph); }
    void attachCard(ContactCardBubbleController& card) override { card.attach(m_graph); }

private:
    AppServices& m_graph;
};

// Joins the window side and the conversation side of the test support. A test usually sets up the
// world and stores rows first, then calls one of the show functions, and after each action lets
// the controller settle before the screen, because the page draws what the controller has come to.
class ChatPageTest : public test::ScreenFixture, public test::ChatGraph {
protected:
    // The graph's: the messages controller and its settling.
    using test::ChatGraph::messages;
    using test::ChatGraph::settle;

    void SetUp() override { setUpGraph(); }
    // The window and its pages go before the controllers they show.
    void TearDown() override {
        test::ScreenFixture::TearDown();
        tearDownGraph();
    }

    // The screen for the peer, in a window of that size.
    ChatController& show(QSize size = {420, 760}) {
        Device device;
        device.id = kPeer;
        device.username = "Ana Lee";
        ChatPorts p = ports();
        p.bubbles = std::make_shared<GraphBubbles>(graph());
        // The vector owns the controller through a pointer, so the returned reference stays good
        // when a later call adds another one. Controllers of earlier calls live on until teardown.
        chats.push_back(std::make_unique<ChatController>(messages, device, std::move(p), english()));
        load(QUrl(QString::fromLatin1(kChatPageUrl)), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(chats.back().get())}});
        // First the controller's pending work, then the page: the other way round the screen could
        // settle over a list that is still empty.
        settle();
        settleScreen();
        return *chats.back();
    }
    // The screen with a stored automatic source, Internet delivery switched
    // on and live video allowed, with its menu open.
    ChatController& showFullMenu(QSize size) {
        Device device;
        device.id = kPeer;
        device.username = "Ana Lee";
        // "de" stored, and the sheet keeps whatever it was shown with.
        class Translated final : public test::WorldConversation {
        public:
            using WorldConversation::WorldConversation;
            QCoro::Task<std::optional<std::string>> readTranslationSource(std::string) override {
                co_return std::optional<std::string>("de");
            }
            bool translationPreferences() const override { return true; }
            // The outer optional is engaged whatever current holds, so the caller gets an answer
            // equal to what it passed in, even when that is "no source".
            QCoro::Task<std::optional<std::optional<std::string>>> changeTranslationSource(
                std::string, std::optional<std::string> current) override {
                co_return std::optional<std::optional<std::string>>(current);
            }
        };
        // Internet delivery on, live video allowed.
        class Reachable final : public test::WorldContact {
        public:
            using WorldContact::WorldContact;
            bool privateInternetEnabled() const override { return true; }
            bool liveVideoAllowed(const std::string&) const override { return true; }
        };
        // The ports start as the fixture's own and only two are replaced, so the menu differs from
        // the one show() gives just by what these two classes answer.
        ChatPorts p = ports();
        p.conversation = std::make_shared<Translated>(world, log);
        p.contact = std::make_shared<Reachable>(world);
        chats.push_back(std::make_unique<ChatController>(messages, device, std::move(p), english()));
        load(QUrl(QString::fromLatin1(kChatPageUrl)), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(chats.back().get())}});
        settle();
        settleScreen();
        // The menu button can be tapped only once the page is loaded and laid out, hence the
        // settling before it and again for the opened menu.
        tap(QStringLiteral("chatMenu"));
        settleScreen();
        return *chats.back();
    }
    // The screen for the peer over Qt Quick Dialogs' file picker.
    std::shared_ptr<QuickConversationPickers> showWithFilePicker() {
        auto pickers = std::make_shared<QuickConversationPickers>([](const std::string&) { return true; });
        // Registered under the interface's type, since that is the type a service is looked up by;
        // the concrete pointer is kept for the test.
        services.registerService<ConversationPickers>(pickers);
        Device device = test::chatDevice(kPeer, {}, "Ana Lee");
        // The pickers open over the page's window.
        class Picking final : public test::WorldDialogs {
        public:
            Picking(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log,
                    std::shared_ptr<QuickConversationPickers> pickers)
                : WorldDialogs(world, std::move(log)), m_pickers(std::move(pickers)) {}
            // The pickers are made before there is a window. They get the engine and the window
            // here, when the page's view reports itself shown, and so before a test can tap an
            // attachment entry.
            void viewShown(QQuickItem* view) override { m_pickers->setWindow(qmlEngine(view), view->window()); }

        private:
            std::shared_ptr<QuickConversationPickers> m_pickers;
        };
        ChatPorts p = ports();
        p.dialogs = std::make_shared<Picking>(world, log, pickers);
        chats.push_back(std::make_unique<ChatController>(messages, device, std::move(p), english()));
        load(QUrl(QString::fromLatin1(kChatPageUrl)), {420, 760},
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(chats.back().get())}});
        settle();
        settleScreen();
        // Returned so that the test can reach the dialog through openDialog(), which is null again
        // after the dialog has gone.
        return pickers;
    }
    // Stores count rows an hour apart, named from "m" and first upwards. Odd numbers are sent and
    // even ones received: storeDay(0, 3) gives m0 received, m1 sent and m2 received. A count above
    // 24 runs over more than one day.
    void storeDay(int first, int count) {
        for (int i = 0; i < count; ++i) {
            test::HistoryRow row;
            row.uniqueId = "m" + std::to_string(first + i);
            row.sent = (first + i) % 2 == 1;
            row.fromDeviceId = row.sent ? kMe : kPeer;
            row.toDeviceId = row.sent ? kPeer : kMe;
            row.second = (first + i) * 3600;
            row.read = true;
            row.delivered = true;
            storeHistoryRow(db(), row);
        }
    }
};

TEST_F(ChatPageTest, TheScreenNamesTheContactListsTheBubblesAndSendsATypedText) {
    world.status[kPeer] = DeviceStatus::online;
    // The rows have to be in the database before show(), which loads the conversation as it
    // settles.
    storeDay(0, 3);
    show();
    EXPECT_EQ(textOf(QStringLiteral("chatStatus")), QStringLiteral("Online"));
    // Each bubble is found by an object name made of a fixed prefix and the message's unique id,
    // which is why the stored ids are predictable.
    for (const char* id : {"message-actions-m0", "message-actions-m1", "message-actions-m2"}) {
        EXPECT_TRUE(shows(QString::fromLatin1(id))) << id;
    }
    EXPECT_TRUE(shows(QStringLiteral("day-2024-01-01")));
    EXPECT_TRUE(shows(QStringLiteral("private-message-composer")));
    EXPECT_FALSE(shows(QStringLiteral("chatConnect")));

    typeInto(QStringLiteral("message-draft"), QStringLiteral("On my way"));
    settleScreen();
    tap(QStringLiteral("composer-action"));
    settle();
    settleScreen();
    EXPECT_EQ(log->back(), std::string("send On my way to ") + kPeer);
    // The sent message gets its id while it is sent, so the test reads it from row 0, where the
    // newest message stands.
    EXPECT_TRUE(shows(QStringLiteral("message-actions-") + QString::fromStdString(chats.back()->list().messageAt(0).uniqueId)));
}

// A sent text scrolls into view as it is listed, whether the conversation
// was empty, short or longer than the window. The scroll's target was once
// computed from the list's figures before the new row was laid out, and
// left the bubble just above the window's top edge.
class ChatScrollTest : public ChatPageTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChatScrollTest, ASentTextIsScrolledIntoViewAtTheBottom) {
    {
        // The number of messages stored beforehand. They start at m100, and with zero the
        // conversation opens empty.
        const int earlier = GetParam();
        if (earlier > 0) storeDay(100, earlier);
        ChatController& chat = show();
        typeInto(QStringLiteral("message-draft"), QStringLiteral("At the north gate"));
        settleScreen();
        tap(QStringLiteral("composer-action"));
        settle();
        settleScreen();
        ASSERT_GT(chat.list().rowCount(), 0);
        const QString bubble =
            QStringLiteral("message-actions-") + QString::fromStdString(chat.list().messageAt(0).uniqueId);
        ASSERT_TRUE(shows(bubble));
        QQuickItem* list = item(QStringLiteral("chatMessages"));
        ASSERT_NE(list, nullptr);
        // The scroll animates; its end is what a person sees.
        const auto inView = [&] {
            // Looked up anew at each poll, because a list view may drop and recreate the items of
            // its rows while it scrolls. No item counts as not in view yet, not as a failure.
            QQuickItem* shown = item(bubble);
            if (!shown) return false;
            // In the list's own coordinates the visible part runs from 0 to the list's height,
            // however far its content has been scrolled.
            const QRectF area = shown->mapRectToItem(list, QRectF(0, 0, shown->width(), shown->height()));
            // Both edges must lie inside, so a bubble cut off at the top or the bottom does not
            // count.
            return area.top() >= 0 && area.bottom() <= list->height();
        };
        // Polls until the bubble is in view or five seconds have passed, so a finished scroll ends
        // the wait early.
        EXPECT_TRUE(QTest::qWaitFor(inView, 5000)) << "the sent bubble stayed out of view";
    }
}

// Empty, shorter than the window, longer than the window.
INSTANTIATE_TEST_SUITE_P(EarlierMessages, ChatScrollTest, ::testing::Values(0, 3, 40));

TEST_F(ChatPageTest, TheAvatarOpensTheProfileOnlyWhileItMayBeOpened) {
    std::vector<std::string> opened;
    for (const bool available : {false, true}) {
        SCOPED_TRACE(available ? "available" : "not available");
        // The vector is shared by both rounds; cleared here, it holds just what the current round
        // opened.
        opened.clear();
        Device device;
        device.id = kPeer;
        device.username = "Ana Lee";
        // The profile, while the case makes it available, records who it opened for.
        class Profiles final : public test::WorldNavigation {
        public:
            // The port writes into the test's own vector through a reference, so the vector is
            // declared outside the loop and outlasts both rounds.
            Profiles(test::ChatWorld& world, bool available, std::vector<std::string>& opened)
                : WorldNavigation(world), m_available(available), m_opened(opened) {}
            bool profileAvailable(const std::string&) const override { return m_available; }
            void openProfile(const Device& person) override { m_opened.push_back(person.id); }

        private:
            bool m_available;
            std::vector<std::string>& m_opened;
        };
        ChatPorts p = ports();
        p.navigation = std::make_shared<Profiles>(world, available, opened);
        chats.push_back(std::make_unique<ChatController>(messages, device, std::move(p), english()));
        load(QUrl(QString::fromLatin1(kChatPageUrl)), {420, 760},
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(chats.back().get())}});
        settle();
        settleScreen();
        // The avatar's control is absent, not merely disabled, while the profile is not available;
        // a tap is therefore tried only in the second round.
        EXPECT_EQ(shows(QStringLiteral("chatProfileAvatar")), available);
        if (available) {
            tap(QStringLiteral("chatProfileAvatar"));
            settle();
        }
        EXPECT_EQ(opened, available ? std::vector<std::string>{kPeer} : std::vector<std::string>{});
    }
}

TEST_F(ChatPageTest, AChosenQuoteStandsAboveTheComposerUntilRemoved) {
    storeDay(0, 2);
    // m0 is an even row and so a received one. A lookup is made to find nothing for it, so the
    // quoted text can only have come from the listed message.
    world.quoteTargets["m0"] = std::nullopt;
    ChatController& chat = show();
    chat.chooseQuote(QStringLiteral("m0"));
    settle();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("chatQuote")));
    // A received message in the list is quoted from there, whatever a
    // lookup would find.
    EXPECT_EQ(item(QStringLiteral("chatQuote"))->property("shownText").toString(), QStringLiteral("text of the row"));
    QQuickItem* remove = item(QStringLiteral("chatQuote"))->findChild<QQuickItem*>(QStringLiteral("quoted-message-remove"));
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(remove->isVisible());
    // Raises the quote's own signal instead of tapping its button: what is tested is that the page
    // answers it by dropping the quote. The button was only checked to exist and be visible.
    QMetaObject::invokeMethod(item(QStringLiteral("chatQuote")), "removeRequested");
    settleScreen();
    // The controller's state and the screen are checked separately, since a strip that merely hid
    // itself would leave the quote to go out with the next text.
    EXPECT_FALSE(chat.hasQuote());
    EXPECT_FALSE(shows(QStringLiteral("chatQuote")));
}

TEST_F(ChatPageTest, ANearbyContactWithoutConsentGetsTheConnectBar) {
    // The contact's state is set before show(), so the page comes up with the bar already in the
    // composer's place.
    world.consent = false;
    world.status[kPeer] = DeviceStatus::nearby;
    world.devices[kPeer] = test::chatDevice(kPeer, "endpoint-1", "Ana Lee");
    show();
    EXPECT_TRUE(shows(QStringLiteral("chatConnect")));
    // The bar and the composer exclude each other: without consent there is nothing to type into.
    EXPECT_FALSE(shows(QStringLiteral("private-message-composer")));
    EXPECT_EQ(textOf(QStringLiteral("chatStatus")), QStringLiteral("Nearby"));
}

TEST_F(ChatPageTest, TheOwnWaitingRequestCarriesTheWaitingLineAndOneToAnswerStandsAboveTheList) {
    world.waiting = true;
    // The second argument tells the own request (true) from one that waits for an answer (false).
    // The own one is first here, so back() below is the one to answer.
    world.requests = {test::chatRequest(kPeer, true), test::chatRequest(kPeer, false)};
    show();
    EXPECT_TRUE(shows(QStringLiteral("chatWaitingRequest")));
    EXPECT_FALSE(shows(QStringLiteral("chatWaiting"))) << "the waiting line stands on its card";
    ASSERT_TRUE(shows(QStringLiteral("chatTopRequests")));
    tap(QStringLiteral("chatTopRequest"));
    ASSERT_EQ(world.openedRequests.size(), 1u);
    // The card must open the request it shows; the own request, listed first, would fail here.
    EXPECT_EQ(world.openedRequests.front(), world.requests.back());
    // Answered: the graph's watch tells the screen.
    world.requests.clear();
    Q_EMIT chats.back()->changed();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("chatTopRequests")));
    // The world still says waiting. Only the requests went, and with them the card that carried
    // the line.
    EXPECT_TRUE(shows(QStringLiteral("chatWaiting"))) << "without its card the waiting line stands alone";
}

TEST_F(ChatPageTest, AnExpiredConversationShowsTheRenewalPromptAtTheBottom) {
    world.consent = false;
    // Missing consent alone gives the "Connect" bar for a nearby contact; with consentExpired set
    // the renewal prompt appears instead.
    world.consentExpired = true;
    storeDay(0, 2);
    show();
    ASSERT_TRUE(shows(QStringLiteral("renewal-prompt")));
    EXPECT_FALSE(shows(QStringLiteral("renewal-ask-again"))) << "no renewal could be captured";
}

// The foot has room for one card at a time. The test walks through the three of them by removing
// the reason for each and giving the next, while the delivery and live video rows come from fields
// of their own.
TEST_F(ChatPageTest, TheFootShowsItsCardAndTheInternetDeliveryAndLiveVideoRowsUnderTheNewestMessage) {
    storeDay(0, 2);
    world.confirmation = std::string("Ana Lee");
    world.privateInternetUntil = QDateTime(QDate(2026, 4, 3), QTime(12, 0)).toUTC();
    world.liveVideo = true;
    ChatController& chat = show();
    ASSERT_TRUE(shows(QStringLiteral("contactConfirmationCard")));
    // Compared with the controller's text and not with a literal, so the wording can change
    // without touching this test.
    EXPECT_EQ(textOf(QStringLiteral("contactConfirmationText")), chat.confirmationText());
    EXPECT_FALSE(shows(QStringLiteral("contactIdentityChangeCard")));
    ASSERT_TRUE(shows(QStringLiteral("private-internet-conversation-details")));
    tap(QStringLiteral("private-internet-conversation-details"));
    EXPECT_EQ(world.privateInternetOpened, (std::vector<std::string>{kPeer}));
    ASSERT_TRUE(shows(QStringLiteral("chatLiveVideo")));
    // The confirmation goes: the identity change takes its place, then the
    // cancelled renewal its.
    int notice = 0;
    world.confirmation.reset();
    world.notice = IdentityNoticeState{&notice, "Ana Lee", false, false};
    // The world was changed without the controller being told, so this call makes it look again.
    // Without it the old card would stay.
    chat.routeChanged();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("contactConfirmationCard")));
    ASSERT_TRUE(shows(QStringLiteral("contactIdentityChangeCard")));
    tap(QStringLiteral("acceptContactAgain"));
    settle();
    EXPECT_EQ(world.acceptances, 1);
    world.notice.reset();
    // The cancelled renewal is not a field of the world: it is reported through the controller's
    // own renewal scene, by way of feedback captured for this contact.
    chat.renewalScene().captureContactRenewalFeedback(kPeer).onCancelled([] { return true; });
    settle();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("contactIdentityChangeCard")));
    ASSERT_TRUE(shows(QStringLiteral("contactRenewalCancelledCard")));
    EXPECT_EQ(textOf(QStringLiteral("renewalCancelledText")),
              QStringLiteral("Request cancelled. Try again when the person is nearby."));
}

TEST_F(ChatPageTest, AFilePickedInTheFileDialogIsSentToTheContact) {
    const auto pickers = showWithFilePicker();
    const std::string path = (m_folder.path() / "notes.txt").string();
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before the dialog hands it over.
    std::ofstream(path) << "the notes";
    tap(QStringLiteral("composer-attach"));
    settleScreen();
    tap(QStringLiteral("chatAttach-file"));
    settleScreen();
    QObject* dialog = pickers->openDialog();
    ASSERT_NE(dialog, nullptr) << "the file dialog opened";
    // Its popup takes the colours of its window, which carries the
    // application's while the dialog stands, not the style's own.
    // An attached property is named through a document that imports its
    // type: the dialog's colours live in the kit's shared dialog, not in
    // the document the picker creates.
    QQmlComponent importing(qmlEngine(dialog));
    // An object with no content of its own: it is created only for its context, whose imports give
    // the name "Material" a meaning.
    importing.setData("import QtQuick\nimport QtQuick.Controls.Material\nQtObject {}\n", QUrl());
    // Kept alive to the end of the test, because windowColour() reads through this object's
    // context each time it is called.
    const std::unique_ptr<QObject> names(importing.create());
    ASSERT_NE(names, nullptr) << importing.errorString().toStdString();
    const auto windowColour = [&](const char* name) {
        // The context is the third argument: "Material.accent" is an attached property, and
        // without the import behind it the name would not resolve and the read value would be
        // invalid.
        return QQmlProperty(&window(), QString::fromLatin1(name), qmlContext(names.get())).read().value<QColor>();
    };
    const QColor accentBefore = QColor(0xe9, 0x1e, 0x63);
    EXPECT_EQ(windowColour("Material.accent"), theme().primary());
    EXPECT_EQ(windowColour("Material.foreground"), theme().onSurface());
    // Beyond the equality above, this makes sure the theme's primary is not that colour itself, in
    // which case the first check would prove nothing.
    EXPECT_NE(windowColour("Material.accent"), accentBefore);
    // The file rows draw from the palette: the chosen row's name too.
    EXPECT_EQ(window().property("palette").value<QObject*>()->property("highlightedText").value<QColor>(),
              theme().onSurface());
    // Stands for a person choosing the file: the selection is set first, because the handler of
    // accepted reads it.
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(path)));
    QMetaObject::invokeMethod(dialog, "accepted");
    settle();
    settleScreen();
    // The log names the file without its folder and comes last, after the settling that lets the
    // sending finish.
    EXPECT_EQ(log->back(), std::string("send file notes.txt to ") + kPeer);
    EXPECT_EQ(pickers->openDialog(), nullptr);
}

// A picture is looked for among the pictures, a file among the documents.
TEST_F(ChatPageTest, ThePickersStartInThePicturesOrTheDocumentsFolder) {
    // Put back as the test leaves, however it leaves.
    struct Environment {
        // Read as the object is constructed, so these members hold the values from before the
        // qputenv() calls below.
        QByteArray home = qgetenv("HOME");
        QByteArray config = qgetenv("XDG_CONFIG_HOME");
        // The destructor also runs when an ASSERT returns from the test early, so the changed
        // variables do not reach the tests after it.
        ~Environment() {
            qputenv("HOME", home);
            // A null array means the variable was not set at all. It is removed again then, since
            // setting it to an empty value would not be the same state.
            if (config.isNull()) {
                qunsetenv("XDG_CONFIG_HOME");
            } else {
                qputenv("XDG_CONFIG_HOME", config);
            }
        }
    } const restore;
    // A home of the test's own, without a user-dirs file: the standard
    // folders are its Pictures and Documents.
    const QString own = QString::fromStdString(m_folder.path().string());
    // Both variables are changed before the pickers exist and before a dialog opens, so the
    // folders are looked up under the test's own home.
    qputenv("HOME", own.toUtf8());
    qputenv("XDG_CONFIG_HOME", (own + QStringLiteral("/config")).toUtf8());
    QDir(own).mkpath(QStringLiteral("Pictures"));
    QDir(own).mkpath(QStringLiteral("Documents"));
    const auto pickers = showWithFilePicker();
    // One attachment entry, as the end of its object name, and the folder expected for it:
    // "gallery" is tapped as chatAttach-gallery and must open in Pictures.
    struct Case {
        const char* entry;
        const char* folder;
    };
    for (const Case c : {Case{"gallery", "Pictures"}, Case{"file", "Documents"}}) {
        SCOPED_TRACE(c.entry);
        tap(QStringLiteral("composer-attach"));
        settleScreen();
        tap(QStringLiteral("chatAttach-") + QString::fromLatin1(c.entry));
        settleScreen();
        QObject* dialog = pickers->openDialog();
        ASSERT_NE(dialog, nullptr) << "the dialog opened";
        EXPECT_EQ(dialog->property("currentFolder").toUrl().toLocalFile(), own + QLatin1Char('/') + QLatin1String(c.folder));
        // Closes the dialog without a choice. Both rounds use the same page, so the first dialog
        // has to be gone before the second is asked for.
        QMetaObject::invokeMethod(dialog, "reject");
        settle();
        settleScreen();
    }
}

// The pages' transitions on a clock the test steps, not on real time.
class SteppedAnimations : public QAnimationDriver {
public:
    void step(qint64 ms) {
        // The time moves first: advance() makes the running animations read elapsed(), and they
        // would otherwise be drawn for the previous step.
        m_elapsed += ms;
        advance();
    }
    qint64 elapsed() const override { return m_elapsed; }

private:
    qint64 m_elapsed = 0;
};

// A conversation opened through the navigator and closed again, with the
// application's animated pop. The route settles as the pop transition
// starts: the controller once went with the route, and every binding of the
// page still on screen then read a null controller (a TypeError each).
TEST_F(ChatPageTest, ClosingTheConversationKeepsItsControllerUntilThePageIsGone) {
    // A message handler is a plain function pointer, so the lambda cannot capture the local
    // vector. It reaches it through this static pointer instead, and drops messages while the
    // pointer is null.
    static std::vector<QString>* seen = nullptr;
    std::vector<QString> warnings;
    seen = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && seen != nullptr) seen->push_back(text);
    });
    // pushChat() is given the graph and no controller, so the messages controller has to be found
    // there. It is taken out again at the end of the test.
    graph().registerService<MessagesController>(messages);
    loadRoot({420, 760}, {{QStringLiteral("animated"), true}});
    SteppedAnimations animations;
    animations.install();
    // A page under the conversation, as the home is in the application.
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Home")}}));
    const auto pushed = pushChat(graph(), test::chatDevice(kPeer, {}, "Ana Lee"));
    ASSERT_TRUE(pushed);
    // Sixty steps of 16 ms are 960 ms on the test's clock, meant to see the push transition
    // through. Settling after each step lets the page take up the new time.
    for (int frame = 0; frame < 60; ++frame) {
        animations.step(16);
        settleScreen();
    }
    QObject* page = find(QStringLiteral("chatPage"));
    ASSERT_NE(page, nullptr);
    // A QPointer turns null when its object is destroyed, so it can be asked about the controller
    // after the pop without touching freed memory.
    const QPointer<QObject> controller = page->property("controller").value<QObject*>();
    ASSERT_FALSE(controller.isNull());
    const QPointer<QObject> shown = page;

    ASSERT_TRUE(navigator().pop());
    int framesShownWithoutController = 0;
    // Stops as soon as the page is destroyed, and gives up after another 960 ms of stepped time,
    // which the check on shown below then reports.
    for (int frame = 0; frame < 60 && !shown.isNull(); ++frame) {
        animations.step(16);
        settleScreen();
        // Counted only while the page still exists: the controller may go with the page, but not a
        // single frame earlier.
        if (!shown.isNull() && controller.isNull()) ++framesShownWithoutController;
    }
    // The clock and the message handler are global to the process, so they are put back before the
    // checks. The pointer is cleared too, since the vector behind it ends with the test.
    animations.uninstall();
    qInstallMessageHandler(previous);
    seen = nullptr;
    EXPECT_TRUE(shown.isNull()) << "the page was destroyed once its pop ended";
    EXPECT_TRUE(controller.isNull()) << "the controller went with its page";
    EXPECT_EQ(framesShownWithoutController, 0);
    // Other warnings are let through; only those naming a TypeError, the sign of a binding that
    // read a null object, fail the test.
    for (const QString& warning : warnings) EXPECT_FALSE(warning.contains(QStringLiteral("TypeError"))) << warning.toStdString();
    // Removing a service is a task and has to be run to its end. It comes last, after the page
    // that used the controller has gone.
    test::runTask(graph().remove<MessagesController>());
}

// The quick-message picker closed with the application's animated popups:
// the route settles once the dialog has closed and the dialog goes a turn
// later. The controller once went with the route, and every binding of the
// dialog still there then read a null controller (a TypeError each).
TEST_F(ChatPageTest, ClosingTheQuickMessagePickerKeepsItsControllerUntilTheDialogIsGone) {
    static std::vector<QString>* seen = nullptr;
    std::vector<QString> warnings;
    seen = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && seen != nullptr) seen->push_back(text);
    });
    loadRoot({420, 760}, {{QStringLiteral("animated"), true}});
    SteppedAnimations animations;
    animations.install();
    // Starts the picker and keeps its outcome, so the test can step the frames meanwhile and still
    // ask for the answer after the picker has closed.
    const auto picking = SharedResult<std::optional<ExpressMessage>>::fromTask(
        showExpressPicker(ui(), english(), timers, QStringLiteral("Ana Lee")));
    // Thirty steps of 16 ms, 480 ms in all, for the popup to open before its close button is
    // tapped.
    for (int frame = 0; frame < 30; ++frame) {
        animations.step(16);
        settleScreen();
    }
    QObject* picker = find(QStringLiteral("expressPicker"));
    ASSERT_NE(picker, nullptr);
    const QPointer<QObject> controller = picker->property("controller").value<QObject*>();
    ASSERT_FALSE(controller.isNull());
    const QPointer<QObject> shown = picker;

    tap(QStringLiteral("expressClose"));
    int framesShownWithoutController = 0;
    // The answer may be there before the dialog is destroyed. The loop therefore watches the
    // dialog itself and not the outcome, and covers the turn in between.
    for (int frame = 0; frame < 60 && !shown.isNull(); ++frame) {
        animations.step(16);
        settleScreen();
        if (!shown.isNull() && controller.isNull()) ++framesShownWithoutController;
    }
    animations.uninstall();
    qInstallMessageHandler(previous);
    seen = nullptr;
    // An ASSERT, because value() on the next line is meaningful only once the picker has finished.
    ASSERT_TRUE(picking.isFinished());
    EXPECT_FALSE(picking.value().has_value()) << "closed without a phrase";
    EXPECT_TRUE(shown.isNull()) << "the dialog was destroyed once closed";
    EXPECT_TRUE(controller.isNull()) << "the controller went with its dialog";
    EXPECT_EQ(framesShownWithoutController, 0);
    for (const QString& warning : warnings) EXPECT_FALSE(warning.contains(QStringLiteral("TypeError"))) << warning.toStdString();
}

// The contact details page the card sheet of a conversation opens, closed
// with the application's animated pop: its bindings once read a null
// controller through the whole transition (a TypeError each).
TEST_F(ChatPageTest, ClosingTheContactDetailsPageKeepsItsControllerUntilThePageIsGone) {
    static std::vector<QString>* seen = nullptr;
    std::vector<QString> warnings;
    seen = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && seen != nullptr) seen->push_back(text);
    });
    // The profile is built over the fixture's own database, so the page opens on a real store and
    // not on a stub.
    const auto profile = std::make_shared<ContactDetailsProfile>(
        kMe, [] { return true; }, std::make_shared<FeatureStore>(*services.read<DatabaseService>()));
    loadRoot({420, 760}, {{QStringLiteral("animated"), true}});
    SteppedAnimations animations;
    animations.install();
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Home")}}));
    // The task covers the page's whole stay. It is kept so that, after the pop, the test can check
    // that the opening call has ended too.
    const auto opening = SharedResult<void>::fromTask(showContactDetailsPage(ui(), english(), profile));
    for (int frame = 0; frame < 60; ++frame) {
        animations.step(16);
        // Here the controller's work is settled with each frame as well, so that what the profile
        // does over its store can move on while the page slides in.
        settle();
        settleScreen();
    }
    QObject* page = find(QStringLiteral("contactDetailsPage"));
    ASSERT_NE(page, nullptr);
    const QPointer<QObject> controller = page->property("controller").value<QObject*>();
    ASSERT_FALSE(controller.isNull());
    const QPointer<QObject> shown = page;

    ASSERT_TRUE(navigator().pop());
    // The same watch as for the conversation: the page and the controller are followed separately,
    // frame by frame, and a frame with the page but without its controller is a failure.
    int framesShownWithoutController = 0;
    for (int frame = 0; frame < 60 && !shown.isNull(); ++frame) {
        animations.step(16);
        settleScreen();
        if (!shown.isNull() && controller.isNull()) ++framesShownWithoutController;
    }
    animations.uninstall();
    qInstallMessageHandler(previous);
    seen = nullptr;
    EXPECT_TRUE(opening.isFinished());
    EXPECT_TRUE(shown.isNull()) << "the page was destroyed once its pop ended";
    EXPECT_TRUE(controller.isNull()) << "the controller went with its page";
    EXPECT_EQ(framesShownWithoutController, 0);
    for (const QString& warning : warnings) EXPECT_FALSE(warning.contains(QStringLiteral("TypeError"))) << warning.toStdString();
}

// Qt Quick Dialogs hands the popup it shows for the dialog to the window:
// each pick takes it away again with its dialog, so that picks do not pile
// whole dialogs up on the window (nor their images past its scene graph).
TEST_F(ChatPageTest, APickLeavesNoDialogBehindOnTheWindow) {
    const auto pickers = showWithFilePicker();
    const auto popupsOnTheWindow = [this] {
        int count = 0;
        // The popups are recognised by class name, since the class is not part of Qt's public
        // headers. Only direct children of the window are counted, as that is where the dialog's
        // popup is placed.
        for (const QObject* child : window().children()) count += child->inherits("QQuickPopup") ? 1 : 0;
        return count;
    };
    // The page may have popups of its own on the window, so the picks are measured against this
    // number and not against zero.
    const int before = popupsOnTheWindow();
    // Two rounds show that the count returns to the same figure again, and that a second dialog
    // can be opened after the first was dismissed.
    for (int pick = 0; pick < 2; ++pick) {
        SCOPED_TRACE(pick);
        tap(QStringLiteral("composer-attach"));
        settleScreen();
        tap(QStringLiteral("chatAttach-file"));
        settleScreen();
        QObject* dialog = pickers->openDialog();
        ASSERT_NE(dialog, nullptr) << "the file dialog opened";
        // Without this the later comparison could pass for the wrong reason: if no popup were ever
        // counted, none could be left behind.
        EXPECT_GT(popupsOnTheWindow(), before) << "the dialog shows in a popup on the window";
        QMetaObject::invokeMethod(dialog, "reject");
        settle();
        settleScreen();
        EXPECT_EQ(pickers->openDialog(), nullptr);
        EXPECT_EQ(popupsOnTheWindow(), before);
    }
}

TEST_F(ChatPageTest, TheMenuOpensWithTheContactsEntriesEachAtLeast48High) {
    show();
    tap(QStringLiteral("chatMenu"));
    settleScreen();
    // The object names of the entries that must be there for a contact in the fixture's default
    // state; the translation and delivery entries have a test of their own.
    for (const char* key : {"chat-menu-talkie", "chat-menu-verify", "chat-menu-clear_chat", "chat-menu-block"}) {
        SCOPED_TRACE(key);
        const QQuickItem* entry = item(QString::fromLatin1(key));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->isVisible());
        EXPECT_GE(entry->height(), 48);
    }
    // The entry was found visible above, so it is shown disabled and not left out.
    EXPECT_FALSE(item(QStringLiteral("chat-menu-verify"))->isEnabled()) << "not ready for a secure verification";
}

TEST_F(ChatPageTest, TheMenuMarksAlwaysTranslateAndOffersInternetDeliveryAndLiveVideo) {
    showFullMenu({420, 760});
    // The flag serves two checks: whether the entry can carry a mark, and whether it is marked.
    // Translation is both, because a source is stored; the other two only open something.
    const std::pair<const char*, bool> entries[] = {
        {"chat-menu-translation", true}, {"chat-menu-private-internet", false}, {"chat-menu-liveVideo", false}};
    for (const auto& [key, checkable] : entries) {
        SCOPED_TRACE(key);
        const QQuickItem* entry = item(QString::fromLatin1(key));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->isVisible());
        EXPECT_GE(entry->height(), 48);
        // The check mark shows the stored source.
        EXPECT_EQ(entry->property("markable").toBool(), checkable);
        EXPECT_EQ(entry->property("modelData").toMap().value(QStringLiteral("checked")).toBool(), checkable);
    }
    tap(QStringLiteral("chat-menu-private-internet"));
    settleScreen();
    EXPECT_EQ(world.privateInternetOpened, std::vector<std::string>{kPeer});
}

// The style's menu is a fixed 200 wide: "Share my contact details" and
// "Clear Message History" came out cut short.
TEST_F(ChatPageTest, TheMenusLabelsShowWholeWithinThePage) {
    // A phone's width and a desktop's: a menu could fit its labels on the wide page and still cut
    // them or run out of the narrow one.
    for (const QSize size : {QSize(360, 720), QSize(1280, 800)}) {
        SCOPED_TRACE(size.width());
        showFullMenu(size);
        settleFrames();
        // The menu's inner container has no name here, so it is reached as the parent of an entry
        // that is known to be there.
        const QQuickItem* known = item(QStringLiteral("chat-menu-translation"));
        ASSERT_NE(known, nullptr);
        ASSERT_NE(known->parentItem(), nullptr);
        int labels = 0;
        for (const QQuickItem* entry : known->parentItem()->childItems()) {
            // The container may also hold items that are not entries, and entries that are hidden;
            // neither has a label to judge.
            if (!entry->inherits("QQuickMenuItem") || !entry->isVisible()) continue;
            for (const QObject* text : entry->findChildren<QObject*>()) {
                // An entry can contain several texts, and an empty one is not a label; counting it
                // would weaken the minimum below.
                if (!text->inherits("QQuickText") || text->property("text").toString().isEmpty()) continue;
                ++labels;
                EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();
            }
        }
        // Guards the loop itself: if the walk found no labels, none would be reported as cut and
        // the test would pass unnoticed.
        EXPECT_GE(labels, 5);
        const QQuickItem* entry = item(QStringLiteral("chat-menu-translation"));
        ASSERT_NE(entry, nullptr);
        // The entry's right edge in the window's coordinates, so a menu widened for its labels
        // must still end within the page.
        EXPECT_LE(entry->mapToScene(QPointF(entry->width(), 0)).x(), size.width()) << "inside the page";
    }
}

TEST_F(ChatPageTest, ScreenshotChatMenu) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    for (const bool dark : {false, true}) {
        // Set before the page is loaded, so the whole page and its menu are built in the colours
        // of this round.
        theme().setSystemDark(dark);
        showFullMenu({360, 720});
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/chat_menu") +
                                   (dark ? QStringLiteral("_dark") : QString()) + QStringLiteral(".png"));
    }
    // Light again, so that nothing drawn later on this theme depends on the last round.
    theme().setSystemDark(false);
}

TEST_F(ChatPageTest, ScreenshotChat) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
    };
    // Each variant changes one thing against the phone: the size, the colours or the text scale. A
    // difference between two pictures can so be traced to its cause.
    const Variant variants[] = {{"phone", {360, 720}, false, 1},
                                {"desktop", {1280, 800}, false, 1},
                                {"dark", {360, 720}, true, 1},
                                {"scale2", {360, 720}, false, 2}};
    world.status[kPeer] = DeviceStatus::nearby;
    // Six rows, m20 to m25, alternately received and sent, so the picture shows bubbles on both
    // sides.
    storeDay(20, 6);
    for (const Variant& variant : variants) {
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        // Loads a new page with a new controller for each variant over the same stored rows.
        show(variant.size);
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/chat_") +
                                   QString::fromLatin1(variant.name) + QStringLiteral(".png"));
    }
    // Both settings belong to the theme and not to the page, so reloading does not undo them.
    theme().setSystemDark(false);
    theme().setTextScale(1);
}

TEST_F(ChatPageTest, ScreenshotChatFoot) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    storeDay(20, 3);
    int notice = 0;
    // Identity notice, delivery, live video and both kinds of request are set together, to show in
    // one picture how the cards and rows stack up around the list.
    world.notice = IdentityNoticeState{&notice, "Ana Lee", false, false};
    world.privateInternetUntil = QDateTime(QDate(2026, 4, 3), QTime(12, 0)).toUTC();
    world.liveVideo = true;
    world.waiting = true;
    world.requests = {test::chatRequest(kPeer, true), test::chatRequest(kPeer, false)};
    show({420, 760});
    settleFrames();
    window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/chat_foot.png"));
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// An engine with one installed pack from German into the interface's
// English; it writes down what it was asked.
class GermanOnlyRuntime final : public TranslationRuntime {
public:
    GermanOnlyRuntime() : TranslationRuntime(TranslationCatalogue({germanPack()}), nullptr) {}
    // Static, because it is called while the base class is being constructed, before there is an
    // object to call it on.
    static TranslationPack germanPack() {
        const TranslationData data(2'500'000, std::string(64, 'a'));
        // From German to English with a single component; the same data describes the pack as a
        // whole and that component.
        return {{"de", "en"}, 1, data, {{TranslationComponent::model, 2'500'000, data}}};
    }
    // Yes to each pack asked about, so the tests get to a translation without any transfer.
    bool contains(const TranslationPack&) const override { return true; }
    QCoro::Task<bool> isAvailable() override { co_return true; }
    QCoro::Task<std::string> translate(bool automatic, TranslationDirection pair, Check isCurrent,
                                       std::string text) override {
        // Logged before the check below, so a request withdrawn in the meantime still shows in the
        // log. A stored source gives "auto de>en text of the row", a choice by hand gives "manual"
        // in its place.
        log.push_back(std::string(automatic ? "auto " : "manual ") + pair.source + ">" + pair.target + " " + text);
        // Work that is no longer wanted ends with this exception and not with an empty text, which
        // could be taken for a translation.
        if (!isCurrent()) throw TranslationWorkWithdrawn();
        co_return "In English: " + text;
    }
    std::vector<std::string> log;
};

// The conversation hands its stored source and its choice of a text's
// language to each bubble; the bubble shows the translation and switches
// back to the original.
class ChatTranslationTest : public ChatPageTest {
protected:
    void SetUp() override {
        // The graph is made by the base's SetUp(), so the runtime can be registered only after it,
        // and before a page attaches its bubbles.
        ChatPageTest::SetUp();
        graph().registerService<TranslationRuntime>(runtime);
    }
    // Opens the conversation with the two answers a case depends on: stored is the language the
    // conversation finds saved, picked is what the sheet returns when it is asked. Either may be
    // empty, meaning nothing stored or the sheet dismissed.
    ChatController& showWith(std::optional<std::string> stored, std::optional<QString> picked) {
        Device device = test::chatDevice(kPeer, {}, "Ana Lee");
        // The stored source, read once per conversation, logged.
        class Stored final : public test::WorldConversation {
        public:
            Stored(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, std::vector<std::string>& asked,
                   std::optional<std::string> stored)
                : WorldConversation(world, std::move(log)), m_asked(asked), m_stored(std::move(stored)) {}
            QCoro::Task<std::optional<std::string>> readTranslationSource(std::string deviceId) override {
                m_asked.push_back("read " + deviceId);
                co_return m_stored;
            }

        private:
            std::vector<std::string>& m_asked;
            std::optional<std::string> m_stored;
        };
        // The source sheet answers the case's pick, logged.
        class Choosing final : public test::WorldDialogs {
        public:
            Choosing(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, std::vector<std::string>& asked,
                     std::optional<QString> picked)
                : WorldDialogs(world, std::move(log)), m_asked(asked), m_picked(std::move(picked)) {}
            // Without a sheet on offer there would be no way to choose a language by hand, so this
            // is switched on for all the cases.
            bool translationSourceOffered() const override { return true; }
            QCoro::Task<std::optional<QString>> chooseTranslationSource(QStringList tags,
                                                                        std::optional<QString> current) override {
                // The offered tags are joined by commas and the present choice follows. With
                // German offered and nothing selected the entry is "choose de selected ", ending
                // in a space.
                m_asked.push_back("choose " + tags.join(u',').toStdString() + " selected " +
                                  current.value_or(QString()).toStdString());
                co_return m_picked;
            }

        private:
            std::vector<std::string>& m_asked;
            std::optional<QString> m_picked;
        };
        // Only the bubble is attached, not the card.
        class BubblesOnly final : public ChatBubbleBinding {
        public:
            explicit BubblesOnly(AppServices& graph) : m_graph(graph) {}
            void attachBubble(ChatBubbleController& bubble) override { bubble.attach(m_graph); }

        private:
            AppServices& m_graph;
        };
        ChatPorts p = ports();
        p.bubbles = std::make_shared<BubblesOnly>(graph());
        p.conversation = std::make_shared<Stored>(world, log, asked, stored);
        p.dialogs = std::make_shared<Choosing>(world, log, asked, picked);
        chats.push_back(std::make_unique<ChatController>(messages, device, std::move(p), english()));
        load(QUrl(QString::fromLatin1(kChatPageUrl)), {420, 760},
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(chats.back().get())}});
        settle();
        settleScreen();
        return *chats.back();
    }
    // One received text and one sent text.
    void storeTwo() { storeDay(0, 2); }
    // Asks for more than existence: the translation's parts may be there and hidden, and the tests
    // for switching depend on telling the two apart.
    bool visible(const char* name) const {
        QQuickItem* found = item(QString::fromLatin1(name));
        return found != nullptr && found->isVisible();
    }

    // Made anew for each test along with the fixture, so its log starts empty. The test holds a
    // share of it and can read the log after the page has used it.
    std::shared_ptr<GermanOnlyRuntime> runtime = std::make_shared<GermanOnlyRuntime>();
    std::vector<std::string> asked;
};

TEST_F(ChatTranslationTest, TheStoredSourceTranslatesAReceivedTextThatSwitchesToItsOriginal) {
    storeTwo();
    showWith("de", std::nullopt);
    settle();
    settleScreen();
    // The whole vector is compared: one read for the conversation although it has two bubbles, and
    // no sheet, since the stored source is enough.
    EXPECT_EQ(asked, (std::vector<std::string>{std::string("read ") + kPeer}));
    // Only the received text was sent to the engine, by itself.
    EXPECT_EQ(runtime->log, (std::vector<std::string>{"auto de>en text of the row"}));
    ASSERT_TRUE(visible("translationResult"));
    EXPECT_EQ(textOf(u"translationResult"_qs), u"In English: text of the row"_qs);
    // At first the translation stands alone; the original comes in its place on request, not
    // beneath it.
    EXPECT_FALSE(visible("translationOriginal"));
    EXPECT_EQ(textOf(u"translationSource"_qs), u"German \u00b7 Translated on this device"_qs);

    // The action switches between two texts that are already there, so settling the screen is
    // enough and no new work has to run.
    tap(u"translationAction"_qs);
    settleScreen();
    EXPECT_TRUE(visible("translationOriginal"));
    EXPECT_EQ(textOf(u"translationOriginal"_qs), u"text of the row"_qs);
    EXPECT_FALSE(visible("translationResult"));
    EXPECT_EQ(textOf(u"translationAction"_qs), u"See translation"_qs);
}

TEST_F(ChatTranslationTest, WithoutAStoredSourceTheChosenLanguageTranslates) {
    storeTwo();
    showWith(std::nullopt, u"de"_qs);
    settle();
    settleScreen();
    // With nothing stored the bubble must wait for the person: no text reaches the engine just
    // because it is shown.
    EXPECT_TRUE(runtime->log.empty());
    ASSERT_TRUE(visible("translationAction"));
    EXPECT_EQ(textOf(u"translationAction"_qs), u"Translate"_qs);
    EXPECT_FALSE(visible("translationResult"));

    tap(u"translationAction"_qs);
    // The tap leads to the sheet, its answer to the translation and that to a changed bubble, so
    // work and frames are settled in turn until the last step is drawn.
    settle();
    settleFrames();
    settle();
    settleScreen();
    // Only German is offered, the one source language the runtime has a pack for, and nothing is
    // preselected because nothing was stored.
    EXPECT_EQ(asked.back(), "choose de selected ");
    EXPECT_EQ(runtime->log, (std::vector<std::string>{"manual de>en text of the row"}));
    ASSERT_TRUE(visible("translationResult"));
    EXPECT_EQ(textOf(u"translationResult"_qs), u"In English: text of the row"_qs);
}

TEST_F(ChatTranslationTest, ADismissedChoiceLeavesTheOriginal) {
    storeTwo();
    showWith(std::nullopt, std::nullopt);
    tap(u"translationAction"_qs);
    settle();
    settleScreen();
    // Shows that the sheet was really asked; an empty engine log alone would also fit a tap that
    // did nothing.
    EXPECT_EQ(asked.back(), "choose de selected ");
    EXPECT_TRUE(runtime->log.empty());
    EXPECT_FALSE(visible("translationResult"));
    // The action stays, so the person can try again after dismissing the sheet.
    EXPECT_TRUE(visible("translationAction"));
}

TEST_F(ChatTranslationTest, ScreenshotTranslatedBubble) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    storeTwo();
    showWith("de", std::nullopt);
    // The translation has to be finished before the frames are drawn, or the picture would show
    // the bubble without it.
    settle();
    settleFrames();
    window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/chat_translated.png"));
}

}  // namespace
}  // namespace ulvox
