// The conversation screen's controller over a real messages controller and
// history: the size limit of a typed text, sends with and without a quote
// (a quoted send whose text, quote or screen changed while its target was
// looked up does nothing), keyset pages as the list shows them (20 and 19
// messages, a message that arrives among or below the loaded pages), one
// dataChanged per status or reaction change, reactions one at a time, the
// input bar's choice, and a second screen above the first that took the
// controller over.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/chat_menu.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"
#include "ulvoxen_app/utils/express_labels.h"
#include "ulvoxen_app/screens/chat/tests/chat_test_graph.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kOther;
using test::kPeer;

// The expected sizes are written as sums where that helps: the leading 2 stands for the quotation
// marks around the string, so "hello" is 5 + 2 = 7 and an empty text is still 2.
TEST(ChatTextSize, TheJsonStringCountsItsQuotesEscapesAndUtf8Bytes) {
    struct Case {
        const char* name;
        QString text;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {"empty", QString(), 2},
        {"ascii", QStringLiteral("hello"), 7},
        {"quotation mark and backslash", QStringLiteral("a\"b\\"), 2 + 1 + 2 + 1 + 2},
        {"short escapes", QStringLiteral("\n\t\r\b\f"), 2 + 10},
        {"other control characters", QString(QChar(0x01)) + QChar(0x1f), 2 + 12},
        {"delete is not escaped", QString(QChar(0x7f)), 3},
        {"two-byte letters", QStringLiteral("éß"), 2 + 4},
        {"three-byte letters", QStringLiteral("日本"), 2 + 6},
        {"beyond the first plane", QString::fromUcs4(U"\U0001F600"), 2 + 4},
        {"a lone surrogate as its replacement", QString(QChar(0xd800)), 2 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chatJsonStringBytes(c.text), c.bytes);
    }
}

// The tests steer the controller through the inherited world and read the effects back from the
// inherited log. The ports read the world at the moment they are asked, so a test may change it
// while a screen is open. Where the controller keeps something it has built, such as a card, the
// test calls routeChanged() or settle() after the change to have it looked at again.
class ChatControllerTest : public test::ChatGraphTest {
protected:
    // Turns the loop a few times without waiting for work held at a gate.
    static void turnLoop() {
        // processEvents returns once nothing is pending, so this loop ends even while a coroutine
        // is still suspended at a gate. Tests use it where settling has to wait until the gate has
        // been completed.
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    }
    // Keeps the log's order but passes on just the lines that begin with "send " or "message ",
    // meaning what went out and what the user was told. Lines such as "react", "renew" or "snack"
    // are left out, so tests that care about those compare the whole log instead. A "send file "
    // line passes too.
    std::vector<std::string> sent() const {
        std::vector<std::string> lines;
        for (const auto& line : *log) {
            // rfind with position 0 can match at the start alone, so this is a prefix test that
            // does not search the rest of the line.
            if (line.rfind("send ", 0) == 0 || line.rfind("message ", 0) == 0) lines.push_back(line);
        }
        return lines;
    }
};

// The limit applies to the typed text in its JSON form, before it is trimmed, while the text that
// goes out is trimmed. The cases sit one byte either side of that limit, so a change to the
// counting or to the order of measuring and trimming shows here.
TEST_F(ChatControllerTest, ATextIsSentUpTo12000BytesAsJsonAndRefusedBeyondWithItsTextKept) {
    struct Case {
        const char* name;
        QString typed;
        bool sent;
    };
    // 11998 letters and the two enclosing quotation marks are exactly 12000 bytes, the largest
    // size that is accepted.
    const QString limit(11998, QLatin1Char('a'));
    // One more letter makes 12001. A quotation mark or an é after 11997 letters gives 11997 + 2 +
    // 2 = 12001 as well. The line break case is 11996 + 2 + 2 = 12000 and passes, though the break
    // is trimmed off before sending. The last case has three spaces: 3 + 11996 + 2 = 12001 is
    // refused, although the trimmed text alone would fit.
    const std::vector<Case> cases = {
        {"11998 ASCII characters", limit, true},
        {"11999 ASCII characters", limit + QLatin1Char('a'), false},
        {"a quotation mark counts twice", QString(11997, QLatin1Char('a')) + QLatin1Char('"'), false},
        {"an e acute counts twice", QString(11997, QLatin1Char('a')) + QStringLiteral("é"), false},
        {"a line break counts twice", QString(11996, QLatin1Char('a')) + QLatin1Char('\n'), true},
        {"white space around counts", QStringLiteral("  ") + QString(11996, QLatin1Char('a')) + QStringLiteral(" "),
         false},
    };
    ChatController& chat = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves all the cases, so the log is emptied first and sent() holds the
        // lines of this case alone.
        log->clear();
        chat.setEntryText(c.typed);
        chat.send();
        settle();
        if (c.sent) {
            // An assertion that ends the test, since front() on an empty vector on the next line
            // would be undefined.
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent().front(), "send " + c.typed.trimmed().toStdString() + " to " + kPeer);
            EXPECT_TRUE(chat.entryText().isEmpty());
        } else {
            EXPECT_EQ(sent(), (std::vector<std::string>{
                                  "message Error: Message too long (12,000 UTF-8 bytes maximum)."}));
            // The refused text stays exactly as typed, surrounding white space included, so the
            // user can shorten it. The next case then overwrites it.
            EXPECT_EQ(chat.entryText(), c.typed);
        }
    }
}

// The restriction is looked at three times: when the entries are listed, when one is chosen, and
// when the dialog has answered. Each check matters because the restriction can begin between any
// two of these moments.
TEST_F(ChatControllerTest, TheMeetingPointComesFirstWhileContactsAreNotRestrictedAndSendsItsPosition) {
    // Reduces the entries to their "value" strings in order, so a comparison covers which entries
    // are offered and their sequence but not their labels.
    const auto values = [](const QVariantList& entries) {
        QStringList listed;
        for (const QVariant& entry : entries) listed << entry.toMap().value(QStringLiteral("value")).toString();
        return listed;
    };
    ChatController& chat = open();
    EXPECT_EQ(values(chat.attachmentEntries()),
              (QStringList{QStringLiteral("meeting"), QStringLiteral("gallery"), QStringLiteral("file")}));
    world.restricted = true;
    // No signal or routeChanged() comes between the change of the world and this call: the entries
    // are worked out anew each time they are asked for.
    EXPECT_EQ(values(chat.attachmentEntries()), (QStringList{QStringLiteral("gallery"), QStringLiteral("file")}));
    // Chosen although it is no longer listed, as happens when a menu was open before the
    // restriction began. Hiding the entry is therefore not enough; attach() has to refuse it as
    // well.
    chat.attach(QStringLiteral("meeting"));
    settle();
    EXPECT_TRUE(sent().empty()) << "restricted: no dialog, nothing sent";
    world.restricted = false;

    // The coordinates are whole numbers of ten-millionths of a degree: 455'000'000 is 45.5000000
    // and -732'500'000 is -73.2500000, the same figures as in the geo: line of the text below.
    const SharedLocation point(455'000'000, -732'500'000);
    struct Case {
        const char* name;
        // Two levels of absence: an empty outer optional is a cancelled dialog, which sends
        // nothing, while an empty inner one is a text without a position, which is still sent.
        std::optional<std::pair<std::string, std::optional<SharedLocation>>> answer;
        bool restrictMeanwhile;
        std::vector<std::string> sent;
    };
    // The expected line ends in "with its position" for the typed point alone, so a position lost
    // on the way to the send fails the first case. In the last case the dialog does give a text,
    // yet nothing goes out because contacts became restricted before it answered.
    const std::vector<Case> cases = {
        {"a typed point", std::make_pair(std::string("The bridge at six\ngeo:45.5000000,-73.2500000"), point), false,
         {std::string("send The bridge at six\ngeo:45.5000000,-73.2500000 to ") + kPeer + " with its position"}},
        {"a text alone", std::make_pair(std::string("The bridge at six"), std::nullopt), false,
         {std::string("send The bridge at six to ") + kPeer}},
        {"cancelled", std::nullopt, false, {}},
        {"restricted while the dialog was open", std::make_pair(std::string("The bridge"), std::nullopt), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        // The last case leaves the restriction switched on, so it is reset here and the cases do
        // not depend on their order.
        world.restricted = false;
        world.meetingPoint = c.answer;
        world.restrictWhileMeeting = c.restrictMeanwhile;
        chat.attach(QStringLiteral("meeting"));
        settle();
        EXPECT_EQ(sent(), c.sent);
    }
}

// A text of nothing but white space trims to nothing and is dropped without a message to the user.
// The single row listed at the end shows that the blank send left none behind either.
TEST_F(ChatControllerTest, ATextIsSentTrimmedAndABlankOneIsNot) {
    ChatController& chat = open();
    chat.setEntryText(QStringLiteral("  \n "));
    chat.send();
    settle();
    EXPECT_TRUE(sent().empty());
    chat.setEntryText(QStringLiteral("  see you \n"));
    chat.send();
    settle();
    EXPECT_EQ(sent(), (std::vector<std::string>{std::string("send see you to ") + kPeer}));
    EXPECT_EQ(listed(chat).size(), 1u);
}

// A quoted send is suspended while its target is looked up. When it resumes it has to compare the
// text, the quote, the route, the visibility and the consent with what held at the press, because
// sending on the old values would put out something the user no longer sees or may no longer send.
TEST_F(ChatControllerTest, AQuotedSendIsSentOnlyWhileNothingItReliedOnChanged) {
    storeConversation(2);  // m0 received, m1 sent
    // duringLookup runs after send() has begun and before the gate opens, so its change falls
    // within the wait.
    struct Case {
        const char* name;
        std::function<void(ChatController&)> duringLookup;
        bool targetFound;
        std::vector<std::string> expected;
        bool quoteKept;
    };
    const std::string quoted = std::string("send reply to ") + kPeer + " quoting m0";
    // The quote goes in two cases: after a successful send, and where the user removed it. In the
    // others it stays with the text, so the user can press send again. A target that is not found
    // is the one case with a message; the changed ones end silently.
    const std::vector<Case> cases = {
        {"sent", [](ChatController&) {}, true, {quoted}, false},
        {"text edited", [](ChatController& chat) { chat.setEntryText(QStringLiteral("reply!")); }, true, {}, true},
        {"quote removed", [](ChatController& chat) { chat.clearQuote(); }, true, {}, false},
        {"screen covered", [this](ChatController&) { world.routeCurrent = false; }, true, {}, true},
        {"content hidden", [this](ChatController&) { ++world.visibilityGeneration; }, true, {}, true},
        {"consent lost", [this](ChatController&) { world.consent = false; }, true, {}, true},
        {"target gone", [](ChatController&) {}, false, {"message Error: Message unavailable"}, true},
    };
    ChatController& chat = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The world is assigned, not replaced by another object, so the open controller sees the
        // fresh values. This undoes the covered route, the raised visibility generation and the
        // lost consent of earlier cases.
        world = test::ChatWorld{};
        Message target;
        target.uniqueId = "m0";
        target.message = "question";
        target.fromDeviceId = kPeer;
        target.toDeviceId = kMe;
        // Left out of the map, the target is what the lookup fails to find, which leads to
        // "Message unavailable".
        if (c.targetFound) world.quoteTargets["m0"] = target;
        SharedResult<void> gate;
        world.quoteGate = gate;
        chat.chooseQuote(QStringLiteral("m0"));
        ASSERT_EQ(chat.quote(), std::optional<std::string>("m0"));
        chat.setEntryText(QStringLiteral("reply"));
        log->clear();
        chat.send();
        // send() has returned while the lookup still waits at the gate, so sending() has to be
        // true already at this point. It is what makes the second press below a no-op.
        EXPECT_TRUE(chat.sending());
        chat.send();  // a second press while it runs does nothing
        c.duringLookup(chat);
        gate.complete();
        settle();
        EXPECT_EQ(sent(), c.expected);
        EXPECT_FALSE(chat.sending());
        EXPECT_EQ(chat.quote().has_value(), c.quoteKept);
        // The entry is emptied only by the case that went out. In the "text edited" case it holds
        // "reply!" afterwards, so the newer text is kept and not wiped by the older send.
        const bool cleared = c.expected == std::vector<std::string>{quoted};
        EXPECT_EQ(chat.entryText().isEmpty(), cleared);
        // Several cases keep their quote. Clearing it lets the next case's check of quote() prove
        // that chooseQuote() set it, rather than find the old one.
        chat.clearQuote();
    }
}

