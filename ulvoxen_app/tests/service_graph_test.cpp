// The service graph built whole, over in-memory platform collaborators on
// virtual time: the order in which the rows register and close, a history
// that does not open, the tolerated readiness failures, the stand-ins under
// the types of the services they stand for, and the notification callbacks
// that wait for the notification controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/app/contact_moment_binding.h"
#include "ulvoxen_app/app/area_voice_installation.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/app/group_media_installation.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/message_erasure.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/safety/testing/arrival_rows_test_support.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"

namespace ulvox::test {
namespace {

using ServiceGraphTest = ServiceGraphFixture;

// Each type the graph registers, and the row that registers it.
struct GraphRegistration {
    // The name is for the failure text. The row is the first one after which the type must be
    // found; before it, the type must be missing.
    const char* name;
    bool (*registered)(const AppServices&);
    int row;
};

// Turns a type into a plain function, so that types can stand in a table and be asked for in a
// loop.
template <typename T>
bool graphHas(const AppServices& services) {
    return services.contains<T>();
}

// Several types may share a row, as LoginController and LocalProfileSource do in row 19. Rows
// without an entry, such as 21 or 27, are covered by the order check alone. A type that moves to
// another row has to move here too.
const GraphRegistration kGraphRegistrations[] = {
    {"GraphLoadingFlag", graphHas<GraphLoadingFlag>, 1},
    {"LoggingService", graphHas<LoggingService>, 2},
    {"FieldDiagnosticsService", graphHas<FieldDiagnosticsService>, 3},
    {"BatterySource", graphHas<BatterySource>, 4},
    {"LocationSource", graphHas<LocationSource>, 5},
    {"ErrorHandlerService", graphHas<ErrorHandlerService>, 6},
    {"MediaOptimizationService", graphHas<MediaOptimizationService>, 7},
    {"AudioRecordingService", graphHas<AudioRecordingService>, 8},
    {"LocalMediaIndicators", graphHas<LocalMediaIndicators>, 9},
    {"DeviceIdentityService", graphHas<DeviceIdentityService>, 10},
    {"WebCryptoEncryptionService", graphHas<WebCryptoEncryptionService>, 11},
    {"DatabaseService", graphHas<DatabaseService>, 12},
    {"LocalFileVault", graphHas<LocalFileVault>, 13},
    {"AttachmentStore", graphHas<AttachmentStore>, 14},
    {"AttachmentPlaybackSessions", graphHas<AttachmentPlaybackSessions>, 15},
    {"CommunityPolicyService", graphHas<CommunityPolicyService>, 16},
    {"AgeGateService", graphHas<AgeGateService>, 17},
    {"ContactAccessService", graphHas<ContactAccessService>, 18},
    {"LoginController", graphHas<LoginController>, 19},
    {"LocalProfileSource", graphHas<LocalProfileSource>, 19},
    {"ContactDetailsProfile", graphHas<ContactDetailsProfile>, 20},
    {"TrustedPeersService", graphHas<TrustedPeersService>, 22},
    {"BlacklistService", graphHas<BlacklistService>, 23},
    {"TransportService", graphHas<transport::TransportService>, 24},
    {"BitchatModeRuntime", graphHas<bitchat::BitchatModeRuntime>, 25},
    {"BitchatDiscoveryRuntime", graphHas<BitchatDiscoveryRuntime>, 25},
    {"SocialProfileRuntime", graphHas<SocialProfileRuntime>, 26},
    {"RelayModeService", graphHas<RelayModeService>, 28},
    {"BatteryModeService", graphHas<BatteryModeService>, 29},
    {"SafetyStatusService", graphHas<SafetyStatusService>, 30},
    {"ConnectionService", graphHas<ConnectionService>, 31},
    {"ConnectionHealthManager", graphHas<ConnectionHealthManager>, 32},
    {"ConnectionHealthModes", graphHas<ConnectionHealthModes>, 32},
    {"UiForegroundListener", graphHas<UiForegroundListener>, 32},
    {"EncryptionLifecycleService", graphHas<EncryptionLifecycleService>, 33},
    {"AckService", graphHas<AckService>, 34},
    {"MessageRepository", graphHas<MessageRepository>, 35},
    {"SociableRuntime", graphHas<SociableRuntime>, 36},
    {"PublicProfilePhotoRuntime", graphHas<PublicProfilePhotoRuntime>, 36},
    {"ContactMomentRuntime", graphHas<ContactMomentRuntime>, 36},
    {"MonitorRecordingStore", graphHas<MonitorRecordingStore>, 37},
    {"MessageService", graphHas<MessageService>, 38},
    {"PrivateMessageService", graphHas<PrivateMessageService>, 38},
    {"GroupMediaService", graphHas<GroupMediaService>, 40},
    {"AreaVoiceService", graphHas<AreaVoiceService>, 41},
    {"PublicVoiceArea", graphHas<PublicVoiceArea>, 41},
    {"FileAccessRevocation", graphHas<FileAccessRevocation>, 42},
    {"SosSenderService", graphHas<SosSenderService>, 43},
    {"ApplicationLock", graphHas<ApplicationLock>, 44},
    {"GraphNotifications", graphHas<GraphNotifications>, 45},
    {"ArrivalInboxService", graphHas<arrival::ArrivalInboxService>, 46},
    {"ArrivalIngressService", graphHas<arrival::ArrivalIngressService>, 46},
    {"ArrivalSenderService", graphHas<ArrivalSenderService>, 46},
    {"ArrivalRuntime", graphHas<ArrivalRuntime>, 46},
    {"PayloadManager", graphHas<PayloadManager>, 47},
    {"DevicesController", graphHas<DevicesController>, 52},
    {"DiscoveryRefresh", graphHas<DiscoveryRefresh>, 52},
    {"NotificationActionService", graphHas<NotificationActionService>, 54},
    {"JourneyReminderService", graphHas<JourneyReminderService>, 54},
};

TEST_F(ServiceGraphTest, RowsRegisterInOrderAndCloseInReverse) {
    std::vector<std::string> misplaced;
    std::vector<bool> loadingDuringBuild;
    // Set before build(), which calls it with the number of each finished row; set later, it would
    // see none of them.
    onRow = [&](int row) {
        for (const auto& registration : kGraphRegistrations) {
            // Catches both directions, too early and too late. DatabaseService belongs to row 12:
            // after row 11 it must be missing, and from row 12 on it must be there.
            if (registration.registered(*graph) != (registration.row <= row)) {
                misplaced.push_back(std::string(registration.name) + " after row " + std::to_string(row));
            }
        }
        // The null check lets a missing flag count as not loading. With the flag set after every
        // row but the last, the count of true values below is one less than the number of rows.
        loadingDuringBuild.push_back(loading && loading->loading);
    };
    build();

    std::vector<int> expected;
    for (int row = 1; row <= ServiceGraph::kRows; ++row) expected.push_back(row);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(misplaced, std::vector<std::string>{});
    // These three rows are handed on to the screen's side and noted there as well; they still
    // appear in the full list of rows above.
    EXPECT_EQ(screenRows, (std::vector<int>{49, 50, 51}));
    EXPECT_EQ(backgroundChecks, 1);
    // The spinner shows from row 1 until row 55 clears it.
    EXPECT_EQ(std::count(loadingDuringBuild.begin(), loadingDuringBuild.end(), true), ServiceGraph::kRows - 1);
    EXPECT_FALSE(loading->loading);
    // Without translation assets and without a finding runtime, neither
    // feature registers anything.
    EXPECT_FALSE(graph->contains<TranslationRuntime>());
    EXPECT_FALSE(graph->contains<TranslationPreferences>());
    EXPECT_FALSE(graph->contains<TranslationTransfers>());

    runAdvancing(awaitResult(graph->reset()));
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(*closedRows, reversed);
    // Two different calls: graph->reset() closes the services and is awaited, graph.reset() then
    // drops the registry itself. The closed rows are compared in between.
    graph.reset();
}

TEST_F(ServiceGraphTest, TheRecordingStorageStaysBoundToTheAccountSignedInAtTheBuild) {
    build();
    auto recordings = graph->read<MonitorRecordingStore>();
    auto login = graph->read<LoginController>();
    // Shows that reading works while the account is the one of the build, so the refusals below
    // come from the changed account and not from a store that was never usable.
    EXPECT_TRUE(runAdvancing(recordings->recentPage(std::nullopt)).recordings.empty());
    const QString account = login->userId.value();
    ASSERT_FALSE(account.isEmpty());
    login->userId = account + QStringLiteral("-other");
    // initialize() reports the foreign account by returning false, while the calls below throw.
    EXPECT_FALSE(runAdvancing(recordings->initialize()));
    // Turns a refusal into its text, so that a wrong message and a missing failure both show up in
    // the comparison. An exception of another type is not caught and fails the test.
    const auto failure = [this](auto task) -> std::string {
        try {
            runAdvancing(std::move(task));
        } catch (const StateError& error) {
            return error.what();
        }
        return "no failure";
    };
    EXPECT_EQ(failure(recordings->recentPage(std::nullopt)), "Recording account retired");
    // The two calls fail with different texts: reading names the account, preparing a new
    // recording names the storage.
    EXPECT_EQ(failure(recordings->prepare(MonitorRecordingKind::audio, "peer", {})), "Recording storage retired");
    // Put back so that the graph closes under the account it was built with.
    login->userId = account;
    runAdvancing(awaitResult(graph->reset()));
    graph.reset();
}

TEST_F(ServiceGraphTest, TheLifecycleWatcherSwitchesTheBuiltGraphsHealthModes) {
    // The watcher reads both roles from the graph at every change; with
    // neither registered it only logged that the health manager was missing.
    build();
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // The binding is one for the whole process. It is reset before the watcher is made and again
    // at the end, so that a state set in one test does not carry over into another.
    binding.reset();
    LifecycleWatcher watcher(*graph, binding);
    // Held by the test, so the service can be looked at without asking the registry again.
    const auto health = graph->read<ConnectionHealthManager>();
    binding.setState(AppLifecycleState::paused);
    EXPECT_FALSE(health->isForeground());
    // The foreground flag alone would not show that the mode has an effect; the delay after which
    // an endpoint counts as lost must change with it, in both directions.
    EXPECT_EQ(health->endpointLostDelay(), ConnectionHealthManager::kBackgroundEndpointLostDelay);
    binding.setState(AppLifecycleState::resumed);
    EXPECT_TRUE(health->isForeground());
    EXPECT_EQ(health->endpointLostDelay(), ConnectionHealthManager::kForegroundEndpointLostDelay);
    runAdvancing(awaitResult(graph->reset()));
    // Past the graph's disposal a change reaches nothing and breaks nothing.
    binding.setState(AppLifecycleState::paused);
    binding.reset();
    graph.reset();
}

TEST_F(ServiceGraphTest, AHistoryThatDoesNotOpenClosesTheRowsBeforeIt) {
    auto options = history();
    // Throws at the point where the history database would be opened, which is the work of row 12.
    options.factory = [](const std::string&) -> std::unique_ptr<SqlDatabase> { throw StateError("Disk unavailable"); };
    // Kept outside the graph, so that their state can still be examined after the registry has
    // closed them.
    std::shared_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<BatterySource> battery;
    onRow = [&](int row) {
        if (row == 9) indicators = graph->read<LocalMediaIndicators>();
        if (row == 4) battery = graph->read<BatterySource>();
    };
    try {
        build({}, options);
        FAIL() << "the build went on";
    } catch (const std::exception& error) {
        // The log is compared with the text of the caught exception, so the record and what the
        // caller receives must tell the same cause.
        EXPECT_TRUE(logged(LogLevel::fatal, std::string(ServiceGraph::kFailed) + error.what())) << error.what();
    }
    // A row is noted once it has finished, so the failing row 12 is missing from the list.
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_FALSE(graph->contains<DatabaseService>());
    // The failed build leaves closing to its caller: up to the reset below, the services of the
    // finished rows are still in use.
    EXPECT_FALSE(indicators->disposed());

    runAdvancing(awaitResult(graph->reset()));
    // The reset closes what was started and nothing more: eleven rows ran, and the same eleven
    // close, the latest first.
    EXPECT_EQ(*closedRows, (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(indicators->disposed());
    // A disposed battery source reads nothing, although the battery is half
    // full.
    EXPECT_TRUE(run(battery->read()).isEmpty());
    graph.reset();
}

TEST_F(ServiceGraphTest, ATransportThatDoesNotInitializeIsNeverRegistered) {
    EXPECT_THROW(build([](ServiceGraphPlatform& settings) {
                     // The mesh stores are asked for while the transport of row 24 is being set
                     // up, so this failure strikes after 23 finished rows.
                     settings.transport.meshStores = [](DatabaseService*) -> MeshRouterStores {
                         throw StateError("Mesh stores unreadable");
                     };
                 }),
                 StateError);
    // Asked for first, because back() on an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), 23);
    EXPECT_FALSE(graph->contains<transport::TransportService>());
    EXPECT_TRUE(std::any_of(records->begin(), records->end(), [](const LogRecord& record) {
        return record.level == LogLevel::fatal &&
               record.text == std::string(ServiceGraph::kFailed) + "Mesh stores unreadable";
    }));
    runAdvancing(awaitResult(graph->reset()));
    EXPECT_EQ(closedRows->size(), 23U);
    EXPECT_EQ(closedRows->front(), 23);
    graph.reset();
}

// The group media source whose start finds its storage unreadable.
class UnreadableGroupMediaSource final : public GroupMediaSourceSide {
public:
    // Wraps the real source and changes its readiness alone; the transport and the posts are
    // passed through, so the service around it meets an otherwise ordinary source.
    explicit UnreadableGroupMediaSource(std::shared_ptr<GroupMediaSourceSide> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<void> ready() override {
        throw StateError("Feature storage unreadable");
        // Not reached, yet needed: without a co_return this would be an ordinary function that
        // throws at the call. As a coroutine it keeps the exception in the task, and the caller
        // meets it at the co_await, as with a real storage failure.
        co_return;
    }
    std::function<void()> attachTransport(std::function<QCoro::Task<void>()> close) override {
        return m_inner->attachTransport(std::move(close));
    }
    QCoro::Task<std::string> post(std::string token, std::function<bool()> foreground,
                                  std::shared_ptr<PrivateGroupEngine> engine,
                                  std::shared_ptr<const AttachmentSource> file, std::string groupId, bool noFastRoute,
                                  bool ptt, std::string text) override {
        return m_inner->post(std::move(token), std::move(foreground), std::move(engine), std::move(file),
                             std::move(groupId), noFastRoute, ptt, std::move(text));
    }

private:
    std::shared_ptr<GroupMediaSourceSide> m_inner;
};

// A social profile store over the graph's database whose records cannot be
// read.
class UnreadableSocialRecords final : public SocialRecordStore {
public:
    // The pointer is handed back by database() and not used for access; it tells over which
    // database this store stands.
    explicit UnreadableSocialRecords(const void* database) : m_database(database) {}
    QCoro::Task<std::optional<std::string>> read(std::string, std::string) override {
        throw StateError("Feature storage unreadable");
        co_return std::nullopt;
    }
    QCoro::Task<void> commit(std::string, FeatureUpserts, FeatureDeletes, AdmissionCheck) override {
        throw StateError("Feature storage unreadable");
        co_return;
    }
    const void* database() const override { return m_database; }

private:
    const void* m_database;
};

TEST_F(ServiceGraphTest, TheToleratedReadinessFailuresAreLoggedAndTheBuildGoesOn) {
    struct Case {
        // Used for the trace, so that a failure names the row whose feature was made to fail.
        int row;
        std::function<void(ServiceGraphFeatures&)> failing;
    };
    const std::vector<Case> cases = {
        {26,
         [](ServiceGraphFeatures& features) {
             // Row 26 builds its runtime with the graph's own services and a store that throws on
             // reading and on writing, so the failure comes from the records and not from a
             // missing collaborator.
             features.socialProfile = [](AppServices& services, FailureLogger logger) {
                 return services.registerService(std::make_shared<SocialProfileRuntime>(
                     services.read<ContactAccessService>(), services.read<LoginController>(), logger, nullptr,
                     services, std::make_shared<UnreadableSocialRecords>(services.read<DatabaseService>().get()),
                     transportSocialPort(services.read<transport::TransportService>())));
             };
         }},
        {36,
         [](ServiceGraphFeatures& features) {
             features.sociable = [](AppServices& services, FailureLogger logger) {
                 // Row 36 installs its features as usual first and then exchanges the moments
                 // runtime, so that the others in the row stay real.
                 SociableFeatures installed = installSociableFeatures(services, logger);
                 installed.moments = std::make_shared<FailingReadiness<ContactMomentRuntime>>(
                     services.read<MessageRepository>(), logger, services, installed.sociable,
                     contactMomentTransport(services));
                 return installed;
             };
         }},
        {40,
         [](ServiceGraphFeatures& features) {
             features.groupMediaSides = [](GroupMediaSideInputs inputs) {
                 GroupMediaSides sides = unboundGroupMediaSides(inputs);
                 // Row 40 keeps the sides of an unbound service and wraps the source among them,
                 // which is the part whose readiness is awaited.
                 sides.source = std::make_shared<UnreadableGroupMediaSource>(sides.source);
                 return sides;
             };
         }},
        {41,
         [](ServiceGraphFeatures& features) {
             features.areaVoice = [](AppServices& services, FailureLogger logger) {
                 return std::make_shared<FailingReadiness<AreaVoiceService>>(
                     areaVoiceServiceInputs(services, logger, nullptr));
             };
         }},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.row);
        // The cases share the fixture's lists. A warning left from the case before would satisfy
        // the check below, even if this one had logged nothing.
        records->clear();
        rows.clear();
        closedRows->clear();
        build([&](ServiceGraphPlatform& settings) { failing.failing(settings.features); });
        // Here the number of rows is the full one, unlike in the two tests above, where a failing
        // database stops after 11 rows and a failing transport after 23.
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(ServiceGraph::kRows));
        EXPECT_TRUE(logged(LogLevel::warning, "Feature storage unreadable"));
        runAdvancing(awaitResult(graph->reset()));
        graph.reset();
    }
}

// The public walkie-talkie and the voice preview read public voice through
// a port over the graph: installed with the area voice service, and
// following its availability and the login.
TEST_F(ServiceGraphTest, ThePublicVoicePortFollowsTheAreaVoiceServiceAndTheLogin) {
    build();
    const auto area = graph->read<PublicVoiceArea>();
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->installed());
    // Compared with the service behind the port and not with a fixed value, since the port has to
    // pass on what the service says, whichever answer that is.
    EXPECT_EQ(area->voiceAvailable(), graph->read<AreaVoiceService>()->available());
    EXPECT_EQ(area->deviceId(), graph->read<LoginController>()->userId.value().toStdString());
    EXPECT_EQ(area->areaVoicePermitted(),
              transport::publicAreaIn(*graph->read<transport::TransportService>()).areaVoicePermitted());
    int changes = 0;
    // The watch hands back the function that ends it; the test calls it below and then expects
    // silence.
    const auto stop = area->watchInputs([&changes] { ++changes; });
    // The value is turned over and not set to a fixed one, so this is a real change whatever the
    // profile started with.
    graph->read<LoginController>()->discoverable = !graph->read<LoginController>()->discoverable.value();
    EXPECT_GE(changes, 1) << "a change of the profile's visibility is an input of the room";
    stop();
    // The count at the moment of the unsubscribe. One change may be reported more than once, so
    // the check after it compares with this number and not with 1.
    const int seen = changes;
    graph->read<LoginController>()->discoverable = !graph->read<LoginController>()->discoverable.value();
    EXPECT_EQ(changes, seen) << "nothing after the unsubscribe";
}

// The application registers the real group media service with its
// transfer attached to the transport; while its source is not bound,
// erasures of all history still run through it.
TEST_F(ServiceGraphTest, RegistersTheGroupMediaServiceWithItsTransferAttached) {
    build();
    const auto media = graph->read<GroupMediaService>();
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->started());
    EXPECT_TRUE(graph->read<transport::TransportService>()->groupEntries().groupMediaAttached());
    const auto tiles = graph->read<GroupMediaPresentations>();
    ASSERT_NE(tiles, nullptr);
    // An unknown group yields an empty result and not an exception, so a tile for a group that has
    // gone can simply show nothing.
    EXPECT_EQ(runAdvancing(tiles->presentation("g", "p")), std::nullopt) << "no such group here";
    bool erased = false;
    // Runs an erasure of the whole history through the registered guards. The flag shows that they
    // let the action itself run, which a guard that waited for the unbound source would prevent.
    runAdvancing(graph->read<MessageRepository>()->historyGuards().run(
        MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
            erased = true;
            co_return;
        }));
    EXPECT_TRUE(erased);
    runAdvancing(awaitResult(graph->reset()));
    // The pointer held by the test keeps the service alive past the reset, so that its closed
    // state can be read.
    EXPECT_FALSE(media->started());
    EXPECT_TRUE(media->isClosed());
    graph.reset();
}

