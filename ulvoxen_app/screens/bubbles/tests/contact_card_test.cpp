// Contact cards on a real encrypted history: the exchange sheet reuses the
// card of a selection for a retry and makes a new one for a new selection,
// reloads instead of sending details another screen replaced, and cancels
// a send silently when the application leaves the foreground; the details
// page refuses six phone numbers, shows the first invalid field and keeps
// the edits of a save that lost its revision; a received card is exported
// as "contact.vcf", read back by python3-vobject, and a hostile card adds
// no property of its own.
#include <gtest/gtest.h>

#include <QAccessible>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_rules.h"
#include "ulvoxen_app/screens/bubbles/contact_card_sheet_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_details_page_controller.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/bubbles/tests/bubble_test_support.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>

namespace ulvox {
namespace {

// A fixed identity for this device. Its id "device-me" is the one the fixture gives to
// ContactDetailsProfile and exchangePorts gives as localDeviceId, so the details, the exchange and
// the repository agree on who is local.
class CardTestProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return "device-me"; }
    std::string localNickname() const override { return "Me"; }
};

// Stands in for the system's save dialog: it answers at once with the path given to the
// constructor and notes each question as "title|suggested name". An empty list of questions
// therefore proves that no dialog was opened.
class CardTestDialog final : public SaveFileDialog {
public:
    explicit CardTestDialog(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggested) override {
        asked.push_back(title + "|" + suggested);
        // The path is copied into a local first, since co_return may move out of the variable it
        // names. The member stays whole for the next question; the hostile card test asks once for
        // each of its five cards.
        std::optional<std::string> chosen = m_path;
        co_return chosen;
    }
    std::vector<std::string> asked;

private:
    std::string m_path;
};

// All seven fields are filled, with one phone number and one address. Tests rely on that: the
// sheet offers seven choices, and a full export has a value to check for each field.
ContactDetails cardTestDetails() {
    return ContactDetails({.displayName = "Ann Lee",
                           .givenName = "Ann",
                           .familyName = "Lee",
                           .phones = {"+441234567890"},
                           .emails = {"ann@example.org"},
                           .organization = "Harbour",
                           .note = "Met at the river"});
}

// Opens an encrypted history in a temporary folder and puts the real profile of contact details on
// top of it. The sheet and the page are built here as bare controllers, without QML, so a test can
// drive them directly and read their state. The derived fixtures add the screens or the message
// repository.
class ContactCardTest : public test::ScreenFixture {
protected:
    ContactCardTest() {
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), test::historyKey()), clock.function());
        // Opening is run to its end here, before the feature store and the profile are built on
        // the database.
        run(database->open());
        store = std::make_shared<FeatureStore>(*database);
        profile = std::make_shared<ContactDetailsProfile>("device-me", [] { return true; }, store);
        graph().registerService<DatabaseService>(database);
        graph().registerService<ErrorHandlerService>(std::make_shared<ErrorHandlerService>(graph()));
        graph().registerService<LocalProfileSource>(std::make_shared<CardTestProfile>());
        graph().registerService<ContactDetailsProfile>(profile);
        // Tests start in the foreground. The sheet and the page both get this lifecycle, and the
        // background test later moves it to paused while a send is waiting.
        setLifecycle(AppLifecycleState::resumed);
    }
    // The order matters: the controllers that hold the profile go first, then the screens, then
    // the bubble a screen could still point to. After that the services close from the top down,
    // with the database last, because the profile and the repository work on it. The repository is
    // null except in the export tests.
    void TearDown() override {
        sheet.reset();
        page.reset();
        ScreenFixture::TearDown();
        cardBubble.reset();
        run(profile->onClose());
        if (repository) run(repository->onClose());
        run(database->closeAndWait());
    }

    // Loads first to learn the current revision and saves against it, so this save goes through
    // whatever was stored before. Called after a sheet or page has opened, it plays the other
    // screen: the open controller is left holding an older revision.
    ContactDetailsRevision saveDetails(const ContactDetails& details) {
        const auto loaded = run(test::awaitResult(profile->load()));
        return run(test::awaitResult(profile->save(details, [] { return true; }, loaded.revision)));
    }
    // Spins the event loop ten times without sleeping, so that a chain of queued continuations
    // gets several turns. It gives no time to work on another thread; where a test depends on such
    // work it uses QTest::qWaitFor with a limit instead.
    void settle() {
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    }
    // The sender given to the sheet is scripted by the fixture's members. Its lambdas capture this
    // and read senderCurrent, sendGate and failSend when they are called, so a test can change
    // them after the sheet is open.
    void openSheet() {
        ContactCardSheetInputs inputs;
        inputs.contactName = "Bo";
        inputs.profile = profile;
        inputs.sender.current = [this] { return senderCurrent; };
        inputs.sender.send = [this](ContactCard card, std::function<bool()> wanted,
                                    CancellationToken cancelled) -> QCoro::Task<void> {
            // The id is noted before anything can go wrong, so sentIds counts attempts, including
            // those that fail or are cancelled, and not only the cards that got through.
            sentIds.push_back(card.uid());
            if (sendGate) {
                // The coroutine waits on its own copy of the gate, while the test completes it
                // through sendGate. Both refer to one result, so completing the member resumes the
                // send.
                const SharedResult<void> gate = *sendGate;
                co_await gate;
            }
            // Checked after the gate, so a cancellation that came during the wait is seen. The two
            // errors stand for the two outcomes the sheet must tell apart:
            // MessageAdmissionCancelled has to end the send without a word, while StateError has
            // to show up as a failure.
            if (cancelled.isCancelled() || !wanted()) throw MessageAdmissionCancelled();
            if (failSend) throw StateError("link lost");
        };
        inputs.lifecycle = &ui().lifecycle();
        sheet = std::make_unique<ContactCardSheetController>(std::move(inputs), graphTexts(graph()));
        sheet->load();
        settle();
    }
    // Builds the page without QML. What it would tell the user goes into pageMessages, apart from
    // the messages the screen fixture collects.
    void openPage() {
        ContactDetailsPageInputs inputs;
        inputs.profile = profile;
        inputs.lifecycle = &ui().lifecycle();
        inputs.message = [this](const QString& text) { pageMessages.push_back(text.toStdString()); };
        page = std::make_unique<ContactDetailsPageController>(std::move(inputs), graphTexts(graph()));
        page->load();
        settle();
    }

    // Members are destroyed in reverse order, so the folder and the clock, declared first, outlive
    // the database that uses them.
    test::TemporaryFolder folder;
    test::TestClock clock;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<ContactDetailsProfile> profile;
    std::shared_ptr<MessageRepository> repository;
    std::unique_ptr<ContactCardSheetController> sheet;
    std::unique_ptr<ContactDetailsPageController> page;
    std::unique_ptr<ContactCardBubbleController> cardBubble;
    std::vector<std::string> sentIds;
    std::vector<std::string> pageMessages;
    // Empty, a send runs straight through. Set before send() is called, it holds the send open
    // until the test completes it, which gives the test time to change something in between.
    std::optional<SharedResult<void>> sendGate;
    bool senderCurrent = true;
    bool failSend = false;
};

