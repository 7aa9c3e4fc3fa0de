// The receiving side of a profile move through the application's flow: two
// devices in one process over the real loopback link, the receiver made by
// the flow over the profile target that writes the key store, the
// preferences and the markers. After the move the receiver's stored
// identity is the source's account, its contacts are unverified and the
// blocked one is absent, the messages are in its history, the journal is
// gone, and the markers went receiving then ordinary while the running
// profile stays receiving until the graph is built again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDateTime>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_transport/migration/testing/profile_migration_bed.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_profile_target.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/profile_migration_export.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox {
namespace {

// These identifiers decide ownership and admission. The source exports and stores its messages
// under kSourceDevice, and the receiver's history is later queried with the same identifier.
// kAlice and kBob are admitted contacts, while kBlocked is the one the export's admitContact turns
// away.
constexpr const char* kSourceDevice = "device-source";
constexpr const char* kAlice = "device-alice";
constexpr const char* kBob = "device-bob";
constexpr const char* kBlocked = "device-blocked";
// The count divides evenly by the two admitted contacts and the six message statuses: 24 messages
// give 12 per contact and 4 per status. The checks after the move expect exactly this number, so
// messages added for other peers must not count towards it.
constexpr int kMessages = 24;

// Age records with a fixed birth date, so the age gate finds an answer without asking anyone.
// Writes are dropped, and a later read still returns the same date.
class ReceivingAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> text = std::string("1990-05-01");
        co_return text;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// The empty onInit keeps the base service's start-up work from running when the service is
// registered. The fixture sets termsAccepted itself instead.
class ReceivingCommunityPolicy final : public CommunityPolicyService {
public:
    explicit ReceivingCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

// As with the community policy, start-up loading is replaced by nothing, and the fixture sets the
// loaded flag by hand after registration.
class ReceivingContactAccess final : public ContactAccessService {
public:
    ReceivingContactAccess(PreferencesStore& store, std::shared_ptr<AgeGateService> gate)
        : ContactAccessService(store, std::move(gate)) {}
    void onInit() override {}
};

class ReceivingBlacklist final : public BlacklistService {
public:
    using BlacklistService::BlacklistService;
    // Registration does no start-up work here either. The tests decide who is blocked through the
    // export's admitContact, not through this service.
    void onInit() override {}
};

// The modes written, in order.
class RecordingMarkers final : public ProfileMigrationMarkers {
public:
    QCoro::Task<ProfileMigrationMode> readMode() override { co_return mode; }
    // Erasing returns the mode to ordinary but leaves no trace in written_. A test that finds
    // ordinary in that list therefore knows it came from an explicit write.
    QCoro::Task<void> erase() override {
        mode = ProfileMigrationMode::ordinary;
        co_return;
    }
    QCoro::Task<void> write(ProfileMigrationMode written) override {
        mode = written;
        written_.push_back(written);
        co_return;
    }
    // The current mode, changed by both write and erase. Tests read it where the final state
    // matters and use written_ where the order matters.
    ProfileMigrationMode mode = ProfileMigrationMode::ordinary;
    std::vector<ProfileMigrationMode> written_;
};

// The bed receiver's endpoint, or one a device kept.
class BedEndpoint final : public ProfileMigrationEndpointHandle {
public:
    // A handle without an endpoint means the one the bed's receiver link already uses.
    // BedTransfer::identityOf resolves that case.
    BedEndpoint() = default;
    explicit BedEndpoint(std::shared_ptr<ProfileMigrationEndpoint> kept) : endpoint(std::move(kept)) {}
    // Null for the bed's own endpoint, set when the endpoint was restored from the key store or
    // made separately. The restart test relies on this difference to tell a kept endpoint from a
    // new one.
    std::shared_ptr<ProfileMigrationEndpoint> endpoint;
};

// Makes a contact with freshly generated keys and keeps just the public half. Two calls with the
// same id give different keys, so compare such contacts by id.
PeerProfile contactProfile(const std::string& id, const std::string& name) {
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    profile.identity = MeshIdentity::create().publicKeys();
    return profile;
}

class ProfileMigrationReceivingTest : public test::MigrationBed {
protected:
    // The transfer of the receiving device: the bed receiver's endpoint and
    // this device's profile target.
    class BedTransfer final : public ProfileMigrationTransfer {
    public:
        // Holds a reference to the fixture and looks up its stores at the time of each call. A
        // test that replaces secrets or preferences is therefore seen by the next call, and the
        // transfer must not be used after the fixture is gone.
        explicit BedTransfer(ProfileMigrationReceivingTest& test) : m_test(test) {}
        QCoro::Task<Bytes> accountFingerprint() override { co_return Bytes(32, 0x5a); }
        // This device has no account of its own to move away, as it plays the receiving role
        // throughout.
        std::shared_ptr<const MeshIdentity> migrationAccount() override { return nullptr; }
        // Returns an empty handle instead of generating an endpoint, because the bed has already
        // opened the receiver's link with one. The fingerprint shown for the handle then matches
        // the link the source reaches.
        QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint() override {
            co_return std::make_shared<BedEndpoint>();
        }
        Bytes endpointFingerprint(const ProfileMigrationEndpointHandle& endpoint) override {
            return ProfileMigrationBinding::fingerprint(identityOf(endpoint).publicKeys());
        }
        QCoro::Task<bool> retireAgain(std::shared_ptr<ProfileMigrationChannelHandle>) override { co_return false; }
        // The kept-transfer helper is built anew for each call. What survives between calls lies
        // in the key store, which is what lets a later receiver take the transfer up after a stop.
        QCoro::Task<void> keepSealed(const ProfileMigrationEndpointHandle& endpoint,
                                     ProfileMigrationOffer offer) override {
            co_await ProfileMigrationKeptTransfer(m_test.secrets).keepSealed(identityOf(endpoint), offer);
        }
        QCoro::Task<void> keepReceiving(const ProfileMigrationEndpointHandle& endpoint,
                                        ProfileMigrationBinding binding) override {
            co_await ProfileMigrationKeptTransfer(m_test.secrets).keepReceiving(identityOf(endpoint), binding);
        }
        // Wraps the stored endpoint in a handle whose endpoint is set, so identityOf uses the
        // restored identity and not the one of the bed's current link. An empty result tells the
        // flow that nothing was kept.
        QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> keptReceiving() override {
            auto kept = co_await ProfileMigrationKeptTransfer(m_test.secrets).receiving();
            if (!kept) co_return std::nullopt;
            co_return ProfileMigrationKeptReceiving{
                std::make_shared<BedEndpoint>(std::make_shared<ProfileMigrationEndpoint>(kept->endpoint)), kept->offer,
                kept->binding};
        }
        QCoro::Task<void> forgetReceiving() override {
            co_await ProfileMigrationKeptTransfer(m_test.secrets).forgetReceiving();
        }
        // Reports 2^40 bytes, 1,099,511,627,776, so that free space does not limit a transfer in
        // these tests, whatever the disk of the machine running them.
        std::optional<std::int64_t> freeBytes() override { return std::int64_t{1} << 40; }
        // The target writes into the same markers, key store and preferences the tests inspect.
        // The callback is passed on so that a mode change can also reach the running profile.
        std::shared_ptr<ProfileMigrationProfileTarget> profileTarget(
            std::function<void(ProfileMigrationMode)> modeChanged) override {
            return std::make_shared<AppProfileMigrationTarget>(m_test.markers, m_test.secrets, m_test.preferences,
                                                               std::move(modeChanged));
        }
        // Preparing and keeping a retirement belong to the source's role. Throwing makes a
        // receiver flow that strays into them fail loudly instead of passing with an empty result.
        QCoro::Task<ProfileMigrationFlow::Prepared> prepare(std::shared_ptr<ProfileMigrationChannelHandle>, Guard,
                                                            Progress, ProfileMigrationSnapshot) override {
            throw StateError("not a source");
        }
        QCoro::Task<ProfileMigrationActivation> keepRetirement(ProfileMigrationPreparedFrame, Bytes,
                                                               std::shared_ptr<const MeshIdentity>) override {
            throw StateError("not a source");
        }
        QCoro::Task<void> retire(std::shared_ptr<ProfileMigrationChannelHandle>, ProfileMigrationActivation) override {
            co_return;
        }

