// The recordings list on the real store's catalogue: an empty list, a full
// page and the next one that finds nothing, refreshes that reread every
// page shown, unreadable rows, interrupted recordings without Play, an
// erasure that drops rows at once, deletions that hold every Play, the
// release before leaving (and its retry), and the refresh after a preview.
#include "ulvoxen_app/screens/recordings/monitor_recordings_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screen_host.h"
#include "ulvoxen_app/screens/recordings/tests/recording_screens_fixture.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox {
namespace {

using test::awaitResult;

// Releasing fails the first time the registry lets the list go.
class FlakyReleaseScreens final : public RecordingScreensPort {
public:
    explicit FlakyReleaseScreens(DirectRecordingScreens& direct) : m_direct(direct) {}
    QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> installMonitorRecordingPreview(
        AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) override {
        return m_direct.installMonitorRecordingPreview(services, std::move(visible), std::move(store));
    }
    QCoro::Task<std::shared_ptr<MonitorRecordingsController>> installMonitorRecordings(
        AppServices& services, std::shared_ptr<MonitorRecordingStore> store) override {
        co_await services.remove<MonitorRecordingsController>();
        auto controller = std::make_shared<MonitorRecordingsController>(std::move(store), nullptr);
        services.registerService<MonitorRecordingsController>(
            controller, [this](MonitorRecordingsController&) -> QCoro::Task<void> {
                if (failures-- > 0) {
                    throw StateError("Recording archive unavailable");
                }
                co_return;
            });
        co_return controller;
    }
    QVideoSink* recordingPicture(std::int64_t) const override { return nullptr; }
    int failures = 1;

private:
    DirectRecordingScreens& m_direct;
};

class MonitorRecordingsTest : public test::RecordingScreensFixture {
protected:
    void TearDown() override {
        if (screen) run(screen->dispose());
        screen.reset();
        run(awaitResult(services.reset()));
        test::RecordingScreensFixture::TearDown();
    }

    // Ready rows written straight into the catalogue's namespace, newest
    // last, without files: enough to list them.
    void insertReady(int count, const std::string& peer = "monitor",
                     MonitorRecordingState state = MonitorRecordingState::ready) {
        const MonitorRecordingCatalog names(
            "me", [] { return true; }, *m_database);
        for (int i = 0; i < count; ++i) {
            ++rows;
            MonitorRecording::Fields fields;
            fields.id = nextId();
            fields.account = "me";
            fields.peer = peer;
            fields.createdAt = ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000 + rows * 1'000'000LL));
            fields.reservedBytes = 1000;
            fields.state = state;
            if (state != MonitorRecordingState::pending) {
                fields.bytes = 1000;
                fields.durationMs = 5000;
                fields.sha256 = std::string(64, 'a');
            }
            const MonitorRecording recording(fields);
            m_database->database()
                .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
                .bindAll(names.nameSpace(), SqlValue(recording.id()), SqlValue(recording.encode()),
                         SqlValue(recording.createdAtMilliseconds()))
                .run();
        }
    }

    void insertUnreadable() {
        const MonitorRecordingCatalog names(
            "me", [] { return true; }, *m_database);
        m_database->database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(names.nameSpace(), SqlValue(nextId()), SqlValue(std::string("{not a record")),
                     SqlValue(std::int64_t{1'714'557'600'000}))
            .run();
    }

    MonitorRecordingsScreen& open(RecordingScreensPort* port = nullptr) {
        screen = std::make_unique<MonitorRecordingsScreen>(services, port ? *port : direct, host, store,
                                                           test::englishTexts());
        screen->start();
        settle();
        if (auto preparing = screen->preparing()) run(awaitResult(*preparing));
        settle();
        return *screen;
    }

    MonitorRecordingsController& list() { return *screen->controller(); }

    int rows = 0;
    AppServices services;
    DirectRecordingScreens direct{[this] { return permitted; }, previewHooks()};
    test::ScriptedRecordingScreenHost host;
    std::unique_ptr<MonitorRecordingsScreen> screen;
};

TEST_F(MonitorRecordingsTest, AnEmptyArchiveShowsNoRecordingsAndNoMore) {
    open();
    EXPECT_TRUE(list().entries().empty());
    EXPECT_FALSE(list().hasMore());
    EXPECT_TRUE(screen->showsEmpty());
    EXPECT_FALSE(screen->showsMore());
    EXPECT_FALSE(screen->showsError());
}

TEST_F(MonitorRecordingsTest, AFullPageOffersMoreAndTheNextPageFindsNothing) {
    insertReady(256);
    open();
    EXPECT_EQ(list().entries().size(), 256u);
    EXPECT_TRUE(screen->showsMore());
    screen->loadMore();
    settle();
    run(awaitResult(list().loadMore()));
    settle();
    EXPECT_EQ(list().entries().size(), 256u);
    EXPECT_FALSE(screen->showsMore());
    // Newest first.
    EXPECT_GT(list().entries().front().createdAt(), list().entries().back().createdAt());
}

TEST_F(MonitorRecordingsTest, ARefreshRereadsEveryPageShown) {
    insertReady(257);
    open();
    EXPECT_EQ(list().entries().size(), 256u);
    run(awaitResult(list().loadMore()));
    EXPECT_EQ(list().entries().size(), 257u);
    EXPECT_EQ(list().pagesLoaded(), 2);
    QAbstractItemModel& model = *qobject_cast<QAbstractItemModel*>(screen->model());
    int resets = 0;
    // Scoped to the test body: the fixture's model outlives `resets`.
    QObject scope;
    QObject::connect(&model, &QAbstractItemModel::modelReset, &scope, [&] { ++resets; });
    run(awaitResult(list().refresh()));
    EXPECT_EQ(list().entries().size(), 257u);
    EXPECT_EQ(list().pagesLoaded(), 2);
    EXPECT_FALSE(list().hasMore());
    EXPECT_EQ(model.rowCount(), 257);
    EXPECT_EQ(resets, 0);
}

TEST_F(MonitorRecordingsTest, UnreadableRowsAreCountedAndTheReadableListed) {
    insertReady(2);
    insertUnreadable();
    open();
    EXPECT_EQ(list().entries().size(), 2u);
    EXPECT_GT(list().unreadable(), 0);
    EXPECT_TRUE(screen->showsUnreadable());
}

TEST_F(MonitorRecordingsTest, AnInterruptedRecordingHasNoPlayButCanBeDeleted) {
    const MonitorRecording pending = pendingRecording();
    open();
    QAbstractItemModel& model = *qobject_cast<QAbstractItemModel*>(screen->model());
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_FALSE(model.data(model.index(0, 0), MonitorRecordingsModel::PlayableRole).toBool());
    screen->remove(QString::fromStdString(pending.id()));
    waitFor([this, &pending] { return list().entries().empty() && !screen->deleting(pending.id()); });
    EXPECT_TRUE(list().entries().empty());
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(MonitorRecordingsTest, AnErasureOfAContactsHistoryRemovesItsRowsAtOnce) {
    insertReady(2, "garden");
    insertReady(1, "monitor");
    open();
    ASSERT_EQ(list().entries().size(), 3u);
    SharedResult<void> held;
    auto erasing = eraseConversation("garden", held);
    ASSERT_EQ(list().entries().size(), 1u);
    EXPECT_EQ(list().entries().front().peer(), "monitor");
    held.complete();
    run(std::move(erasing));
}

TEST_F(MonitorRecordingsTest, OneDeletionHoldsEveryPlayAndOnlyItsOwnDelete) {
    const MonitorRecording first = readyRecording();
    const MonitorRecording second = readyRecording();
    open();
    ASSERT_EQ(list().entries().size(), 2u);
    EXPECT_TRUE(screen->playEnabled());
    screen->remove(QString::fromStdString(first.id()));
    EXPECT_FALSE(screen->playEnabled());
    EXPECT_TRUE(screen->deleting(first.id()));
    EXPECT_FALSE(screen->deleting(second.id()));
    EXPECT_TRUE(screen->deleteOpen());
    screen->preview(QString::fromStdString(second.id()));
    EXPECT_TRUE(host.previews.empty());
    waitFor([this] { return screen->playEnabled(); });
    run(awaitResult(list().refresh()));
    ASSERT_EQ(list().entries().size(), 1u);
    EXPECT_EQ(list().entries().front().id(), second.id());

    // A dismissed confirmation deletes nothing.
    host.confirms = false;
    screen->remove(QString::fromStdString(second.id()));
    settle();
    EXPECT_EQ(list().entries().size(), 1u);
}

TEST_F(MonitorRecordingsTest, BackReleasesTheListFirstAndAFailedReleaseOffersRetry) {
    FlakyReleaseScreens flaky(direct);
    open(&flaky);
    const auto controller = screen->controller();
    std::vector<bool> closedAtPop;
    host.onPop = [&] { closedAtPop.push_back(controller->isClosed()); };
    screen->leave();
    waitFor([this] { return screen->showsLeaveRetry(); });
    EXPECT_TRUE(host.pops.empty());
    screen->leave();
    waitFor([this] { return !host.pops.empty(); });
    ASSERT_EQ(closedAtPop, (std::vector<bool>{true}));
    EXPECT_TRUE(screen->canPop());
    EXPECT_FALSE(services.contains<MonitorRecordingsController>());
}

TEST_F(MonitorRecordingsTest, ReturningFromThePreviewRefreshesTheList) {
    const MonitorRecording kept = readyRecording();
    const MonitorRecording deleted = readyRecording();
    open();
    host.duringPreview = [this, deleted](MonitorRecording shown) -> QCoro::Task<void> {
        co_await store->keep(shown);
        co_await store->remove(deleted);
    };
    screen->preview(QString::fromStdString(kept.id()));
    EXPECT_TRUE(screen->previewing());
    waitFor([this] { return !screen->previewing(); });
    ASSERT_EQ(list().entries().size(), 1u);
    EXPECT_EQ(list().entries().front().state(), MonitorRecordingState::retained);
}

TEST_F(MonitorRecordingsTest, ALostPermissionEmptiesTheListAndARegainedOneReloadsIt) {
    insertReady(3);
    open();
    ASSERT_EQ(list().entries().size(), 3u);
    permitted = false;
    list().checkPermission();
    EXPECT_TRUE(list().entries().empty());
    EXPECT_FALSE(list().hasMore());
    permitted = true;
    list().checkPermission();
    settle();
    run(awaitResult(list().refresh()));
    EXPECT_EQ(list().entries().size(), 3u);
}

}  // namespace
}  // namespace ulvox