TEST_F(ContactCardTest, AnEmptySelectionCannotBeSentAndSaysWhy) {
    saveDetails(cardTestDetails());
    openSheet();
    EXPECT_EQ(sheet->state(), QStringLiteral("choosing"));
    // One entry for each filled field of cardTestDetails: three names, phone, email, organization
    // and note. Empty fields are not offered; the reload test below saves a given name alone and
    // gets one entry.
    EXPECT_EQ(sheet->fields().size(), 7);
    EXPECT_FALSE(sheet->canSend());
    EXPECT_EQ(sheet->announcement(), QStringLiteral("Choose the information to share."));
    // The name stands between U+2068 and U+2069, the Unicode marks that isolate a run of text, so
    // a name written right to left cannot reorder the words of the label around it.
    EXPECT_EQ(sheet->sendLabel(), QString::fromUtf16(u"Send to \u2068Bo\u2069"));
}

TEST_F(ContactCardTest, EmptyDetailsOfferOnlyTheEditor) {
    openSheet();
    EXPECT_EQ(sheet->state(), QStringLiteral("empty"));
    // Nothing is reloaded between the two checks: state() has to ask the sender again each time. A
    // sender that is no longer current also takes precedence over details that are empty.
    senderCurrent = false;
    EXPECT_EQ(sheet->state(), QStringLiteral("unavailable"));
}