    private:
        // Picks the identity for a handle: the handle's own endpoint if it has one, otherwise the
        // endpoint of the bed's receiver link. A handle of another type fails the cast and also
        // falls back to the link. The result is a reference, so the endpoint has to stay alive
        // while it is used.
        const MeshIdentity& identityOf(const ProfileMigrationEndpointHandle& endpoint) const {
            const auto* bed = dynamic_cast<const BedEndpoint*>(&endpoint);
            if (bed != nullptr && bed->endpoint) return *bed->endpoint->identity();
            return *m_test.receiver.link->endpoint()->identity();
        }

        ProfileMigrationReceivingTest& m_test;
    };

    // Builds the receiver's service graph on top of the bed. Age, terms and contact access are
    // settled before the login controller is made, and the markers, history and attachment store
    // are registered before the flow that is given the services.
    void SetUp() override {
        MigrationBed::SetUp();
        // A fresh device: terms and age settled, no nickname yet.
        preferences = std::make_shared<test::MemoryPreferencesStore>(std::map<std::string, PreferenceValue>{
            {"username", std::string()}, {"device_id", std::string("fresh0device")}});
        // The clock is fixed along with the birth date. From 1990-05-01 to 2026-12-16 is 36 full
        // years, so the gate's answer does not depend on the day the tests run.
        auto gate = services->registerService(
            std::make_shared<AgeGateService>(std::make_shared<ReceivingAgeRecords>(), timers,
                                             [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
        // Waits until the gate has finished reading its record before other services are built on
        // it.
        run(test::awaitResult(gate->ready()));
        auto community =
            services->registerService<CommunityPolicyService>(std::make_shared<ReceivingCommunityPolicy>(*preferences));
        community->termsAccepted = true;
        auto access = services->registerService<ContactAccessService>(
            std::make_shared<ReceivingContactAccess>(*preferences, gate));
        access->loaded = true;
        services->registerService<BlacklistService>(std::make_shared<ReceivingBlacklist>(*services));
        // The login controller starts in ordinary mode, so a later receiving mode must come from
        // the transfer. The tests watch it beside the stored markers because the two part ways at
        // the end of a move.
        login = services->registerService(
            std::make_shared<LoginController>(*services, *preferences, ProfileMigrationMode::ordinary));
        run(test::awaitResult(login->ready()));
        // Registered under the interface type, while the fixture keeps the recording type. Both
        // point to one object, so the tests see the writes made through the services.
        services->registerService<ProfileMigrationMarkers>(markers);
        // The receiver's database and the source's are separate files in one temporary folder.
        // Messages found here after a move must have come across the link.
        history = test::openHistory(folder.file("receiver.db"));
        services->registerService(history);
        services->registerService<AttachmentStore>(std::make_shared<test::UnusedAttachmentStore>());
        // The start-up step passed to the flow completes at once, so the flow has nothing to wait
        // for before it uses the transfer above.
        flow = std::make_shared<ProfileMigrationFlow>(
            services, [] { return prepared(); }, std::make_shared<BedTransfer>(*this));
        services->registerService(flow);
        sourceHistory = test::openHistory(folder.file("source.db"));
    }

    // Closes from the inside out: first the receiver, which works on the history, then the
    // services, then the bed with its links. An exception from closing the receiver is swallowed
    // so that the remaining steps still run.
    void TearDown() override {
        if (receiverObject) {
            try {
                run(test::awaitResult(receiverObject->close()));
            } catch (const std::exception&) {
            }
        }
        receiverObject.reset();
        run(test::awaitResult(services->reset()));
        MigrationBed::TearDown();
    }

    static QCoro::Task<void> prepared() { co_return; }

    // Writes one text message into the source's history. Even numbers are sent by the source and
    // odd ones received from the peer: number 5 gives a message from the peer with id unique-5 and
    // time 1700000000005 ms. Numbers must differ within a test to keep the ids distinct.
    void storeSourceMessage(const std::string& peer, int number, MessageStatus status) {
        Message draft;
        draft.sent = number % 2 == 0;
        draft.fromDeviceId = draft.sent ? kSourceDevice : peer;
        draft.toDeviceId = draft.sent ? peer : kSourceDevice;
        draft.fromDisplayName = "From";
        draft.toDisplayName = "To";
        draft.message = "message " + std::to_string(number);
        draft.status = status;
        draft.messageType = MessageType::text;
        draft.uniqueId = "unique-" + std::to_string(number);
        draft.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        run(MessageRows(*sourceHistory).insertMessage(Message::create(std::move(draft)), [] { return true; }));
    }

    // Declared before the databases, so it is destroyed after them, since members are destroyed in
    // reverse order. The files are thus released before the folder goes.
    test::TemporaryFolder folder;
    std::shared_ptr<AppServices> services = std::make_shared<AppServices>();
    std::shared_ptr<test::MemoryPreferencesStore> preferences;
    std::shared_ptr<LoginController> login;
    std::shared_ptr<RecordingMarkers> markers = std::make_shared<RecordingMarkers>();
    // The receiver's key store. It holds the kept endpoint, offer and binding during a transfer
    // and the installed identity afterwards. One test swaps it for a new store between cases.
    std::shared_ptr<test::FakeSecureKeyStore> secrets = std::make_shared<test::FakeSecureKeyStore>();
    std::shared_ptr<DatabaseService> history;
    std::shared_ptr<DatabaseService> sourceHistory;
    std::shared_ptr<ProfileMigrationFlow> flow;
    // Shared with the frame handlers of the channels, which hold their own reference. Resetting
    // this member alone does not destroy the receiver while such a channel still exists.
    std::shared_ptr<ProfileMigrationReceiver> receiverObject;
    // The account being moved, generated anew for each test. It supplies the exported identity,
    // the fingerprint in the binding and the signature of the proof.
    MeshIdentity account = MeshIdentity::create();
};

// Runs a complete move and checks the state after each frame: the seal, the binding, then the
// proof. The later half reads the result straight from the stores and finally through services
// built anew over them.
TEST_F(ProfileMigrationReceivingTest, AMovedProfileBecomesTheReceiversOwn) {
    const std::vector<MessageStatus> statuses = {MessageStatus::pending,   MessageStatus::sent,
                                                 MessageStatus::delivered, MessageStatus::read,
                                                 MessageStatus::failed,    MessageStatus::cancelled};
    // The parity that picks the contact also picks the direction, so Alice's messages are all sent
    // and Bob's all received. Message 8 goes to Alice with status 8 % 6 = 2, delivered, and
    // message 9 comes from Bob with status 3, read.
    for (int number = 0; number < kMessages; ++number) {
        storeSourceMessage(number % 2 == 0 ? kAlice : kBob, number,
                           statuses[static_cast<std::size_t>(number) % statuses.size()]);
    }
    // The number 24 follows the last one used by the loop, so its id and time are new. The source
    // now holds 25 messages, of which 24 may arrive.
    storeSourceMessage(kBlocked, kMessages, MessageStatus::read);

    const auto endpoint = run(flow->receiverEndpoint());
    ASSERT_NE(endpoint, nullptr);
    // The second argument answers the receiver's question whether to go on. Here it agrees; the
    // refused move passes one that says no.
    receiverObject = run(flow->receive(std::make_shared<BedEndpoint>(), [] { return true; }, {}));
    ASSERT_NE(receiverObject, nullptr);

    const auto [scanned, incoming] = pairUp();
    confirm(scanned, incoming);
    // Read from the source's side of the link, so it identifies the receiver as the source sees
    // it. The binding carries it to tie the move to this one receiving endpoint.
    const Bytes targetFingerprint = *scanned->fingerprint();
    std::vector<std::exception_ptr> failures;
    // Errors inside the channel are collected and not thrown, so the test can assert at the end
    // that there were none. The handler copies the shared pointer, which keeps the receiver alive
    // as long as the channel may deliver frames.
    const auto receiving = ProfileMigrationChannel::create(
        incoming, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [receiver = receiverObject](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            co_await receiver->receive(std::move(frame));
        });
    // The source's channel discards the frames handed to it, because the test plays the source's
    // later steps by hand.
    const auto sending = ProfileMigrationChannel::create(
        scanned, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });

    ProfileMigrationExportSource from;
    // The identity, attachment store and history are handed over as raw pointers. The objects
    // behind them have to outlive the export built from this structure, which is why they are
    // locals or fixture members.
    from.identity = &account;
    test::UnusedAttachmentStore sourceFiles;
    from.attachments = &sourceFiles;
    // The blocked contact stands between the two admitted ones, so leaving it out has to work in
    // the middle of the list and not just at its end.
    from.contacts = {contactProfile(kAlice, "Alice"), contactProfile(kBlocked, "Blocked"), contactProfile(kBob, "Bob")};
    from.guard = [] { return true; };
    from.deviceId = kSourceDevice;
    from.history = sourceHistory.get();
    // The filter has to hold back both the contact record and that contact's message; the checks
    // after the move look for each separately.
    from.admitContact = [](const std::string& id) { return id != kBlocked; };
    from.includeFiles = false;
    from.includeHistory = true;
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    const auto sink = profileMigrationChannelSink(sending);
    const Bytes transferId(18, 0x42);
    const Bytes accountFingerprint = ProfileMigrationBinding::fingerprint(account.publicKeys());
    // Sends the whole profile through the channel and returns the frame that closes the
    // preparation. Its digest goes into the binding, tying it to exactly these records. The wait
    // gets a limit of two minutes because the complete export runs inside it.
    const ProfileMigrationPrepared preparedFrame =
        test::runTask(prepareProfileMigration(
                          *sink, [] { return true; }, {}, records, transferId, accountFingerprint),
                      std::chrono::minutes(2));
    EXPECT_TRUE(receiverObject->sealed());
    // Nothing of the profile is committed before the binding.
    EXPECT_TRUE(markers->written_.empty());
    EXPECT_EQ(login->migrationMode(), ProfileMigrationMode::ordinary);

    const auto binding =
        ProfileMigrationBinding::create(transferId, accountFingerprint, targetFingerprint, preparedFrame.digest(), 2);
    // The retirement is the first frame that changes the receiver's profile state. Once the send
    // returns, both the stored marker and the running login are in receiving mode, and
    // communication is off until the move is completed.
    run(sending->send(ProfileMigrationRetirement(binding)));
    EXPECT_EQ(markers->mode, ProfileMigrationMode::receiving);
    EXPECT_EQ(login->migrationMode(), ProfileMigrationMode::receiving);
    EXPECT_FALSE(login->canCommunicate());
    // The proof signs the same binding with the account whose fingerprint the binding names. It
    // has to follow the retirement, since it completes a binding the receiver has already
    // accepted.
    run(sending->send(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, account))));
    // A fatal check, because everything below reads what a finished transfer has installed.
    ASSERT_TRUE(receiverObject->finished());
    EXPECT_TRUE(failures.empty());

