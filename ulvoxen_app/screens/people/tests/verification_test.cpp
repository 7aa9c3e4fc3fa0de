// Verification: the code's lines at each width and its spoken label, the
// answers side by side exactly within their bounds, the whole-page scroll
// when the height cannot hold the answers and one code line, the badge's
// three states, and the page with its answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"
#include "ulvoxen_app/screens/people/verification_controller.h"
#include "ulvoxen_app/screens/people/verification_layout.h"

namespace ulvox {
namespace {

// Every character, the space too, is 10 wide.
double tenEach(const QString& line) { return 10.0 * static_cast<double>(line.size()); }

// Walks down the ways to break the code: one line, groups of three, pairs, then single digits. The
// widest form whose lines fit is taken.
TEST(VerificationLayout, TheCodeLinesAtEachWidth) {
    struct Case {
        const char* code;
        double width;
        QStringList lines;
    };
    // With the space 042137 is seven characters, 70 wide, so 69 already breaks it. Groups of three
    // need 30 and pairs need 20, so 29 gives pairs and 19 single digits. At 5 not even one digit
    // fits, and single digits remain the last resort. Five digits are shown without a space and
    // fit in 50; seven leave a short last group.
    for (const Case& c : {Case{"042137", 70, {QStringLiteral("042 137")}},
                          Case{"042137", 69, {QStringLiteral("042"), QStringLiteral("137")}},
                          Case{"042137", 30, {QStringLiteral("042"), QStringLiteral("137")}},
                          Case{"042137", 29, {QStringLiteral("04"), QStringLiteral("21"), QStringLiteral("37")}},
                          Case{"042137", 19, QString::fromLatin1("0 4 2 1 3 7").split(QLatin1Char(' '))},
                          Case{"042137", 5, QString::fromLatin1("0 4 2 1 3 7").split(QLatin1Char(' '))},
                          Case{"12345", 50, {QStringLiteral("12345")}},
                          Case{"1234567", 60, {QStringLiteral("123"), QStringLiteral("456"), QStringLiteral("7")}}}) {
        EXPECT_EQ(verificationCodeLines(QString::fromLatin1(c.code), c.width, tenEach), c.lines)
            << c.code << " at " << c.width;
    }
    EXPECT_EQ(verificationDisplayText(QStringLiteral("12345")), QStringLiteral("12345")) << "no space";
}

TEST(VerificationLayout, TheSpokenLabelReadsTheDigitsOneByOne) {
    // The spaces make a screen reader say digits instead of one number, and the leading zero is
    // kept. An empty code gives an empty label, with no stray space.
    EXPECT_EQ(verificationSpokenLabel(QStringLiteral("042137")), QStringLiteral("0 4 2 1 3 7"));
    EXPECT_EQ(verificationSpokenLabel(QString()), QString());
}

TEST(VerificationLayout, SideBySideOnlyBelowTwiceTheStackedHeightAndWhenLower) {
    // A label is 56 high at any width of at least 150, else 80.
    auto height = [](const QString&, double width) { return width >= 150 ? 56.0 : 80.0; };
    const QStringList labels{QStringLiteral("Codes match"), QStringLiteral("Codes differ")};
    // Stacked at 300: 8 + 56 + 56 = 120; side by side at (300 - 8) / 2 = 146: 80.
    EXPECT_EQ(measureVerificationActions(labels, 300, 239, height), (VerificationActionsMeasure{80, true}));
    // Twice the stacked height is 240, and the height available must be below that: 239 puts the
    // answers side by side, exactly 240 does not.
    EXPECT_EQ(measureVerificationActions(labels, 300, 240, height), (VerificationActionsMeasure{120, false}))
        << "a tall screen stacks";
    // Without a height limit there is no lack of room, so the answers stack even though side by
    // side would be lower.
    EXPECT_EQ(measureVerificationActions(labels, 300, std::nullopt, height), (VerificationActionsMeasure{120, false}));
    // At 308 each half is 150: D = 56 < S = 120.
    EXPECT_EQ(measureVerificationActions(labels, 308, 100, height), (VerificationActionsMeasure{56, true}));
    // D equal to S never goes side by side.
    auto tallHalves = [](const QString&, double width) { return width >= 150 ? 56.0 : 120.0; };
    // Each half is 146 wide and so 120 high, the same as the stack of 8 + 56 + 56. Nothing would
    // be gained, so even a height of 100 leaves the answers stacked.
    EXPECT_EQ(measureVerificationActions(labels, 300, 100, tallHalves), (VerificationActionsMeasure{120, false}));
}

TEST(VerificationLayout, TheWholePageScrollsWhenTheHeightCannotHoldAnswersAndOneLine) {
    // The answers at 120 and a code line at 48 leave 32 of the 200 for the rest, which is just
    // enough; half a unit less makes the page scroll.
    EXPECT_FALSE(verificationPageScrolls(200, 120, 48));
    EXPECT_TRUE(verificationPageScrolls(199.5, 120, 48));
    // An unbounded height never scrolls, however high the answers are.
    EXPECT_FALSE(verificationPageScrolls(std::nullopt, 1000, 48));
    // A short label on one line still gets the minimum height of 56.
    EXPECT_GE(verificationButtonHeight(labelLargeFont(1.0), QStringLiteral("Codes match"), 400), 56);
}

TEST(VerificationBadgeRules, TheTextAndShieldOfEachState) {
    // The flags are known identity, verified and requested, in that order. Without a known
    // identity the other two are ignored. Otherwise a pending request decides the text before the
    // verified state does, while the shield follows the verified flag alone.
    EXPECT_FALSE(verificationBadge(false, true, true, test::englishTexts()).shown) << "no known identity: nothing";
    EXPECT_EQ(verificationBadge(true, true, true, test::englishTexts()),
              (VerificationBadge{true, QStringLiteral("Verification requested"), true}))
        << "pending request with a verified identity keeps the verified shield";
    EXPECT_EQ(verificationBadge(true, false, true, test::englishTexts()),
              (VerificationBadge{true, QStringLiteral("Verification requested"), false}));
    EXPECT_EQ(verificationBadge(true, true, false, test::englishTexts()),
              (VerificationBadge{true, QStringLiteral("Verified device"), true}));
    EXPECT_EQ(verificationBadge(true, false, false, test::englishTexts()),
              (VerificationBadge{true, QStringLiteral("Not verified"), false}));
}

class VerificationStatusPageTest : public test::ScreenFixture {};

TEST_F(VerificationStatusPageTest, TheBadgeFollowsTheContactsFacts) {
    load(moduleUrl("People", "VerificationStatus.qml"), {300, 100}, {{QStringLiteral("deviceId"), QStringLiteral("bob")}});
    auto* status = qobject_cast<VerificationStatusController*>(
        find(QStringLiteral("verificationStatus"))->findChild<VerificationStatusController*>());
    ASSERT_NE(status, nullptr);
    VerificationStatusController::Facts facts;
    // The callback captures facts by reference, so the test changes the local variable and calls
    // refresh; without that call the page would keep showing the earlier facts.
    status->attach([&facts](const std::string&) { return facts; }, test::englishTexts());
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("verificationStatus"))) << "no known identity";
    facts.knownIdentity = true;
    status->refresh();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("verificationStatusText")), QStringLiteral("Not verified"));
    // Both flags are set together to show that the request wins the text while the shield stays
    // verified.
    facts.verified = true;
    facts.requested = true;
    status->refresh();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("verificationStatusText")), QStringLiteral("Verification requested"));
    EXPECT_TRUE(status->verifiedShield());
}