// Three sends: the first fails, the second repeats the same selection under the same id, and the
// third follows a changed selection and needs a new id. The id matters because a stored card is
// found by an id made from its sender and its uid, as exportReceived does; a retry under a new uid
// would count as another card.
TEST_F(ContactCardTest, ARetryReusesTheCardIdAndANewSelectionMakesANewOne) {
    saveDetails(cardTestDetails());
    openSheet();
    QSignalSpy closed(sheet.get(), &ContactCardSheetController::closeRequested);
    failSend = true;
    sheet->select(QStringLiteral("phone"), true);
    sheet->send();
    settle();
    EXPECT_TRUE(sheet->failed());
    EXPECT_EQ(sheet->announcement(), QStringLiteral("Something went wrong. Please try again."));
    sheet->send();
    settle();
    ASSERT_EQ(sentIds.size(), 2u);
    EXPECT_EQ(sentIds[0], sentIds[1]);
    sheet->select(QStringLiteral("email"), true);
    // Changing the selection clears the failure at once, before the next send, so the old error
    // does not stand beside a choice it was not about.
    EXPECT_FALSE(sheet->failed());
    failSend = false;
    sheet->send();
    settle();
    ASSERT_EQ(sentIds.size(), 3u);
    EXPECT_NE(sentIds[2], sentIds[0]);
    // The spy was set before the first send, so a count of one shows that the two failed attempts
    // left the sheet open and the one that got through closed it.
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(ContactCardTest, DetailsSavedElsewhereReloadTheSheetInsteadOfSending) {
    saveDetails(cardTestDetails());
    openSheet();
    sheet->select(QStringLiteral("givenName"), true);
    // The sheet still holds the earlier revision with seven fields and "givenName" selected. This
    // save replaces it with one field of another value, so sending now would share details the
    // user has not seen.
    saveDetails(ContactDetails({.givenName = "Annie"}));
    sheet->send();
    settle();
    // An empty list means the sender was never called, not just that a send failed. The selection
    // is dropped as well, so the user has to choose again from the one field that is left.
    EXPECT_TRUE(sentIds.empty());
    EXPECT_TRUE(sheet->selection().empty());
    ASSERT_EQ(sheet->fields().size(), 1);
    EXPECT_EQ(sheet->fields()[0].toMap().value(QStringLiteral("value")).toString(), QStringLiteral("Annie"));
}

TEST_F(ContactCardTest, TheBackgroundCancelsASendSilently) {
    saveDetails(cardTestDetails());
    openSheet();
    QSignalSpy closed(sheet.get(), &ContactCardSheetController::closeRequested);
    // The gate has to be in place before send(), because the sender looks at it as soon as it is
    // called. Without it the send would finish before the test could leave the foreground.
    sendGate = SharedResult<void>();
    sheet->select(QStringLiteral("note"), true);
    sheet->send();
    settle();
    EXPECT_TRUE(sheet->sending());
    // Pausing comes before the gate opens. The sender checks for cancellation once the gate lets
    // it go on, so in the other order it could pass the check, succeed and close the sheet.
    setLifecycle(AppLifecycleState::paused);
    sendGate->complete();
    settle();
    EXPECT_FALSE(sheet->sending());
    // Silent means all of it: no failure shown, no request to close and no message. The user comes
    // back to the sheet and can send again.
    EXPECT_FALSE(sheet->failed());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(ContactCardTest, SixPhoneNumbersAreRefusedAndBlankLinesIgnored) {
    saveDetails(cardTestDetails());
    openPage();
    ASSERT_TRUE(page->editing());
    QSignalSpy revealed(page.get(), &ContactDetailsPageController::revealField);
    // Six numbers are one more than a card may hold, and the email is wrong as well, so the save
    // has two invalid fields to report. The lower bound is tested further down, where five numbers
    // are accepted.
    page->edit(QStringLiteral("phone"), QStringLiteral("+441\n+442\n+443\n+444\n+445\n+446"));
    page->edit(QStringLiteral("email"), QStringLiteral("not an address"));
    page->save();
    settle();
    EXPECT_EQ(page->invalidFields(), (std::set<ContactDetailField>{ContactDetailField::phone, ContactDetailField::email}));
    // Both fields are marked, but the page is asked to reveal a field once: the phone, which comes
    // before the email. The stored details must still be the old ones, so a refused save writes
    // nothing at all.
    ASSERT_EQ(revealed.count(), 1);
    EXPECT_EQ(revealed.at(0).at(0).toString(), QStringLiteral("phone"));
    EXPECT_EQ(run(test::awaitResult(profile->load())).details, cardTestDetails());
    // Editing a field drops its mark at once.
    page->edit(QStringLiteral("email"), QStringLiteral("ann@example.org"));
    // The phone keeps its mark, because an edit clears the mark of its own field and does not
    // check the others again.
    EXPECT_EQ(page->invalidFields(), (std::set<ContactDetailField>{ContactDetailField::phone}));
    // Split at the line breaks this is eight lines: five numbers, two empty ones and one of two
    // spaces. Blank lines must not count towards the limit, or five real numbers would be refused
    // as eight.
    page->edit(QStringLiteral("phone"), QStringLiteral("+441\n\n+442\n  \n+443\n+444\n+445\n"));
    page->save();
    settle();
    EXPECT_TRUE(page->invalidFields().empty());
    EXPECT_EQ(run(test::awaitResult(profile->load())).details.phones().size(), 5u);
    // One message for two saves: the refused one shows its marks on the fields and reports nothing
    // here.
    EXPECT_EQ(pageMessages, (std::vector<std::string>{"Profile updated successfully"}));
}

TEST_F(ContactCardTest, ASaveAfterAnotherScreenSavedFailsAndKeepsTheEdits) {
    saveDetails(cardTestDetails());
    openPage();
    // With nothing changed there is nothing to save, so the button starts out disabled.
    EXPECT_FALSE(page->saveEnabled());
    // The page has loaded the earlier revision, so its save must lose against this one. It may
    // neither overwrite "From elsewhere" nor merge the two: the stored name stays, the
    // organization stays in the form, and the page stays dirty so that the edit is not lost.
    saveDetails(ContactDetails({.displayName = "From elsewhere"}));
    page->edit(QStringLiteral("organization"), QStringLiteral("Lighthouse"));
    page->save();
    settle();
    EXPECT_TRUE(page->saveFailed());
    EXPECT_EQ(page->texts().value(QStringLiteral("saveFailed")).toString(),
              QStringLiteral("Unable to save data. Please try again."));
    EXPECT_EQ(page->text(ContactDetailField::organization), QStringLiteral("Lighthouse"));
    EXPECT_TRUE(page->dirty());
    EXPECT_EQ(run(test::awaitResult(profile->load())).details.displayName(), "From elsewhere");
}

// Ports for an exchange without a transport. The sender always exists; current decides whether it
// can be used, and readiness is what the exchange has to explain a refusal with. sent may be null
// when a test does not care. Otherwise the lambdas keep the bare pointer, so the vector must live
// until the exchange has finished.
ContactCardExchangePorts exchangePorts(bool current, transport::ContactCardReadiness readiness,
                                       std::vector<std::string>* sent) {
    ContactCardExchangePorts ports;
    ports.sender = [current, sent](const std::string&) -> std::optional<transport::ContactCardSender> {
        transport::ContactCardSender sender;
        sender.current = [current] { return current; };
        sender.send = [sent](ContactCard card, std::function<bool()>, CancellationToken) -> QCoro::Task<void> {
            if (sent) sent->push_back(card.uid());
            co_return;
        };
        return sender;
    };
    ports.readiness = [readiness](const std::string&) { return readiness; };
    ports.localDeviceId = [] { return std::string("device-me"); };
    return ports;
}

// Runs the exchange on real QML screens, opened from a contact card bubble that takes the place of
// the conversation.
class ContactCardPagesTest : public ContactCardTest {
protected:
    // The conversation the exchange is opened from.
    void showCaller(QSize size = {480, 800}) {
        caller = std::make_unique<ContactCardBubbleController>();
        caller->attach(graph());
        load(moduleUrl("Bubbles", "ContactCardBubble.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(caller.get())}});
        settleScreen();
    }
    void TearDown() override {
        // The loaded bubble holds a bare pointer to caller, so the base class takes the screens
        // down first and the controller goes after them.
        ContactCardTest::TearDown();
        caller.reset();
    }
    std::unique_ptr<ContactCardBubbleController> caller;
};

TEST_F(ContactCardPagesTest, WithoutAPathTheExchangeSaysWhyAndShowsNoSheet) {
    // The last case separates two sources of the reason: readiness says updateRequired, yet the
    // text must be the one for a contact out of reach, because the verified sender handed in is no
    // longer current. Taking readiness alone would wrongly tell the user that the contact needs an
    // update.
    struct Case {
        const char* label;
        transport::ContactCardReadiness readiness;
        bool verified;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"out of reach", transport::ContactCardReadiness::nearbyRequired, false,
         "|This contact is currently out of reach. Try again when they are nearby."},
        {"update required", transport::ContactCardReadiness::updateRequired, false,
         "|\u2068Bo\u2069 needs to update Ulvoxen."},
        {"verified sender no longer current", transport::ContactCardReadiness::updateRequired, true,
         "|This contact is currently out of reach. Try again when they are nearby."},
    };
    for (const auto& c : cases) {
        showCaller();
        messages.clear();
        std::optional<transport::ContactCardSender> verified;
        if (c.verified) {
            verified = transport::ContactCardSender{};
            verified->current = [] { return false; };
        }
        auto showing = showContactCardExchange(graph(), exchangePorts(false, c.readiness, nullptr), "Bo", "device-peer",
                                               verified);
        // Without a sheet there is nothing to wait for, so the exchange has to end by itself. If
        // it hung, this line would not return.
        run(std::move(showing));
        settleScreen();
        EXPECT_EQ(messages, (std::vector<std::string>{c.expected})) << c.label;
        EXPECT_FALSE(shows(QStringLiteral("contactCardSheet"))) << c.label;
    }
}

TEST_F(ContactCardPagesTest, TheDetailsPageOpensFromTheSheetAndItsSaveReloadsTheSheet) {
    showCaller();
    std::vector<std::string> sent;
    // The task stays open as long as the sheet does. It is kept here and run to its end on the
    // last line, while sent, which the ports point to, still exists.
    auto showing = showContactCardExchange(graph(), exchangePorts(true, transport::ContactCardReadiness::ready, &sent),
                                           "Bo", "device-peer");
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("contactCardEdit")));
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("contactCardEdit"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("contactDetailsPage")));
    EXPECT_TRUE(unnamedControls().empty());
    typeInto(QStringLiteral("displayName"), QStringLiteral("Ann"));
    typeInto(QStringLiteral("phone"), QStringLiteral("+441234567890"));
    settleScreen();
    // Tab and Shift+Tab leave a field of many lines as they leave every
    // other; they once typed a tab character into the phone numbers.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        item(QStringLiteral("phone"))->forceActiveFocus(Qt::MouseFocusReason);
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier set. Each
        // round puts the focus back into the field first, so both directions start from the same
        // place.
        QTest::keyClick(&window(), forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        settleScreen();
        EXPECT_FALSE(item(QStringLiteral("phone"))->hasActiveFocus());
        EXPECT_EQ(item(QStringLiteral("phone"))->property("text").toString(), QStringLiteral("+441234567890"));
    }
    tap(QStringLiteral("contactDetailsSave"));
    // The write runs on the storage worker.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !shows(QStringLiteral("contactDetailsPage")); }, 10000));
    // Two waits, because two things happen in turn: the page closes after its save, then the sheet
    // loads the new details and shows the phone as a choice. It had no fields to offer when it was
    // first opened.
    ASSERT_TRUE(QTest::qWaitFor([this] { return shows(QStringLiteral("contact-card-choice-phone")); }, 10000));
    EXPECT_EQ(messages, (std::vector<std::string>{"|Profile updated successfully"}));
    // Back on the sheet: the fields, nothing selected.
    ASSERT_TRUE(shows(QStringLiteral("contact-card-choice-phone")));
    EXPECT_FALSE(item(QStringLiteral("send-contact-card"))->isEnabled());
    {
        // A screen reader hears each choice as a check box: with one
        // connected, the controls take their own roles.
        QAccessible::setActive(true);
        QAccessibleInterface* choice = QAccessible::queryAccessibleInterface(item(QStringLiteral("contact-card-choice-phone")));
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(choice->role(), QAccessible::CheckBox);
        EXPECT_FALSE(choice->state().checked);
        EXPECT_TRUE(choice->text(QAccessible::Name).startsWith(QStringLiteral("Phone")));
        // The setting holds for the whole process, so it is switched off again before the rest of
        // the test and the tests after it.
        QAccessible::setActive(false);
    }
    tap(QStringLiteral("contact-card-choice-phone"));
    settleScreen();
    ASSERT_TRUE(item(QStringLiteral("send-contact-card"))->isEnabled());
    tap(QStringLiteral("send-contact-card"));
    settleScreen();
    EXPECT_TRUE(QTest::qWaitFor([this] { return !shows(QStringLiteral("contactCardSheet")); }, 10000));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(shows(QStringLiteral("contactCardSheet")));
    run(std::move(showing));
}