    // The markers went receiving, then ordinary; the running profile stays
    // receiving until the graph is built again over the moved one.
    EXPECT_EQ(markers->written_,
              (std::vector<ProfileMigrationMode>{ProfileMigrationMode::receiving, ProfileMigrationMode::ordinary}));
    EXPECT_EQ(login->migrationMode(), ProfileMigrationMode::receiving);

    // The key store entry the transport loads its identity from holds the
    // source's account, with the unblocked contacts unverified.
    ASSERT_TRUE(secrets->entries.contains(transport::kIdentityEntry));
    const MeshIdentity stored = MeshIdentity::restore(secrets->entries.at(transport::kIdentityEntry));
    EXPECT_EQ(ProfileMigrationBinding::fingerprint(stored.publicKeys()), accountFingerprint);
    const ValueMap& contacts = stored.metadata().find("discovery")->asMap().find("contacts")->asMap();
    std::vector<std::string> contactIds;
    for (const auto& [id, record] : contacts) {
        contactIds.push_back(id.asText());
        const Value* verified = record.asMap().find("verified");
        ASSERT_NE(verified, nullptr);
        EXPECT_FALSE(verified->asBool());
    }
    // Comparing the whole list shows more than the blocked contact's absence: no other contact was
    // added, and neither of the two admitted ones was lost.
    EXPECT_EQ(contactIds, (std::vector<std::string>{kAlice, kBob}));
    // The device identifier and nickname the device identity and the login
    // read at start are the profile's.
    EXPECT_EQ(preferences->getString(DeviceIdentityService::kPreferenceKey), std::optional<std::string>(kSourceDevice));
    EXPECT_EQ(preferences->getString(AppProfileMigrationTarget::kNicknameKey),
              std::optional<std::string>("Source Person"));

