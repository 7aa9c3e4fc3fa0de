// One opening of the SOS dialog on fake ports and virtual time: nothing
// without the right to communicate, the automatic countdown's dispatch and
// the remembering after it, Change with its picker, and what a refused
// dispatch tells.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

// Without a third argument a target is a contact; kHikersTarget gives one, the group's epoch, and
// so is a group.
const PrivateTarget kAdaTarget("ada", "Ada");
const PrivateTarget kHikersTarget("g1", "Hikers", 2);

struct Dispatched {
    std::optional<SharedLocation> location;
    bool nearby = false;
    std::vector<PrivateTarget> targets;
    std::string text;
};

// Runs the real flow on ports whose answers come from the fields below. The lambdas read those
// fields when they are called, so a test can change the flow's surroundings after start(), as the
// background case does with foreground.
class SosDialogFlowTest : public test::AsyncTest {
protected:
    SosDialogPorts ports() {
        SosDialogPorts p;
        p.canCommunicate = [this] { return communicate; };
        p.contactsRestricted = [this] { return restricted; };
        p.foreground = [this] { return foreground; };
        p.shown = [] { return true; };
        p.ready = []() -> QCoro::Task<void> { co_return; };
        p.selectionUnreadable = [] { return false; };
        p.rememberedNearby = [this] { return rememberedNearby; };
        p.initialTargets = [] { return std::vector<PrivateTarget>{kAdaTarget}; };
        // The step is written down before the failure is thrown, so a failed attempt still shows
        // in steps. Nearby with one target reads "remember 1 1", because std::to_string turns the
        // bool into 1 or 0.
        p.rememberSelection = [this](bool nearby, std::vector<PrivateTarget> targets) -> QCoro::Task<void> {
            steps.push_back("remember " + std::to_string(nearby) + " " + std::to_string(targets.size()));
            if (failRemember) throw StateError("SOS selection unavailable");
            co_return;
        };
        // A refused dispatch leaves its step but no entry in dispatched, which lets a test tell an
        // attempt from an SOS that went out.
        p.dispatch = [this](std::optional<SharedLocation> location, bool nearby, std::vector<PrivateTarget> targets,
                            std::string text) -> QCoro::Task<void> {
            steps.push_back("dispatch");
            if (dispatchError) throw StateError(*dispatchError);
            dispatched.push_back({std::move(location), nearby, std::move(targets), std::move(text)});
            co_return;
        };
        p.senderClosed = [] { return false; };
        // Borrows the controller and leaves its ownership with the flow. The port returns only
        // once finished has been emitted, so the flow is held here for as long as the dialog is
        // open.
        p.showDialog = [this](std::unique_ptr<LocationMessageController>& shownDialog) -> QCoro::Task<void> {
            dialog = shownDialog.get();
            SharedResult<void> closed;
            // Connected before shown(), so that no finish can be missed. The lambda's copy of
            // closed completes the result awaited below.
            QObject::connect(dialog, &LocationMessageController::finished, [closed] { closed.complete(); });
            dialog->shown();
            co_await closed;
            // The pointer is cleared because the controller is not the fixture's; a test may use
            // dialog only between start() and the closing.
            dialog = nullptr;
        };
        // Answers at once with whatever picked holds, so a test sets picked before it calls
        // chooseRecipients(). Left empty, it stands for a picker closed without a choice.
        p.pickRecipients = [this](bool, std::vector<PrivateTarget>) -> QCoro::Task<std::optional<SosRecipients>> {
            ++picks;
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            co_return std::optional<SosRecipients>(picked);
        };
        p.message = [this](QString text) { messages.push_back(text.toStdString()); };
        p.alert = [this](QString text) { alerts.push_back(text.toStdString()); };
        return p;
    }
    // A QCoro task runs at once up to its first real suspension. As ready returns immediately, the
    // flow has reached showDialog and dialog is set when start() returns, without any settling.
    void start() { opening.emplace(runSosDialog(ports(), timers, texts)); }
    // Drives the flow to its end, so the dialog must already be closing or time must have run out.
    // The moved-from task is dropped so that a test can start another opening.
    void finish() {
        run(std::move(*opening));
        opening.reset();
    }

    AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    bool communicate = true;
    bool restricted = false;
    bool foreground = true;
    bool failRemember = false;
    // Empty means that no choice was remembered; the countdown test shows that people nearby are
    // then included, as long as contacts are not restricted.
    std::optional<bool> rememberedNearby;
    std::optional<std::string> dispatchError;
    std::optional<SosRecipients> picked;
    int picks = 0;
    LocationMessageController* dialog = nullptr;
    std::vector<std::string> steps;
    std::vector<Dispatched> dispatched;
    std::vector<std::string> messages;
    std::vector<std::string> alerts;
    std::optional<QCoro::Task<void>> opening;
};

TEST_F(SosDialogFlowTest, WithoutTheRightToCommunicateNothingOpens) {
    communicate = false;
    start();
    finish();
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(dialog, nullptr);
}