// Runs explainVerification against ports that read the fixture's flags when they are called, so a
// test can change a flag between two runs. explain returns while the dialog may still be open,
// leaving the test to tap an answer.
class ExplainVerificationTest : public test::ScreenFixture {
protected:
    void explain() {
        VerificationRequestPorts ports;
        ports.secureReady = [this](const std::string&) { return secure; };
        ports.requested = [this](const std::string&) { return pending; };
        ports.requestVerification = [this](std::string id) -> QCoro::Task<void> {
            // Recorded before the failure is thrown, so an attempt that fails counts as a request
            // too.
            requested.push_back(id);
            if (fails) throw StateError("Contact unavailable");
            co_return;
        };
        // The lambda captures nothing and takes all it needs as parameters, because the closure is
        // a temporary that is gone once the statement ends, while parameters live in the
        // coroutine's frame. The ports are passed by value for the same reason: the local ends
        // with explain.
        [](AppUi* on, VerificationRequestPorts shown, bool* finished) -> QCoro::Task<void> {
            co_await explainVerification(*on, test::englishTexts(), shown, "bob", [] { return true; });
            *finished = true;
        }(&ui(), ports, &done);
        settleScreen();
    }
    bool secure = true;
    bool pending = false;
    bool fails = false;
    bool done = false;
    std::vector<std::string> requested;
};

