// The chat bubble: its menu as a table (reply first, the end of an own SOS
// whose batch is known, copy for text, save for a file with a path, report
// for a received message, delete always), the status labels of the
// information dialog and of the indicator, the author updates under an SOS,
// the retry flow with the expiry question and each way its capture stops
// being current, and a reaction chosen in the sheet of a bubble that went
// away meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QGuiApplication>
#include <QClipboard>
#include <QAccessible>
#include <QFile>
#include <QTemporaryDir>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/bubbles/tests/bubble_test_support.h"

namespace ulvox {
namespace {

AppLocalizations chatEnglish() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// Runs the erasure body straight away and adds no SOS work around it.
class ChatTestSos final : public SosSenderService {
public:
    QCoro::Task<void> duringHistoryErasure(ErasureBody body, std::optional<std::string>,
                                           std::optional<std::string>) override {
        auto running = body();
        co_await running;
    }
};

// Knows exactly one message, "sos-known"; any other id has no batch.
class ChatTestBatches final : public SosBatchLookup {
public:
    std::optional<std::string> batchForReference(const std::string& uniqueId) const override {
        if (uniqueId == "sos-known") return std::string("batch-1");
        return std::nullopt;
    }
};

// Keeps each report as "id|text|context|author", so a test can compare the whole hand-over as one
// string.
class ChatTestReporter final : public ContentReporter {
public:
    QCoro::Task<void> showContentReport(ReportedContent content, std::string context, std::string author) override {
        reports.push_back(content.id + "|" + content.text + "|" + context + "|" + author);
        co_return;
    }
    std::vector<std::string> reports;
};

// Turns actions into their names in the same order, so a failed comparison prints readable words.
std::vector<std::string> namesOf(const std::vector<MessageAction>& actions) {
    std::vector<std::string> names;
    for (auto action : actions) names.push_back(messageActionName(action).toStdString());
    return names;
}

// Each row pairs a message with the facts about its surroundings and lists the whole menu. The
// comparison covers order as well as presence, so an entry in the wrong place fails too.
TEST(ChatBubbleRulesTest, MenuEntriesInTheirOrder) {
    struct Case {
        const char* label;
        Message message;
        MessageMenuFacts facts;
        std::vector<std::string> expected;
    };
    // The same SOS appears with the batch fact and without it, so the endSos entry must follow the
    // fact and not the id.
    Message ownSos = test::bubbleTextMessage("sos-known", "help", true);
    ownSos.sos = true;
    // Differs from ownSos only in its final status and time, so under the same facts the missing
    // endSos entry is due to the end alone.
    Message endedSos = ownSos;
    endedSos.sosFinalStatus = AuthorUpdateStatus::resolved;
    endedSos.sosFinalAt = ownSos.dateTime;
    Message received = test::bubbleTextMessage("in", "hello", false);
    Message emptyText = test::bubbleTextMessage("blank", "", true);
    // It has text to copy, yet its type keeps the copy entry away.
    Message chat = test::bubbleTextMessage("chat", "hello", true);
    chat.messageType = MessageType::chat;
    Message file = test::bubbleFileMessage("file", "a.pdf", 10);
    Message fileWithoutPath = file;
    fileWithoutPath.filePath.reset();
    const MessageMenuFacts plain;
    MessageMenuFacts reply;
    reply.replyGiven = true;
    MessageMenuFacts batch = reply;
    batch.sosBatchKnown = true;
    // Reporting is on by default: the received text under `plain` expects a report entry, and this
    // switch alone removes it.
    MessageMenuFacts noReport;
    noReport.reportAvailable = false;
    const std::vector<Case> cases{
        {"own SOS with its batch, with reply", ownSos, batch, {"reply", "endSos", "copy", "info", "delete"}},
        {"own SOS with its batch, no reply", ownSos, {false, true, false, true}, {"endSos", "copy", "info", "delete"}},
        {"own SOS without a batch", ownSos, reply, {"reply", "copy", "info", "delete"}},
        {"ended own SOS", endedSos, batch, {"reply", "copy", "info", "delete"}},
        {"received text", received, plain, {"copy", "info", "report", "delete"}},
        {"received text without a reporter", received, noReport, {"copy", "info", "delete"}},
        {"empty text", emptyText, plain, {"info", "delete"}},
        {"chat type copies nothing", chat, plain, {"info", "delete"}},
        {"received file with a path", file, plain, {"save", "info", "report", "delete"}},
        {"file without a path", fileWithoutPath, plain, {"info", "report", "delete"}},
    };
    for (const auto& c : cases) EXPECT_EQ(namesOf(messageActions(c.message, c.facts)), c.expected) << c.label;
}

// The labels are compared with fixed English words, except the one for `sent`, which is read from
// the same texts and so follows their wording. The loop walks this table and not the enum, so a
// new status is covered only once it has a row here.
TEST(ChatBubbleRulesTest, StatusLabelsOfTheInformationDialog) {
    const auto texts = chatEnglish();
    const std::vector<std::pair<MessageStatus, QString>> table{
        {MessageStatus::pending, QStringLiteral("Pending")},
        {MessageStatus::encrypting, QStringLiteral("Encryption")},
        {MessageStatus::encrypted, QStringLiteral("ChaCha20-Poly1305 encryption enabled")},
        {MessageStatus::sending, QStringLiteral("Sending")},
        {MessageStatus::sent, texts.messageSentLabel()},
        {MessageStatus::delivered, QStringLiteral("Delivered")},
        {MessageStatus::read, QStringLiteral("Read")},
        {MessageStatus::failed, QStringLiteral("Failed")},
        {MessageStatus::decrypted, QStringLiteral("Received")},
        {MessageStatus::waitingForFile, QStringLiteral("Waiting for file")},
        {MessageStatus::downloading, QStringLiteral("Receiving")},
        {MessageStatus::relayed, QStringLiteral("Sent to the network")},
        {MessageStatus::cancelled, QStringLiteral("Transfer stopped")},
    };
    for (const auto& [status, label] : table) {
        EXPECT_EQ(messageInfoStatusLabel(status, texts), label) << messageStatusName(status);
    }
}

// The status is passed apart from the message: `received` itself stays decrypted throughout and
// only the argument changes. A received failure shows the indicator too, not just a transfer that
// is under way.
TEST(ChatBubbleRulesTest, TheIndicatorShowsForOwnMessagesAndForReceivedFilesInMotion) {
    const Message received = test::bubbleTextMessage("in", "hi", false);
    const Message sent = test::bubbleTextMessage("out", "hi", true);
    EXPECT_FALSE(showsIndicator(received, MessageStatus::decrypted));
    EXPECT_TRUE(showsIndicator(received, MessageStatus::downloading));
    EXPECT_TRUE(showsIndicator(received, MessageStatus::waitingForFile));
    EXPECT_TRUE(showsIndicator(received, MessageStatus::failed));
    EXPECT_TRUE(showsIndicator(sent, MessageStatus::sent));
    EXPECT_EQ(indicatorStatus(received, MessageStatus::downloading), MessageStatus::downloading);
    // With no status given, the message's own one is used, which the builder set to decrypted.
    EXPECT_EQ(indicatorStatus(received, std::nullopt), MessageStatus::decrypted);
}

// The first expectation is the one combination that offers a retry. Each later one departs from it
// in a single respect: the flag, historyOnly, or the message being received.
TEST(ChatBubbleRulesTest, RetryOnlyForOwnFailuresThatPassedTheirCheck) {
    Message failed = test::bubbleTextMessage("out", "hi", true);
    failed.status = MessageStatus::failed;
    EXPECT_TRUE(showsRetry(failed, false));
    EXPECT_FALSE(showsRetry(failed, true));
    Message history = failed;
    history.historyOnly = true;
    EXPECT_FALSE(showsRetry(history, false));
    Message received = test::bubbleTextMessage("in", "hi", false);
    received.status = MessageStatus::failed;
    EXPECT_FALSE(showsRetry(received, false));
}

// At 400 the limit is 85 percent of 376, which is 319.6. At 2000 the same share would be 0.85 *
// 1976 = 1679.6, so the caps of 420 and 580 decide there, chosen by the second argument.
TEST(ChatBubbleRulesTest, WidthLimits) {
    EXPECT_DOUBLE_EQ(bubbleMaxWidth(400, false), 0.85 * 376);
    EXPECT_DOUBLE_EQ(bubbleMaxWidth(2000, true), 420);
    EXPECT_DOUBLE_EQ(bubbleMaxWidth(2000, false), 580);
}

// Of the six updates three remain. The one at 40 seconds comes after the end at 30, one refers to
// sos-2, and one comes from a device other than the author's.
TEST(ChatBubbleRulesTest, AuthorUpdatesOfTheSosOldestFirstAndTheFinalStatus) {
    Message sos = test::bubbleTextMessage("sos-1", "help", false);
    sos.sos = true;
    // Moments are offsets from one base, so 10, 20 and 30 read directly as the order in time.
    const auto at = [](int seconds) { return MessageTime(std::chrono::seconds(1'700'000'000 + seconds)); };
    sos.sosFinalStatus = AuthorUpdateStatus::resolved;
    sos.sosFinalAt = at(30);
    // By default an update refers to this SOS and comes from its author; the last two arguments
    // break one of these at a time.
    auto update = [&](int seconds, AuthorUpdateStatus status, std::string text, std::string ref = "sos-1",
                      std::string from = "device-peer") {
        Message message = test::bubbleTextMessage("u" + std::to_string(seconds), std::move(text), false);
        message.fromDeviceId = std::move(from);
        message.sosUpdate = AuthorUpdate{std::move(ref), status};
        // The builder gives every update the same dateTime, so the expected order cannot come from
        // that field; storedAt is what tells them apart.
        message.storedAt = at(seconds);
        return message;
    };
    // The list is deliberately out of order, with 20 ahead of 10, so returning it as given would
    // fail.
    const std::vector<Message> updates{
        update(20, AuthorUpdateStatus::info, "second"),
        update(10, AuthorUpdateStatus::info, "first"),
        update(30, AuthorUpdateStatus::resolved, "done"),
        update(40, AuthorUpdateStatus::info, "after the end"),
        update(5, AuthorUpdateStatus::info, "other SOS", "sos-2"),
        update(6, AuthorUpdateStatus::info, "other sender", "sos-1", "device-other"),
    };
    const auto rows = authorUpdateRows(sos, updates);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "first");
    EXPECT_EQ(rows[1].text, "second");
    EXPECT_EQ(rows[2].status, AuthorUpdateStatus::resolved);
    EXPECT_EQ(rows[2].text, "done");
    EXPECT_FALSE(isAlertingSos(sos));
    // Without its final status the same SOS alerts again and takes the sos colour.
    sos.sosFinalStatus.reset();
    sos.sosFinalAt.reset();
    EXPECT_TRUE(isAlertingSos(sos));
    EXPECT_EQ(bubbleColourRole(sos), QStringLiteral("sos"));
    // Four updates match this author and SOS, yet the count stays at three: clearing the end on
    // the SOS itself lets no further row in.
    EXPECT_EQ(authorUpdateRows(sos, updates).size(), 3u);
}

// Every case watches for TypeErrors: a binding or handler of the bubble or
// its sheet that read a controller which had gone.
class ChatBubbleTest : public test::ScreenFixture {
public:
    // The transfers join the graph before show() attaches a controller to it. The list pointer is
    // set before the handler goes in, since the handler writes through it.
    ChatBubbleTest() {
        graph().registerService<FileTransferView>(transfers);
        setLifecycle(AppLifecycleState::resumed);
        typeErrors = &m_typeErrors;
        m_previousHandler = qInstallMessageHandler(&ChatBubbleTest::recordTypeErrors);
    }
    // The handler stays installed until the fixture has torn down and the bubble is gone, so a
    // TypeError raised on the way out counts as well. The collected errors then become failures of
    // the test that caused them.
    void TearDown() override {
        ScreenFixture::TearDown();
        bubble.reset();
        qInstallMessageHandler(m_previousHandler);
        typeErrors = nullptr;
        for (const std::string& error : m_typeErrors) ADD_FAILURE() << error;
    }
    // Builds a controller, attaches it to the graph, gives it its inputs and shows it on a fresh
    // page. The returned reference holds until the next show() or removeBubble(), which destroy
    // the controller.
    ChatBubbleController& show(ChatBubbleInputs inputs) {
        auto next = std::make_unique<ChatBubbleController>();
        next->attach(graph());
        // Replaces any deleteMessage the caller set; a deletion is only noted in `deleted`.
        inputs.deleteMessage = [this](std::string uniqueId) -> QCoro::Task<void> {
            deleted.push_back(uniqueId);
            co_return;
        };
        next->setInputs(std::move(inputs));
        // The page of the earlier bubble goes before that bubble does.
        load(hostPage(), {480, 800}, {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(next.get())}});
        // The previous controller is destroyed by this assignment, after load() has put up the new
        // page. The page has only a bare pointer, so the fixture remains the owner.
        bubble = std::move(next);
        settleScreen();
        return *bubble;
    }
    // Callbacks are left unset here; a test adds those it needs before show().
    ChatBubbleInputs inputsOf(Message message) {
        ChatBubbleInputs inputs;
        inputs.message = std::move(message);
        return inputs;
    }
    // The bubble goes as a conversation's list delegate goes: its item, then
    // its controller. The controller dropped alone once left the item's
    // bindings reading null, a TypeError each, of the test's own making.
    void removeBubble() {
        // QPointer turns null when the item is destroyed, which is how the check below proves that
        // it has really gone.
        const QPointer<QQuickItem> shown = item(QStringLiteral("message-actions-") + bubble->uniqueId());
        ASSERT_FALSE(shown.isNull());
        // Makes the Loader inactive, so it lets go of its item.
        page()->setProperty("bubbleShown", false);
        // The Loader deletes its item later, through the event queue; the pending deletions are
        // carried out here so that the item is gone before its controller.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(shown.isNull());
        bubble.reset();
    }
    // A page that shows the bubble as the conversation's list does, inside
    // an item that can drop it.
    QUrl hostPage() {
        // Written again at each show() into this fixture's own temporary folder. The QFile closes
        // on return, so the text is on disk before load() reads the page.
        const QString path = m_folder.filePath(QStringLiteral("BubbleHost.qml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"(import QtQuick
import QtQuick.Controls
import Ulvoxen.Bubbles
Page {
    id: host
    property QtObject controller
    property bool bubbleShown: true
    Loader {
        width: host.width
        active: host.bubbleShown
        sourceComponent: Component { ChatBubble { controller: host.controller } }
    }
}
)");
        return QUrl::fromLocalFile(path);
    }

    // Shared with the graph, so a test can change the answers and read the log while the bubble
    // uses the same object.
    std::shared_ptr<test::BubbleTransfers> transfers = std::make_shared<test::BubbleTransfers>();
    std::unique_ptr<ChatBubbleController> bubble;
    std::vector<std::string> deleted;

private:
    // Notes the TypeErrors and passes every message on to the earlier handler, so the normal
    // output is kept.
    static void recordTypeErrors(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (typeErrors != nullptr && text.contains(QStringLiteral("TypeError"))) typeErrors->push_back(text.toStdString());
        if (m_previousHandler != nullptr) m_previousHandler(type, context, text);
    }
    // Qt takes a plain function as its handler, with no object attached, so the function reaches
    // the running test through these statics. A null list means nothing is recorded.
    static inline std::vector<std::string>* typeErrors = nullptr;
    static inline QtMessageHandler m_previousHandler = nullptr;
    std::vector<std::string> m_typeErrors;
    QTemporaryDir m_folder;
};

// An SOS with a location brings the alert header, the delay notice and the location card on screen
// together, so the final check for unnamed controls covers all of them.
TEST_F(ChatBubbleTest, TheBubbleShowsItsPartsWithNamedControls) {
    Message sos = test::bubbleTextMessage("sos-in", "Need water", false);
    sos.sos = true;
    sos.location = SharedLocation(455'000'000, -732'500'000, 12, 61);
    show(inputsOf(sos));
    EXPECT_TRUE(shows(QStringLiteral("chat-bubble-sos")));
    EXPECT_TRUE(shows(QStringLiteral("chat-bubble-delayed")));
    EXPECT_EQ(textOf(QStringLiteral("chat-bubble-delayed")),
              QStringLiteral("This alert may have been delayed. Confirm that help is still needed."));
    EXPECT_EQ(bubble->colourRole(), QStringLiteral("sos"));
    EXPECT_TRUE(shows(QStringLiteral("location-point-card")));
    EXPECT_TRUE(unnamedControls().empty());
}

// Every bubble and its menu button read only "Show menu", like the
// conversation's own menu: a screen reader could not tell one from another.
TEST_F(ChatBubbleTest, TheBubbleAndItsMenuButtonAreToldApartByTheirMessage) {
    // The text has a double space and a line break; the summary is expected on one line with
    // single spaces.
    show(inputsOf(test::bubbleTextMessage("hello-in", "See you  at\nnoon", false)));
    QQuickItem* shown = item(QStringLiteral("message-actions-hello-in"));
    QQuickItem* menu = item(QStringLiteral("chat-bubble-menu"));
    ASSERT_TRUE(shown && menu);
    // The time is taken from the bubble, so the test does not depend on the machine's time zone.
    const QString time = bubble->timeText();
    ASSERT_FALSE(time.isEmpty());
    const QString summary = QStringLiteral("See you at noon, ") + time;
    EXPECT_EQ(bubble->summary(), summary);
    // An item without an accessible interface gives an empty string, so the comparison fails
    // instead of crashing.
    const auto accessibleOf = [](QQuickItem* target, QAccessible::Text text) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(target);
        return accessible ? accessible->text(text) : QString();
    };
    EXPECT_EQ(accessibleOf(shown, QAccessible::Name), summary);
    EXPECT_EQ(accessibleOf(menu, QAccessible::Name), QStringLiteral("Show menu")) << "the toolkit's own label stays";
    EXPECT_EQ(accessibleOf(menu, QAccessible::Description), summary);
}

// Actions are chosen by the same names that the menu table lists.
TEST_F(ChatBubbleTest, CopyPutsTheTextOnTheClipboardAndSaysSo) {
    show(inputsOf(test::bubbleTextMessage("t1", "Meet at the bridge", false)));
    bubble->select(QStringLiteral("copy"));
    settleScreen();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Meet at the bridge"));
    // Each entry is the title and the text joined by a bar; an empty title leaves the bar in
    // front.
    EXPECT_EQ(messages, (std::vector<std::string>{"Success|Message copied"}));
}

// The message is an own one, so its menu holds no report entry; the second half relies on that.
TEST_F(ChatBubbleTest, DeleteRunsAtOnceWithoutAConfirmation) {
    show(inputsOf(test::bubbleTextMessage("t1", "bye", true)));
    bubble->select(QStringLiteral("delete"));
    settleScreen();
    EXPECT_EQ(deleted, (std::vector<std::string>{"t1"}));
    EXPECT_TRUE(messages.empty());
    // An action the menu does not offer is not run.
    bubble->select(QStringLiteral("report"));
    settleScreen();
    EXPECT_TRUE(messages.empty());
}

TEST_F(ChatBubbleTest, TheEndOfAnOwnSosIsOfferedForAKnownBatchAndAnswersUnavailable) {
    // Both roles are registered before show(), which attaches the controller to the graph. Neither
    // of them is a SosBatchEnding, the role that closes a batch.
    graph().registerService<SosSenderService>(std::make_shared<ChatTestSos>());
    graph().registerService<SosBatchLookup>(std::make_shared<ChatTestBatches>());
    Message sos = test::bubbleTextMessage("sos-known", "help", true);
    sos.sos = true;
    show(inputsOf(sos));
    ASSERT_EQ(namesOf(bubble->actions()), (std::vector<std::string>{"endSos", "copy", "info", "delete"}));
    bubble->select(QStringLiteral("endSos"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("alertAction-yes")));
    tap(QStringLiteral("alertAction-yes"));
    settleScreen();
    // The tap confirms the dialog, and the answer is the unavailable message, with an empty title
    // before the bar.
    EXPECT_EQ(messages.back(),
              "|This post can no longer be updated. Other people may still have a copy.");
    // The lookup returns nothing for this id, so the same SOS loses its endSos entry.
    Message unknown = sos;
    unknown.uniqueId = "sos-unknown";
    show(inputsOf(unknown));
    EXPECT_EQ(namesOf(bubble->actions()), (std::vector<std::string>{"copy", "info", "delete"}));
}

TEST_F(ChatBubbleTest, ReportHandsTheMessageToTheReporter) {
    auto reporter = std::make_shared<ChatTestReporter>();
    graph().registerService<ContentReporter>(reporter);
    // The file has no name, so the reported text is expected to fall back to "File".
    show(inputsOf(test::bubbleFileMessage("f1", "", 10)));
    bubble->select(QStringLiteral("report"));
    settleScreen();
    EXPECT_EQ(reporter->reports, (std::vector<std::string>{"f1|File|private|device-peer"}));
}

// A relayed file adds a line that explains the status, between the status and the file name. The
// line at index 2 is counted but not compared.
TEST_F(ChatBubbleTest, TheInformationDialogOfARelayedFile) {
    Message file = test::bubbleFileMessage("f1", "map.png", 10);
    file.status = MessageStatus::relayed;
    file.fromDisplayName = "Ann";
    show(inputsOf(file));
    const QStringList lines = bubble->infoLines();
    ASSERT_EQ(lines.size(), 6);
    // The names stand between a first-strong isolate and its closing mark, so a right-to-left name
    // cannot reorder the label around it.
    EXPECT_EQ(lines[0], QString::fromUtf16(u"From: \u2068Ann\u2069"));
    EXPECT_EQ(lines[1], QString::fromUtf16(u"To: \u2068Me\u2069"));
    EXPECT_EQ(lines[3], QStringLiteral("Status: Sent to the network"));
    EXPECT_EQ(lines[4], QStringLiteral("A nearby device confirmed storage. The recipient has not confirmed delivery."));
    EXPECT_EQ(lines[5], QStringLiteral("File: map.png"));
}

// A null answer means no dialog is expected and the retry goes straight through. Resending after
// the question carries the expired flag, while cancelling leaves only the question in the log.
TEST_F(ChatBubbleTest, RetryAsksBeforeResendingAnExpiredOfflineText) {
    struct Case {
        const char* label;
        bool expired;
        const char* answer;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"not expired", false, nullptr, {"expired? t1", "retry t1"}},
        {"expired, resend", true, "alertAction-yes", {"expired? t1", "retry t1 expired"}},
        {"expired, cancel", true, "alertAction-no", {"expired? t1"}},
    };
    for (const auto& c : cases) {
        transfers->log.clear();
        transfers->expired = c.expired;
        // Retry is offered only for an own message that failed, so both are set here.
        Message failed = test::bubbleTextMessage("t1", "are you there", true);
        failed.status = MessageStatus::failed;
        show(inputsOf(failed));
        ASSERT_TRUE(bubble->retryShown()) << c.label;
        bubble->retry();
        settleScreen();
        if (c.answer) {
            ASSERT_TRUE(shows(QString::fromLatin1(c.answer))) << c.label;
            EXPECT_EQ(textOf(QStringLiteral("alertDialog")), QString()) << c.label;
            tap(QString::fromLatin1(c.answer));
            settleScreen();
        }
        EXPECT_EQ(transfers->log, c.expected) << c.label;
        // The bubble must be free again on each path, the cancelled one included.
        EXPECT_FALSE(bubble->busy()) << c.label;
    }
}

// Holds the expiry answer back, changes the bubble during the wait and then lets the answer
// arrive. The changes are functions of the fixture because each round shows a new bubble.
TEST_F(ChatBubbleTest, RetryStopsWhenItsCaptureIsNoLongerCurrent) {
    struct Case {
        const char* label;
        std::function<void(ChatBubbleTest&)> change;
    };
    const std::vector<Case> cases{
        {"another message", [](ChatBubbleTest& t) {
             t.bubble->setInputs(t.inputsOf(test::bubbleTextMessage("t2", "other", true)));
         }},
        {"the bubble went away", [](ChatBubbleTest& t) { t.removeBubble(); }},
    };
    for (const auto& c : cases) {
        transfers->log.clear();
        // Each case gets a new gate, so retry() is still waiting when the change is made.
        transfers->expiryGate = SharedResult<bool>();
        Message failed = test::bubbleTextMessage("t1", "are you there", true);
        failed.status = MessageStatus::failed;
        show(inputsOf(failed));
        bubble->retry();
        settleScreen();
        // The counter is shared by all task owners, so it is read just before the change and
        // compared with that value, not with zero.
        const std::size_t outlived = TaskOwner::outlivedCoroutines();
        c.change(*this);
        EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << c.label << ": the bubble's wait ends with it";
        // False means not expired, the answer that leads straight to "retry t1" in the test above.
        // Its absence from the log shows that the retry stopped because of the change.
        transfers->expiryGate->complete(false);
        settleScreen();
        EXPECT_EQ(transfers->log, (std::vector<std::string>{"expired? t1"})) << c.label;
        transfers->expiryGate.reset();
    }
}

// The first tap proves that a reaction reaches the callback. The silence after the second is then
// due to the removal and not to a sheet that never worked.
TEST_F(ChatBubbleTest, AReactionFromTheSheetOfARemovedBubbleDoesNothing) {
    std::vector<PrivateReactionChoice> reacted;
    auto inputs = inputsOf(test::bubbleTextMessage("t1", "hello", false));
    inputs.react = [&reacted](PrivateReactionChoice choice) { reacted.push_back(choice); };
    show(std::move(inputs));
    bubble->showContextMenu();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("reaction-choice-heart")));
    tap(QStringLiteral("reaction-choice-heart"));
    settleScreen();
    EXPECT_EQ(reacted, (std::vector<PrivateReactionChoice>{PrivateReactionChoice::heart}));

