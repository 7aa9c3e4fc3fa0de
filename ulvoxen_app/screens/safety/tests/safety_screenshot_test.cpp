// Screenshots of the safety screens (written under Xvfb only, asserting
// nothing): the SOS dialog counting down, the recipient picker, the "I'm
// safe" group choice and the pending SOS sends, in each of the fixture's
// looks.
#include <gtest/gtest.h>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/safety/location_message_controller.h"
#include "ulvoxen_app/screens/safety/safety_groups_controller.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/screens/safety/sos_dialog_rules.h"
#include "ulvoxen_app/screens/safety/sos_pending_controller.h"
#include "ulvoxen_app/screens/safety/sos_recipients_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Every pass of the loop builds its controllers on the stack, pushes dialog routes that get them
// as the "controller" property, and saves images named after the dialog and the look. A route
// holds a plain QObject pointer, so it must be popped and the screen settled before the pass ends
// and the controller is destroyed. The checks on push stop the run when a dialog did not open,
// since a picture would then be of something else.
class SafetyScreenshotTest : public test::ScreenFixture {};

TEST_F(SafetyScreenshotTest, TheSafetyDialogsInEveryLook) {
    const PrivateTarget ada("ada", "Ada Lovelace");
    const PrivateTarget hikers("g1", "Hikers of the north ridge", 2);
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        // Taken anew in each pass and after applyLook, so that a change the look makes to the
        // graph's texts reaches the controllers built below.
        const AppLocalizations texts = graphTexts(graph());

        loadRoot(look.size);
        // Nearby is on but unconfirmed, and there are two targets, so the recipients line has
        // three entries: the people nearby, Ada and the hikers.
        SosAudience audience{true, false, {ada, hikers}};
        LocationMessageInputs inputs;
        inputs.recipients = sosRecipientsLine(audience, texts);
        inputs.canSend = [] { return true; };
        inputs.publicSos = true;
        inputs.privateSos = true;
        inputs.chooseRecipients = [] {};
        inputs.initialText = texts.sosDefaultMessage();
        inputs.autoStart = true;
        LocationMessageController sos(inputs, timers, texts);
        auto pushed = navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kLocationMessageDialogUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&sos)}});
        ASSERT_TRUE(pushed);
        // Two seconds take a countdown from 5 to "Sending in 3 s". The step has to stay below five
        // seconds, or the dialog would send and have a result before the picture.
        advance(std::chrono::seconds(2));
        saveScreenshot(QStringLiteral("sos_dialog_counting_") + name);
        // Entering coordinates also ends the countdown, so the second picture shows a dialog at
        // rest and no later step can make it send.
        sos.enterCoordinates();
        sos.setLatitude(QStringLiteral("45.5"));
        sos.setLongitude(QStringLiteral("-73.25"));
        saveScreenshot(QStringLiteral("sos_dialog_position_") + name);

        // Ada is selected from the start and the hikers are merely offered, so the two rows
        // differ. The picker opens over the SOS dialog, which is still on the stack.
        SosRecipientsController picker(true, {ada}, [&] { return std::vector<PrivateTarget>{ada, hikers}; }, texts);
        auto picking = navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kSosRecipientsDialogUrl)),
                                        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&picker)}});
        ASSERT_TRUE(picking);
        saveScreenshot(QStringLiteral("sos_recipients_") + name);
        // The first pop takes the picker away, the second the SOS dialog beneath it.
        navigator().pop();
        navigator().pop();
        settleScreen();

        safety::SafetyGroupView family;
        family.id = "g1";
        family.name = "Family";
        // A right-to-left name among Latin ones shows whether the members line keeps its order.
        family.memberNames = {"Ada", "Ben", "علي"};
        safety::SafetyGroupView hikersGroup;
        hikersGroup.id = "g2";
        hikersGroup.name = "Hikers of the north ridge";
        hikersGroup.memberNames = {"Ada", "Chloé"};
        SafetyGroupsController choice({family, hikersGroup}, {"g2"}, false, texts);
        auto choosing = navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kSafetyGroupsDialogUrl)),
                                         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&choice)}});
        ASSERT_TRUE(choosing);
        saveScreenshot(QStringLiteral("safety_groups_") + name);
        navigator().pop();
        settleScreen();

        SosPendingPorts pendingPorts;
        pendingPorts.pending = [] {
            // The entries differ in their last flag and in their target, a contact and a group, so
            // that the list is drawn with both kinds.
            return std::vector<PendingSos>{
                PendingSos{"a", "SOS", "Me", PrivateTarget("ada", "Ada Lovelace"), {}, std::nullopt, false},
                PendingSos{"b", "SOS", "Me", PrivateTarget("g1", "Hikers", 1), {}, std::nullopt, true}};
        };
        pendingPorts.retryNeeded = [] { return true; };
        SosPendingController pendingList(pendingPorts, texts);
        auto listing = navigator().push(RouteKind::dialog, QUrl(QString::fromLatin1(kSosPendingDialogUrl)),
                                        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&pendingList)}});
        ASSERT_TRUE(listing);
        saveScreenshot(QStringLiteral("sos_pending_") + name);
        navigator().pop();
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox
