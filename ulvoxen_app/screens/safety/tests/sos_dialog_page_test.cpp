// The SOS dialog's pages in a window: the location message dialog with its
// countdown on the button, Change with the recipient picker over it, and
// the typed position's error, every control named.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/screens/safety/sos_recipients_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

const PrivateTarget kAdaPage("ada", "Ada");
const PrivateTarget kHikersPage("g1", "Hikers", 2);

// Runs the same flow through real dialogs in a window. Its ports allow everything and remember
// nothing, so the tests differ only in what is tapped, typed and waited for.
class SosDialogPageTest : public test::ScreenFixture {
protected:
    SosDialogPorts ports() {
        SosDialogPorts p;
        p.canCommunicate = [] { return true; };
        p.contactsRestricted = [] { return false; };
        p.foreground = [] { return true; };
        p.shown = [] { return true; };
        p.selectionUnreadable = [] { return false; };
        p.rememberedNearby = [] { return std::optional<bool>(true); };
        p.initialTargets = [] { return std::vector<PrivateTarget>{kAdaPage}; };
        p.rememberSelection = [](bool, std::vector<PrivateTarget>) -> QCoro::Task<void> { co_return; };
        p.dispatch = [this](std::optional<SharedLocation>, bool nearby, std::vector<PrivateTarget> targets,
                            std::string text) -> QCoro::Task<void> {
            // Packs a dispatch into one line to compare: the text, a mark for people nearby and
            // the number of targets, as in "SOS\nI need help. +nearby to 1".
            dispatched.push_back(text + (nearby ? " +nearby" : "") + " to " + std::to_string(targets.size()));
            co_return;
        };
        // Unlike a port that merely borrows, this one takes the controller out of the flow's
        // pointer and gives it to the shown dialog, so the flow's pointer is empty from here on.
        p.showDialog = [this](std::unique_ptr<LocationMessageController>& dialog) -> QCoro::Task<void> {
            auto showing = showControlledDialog(ui(), QUrl(QString::fromLatin1(kLocationMessageDialogUrl)),
                                                std::unique_ptr<QObject>(dialog.release()));
            co_await showing;
        };
        // Opens the real picker over the dialog with the current audience already chosen, and
        // offers Ada and the group as candidates.
        p.pickRecipients = [this](bool nearby,
                                  std::vector<PrivateTarget> targets) -> QCoro::Task<std::optional<SosRecipients>> {
            auto picker = std::make_unique<SosRecipientsController>(
                nearby, targets, [] { return std::vector<PrivateTarget>{kAdaPage, kHikersPage}; },
                graphTexts(graph()));
            // The dialog's answer is only a word, so the choice itself is copied out of the
            // controller in the callback. Shared ownership keeps the copy alive for both the
            // callback and this coroutine.
            auto picked = std::make_shared<SosRecipients>();
            auto showing = showControlledDialog(ui(), QUrl(QString::fromLatin1(kSosRecipientsDialogUrl)),
                                                std::move(picker), [picked](QObject& controller) {
                                                    auto& done = static_cast<SosRecipientsController&>(controller);
                                                    *picked = SosRecipients{done.nearby(), done.chosen()};
                                                });
            const auto answer = co_await showing;
            // A picker closed without an answer, or with any answer but "continue", gives no new
            // audience. The empty case is tested first because the answer is dereferenced after
            // it.
            if (!answer || answer->toString() != QStringLiteral("continue")) co_return std::nullopt;
            co_return *picked;
        };
        p.message = [this](QString text) { ui().message(std::string(), text.toStdString()); };
        return p;
    }
    // The root window has to be loaded before the flow starts, since the flow shows its dialog at
    // once; settling then lets the page appear before a test looks for its items.
    void open(QSize size = {480, 800}) {
        loadRoot(size);
        opening.emplace(runSosDialog(ports(), timers, graphTexts(graph())));
        settleScreen();
    }

    std::vector<std::string> dispatched;
    std::optional<QCoro::Task<void>> opening;
};

TEST_F(SosDialogPageTest, TheButtonCountsDownAndTheSosGoesOut) {
    open();
    ASSERT_TRUE(shows(QStringLiteral("locationMessageDialog")));
    EXPECT_EQ(textOf(QStringLiteral("locationRecipients")),
              QStringLiteral("Recipients: People nearby (public), \u2068Ada\u2069"));
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Sending in 5 s"));
    advance(seconds(1));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Sending in 4 s"));
    // One second has already passed, so these four complete the five and the countdown sends
    // without a tap.
    advance(seconds(4));
    settleScreen();
    // Waits for the whole flow, dispatch and remembering included, so that the checks below see
    // its final state.
    test::runTask(std::move(*opening));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("locationMessageDialog")));
    EXPECT_EQ(dispatched, std::vector<std::string>{"SOS\nI need help. +nearby to 1"});
}

TEST_F(SosDialogPageTest, ChangeOpensThePickerAndItsChoiceIsTheNewAudience) {
    open();
    tap(QStringLiteral("sosChangeRecipients"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("sosRecipientsDialog")));
    // Ada and people nearby start out chosen, so these two taps take them away. With nobody left,
    // Continue is disabled until the group is tapped.
    tap(QStringLiteral("sosRecipient-contact:ada"));
    tap(QStringLiteral("sosRecipientNearby"));
    EXPECT_FALSE(item(QStringLiteral("sosRecipientsContinue"))->isEnabled());
    tap(QStringLiteral("sosRecipient-group:g1"));
    EXPECT_TRUE(item(QStringLiteral("sosRecipientsContinue"))->isEnabled());
    tap(QStringLiteral("sosRecipientsContinue"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("sosRecipientsDialog")));
    EXPECT_EQ(textOf(QStringLiteral("locationRecipients")), QStringLiteral("Recipients: \u2068Hikers\u2069"));
    // Choosing an audience has stopped the countdown, so the button offers to send instead of
    // counting.
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Send SOS"));
    // Longer than the five seconds of a countdown, which shows that it stays stopped until the
    // user acts.
    advance(seconds(6));
    EXPECT_TRUE(dispatched.empty());
    // The tap does not send; it starts a fresh countdown of five seconds, which Cancel can still
    // end.
    tap(QStringLiteral("locationSend"));
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Sending in 5 s"));
    tap(QStringLiteral("locationCancel"));
    // Cancel closes the dialog in the middle of the countdown, and the flow then ends without a
    // dispatch.
    test::runTask(std::move(*opening));
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(SosDialogPageTest, ATypedPositionOutOfRangeIsNamedAndBlocksSending) {
    open();
    // Entering a position stops the countdown too, so the SOS cannot leave while the coordinates
    // are half typed.
    tap(QStringLiteral("locationEnter"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Send SOS"));
    // Latitude ends at 90, so 91 is out of range while the longitude of 10 is fine; one bad value
    // is enough to block sending.
    typeInto(QStringLiteral("location-latitude"), QStringLiteral("91"));
    typeInto(QStringLiteral("location-longitude"), QStringLiteral("10"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("locationInvalid")));
    EXPECT_FALSE(item(QStringLiteral("locationSend"))->isEnabled());
    // Removing the position takes the invalid input with it. An SOS needs no position, so sending
    // is possible again.
    tap(QStringLiteral("locationRemove"));
    settleScreen();
    EXPECT_TRUE(item(QStringLiteral("locationSend"))->isEnabled());
    tap(QStringLiteral("locationCancel"));
    // The cancelled flow is run to its end, so that no task is left holding the fixture when the
    // test is over.
    test::runTask(std::move(*opening));
}

// The same dialog page serves a meeting point, but without Change and without a countdown: one tap
// on Send finishes it and the draft is the task's result.
TEST_F(SosDialogPageTest, AMeetingPointSendsAtOnceWithItsTypedPosition) {
    loadRoot();
    // Captured by reference, so it has to outlive the task that asks for it.
    bool allowed = true;
    auto asking = showMeetingPointDialog(ui(), graphTexts(graph()), QStringLiteral("⁨Ada⁩"),
                                         [&allowed] { return allowed; });
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("locationMessageDialog")));
    EXPECT_FALSE(shows(QStringLiteral("sosChangeRecipients")));
    EXPECT_EQ(textOf(QStringLiteral("locationSend")), QStringLiteral("Send message"));
    // An SOS falls back to a default sentence, but a meeting point has none and needs text before
    // it can be sent.
    EXPECT_FALSE(item(QStringLiteral("locationSend"))->isEnabled()) << "an empty meeting point";
    typeInto(QStringLiteral("meeting-point"), QStringLiteral("The bridge at six"));
    tap(QStringLiteral("locationEnter"));
    // A decimal comma is accepted: "45,5" is read as 45.5 and shown as 45.5000000.
    typeInto(QStringLiteral("location-latitude"), QStringLiteral("45,5"));
    typeInto(QStringLiteral("location-longitude"), QStringLiteral("-73.25"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("locationPoint")), QStringLiteral("45.5000000, -73.2500000"));
    tap(QStringLiteral("locationSend"));
    const std::optional<MeetingPointDraft> draft = test::runTask(std::move(asking));
    ASSERT_TRUE(draft.has_value());
    // The sent form differs from the shown one: the position follows on its own line after "geo:",
    // with no space behind the comma.
    EXPECT_EQ(draft->wireText(), "The bridge at six\ngeo:45.5000000,-73.2500000");
}

}  // namespace
}  // namespace ulvox