// A page holds 20 messages, and a full page cannot tell whether older ones exist. With 20 stored,
// another page is therefore offered until a load comes back empty; with 19 the short first page
// already proves the end.
TEST_F(ChatControllerTest, TwentyStoredMessagesOfferOneMorePageAndNineteenNone) {
    for (const int count : {20, 19}) {
        SCOPED_TRACE(count);
        const std::string peer = count == 20 ? kPeer : kOther;
        // Each count gets its own contact and its own id prefix, so the 20 rows stored first do
        // not add to the 19 of the second round.
        storeConversation(count, peer, peer + "-");
        ChatController& chat = open(peer);
        EXPECT_EQ(listed(chat).size(), static_cast<std::size_t>(count));
        EXPECT_EQ(messages->hasMoreMessages(), count == 20);
        // For 20 messages this loads an empty page: the row count stays at 20 and
        // hasMoreMessages() turns false. For 19 it changes nothing.
        chat.scrolledToTop();
        settle();
        EXPECT_EQ(listed(chat).size(), static_cast<std::size_t>(count));
        EXPECT_FALSE(messages->hasMoreMessages());
        chats.clear();
    }
}

// Scroll events can repeat while a page is on its way, so scrolledToTop() has to ignore calls made
// during a load.
TEST_F(ChatControllerTest, ReachingTheTopWhileAPageLoadsStartsNoSecondLoad) {
    storeConversation(45);
    ChatController& chat = open();
    // The history busy with a job, as behind a write: the page then loads on
    // the worker (an idle history answers a page at once).
    auto busy = services.read<DatabaseService>()->run([](SqlDatabase&) {});
    chat.scrolledToTop();
    // Checked before the loop turns, so the flag has to be set by scrolledToTop() itself and not
    // by a later step. Otherwise the second call below would still find it false.
    EXPECT_TRUE(chat.loadingMore());
    chat.scrolledToTop();
    settle();
    test::runTask(std::move(busy));
    // Of 45 stored messages the first page shows 20 and one more makes 40. A second load would
    // have brought the remaining five and given 45.
    EXPECT_EQ(listed(chat).size(), 40u) << "one page of 20 came after the first";
    EXPECT_FALSE(chat.loadingMore());
}

// The two lists divide the requests between them: each shown request is in one of them, never in
// both. The list carries a card only for the user's own plain request while the conversation
// waits, since there the card and the waiting line say the same thing.
TEST_F(ChatControllerTest, TheConversationsRequestsStandAboveTheListOrCarryItsWaitingLine) {
    struct Case {
        const char* what;
        bool outgoing;
        bool verificationOnly;
        bool wave;
        bool waiting;
        // Where the card stands: in the list with the waiting line, else above.
        bool inList;
        const char* icon;
    };
    // The first two rows differ in the waiting flag alone, which moves the card from the list to
    // the top. A verification and a wave stay above even while the conversation waits.
    const std::vector<Case> cases{
        {"the user's own request while the conversation waits", true, false, false, true, true, "chat_bubble_outline"},
        {"the user's own request, nothing waited for", true, false, false, false, false, "chat_bubble_outline"},
        {"a request to answer", false, false, false, true, false, "chat_bubble_outline"},
        {"a verification the user asked for", true, true, false, true, false, "shield"},
        {"a verification asked of the user", false, true, false, false, false, "shield"},
        {"the user's own wave", true, false, true, true, false, "chat_bubble_outline"},
    };
    ChatController& chat = open();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        world.waiting = row.waiting;
        const auto request = test::chatRequest(kPeer, row.outgoing, row.verificationOnly, row.wave);
        // Another conversation's request never shows here.
        world.requests = {test::chatRequest(kOther, row.outgoing, row.verificationOnly, row.wave), request};
        // The row names the list that must hold the card. The other one must be empty, which
        // catches a card that is shown twice as well as one in the wrong place.
        const QVariantList shown = row.inList ? chat.waitingRequests() : chat.topRequests();
        const QVariantList other = row.inList ? chat.topRequests() : chat.waitingRequests();
        // Stops the test before front() is called on an empty list.
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(other.isEmpty());
        const QVariantMap card = shown.front().toMap();
        EXPECT_EQ(card.value(QStringLiteral("request")).value<QObject*>(), request.get());
        EXPECT_EQ(card.value(QStringLiteral("icon")).toString().toStdString(), row.icon);
        // The expected title is settled in steps, and the later step wins: the request's general
        // title, then the waiting line for a card in the list, then the fixed verification title.
        QString title = connectionRequestTitle(request->fields(), english());
        if (row.inList) title = chat.waitingText();
        if (row.verificationOnly) title = QStringLiteral("Verify in person");
        EXPECT_EQ(card.value(QStringLiteral("title")).toString(), title);
        // Without this, an empty waiting line would match an empty card title and the comparison
        // above would pass on nothing.
        EXPECT_FALSE(title.isEmpty());
    }
}

// While a confirmation by the contact is outstanding, it takes precedence over the waiting line,
// although the world still reports that the conversation waits. Just the request the user can
// answer remains, above the list.
TEST_F(ChatControllerTest, WithAContactConfirmationOnlyIncomingRequestsShowAndNothingIsWaitedFor) {
    world.waiting = true;
    world.confirmation = std::string("Ana");
    const auto mine = test::chatRequest(kPeer, true);
    const auto theirs = test::chatRequest(kPeer, false);
    world.requests = {mine, theirs};
    ChatController& chat = open();
    EXPECT_TRUE(chat.waitingText().isEmpty());
    EXPECT_TRUE(chat.waitingRequests().isEmpty());
    const QVariantList top = chat.topRequests();
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top.front().toMap().value(QStringLiteral("request")).value<QObject*>(), theirs.get());
    // The user's own request is not offered behind the card either.
    chat.requestChosen(mine.get());
    EXPECT_TRUE(world.openedRequests.empty());
    // Once confirmed, the own request carries the waiting line again.
    world.confirmation.reset();
    ASSERT_EQ(chat.waitingRequests().size(), 1);
    EXPECT_EQ(chat.waitingRequests().front().toMap().value(QStringLiteral("request")).value<QObject*>(), mine.get());
}

// The foot has room for one card, in the order confirmation, identity change, cancelled renewal.
// The cases with several conditions at once fix that order.
TEST_F(ChatControllerTest, TheFootShowsTheConfirmationElseTheIdentityChangeElseTheCancelledRenewal) {
    struct Case {
        const char* name;
        bool confirmation;
        bool notice;
        bool cancelled;
        // "confirmation", "identity", "cancelled" or "".
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"nothing", false, false, false, ""},
        {"a confirmation", true, false, false, "confirmation"},
        {"a confirmation over a notice and a cancelled renewal", true, true, true, "confirmation"},
        {"a notice", false, true, false, "identity"},
        {"a notice over a cancelled renewal", false, true, true, "identity"},
        {"a cancelled renewal", false, false, true, "cancelled"},
    };
    // Consent counts as expired in every case, so that chat.consentExpired() further down shows
    // the influence of the cards alone.
    world.consentExpired = true;
    // Its address is all that is used: the notice is recognised by this pointer, and the number
    // itself is not read.
    int notice = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.confirmation.reset();
        world.notice.reset();
        // The screen opens with neither confirmation nor notice. They are set afterwards, so the
        // cases also show that an open screen picks them up.
        ChatController& chat = open(kPeer, "Ana");
        if (c.cancelled) {
            chat.renewalScene().captureContactRenewalFeedback(kPeer).onCancelled([] { return true; });
        }
        if (c.confirmation) world.confirmation = std::string("Ana");
        if (c.notice) world.notice = IdentityNoticeState{&notice, "Ana", false, false};
        settle();
        // The world is a plain structure that announces nothing, so the controller has to be told
        // to look again before its cards are read.
        chat.routeChanged();
        // Reads the cards in the expected order of precedence. This alone would hide a second card
        // standing behind the first, which is why the count further down has to be at most one.
        const std::string shown = !chat.confirmationText().isEmpty() ? "confirmation"
                                  : chat.identityCard()              ? "identity"
                                  : chat.cancelledCard()             ? "cancelled"
                                                                     : "";
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(chat.footCardShown(), !shown.empty());
        EXPECT_LE(int(!chat.confirmationText().isEmpty()) + int(chat.identityCard() != nullptr) +
                      int(chat.cancelledCard() != nullptr),
                  1);
        if (shown == "confirmation") {
            // The name stands between U+2068 and U+2069, the Unicode marks that isolate its
            // writing direction, so a right-to-left name does not reorder the sentence. The marks
            // are part of the text, and a comparison without them fails.
            EXPECT_EQ(chat.confirmationText(), QStringLiteral("Waiting for \u2068Ana\u2069 to confirm"));
        }
        if (shown == "identity") {
            EXPECT_EQ(chat.identityCard()->text(),
                      QStringLiteral("\u2068Ana\u2069 may have reinstalled Ulvoxen or changed phones."));
        }
        // Expired consent asks again only when no card stands.
        EXPECT_EQ(chat.consentExpired(), shown.empty());
        chats.clear();
    }
}

