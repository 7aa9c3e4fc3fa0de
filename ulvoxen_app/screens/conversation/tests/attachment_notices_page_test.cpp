// The large-file consent and the attachment notices in a window: what the
// consent dialog shows, a dismissed dialog counting as no, the error texts
// of a failed acceptance, the fast-link notice's text, and nothing at all
// for a screen that has just been closed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"
#include "ulvoxen_app/screens/conversation/large_file_receive_model.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// Runs the consent dialog, LargeFileReceiveModel and the attachment notices against a real window.
// SetUp loads a one-label page first, so the navigator's depth is 1 with no dialog and 2 with one
// open. Tests of an awaited dialog start a coroutine, let the screen settle, read or tap items by
// name and only then run the coroutine to its end. Tests of the model press the action instead and
// watch its busy flag, the depth and the ids that reached the acceptLargeFile port.
class AttachmentNoticesPageTest : public test::ScreenFixture {
protected:
    // The page under the dialogs is written to a real file because load takes a URL. If the file
    // cannot be opened, the ASSERT ends SetUp and gtest skips the test body.
    void SetUp() override {
        const QString path = m_folder.filePath(QStringLiteral("Plain.qml"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"(import QtQuick
import QtQuick.Controls
Page {
    title: "Plain"
    Accessible.name: title
    Label { anchors.centerIn: parent; text: "Plain"; Accessible.role: Accessible.Heading; Accessible.name: text }
})");
        // Closing flushes QFile's buffer. Loaded before that, the page could be read empty or cut
        // short.
        file.close();
        load(QUrl::fromLocalFile(path));
    }
    // Expected texts taken from here follow a change of wording, while the tests that spell a text
    // out pin it.
    AppLocalizations english() const { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

    // Keeps Plain.qml on disk for the whole test. The folder is removed when this member is
    // destroyed, which comes before the base fixture's own destructor.
    QTemporaryDir m_folder;
};

TEST_F(AttachmentNoticesPageTest, ConsentForAVideoFromASenderNotAddedInPerson) {
    // Starts empty, so a flow that never finished differs from one that answered no.
    std::optional<bool> answer;
    // The coroutine reads its captures through this lambda object, so the lambda has to stay a
    // named local that outlives the task. Called as a temporary, it would be gone when the flow
    // resumes.
    const auto ask = [&]() -> QCoro::Task<void> {
        // The pair true, false is a video from a sender not verified, and both extra lines show.
        // The next test passes false, true and expects neither.
        auto asking = askFileReceiveConsent(ui(), {QStringLiteral("clip.mp4"), 40'000'000, true, false});
        answer = co_await asking;
    };
    auto asking = ask();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("fileReceiveName")), QStringLiteral("clip.mp4"));
    EXPECT_TRUE(shows(QStringLiteral("fileReceiveUnverified")));
    EXPECT_EQ(textOf(QStringLiteral("fileReceiveUnverified")), QStringLiteral("Not added in person"));
    EXPECT_TRUE(shows(QStringLiteral("fileReceiveVideo")));
    // The expected size goes through attachmentSizeLabel as well, so this checks the sentence
    // around the size and not how 40,000,000 is rounded.
    EXPECT_EQ(textOf(QStringLiteral("fileReceiveConsentText")),
              english().largeFileConsent(attachmentSizeLabel(40'000'000, english())));
    // The tap has to come before run: the flow is suspended on the answer, and nothing else in the
    // test gives one.
    tap(QStringLiteral("fileReceiveAccept"));
    run(std::move(asking));
    EXPECT_EQ(answer, true);
}