// The sheet's route settles once it has closed and the sheet goes a turn
// later: the controller once went with the route, and each binding of the
// sheet still there then read a null controller (a TypeError each).
TEST_F(ContactCardPagesTest, ClosingTheSheetKeepsItsControllerUntilTheSheetIsGone) {
    // A Qt message handler is a plain function pointer, so the lambda cannot capture. It reaches
    // the local vector through this static pointer, which is set back to null at the end so that
    // nothing can write to the vector once it is gone.
    static std::vector<QString>* seen = nullptr;
    std::vector<QString> warnings;
    seen = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && seen != nullptr) seen->push_back(text);
    });
    showCaller();
    std::vector<std::string> sent;
    auto showing = showContactCardExchange(graph(), exchangePorts(true, transport::ContactCardReadiness::ready, &sent),
                                           "Bo", "device-peer");
    settleScreen();
    QObject* sheet = find(QStringLiteral("contactCardSheet"));
    ASSERT_NE(sheet, nullptr);
    // QPointer becomes null when its object is destroyed. The test can thus watch the sheet and
    // its controller go without owning either of them or keeping them alive.
    const QPointer<QObject> controller = sheet->property("controller").value<QObject*>();
    ASSERT_FALSE(controller.isNull());
    const QPointer<QObject> shown = sheet;
    tap(QStringLiteral("contactCardClose"));
    int turnsShownWithoutController = 0;
    // Looks after each turn and counts the turns in which the sheet is still there and its
    // controller is not; one is already too many. The loop ends with the sheet, or after 100 turns
    // of at least 10 ms each if the sheet never goes.
    for (int turn = 0; turn < 100 && !shown.isNull(); ++turn) {
        settleScreen();
        QTest::qWait(10);
        if (!shown.isNull() && controller.isNull()) ++turnsShownWithoutController;
    }
    run(std::move(showing));
    // The exchange is run to its end before the old handler comes back, so warnings from the last
    // steps of closing are collected too.
    qInstallMessageHandler(previous);
    seen = nullptr;
    EXPECT_TRUE(shown.isNull()) << "the sheet was destroyed once closed";
    EXPECT_TRUE(controller.isNull()) << "the controller went with its sheet";
    EXPECT_EQ(turnsShownWithoutController, 0);
    for (const QString& warning : warnings) EXPECT_FALSE(warning.contains(QStringLiteral("TypeError"))) << warning.toStdString();
}