// A card is tied to the pointer in its notice. The same pointer keeps the same card object through
// rebuilds and changes of its text, while a different pointer brings a new card and one
// footCardsChanged signal.
TEST_F(ChatControllerTest, AnIdentityChangeCardBelongsToItsNoticeAndWaitingForItLeavesTheConversationReadOnly) {
    int first = 0;
    int second = 0;
    world.notice = IdentityNoticeState{&first, "Ana", false, false};
    ChatController& chat = open(kPeer, "Ana");
    QSignalSpy cardsChanged(&chat, &ChatController::footCardsChanged);
    ContactIdentityChangeCardController* card = chat.identityCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
    // Rebuilds keep the card of the same notice.
    chat.setCompact(true);
    chat.routeChanged();
    EXPECT_EQ(chat.identityCard(), card);
    // A rebuild that signalled a change here would make the view build its card anew although
    // nothing about it differs.
    EXPECT_EQ(cardsChanged.count(), 0);
    card->accept();
    settle();
    EXPECT_EQ(world.acceptances, 1);
    // Accepted and waiting for the other's answer: read only.
    world.notice->waiting = true;
    chat.routeChanged();
    // Only the waiting flag changed and the notice's pointer did not, so the card object stays and
    // takes the new text. The input bar leaves the composer at the same moment.
    EXPECT_EQ(chat.identityCard(), card);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::readOnly);
    EXPECT_EQ(card->text(), QStringLiteral("Waiting for \u2068Ana\u2069 to accept"));
    // Another notice is another card; none, no card.
    world.notice = IdentityNoticeState{&second, "Ana", false, false};
    chat.routeChanged();
    EXPECT_NE(chat.identityCard(), nullptr);
    // The signal count proves the exchange. Comparing addresses would not, as a new card may be
    // allocated where the old one stood. From here on the test no longer uses the old pointer.
    EXPECT_EQ(cardsChanged.count(), 1);
    world.notice.reset();
    chat.routeChanged();
    EXPECT_EQ(chat.identityCard(), nullptr);
    EXPECT_EQ(cardsChanged.count(), 2);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
}

// Pressing the card retries if a retry is offered, and falls back to the area tab if there is none
// or if the retry sent nothing. The card goes once one of these has worked and stays when neither
// could, so the user is not left without a way on.
TEST_F(ChatControllerTest, ACancelledRenewalCardRetriesWhileCurrentAndGoesWithItsRecord) {
    struct Case {
        const char* name;
        bool retryOffered;
        bool retrySends;
        bool areaHook;
        // The card after its button was pressed.
        bool kept;
        // Counts attempts and not successes: it is 1 for a retry that sent nothing as well.
        int retries;
        std::vector<std::string> areaShown;
    };
    // The third and fifth rows have no area hook, so there is nothing to fall back to and the card
    // is kept. In the fourth, retrySends is true but unused, because a retry that is not offered
    // is not attempted.
    const std::vector<Case> cases = {
        {"a retry that sent", true, true, true, false, 1, {}},
        {"a retry that sent nothing: the area tab", true, false, true, false, 1, {"area"}},
        {"a retry that sent nothing, without the area hook", true, false, false, true, 1, {}},
        {"no retry: the area tab", false, true, true, false, 0, {"area"}},
        {"no retry: without the area hook nothing happens", false, true, false, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.retryOffered = c.retryOffered;
        world.retrySends = c.retrySends;
        world.areaHook = c.areaHook;
        world.retries = 0;
        world.areaShown.clear();
        ChatController& chat = open(kPeer, "Ana");
        chat.renewalScene().captureContactRenewalFeedback(kPeer).onCancelled([] { return true; });
        settle();
        ContactRenewalCancelledCardController* card = chat.cancelledCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->text(), QStringLiteral("Request cancelled. Try again when the person is nearby."));
        // The label follows what the press will try first: "Retry" while a retry is offered, else
        // "Around me" for the area tab.
        EXPECT_EQ(card->buttonText(), c.retryOffered ? QStringLiteral("Retry") : QStringLiteral("Around me"));
        card->press();
        settle();
        EXPECT_EQ(world.retries, c.retries);
        EXPECT_EQ(chat.cancelledCard() != nullptr, c.kept);
        EXPECT_EQ(world.areaShown, c.areaShown);
        chats.clear();
    }
    world.areaHook = false;
    // The person coming within reach while the card stands turns its button
    // into the retry; leaving again turns it back.
    world.retryOffered = false;
    ChatController& chat = open(kPeer, "Ana");
    chat.renewalScene().captureContactRenewalFeedback(kPeer).onCancelled([] { return true; });
    settle();
    ContactRenewalCancelledCardController* standing = chat.cancelledCard();
    ASSERT_NE(standing, nullptr);
    EXPECT_EQ(standing->buttonText(), QStringLiteral("Around me"));
    world.retryOffered = true;
    chat.routeChanged();
    // The same card object has to remain, with just its label changed. The test goes on to use the
    // pointer after the next change, which relies on this.
    ASSERT_EQ(chat.cancelledCard(), standing);
    EXPECT_EQ(standing->buttonText(), QStringLiteral("Retry"));
    world.retryOffered = false;
    chat.routeChanged();
    EXPECT_EQ(standing->buttonText(), QStringLiteral("Around me"));
    // Covering the screen forgets the record, and its card goes.
    world.retryOffered = true;
    chat.routeChanged();
    world.routeCurrent = false;
    chat.routeChanged();
    EXPECT_EQ(chat.cancelledCard(), nullptr);
    // Feedback that lands for a covered screen is dropped.
    world.routeCurrent = true;
    // The feedback is captured while the screen is current and reports after it has been covered.
    // What counts is the state at the time of the report, not at the time of capture.
    const auto feedback = chat.renewalScene().captureContactRenewalFeedback(kPeer);
    world.routeCurrent = false;
    feedback.onCancelled([] { return true; });
    settle();
    world.routeCurrent = true;
    // The screen is current again, so a record that had merely been hidden would bring its card up
    // here. None does.
    chat.routeChanged();
    EXPECT_EQ(chat.cancelledCard(), nullptr);
}

TEST_F(ChatControllerTest, TheInternetDeliveryAndLiveVideoRowsShowUnlessCompactAndOpenTheirSheets) {
    // Noon in local time, converted to UTC, turns back into April 3 in local time whatever zone
    // the machine runs in. A time near midnight could show a neighbouring day.
    world.privateInternetUntil = QDateTime(QDate(2026, 4, 3), QTime(12, 0)).toUTC();
    world.liveVideo = true;
    ChatController& chat = open(kPeer, "Ana");
    EXPECT_EQ(chat.privateInternetText(), QStringLiteral("Internet delivery is available until Friday, April 3, 2026."));
    EXPECT_TRUE(chat.liveVideoShown());
    chat.privateInternetChosen();
    EXPECT_EQ(world.privateInternetOpened, (std::vector<std::string>{kPeer}));
    log->clear();
    chat.liveVideoChosen();
    EXPECT_EQ(world.liveVideoOpened, (std::vector<std::string>{std::string(kPeer) + " Ana"}));
    // The compact layout hides both rows and also disarms their handlers: the calls below leave
    // each list of opened sheets at one entry, so a tap that was already under way opens nothing.
    chat.setCompact(true);
    EXPECT_TRUE(chat.privateInternetText().isEmpty());
    EXPECT_FALSE(chat.liveVideoShown());
    log->clear();
    chat.privateInternetChosen();
    chat.liveVideoChosen();
    EXPECT_EQ(world.privateInternetOpened.size(), 1u);
    EXPECT_EQ(world.liveVideoOpened.size(), 1u) << "a compact conversation shows no live video row";
    EXPECT_TRUE(log->empty());
    // The full layout comes back first, so that the rows are missing below because of the world's
    // values and not because of the layout.
    chat.setCompact(false);
    world.privateInternetUntil.reset();
    world.liveVideo = false;
    EXPECT_TRUE(chat.privateInternetText().isEmpty());
    EXPECT_FALSE(chat.liveVideoShown());
}

// The card hands back a plain pointer, which the controller looks up among the pending requests of
// this conversation. Another contact's request is not opened, nor is one that has been answered
// meanwhile.
TEST_F(ChatControllerTest, ATappedRequestCardOpensItsDialogOnlyWhileTheRequestIsPending) {
    ChatController& chat = open();
    const auto mine = test::chatRequest(kPeer, false);
    const auto theirs = test::chatRequest(kOther, false);
    world.requests = {theirs, mine};
    chat.requestChosen(mine.get());
    chat.requestChosen(theirs.get());
    ASSERT_EQ(world.openedRequests.size(), 1u);
    // The dialog receives the shared request object itself, found from the plain pointer the card
    // passed.
    EXPECT_EQ(world.openedRequests.front(), mine);
    // Answered elsewhere while its card was still on screen.
    world.requests.clear();
    // The test's own shared pointer keeps the request alive after the world has let go of it, so
    // the pointer passed here is valid though no longer pending.
    chat.requestChosen(mine.get());
    EXPECT_EQ(world.openedRequests.size(), 1u);
}

TEST_F(ChatControllerTest, TheCompactLayoutDropsTheResumedNotice) {
    world.resumed = true;
    ChatController& chat = open(kPeer, "Ana");
    EXPECT_EQ(chat.resumedText(), QStringLiteral("Chat resumed with \u2068Ana\u2069."));
    chat.setCompact(true);
    EXPECT_TRUE(chat.resumedText().isEmpty());
}

// The parts that apply are joined by a middle dot, in the order presenter, unverified mark,
// status. A part that does not apply leaves no separator behind.
TEST_F(ChatControllerTest, TheIntroductionNoticeJoinsThePresenterTheUnverifiedMarkAndTheStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> presenter;
        bool verified;
        std::optional<IntroductionStatus> status;
        QString text;
    };
    // "Not verified" depends on the presenter too: the first and the last case are unverified but
    // have no presenter, and the mark is missing from both. In the third the contact is verified,
    // so the mark drops out between presenter and status.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, false, std::nullopt, QString()},
        {"all three", std::string("Bea"), false, IntroductionStatus::waiting,
         QStringLiteral("Introduced by \u2068Bea\u2069 \u00b7 Not verified \u00b7 Waiting for the other person\u2026")},
        {"verified", std::string("Bea"), true, IntroductionStatus::accepted,
         QStringLiteral("Introduced by \u2068Bea\u2069 \u00b7 Introduction accepted")},
        {"status alone", std::nullopt, false, IntroductionStatus::sent, QStringLiteral("Introduction sent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        // The case's introducer, introduction state and verification.
        class Introduced final : public test::WorldContact {
        public:
            Introduced(test::ChatWorld& world, const Case& c) : WorldContact(world), m_case(c) {}
            std::optional<std::string> introducer(const std::string&) const override { return m_case.presenter; }
            std::optional<IntroductionStatus> introductionStatus(const std::string&) const override {
                return m_case.status;
            }
            bool hasVerifiedIdentity(const std::string&) const override { return m_case.verified; }

        private:
            const Case& m_case;
        };
        // A complete set of ports over the world, in which only the contact port is exchanged. The
        // others go on answering from the world. Later tests replace single ports in the same way.
        ChatPorts p = ports();
        p.contact = std::make_shared<Introduced>(world, c);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Ana"), std::move(p), english()));
        EXPECT_EQ(chats.back()->introductionText(), c.text);
        chats.back()->setCompact(true);
        EXPECT_TRUE(chats.back()->introductionText().isEmpty());
    }
}