TEST_F(AttachmentNoticesPageTest, AVerifiedSenderOfAnOrdinaryFileGetsNeitherLine) {
    std::optional<bool> answer;
    const auto ask = [&]() -> QCoro::Task<void> {
        auto asking = askFileReceiveConsent(ui(), {QStringLiteral("notes.pdf"), 40'000'000, false, true});
        answer = co_await asking;
    };
    auto asking = ask();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("fileReceiveUnverified")));
    EXPECT_FALSE(shows(QStringLiteral("fileReceiveVideo")));
    tap(QStringLiteral("fileReceiveCancel"));
    run(std::move(asking));
    // An empty optional does not equal false, so this also shows that the flow ran to its end.
    EXPECT_EQ(answer, false);
}

// Upper case makes no difference to the mp4 ending, m4a is kept apart from it although it looks
// alike, and an empty name is simply no video.
TEST_F(AttachmentNoticesPageTest, VideoNamesAreToldByTheirType) {
    EXPECT_TRUE(isVideoFileName(QStringLiteral("a.MP4")));
    EXPECT_TRUE(isVideoFileName(QStringLiteral("a.webm")));
    EXPECT_FALSE(isVideoFileName(QStringLiteral("a.m4a")));
    EXPECT_FALSE(isVideoFileName(QString()));
}

struct AcceptanceRow {
    const char* name;
    // 0 accepts, 1 lacks space unmeasured, 2 fails otherwise, 3 lacks
    // 52,430,336 bytes with 1,536 free.
    int failure;
    // Null means that no alert is expected, and the loop then skips the alert steps.
    const char* errorText;
};

TEST_F(AttachmentNoticesPageTest, TheReceiveActionThroughItsOutcomes) {
    // In the measured row 52,430,336 is 50 x 1,048,576 + 1,536 and is expected as 50 MiB, while
    // 1,536 / 1,024 gives the 1.5 KiB. The unmeasured row has no figures, so its text names none.
    const AcceptanceRow rows[] = {
        {"accepted", 0, nullptr},
        {"no space", 1, "Not enough free storage. Free some space and try again."},
        {"other failure", 2, "Something went wrong. Please try again."},
        {"no space, measured", 3,
         "Not enough free storage: 50 MiB needed, 1.5 KiB free. Free some space and try again."},
    };
    for (const AcceptanceRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> accepted;
        // A new model and a new list for each row, so neither the busy flag nor an accepted id
        // carries over. The list is declared first and so outlives the model whose port refers to
        // it.
        LargeFileReceiveModel action;
        LargeFileReceivePorts ports;
        ports.acceptLargeFile = [&accepted, failure = row.failure](std::string id) -> QCoro::Task<void> {
            // Recorded before any throw, so the failing rows also prove that the port was reached
            // with the right id.
            accepted.push_back(id);
            if (failure == 1) throw AttachmentSpaceException();
            // An error that is not about space has to end in the general text, without its own
            // message showing.
            if (failure == 2) throw StateError("Disk offer unavailable");
            if (failure == 3) throw AttachmentSpaceException(52'430'336, 1'536);
            co_return;
        };
        ports.hasVerifiedIdentity = [](const std::string&) { return true; };
        action.bind(graph().read<AppUi>(), ports, {"u1", "peer", QStringLiteral("big.bin"), 40'000'000});
        EXPECT_EQ(action.label(), QStringLiteral("Receive file"));
        action.press();
        settleScreen();
        EXPECT_TRUE(action.busy());
        action.press();
        settleScreen();
        // Depth 2 is the page and one consent dialog; a second dialog would make it 3.
        EXPECT_EQ(navigator().depth(), 2) << "a second press opens no second dialog";
        tap(QStringLiteral("fileReceiveAccept"));
        // Exactly one id: the second press was dropped and not kept for later.
        EXPECT_EQ(accepted, std::vector<std::string>{"u1"});
        if (row.errorText) {
            EXPECT_EQ(textOf(QStringLiteral("alertText")), QString::fromUtf8(row.errorText));
            EXPECT_TRUE(action.busy()) << "busy until the error dialog is closed";
            tap(QStringLiteral("alertAction-close"));
        }
        EXPECT_FALSE(action.busy());
        EXPECT_EQ(navigator().depth(), 1);
    }
}

// Escape closes the dialog without either button being tapped. The model has to read that as a
// refusal: the port is not called, and busy is cleared so that the user can ask again.
TEST_F(AttachmentNoticesPageTest, ADismissedConsentCountsAsNo) {
    std::vector<std::string> accepted;
    LargeFileReceiveModel action;
    LargeFileReceivePorts ports;
    ports.acceptLargeFile = [&accepted](std::string id) -> QCoro::Task<void> {
        accepted.push_back(id);
        co_return;
    };
    // hasVerifiedIdentity is left unset in these ports, and the consent is still expected to open.
    action.bind(graph().read<AppUi>(), ports, {"u1", "peer", QStringLiteral("big.bin"), 40'000'000});
    action.press();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("fileReceiveConsent")));
    QTest::keyClick(&window(), Qt::Key_Escape);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("fileReceiveConsent")));
    EXPECT_TRUE(accepted.empty()) << "the file stays waiting";
    EXPECT_FALSE(action.busy()) << "and the button pressable";
}