    int moved = 0;
    const auto messages =
        MessageHistory(*history).privateMessagesForProfileTransfer(kSourceDevice, [] { return true; });
    while (const std::optional<Message> message = run(messages->next())) {
        ++moved;
        // The other party is the recipient of a sent message and the sender of a received one.
        // Checking a single field would compare the source's own identifier for half of the
        // messages.
        EXPECT_NE(message->sent ? message->toDeviceId : message->fromDeviceId, kBlocked);
    }
    EXPECT_EQ(moved, kMessages);
    // The journal, which held the moved account's seeds, is gone.
    EXPECT_TRUE(run(ProfileMigrationJournal::keys(*history)).empty());

    // The graph built again over what was installed: the transport's
    // identity loads the moved account, and the device identity the
    // profile's identifier.
    transport::TransportIdentity::Environment environment;
    environment.timers = &timers;
    environment.store = secrets;
    environment.closed = [] { return false; };
    environment.ordinary = [] { return true; };
    // Any warning raised while the moved identity loads fails the test, so a load that recovers
    // from damaged data does not pass unnoticed.
    environment.warn = [](const std::string& text) { ADD_FAILURE() << text; };
    transport::TransportIdentity restarted(std::move(environment));
    // Persistence is opened before loading, and the identity is then read from the key store the
    // move wrote. The environment shares that store, so no copy is involved.
    restarted.openPersistence();
    run(restarted.load());
    EXPECT_TRUE(restarted.identityPersisted());
    EXPECT_EQ(ProfileMigrationBinding::fingerprint(restarted.identity()->publicKeys()), accountFingerprint);
    // Built directly over the preferences and not fetched from the services, so the identifier it
    // reports is read from what the move stored.
    DeviceIdentityService deviceIdentity(*services, *preferences);
    run(deviceIdentity.initDeviceId());
    EXPECT_EQ(deviceIdentity.deviceId(), std::optional<std::string>(kSourceDevice));
    run(test::awaitVoid(sending->close()));
    run(test::awaitVoid(receiving->close()));
}

// The receiver declines, yet the transfer itself runs to its end. The refusal shows when the
// source sends the retirement, and by then nothing may have reached the markers, the login or the
// key store.
TEST_F(ProfileMigrationReceivingTest, ARefusedMoveCommitsNothing) {
    receiverObject = run(flow->receive(std::make_shared<BedEndpoint>(), [] { return false; }, {}));
    const auto [scanned, incoming] = pairUp();
    confirm(scanned, incoming);
    const Bytes targetFingerprint = *scanned->fingerprint();
    std::vector<std::exception_ptr> failures;
    const auto receiving = ProfileMigrationChannel::create(
        incoming, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [receiver = receiverObject](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            co_await receiver->receive(std::move(frame));
        });
    const auto sending = ProfileMigrationChannel::create(
        scanned, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    ProfileMigrationExportSource from;
    from.identity = &account;
    test::UnusedAttachmentStore sourceFiles;
    from.attachments = &sourceFiles;
    from.guard = [] { return true; };
    from.deviceId = kSourceDevice;
    from.history = sourceHistory.get();
    from.admitContact = [](const std::string&) { return true; };
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    const auto sink = profileMigrationChannelSink(sending);
    const Bytes transferId(18, 0x24);
    const Bytes accountFingerprint = ProfileMigrationBinding::fingerprint(account.publicKeys());
    const ProfileMigrationPrepared preparedFrame =
        test::runTask(prepareProfileMigration(
                          *sink, [] { return true; }, {}, records, transferId, accountFingerprint),
                      std::chrono::minutes(2));
    const auto binding =
        ProfileMigrationBinding::create(transferId, accountFingerprint, targetFingerprint, preparedFrame.digest(), 0);
    // The refusal comes back to the sender as an exception from the send, so a source learns that
    // its retirement was not accepted. No proof is sent after that.
    EXPECT_ANY_THROW(run(sending->send(ProfileMigrationRetirement(binding))));
    EXPECT_TRUE(markers->written_.empty());
    EXPECT_EQ(login->migrationMode(), ProfileMigrationMode::ordinary);
    // An empty key store covers the installed identity and also the transfer's own entries: no
    // endpoint, offer or binding is left to be taken up later.
    EXPECT_TRUE(secrets->entries.empty());
}

// The receiving device stops after it sealed the journal (the source may
// have retired, its binding lost) or after it accepted the binding, before
// the proof came. Started again, it shows a code of the same endpoint,
// takes the transfer up from its sealed journal, and the source, reaching
// it once more, sends the binding and its proof: the moved profile becomes
// the device's own and nothing of the transfer is kept.
class ProfileMigrationStoppedReceiverTest : public ProfileMigrationReceivingTest,
                                            public ::testing::WithParamInterface<bool> {};

TEST_P(ProfileMigrationStoppedReceiverTest, TakesTheMoveUpAgain) {
    // False stops the receiver after the seal, true after it has accepted the binding. Both runs
    // share the rest of the test except for the checks marked by this flag.
    const bool boundBeforeStop = GetParam();
    for (int number = 0; number < 4; ++number) storeSourceMessage(kAlice, number, MessageStatus::read);
    receiverObject = run(flow->receive(run(flow->receiverEndpoint()), [] { return true; }, {}));
    // Not const, unlike in the other tests, because both link ends are released at the stop and
    // assigned again after the restart.
    auto [scanned, incoming] = pairUp();
    confirm(scanned, incoming);
    const Bytes targetFingerprint = *scanned->fingerprint();
    std::vector<std::exception_ptr> failures;
    // One error handler serves the channels before and after the stop, so the final check on
    // failures covers both connections.
    const auto failed = [&](std::exception_ptr error) { failures.push_back(std::move(error)); };
    // Makes a frame handler tied to one particular receiver. After the restart a new handler is
    // needed, as the old one would keep delivering to the closed receiver.
    const auto receiveInto = [](std::shared_ptr<ProfileMigrationReceiver> receiver) {
        return [receiver](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            co_await receiver->receive(std::move(frame));
        };
    };
    auto receiving = ProfileMigrationChannel::create(incoming, {}, failed, receiveInto(receiverObject));
    auto sending = ProfileMigrationChannel::create(scanned, {}, failed,
                                                   [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    ProfileMigrationExportSource from;
    from.identity = &account;
    test::UnusedAttachmentStore sourceFiles;
    from.attachments = &sourceFiles;
    from.contacts = {contactProfile(kAlice, "Alice")};
    from.guard = [] { return true; };
    from.deviceId = kSourceDevice;
    from.history = sourceHistory.get();
    from.admitContact = [](const std::string&) { return true; };
    from.includeHistory = true;
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    const auto sink = profileMigrationChannelSink(sending);
    const Bytes transferId(18, 0x51);
    const Bytes accountFingerprint = ProfileMigrationBinding::fingerprint(account.publicKeys());
    const ProfileMigrationPrepared preparedFrame =
        test::runTask(prepareProfileMigration(
                          *sink, [] { return true; }, {}, records, transferId, accountFingerprint),
                      std::chrono::minutes(2));
    // Built once and sent again after the restart. In the run that stops after the binding, the
    // receiver therefore gets the same retirement twice and has to accept the repeat.
    const auto binding =
        ProfileMigrationBinding::create(transferId, accountFingerprint, targetFingerprint, preparedFrame.digest(), 3);
    // From the seal on, the endpoint and the offer are kept.
    EXPECT_TRUE(secrets->entries.contains(ProfileMigrationKeptTransfer::kEndpointEntry));
    EXPECT_TRUE(secrets->entries.contains(ProfileMigrationKeptTransfer::kOfferEntry));
    if (boundBeforeStop) {
        run(sending->send(ProfileMigrationRetirement(binding)));
        EXPECT_EQ(markers->mode, ProfileMigrationMode::receiving);
        EXPECT_TRUE(secrets->entries.contains(ProfileMigrationKeptTransfer::kBindingEntry));
    } else {
        EXPECT_TRUE(markers->written_.empty());
        EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kBindingEntry));
    }

    // The stop: the receiver, its channel and its link are gone.
    run(test::awaitResult(receiverObject->close()));
    receiverObject.reset();
    run(test::awaitVoid(receiving->close()));
    run(test::awaitVoid(sending->close()));
    receiving.reset();
    sending.reset();
    scanned.reset();
    incoming.reset();
    // The start-up sweep keeps the sealed or bound journal.
    run(flow->clearCompletedTransfer());
    // Exactly one journal remains. If the sweep removed it, the receiver could not finish without
    // the source sending all its records again.
    EXPECT_EQ(run(ProfileMigrationJournal::keys(*history)).size(), 1u);

    // Started again, it shows the kept endpoint and takes the transfer up.
    const auto kept = run(flow->receiverEndpoint());
    const auto* keptEndpoint = dynamic_cast<const BedEndpoint*>(kept.get());
    ASSERT_NE(keptEndpoint, nullptr);
    ASSERT_NE(keptEndpoint->endpoint, nullptr);
    // The receiver's link is opened again with the kept endpoint, while the source gets a new
    // link. Both use other loopback addresses, so taking up the move rests on the endpoint's
    // identity and not on where it is reached.
    open(receiver, {"127.0.0.2"}, keptEndpoint->endpoint);
    open(source, {"127.0.0.3"});
    if (boundBeforeStop) {
        // Another endpoint than the one the source bound its move to is refused.
        test::expectTaskError<StateError>(
            flow->receive(std::make_shared<BedEndpoint>(test::runTask(ProfileMigrationEndpoint::create())),
                          [] { return true; }, {}),
            ProfileMigrationFlow::kTransferUnavailable);
    }
    receiverObject = run(flow->receive(kept, [] { return true; }, {}));
    // The receiver is already sealed before the devices are paired again, so this state was
    // restored from the journal and not rebuilt from frames.
    EXPECT_TRUE(receiverObject->sealed());
    std::tie(scanned, incoming) = pairUp();
    confirm(scanned, incoming);
    // The binding made before the stop names this fingerprint. With a different endpoint the
    // repeated retirement would no longer match the device receiving it.
    EXPECT_EQ(*scanned->fingerprint(), targetFingerprint);
    receiving = ProfileMigrationChannel::create(incoming, {}, failed, receiveInto(receiverObject));
    sending = ProfileMigrationChannel::create(scanned, {}, failed,
                                              [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    // No records are sent a second time. The binding and its proof are enough, because the sealed
    // journal still holds the profile.
    run(sending->send(ProfileMigrationRetirement(binding)));
    run(sending->send(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, account))));
    ASSERT_TRUE(receiverObject->finished());
    EXPECT_TRUE(failures.empty());

    // Checks the final mode and not the list of writes, since the number of times receiving is
    // written may differ between the two stops.
    EXPECT_EQ(markers->mode, ProfileMigrationMode::ordinary);
    const MeshIdentity stored = MeshIdentity::restore(secrets->entries.at(transport::kIdentityEntry));
    EXPECT_EQ(ProfileMigrationBinding::fingerprint(stored.publicKeys()), accountFingerprint);
    // Once the move is complete, the kept entries must go, or the next start would try to take up
    // a transfer that has already ended.
    EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kEndpointEntry));
    EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kBindingEntry));
    EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kOfferEntry));
    EXPECT_TRUE(run(ProfileMigrationJournal::keys(*history)).empty());
    int moved = 0;
    const auto messages =
        MessageHistory(*history).privateMessagesForProfileTransfer(kSourceDevice, [] { return true; });
    while (run(messages->next())) ++moved;
    EXPECT_EQ(moved, 4);
    run(test::awaitVoid(sending->close()));
    run(test::awaitVoid(receiving->close()));
}

