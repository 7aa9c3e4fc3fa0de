// The SOS dialog's rules and the location message dialog's controller on
// virtual time: the first audience and the can-send rule as tables, the
// recipients line, the picker's epoch rule, the countdown (5 to 1) and what
// ends it, the typed position and the wire text.
#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/location_message_controller.h"
#include "ulvoxen_app/screens/safety/sos_dialog_rules.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The rules are plain functions checked by tables, while the controller is built by open() and
// moved along by advance(), without a window. Its canSend and inFront callbacks read fields of the
// fixture, so a test can change the conditions in the middle of a countdown. A result has two
// levels: the outer optional is set once the dialog is finished, the inner one holds the draft and
// is empty after a cancel.
const AppLocalizations& countdownTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

const PrivateTarget kAdaContact("ada", "Ada");
const PrivateTarget kHikersGroup("g1", "Hikers", 2);

// Nearby is on unless a false was remembered, and a restriction turns it off even over a
// remembered true. When the remembered state is unreadable, both nearby and the targets are
// dropped. Nearby never starts out confirmed.
TEST(SosDialogRulesTest, TheFirstAudienceFollowsWhatIsRemembered) {
    const struct {
        const char* name;
        bool restricted;
        bool unreadable;
        std::optional<bool> remembered;
        bool nearby;
        std::size_t targets;
    } cases[] = {
        {"nothing remembered", false, false, std::nullopt, true, 1},
        {"remembered true", false, false, true, true, 1},
        {"remembered false", false, false, false, false, 1},
        {"restricted, remembered true", true, false, true, false, 1},
        {"unreadable", false, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One target goes in, so a count of 1 means the targets were kept and 0 that they were
        // dropped.
        const SosAudience audience = firstSosAudience(c.restricted, c.unreadable, c.remembered, {kAdaContact});
        EXPECT_EQ(audience.nearby, c.nearby);
        EXPECT_FALSE(audience.nearbyConfirmed);
        EXPECT_EQ(audience.targets.size(), c.targets);
    }
}

// The right to communicate comes first and overrides the rest. With nearby on, a restricted user
// must have confirmed it, and having a target does not make up for that. With nearby off, one
// target is enough.
TEST(SosDialogRulesTest, TheSosMayGoByTheAudienceAndTheRights) {
    const struct {
        const char* name;
        bool communicate;
        bool restricted;
        SosAudience audience;
        bool can;
    } cases[] = {
        {"may not communicate", false, false, {true, true, {kAdaContact}}, false},
        {"nearby, open contacts", true, false, {true, false, {}}, true},
        {"nearby, restricted, not confirmed", true, true, {true, false, {kAdaContact}}, false},
        {"nearby, restricted, confirmed", true, true, {true, true, {}}, true},
        {"no nearby, a target", true, true, {false, false, {kAdaContact}}, true},
        {"no nearby, no target", true, false, {false, false, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sosCanSend(c.communicate, c.restricted, c.audience), c.can);
    }
}

// A name of 100 letters is cut to 80 and the marks are put around the shortened name, so the
// closing one is not lost. An empty audience leaves the bare label.
TEST(SosDialogRulesTest, TheRecipientsLineIsolatesAndShortensNames) {
    SosAudience audience{true, false, {kAdaContact, PrivateTarget("b", std::string(100, 'b'))}};
    EXPECT_EQ(sosRecipientsLine(audience, countdownTexts()),
              QStringLiteral("Recipients: People nearby (public), \u2068Ada\u2069, \u2068") +
                  QString(80, QLatin1Char('b')) + QStringLiteral("\u2069"));
    EXPECT_EQ(sosRecipientsLine(SosAudience{true, false, {}}, countdownTexts()),
              QStringLiteral("Recipients: People nearby (public)"));
    EXPECT_EQ(sosRecipientsLine(SosAudience{}, countdownTexts()), QStringLiteral("Recipients: "));
}

TEST(SosDialogRulesTest, ThePickerKeepsOnlyTargetsStillOfferedAtTheirEpoch) {
    SosPickerSelection selection({kHikersGroup, kAdaContact});
    // The same group id at epoch 3, while the selection holds epoch 2. The two count as different
    // targets.
    const PrivateTarget moved("g1", "Hikers", 3);
    EXPECT_TRUE(selection.checked(kHikersGroup));
    EXPECT_FALSE(selection.checked(moved));
    // The group moved to another epoch: shown unchecked, dropped from the result.
    EXPECT_EQ(selection.stillAvailable({moved, kAdaContact}), std::vector<PrivateTarget>{kAdaContact});
    // Ada was selected, so this removes her. What remains is the group at epoch 2, which is no
    // longer offered, so continuing depends on nearby, the first argument.
    selection.toggle(kAdaContact);
    EXPECT_FALSE(selection.canContinue(false, {moved, kAdaContact}));
    EXPECT_TRUE(selection.canContinue(true, {moved, kAdaContact}));
    selection.toggle(moved);
    // The new epoch was ticked by hand and is kept, while the old entry stays out of the result.
    EXPECT_EQ(selection.stillAvailable({moved, kAdaContact}), std::vector<PrivateTarget>{moved});
}

// A decimal comma is accepted on input, but the text always has a point and seven decimals: "45,5"
// becomes 45.5000000. Without a position the geo line is left out.
TEST(SosDialogRulesTest, TheSosTextCarriesTheTypedPositionWithoutAccuracy) {
    const auto at = SharedLocation::parseCoordinates("45,5", "-73.25");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(sosText(MeetingPointDraft{"I need help.", at}), "SOS\nI need help.\ngeo:45.5000000,-73.2500000");
    EXPECT_EQ(sosText(MeetingPointDraft{"I need help.", std::nullopt}), "SOS\nI need help.");
}

class LocationMessageTest : public test::AsyncTest {
public:
    // Builds a new controller in place of the previous one, so a reference from an earlier call is
    // no longer valid. With sos false both SOS flags are off and the text starts empty, which
    // gives the meeting point mode.
    LocationMessageController& open(bool autoStart = true, bool sos = true) {
        LocationMessageInputs inputs;
        inputs.recipients = QStringLiteral("Recipients: Ada");
        inputs.canSend = [this] { return allowed; };
        inputs.inFront = [this] { return inFront; };
        inputs.publicSos = sos;
        inputs.privateSos = sos;
        inputs.chooseRecipients = [this] { ++changes; };
        inputs.initialText = sos ? countdownTexts().sosDefaultMessage() : QString();
        inputs.autoStart = autoStart;
        controller = std::make_unique<LocationMessageController>(std::move(inputs), timers, countdownTexts());
        // There is no window to report that the dialog has appeared, so the helper does it.
        controller->shown();
        return *controller;
    }

    bool allowed = true;
    bool inFront = true;
    int changes = 0;
    std::unique_ptr<LocationMessageController> controller;
};

TEST_F(LocationMessageTest, TheCountdownRunsFromFiveToOneAndSends) {
    auto& dialog = open();
    std::vector<QString> labels{dialog.sendLabel()};
    // Four steps lead from 5 to 1 and the result is still empty. The dialog sends on the fifth
    // second and not when the label reaches 1.
    for (int second = 0; second < 4; ++second) {
        advance(seconds(1));
        labels.push_back(dialog.sendLabel());
    }
    EXPECT_EQ(labels, (std::vector<QString>{QStringLiteral("Sending in 5 s"), QStringLiteral("Sending in 4 s"),
                                            QStringLiteral("Sending in 3 s"), QStringLiteral("Sending in 2 s"),
                                            QStringLiteral("Sending in 1 s")}));
    EXPECT_FALSE(dialog.result().has_value());
    // The send button is off while the countdown runs.
    EXPECT_FALSE(dialog.sendEnabled());
    advance(seconds(1));
    ASSERT_TRUE(dialog.result().has_value());
    // The inner optional must be set as well, otherwise the dialog would have been cancelled and
    // not sent.
    ASSERT_TRUE(dialog.result()->has_value());
    EXPECT_EQ((*dialog.result())->text, "I need help.");
    EXPECT_EQ((*dialog.result())->location, std::nullopt);
}

TEST_F(LocationMessageTest, WhatEndsTheCountdown) {
    const struct {
        const char* name;
        std::function<void(LocationMessageTest&, LocationMessageController&)> act;
        int recipientChanges;
    } cases[] = {
        {"typing", [](auto&, auto& d) { d.setText(QStringLiteral("I need help.x")); }, 0},
        {"a tap in the field", [](auto&, auto& d) { d.touchText(); }, 0},
        {"Change", [](auto&, auto& d) { d.chooseRecipients(); }, 1},
        {"coordinates", [](auto&, auto& d) { d.enterCoordinates(); }, 0},
        {"Learn more", [](auto&, auto& d) { d.expandLearnMore(); }, 0},
        {"background", [](auto& t, auto&) { t.inFront = false; }, 0},
        {"a covering dialog", [](auto&, auto& d) { d.interrupted(); }, 0},
        {"sending no longer allowed", [](auto& t, auto&) { t.allowed = false; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows leave the dialog in the background or sending forbidden, so the conditions are
        // restored before the next controller is opened.
        allowed = true;
        inFront = true;
        changes = 0;
        auto& dialog = open();
        advance(seconds(2));
        ASSERT_TRUE(dialog.countingDown());
        c.act(*this, dialog);
        // The background and canSend rows merely change a field, which the countdown notices at
        // its next tick. That is why a second passes before the check.
        advance(seconds(1));
        EXPECT_FALSE(dialog.countingDown());
        EXPECT_EQ(changes, c.recipientChanges);
        // Longer than a full countdown, so one that had merely paused would have sent by now.
        advance(seconds(10));
        EXPECT_FALSE(dialog.result().has_value()) << "a stopped countdown never resumes";
        // Rows that leave sending forbidden, the dialog in the background or the coordinate fields
        // open are left out, as a new countdown is not expected there.
        if (allowed && inFront && !dialog.manualEntry()) {
            EXPECT_EQ(dialog.sendLabel(), QStringLiteral("Send SOS"));
            // A new press starts again from 5.
            dialog.beginCountdown();
            EXPECT_EQ(dialog.sendLabel(), QStringLiteral("Sending in 5 s"));
        }
    }
}

TEST_F(LocationMessageTest, TheTypedPositionGatesSendingAndGoesWithTheDraft) {
    // Opened without the countdown, which would keep the send button off and hide the effect of
    // the position.
    auto& dialog = open(false);
    dialog.enterCoordinates();
    // Empty fields are not called invalid, yet they block sending until the position is complete
    // or removed.
    EXPECT_FALSE(dialog.showsInvalid()) << "both fields empty";
    EXPECT_FALSE(dialog.sendEnabled());
    // A latitude ends at 90 degrees, so 91 is invalid although the longitude is fine.
    dialog.setLatitude(QStringLiteral("91"));
    dialog.setLongitude(QStringLiteral("-73.25"));
    EXPECT_TRUE(dialog.showsInvalid());
    EXPECT_FALSE(dialog.sendEnabled());
    // Blanks around the number are ignored and the comma is read as a decimal point.
    dialog.setLatitude(QStringLiteral(" 45,5 "));
    EXPECT_FALSE(dialog.showsInvalid());
    EXPECT_TRUE(dialog.hasPosition());
    EXPECT_TRUE(dialog.sendEnabled());
    dialog.setText(QStringLiteral("   "));
    dialog.send();
    ASSERT_TRUE(dialog.result() && *dialog.result());
    EXPECT_EQ((*dialog.result())->wireText(), "I need help.\ngeo:45.5000000,-73.2500000");
}

TEST_F(LocationMessageTest, RemovingThePositionAndTheMeetingPointRules) {
    auto& sos = open(false);
    sos.enterCoordinates();
    sos.setLatitude(QStringLiteral("1"));
    // Removing the position closes the fields and clears the half typed latitude, which had been
    // blocking the button.
    sos.removePosition();
    EXPECT_FALSE(sos.manualEntry());
    EXPECT_TRUE(sos.latitude().isEmpty());
    EXPECT_TRUE(sos.sendEnabled());

    // This replaces the first controller, so sos must not be used from here on.
    auto& meeting = open(true, false);
    EXPECT_FALSE(meeting.sosMode());
    EXPECT_FALSE(meeting.countingDown()) << "no countdown outside the SOS mode";
    // Unlike an SOS, a meeting point has no default message, so a blank text cannot be sent, not
    // even by calling send directly.
    meeting.setText(QStringLiteral("  "));
    EXPECT_FALSE(meeting.sendEnabled());
    meeting.send();
    EXPECT_FALSE(meeting.result().has_value());
    meeting.setText(QStringLiteral("The bridge at six "));
    meeting.send();
    ASSERT_TRUE(meeting.result() && *meeting.result());
    EXPECT_EQ((*meeting.result())->wireText(), "The bridge at six");
    // The field keeps the trailing blank, 18 characters in all. Trimming happens in the wire text,
    // which has 17.
    EXPECT_EQ(meeting.text().size(), 18);
    // Text over the limit is cut to kMaxTextLength and not refused.
    meeting.setText(QString(600, QLatin1Char('a')));
    EXPECT_EQ(meeting.text().size(), LocationMessageController::kMaxTextLength);
}

TEST_F(LocationMessageTest, CancelClosesWithNothing) {
    auto& dialog = open();
    dialog.cancel();
    ASSERT_TRUE(dialog.result().has_value());
    EXPECT_FALSE(dialog.result()->has_value());
    // Six seconds go past the end of the countdown, so a timer that survived the cancel would have
    // put a draft into the result.
    advance(seconds(6));
    EXPECT_FALSE(dialog.result()->has_value());
}

}  // namespace
}  // namespace ulvox
