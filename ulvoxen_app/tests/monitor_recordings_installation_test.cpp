// The recording screens' installers on a whole service graph: one
// controller of each kind at a time, the refusals and the permission bound
// to the account of the installation.
#include <gtest/gtest.h>

#include <memory>

#include <QCoroTask>
#include <QVideoSink>

#include "test_support/expect_error.h"
#include "ulvoxen_app/app/monitor_recordings_installation.h"
#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"

namespace ulvox::test {
namespace {

class MonitorRecordingsInstallationTest : public ServiceGraphFixture {
protected:
    void SetUp() override {
        // The shell's picture sinks, by texture id.
        pictures = [this](std::int64_t textureId) { return textureId == 7 ? &sink : nullptr; };
        // The profile complete, the rules accepted and the age known, as the
        // bootstrap loads them: this user may communicate.
        runAdvancing(preferences->reload());
        build([this](ServiceGraphPlatform& settings) { settings.recordingPictures = pictures; });
        runAdvancing(awaitResult(graph->read<LoginController>()->ready()));
        runAdvancing(awaitResult(graph->read<ContactAccessService>()->ready()));
        ASSERT_TRUE(graph->contains<RecordingScreensPort>());
        screens = graph->read<RecordingScreensPort>();
        recordings = graph->read<MonitorRecordingStore>();
        ASSERT_TRUE(monitorRecordingsPermitted(*graph)()) << "the fixture's profile may communicate";
    }

    std::shared_ptr<MonitorRecordingsController> installList() {
        return runAdvancing(screens->installMonitorRecordings(*graph, recordings));
    }
    std::shared_ptr<MonitorRecordingPreview> installPreview(std::function<bool()> visible = [] { return true; }) {
        return runAdvancing(screens->installMonitorRecordingPreview(*graph, std::move(visible), recordings));
    }

    // The storage worker answers through the event loop.
    // The list's pages come from the storage worker, on a thread of its
    // own: waited for as the graph's other work is, not for a fixed number
    // of turns a loaded machine can run through first.
    void untilIdle(const MonitorRecordingsController& list) {
        advanceUntil([&list] { return !list.loading(); });
        ASSERT_FALSE(list.loading());
    }