// Kept entries that cannot be read do not block a fresh profile: they are
// dropped and a new endpoint is made; a key store that cannot answer at
// start leaves the clearing without an error.
TEST_F(ProfileMigrationReceivingTest, KeptEntriesThatCannotBeReadAreDropped) {
    // Both entries hold text that cannot be parsed, so the failure lies in reading them and not in
    // their being absent.
    secrets->entries[ProfileMigrationKeptTransfer::kOfferEntry] = "not an offer";
    secrets->entries[ProfileMigrationKeptTransfer::kEndpointEntry] = "not an identity";
    const auto endpoint = run(flow->receiverEndpoint());
    const auto* bed = dynamic_cast<const BedEndpoint*>(endpoint.get());
    ASSERT_NE(bed, nullptr);
    // A null endpoint means the flow asked for a new one instead of using the unreadable entry.
    EXPECT_EQ(bed->endpoint, nullptr);
    EXPECT_TRUE(secrets->entries.empty());
    secrets->locked = true;
    // The check is that this returns at all: an exception from the locked key store would fail the
    // test here.
    run(flow->clearCompletedTransfer());
}

// Runs the restart test once for each stop and names the runs after the point where the receiver
// stopped.
INSTANTIATE_TEST_SUITE_P(Stops, ProfileMigrationStoppedReceiverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AfterTheBinding") : std::string("AfterTheSeal");
                         });