TEST_F(ExplainVerificationTest, AContactNotReachableSecurelyGetsNothingAndAFailureSaysOutOfReach) {
    loadRoot({420, 800});
    // With no secure connection the flow ends by itself: no dialog, no message, and done is set
    // without a tap.
    secure = false;
    explain();
    EXPECT_TRUE(done);
    EXPECT_FALSE(shows(QStringLiteral("alertDialog")));
    EXPECT_TRUE(messages.empty());

    // Cleared before another run, since explain never resets it and an old true would hide a flow
    // that has not ended.
    done = false;
    secure = true;
    fails = true;
    explain();
    ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
    tap(QStringLiteral("alertAction-verify"));
    settleScreen();
    // The request was made once and threw. The user sees the out-of-reach text and not the error's
    // own words.
    EXPECT_EQ(requested, (std::vector<std::string>{"bob"}));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "|This contact is currently out of reach. Try again when they are nearby."}));

    done = false;
    explain();
    tap(QStringLiteral("alertAction-cancel"));
    settleScreen();
    EXPECT_TRUE(done);
    // fails is still set, so a request sent here would both lengthen this list and throw; the one
    // entry is from the run before.
    EXPECT_EQ(requested.size(), 1u) << "Cancel sends nothing";
}

class VerificationPageTest : public test::ScreenFixture {
protected:
    VerificationPageTest() {
        PeerConnectionRequest::Fields fields;
        fields.name = "Ana";
        fields.code = "042137";
        fields.verificationOnly = true;
        // Builds an action that logs its name and completes at once. The name is kept as a
        // pointer, which is fine for the string literals passed below but not for a temporary
        // string.
        auto record = [this](const char* name) {
            return [this, name]() -> QCoro::Task<void> {
                calls.emplace_back(name);
                co_return;
            };
        };
        // The actions are filled by position, so the logged names must keep the order of the
        // fields in Actions; a swap would make a test report the wrong answer.
        request = std::make_shared<PeerConnectionRequest>(
            fields, PeerConnectionRequest::Actions{record("accept"), record("reject"), record("block"),
                                                   record("reset"), record("verify")});
    }
    QQuickItem* show(QSize size) {
        // The page gets a plain pointer; the shared pointer in the fixture is what owns the
        // request.
        QQuickItem* shown = load(moduleUrl("People", "VerificationPage.qml"), size,
                                 {{QStringLiteral("request"), QVariant::fromValue<QObject*>(request.get())}});
        settleScreen();
        return shown;
    }
    std::vector<std::string> calls;
    std::shared_ptr<PeerConnectionRequest> request;
};

TEST_F(VerificationPageTest, ATallWindowStacksTheAnswersBelowTheCodeAndMatchConfirms) {
    show({420, 800});
    EXPECT_TRUE(shows(QStringLiteral("verification-content-scroll")));
    EXPECT_TRUE(shows(QStringLiteral("verificationStacked")));
    // At 420 wide the code stays on one line, with the space in the middle.
    EXPECT_EQ(textOf(QStringLiteral("verificationCodeLine")), QStringLiteral("042 137"));
    QObject* code = find(QStringLiteral("verificationCode"));
    ASSERT_NE(code, nullptr);
    tap(QStringLiteral("verification-match"));
    settleScreen();
    // Match runs the verify action and not accept, as the request is for verification only.
    EXPECT_EQ(calls, (std::vector<std::string>{"verify"}));
    EXPECT_TRUE(shows(QStringLiteral("pairingWaitingLine")));
    // The button stays on the page but is disabled once answered, so the answer cannot be sent
    // twice.
    EXPECT_FALSE(item(QStringLiteral("verification-match"))->isEnabled());
}

TEST_F(VerificationPageTest, ALowWindowScrollsThePageAsOneColumn) {
    // At 180 high the answers and a code line no longer fit, so the outer scroll takes the whole
    // page in place of the one around the content.
    show({420, 180});
    EXPECT_TRUE(shows(QStringLiteral("verification-page-scroll")));
    EXPECT_FALSE(shows(QStringLiteral("verification-differ-first")));
}

TEST_F(VerificationPageTest, CodesDifferRunsTheMismatchFlow) {
    show({420, 800});
    tap(QStringLiteral("verification-differ"));
    settleScreen();
    // Choosing that the codes differ first opens a dialog, and the action runs from there. The
    // list holding only reset shows that neither reject nor verify ran along the way.
    tap(QStringLiteral("alertAction-reset"));
    settleScreen();
    EXPECT_EQ(calls, (std::vector<std::string>{"reset"}));
}

}  // namespace
}  // namespace ulvox