    QVideoSink sink;
    std::function<QVideoSink*(std::int64_t)> pictures;
    std::shared_ptr<RecordingScreensPort> screens;
    std::shared_ptr<MonitorRecordingStore> recordings;
};

TEST_F(MonitorRecordingsInstallationTest, TheGraphBindsTheApplicationsInstallers) {
    EXPECT_NE(dynamic_cast<AppRecordingScreens*>(screens.get()), nullptr);
    // The preview's pictures are the shell's sinks.
    EXPECT_EQ(screens->recordingPicture(7), &sink);
    EXPECT_EQ(screens->recordingPicture(8), nullptr);
}

TEST_F(MonitorRecordingsInstallationTest, InstallingTwiceLeavesOneAndClosesTheFirst) {
    const auto firstList = installList();
    const auto secondList = installList();
    EXPECT_NE(firstList, secondList);
    EXPECT_TRUE(firstList->isClosed());
    EXPECT_FALSE(secondList->isClosed());
    EXPECT_EQ(graph->read<MonitorRecordingsController>(), secondList);

    const auto firstPreview = installPreview();
    const auto secondPreview = installPreview();
    EXPECT_TRUE(firstPreview->isClosed());
    EXPECT_FALSE(secondPreview->isClosed());
    EXPECT_EQ(graph->read<MonitorRecordingPreview>(), secondPreview);
    EXPECT_FALSE(secondList->isClosed()) << "each kind replaces only its own";
}

TEST_F(MonitorRecordingsInstallationTest, AStoreThatIsNotTheGraphsIsRefusedAndRemovesNothing) {
    const auto list = installList();
    const auto preview = installPreview();
    expectError<StateError>([&] { runAdvancing(screens->installMonitorRecordings(*graph, nullptr)); },
                            kRecordingStoreOfAnotherGraph);
    expectError<StateError>(
        [&] { runAdvancing(screens->installMonitorRecordingPreview(*graph, [] { return true; }, nullptr)); },
        kRecordingStoreOfAnotherGraph);
    EXPECT_EQ(graph->read<MonitorRecordingsController>(), list);
    EXPECT_EQ(graph->read<MonitorRecordingPreview>(), preview);
    EXPECT_FALSE(list->isClosed());
    EXPECT_FALSE(preview->isClosed());

    // The graph's store is not another registry's.
    AppServices foreign;
    expectError<StateError>([&] { runAdvancing(screens->installMonitorRecordings(foreign, recordings)); },
                            kRecordingStoreOfAnotherGraph);
}

TEST_F(MonitorRecordingsInstallationTest, RestrictedContactsFailBothAfterTheOldOnesWent) {
    const auto list = installList();
    const auto preview = installPreview();
    runAdvancing(awaitResult(graph->read<ContactAccessService>()->setRestricted(true)));
    ASSERT_TRUE(graph->read<ContactAccessService>()->restricted.value());

    expectError<StateError>([&] { installList(); }, kRecordingArchiveUnavailable);
    expectError<StateError>([&] { installPreview(); }, kVisiblePreviewUnavailable);
    EXPECT_TRUE(list->isClosed());
    EXPECT_TRUE(preview->isClosed());
    EXPECT_FALSE(graph->contains<MonitorRecordingsController>());
    EXPECT_FALSE(graph->contains<MonitorRecordingPreview>());
}

TEST_F(MonitorRecordingsInstallationTest, AnInvisiblePreviewIsRefusedAfterTheOldOneWent) {
    const auto preview = installPreview();
    expectError<StateError>([&] { installPreview([] { return false; }); }, kVisiblePreviewUnavailable);
    expectError<StateError>([&] { installPreview(nullptr); }, kVisiblePreviewUnavailable);
    EXPECT_TRUE(preview->isClosed());
    EXPECT_FALSE(graph->contains<MonitorRecordingPreview>());
}

TEST_F(MonitorRecordingsInstallationTest, ThePermissionStaysWithTheAccountOfTheInstallation) {
    const auto login = graph->read<LoginController>();
    const QString account = login->userId.value();
    const auto permitted = monitorRecordingsPermitted(*graph);
    const auto list = installList();

    login->userId = QStringLiteral("another-account");
    EXPECT_FALSE(permitted());
    // An installation now binds the other account.
    const auto other = installList();
    EXPECT_TRUE(monitorRecordingsPermitted(*graph)());

    login->userId = account;
    EXPECT_TRUE(permitted());
    EXPECT_FALSE(other->isClosed());

    // Communication withdrawn, and contacts restricted.
    graph->read<CommunityPolicyService>()->termsAccepted = false;
    EXPECT_FALSE(permitted());
    graph->read<CommunityPolicyService>()->termsAccepted = true;
    EXPECT_TRUE(permitted());
    runAdvancing(awaitResult(graph->read<ContactAccessService>()->setRestricted(true)));
    EXPECT_FALSE(permitted());
}

TEST_F(MonitorRecordingsInstallationTest, TheInstalledListFollowsTheCellsItsPermissionReads) {
    const auto login = graph->read<LoginController>();
    const QString account = login->userId.value();
    const auto list = installList();
    untilIdle(*list);

    // Permitted again after a change: the list reads its pages anew.
    login->userId = QStringLiteral("another-account");
    EXPECT_FALSE(list->loading());
    login->userId = account;
    EXPECT_TRUE(list->loading()) << "the account's return refreshes the list";
    untilIdle(*list);

    graph->read<CommunityPolicyService>()->termsAccepted = false;
    graph->read<CommunityPolicyService>()->termsAccepted = true;
    EXPECT_TRUE(list->loading()) << "communication allowed again refreshes the list";
    untilIdle(*list);
}

}  // namespace
}  // namespace ulvox::test