// Rows are listed newest first and pages are loaded from the newest down. A new message may be
// inserted among the loaded rows, but one older than all of them must wait for its page; otherwise
// it would stand next to rows that are not its neighbours and could appear a second time with the
// page.
TEST_F(ChatControllerTest, AMessageArrivingAmongOrBelowLoadedPagesShowsOnceAndInOrder) {
    storeConversation(45);  // m0 at second 0 ... m44 at second 440
    ChatController& chat = open();
    // Checks the model's signals and structure while it changes and aborts the test on the first
    // inconsistency, for example a row inserted without its announcement.
    QAbstractItemModelTester tester(&chat.list(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    chat.scrolledToTop();
    settle();
    ASSERT_EQ(listed(chat).size(), 40u);
    // Messages are ten seconds apart, so m15 is at 150 and m16 at 160, and 155 falls between them.
    // The 40 loaded rows end with m5 at second 50, which leaves 25 below the loaded part, between
    // m2 and m3.
    arrive("among", 155);   // between m15 and m16
    arrive("below", 25);    // older than every loaded row while a page remains
    settle();
    std::vector<std::string> expected;
    for (int i = 44; i >= 5; --i) {
        expected.push_back("m" + std::to_string(i));
        // Newest first, so the arrival follows m16 and comes before m15. "below" is not expected
        // yet, since the last five messages are still to be loaded.
        if (i == 16) expected.push_back("among");
    }
    EXPECT_EQ(listed(chat), expected);
    chat.scrolledToTop();
    settle();
    expected.clear();
    for (int i = 44; i >= 0; --i) {
        expected.push_back("m" + std::to_string(i));
        if (i == 16) expected.push_back("among");
        // The last page carries m4 and m3, then the arrival, then m2 to m0. It is there once
        // although it was both announced and loaded.
        if (i == 3) expected.push_back("below");
    }
    EXPECT_EQ(listed(chat), expected);
}

// Changes to a message already listed must touch its row alone. A reset or a removal and insertion
// would make the view rebuild bubbles and lose its place.
TEST_F(ChatControllerTest, AStatusOrReactionChangeIsOneDataChangedOfItsRow) {
    ChatController& chat = open();
    const Message message = arrive("fresh", 100);
    settle();
    QAbstractItemModelTester tester(&chat.list(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The spies are attached after the message has arrived and settled, so the insertion of its
    // row is not counted and the two zeros below are meaningful.
    QSignalSpy changes(&chat.list(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(&chat.list(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(&chat.list(), &QAbstractItemModel::modelReset);

    MessageChanges read;
    read.status = MessageStatus::read;
    read.isRead = true;
    // The copy keeps the message's id, by which the list finds the row to update. The status and
    // the read flag change together and must still lead to one signal.
    messaging->updated.publish(message.copyWith(read));
    settle();
    ASSERT_EQ(changes.count(), 1);
    // The first argument of dataChanged is the top left index of the changed range; here it points
    // to row 0, the one message listed.
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 0);

    PrivateReactionChange reaction;
    reaction.account = kMe;
    reaction.peer = kPeer;
    reaction.reference = "fresh";
    reaction.choices = {{kPeer, PrivateReactionChoice::heart}};
    Q_EMIT repository->reactionChanges(reaction);
    settle();
    // One signal for the status and one more for the reaction.
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(chat.list().messageAt(0).privateReactions, reaction.choices);
}

// Choosing the reaction that is already the user's own means taking it back, and a further choice
// for the same message is dropped while the first is pending. Without that guard two sends could
// overtake each other and leave the wrong reaction standing.
TEST_F(ChatControllerTest, ReactionsGoOneAtATimeAndTheOwnOneIsRemovedByChoosingItAgain) {
    ChatController& chat = open();
    Message message = arrive("liked", 100);
    settle();
    PrivateReactionChange mine;
    mine.account = kMe;
    mine.peer = kPeer;
    mine.reference = "liked";
    mine.choices = {{kMe, PrivateReactionChoice::heart}};
    // Gives the message the user's own heart before the choice, as the meaning of the first press
    // depends on it.
    Q_EMIT repository->reactionChanges(mine);
    settle();

    SharedResult<void> gate;
    world.reactionGate = gate;
    log->clear();
    chat.react("liked", PrivateReactionChoice::heart);
    // Comes while the first choice is held at the gate, so it is ignored. The log further down has
    // a single "react" line and no laugh.
    chat.react("liked", PrivateReactionChoice::laugh);
    EXPECT_EQ(chat.list().pending().count("liked"), 1u);
    gate.complete();
    settle();
    // The press on the heart went out as "none", the removal, because the heart was already the
    // user's own.
    EXPECT_EQ(*log, (std::vector<std::string>{"react liked none"}));
    EXPECT_TRUE(chat.list().pending().empty());

    // A refusal tells the user only while the screen is still current.
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "current" : "covered");
        log->clear();
        world.reactionFails = true;
        SharedResult<void> refusal;
        world.reactionGate = refusal;
        chat.react("liked", PrivateReactionChoice::laugh);
        // The screen is covered after the reaction has gone out and before the refusal arrives, so
        // the controller has to look at the route again when the send ends.
        world.routeCurrent = current;
        refusal.complete();
        settle();
        std::vector<std::string> expected{"react liked PrivateReactionChoice.laugh"};
        if (current) expected.push_back("reaction failed");
        EXPECT_EQ(*log, expected);
        // The pending mark goes in both rounds, also where the user is told nothing. Left in place
        // it would block further reactions to this message.
        EXPECT_TRUE(chat.list().pending().empty());
        world.routeCurrent = true;
    }
}

// The bubble's own callback chooses the reaction, as its sheet does. Marking
// the message pending changes its row, and the row's bubble takes new inputs
// at once, destroying the callback and the id it held: the controller kept a
// reference to that id and started the send from freed memory (a
// std::bad_alloc in the running window, and no reaction sent).
TEST_F(ChatControllerTest, AReactionChosenInABubbleGoesOutWhenTheBubbleIsRefilledMeanwhile) {
    ChatController& chat = open();
    // An id too long to sit inside the string object, as the real ones are.
    const std::string id = "5f0c2b9e-7d41-4c38-9a7e-2f1d6b8c4e90";
    arrive(id, 100);
    settle();
    ChatBubbleController bubble;
    chat.fillBubble(bubble, id);
    // The refill runs inside the signal, while the react callback further down is still on the
    // call stack. The bubble is the context object, so the connection ends with it.
    QObject::connect(&chat.list(), &QAbstractItemModel::dataChanged, &bubble,
                     [&chat, &bubble, &id] { chat.fillBubble(bubble, id); });
    log->clear();
    // The callback the inputs hold, called in place, as the bubble once did.
    ASSERT_TRUE(bubble.inputs().react) << "the message takes reactions";
    bubble.inputs().react(PrivateReactionChoice::heart);
    settle();
    EXPECT_EQ(*log, (std::vector<std::string>{"react " + id + " PrivateReactionChoice.heart"}));
    EXPECT_TRUE(chat.list().pending().empty());
}

// The bar is worked out from the world at each call, so a single controller passes through all the
// states without being told of a change.
TEST_F(ChatControllerTest, TheInputBarFollowsTheConversationsState) {
    struct Case {
        const char* name;
        std::function<void(test::ChatWorld&)> set;
        ChatInputBar bar;
    };
    // Missing consent alone does not take the composer away: for an offline or an online contact a
    // text can be written, and the nearby one gets the connect bar instead.
    const std::vector<Case> cases = {
        {"consent", [](test::ChatWorld&) {}, ChatInputBar::composer},
        {"recording", [](test::ChatWorld& w) { w.recording = true; }, ChatInputBar::recording},
        {"identity wait", [](test::ChatWorld& w) { w.identityWait = true; }, ChatInputBar::readOnly},
        {"nearby without consent",
         [](test::ChatWorld& w) {
             w.consent = false;
             w.status[kPeer] = DeviceStatus::nearby;
         },
         ChatInputBar::connect},
        {"offline without consent: the first text asks", [](test::ChatWorld& w) { w.consent = false; },
         ChatInputBar::composer},
        {"online without consent", [](test::ChatWorld& w) {
             w.consent = false;
             w.status[kPeer] = DeviceStatus::online;
         }, ChatInputBar::composer},
    };
    ChatController& chat = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world = test::ChatWorld{};
        c.set(world);
        EXPECT_EQ(chat.inputBar(), c.bar);
        // Sending is allowed exactly where the composer stands, so a send triggered some other way
        // is refused under the connect, recording and read-only bars.
        EXPECT_EQ(chat.canSend(), c.bar == ChatInputBar::composer);
    }
}

// Consent is missing and the conversation is to be resumed. Before any text of the user's waits,
// the connect bar offers the way on; once one does, the prompt under that text takes over and the
// bar is dropped.
TEST_F(ChatControllerTest, ANearbyContactWhoseConversationNeedsRenewalShowsNoBarUnderAnUnreceivedText) {
    world.consent = false;
    world.resumption = true;
    world.status[kPeer] = DeviceStatus::nearby;
    ChatController& chat = open();
    EXPECT_EQ(chat.inputBar(), ChatInputBar::connect) << "no own text waits yet";
    // The user's own message with status "sent", so it has left this device but is not marked as
    // delivered. That makes it the text the list retains.
    test::HistoryRow row;
    row.uniqueId = "waiting";
    row.fromDeviceId = kMe;
    row.toDeviceId = kPeer;
    row.second = 100;
    row.status = "sent";
    storeHistoryRow(db(), row);
    // The row was written straight into the history, past the open screen. A new screen has to
    // load it from there.
    chats.clear();
    ChatController& again = open();
    EXPECT_EQ(again.list().retained(), std::optional<std::string>("waiting"));
    EXPECT_EQ(again.inputBar(), ChatInputBar::none);
}

// The contact receives the retained text while "Ask again" runs for it:
// the prompt under it goes, and the running request is no longer current,
// so nothing is said once it ends.
TEST_F(ChatControllerTest, ARetainedTextTheContactReceivesTakesItsPromptAndEndsItsRequest) {
    // Same situation as in the test before: a nearby contact without consent, and an undelivered
    // text of the user's own that carries the prompt.
    world.consent = false;
    world.resumption = true;
    world.status[kPeer] = DeviceStatus::nearby;
    test::HistoryRow row;
    row.uniqueId = "waiting";
    row.fromDeviceId = kMe;
    row.toDeviceId = kPeer;
    row.second = 100;
    row.status = "sent";
    storeHistoryRow(db(), row);
    SharedResult<bool> gate;
    // Stays empty until the renewal asks the gesture, so the final check tells "asked, and no
    // longer current" from "not asked at all".
    std::optional<bool> stillCurrent;
    // The renewal waits at the gate, then reads the gesture's check.
    class Renewing final : public test::WorldActions {
    public:
        Renewing(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, SharedResult<bool> gate,
                 std::optional<bool>& stillCurrent)
            : WorldActions(world), m_log(std::move(log)), m_gate(std::move(gate)), m_stillCurrent(stillCurrent) {}
        std::function<QCoro::Task<bool>(std::function<bool()> gesture)> captureRenewal(const std::string&) override {
            return [log = m_log, gate = m_gate, &stillCurrent = m_stillCurrent](
                       std::function<bool()> gesture) -> QCoro::Task<bool> {
                log->push_back("renew");
                const SharedResult<bool> waiting = gate;
                const bool answer = co_await waiting;
                stillCurrent = gesture();
                // The renewal counts as sent only if the gate's answer is true and the gesture
                // still holds. Here the gesture is asked in any case, so that its value is
                // recorded even for a false answer.
                co_return answer && *stillCurrent;
            };
        }

    private:
        std::shared_ptr<test::ChatLog> m_log;
        SharedResult<bool> m_gate;
        std::optional<bool>& m_stillCurrent;
    };
    ChatPorts p = ports();
    p.actions = std::make_shared<Renewing>(world, log, gate, stillCurrent);
    chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p), english()));
    ChatController& chat = *chats.back();
    // The controller is built by hand to carry its own actions port, so start() and settle() have
    // to be called here before its list can be read.
    chat.start();
    settle();
    ASSERT_EQ(chat.list().retained(), std::optional<std::string>("waiting"));
    chat.askAgain(QStringLiteral("waiting"));
    ASSERT_TRUE(chat.renewalRequesting());

    const Message sent = chat.list().messageAt(0);
    MessageChanges delivered;
    delivered.status = MessageStatus::delivered;
    delivered.isDelivered = true;
    // Delivery arrives as an ordinary update of the listed message. There is no call to the
    // renewal itself, so the controller has to notice that the retained text is gone.
    messaging->updated.publish(sent.copyWith(delivered));
    // The request still runs: the loop turns without waiting for it.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(chat.list().retained(), std::nullopt) << "the prompt under the received text stayed";
    // Answers false on purpose: for a request that was still current this would bring the hint to
    // get closer, so a log with nothing but "renew" proves the silence.
    gate.complete(false);
    settle();
    EXPECT_EQ(stillCurrent, std::optional<bool>(false));
    EXPECT_EQ(*log, (std::vector<std::string>{"renew"})) << "a request no longer current says nothing";
    EXPECT_FALSE(chat.renewalRequesting());
}

// Both screens share one messages controller, which has one current conversation. The lower screen
// must take it back when it is shown again, or it would list and read messages of the wrong
// contact.
TEST_F(ChatControllerTest, AScreenThatBecomesCurrentAgainReopensItsConversationAfterAnotherTookItOver) {
    storeConversation(3, kPeer, "p");
    storeConversation(2, kOther, "o");
    // The reference stays valid while further screens are opened: the list holds pointers to the
    // controllers, so its growth does not move them.
    ChatController& lower = open(kPeer);
    EXPECT_EQ(listed(lower), (std::vector<std::string>{"p2", "p1", "p0"}));
    world.routeCurrent = false;
    lower.routeChanged();

    // A notification opens the other conversation above it.
    world.routeCurrent = true;
    // The route flag belongs to the shared world and is already true again, but the lower screen
    // has not been told. It therefore leaves the conversation alone until its routeChanged()
    // below.
    open(kOther, "Other");
    EXPECT_EQ(messages->currentChatDeviceId(), std::optional<std::string>(kOther));
    // Closing the upper screen empties the current conversation and does not bring the lower one
    // back by itself. Reopening is the lower screen's task.
    chats.pop_back();
    EXPECT_EQ(messages->currentChatDeviceId(), std::nullopt);

    lower.routeChanged();
    settle();
    EXPECT_EQ(messages->currentChatDeviceId(), std::optional<std::string>(kPeer));
    // The rows are the contact's own again, all three and in order, so nothing of the other
    // conversation is left in the list.
    EXPECT_EQ(listed(lower), (std::vector<std::string>{"p2", "p1", "p0"}));
    EXPECT_TRUE(messages->chatVisible());
}

TEST_F(ChatControllerTest, ClosingAScreenLeavesAConversationOpenedAboveItOpen) {
    storeConversation(1, kOther, "o");
    ChatController& lower = open(kPeer);
    (void)lower;
    ChatController& upper = open(kOther);
    (void)upper;
    // Closes the lower screen first, against the usual order. It may clear the current
    // conversation only if that is still its own, and here it belongs to the upper one.
    chats.erase(chats.begin());
    EXPECT_EQ(messages->currentChatDeviceId(), std::optional<std::string>(kOther));
    chats.clear();
    EXPECT_EQ(messages->currentChatDeviceId(), std::nullopt);
}

// The listed device's name is preferred and its double space is reduced to one. Once the device is
// gone, the name the screen was opened with takes over, so the title does not turn empty, while
// connecting is no longer possible.
TEST_F(ChatControllerTest, TheNameComesFromTheCurrentDeviceAndStaysWhenItIsNoLongerListed) {
    world.devices[kPeer] = test::chatDevice(kPeer, "endpoint", "Ann  Lee");
    ChatController& chat = open(kPeer, "Ann");
    EXPECT_EQ(chat.name(), QStringLiteral("Ann Lee"));
    EXPECT_TRUE(chat.connectEnabled());
    world.devices.clear();
    EXPECT_EQ(chat.name(), QStringLiteral("Ann"));
    EXPECT_FALSE(chat.connectEnabled());
}

// One button starts and stops the recording. A second press that lands before the start has
// finished must do neither, and the same press after it means stop.
TEST_F(ChatControllerTest, ADoublePressOfTheVoiceButtonRecordsOnce) {
    ChatController& chat = open();
    SharedResult<void> gate;
    // Holds the recorder's start, so the second press comes while the first has not yet led to a
    // recording.
    recorder->startGate = gate;
    chat.voicePressed();
    chat.voicePressed();
    gate.complete();
    settle();
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::recording);
    EXPECT_EQ(chat.recordingText(), QStringLiteral("0s"));
    chat.voicePressed();  // the stop keeps the note for review
    settle();
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::review);
    EXPECT_TRUE(chat.voiceSendEnabled());
}

// The reviewed note goes once: while its file is being sent the attachment
// flag is set, and a second send does nothing.
TEST_F(ChatControllerTest, AVoiceSendWhileTheAttachmentFlagIsSetDoesNothing) {
    ChatController& chat = open();
    // One press records and the next stops, which leaves a note under review, the state from which
    // it can be sent.
    chat.voicePressed();
    settle();
    chat.voicePressed();
    settle();
    ASSERT_TRUE(chat.voiceSendEnabled());
    const SharedResult<void> sending;
    // The file send waits here, so the first sendVoice() stays under way while the second is made.
    messaging->fileGate = sending;
    log->clear();
    chat.sendVoice();
    // The send cannot finish before its gate is completed, so the loop is merely turned to let it
    // reach that point.
    turnLoop();
    EXPECT_TRUE(chat.attachmentBusy());
    EXPECT_FALSE(chat.voiceSendEnabled());
    chat.sendVoice();
    turnLoop();
    sending.complete();
    settle();
    // Counts the file sends alone, so other log lines do not matter. A second one would mean that
    // the contact gets the note twice.
    EXPECT_EQ(std::count_if(log->begin(), log->end(), [](const std::string& line) { return line.rfind("send file ", 0) == 0; }),
              1);
    EXPECT_FALSE(chat.attachmentBusy());
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
}

// The recording service counts on these timers; they outlive the graph,
// which closes the service in TearDown.
class ChatRecordingTest : public ChatControllerTest {
protected:
    VirtualTimerFactory timers;
};

