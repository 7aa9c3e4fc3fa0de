// The pairing card: its titles and explanations, its answer area as one
// table of request kind, busy, introducer and anonymity, the conversation
// actions stacking exactly past their measured width, and on the page the
// mismatch dialog's answers, a dismissal, the anonymous block confirmation
// and outcomes dropped once the owner's check says no.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QAccessible>
#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/pairing_card_controller.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"

namespace ulvox {
namespace {

// A request whose actions record their names; `fail` makes them throw.
struct RecordedRequest {
    // Each action adds its name before it can fail, so a throwing action is still listed, and the
    // order is the order in which the actions ran.
    std::vector<std::string> calls;
    // Read through the captured pointer when an action runs, not when the request is built, so a
    // test may set it at any point before the answer is tapped.
    bool fail = false;
    // Its actions point back at this struct, so the struct has to stay alive at the same address
    // for as long as an action can run. A copy would share the request, and the names would still
    // land in the first one.
    std::shared_ptr<PeerConnectionRequest> request;

    explicit RecordedRequest(PeerConnectionRequest::Fields fields) {
        auto action = [this](const char* name) {
            // This inner lambda is a coroutine. Its captures live in the closure and not in the
            // coroutine frame, so the closure held by the request must outlast a running action.
            return [this, name]() -> QCoro::Task<void> {
                calls.emplace_back(name);
                // Thrown inside the coroutine, the error travels in the returned task and surfaces
                // where the task is awaited, which is the path a real failed answer takes.
                if (fail) throw std::runtime_error("out of reach");
                co_return;
            };
        };
        // The actions are given by position, so the order accept, reject, block, reset, verify has
        // to match the fields of Actions. Two swapped entries would still compile and record a
        // wrong name.
        request = std::make_shared<PeerConnectionRequest>(
            std::move(fields), PeerConnectionRequest::Actions{action("accept"), action("reject"), action("block"),
                                                              action("reset"), action("verify")});
    }
};

// The flags keep their defaults, which the tests below rely on as a plain incoming conversation
// request. The code is text because it starts with a zero that a number would lose.
PeerConnectionRequest::Fields fieldsOf(const std::string& name) {
    PeerConnectionRequest::Fields fields;
    fields.name = name;
    fields.code = "042137";
    fields.deviceId = "peer-1";
    return fields;
}

TEST(PairingCardRules, TitlesAndExplanationsByTheFirstMatchingRow) {
    struct Case {
        bool verification, neutral, outgoing, inPerson, legacy;
        const char* title;
        const char* explanation;
    };
    // The rows overlap on purpose. The first also sets neutral and outgoing, so it passes only if
    // verification is looked at first, and the second also sets outgoing, so neutral has to win
    // over that. The name is expected between U+2068 and U+2069, the Unicode isolates that keep a
    // right-to-left name from reordering the sentence around it.
    for (const Case& c : {
             Case{true, true, true, false, false, "Verify \u2068Ana\u2069 in person",
                  nullptr},
             Case{false, true, true, false, false, "Connect with \u2068Ana\u2069", nullptr},
             Case{false, false, true, false, false, "Chat request sent to \u2068Ana\u2069", nullptr},
             Case{false, false, false, false, false, "\u2068Ana\u2069 would like to chat with you", nullptr},
         }) {
        PeerConnectionRequest::Fields fields = fieldsOf("Ana");
        fields.verificationOnly = c.verification;
        fields.neutral = c.neutral;
        fields.outgoing = c.outgoing;
        EXPECT_EQ(connectionRequestTitle(fields, test::englishTexts()).toStdString(), c.title);
    }
    // One fields object is changed step by step from here on, so each expectation depends on the
    // flags left by the lines before it and the steps cannot be reordered freely.
    PeerConnectionRequest::Fields fields = fieldsOf("Ana");
    fields.inPerson = true;
    // With both flags set the in-person hint must win. Clearing only inPerson afterwards shows
    // that the outgoing hint was there underneath.
    fields.outgoing = true;
    EXPECT_EQ(pairingExplanation(fields, test::englishTexts()), test::englishTexts().inPersonCompareHint());
    fields.inPerson = false;
    EXPECT_EQ(pairingExplanation(fields, test::englishTexts()), test::englishTexts().conversationOutgoingHint());
    fields.outgoing = false;
    EXPECT_EQ(pairingExplanation(fields, test::englishTexts()), test::englishTexts().conversationConsentHint());
    fields.verificationOnly = true;
    EXPECT_EQ(pairingExplanation(fields, test::englishTexts()), test::englishTexts().pairingInstructions());
    // A legacy peer does not replace the instructions: its own hint goes in front, separated by an
    // empty line, and verificationOnly is still set from the step before.
    fields.legacyPeer = true;
    EXPECT_EQ(pairingExplanation(fields, test::englishTexts()),
              test::englishTexts().legacyPairingHint() + QStringLiteral("\n\n") + test::englishTexts().pairingInstructions());
}

TEST(PairingCardRules, TheAnswerAreaForEveryKindBusyIntroducerAndAnonymity) {
    struct Case {
        PairingRequestKind kind;
        bool busy;
        bool introduced;
        // Goes only into the conversation labels, not into pairingAnswerArea, so it can change a
        // button's wording but not which area is shown.
        bool anonymous;
        bool conversationActions;
        bool waiting;
        bool chat;
        std::vector<std::string> row;
        std::vector<std::string> actions;  // conversation actions: block?, reject, accept
    };
    using K = PairingRequestKind;
    // Reading the conversation rows: idle shows the conversation actions and an empty row, while
    // busy turns them off and fills the row with Cancel and Block. An introducer takes Block away
    // in both states, so busy and introduced leaves Cancel alone. A busy verification likewise
    // loses both code answers, so a second answer cannot be given while the first is under way.
    const std::vector<Case> cases = {
        {K::conversation, false, false, false, true, false, false, {}, {"Block", "Ignore", "Chat"}},
        {K::conversation, false, false, true, true, false, false, {}, {"Block", "Ignore", "Accept"}},
        {K::conversation, false, true, false, true, false, false, {}, {"Reject", "Accept"}},
        {K::conversation, true, false, false, false, true, false, {"Cancel", "Block"}, {}},
        {K::conversation, true, true, false, false, true, false, {"Cancel"}, {}},
        {K::inPerson, false, false, false, false, false, true, {"Ignore", "Block"}, {}},
        {K::inPerson, true, false, false, false, true, false, {"Cancel", "Block"}, {}},
        {K::outgoing, false, false, false, false, false, false, {"Cancel", "Block"}, {}},
        {K::outgoing, true, false, false, false, true, false, {"Cancel", "Block"}, {}},
        {K::verification, false, false, false, false, false, false, {"Cancel", "Codes differ", "Codes match"}, {}},
        {K::verification, true, false, false, false, true, false, {"Cancel"}, {}},
    };
    // The index is printed with each failed expectation and counts from zero, so a failure marked
    // 3 is the busy conversation without an introducer. A new row in the middle shifts the numbers
    // after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const PairingAnswerArea area = pairingAnswerArea(c.kind, c.busy, c.introduced, test::englishTexts());
        EXPECT_EQ(area.conversationActions, c.conversationActions) << i;
        EXPECT_EQ(area.waiting, c.waiting) << i;
        EXPECT_EQ(area.chat, c.chat) << i;
        std::vector<std::string> row;
        for (const auto& button : area.row) row.push_back(button.label.toStdString());
        EXPECT_EQ(row, c.row) << i;
        if (c.conversationActions) {
            // The first argument asks for a Block button, which is why the introducer flag is
            // negated. Row 2 is introduced, passes false, and must come out as just Reject and
            // Accept.
            const auto labels = conversationActionLabels(!c.introduced, c.anonymous, test::englishTexts());
            std::vector<std::string> shown;
            // The block flag decides whether the label counts at all, and the order of these
            // pushes is the order the expected lists are written in.
            if (labels.block) shown.push_back(labels.blockLabel.toStdString());
            shown.push_back(labels.rejectLabel.toStdString());
            shown.push_back(labels.acceptLabel.toStdString());
            EXPECT_EQ(shown, c.actions) << i;
        }
    }
    // The labels alone would not notice two buttons wired the wrong way round, so the action names
    // are checked by position: reject, mismatch, confirm.
    const auto verification = pairingAnswerArea(K::verification, false, false, test::englishTexts());
    EXPECT_EQ(verification.row[1].action, QStringLiteral("mismatch"));
    EXPECT_EQ(verification.row[2].action, QStringLiteral("confirm"));
    EXPECT_EQ(verification.row[0].action, QStringLiteral("reject")) << "Cancel still rejects";
}

TEST(PairingCardRules, ConversationActionsStackExactlyPastTheirMeasuredWidthAtScaleOneAndTwo) {
    for (const double scale : {1.0, 2.0}) {
        for (const bool withBlock : {true, false}) {
            const auto labels = conversationActionLabels(withBlock, false, test::englishTexts());
            // The measuring function is passed in, so the width rule itself knows nothing of fonts
            // or text scale, and the test can feed it the same measurements it adds up by hand
            // below.
            const double needed = conversationActionsWidth(
                labels, [scale](const QString& label) { return measureLabelLarge(label, scale); });
            const double labelsOnly = measureLabelLarge(labels.rejectLabel, scale) +
                                      measureLabelLarge(labels.acceptLabel, scale) +
                                      (withBlock ? measureLabelLarge(labels.blockLabel, scale) : 0);
            // What is added to the text is fixed and does not grow with the scale: 128 with Block,
            // 88 without. Labels measuring 150 together would need 278 or 238.
            EXPECT_DOUBLE_EQ(needed, labelsOnly + (withBlock ? 128 : 88));
            // The limit is inclusive. A width equal to the need still holds one row, and half a
            // unit less already stacks, so a comparison that stacks on equality would fail here.
            EXPECT_FALSE(conversationActionsStacked(needed, needed)) << scale;
            EXPECT_TRUE(conversationActionsStacked(needed, needed - 0.5)) << scale;
        }
        // Without this check a measurement that ignored the scale would let both rounds of the
        // loop pass with the same numbers. The factor 1.5 asks for clear growth without demanding
        // that the width exactly doubles.
        const double wide = measureLabelLarge(QStringLiteral("Chat"), 2.0);
        EXPECT_GT(wide, measureLabelLarge(QStringLiteral("Chat"), 1.0) * 1.5) << "the text scale counts";
    }
    // No width at all and an infinite width are two ways to say unbounded, and both must keep the
    // row even for a need of 1e9.
    EXPECT_FALSE(conversationActionsStacked(1e9, std::nullopt)) << "an unbounded width never stacks";
    EXPECT_FALSE(conversationActionsStacked(1e9, std::numeric_limits<double>::infinity()));
}

TEST(PairingRequestConfirmation, OnlyAVerificationWithAVerifyActionConfirms) {
    // This request does carry a verify action, yet it is not marked verificationOnly. Confirming
    // must fail before the action runs: nothing recorded, the failure set, and busy not left on,
    // so the request can still be answered.
    RecordedRequest plain(fieldsOf("Ana"));
    test::runTask(plain.request->confirmVerification());
    EXPECT_TRUE(plain.calls.empty());
    EXPECT_TRUE(plain.request->failed()) << "Verification is unavailable before consent";
    EXPECT_FALSE(plain.request->busy());

    PeerConnectionRequest::Fields fields = fieldsOf("Ana");
    fields.verificationOnly = true;
    RecordedRequest verification(fields);
    test::runTask(verification.request->confirmVerification());
    EXPECT_EQ(verification.calls, (std::vector<std::string>{"verify"}));
    // The verify action has already returned here, so busy is held on by the request itself and
    // not by a running task.
    EXPECT_TRUE(verification.request->busy()) << "a success keeps busy until the request leaves";
}

class PairingCardPageTest : public test::ScreenFixture {
protected:
    // The card receives a bare QObject pointer, which does not keep the request alive; that is the
    // caller's struct's job. Settling before the return lets the tests look up items at once.
    QQuickItem* show(RecordedRequest& recorded, QSize size = {420, 700}, QObject* scope = nullptr) {
        QVariantMap properties{{QStringLiteral("request"), QVariant::fromValue<QObject*>(recorded.request.get())}};
        // Without a scope the property is not passed at all, which differs from passing null: the
        // card then runs with whatever it declares itself.
        if (scope) properties.insert(QStringLiteral("scope"), QVariant::fromValue<QObject*>(scope));
        QQuickItem* card = load(moduleUrl("People", "PairingCard.qml"), size, properties);
        settleScreen();
        return card;
    }
};

TEST_F(PairingCardPageTest, AnIncomingRequestOffersBlockIgnoreAndChatAndWaitsOnceAccepted) {
    RecordedRequest recorded(fieldsOf("Ana"));
    show(recorded);
    EXPECT_EQ(textOf(QStringLiteral("pairingTitle")), QStringLiteral("\u2068Ana\u2069 would like to chat with you"));
    EXPECT_TRUE(shows(QStringLiteral("conversationActions")));
    EXPECT_TRUE(shows(QStringLiteral("pairingWhy")));
    EXPECT_FALSE(shows(QStringLiteral("pairingExplanation")));
    tap(QStringLiteral("conversation-accept"));
    settleScreen();
    // The action finished at once, yet the card must go on waiting, because a successful answer
    // keeps the request busy until its owner removes it.
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"accept"}));
    EXPECT_TRUE(shows(QStringLiteral("pairingWaiting")));
    EXPECT_FALSE(shows(QStringLiteral("conversationActions")));
    // The waiting card draws its Block from the button row, hence the pairing- prefix in place of
    // conversation-. This is the busy conversation row of the table above.
    EXPECT_TRUE(shows(QStringLiteral("pairing-block")));
}