// Debian's python3 with python3-vobject; scripts/install-deps.sh installs it.
constexpr const char* kCardPython = "/usr/bin/python3";
// Every property the reader finds, with its value as text.
constexpr const char* kCardReader = R"(
import json, sys, vobject
card = vobject.readOne(open(sys.argv[1], encoding='utf-8').read())
out = []
for child in card.getChildren():
    value = child.value
    if child.name == 'N':
        value = value.family + '|' + value.given
    elif child.name == 'ORG':
        value = ';'.join(value)
    out.append([child.name, value])
print(json.dumps(out))
)";

// Adds the message repository and a save dialog that points into the temporary folder, so a card
// can go the whole way from a received message to a file that an independent reader opens.
class ContactCardExportTest : public ContactCardTest {
protected:
    ContactCardExportTest() {
        // Kept in the member of the base fixture, whose TearDown closes the repository before the
        // database.
        repository = graph().registerService<MessageRepository>(std::make_shared<MessageRepository>(graph()));
        dialog = std::make_shared<CardTestDialog>(folder.file("contact.vcf"));
        graph().registerService<SaveFileDialog>(dialog);
    }
    // Stores the card as received from the peer and exports it from its bubble.
    std::vector<std::pair<std::string, std::string>> exportReceived(const ContactCard& card) {
        PeerProfile sender;
        sender.id = "device-peer";
        sender.name = "Bo";
        // The card is stored and read back rather than handed straight to the bubble, so the
        // export starts from what the encrypted history returns.
        run(repository->savePrivateContactCard(sender, card, [] { return true; }, false));
        const auto stored = run(repository->getMessageByUniqueId(privateContactCardId("device-peer", card.uid())));
        EXPECT_TRUE(stored.has_value());
        // A gtest ASSERT can only be used in a function that returns void. Hence the EXPECT above
        // and a plain return here, which keeps an empty optional from being dereferenced.
        if (!stored) return {};
        cardBubble = std::make_unique<ContactCardBubbleController>();
        cardBubble->attach(graph());
        cardBubble->setMessage(*stored);
        cardBubble->addToContacts();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !cardBubble->busy(); }, 10000));
        settle();
        QProcess reader;
        // The script and the path are passed as separate arguments and no shell is involved, so
        // neither needs quoting.
        reader.start(QString::fromUtf8(kCardPython), {QStringLiteral("-c"), QString::fromUtf8(kCardReader),
                                                      QString::fromStdString(folder.file("contact.vcf"))});
        EXPECT_TRUE(reader.waitForFinished(60'000));
        EXPECT_EQ(reader.exitCode(), 0) << "python3-vobject missing or failing (run scripts/install-deps.sh): "
                                        << reader.readAllStandardError().toStdString();
        std::vector<std::pair<std::string, std::string>> properties;
        // The reader prints a list of [name, value] pairs. If it fails, its output parses to an
        // empty array, and the callers then miss the values they expect.
        for (const auto& entry : QJsonDocument::fromJson(reader.readAllStandardOutput()).array()) {
            const auto pair = entry.toArray();
            properties.emplace_back(pair.at(0).toString().toStdString(), pair.at(1).toString().toStdString());
        }
        return properties;
    }
    std::shared_ptr<CardTestDialog> dialog;
};