// The application quitting with the consent open: the navigator unmounts
// and no event-loop turn follows. The consent's wait once stayed for a turn
// that never came, keeping the flow (and the button busy) past the end.
TEST_F(AttachmentNoticesPageTest, TheConsentEndsAtOnceWhenTheNavigatorGoesAndAcceptsNothing) {
    std::vector<std::string> accepted;
    LargeFileReceiveModel action;
    LargeFileReceivePorts ports;
    ports.acceptLargeFile = [&accepted](std::string id) -> QCoro::Task<void> {
        accepted.push_back(id);
        co_return;
    };
    action.bind(graph().read<AppUi>(), ports, {"u1", "peer", QStringLiteral("big.bin"), 40'000'000});
    action.press();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("fileReceiveConsent")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the consent's wait is one the navigator ends";
    navigator().setMounted(false);
    // Checked without settling the screen in between, since a turn of the event loop would hide a
    // wait that ends late.
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
    EXPECT_FALSE(action.busy());
    EXPECT_TRUE(accepted.empty());
}

TEST_F(AttachmentNoticesPageTest, TheFastLinkNoticeNamesBytesWhenTheLabelsMatch) {
    // The callback tells the notice whether its screen is still open. 262,145 is 256 x 1,024 + 1,
    // a difference of one byte that a rounded size label would lose, so the text has to give the
    // full count.
    const auto notice = showAttachmentLimitNotice(ui(), [] { return true; }, 262'145);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("alertText")), attachmentFastLinkLabel(262'145, english()));
    EXPECT_TRUE(textOf(QStringLiteral("alertText")).contains(QStringLiteral("262,145")));
    tap(QStringLiteral("alertAction-close"));
}

TEST_F(AttachmentNoticesPageTest, ANoticeForAClosedScreenShowsNothing) {
    const std::size_t before = routes.size();
    // No tap follows, so each of the three notices has to finish by itself once its callback
    // returns false.
    run(showAttachmentProblemNotice(ui(), [] { return false; }, QStringLiteral("Broken")));
    run(showImagePreparationNotice(ui(), [] { return false; }));
    run(showAttachmentLimitNotice(ui(), [] { return false; }, 1'000'000));
    EXPECT_EQ(routes.size(), before);
    EXPECT_EQ(navigator().depth(), 1);
}

TEST_F(AttachmentNoticesPageTest, TheOriginalVideoQuestion) {
    std::optional<bool> answer;
    const auto ask = [&]() -> QCoro::Task<void> {
        auto asking = confirmOriginalVideo(ui());
        answer = co_await asking;
    };
    auto asking = ask();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("alertText")), english().videoOriginalNotice());
    // The send action is this question's yes, and tapping it has to come back as true.
    tap(QStringLiteral("alertAction-send"));
    run(std::move(asking));
    EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace ulvox