TEST_F(PairingCardPageTest, AFailedAnswerBringsTheButtonsBackWithTheFailureLine) {
    RecordedRequest recorded(fieldsOf("Ana"));
    recorded.fail = true;
    show(recorded);
    tap(QStringLiteral("conversation-reject"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("pairingFailure")));
    EXPECT_EQ(textOf(QStringLiteral("pairingFailure")), test::englishTexts().contactUnavailable());
    // Unlike a success, a failure has to end busy, or the user would be left with no way to try
    // again.
    EXPECT_TRUE(shows(QStringLiteral("conversationActions")));
}

// The card wrote "042137" where the verification page writes "042 137":
// one form of the code, its label still the six digits.
TEST_F(PairingCardPageTest, TheCodeIsWrittenAsTheVerificationPageWritesIt) {
    PeerConnectionRequest::Fields fields = fieldsOf("Ana");
    fields.verificationOnly = true;
    RecordedRequest recorded(fields);
    show(recorded);
    ASSERT_TRUE(shows(QStringLiteral("pairingCode")));
    // Six digits are split after the third for the eye only. The accessible name checked below
    // stays unbroken.
    EXPECT_EQ(textOf(QStringLiteral("pairingCode")), QStringLiteral("042 137"));
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(item(QStringLiteral("pairingCode")));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(QAccessible::Name), QStringLiteral("042137"));
}