TEST_F(ContactCardExportTest, TheExportedCardReadsBackAsTheCard) {
    const auto card = ContactCard::create(cardTestDetails(), {ContactDetailField::displayName, ContactDetailField::givenName,
                                                              ContactDetailField::familyName, ContactDetailField::phone,
                                                              ContactDetailField::email, ContactDetailField::organization,
                                                              ContactDetailField::note});
    const auto properties = exportReceived(card);
    EXPECT_EQ(dialog->asked, (std::vector<std::string>{"Contact details|contact.vcf"}));
    // A multiset, because a card may carry one property several times, for instance TEL for each
    // phone number, and the reader promises no order the test should depend on.
    const std::multiset<std::pair<std::string, std::string>> read(properties.begin(), properties.end());
    EXPECT_TRUE(read.contains({"FN", "Ann Lee"}));
    EXPECT_TRUE(read.contains({"N", "Lee|Ann"}));
    EXPECT_TRUE(read.contains({"TEL", "tel:+441234567890"}));
    EXPECT_TRUE(read.contains({"EMAIL", "ann@example.org"}));
    EXPECT_TRUE(read.contains({"ORG", "Harbour"}));
    EXPECT_TRUE(read.contains({"NOTE", "Met at the river"}));
    std::set<std::string> names;
    for (const auto& [name, value] : properties) names.insert(name);
    // Seven shared fields give six properties, since the given and the family name share N;
    // VERSION is the seventh name. Comparing the whole set also catches a property nobody asked
    // for.
    EXPECT_EQ(names, (std::set<std::string>{"VERSION", "FN", "N", "TEL", "EMAIL", "ORG", "NOTE"}));
}

TEST_F(ContactCardExportTest, AHostileCardAddsNoPropertyOfItsOwn) {
    struct Case {
        const char* label;
        ContactDetails::Fields fields;
        std::set<ContactDetailField> shared;
        const char* property;
        std::string expected;
    };
    // Each value tries to pass for structure of the vCard: a line break followed by a property, or
    // the separators semicolon, comma and colon. The text must come back as the value of its own
    // property. In the first case CR LF returns as a single LF, and the EMAIL line stays inside
    // the note.
    const std::vector<Case> cases{
        {"note with CR LF", {.displayName = "Ann", .note = "hi\r\nEMAIL:evil@example.org"},
         {ContactDetailField::displayName, ContactDetailField::note}, "NOTE", "hi\nEMAIL:evil@example.org"},
        {"note with LF", {.displayName = "Ann", .note = "hi\nTEL:+1999"},
         {ContactDetailField::displayName, ContactDetailField::note}, "NOTE", "hi\nTEL:+1999"},
        {"name with semicolons", {.displayName = "Ann;TYPE=work:x"}, {ContactDetailField::displayName}, "FN",
         "Ann;TYPE=work:x"},
        {"organization with commas", {.displayName = "Ann", .organization = "Lee, Inc.;X-EVIL:1"},
         {ContactDetailField::displayName, ContactDetailField::organization}, "ORG", "Lee, Inc.;X-EVIL:1"},
        {"given name with a colon", {.givenName = "Ann:END:VCARD", .familyName = "Lee"},
         {ContactDetailField::givenName, ContactDetailField::familyName}, "N", "Lee|Ann:END:VCARD"},
    };
    for (const auto& c : cases) {
        const auto card = ContactCard::create(ContactDetails(c.fields), c.shared);
        const auto properties = exportReceived(card);
        std::set<std::string> names;
        for (const auto& [name, value] : properties) names.insert(name);
        // None of the cases shares a phone number or an address, so any of these names in the
        // result can only have come out of the text of another field.
        for (const char* added : {"EMAIL", "TEL", "X-EVIL"}) {
            EXPECT_FALSE(names.contains(added)) << c.label << " added " << added;
        }
        std::string value;
        for (const auto& [name, read] : properties) {
            if (name == c.property) value = read;
        }
        EXPECT_EQ(value, c.expected) << c.label;
        // The cases export to the same path. Removing the file keeps a case whose export wrote
        // nothing from reading the card of the case before it.
        std::remove(folder.file("contact.vcf").c_str());
    }
}

TEST_F(ContactCardExportTest, ABlockedOrSentCardExportsNothing) {
    cardBubble = std::make_unique<ContactCardBubbleController>();
    cardBubble->attach(graph());
    Message sent;
    sent.uniqueId = "card-1";
    // The card is one this device sent. Its bubble still shows the heading and the one shared
    // field, but adding it to the contacts must neither ask for a path nor leave a file.
    sent.sent = true;
    sent.messageType = MessageType::contactCard;
    sent.contactCard = ContactCard::create(cardTestDetails(), {ContactDetailField::phone});
    cardBubble->setMessage(sent);
    EXPECT_EQ(cardBubble->heading(), QStringLiteral("Contact details"));
    EXPECT_EQ(cardBubble->fields().size(), 1);
    cardBubble->addToContacts();
    settle();
    EXPECT_TRUE(dialog->asked.empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(folder.file("contact.vcf"))));
}