// A graph whose group media was used: the local user may communicate, is
// a joined member of a group with Bob, and has posted a file to it, whose
// own tile shows the file.
class GroupMediaInUseTest : public ServiceGraphFixture {
protected:
    // Fills media and transport for the tests below. A failed ASSERT leaves this function alone
    // and not the test that called it, which is why the callers ask HasFatalFailure() before they
    // go on.
    void buildAndPost() {
        runAdvancing(preferences->reload());
        build();
        media = graph->read<GroupMediaService>();
        transport = graph->read<transport::TransportService>();
        ASSERT_TRUE(transport->groupState().groupsReady());
        // Taken from the engine, so that the owner and the member entry in the manifest match the
        // identity under which the post is made.
        const PeerProfile local = transport->groupEngine().inputs().localProfile();
        // Replaces the parts of the prepared manifest that name people. The roster carries a
        // commitment for each of the two members, so it has to be changed together with the member
        // list and in the same order.
        PrivateGroup group = GroupEngineBed::group("g1", [&local](ValueMap& manifest) {
            manifest.set("owner", local.id);
            manifest.set("members", Value(ValueList{Value(local.toJson()), Value(GroupEngineBed::bobProfile().toJson())}));
            manifest.set("roster", Value(ValueList{Value(PrivateGroup::memberCommitment("g1", local)),
                                                   Value(PrivateGroup::memberCommitment("g1", GroupEngineBed::bobProfile()))}));
        });
        // Being listed in the manifest is not the same as having joined; both sides are marked as
        // joined, so the group is in use and not merely offered.
        group.joined = {local.id, GroupEngineBed::bobProfile().id};
        auto installed = std::make_shared<PrivateGroup>(std::move(group));
        // The captures live in the function object and not in the coroutine's frame, so the object
        // must exist until the coroutine ends; it is therefore moved into change() and not left to
        // a temporary.
        std::function<QCoro::Task<void>()> install = [this, installed]() -> QCoro::Task<void> {
            transport->groupEngine().state().installGroup(installed);
            co_return;
        };
        // The group is installed from within the engine's change() and not directly from the test,
        // so the new state comes about the way the engine's other changes do.
        runAdvancing(transport->groupEngine().change(std::move(install)));
        const std::string post = runAdvancing(media->post(
            "g1", std::make_shared<NamedMemoryFile>(Bytes(20'000, 0x5a), "notes.bin"), [] { return true; }));
        const std::optional<GroupMediaPresentation> tile = runAdvancing(media->presentation("g1", post));
        ASSERT_TRUE(tile.has_value());
        EXPECT_TRUE(tile->filePath.has_value()) << "an own post shows its file";
        // As many bytes as the posted file has: an own post is complete at once and does not wait
        // for a transfer.
        EXPECT_EQ(tile->bytesHeld, 20'000);
    }

    // These pointers let a test examine the services after the graph has closed. They also keep
    // the services alive, so a test that asks whether anything stayed behind has to drop them
    // first.
    std::shared_ptr<GroupMediaService> media;
    std::shared_ptr<transport::TransportService> transport;
};

// The whole graph closes in the reverse order of its start before any of
// it goes: group media closes while the transport it attached to still
// runs, the transport's own close comes later, and once the graph is
// dropped nothing of it stays behind.
TEST_F(GroupMediaInUseTest, TheGraphClosesGroupMediaBeforeTheTransportAndLeavesNothingBehind) {
    buildAndPost();
    if (HasFatalFailure()) return;
    // The counter belongs to the whole process and may already hold something from earlier tests,
    // so the end is compared with this value and not with zero.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    // Starts as false, so the test also fails if the signal does not come at all.
    bool transportOpenAtMediaClose = false;
    QObject::connect(media.get(), &GroupMediaService::startedChanged, [this, &transportOpenAtMediaClose] {
        // The signal reports both directions; the moment of interest is the change to not started.
        // The transport is asked right then, since after the reset both are closed and the order
        // could no longer be seen.
        if (!media->started()) transportOpenAtMediaClose = !transport->shutdownState().shutdownBegun();
    });
    runAdvancing(awaitResult(graph->reset()));
    EXPECT_TRUE(transportOpenAtMediaClose) << "group media closes before the transport shuts down";
    EXPECT_TRUE(media->isClosed());
    EXPECT_TRUE(transport->isClosed());
    EXPECT_FALSE(transport->groupEntries().groupMediaAttached());
    // Weak pointers, taken while the services are still held. They do not keep anything alive, and
    // once the last owner has gone they report it.
    const std::weak_ptr<GroupMediaService> weakMedia = media;
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    const std::weak_ptr<PrivateGroupEngine> engine = transport->groupState().sharedEngine();
    // With the test's own pointers and the registry gone, whatever is still alive is held by the
    // services among themselves, in a ring that would not come apart.
    media.reset();
    transport.reset();
    graph.reset();
    EXPECT_TRUE(weakMedia.expired());
    EXPECT_TRUE(weakTransport.expired());
    EXPECT_TRUE(engine.expired());
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived);
}

// A registry dropped without a reset still lets its services go: group
// media takes its transfer back from the transport as it goes, so neither
// keeps the other, and nothing it built reaches its inbox afterwards.
TEST_F(GroupMediaInUseTest, AGraphDroppedWithoutItsCloseStillLetsGroupMediaAndTheTransportGo) {
    buildAndPost();
    if (HasFatalFailure()) return;
    const std::weak_ptr<GroupMediaService> weakMedia = media;
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    const std::weak_ptr<PrivateGroupEngine> engine = transport->groupState().sharedEngine();
    // The same end as above, but without graph->reset(): the services are not asked to close, and
    // their destructors have to undo the ties.
    media.reset();
    transport.reset();
    graph.reset();
    // No awaited close has run here, so the loop gets its turn between the drop and the checks.
    settle();
    EXPECT_TRUE(weakMedia.expired());
    EXPECT_TRUE(weakTransport.expired());
    EXPECT_TRUE(engine.expired()) << "the transfer, its files and its source keep each other and the engine";
}

TEST_F(ServiceGraphTest, StandInsTakeTheTypesOfTheServicesTheyStandFor) {
    build();
    // Registered under the roles the real services will take, answering as
    // a device without the feature does.
    EXPECT_EQ(std::dynamic_pointer_cast<PrivateMessageService>(graph->read<MessageService>()),
              graph->read<PrivateMessageService>());
    EXPECT_EQ(std::dynamic_pointer_cast<PrivateAckService>(graph->read<AckService>()),
              graph->read<PrivateAckService>());
    EXPECT_EQ(std::dynamic_pointer_cast<safety::SafetyStatusService>(graph->read<SafetyStatusService>()),
              graph->read<safety::SafetyStatusService>());
    EXPECT_EQ(std::dynamic_pointer_cast<sos::SosSenderService>(graph->read<SosSenderService>()),
              graph->read<sos::SosSenderService>());
    // Only the class behind the role is checked here and for the location source; no second
    // registration is compared.
    EXPECT_NE(std::dynamic_pointer_cast<arrival::ArrivalSenderService>(graph->read<ArrivalSenderService>()), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<arrival::ArrivalRuntime>(graph->read<ArrivalRuntime>()),
              graph->read<arrival::ArrivalRuntime>());
    EXPECT_NE(std::dynamic_pointer_cast<DeviceLocationSource>(graph->read<LocationSource>()), nullptr);

    auto messages = graph->read<MessageService>();
    EXPECT_EQ(run(messages->sendMessage("Hello", "", "Peer", {})), std::nullopt);
    // The transport hands received messages to the message service.
    EXPECT_TRUE(graph->read<transport::TransportService>()->applicationDispatch().features.receiveMessage);
    EXPECT_FALSE(graph->read<FieldDiagnosticsService>()->recording());
    EXPECT_EQ(graph->read<RelayModeService>()->state().value(), RelayModeState::unavailable);
    EXPECT_FALSE(graph->read<ArrivalSenderService>()->outgoing().has_value());
    EXPECT_EQ(graph->read<WebCryptoEncryptionService>()->generateMessageHash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The transport's revocation hook reaches the message service.
    auto hook = graph->read<FileAccessRevocation>()->revocationHook();
    // Checked before the call, because calling an empty std::function throws.
    ASSERT_TRUE(hook);
    run(hook("peer"));
}

// A function of its own and not a coroutine lambda: its parameters are copied into the coroutine's
// frame and stay valid across the await, which the captures of a lambda would not do once the
// lambda is gone.
QCoro::Task<void> recordRevocation(std::vector<std::string>* revoked, FileAccessRevocation::Hook then,
                                   std::string contactId) {
    // Copied into the list first, since the next line moves the identifier on to the earlier hook.
    revoked->push_back(contactId);
    if (then) co_await then(std::move(contactId));
}

// The notification actions replace the revocation hook after the transport
// is built, to hold the contact's actions while its files are revoked: the
// transport's own revocation (a pairing reset, a replaced contact) must run
// the hook set at that moment, not the message service behind it.
TEST_F(ServiceGraphTest, TheTransportsFileRevocationRunsTheHookSetNow) {
    build();
    auto revocation = graph->read<FileAccessRevocation>();
    std::vector<std::string> revoked;
    // The capture reads the present hook before the new one is set, so the chain ends at the
    // message service. Read inside the call instead, it would find this very hook and call itself.
    revocation->setRevocationHook([&revoked, then = revocation->revocationHook()](std::string contactId) {
        return recordRevocation(&revoked, then, std::move(contactId));
    });
    const auto files = transportDependencies(*graph).fileSide;
    ASSERT_TRUE(files);
    run(files->revokeIncomingFiles("peer"));
    // Exactly one entry: the replaced hook was reached, and reached once.
    EXPECT_EQ(revoked, std::vector<std::string>{"peer"});
}

TEST_F(ServiceGraphTest, NotificationCallbacksWaitForTheNotificationController) {
    std::vector<std::string> before;
    onRow = [&](int row) {
        // Row 44 is the last one before GraphNotifications is registered in row 45, so the
        // transport already has its callbacks while there is nobody to receive them.
        if (row != 44) return;
        auto notifiers = transportDependencies(*graph).notifiers;
        notifiers.areaAlert("post-1");
        notifiers.userNearby("device-1");
        // A copy of the calls at this moment; later calls go to the same list and would hide
        // whether the early ones had arrived.
        before = notifications->calls;
    };
    build();
    EXPECT_EQ(before, std::vector<std::string>{});

    auto notifiers = transportDependencies(*graph).notifiers;
    notifiers.areaAlert("post-1");
    notifiers.groupMessage("group-1", "{}");
    notifiers.peerRecognized("old", "new");
    notifiers.userNearby("device-1");
    // Each call appears once, from the second round. The early "post-1" and "device-1" were
    // dropped and not kept for later, or they would stand in the list twice.
    EXPECT_EQ(notifications->calls,
              (std::vector<std::string>{"area post-1", "group group-1", "peer old>new", "nearby device-1"}));
}

TEST_F(ServiceGraphTest, ErasedMessagesTakeTheirArrivalCheckInsAlong) {
    build();
    // Storage owns no arrival table: the graph registers the arrival
    // ingress's part in erasures on the history database.
    // The graph's own work keeps the storage worker busy: every read and
    // write here is a job on it.
    auto database = graph->read<DatabaseService>();
    run(database->run([](SqlDatabase& db) {
        // Two check-ins of the same contact that differ in their message, so that an erasure by
        // contact instead of by message would be noticed.
        storeArrivalRecord(db, "peer", "kept");
        storeArrivalRecord(db, "peer", "erased");
    }));
    // The erasure is given the database and nothing about arrivals; that the check-in goes too
    // depends on what the graph registered on this database.
    run(MessageErasure(*database).deleteMessage("erased"));
    EXPECT_EQ(run(database->run([](SqlDatabase& db) { return arrivalRecordMessages(db); })),
              std::vector<std::string>{"kept"});
}

TEST_F(ServiceGraphTest, BundlesNameEveryPlainMemberAndReadAccessorsLate) {
    build();
    const MessageDependencies bundle = messageDependencies(*graph);
    // Plain members are filled when the bundle is made. The two compared with a call, transport()
    // and devicesController(), are looked up in the graph when they are asked for.
    EXPECT_EQ(bundle.database, graph->read<DatabaseService>());
    EXPECT_EQ(bundle.messageRepository, graph->read<MessageRepository>());
    EXPECT_EQ(bundle.transport(), graph->read<transport::TransportService>());
    EXPECT_EQ(bundle.devicesController(), graph->read<DevicesController>());

    // An empty registry makes the bundle fail at once, when its plain members are read, and not
    // later at the first use of a missing service.
    AppServices empty;
    EXPECT_THROW(messageDependencies(empty), StateError);
}

}  // namespace
}  // namespace ulvox::test