// The target refuses what it cannot confirm and adds nothing once the
// transfer is withdrawn.
TEST_F(ProfileMigrationReceivingTest, TheTargetRefusesWhatItCannotConfirm) {
    // The contact is never installed as part of the account's identity. It serves the last check,
    // where the target has to refuse a contact it does not know.
    const auto contact =
        ProfileMigrationContact::create(kAlice, "Alice", std::string(43, 'A') + "=", std::string(43, 'A') + "=");
    // One refusal: how to bring it about, whether the transfer still counts as current, and the
    // exact error text expected.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool current;
        const char* error;
    };
    // The first case appends a space to the text being written, so what the key store holds
    // differs from what was handed to it. The second makes the preferences refuse. The third
    // leaves both stores working and fails through the guard alone.
    const std::vector<Case> cases = {
        {"identity changed on its way into the key store",
         [this] { secrets->onWrite = [](const std::string& text) { return text + " "; }; }, true,
         AppProfileMigrationTarget::kIdentityNotStored},
        {"preferences refuse the device identifier", [this] { preferences->refuseWrites = true; }, true,
         AppProfileMigrationTarget::kProfileNotStored},
        {"withdrawn", [] {}, false, FeatureAdmissionCancelled().what()},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new key store removes the write hook and entries of the previous case, and the
        // preferences flag is put back. The arrangement has to come after this reset, and the
        // target after both, because it is handed the current store.
        secrets = std::make_shared<test::FakeSecureKeyStore>();
        preferences->refuseWrites = false;
        entry.arrange();
        AppProfileMigrationTarget target(markers, secrets, preferences, {});
        const bool current = entry.current;
        const ProfileMigrationGuard guard = [current] { return current; };
        try {
            run(target.installIdentity(account, kSourceDevice, "Source Person", guard));
            ADD_FAILURE() << "installed";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), entry.error);
        }
    }
    // An identity without the contact in its discovery entry does not take it.
    secrets = std::make_shared<test::FakeSecureKeyStore>();
    preferences->refuseWrites = false;
    AppProfileMigrationTarget target(markers, secrets, preferences, {});
    const ProfileMigrationGuard guard = [] { return true; };
    // The identity is installed successfully first, so the refusal that follows is about the
    // contact and not about a missing identity.
    run(target.installIdentity(account, kSourceDevice, "Source Person", guard));
    test::expectTaskError<StateError>(target.installContact(contact, guard),
                                      AppProfileMigrationTarget::kUnknownContact);
}

}  // namespace
}  // namespace ulvox