// Needs no fixture: the controller is not attached to a graph and takes the status from the
// message alone. The rows "sent" and "delivered" differ only in isDelivered, so the flag has to
// count beside the status. A received card still has a status, but it is not shown.
TEST(ContactCardBubbleStatus, ASentCardShowsItsDeliveryAsOtherSentMessagesDoAndAReceivedOneNone) {
    struct Case {
        const char* name;
        bool sent;
        MessageStatus status;
        bool delivered;
        bool shown;
    };
    const std::vector<Case> cases{
        {"sending", true, MessageStatus::pending, false, true},
        {"sent", true, MessageStatus::sent, false, true},
        {"delivered", true, MessageStatus::sent, true, true},
        {"read", true, MessageStatus::read, true, true},
        {"not sent", true, MessageStatus::failed, false, true},
        {"received", false, MessageStatus::delivered, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message message;
        message.uniqueId = "card-1";
        message.sent = c.sent;
        message.status = c.status;
        message.isDelivered = c.delivered;
        message.messageType = MessageType::contactCard;
        message.contactCard = ContactCard::create(cardTestDetails(), {ContactDetailField::phone});
        ContactCardBubbleController card;
        card.setMessage(message);
        EXPECT_EQ(card.statusShown(), c.shown);
        // The same status a text bubble of that message shows.
        EXPECT_EQ(card.status(), static_cast<int>(indicatorStatus(message, std::nullopt)));
    }
}

// Gives the same drawn photo for every id, with a length that matches, so a file bubble can load
// its preview without a stored attachment.
class ScreenshotStore final : public test::UnusedAttachmentStore {
public:
    Bytes photo;
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<Bytes> read(std::string) override { co_return Bytes(photo); }
    QCoro::Task<std::int64_t> length(std::string) override { co_return static_cast<std::int64_t>(photo.size()); }
};

Bytes screenshotPhoto() {
    QImage image(1600, 1000, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(0x1D, 0x4E, 0xD8));
    painter.fillRect(QRect(0, 600, 1600, 400), QColor(0x16, 0xA3, 0x4A));
    painter.setBrush(QColor(0xFA, 0xCC, 0x15));
    painter.drawEllipse(QPoint(1200, 250), 140, 140);
    // The painter has to finish before the image is encoded below.
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return Bytes(data.begin(), data.end());
}

// Screenshots of the bubbles and the contact pages (written under Xvfb
// only, asserting nothing): phone and desktop width, dark, text scale 2,
// right to left with Arabic names, and in hu, ja, my and pa_Arab.
TEST_F(ContactCardPagesTest, ScreenshotBubbleViews) {
    // Creates the folder with any missing parents and does nothing if it is there.
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    auto transfers = std::make_shared<test::BubbleTransfers>();
    graph().registerService<FileTransferView>(transfers);
    auto photos = std::make_shared<ScreenshotStore>();
    photos->photo = screenshotPhoto();
    // The transfers and the photo store are registered before the first bubble attaches to the
    // graph, so that the bubbles can find them.
    graph().registerService<AttachmentStore>(photos);
    saveDetails(cardTestDetails());
    // Lets the frames settle first, so the picture shows the finished layout. The names join view
    // and variant: "chat_sos" in the variant "phone" becomes bubbles_chat_sos_phone.png.
    auto shoot = [this](const QString& name) {
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/bubbles_") + name +
                                   QStringLiteral(".png"));
    };
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
        bool rtl;
        const char* locale;
    };
    // The second group's longest words and tallest scripts at text scale 2,
    // Shahmukhi mirrored.
    const Variant variants[] = {{"phone", {360, 740}, false, 1, false, "en"},
                                {"desktop", {1280, 800}, false, 1, false, "en"},
                                {"dark", {360, 740}, true, 1, false, "en"},
                                {"scale2", {360, 740}, false, 2, false, "en"},
                                {"rtl", {360, 740}, false, 1, true, "en"},
                                {"hu", {360, 740}, false, 2, false, "hu"},
                                {"ja", {360, 740}, false, 2, false, "ja"},
                                {"my", {360, 740}, false, 2, false, "my"},
                                {"pa_Arab", {360, 740}, false, 2, false, "pa_Arab"}};
    for (const Variant& variant : variants) {
        applyLook({variant.name, variant.size, variant.dark, variant.scale, variant.locale});
        // The direction is forced for the "rtl" row alone. Its locale stays English, so it shows a
        // mirrored layout with English texts around Arabic names.
        if (variant.rtl) QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        const QString suffix = u'_' + QString::fromLatin1(variant.name);
        const std::string peer = variant.rtl ? "ليلى" : "Ann";

        Message sos = test::bubbleTextMessage("sos-1", variant.rtl ? "نحتاج إلى ماء" : "Need water at the school", false);
        sos.fromDisplayName = peer;
        sos.sos = true;
        sos.location = SharedLocation(455'000'000, -732'500'000, 12, 61);
        Message update = test::bubbleTextMessage("u1", "Two people, one injured", false);
        // The update names the id of the SOS message above, which ties the two together, and is
        // stored three minutes after it.
        update.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::info};
        update.storedAt = sos.dateTime + std::chrono::minutes(3);
        ChatBubbleInputs sosInputs;
        sosInputs.message = sos;
        sosInputs.sosUpdates = {update};
        sosInputs.react = [](PrivateReactionChoice) {};
        sosInputs.reactions = {PrivateReactionChoice::heart};
        auto sosBubble = std::make_unique<ChatBubbleController>();
        sosBubble->attach(graph());
        sosBubble->setInputs(sosInputs);
        // QML gets a bare pointer to the controller. That is why the controllers of this round are
        // all kept until loadRoot at the end has replaced the last screen.
        load(moduleUrl("Bubbles", "ChatBubble.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(sosBubble.get())}});
        shoot(QStringLiteral("chat_sos") + suffix);

        Message failed = test::bubbleTextMessage("t1", "Are you at the bridge? I waited until noon.", true);
        failed.status = MessageStatus::failed;
        failed.express = 1;
        ChatBubbleInputs failedInputs;
        failedInputs.message = failed;
        failedInputs.quote = QStringLiteral("Meet me at the bridge");
        failedInputs.reactionPending = true;
        auto failedBubble = std::make_unique<ChatBubbleController>();
        failedBubble->attach(graph());
        failedBubble->setInputs(failedInputs);
        load(moduleUrl("Bubbles", "ChatBubble.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(failedBubble.get())}});
        shoot(QStringLiteral("chat_failed") + suffix);

        // The size in the message is that of the drawn photo, the same number the store returns as
        // its length.
        Message photo = test::bubbleFileMessage("f1", "river.jpg", static_cast<std::int64_t>(photos->photo.size()));
        photo.sent = true;
        photo.status = MessageStatus::sending;
        FileTransferFacts facts;
        facts.transfer = FileTransferState{};
        // The facts belong to the message through the shared id "f1" and are set before the bubble
        // is built. The remaining 3725 seconds are 1 hour, 2 minutes and 5 seconds, so the picture
        // shows how a time of more than an hour is written.
        facts.transfer->uniqueId = "f1";
        facts.transfer->status = MessageStatus::sending;
        facts.transfer->progress = 0.42;
        facts.transfer->direct = true;
        facts.transfer->remaining = std::chrono::seconds(3725);
        transfers->set("f1", facts);
        ChatBubbleInputs photoInputs;
        photoInputs.message = photo;
        auto photoBubble = std::make_unique<ChatBubbleController>();
        photoBubble->attach(graph());
        photoBubble->setInputs(photoInputs);
        load(moduleUrl("Bubbles", "ChatBubble.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(photoBubble.get())}});
        (void)QTest::qWaitFor([&photoBubble] {
            // There may be no file bubble yet; the cast of a null pointer gives null, and the wait
            // goes on. Any state other than "loading" ends it, a failed preview included, and the
            // result is ignored because the screenshots assert nothing.
            auto* file = qobject_cast<FileBubbleController*>(photoBubble->fileBubble());
            return file && file->previewState() != QStringLiteral("loading");
        }, 10000);
        shoot(QStringLiteral("chat_photo") + suffix);

        Message big = test::bubbleFileMessage("f2", "maps-offline.zip", 48'000'000);
        big.fromDisplayName = peer;
        big.status = MessageStatus::waitingForFile;
        ChatBubbleInputs bigInputs;
        bigInputs.message = big;
        auto bigBubble = std::make_unique<ChatBubbleController>();
        bigBubble->attach(graph());
        bigBubble->setInputs(bigInputs);
        load(moduleUrl("Bubbles", "ChatBubble.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(bigBubble.get())}});
        shoot(QStringLiteral("chat_large_file") + suffix);

        Message received;
        received.uniqueId = "card-1";
        received.messageType = MessageType::contactCard;
        received.fromDeviceId = "device-peer";
        received.fromDisplayName = peer;
        received.toDeviceId = "device-me";
        received.contactCard = ContactCard::create(cardTestDetails(), {ContactDetailField::displayName,
                                                                       ContactDetailField::phone,
                                                                       ContactDetailField::email});
        auto card = std::make_unique<ContactCardBubbleController>();
        card->attach(graph());
        card->setMessage(received, [] {});
        load(moduleUrl("Bubbles", "ContactCardBubble.qml"), variant.size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(card.get())}});
        shoot(QStringLiteral("contact_card") + suffix);

        showCaller(variant.size);
        auto showing = showContactCardExchange(graph(), exchangePorts(true, transport::ContactCardReadiness::ready, nullptr),
                                               peer, "device-peer");
        (void)QTest::qWaitFor([this] { return shows(QStringLiteral("contact-card-choice-phone")); }, 10000);
        tap(QStringLiteral("contact-card-choice-phone"));
        tap(QStringLiteral("contact-card-choice-displayName"));
        shoot(QStringLiteral("card_sheet") + suffix);
        // Closing the sheet lets the exchange finish; its task is run to the end after the last
        // picture of this round.
        navigator().pop();
        settleScreen();

        openContactDetails(graph());
        (void)QTest::qWaitFor([this] { return shows(QStringLiteral("displayName")); }, 10000);
        // The line break puts the text on a line of its own. It is no valid address, so the save
        // is refused, and the picture shows the page with its error.
        typeInto(QStringLiteral("email"), QStringLiteral("\nnot an address"));
        tap(QStringLiteral("contactDetailsSave"));
        settleScreen();
        shoot(QStringLiteral("details_page") + suffix);
        // Replaces the screen before the controllers are destroyed, so no binding is left pointing
        // to one of them.
        loadRoot(variant.size);
        card.reset();
        sosBubble.reset();
        failedBubble.reset();
        photoBubble.reset();
        bigBubble.reset();
        run(std::move(showing));
    }
    // Layout direction, dark mode and text scale outlast a single screen, so they are put back to
    // their defaults for whatever runs next.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme().setSystemDark(false);
    theme().setTextScale(1);
}

}  // namespace
}  // namespace ulvox
