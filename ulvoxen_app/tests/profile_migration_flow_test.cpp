// The profile migration flow over the real login controller, age gate and
// contact access with an injected transfer: when a transfer may be offered,
// the receiver's endpoint, a source whose guard a block withdraws, the
// remembered frame, and the operations this device lacks.
#include "ulvoxen_app/app/profile_migration_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDateTime>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Drives the profile migration flow over real login, age and contact services whose state the
// tests set by hand. The fixture's open builds the services in order, waits for the age gate and
// the login controller, and creates the flow last with a recording transfer. That transfer stores
// the snapshot it is given, runs an optional callback and only then asks the flow's guard. Tests
// use the callback to change state in the middle of a preparation. Other tests finish a retired
// source or clear leftovers, and read the result from the in-memory markers or the journal in a
// history database.
class MigrationAgeRecords final : public AgeRecordStore {
public:
    explicit MigrationAgeRecords(std::string text) : m_text(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        auto text = m_text;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        m_text = std::move(text);
        co_return;
    }

private:
    std::string m_text;
};

// The real services, never loaded from storage: the test sets their cells.
class MigrationCommunityPolicy final : public CommunityPolicyService {
public:
    explicit MigrationCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

class MigrationContactAccess final : public ContactAccessService {
public:
    MigrationContactAccess(PreferencesStore& store, std::shared_ptr<AgeGateService> gate)
        : ContactAccessService(store, std::move(gate)) {}
    void onInit() override {}
};

class MigrationBlacklist final : public BlacklistService {
public:
    using BlacklistService::BlacklistService;
    void onInit() override {}
};

// Holds the mode last written, and erasing returns it to ordinary. It is not tied to the mode
// given to open: a test may open a moved profile while the markers still say ordinary, so a later
// change here was written by the flow.
class MemoryMarkers final : public ProfileMigrationMarkers {
public:
    QCoro::Task<ProfileMigrationMode> readMode() override { co_return mode; }
    QCoro::Task<void> erase() override {
        mode = ProfileMigrationMode::ordinary;
        co_return;
    }
    QCoro::Task<void> write(ProfileMigrationMode written) override {
        mode = written;
        co_return;
    }
    ProfileMigrationMode mode = ProfileMigrationMode::ordinary;
};

class MigrationChannel final : public ProfileMigrationChannelHandle {};
class MigrationEndpoint final : public ProfileMigrationEndpointHandle {};

class ProfileMigrationFlowTest : public test::AsyncTest {
protected:
    // The defaults describe a profile that may be moved: ordinary mode, contacts loaded and a
    // nickname. Call it once at the start of a test, because the members it fills are null until
    // then.
    void open(const std::string& birthDate, ProfileMigrationMode mode = ProfileMigrationMode::ordinary,
              bool contactsLoaded = true, std::string nickname = "Mira") {
        // This name becomes the login's username and later the nickname in the snapshot. The store
        // is filled before any service receives a reference to it.
        preferences = test::MemoryPreferencesStore({{"username", nickname}});
        // The gate's clock stands still at noon on 16 December 2026, so the ages in these tests do
        // not change with the day they run.
        ageGate = services->registerService(
            std::make_shared<AgeGateService>(std::make_shared<MigrationAgeRecords>(birthDate), timers,
                                             [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
        run(test::awaitResult(ageGate->ready()));
        community =
            services->registerService<CommunityPolicyService>(std::make_shared<MigrationCommunityPolicy>(preferences));
        // Set by hand, because the emptied onInit reads nothing from the store. Without it the
        // flow would not be available even to an adult.
        community->termsAccepted = true;
        access = services->registerService<ContactAccessService>(
            std::make_shared<MigrationContactAccess>(preferences, ageGate));
        // False stands for contacts that are still loading, in which case no transfer may be
        // offered.
        access->loaded = contactsLoaded;
        blacklist = services->registerService<BlacklistService>(std::make_shared<MigrationBlacklist>(*services));
        login = services->registerService(std::make_shared<LoginController>(*services, preferences, mode));
        run(test::awaitResult(login->ready()));
        services->registerService<ProfileMigrationMarkers>(markers);
        // Built last, when the services registered above are in place and both ready results have
        // arrived. The step passed as the second argument completes at once, so it does not hold
        // up a test.
        flow = std::make_shared<ProfileMigrationFlow>(
            services, [] { return prepared(); }, transfer());
        services->registerService(flow);
    }

    static QCoro::Task<void> prepared() { co_return; }

    std::shared_ptr<MemoryMarkers> markers = std::make_shared<MemoryMarkers>();

    // The test's transfer: it records each snapshot and checks the guard as
    // the export does.
    class RecordingTransfer final : public ProfileMigrationTransfer {
    public:
        // Keeps a reference to the fixture, to which it reports snapshots and from which it takes
        // the callback. The fixture must therefore outlive the transfer.
        explicit RecordingTransfer(ProfileMigrationFlowTest& test) : m_test(test) {}
        // A recognisable value: the test of a prepared source expects these same 32 bytes as the
        // snapshot's binding fingerprint.
        QCoro::Task<Bytes> accountFingerprint() override { co_return Bytes(32, 0x5a); }
        QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint() override {
            co_return std::make_shared<MigrationEndpoint>();
        }
        std::shared_ptr<const MeshIdentity> migrationAccount() override { return nullptr; }
        QCoro::Task<ProfileMigrationActivation> keepRetirement(ProfileMigrationPreparedFrame, Bytes,
                                                               std::shared_ptr<const MeshIdentity>) override {
            // Unlike its neighbours, which complete quietly, this one throws, so a test that
            // reached it by mistake would not pass unnoticed.
            throw StateError("not moved here");
        }
        QCoro::Task<void> retire(std::shared_ptr<ProfileMigrationChannelHandle>, ProfileMigrationActivation) override {
            co_return;
        }
        QCoro::Task<bool> retireAgain(std::shared_ptr<ProfileMigrationChannelHandle>) override { co_return false; }
        QCoro::Task<void> keepSealed(const ProfileMigrationEndpointHandle&, ProfileMigrationOffer) override {
            co_return;
        }
        QCoro::Task<void> keepReceiving(const ProfileMigrationEndpointHandle&, ProfileMigrationBinding) override {
            co_return;
        }
        QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> keptReceiving() override { co_return std::nullopt; }
        QCoro::Task<void> forgetReceiving() override { co_return; }
        Bytes endpointFingerprint(const ProfileMigrationEndpointHandle&) override { return Bytes(32, 0x7b); }
        std::optional<std::int64_t> freeBytes() override { return std::nullopt; }
        std::shared_ptr<ProfileMigrationProfileTarget> profileTarget(
            std::function<void(ProfileMigrationMode)>) override {
            return nullptr;
        }
        QCoro::Task<ProfileMigrationFlow::Prepared> prepare(std::shared_ptr<ProfileMigrationChannelHandle>,
                                                            Guard active, Progress,
                                                            ProfileMigrationSnapshot snapshot) override {
            // The order matters. The snapshot is recorded first, so it can be examined even when
            // the preparation is cancelled. The callback comes next and may change the state, and
            // the guard is asked last, so it sees that change.
            m_test.snapshots.push_back(snapshot);
            if (m_test.duringPrepare) m_test.duringPrepare();
            if (!active()) throw FeatureAdmissionCancelled();
            // The prepared content repeats the snapshot's transfer id and fingerprint; the last
            // value is a fixed filler.
            co_return std::make_shared<ProfileMigrationPreparedContent>(
                ProfileMigrationPreparedContent{snapshot.transferId, snapshot.bindingFingerprint, Bytes(32, 0x11)});
        }

    private:
        ProfileMigrationFlowTest& m_test;
    };

    std::shared_ptr<ProfileMigrationTransfer> transfer() { return std::make_shared<RecordingTransfer>(*this); }

    QCoro::Task<ProfileMigrationFlow::Prepared> prepare() {
        // The caller's own guard stays true, so a cancellation in these tests comes from the
        // conditions the flow adds to it. The values true and false ask for files but not history,
        // as the snapshot must show.
        return flow->prepareSource(std::make_shared<MigrationChannel>(), [] { return true; }, true, false, {});
    }

    void TearDown() override {
        // The services are reset and waited for while the base fixture can still run tasks, and
        // only then does the base tear itself down.
        run(test::awaitResult(services->reset()));
        test::AsyncTest::TearDown();
    }

    // Declared before the services, and so destroyed after them. They were handed a reference to
    // this store.
    test::MemoryPreferencesStore preferences;
    std::shared_ptr<AppServices> services = std::make_shared<AppServices>();
    std::shared_ptr<AgeGateService> ageGate;
    std::shared_ptr<MigrationCommunityPolicy> community;
    std::shared_ptr<MigrationContactAccess> access;
    std::shared_ptr<MigrationBlacklist> blacklist;
    std::shared_ptr<LoginController> login;
    std::shared_ptr<ProfileMigrationFlow> flow;
    std::vector<ProfileMigrationSnapshot> snapshots;
    // Empty unless a test sets it, and the transfer checks for that before calling.
    std::function<void()> duringPrepare;
};

constexpr const char* kAdult = "1990-05-01";
// On the fixed date this person is 14, as the birthday on 1 June 2026 has passed. The adult above
// is 36.
constexpr const char* kFourteen = "2012-06-01";

// The name becomes part of the generated test's name, for which GoogleTest wants letters and
// digits without spaces.
struct AvailabilityCase {
    const char* name;
    const char* birthDate;
    ProfileMigrationMode mode;
    bool contactsLoaded;
    bool available;
};

class ProfileMigrationAvailabilityTest : public ProfileMigrationFlowTest,
                                         public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(ProfileMigrationAvailabilityTest, OffersATransferOnlyWhenItMay) {
    const auto& row = GetParam();
    open(row.birthDate, row.mode, row.contactsLoaded);
    EXPECT_EQ(flow->available(), row.available);
    EXPECT_EQ(flow->mode(), row.mode);
}

// The two rows for the fourteen-year-old differ in mode alone: age closes the offer for an
// ordinary profile but not for one already moved. The last row is an adult whose contacts have not
// loaded, which is enough to close it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileMigrationAvailabilityTest,
    ::testing::Values(AvailabilityCase{"adult", kAdult, ProfileMigrationMode::ordinary, true, true},
                      AvailabilityCase{"fourteen", kFourteen, ProfileMigrationMode::ordinary, true, false},
                      AvailabilityCase{"fourteenMoved", kFourteen, ProfileMigrationMode::moved, true, true},
                      AvailabilityCase{"contactsLoading", kAdult, ProfileMigrationMode::ordinary, false, false}),
    [](const ::testing::TestParamInfo<AvailabilityCase>& entry) { return std::string(entry.param.name); });

TEST_F(ProfileMigrationFlowTest, WithdrawnRulesOrAClosedProfileMakeItUnavailable) {
    open(kAdult);
    community->termsAccepted = false;
    EXPECT_FALSE(flow->available());
    // The terms are accepted again and the offer returns, so the closed login is the sole reason
    // for the refusal that follows.
    community->termsAccepted = true;
    EXPECT_TRUE(flow->available());
    run(login->onClose());
    EXPECT_FALSE(flow->available());
}

TEST_F(ProfileMigrationFlowTest, OnlyAnIncompleteProfileGetsAReceiverEndpoint) {
    open(kAdult);
    test::expectTaskError<FeatureAdmissionCancelled>(flow->receiverEndpoint(), FeatureAdmissionCancelled().what());
    // The profile opened with the name Mira and was refused an endpoint. Emptying the username is
    // the one change, and it is enough to get one.
    login->username = QStringLiteral("");
    EXPECT_NE(run(flow->receiverEndpoint()), nullptr);
    // The flow has just made an endpoint, yet a null one is still refused instead of being taken
    // to mean that endpoint.
    test::expectTaskError<StateError>(flow->receive(nullptr, {}, {}), ProfileMigrationFlow::kUnknownEndpoint);
}

TEST_F(ProfileMigrationFlowTest, APreparedSourceIsRememberedUntilItsOwnFrameIsReleased) {
    open(kAdult);
    const auto frame = run(prepare());
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].transferId.size(), 18u);
    EXPECT_EQ(snapshots[0].bindingFingerprint, Bytes(32, 0x5a));
    EXPECT_EQ(snapshots[0].nickname, "Mira");
    EXPECT_TRUE(snapshots[0].includeFiles);
    EXPECT_FALSE(snapshots[0].includeHistory);
    // The same pointer is compared, not equal content, and releasing relies on that identity too.
    EXPECT_EQ(flow->rememberedFrame(), frame);