TEST_F(SosDialogFlowTest, TheCountdownDispatchesToTheFirstAudienceThenRemembersIt) {
    start();
    ASSERT_NE(dialog, nullptr);
    // The invisible U+2068 and U+2069 isolate the name, so that a right-to-left name cannot
    // reorder the sentence around it.
    EXPECT_EQ(dialog->recipients(), QStringLiteral("Recipients: People nearby (public), \u2068Ada\u2069"));
    EXPECT_TRUE(dialog->publicSos());
    EXPECT_EQ(dialog->sendLabel(), QStringLiteral("Sending in 5 s"));
    advance(seconds(5));
    finish();
    ASSERT_EQ(dispatched.size(), 1u);
    // Nothing was typed, so the default sentence follows the SOS line.
    EXPECT_EQ(dispatched[0].text, "SOS\nI need help.");
    EXPECT_TRUE(dispatched[0].nearby);
    EXPECT_EQ(dispatched[0].targets, std::vector<PrivateTarget>{kAdaTarget});
    // The order matters: the audience is remembered after the dispatch, so a refusal or a storage
    // failure cannot hold the SOS back or store an audience too early.
    EXPECT_EQ(steps, (std::vector<std::string>{"dispatch", "remember 1 1"}));
}

TEST_F(SosDialogFlowTest, ChangeStopsTheCountdownAndTheNewAudienceIsRememberedAndUsed) {
    picked = SosRecipients{false, {kHikersTarget}};
    start();
    dialog->chooseRecipients();
    // Lets the picker's answer and its remembering run through before the new audience is checked.
    settle();
    EXPECT_EQ(picks, 1);
    EXPECT_FALSE(dialog->countingDown());
    EXPECT_EQ(dialog->recipients(), QStringLiteral("Recipients: \u2068Hikers\u2069"));
    EXPECT_FALSE(dialog->publicSos());
    // Ten seconds are twice the countdown, so one still running would have dispatched by now.
    advance(seconds(10));
    EXPECT_TRUE(dispatched.empty()) << "the countdown does not start again by itself";
    dialog->setText(QStringLiteral("Hurt leg"));
    dialog->enterCoordinates();
    dialog->setLatitude(QStringLiteral("45.5"));
    dialog->setLongitude(QStringLiteral("-73.25"));
    dialog->beginCountdown();
    advance(seconds(5));
    finish();
    ASSERT_EQ(dispatched.size(), 1u);
    // The typed text replaces the default sentence, and the position gets its own line with seven
    // decimals: "45.5" becomes 45.5000000.
    EXPECT_EQ(dispatched[0].text, "SOS\nHurt leg\ngeo:45.5000000,-73.2500000");
    EXPECT_FALSE(dispatched[0].nearby);
    // Two rememberings: the first comes from the picker's answer, the second follows the dispatch.
    // Both carry 0 for nearby and 1 for the one group.
    EXPECT_EQ(steps, (std::vector<std::string>{"remember 0 1", "dispatch", "remember 0 1"}));
}

TEST_F(SosDialogFlowTest, RestrictedContactsNeedThePeopleNearbyConfirmedInThePicker) {
    restricted = true;
    // A remembered yes is not enough under restriction; the opening leaves people nearby out until
    // the picker confirms them in this dialog.
    rememberedNearby = true;
    start();
    EXPECT_FALSE(dialog->publicSos()) << "no people nearby while restricted";
    EXPECT_TRUE(dialog->countingDown()) << "a contact is chosen";
    // No contact or group at all: people nearby alone are audience enough to enable sending.
    picked = SosRecipients{true, {}};
    dialog->chooseRecipients();
    settle();
    EXPECT_TRUE(dialog->publicSos());
    EXPECT_TRUE(dialog->sendEnabled());
    dialog->beginCountdown();
    advance(seconds(5));
    finish();
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_TRUE(dispatched[0].nearby);
}

// The rate limit has a sentence of its own, while the other error falls back to the general one.
// Neither refusal is followed by a remembering.
TEST_F(SosDialogFlowTest, ARefusedDispatchTellsWhyAndRemembersNothing) {
    const struct {
        const char* error;
        std::string message;
    } cases[] = {{"Public rate limit", "Please wait before posting again."},
                 {"SOS sender busy", "Something went wrong. Please try again."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Both cases share one fixture, so the records of the first would otherwise count in the
        // second. dispatched needs no clearing, as a refused dispatch adds nothing to it.
        steps.clear();
        messages.clear();
        dispatchError = c.error;
        start();
        advance(seconds(5));
        finish();
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(steps, std::vector<std::string>{"dispatch"});
    }
}

TEST_F(SosDialogFlowTest, CancelBackgroundAndAFailedRememberingEndTheOpeningQuietlyOrWithAMessage) {
    start();
    dialog->cancel();
    finish();
    EXPECT_TRUE(steps.empty());

    start();
    dialog->send();
    // Set after send() and still respected: the flow goes on from the closed dialog inside
    // finish() and asks for the foreground before it dispatches.
    foreground = false;
    finish();
    EXPECT_TRUE(steps.empty()) << "nothing goes out from the background";

    foreground = true;
    failRemember = true;
    start();
    dialog->send();
    finish();
    // The first two openings left steps empty, so both entries belong to this one. The remembering
    // fails after the dispatch and costs a message, not the SOS.
    EXPECT_EQ(steps, (std::vector<std::string>{"dispatch", "remember 1 1"}));
    EXPECT_EQ(messages, std::vector<std::string>{"Something went wrong. Please try again."});
    EXPECT_EQ(dispatched.size(), 1u) << "the SOS stands";
}

}  // namespace
}  // namespace ulvox