TEST_F(PairingCardPageTest, EachMismatchAnswerAndADismissal) {
    struct Case {
        const char* tapped;  // null: the dialog is dismissed
        const char* ran;
    };
    // Cancel and a dismissal must both end as a reject, while Block and Reset run their own
    // action. Comparing the whole list also shows that nothing else ran beside it.
    for (const Case& c : {Case{"alertAction-block", "block"}, Case{"alertAction-reset", "reset"},
                          Case{"alertAction-cancel", "reject"}, Case{nullptr, "reject"}}) {
        PeerConnectionRequest::Fields fields = fieldsOf("Ana");
        fields.verificationOnly = true;
        // Every round needs a new request: the answered one stays busy after its success, and its
        // list already holds a name.
        RecordedRequest recorded(fields);
        show(recorded);
        EXPECT_TRUE(shows(QStringLiteral("pairingCode")));
        tap(QStringLiteral("pairing-mismatch"));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        if (c.tapped) {
            tap(QString::fromLatin1(c.tapped));
        } else {
            // The dialog is the topmost route at this point, so popping once removes it without an
            // answer.
            navigator().pop();
        }
        settleScreen();
        EXPECT_EQ(recorded.calls, (std::vector<std::string>{c.ran})) << (c.tapped ? c.tapped : "dismissed");
    }
}