    // Another frame with the same content is not the remembered one.
    flow->releaseSource(std::make_shared<ProfileMigrationPreparedContent>(*frame));
    EXPECT_EQ(flow->rememberedFrame(), frame);
    flow->releaseSource(frame);
    EXPECT_EQ(flow->rememberedFrame(), nullptr);
}

TEST_F(ProfileMigrationFlowTest, BlockingAContactWhilePreparingWithdrawsTheSource) {
    open(kAdult);
    // One contact is already blocked when the preparation starts, so a block as such does not stop
    // it. The callback then adds peer-b, the list no longer matches, and the guard turns false.
    blacklist->blockedIds = std::vector<std::string>{"peer-a"};
    duringPrepare = [this] { blacklist->blockedIds = std::vector<std::string>{"peer-a", "peer-b"}; };
    test::expectTaskError<FeatureAdmissionCancelled>(prepare(), FeatureAdmissionCancelled().what());
    EXPECT_EQ(flow->rememberedFrame(), nullptr);
    // The export leaves blocked contacts out.
    ASSERT_EQ(snapshots.size(), 1u);
    // The filter can still be asked after the cancelled preparation. It turns away peer-a, who was
    // blocked from the start, and lets through peer-c, who is in neither list.
    EXPECT_FALSE(snapshots[0].admitContact("peer-a"));
    EXPECT_TRUE(snapshots[0].admitContact("peer-c"));
}

TEST_F(ProfileMigrationFlowTest, AChangedDeviceIdentifierWithdrawsTheSource) {
    open(kAdult);
    // The identifier changes between the recorded snapshot and the guard's check, while the block
    // list is left alone, so the change of identifier by itself cancels the preparation.
    duringPrepare = [this] { login->userId = QStringLiteral("fedcba987654"); };
    test::expectTaskError<FeatureAdmissionCancelled>(prepare(), FeatureAdmissionCancelled().what());
}

TEST_F(ProfileMigrationFlowTest, TheOperationsOfTheMarkersSideFailAfterTheirChecks) {
    open(kAdult);
    services->registerService(std::make_shared<DatabaseService>(HistoryDatabaseOptions{}));
    // The profile is still ordinary, and neither a channel nor a guard is given. The call has to
    // end as a cancellation and not fail on the missing values.
    test::expectTaskError<FeatureAdmissionCancelled>(flow->finishRetiredSource(nullptr, {}),
                                                     FeatureAdmissionCancelled().what());
}

TEST_F(ProfileMigrationFlowTest, FinishingARetiredSourceKeepsItMoved) {
    open(kAdult, ProfileMigrationMode::moved);
    run(flow->finishRetiredSource(nullptr, [] { return true; }));
    // The markers started as ordinary although the profile was opened as moved, so this value was
    // written by the call above.
    EXPECT_EQ(markers->mode, ProfileMigrationMode::moved);
    // A withdrawn page finishes nothing more, but the device stays moved.
    markers->mode = ProfileMigrationMode::ordinary;
    // The markers were put back to ordinary by hand. Finding them moved afterwards shows that the
    // mode is written even when the guard is false and the call ends in an error.
    test::expectTaskError<FeatureAdmissionCancelled>(flow->finishRetiredSource(nullptr, [] { return false; }),
                                                     FeatureAdmissionCancelled().what());
    EXPECT_EQ(markers->mode, ProfileMigrationMode::moved);
}

TEST_F(ProfileMigrationFlowTest, ClearingAnOrdinaryProfileRemovesJournalsLeftBehind) {
    open(kAdult);
    test::TemporaryFolder folder;
    std::shared_ptr<DatabaseService> history = test::openHistory(folder.file("history.db"));
    // The history is added after open because clearing is what needs it here; the journal's
    // records live in its feature_records table.
    services->registerService(history);
    services->registerService<AttachmentStore>(std::make_shared<test::UnusedAttachmentStore>());
    // A transfer that stopped after its first record, and one already sealed.
    run(history->run([](SqlDatabase& db) {
        // Each transfer has a namespace of its own under the common prefix. The two rows below
        // therefore count as two journals, one with just a "next" record and one with a "complete"
        // record.
        const std::string prefix = ProfileMigrationJournal::kNamespacePrefix;
        db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, 'next', '1', 0)")
            .bindAll(prefix + "stopped")
            .run();
        db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, 'complete', '[]', 0)")
            .bindAll(prefix + "sealed")
            .run();
    }));
    // Makes sure that the journal listing recognises both rows; otherwise the empty list at the
    // end would prove nothing.
    ASSERT_EQ(run(ProfileMigrationJournal::keys(*history)).size(), 2u);
    run(flow->clearCompletedTransfer());
    EXPECT_TRUE(run(ProfileMigrationJournal::keys(*history)).empty());
}

TEST_F(ProfileMigrationFlowTest, OutsideTheOrdinaryModeClearingHasNothingToDo) {
    open(kAdult, ProfileMigrationMode::receiving);
    // This test registers no history database, so clearing has to return on account of the mode
    // before it needs one.
    run(flow->clearCompletedTransfer());
    // The profile has a nickname, which in ordinary mode leads to a cancellation. Here the error
    // is another one, so the mode is judged before the profile.
    test::expectTaskError<StateError>(flow->receiverEndpoint(), ProfileMigrationFlow::kTransferUnavailable);
}

}  // namespace
}  // namespace ulvox