    bubble->showContextMenu();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("reaction-choice-laugh")));
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    removeBubble();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the bubble's wait for its sheet ends with it";
    // The sheet is still open after its bubble has gone, so this choice arrives with no controller
    // left to take it.
    tap(QStringLiteral("reaction-choice-laugh"));
    settleScreen();
    EXPECT_EQ(reacted.size(), 1u);
}

// The application quitting while the bubble's sheet or its information
// dialog is open: the navigator unmounts and no event-loop turn follows.
// Each wait once stayed for a turn that never came, keeping its frame (and
// the bubble busy) past the application's end.
TEST_F(ChatBubbleTest, TheSheetAndTheInformationDialogEndAtOnceWhenTheNavigatorGoes) {
    // The screen is not settled between unmounting and the checks: that would run the event loop,
    // and the waits have to end without it.
    show(inputsOf(test::bubbleTextMessage("t1", "hello", false)));
    bubble->showContextMenu();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("message-action-info")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the sheet's wait is one the navigator ends";
    navigator().setMounted(false);
    EXPECT_EQ(navigator().waitingRoutes(), 0u);

    // The same navigator is mounted again, so the information dialog starts with no waiting
    // routes.
    navigator().setMounted(true);
    bubble->select(QStringLiteral("info"));
    // The bubble counts as busy as soon as select() returns, and must be free again right after
    // the unmounting below.
    ASSERT_TRUE(bubble->busy());
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the dialog's wait is one the navigator ends";
    navigator().setMounted(false);
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
    EXPECT_FALSE(bubble->busy());
    EXPECT_TRUE(messages.empty()) << "the end is no failure to tell";
}

// The controller stays alive here and only its message changes, from t1 to t2, while the sheet
// opened for t1 is still up. Both are own messages that can be deleted.
TEST_F(ChatBubbleTest, AnActionFromTheSheetOfAReusedBubbleDoesNothing) {
    show(inputsOf(test::bubbleTextMessage("t1", "hello", true)));
    bubble->showContextMenu();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("message-action-delete")));
    bubble->setInputs(inputsOf(test::bubbleTextMessage("t2", "other", true)));
    tap(QStringLiteral("message-action-delete"));
    settleScreen();
    // Neither message may go: t1 is no longer shown, and the choice was never made for t2.
    EXPECT_TRUE(deleted.empty());
}

}  // namespace
}  // namespace ulvox