// The recording bar's seconds come from the recording service, which counts
// them on the injected timers; each second refreshes the screen.
TEST_F(ChatRecordingTest, TheRecordingSecondsAdvanceOnTheInjectedTimers) {
    class Microphone final : public AudioRecorder {
    public:
        QCoro::Task<bool> hasPermission() override { co_return true; }
        QCoro::Task<void> start(AudioRecordSettings, std::string path) override {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // on disk when start() returns.
            std::ofstream(path) << "aac";
            m_path = path;
            co_return;
        }
        QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
            throw StateError("No stream here");
            // Not reached, but its co_return makes this function a coroutine. The exception is
            // then stored in the task and thrown to whoever awaits it, instead of at the call.
            co_return std::shared_ptr<AudioByteStream>();
        }
        QCoro::Task<std::optional<std::string>> stop() override {
            // Moving from an optional leaves it engaged with a moved-from string. The reset that
            // follows makes a second stop() return nothing instead of a stale path.
            std::optional<std::string> written = std::move(m_path);
            m_path.reset();
            co_return written;
        }
        QCoro::Task<void> dispose() override { co_return; }

    private:
        std::optional<std::string> m_path;
    };
    test::TemporaryFolder folder;
    AudioDirectory audioFolder = fixedAudioDirectory(folder.path().string());
    const auto audio = services.registerService(
        std::make_shared<AudioRecordingService>(services, std::make_shared<Microphone>(), audioFolder, timers));
    // The graph's recorder port over the audio service, beside the world's
    // flag.
    class Recording final : public test::WorldRecorder {
    public:
        // The seconds and their notifications come from the port over the real service; the rest
        // is inherited and follows the world.
        Recording(test::ChatWorld& world, std::shared_ptr<ChatRecorderPort> graph)
            : WorldRecorder(world), m_graph(std::move(graph)) {}
        int recordingSeconds() const override { return m_graph->recordingSeconds(); }
        std::vector<QPropertyNotifier> watchRecorder(std::function<void()> changed) override {
            // Passes the controller's callback on to the service's port. Without this override the
            // seconds would advance and the screen would not hear of it.
            return m_graph->watchRecorder(std::move(changed));
        }

    private:
        std::shared_ptr<ChatRecorderPort> m_graph;
    };
    ChatPorts p = ports();
    p.recorder = std::make_shared<Recording>(world, chatPorts(services).recorder);
    chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p),
                                                     english()));
    ChatController& chat = *chats.back();
    chat.start();
    settle();
    ASSERT_TRUE(test::runTask(test::awaitResult(audio->startRecording())));
    EXPECT_EQ(chat.recordingText(), QStringLiteral("0s"));
    QSignalSpy changed(&chat, &ChatController::changed);
    for (int second = 1; second <= 3; ++second) {
        // Time moves when the test moves it, one second a step, so the test neither waits nor
        // depends on the machine's speed.
        timers.advance(std::chrono::seconds(1));
        settle();
        EXPECT_EQ(chat.recordingText(), QString::number(second) + u's');
    }
    // At least one change for each of the three seconds. More are allowed, since other events may
    // refresh the screen as well.
    EXPECT_GE(changed.count(), 3);
    test::runTask(test::awaitResult(audio->cancelRecording()));
    // The list of screens belongs to the fixture and outlives the objects of this test, so the
    // controller is closed while they still exist.
    chats.clear();
}

// Without permission the press ends in a message and the bar does not switch to recording, so the
// user can still type.
TEST_F(ChatControllerTest, ARefusedRecordingSaysPermissionIsNeededAndKeepsTheComposer) {
    ChatController& chat = open();
    recorder->permission = false;
    chat.voicePressed();
    settle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"message Error: Permission is required to continue."}));
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
}

// A note the recorder refused (no sound reached it, or its file was not
// finished) is never offered: the conversation says so and the button
// records again.
TEST_F(ChatControllerTest, ARefusedStopSaysSoAndTheButtonRecordsAgain) {
    ChatController& chat = open();
    chat.voicePressed();
    settle();
    // Set after the recording has begun, so that the start succeeds and the stop is what fails.
    recorder->stopFailure = "Recording holds no sound";
    chat.voicePressed();
    settle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"message Error: Something went wrong. Please try again."}));
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
    EXPECT_FALSE(chat.voiceSendEnabled());
    // The refused note must not remain as a pending file either, or a later screen would offer it
    // for review.
    EXPECT_FALSE(messages->pendingVoiceFile().has_value());
    recorder->stopFailure.reset();
    chat.voicePressed();
    settle();
    // The press after the refused stop counts as a new start. A controller still believing in the
    // old recording would have tried to stop it again.
    EXPECT_EQ(recorder->starts, 2);
    EXPECT_EQ(chat.inputBar(), ChatInputBar::recording);
    chat.voicePressed();
    settle();
    EXPECT_TRUE(chat.voiceSendEnabled());
}

TEST_F(ChatControllerTest, CancellingAReviewedNoteDeletesItsFile) {
    ChatController& chat = open();
    chat.voicePressed();
    settle();
    chat.voicePressed();
    settle();
    ASSERT_TRUE(messages->pendingVoiceFile().has_value());
    // A copy of the path, taken before the cancel clears the pending note it comes from.
    const std::string file = *messages->pendingVoiceFile();
    // Makes the check after the cancel meaningful: the file was there and the cancel removed it.
    ASSERT_TRUE(std::filesystem::exists(file));
    chat.cancelVoice();
    settle();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(chat.inputBar(), ChatInputBar::composer);
}

// The recording and the reviewed note are not owned by the conversation's controller. Closing a
// screen neither stops nor drops them, and the next one takes them up whoever its contact is.
TEST_F(ChatControllerTest, TheRecordingAndTheReviewFollowToTheNextConversation) {
    open().voicePressed();
    settle();
    chats.clear();
    ChatController& other = open(kOther, "Other");
    EXPECT_EQ(other.inputBar(), ChatInputBar::recording);
    // The press in another conversation stops the recording that the first one began, so a
    // controller must ask for the present state and not rely on having started it.
    other.voicePressed();
    settle();
    chats.clear();
    ChatController& third = open(kPeer);
    EXPECT_EQ(third.inputBar(), ChatInputBar::review);
    world.identityWait = true;
    EXPECT_FALSE(third.voiceSendEnabled()) << "the note waits while the contact has not accepted a new identity";
}

// Consent is checked before the picker opens: without it the log stays empty, with not even a
// "pick for" line.
TEST_F(ChatControllerTest, AQuickMessageGoesAsItsPhraseAndCodeOnlyWithConsent) {
    for (const bool consent : {true, false}) {
        SCOPED_TRACE(consent ? "consent" : "no consent");
        chats.clear();
        log->clear();
        world.consent = consent;
        // The quick-message picker picks water.
        class Picking final : public test::WorldDialogs {
        public:
            using WorldDialogs::WorldDialogs;
            // The picker has to be offered for express() to reach it, so the round without consent
            // stays silent because of the consent alone.
            bool quickMessagesOffered() const override { return true; }
            QCoro::Task<std::optional<ExpressMessage>> pickExpress(QString recipient) override {
                m_log->push_back("pick for " + recipient.toStdString());
                co_return ExpressMessage::water;
            }
        };
        ChatPorts p = ports();
        p.dialogs = std::make_shared<Picking>(world, log);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Ana"), std::move(p), english()));
        chats.back()->start();
        settle();
        chats.back()->express();
        settle();
        std::vector<std::string> expected;
        if (consent) {
            // The phrase is taken from the same localised texts the controller uses, so a changed
            // wording does not break the test. The code is fixed: water goes out as 3.
            expected = {"pick for Ana", "send " + LocalizedExpressMessage::text(ExpressMessage::water, english()).toStdString() +
                                            " to " + kPeer + " express 3"};
        }
        EXPECT_EQ(*log, expected);
    }
}

// Asking again is suspended until the renewal answers. A second press during that time is dropped,
// and what is said afterwards depends on the answer and on whether the screen is still current.
TEST_F(ChatControllerTest, AskAgainRunsOnceAtATimeAndSaysToGetCloserWhenNothingWentOut) {
    struct Case {
        const char* name;
        bool answer;
        bool coverWhileAsking;
        std::vector<std::string> expected;
    };
    const std::string nearer = "snack Get closer to \u2068Peer\u2069 to resume the conversation.";
    // The second and third case both answer false. They differ in the covered screen alone, which
    // suppresses the hint because the user no longer looks at this conversation.
    const std::vector<Case> cases = {
        {"went out", true, false, {"renew"}},
        {"did not go out", false, false, {"renew", nearer}},
        {"screen covered meanwhile", false, true, {"renew"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        log->clear();
        world = test::ChatWorld{};
        world.consent = false;
        world.consentExpired = true;
        SharedResult<bool> gate;
        // The renewal waits at the gate, then asks the gesture.
        class Renewing final : public test::WorldActions {
        public:
            Renewing(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, SharedResult<bool> gate)
                : WorldActions(world), m_log(std::move(log)), m_gate(std::move(gate)) {}
            std::function<QCoro::Task<bool>(std::function<bool()> gesture)> captureRenewal(
                const std::string&) override {
                return [log = m_log, gate = m_gate](std::function<bool()> gesture) -> QCoro::Task<bool> {
                    log->push_back("renew");
                    // Copied into a local, which lives in the coroutine's own frame. The lambda's
                    // captures live in the lambda object, which the coroutine does not keep alive
                    // while it waits.
                    const SharedResult<bool> waiting = gate;
                    const bool answer = co_await waiting;
                    // The gesture is asked after the wait, so it reports whether the request is
                    // current now and not when it began.
                    co_return answer && gesture();
                };
            }

        private:
            std::shared_ptr<test::ChatLog> m_log;
            SharedResult<bool> m_gate;
        };
        ChatPorts p = ports();
        p.actions = std::make_shared<Renewing>(world, log, gate);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p), english()));
        ChatController& chat = *chats.back();
        chat.start();
        settle();
        EXPECT_TRUE(chat.renewalOffered(QString()));
        chat.askAgain(QString());
        // The second press while the first waits. The single "renew" in each expected log shows
        // that it started nothing.
        chat.askAgain(QString());
        EXPECT_TRUE(chat.renewalRequesting());
        if (c.coverWhileAsking) world.routeCurrent = false;
        gate.complete(c.answer);
        settle();
        EXPECT_EQ(*log, c.expected);
        EXPECT_FALSE(chat.renewalRequesting());
    }
}