TEST_F(PairingCardPageTest, OutcomesAreDroppedOnceTheOwnerNoLongerHoldsTheRequest) {
    bool current = true;
    std::vector<std::uint64_t> remembered;
    // The first callback is asked whether the owner still holds the request, the second is handed
    // the id of a route the card opens. Both capture locals by reference, so the test can change
    // the answer later.
    PairingScope scope([&current] { return current; }, [&remembered](std::uint64_t id) { remembered.push_back(id); });
    PeerConnectionRequest::Fields fields = fieldsOf("Ana");
    fields.verificationOnly = true;
    RecordedRequest recorded(fields);
    show(recorded, {420, 700}, &scope);
    tap(QStringLiteral("pairing-mismatch"));
    settleScreen();
    EXPECT_EQ(remembered.size(), 1u) << "the dialog's route went to the owner";
    // Flipped only after the dialog is open, so the check has to be made when the answer arrives.
    // One made only on opening would let the block through.
    current = false;
    tap(QStringLiteral("alertAction-block"));
    settleScreen();
    EXPECT_TRUE(recorded.calls.empty());
}

// The application quitting with the mismatch dialog open: the navigator
// unmounts and no event-loop turn follows. The dialog's wait once stayed
// for a later turn, which then read the empty result as a dismissal and
// rejected the request; now it ends at once and answers nothing.
TEST_F(PairingCardPageTest, TheNavigatorGoingFromUnderTheCardsDialogEndsItsWaitAndAnswersNothing) {
    PeerConnectionRequest::Fields fields = fieldsOf("Ana");
    fields.verificationOnly = true;
    RecordedRequest recorded(fields);
    show(recorded);
    tap(QStringLiteral("pairing-mismatch"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the dialog's wait is one the navigator ends";
    navigator().setMounted(false);
    // Checked before the event loop gets another turn, which proves that the wait ended inside
    // setMounted.
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
    // Gives a late continuation its chance to run, so the empty list below would catch a reject
    // that arrives afterwards.
    settleScreen();
    EXPECT_TRUE(recorded.calls.empty());
}

TEST_F(PairingCardPageTest, AnAnonymousRequestAsksBeforeBlockingAndReadsAccept) {
    PeerConnectionRequest::Fields fields = fieldsOf("Anonymous");
    fields.anonymous = true;
    RecordedRequest recorded(fields);
    show(recorded);
    EXPECT_EQ(textOf(QStringLiteral("conversation-accept")), QStringLiteral("Accept"));
    tap(QStringLiteral("conversation-block"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("alertText")), test::englishTexts().anonymousBlockHint());
    tap(QStringLiteral("alertAction-cancel"));
    settleScreen();
    // Cancel here only withdraws the question and the request stays open. In the mismatch dialog
    // the same button rejects, so the two dialogs must not share one reading of cancel.
    EXPECT_TRUE(recorded.calls.empty());
    tap(QStringLiteral("conversation-block"));
    settleScreen();
    tap(QStringLiteral("alertAction-block"));
    settleScreen();
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"block"}));
}

