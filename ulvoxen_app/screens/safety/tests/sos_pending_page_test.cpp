// The pending SOS dialog in a window: its rows with their states, the
// storage sentence, abandoning one send, Retry's rule and a failed retry.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/screens/safety/sos_pending_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// The name serves as the target's id too; rows and buttons are found by the entry's own id, as in
// "sosPending-a".
PendingSos pendingTo(const std::string& id, const std::string& name, bool failed) {
    return PendingSos{id, "SOS", "Me", PrivateTarget(name, name), {}, std::nullopt, failed};
}

// The ports work on the fields below, which stand in for the sender's storage: abandoning really
// removes an entry, and the next reading of pending shows it gone.
class SosPendingPageTest : public test::ScreenFixture {
protected:
    std::optional<QCoro::Task<std::optional<QVariant>>> open() {
        loadRoot();
        SosPendingPorts ports;
        ports.pending = [this] { return pending; };
        ports.retryNeeded = [this] { return retryNeeded; };
        ports.unreadable = [] { return std::size_t{0}; };
        ports.dispatching = [] { return false; };
        ports.abandon = [this](std::string id) -> QCoro::Task<void> {
            std::erase_if(pending, [&](const PendingSos& entry) { return entry.id == id; });
            co_return;
        };
        ports.resume = [this]() -> QCoro::Task<void> {
            // Counted before the failure is thrown, so a retry that fails is counted as well.
            ++resumes;
            if (failResume) throw StateError("SOS sender busy");
            co_return;
        };
        ports.failed = [this] { ui().message(std::string(), "failed"); };
        auto controller = std::make_unique<SosPendingController>(std::move(ports), graphTexts(graph()));
        // Taken before the move empties controller. The dialog owns it afterwards, so raw is for
        // use only while the dialog is open.
        raw = controller.get();
        std::optional<QCoro::Task<std::optional<QVariant>>> showing;
        showing.emplace(showControlledDialog(ui(), QUrl(QString::fromLatin1(kSosPendingDialogUrl)),
                                             std::move(controller)));
        settleScreen();
        return showing;
    }

    // One entry waits and one has failed, so Retry depends on "a" alone until retryNeeded is set.
    std::vector<PendingSos> pending{pendingTo("a", "Ada", false), pendingTo("b", "Bo", true)};
    bool retryNeeded = false;
    bool failResume = false;
    int resumes = 0;
    SosPendingController* raw = nullptr;
};

TEST_F(SosPendingPageTest, RowsAbandonAndRetry) {
    auto showing = open();
    ASSERT_TRUE(shows(QStringLiteral("sosPendingDialog")));
    EXPECT_FALSE(shows(QStringLiteral("sosPendingStorage")));
    EXPECT_TRUE(shows(QStringLiteral("sosPending-a")));
    EXPECT_TRUE(item(QStringLiteral("sosPendingRetry"))->isEnabled());
    // Leaves only the failed entry. The page follows by itself here, with no refresh() from the
    // test.
    tap(QStringLiteral("sosPendingAbandon-a"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("sosPending-a")));
    EXPECT_FALSE(item(QStringLiteral("sosPendingRetry"))->isEnabled()) << "only a failed send is left";
    retryNeeded = true;
    // retryNeeded is a plain field that announces nothing, so the controller has to be told to
    // read its ports again. The storage problem then allows Retry although nothing but a failed
    // entry is left.
    raw->refresh();
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("sosPendingStorage")));
    failResume = true;
    tap(QStringLiteral("sosPendingRetry"));
    settleScreen();
    EXPECT_EQ(resumes, 1);
    // The part before the bar is the empty first argument of ui().message(). The failed resume
    // ends in this message, and the dialog stays open to be closed below.
    EXPECT_EQ(messages, std::vector<std::string>{"|failed"});
    tap(QStringLiteral("sosPendingClose"));
    test::runTask(std::move(*showing));
}

}  // namespace
}  // namespace ulvox