// When no renewal can be captured, the prompt at the bottom leads to the area tab with the
// person's name. The prompt under a single text has no such way out, so it is not offered there.
TEST_F(ChatControllerTest, WithoutARenewalTheLapsedConversationsAskAgainOpensTheAreaTabForThePerson) {
    struct Case {
        const char* name;
        bool areaHook;
        QString uniqueId;
        bool routeCurrent;
        bool consentExpired;
        bool offered;
        std::vector<std::string> areaShown;
    };
    const QString message = QStringLiteral("undelivered");
    // In the last two rows the prompt is offered and the situation changes before the press, so
    // askAgain() has to check the route and the lapse itself instead of trusting what was shown.
    const std::vector<Case> cases = {
        {"the prompt at the bottom", true, QString(), true, true, true, {"area for Peer"}},
        {"no area hook", false, QString(), true, true, false, {}},
        {"the prompt under a text", true, message, true, true, false, {}},
        {"the screen covered", true, QString(), false, true, true, {}},
        {"consent no longer lapsed", true, QString(), true, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        world = test::ChatWorld{};
        world.consent = false;
        world.consentExpired = true;
        world.areaHook = c.areaHook;
        ChatController& chat = open(kPeer, "Peer");
        EXPECT_EQ(chat.renewalOffered(c.uniqueId), c.offered);
        // Changed after the offer has been read and before the press, which is the gap these cases
        // are about.
        world.routeCurrent = c.routeCurrent;
        world.consentExpired = c.consentExpired;
        // Called even where nothing is offered, to show that the press alone opens nothing.
        chat.askAgain(c.uniqueId);
        settle();
        EXPECT_EQ(world.areaShown, c.areaShown);
        // Opening the area tab is not a request, so the requesting flag must not stay set and
        // block the prompt.
        EXPECT_FALSE(chat.renewalRequesting());
    }
}

// The menu over consent, verification, card readiness; each entry's state.
TEST(ChatMenu, TheEntriesFollowConsentVerificationAndTheContactCard) {
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    // values is the complete menu in its order. enabled and labels name just the entries a case is
    // about; others are not compared there.
    struct Case {
        const char* name;
        ChatMenuInputs inputs;
        std::vector<std::string> values;
        std::map<std::string, bool> enabled;
        std::map<std::string, QString> labels;
    };
    // The inputs build on one another by copying, so a group differs from its base in a few flags
    // and a failing case points to them. A change to an early one, such as verified, carries over
    // to those copied from it.
    ChatMenuInputs verified;
    verified.consent = true;
    verified.verified = true;
    ChatMenuInputs unverified;
    unverified.consent = true;
    ChatMenuInputs ready = unverified;
    ready.secureReady = true;
    ChatMenuInputs pending = ready;
    pending.verificationPending = true;
    // Consent is missing here but counted as expired, which sets it apart from the stranger below.
    // The walkie-talkie entry stays enabled for the lapsed contact and is disabled for the
    // stranger.
    ChatMenuInputs lapsed;
    lapsed.verified = true;
    lapsed.consentExpired = true;
    ChatMenuInputs stranger;
    stranger.verified = true;
    ChatMenuInputs cardReady = verified;
    cardReady.contactCard = ChatCardReadiness::ready;
    ChatMenuInputs cardAway = verified;
    cardAway.contactCard = ChatCardReadiness::nearbyRequired;
    ChatMenuInputs cardOld = verified;
    cardOld.contactCard = ChatCardReadiness::updateRequired;
    cardOld.name = QStringLiteral("\u2068Ana\u2069");
    ChatMenuInputs introducing = verified;
    introducing.introductions = true;
    ChatMenuInputs translating = verified;
    translating.translationPreferences = true;
    translating.alwaysTranslate = true;
    ChatMenuInputs everything = translating;
    everything.privateInternet = true;
    everything.liveVideo = true;
    everything.introductions = true;
    everything.contactCard = ChatCardReadiness::ready;
    ChatMenuInputs internetWithoutConsent = stranger;
    internetWithoutConsent.privateInternet = true;
    ChatMenuInputs profile = verified;
    profile.profile = true;
    ChatMenuInputs findable = verified;
    findable.liveVideo = true;
    findable.finding = true;
    ChatMenuInputs monitored = cardReady;
    monitored.babyMonitor = true;
    monitored.liveVideo = true;
    // An entry may be absent or present but disabled, and the cases tell the two apart: private
    // Internet delivery without consent is absent, while a card that needs the contact nearby
    // stays visible and disabled.
    const std::vector<Case> cases = {
        {"verified with consent", verified, {"talkie", "clear_chat", "block"}, {{"talkie", true}}, {}},
        {"unverified, not ready", unverified, {"talkie", "verify", "clear_chat", "block"}, {{"verify", false}},
         {{"verify", QStringLiteral("Verify in person")}}},
        {"unverified, ready", ready, {"talkie", "verify", "clear_chat", "block"}, {{"verify", true}}, {}},
        {"verification pending", pending, {"talkie", "verify", "clear_chat", "block"}, {{"verify", false}},
         {{"verify", QStringLiteral("Verification requested")}}},
        {"consent expired", lapsed, {"talkie", "clear_chat", "block"}, {{"talkie", true}}, {}},
        {"no consent", stranger, {"talkie", "clear_chat", "block"}, {{"talkie", false}}, {}},
        {"card ready", cardReady, {"contact-card", "talkie", "clear_chat", "block"}, {{"contact-card", true}}, {}},
        {"card needs the contact nearby", cardAway, {"contact-card", "talkie", "clear_chat", "block"},
         {{"contact-card", false}}, {}},
        {"card needs an update", cardOld, {"contact-card", "talkie", "clear_chat", "block"}, {{"contact-card", false}},
         {}},
        {"introductions", introducing, {"introduce", "talkie", "clear_chat", "block"}, {{"introduce", true}}, {}},
        {"always translate", translating, {"translation", "talkie", "clear_chat", "block"}, {{"translation", true}},
         {{"translation", QStringLiteral("Always translate")}}},
        {"every entry, in order", everything,
         {"translation", "private-internet", "introduce", "contact-card", "liveVideo", "talkie", "clear_chat", "block"},
         {{"private-internet", true}, {"liveVideo", true}},
         {{"private-internet", QStringLiteral("Private messages over the Internet")},
          {"liveVideo", QStringLiteral("Live video")}}},
        {"Internet delivery without consent", internetWithoutConsent, {"talkie", "clear_chat", "block"}, {}, {}},
        {"the social profile first", profile, {"profile", "talkie", "clear_chat", "block"}, {{"profile", true}},
         {{"profile", QStringLiteral("View profile")}}},
        {"the finding search after live video", findable, {"liveVideo", "finding", "talkie", "clear_chat", "block"},
         {{"finding", true}}, {{"finding", QStringLiteral("Find someone you trust")}}},
        {"the baby monitor after the contact card", monitored,
         {"contact-card", "babyphone", "liveVideo", "talkie", "clear_chat", "block"}, {{"babyphone", true}},
         {{"babyphone", QStringLiteral("Baby monitor")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = chatMenuEntries(c.inputs, texts);
        std::vector<std::string> values;
        for (const auto& entry : entries) {
            values.push_back(entry.value);
            // Looks up the entry and compares only if the case names it. An entry that is named
            // but missing from the menu would slip through here and is caught by the comparison of
            // the whole list below.
            if (const auto on = c.enabled.find(entry.value); on != c.enabled.end()) EXPECT_EQ(entry.enabled, on->second) << entry.value;
            if (const auto label = c.labels.find(entry.value); label != c.labels.end()) EXPECT_EQ(entry.label, label->second);
            EXPECT_EQ(entry.checkable, entry.value == "translation") << entry.value;
            if (entry.checkable) EXPECT_EQ(entry.checked, c.inputs.alwaysTranslate);
            if (entry.value == "contact-card") {
                EXPECT_EQ(entry.key, "contact-card-entry");
                // A disabled card entry explains itself: the contact is unavailable, or an update
                // is needed, with the contact's name in the text. In any other state the detail
                // must be empty.
                const QString detail = c.inputs.contactCard == ChatCardReadiness::nearbyRequired
                                           ? texts.contactUnavailable()
                                       : c.inputs.contactCard == ChatCardReadiness::updateRequired
                                           ? texts.contactCardUpdateRequired(c.inputs.name)
                                           : QString();
                EXPECT_EQ(entry.detail, detail);
            }
        }
        EXPECT_EQ(values, c.values);
    }
}

// "Always translate": the sheet's answer wins over the stored source still
// loading; switching off clears it; a dismissed sheet changes nothing.
TEST_F(ChatControllerTest, TheTranslationSheetsChoiceWinsOverTheStoredSourceStillLoading) {
    struct Case {
        const char* name;
        // The outer optional is empty when the sheet was dismissed. The inner one is empty when
        // the user switched translation off, which is an answer and has to be stored as such.
        std::optional<std::optional<std::string>> answer;
        std::optional<std::string> expected;
    };
    // The empty inner optional in the second case is wrapped into an engaged outer one, whereas
    // std::nullopt in the third leaves the outer one empty. Writing std::nullopt in both would
    // turn "switched off" into "dismissed".
    const Case cases[] = {
        {"a source chosen", std::optional<std::string>("fr"), "fr"},
        {"switched off", std::optional<std::string>(), std::nullopt},
        // The change started, so the older load is dropped even so.
        {"dismissed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        const SharedResult<void> loaded;
        std::vector<std::optional<std::string>> shownWith;
        // The stored source "de" arrives once `loaded` completes; the sheet
        // records the source it was shown with and answers the case's.
        class Translating final : public test::WorldConversation {
        public:
            Translating(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, SharedResult<void> loaded,
                        std::vector<std::optional<std::string>>& shownWith,
                        std::optional<std::optional<std::string>> answer)
                : WorldConversation(world, std::move(log)),
                  m_loaded(std::move(loaded)),
                  m_shownWith(shownWith),
                  m_answer(std::move(answer)) {}
            QCoro::Task<std::optional<std::string>> readTranslationSource(std::string) override {
                // The gate is copied into the coroutine's frame, so the wait does not depend on
                // the member of this port.
                const SharedResult<void> waiting = m_loaded;
                co_await waiting;
                co_return std::optional<std::string>("de");
            }
            bool translationPreferences() const override { return true; }
            QCoro::Task<std::optional<std::optional<std::string>>> changeTranslationSource(
                std::string, std::optional<std::string> current) override {
                // Recorded at the call, so the test can see that the sheet opened before the
                // stored source had arrived.
                m_shownWith.push_back(current);
                co_return m_answer;
            }

        private:
            SharedResult<void> m_loaded;
            std::vector<std::optional<std::string>>& m_shownWith;
            std::optional<std::optional<std::string>> m_answer;
        };
        ChatPorts p = ports();
        p.conversation = std::make_shared<Translating>(world, log, loaded, shownWith, c.answer);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p),
                                                         english()));
        ChatController& chat = *chats.back();
        chat.start();
        // The load of the stored source is still held, so the loop is turned without settling and
        // the menu is used in that state.
        turnLoop();
        chat.menuChosen(QStringLiteral("translation"));
        turnLoop();
        // One element, and it is empty: the sheet was shown once, and with no source, as "de" was
        // not there yet.
        EXPECT_EQ(shownWith, std::vector<std::optional<std::string>>{std::nullopt});
        // Now the old load delivers "de" after the sheet has answered. Were it accepted, the
        // source would be "de" in all three cases.
        loaded.complete();
        settle();
        EXPECT_EQ(chat.translationSource(), c.expected);
        const auto entries = chat.menuEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().value, "translation");
        // The mark in the menu follows the source: set for "fr", clear for the two cases that end
        // without one.
        EXPECT_EQ(entries.front().checked, c.expected.has_value());
        EXPECT_FALSE(chat.menuBusy());
    }
}

// For a lapsed conversation both entries lead to the prompt at the bottom, where consent can be
// renewed, instead of opening something that would be refused.
TEST_F(ChatControllerTest, LiveVideoAndTheWalkieTalkieScrollToTheRenewalWhileTheConversationLapsed) {
    struct Case {
        const char* name;
        bool lapsed;
        bool allowed;
        bool renewable;
        bool offered;
    };
    // A lapsed conversation offers live video if it can be renewed. For one that has not lapsed,
    // being renewable does not help, as the last row shows: only being allowed counts there.
    const Case cases[] = {
        {"allowed", false, true, false, true},
        {"lapsed and renewable", true, false, true, true},
        {"lapsed, not renewable", true, false, false, false},
        {"not allowed", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chats.clear();
        log->clear();
        world.consentExpired = c.lapsed;
        // The two flags are kept opposite, so that a lapse is also a lack of consent.
        world.consent = !c.lapsed;
        // Live media allowed, and a lapsed one renewable, as the case says.
        class LiveVideo final : public test::WorldContact {
        public:
            LiveVideo(test::ChatWorld& world, bool allowed, bool renewable)
                : WorldContact(world), m_allowed(allowed), m_renewable(renewable) {}
            bool liveVideoAllowed(const std::string&) const override { return m_allowed; }
            bool canRenewLiveVideo(const std::string&) const override { return m_renewable; }

        private:
            bool m_allowed;
            bool m_renewable;
        };
        ChatPorts p = ports();
        p.contact = std::make_shared<LiveVideo>(world, c.allowed, c.renewable);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p),
                                                         english()));
        ChatController& chat = *chats.back();
        chat.start();
        settle();
        std::vector<std::string> values;
        for (const auto& entry : chat.menuEntries()) values.push_back(entry.value);
        EXPECT_EQ(std::count(values.begin(), values.end(), "liveVideo"), c.offered ? 1 : 0);
        for (const char* value : {"liveVideo", "talkie"}) {
            // An entry that is not offered cannot be chosen by the user, so live video is skipped
            // there. The walkie-talkie is tried in all four cases.
            if (std::string(value) == "liveVideo" && !c.offered) continue;
            log->clear();
            world.liveVideoOpened.clear();
            QSignalSpy scrolled(&chat, &ChatController::scrollToBottom);
            chat.menuChosen(QString::fromLatin1(value));
            settle();
            // The lapse alone decides on the scroll. It also happens for the walkie-talkie in the
            // lapsed case that is not renewable.
            EXPECT_EQ(scrolled.count(), c.lapsed ? 1 : 0) << value;
            // The live video screen opens; the walkie-talkie has no port here.
            const bool opens = !c.lapsed && std::string(value) == "liveVideo";
            EXPECT_EQ(world.liveVideoOpened.size(), opens ? 1U : 0U) << value;
            // The log has the notice only for the walkie-talkie in a conversation that has not
            // lapsed: a lapsed one scrolls instead, and an opened live video screen is recorded in
            // the world and not in the log.
            EXPECT_EQ(*log, c.lapsed || opens
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{"snack This conversation is unavailable right now."})
                << value;
        }
    }
    // Covered, the lapsed screen does not scroll.
    world.routeCurrent = false;
    ChatController& chat = *chats.back();
    QSignalSpy scrolled(&chat, &ChatController::scrollToBottom);
    chat.menuChosen(QStringLiteral("talkie"));
    settle();
    EXPECT_EQ(scrolled.count(), 0);
}