TEST_F(PairingCardPageTest, AnIntroductionShowsWhoIntroducedAndNoBlock) {
    RecordedRequest recorded(fieldsOf("Bo"));
    // Built by hand because show() has no place for an introducer or a note.
    QVariantMap properties{{QStringLiteral("request"), QVariant::fromValue<QObject*>(recorded.request.get())},
                           {QStringLiteral("introducer"), QStringLiteral("Cem")},
                           {QStringLiteral("introductionNote"), QStringLiteral("Old friends")}};
    load(moduleUrl("People", "PairingCard.qml"), {420, 700}, properties);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("pairingTitle")), QStringLiteral("Meet \u2068Bo\u2069"));
    EXPECT_EQ(textOf(QStringLiteral("pairingIntroducedBy")), QStringLiteral("Introduced by \u2068Cem\u2069"));
    EXPECT_TRUE(shows(QStringLiteral("pairingNote")));
    EXPECT_FALSE(shows(QStringLiteral("conversation-block")));
    EXPECT_FALSE(shows(QStringLiteral("pairingWhy")));
    EXPECT_EQ(textOf(QStringLiteral("conversation-reject")), QStringLiteral("Reject"));
}

TEST_F(PairingCardPageTest, ANarrowCardStacksItsActionsAndAWideOneKeepsThemInARow) {
    RecordedRequest recorded(fieldsOf("Ana"));
    show(recorded, {220, 700});
    // Looked up again after each show, because every call loads another card and the earlier
    // pointers belong to the previous one.
    QQuickItem* block = item(QStringLiteral("conversation-block"));
    QQuickItem* accept = item(QStringLiteral("conversation-accept"));
    ASSERT_NE(block, nullptr);
    ASSERT_NE(accept, nullptr);
    EXPECT_LT(block->mapToScene({0, 0}).y(), accept->mapToScene({0, 0}).y()) << "stacked";
    EXPECT_DOUBLE_EQ(accept->width(), block->width()) << "full width";
    show(recorded, {700, 700});
    block = item(QStringLiteral("conversation-block"));
    accept = item(QStringLiteral("conversation-accept"));
    EXPECT_DOUBLE_EQ(block->mapToScene({0, 0}).y(), accept->mapToScene({0, 0}).y()) << "one row";
    // Equal heights alone would also hold for a row at the start. An x beyond 500 in a window 700
    // wide shows that the row sits at its end.
    EXPECT_GT(accept->mapToScene({0, 0}).x(), 500) << "at the end";
}

}  // namespace
}  // namespace ulvox