TEST_F(ChatControllerTest, TheBabyMonitorEntryOpensItsScreenWhileItsEntryHolds) {
    // Overrides just what this test needs of the menu port; the other members keep their defaults.
    // available is read at each question, so it can be switched off while the screen is open.
    struct Menu final : ChatMenuPort {
        bool babyMonitorAvailable(const std::string&) const override { return available; }
        void openBabyMonitor(std::string deviceId, std::string name) override {
            opened.push_back(deviceId + " " + name);
        }
        bool available = true;
        std::vector<std::string> opened;
    };
    const auto menu = std::make_shared<Menu>();
    // References into the port object, which the local shared pointer keeps alive, so the test can
    // go on steering and reading it after the controller has received it.
    bool& available = menu->available;
    const std::vector<std::string>& opened = menu->opened;
    ChatPorts p = ports();
    p.menu = menu;
    chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p),
                                                     english()));
    ChatController& chat = *chats.back();
    chat.start();
    settle();
    std::vector<std::string> values;
    for (const auto& entry : chat.menuEntries()) values.push_back(entry.value);
    EXPECT_EQ(std::count(values.begin(), values.end(), "babyphone"), 1);
    log->clear();
    chat.menuChosen(QStringLiteral("babyphone"));
    settle();
    EXPECT_EQ(opened, (std::vector<std::string>{std::string(kPeer) + " Peer"}));
    // Gone since the menu opened: nothing opens (the screen's own entry
    // shows the unavailable notice when it is gone by the time it opens).
    available = false;
    // The choice asks for the availability once more. The count stays at one, so an entry left
    // over in an open menu cannot start the monitor.
    chat.menuChosen(QStringLiteral("babyphone"));
    settle();
    EXPECT_EQ(opened.size(), 1U);
    values.clear();
    for (const auto& entry : chat.menuEntries()) values.push_back(entry.value);
    EXPECT_EQ(std::count(values.begin(), values.end(), "babyphone"), 0);
}

// The entry is chosen without looking at the menu first. With the transport switched off the
// choice opens nothing, so the condition is checked at the press and not just when the entries are
// built.
TEST_F(ChatControllerTest, TheInternetEntryShowsWithTheSwitchAndConsentAndOpensThePeersOptions) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "switched off");
        chats.clear();
        // The list belongs to the shared world and would otherwise still hold what an earlier
        // round opened.
        world.privateInternetOpened.clear();
        // The transport's switch as the case sets it.
        class Internet final : public test::WorldContact {
        public:
            Internet(test::ChatWorld& world, bool enabled) : WorldContact(world), m_enabled(enabled) {}
            bool privateInternetEnabled() const override { return m_enabled; }

        private:
            bool m_enabled;
        };
        ChatPorts p = ports();
        p.contact = std::make_shared<Internet>(world, enabled);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p),
                                                         english()));
        ChatController& chat = *chats.back();
        chat.start();
        settle();
        chat.menuChosen(QStringLiteral("private-internet"));
        settle();
        EXPECT_EQ(world.privateInternetOpened, enabled ? std::vector<std::string>{kPeer} : std::vector<std::string>{});
    }
}

// The screen may close once the block has been saved and not before. Closing on a failure would
// let the user believe that the contact is blocked.
TEST_F(ChatControllerTest, ABlockThatWasNotSavedKeepsTheConversationOpenAndSaysSo) {
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "refused");
        chats.clear();
        log->clear();
        // Every question is confirmed.
        class Confirming final : public test::WorldDialogs {
        public:
            using WorldDialogs::WorldDialogs;
            // Skips the question, so that the choice in the menu leads straight on to the block.
            QCoro::Task<bool> confirm(QString, QString, QString) override { co_return true; }
        };
        // The block is saved, or refused, as the case says.
        class Blocking final : public test::WorldActions {
        public:
            Blocking(test::ChatWorld& world, std::shared_ptr<test::ChatLog> log, bool saved)
                : WorldActions(world), m_log(std::move(log)), m_saved(saved) {}
            QCoro::Task<void> blockDevice(std::string deviceId) override {
                // Logged before the refusal, so both rounds show that the block was attempted, and
                // the refused one is not mistaken for one that did not start.
                m_log->push_back("block " + deviceId);
                if (!m_saved) throw StateError("Block could not be saved");
                co_return;
            }

        private:
            std::shared_ptr<test::ChatLog> m_log;
            bool m_saved;
        };
        ChatPorts p = ports();
        p.dialogs = std::make_shared<Confirming>(world, log);
        p.actions = std::make_shared<Blocking>(world, log, saved);
        chats.push_back(std::make_unique<ChatController>(messages, test::chatDevice(kPeer, {}, "Peer"), std::move(p), english()));
        ChatController& chat = *chats.back();
        chat.start();
        settle();
        QSignalSpy closed(&chat, &ChatController::closeRequested);
        chat.menuChosen(QStringLiteral("block"));
        settle();
        EXPECT_EQ(closed.count(), saved ? 1 : 0);
        std::vector<std::string> expected{std::string("block ") + kPeer};
        // The user gets the general message. The text of the thrown error is not passed on to the
        // screen.
        if (!saved) expected.push_back("message Error: Something went wrong. Please try again.");
        EXPECT_EQ(*log, expected);
        // Also holds after the refusal: the busy flag has to be released when the block throws, or
        // the menu would stay blocked on a screen that remains open.
        EXPECT_FALSE(chat.menuBusy());
    }
}

}  // namespace
}  // namespace ulvox
