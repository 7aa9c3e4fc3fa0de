// Kill safety of a profile move across the two commitments, on devices as
// the application composes them on disk (a history, a marker file, a key
// store whose entries are files, the preferences):
// - a receiving device killed with SIGKILL right after it sealed the
//   journal (the source may have retired, its binding unanswered) or right
//   after it accepted the binding, before the proof: after the restart it
//   keeps the endpoint, the offer (and the binding) and holds nothing of the
//   moved identity yet; taken up again from the sealed journal, the same
//   binding and proof make the moved identity the device's own;
// - a receiving device killed at every write of the final installation
//   (each statement of its history, each step of its marker file and key
//   store): started again, it either takes the move up from its journal or
//   clears what is left, and ends with the moved identity, every message
//   once and nothing of the transfer behind;
// - both devices killed at every durable step of the source's retirement
//   and of what the receiver keeps meanwhile: after both start again and
//   the moved source reaches the receiver once more, the identity is active
//   on exactly one device and nothing is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <QCoroTask>
#include <QSettings>

#include "road_tests/deferred_kill_test_support.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvoxen_app/app/file_profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_keeping_target.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_profile_target.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"
#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"

namespace ulvox::move_kill {
namespace {

using Type = ProfileMigrationRecordType;
using test::runTask;

constexpr const char* kSource = "device-source";
constexpr int kMessages = 40;

// A key store whose entries are files that survive the kill: each written
// whole to a temporary file, synced and renamed. With `killPoints` set, a
// kill point lies before and after each write and removal.
class DiskKeyStore final : public SecureKeyStore {
public:
    explicit DiskKeyStore(std::string folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }
    bool killPoints = false;
    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override {
        std::ifstream in(path(key), std::ios::binary);
        if (!in) co_return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        co_return SecretBytes(toBytes(text));
    }
    QCoro::Task<void> write(std::string key, SecretBytes value) override {
        pass();
        const std::string temporary = path(key) + ".new";
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) throw StateError("key file not opened");
        const bool written =
            ::write(file, value.data(), value.size()) == static_cast<ssize_t>(value.size()) && ::fsync(file) == 0;
        ::close(file);
        if (!written) throw StateError("key file not written");
        std::filesystem::rename(temporary, path(key));
        pass();
        co_return;
    }
    QCoro::Task<bool> containsKey(std::string key) override { co_return std::filesystem::exists(path(key)); }
    QCoro::Task<void> remove(std::string key) override {
        pass();
        std::filesystem::remove(path(key));
        pass();
        co_return;
    }
    QCoro::Task<std::vector<std::string>> readAllNames() override {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
            names.push_back(entry.path().filename().string());
        }
        co_return names;
    }
    QCoro::Task<void> removeAll() override {
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        co_return;
    }

private:
    std::string path(const std::string& key) const { return m_folder + "/" + key; }
    void pass() const {
        if (killPoints) test::KillPoints::pass();
    }
    std::string m_folder;
};

const MeshIdentity& account() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x11), Bytes(32, 0x22));
    return identity;
}

const MeshIdentity& endpointIdentity() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x31), Bytes(32, 0x32));
    return identity;
}

const Bytes& transferId() {
    static const Bytes id(18, 0x5c);
    return id;
}

std::vector<std::pair<Type, Bytes>> transferRecords() {
    std::vector<std::pair<Type, Bytes>> records;
    records.emplace_back(Type::profile, ProfileMigrationProfile::encode(
                                            account(), [] { return true; }, kSource, "Source Person"));
    records.emplace_back(Type::contact,
                         ProfileMigrationContact::create("device-alice", "Alice", base64Encode(Bytes(32, 0x41)),
                                                         base64Encode(Bytes(32, 0x42)))
                             .encode());
    for (int number = 0; number < kMessages; ++number) {
        Message message;
        message.sent = number % 2 == 0;
        message.fromDeviceId = message.sent ? kSource : "device-alice";
        message.toDeviceId = message.sent ? "device-alice" : kSource;
        message.fromDisplayName = "Me";
        message.toDisplayName = "Alice";
        message.message = "message " + std::to_string(number);
        message.status = MessageStatus::read;
        message.uniqueId = "unique-" + std::to_string(number);
        message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        records.emplace_back(Type::message, ProfileMigrationMessage::encode(message, kSource, std::nullopt));
    }
    return records;
}

Bytes transferDigest() {
    ProfileMigrationManifest manifest;
    for (const auto& [type, bytes] : transferRecords()) manifest.add(type, bytes);
    return manifest.finish();
}

ProfileMigrationBinding transferBinding() {
    return ProfileMigrationBinding::create(transferId(), ProfileMigrationBinding::fingerprint(account().publicKeys()),
                                           ProfileMigrationBinding::fingerprint(endpointIdentity().publicKeys()),
                                           transferDigest(), 1);
}

// The receiving device as the application composes it, on disk.
struct ReceivingDevice {
    ReceivingDevice(std::shared_ptr<DatabaseService> database, const std::string& folder)
        : history(std::move(database)),
          markers(std::make_shared<FileProfileMigrationMarkers>(folder + "/profile")),
          keys(std::make_shared<DiskKeyStore>(folder + "/keys")),
          preferences(std::make_shared<SettingsPreferencesStore>(
              std::make_unique<QSettings>(QString::fromStdString(folder + "/preferences.ini"), QSettings::IniFormat))),
          transfer(std::make_shared<ProfileMigrationWireTransfer>(std::weak_ptr<AppServices>(), keys)) {}

    std::shared_ptr<ProfileMigrationReceiver> receiver(std::shared_ptr<ProfileMigrationEndpointHandle> endpoint) {
        auto target = std::make_shared<ProfileMigrationKeepingTarget>(
            std::make_shared<AppProfileMigrationTarget>(markers, keys, preferences, nullptr), transfer, endpoint);
        ProfileMigrationReceiver::Options options;
        options.ownFingerprint = transfer->endpointFingerprint(*endpoint);
        DatabaseService* database = history.get();
        options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
            co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
        };
        options.hooks = std::make_shared<ProfileMigrationCompletion>(*history, target);
        options.guard = [] { return true; };
        return std::make_shared<ProfileMigrationReceiver>(std::move(options));
    }

    std::shared_ptr<DatabaseService> history;
    std::shared_ptr<FileProfileMigrationMarkers> markers;
    std::shared_ptr<DiskKeyStore> keys;
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<ProfileMigrationWireTransfer> transfer;
};

// The receiving endpoint the source's binding names, as a page shows it.
std::shared_ptr<ProfileMigrationEndpointHandle> shownEndpoint() {
    return ProfileTransferWire::endpointHandle(
        std::make_shared<ProfileMigrationEndpoint>(std::make_shared<const MeshIdentity>(endpointIdentity().copy())));
}

// The offer, every record and the prepared frame: the journal is sealed.
void deliverSealed(ProfileMigrationReceiver& receiver) {
    runTask(receiver.receive(
        ProfileMigrationOffer::create(transferId(), ProfileMigrationBinding::fingerprint(account().publicKeys()))));
    const auto records = transferRecords();
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto& [type, bytes] = records[index];
        runTask(receiver.receive(ProfileMigrationRecordPart::create(
            transferId(), static_cast<std::int64_t>(index), type, static_cast<std::int64_t>(bytes.size()), 0, bytes)));
    }
    runTask(receiver.receive(
        ProfileMigrationPrepared::create(transferId(), static_cast<std::int64_t>(records.size()), transferDigest())));
}

// The device that started again holds the moved identity, under the
// source's device identifier and nickname, with every message once.
void expectMovedHere(ReceivingDevice& device) {
    EXPECT_EQ(runTask(device.markers->readMode()), ProfileMigrationMode::ordinary);
    const auto stored = runTask(device.keys->read(transport::kIdentityEntry));
    ASSERT_TRUE(stored.has_value());
    const MeshIdentity installed =
        MeshIdentity::restore(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    EXPECT_EQ(installed.publicKeys(), account().publicKeys());
    EXPECT_EQ(device.preferences->getString(DeviceIdentityService::kPreferenceKey), kSource);
    EXPECT_EQ(device.preferences->getString(AppProfileMigrationTarget::kNicknameKey), "Source Person");
    int moved = 0;
    const auto messages =
        MessageHistory(*device.history).privateMessagesForProfileTransfer(kSource, [] { return true; });
    while (runTask(messages->next())) ++moved;
    EXPECT_EQ(moved, kMessages);
}

// Nothing of the transfer is left: no kept endpoint, offer or binding, and
// no journal (its record 0 held the account's seeds).
void expectNothingLeft(ReceivingDevice& device) {
    EXPECT_FALSE(runTask(device.transfer->keptReceiving()).has_value());
    EXPECT_TRUE(runTask(ProfileMigrationJournal::keys(*device.history)).empty());
}

class ProfileMigrationRestartKillTest : public test::StorageTest {};

TEST_F(ProfileMigrationRestartKillTest, AReceiverKilledAfterTheSealOrTheBindingTakesTheMoveUpAgain) {
    if (!test::inFreshKillProcess(
            "ProfileMigrationRestartKillTest.AReceiverKilledAfterTheSealOrTheBindingTakesTheMoveUpAgain")) {
        return;
    }
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "killed after the binding" : "killed after the seal");
        const std::string folder = m_folder.file(bound ? "bound-device" : "sealed-device");
        test::KillPointRun outcome;
        std::int64_t reported = -1;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            1,
            [&](int channel) {
                ReceivingDevice device(openService(), folder);
                auto receiver = device.receiver(shownEndpoint());
                deliverSealed(*receiver);
                if (bound) runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
                test::tellKillReport(channel, 1);
                // Killed here: the proof (and after the seal, the binding) never comes.
                test::KillPoints::pass();
            },
            [&](std::int64_t word) { reported = std::max(reported, word); }, outcome));
        ASSERT_TRUE(outcome.killed);
        ASSERT_EQ(reported, 1);

        ReceivingDevice device(openService(), folder);
        ASSERT_NO_FATAL_FAILURE(test::expectSoundAfterKill(device.history->database()));
        EXPECT_EQ(runTask(device.markers->readMode()),
                  bound ? ProfileMigrationMode::receiving : ProfileMigrationMode::ordinary);
        // The moved identity is not this device's yet.
        EXPECT_FALSE(runTask(device.keys->containsKey(transport::kIdentityEntry)));
        const auto kept = runTask(device.transfer->keptReceiving());
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->offer.transferId(), transferId());
        EXPECT_EQ(kept->binding.has_value(), bound);
        EXPECT_EQ(device.transfer->endpointFingerprint(*kept->endpoint),
                  ProfileMigrationBinding::fingerprint(endpointIdentity().publicKeys()));
        EXPECT_TRUE(runTask(ProfileMigrationJournal::state(*device.history, base64UrlEncode(transferId()))).sealed);

        // Taken up again; the source (moved) sends its binding and its proof.
        auto receiver = device.receiver(kept->endpoint);
        runTask(receiver->resume(kept->offer, kept->binding));
        runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
        runTask(
            receiver->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(transferBinding(), account()))));
        ASSERT_TRUE(receiver->finished());
        ASSERT_NO_FATAL_FAILURE(expectMovedHere(device));
        expectNothingLeft(device);
        runTask(test::awaitResult(receiver->close()));
        receiver.reset();
        runTask(device.history->closeAndWait());
    }
}

// ---- killed at every write ------------------------------------------------

// The kill points of the child's work count from `arm` on: what it does
// before (opening the devices, the copy) is the same in every run.
struct KillArming {
    KillArming() : at(test::KillPoints::killAt.exchange(0)) {}
    void arm() {
        test::KillPoints::passed = 0;
        test::KillPoints::killAt = at;
    }
    std::int64_t at;
};

// The source's marker file, a kill point before and after each change.
class KillMarkers final : public ProfileMigrationMarkers {
public:
    explicit KillMarkers(std::string folder) : m_file(std::move(folder)) {}
    QCoro::Task<ProfileMigrationMode> readMode() override { return m_file.readMode(); }
    QCoro::Task<void> erase() override { return write(ProfileMigrationMode::ordinary); }
    QCoro::Task<void> write(ProfileMigrationMode mode) override {
        test::KillPoints::pass();
        auto writing = m_file.write(mode);
        co_await writing;
        test::KillPoints::pass();
    }

private:
    FileProfileMigrationMarkers m_file;
};

// The old device on disk: its marker file and its key store; it sends the
// kept proof with the wire transfer as the application does.
struct SourceDevice {
    explicit SourceDevice(const std::string& folder)
        : markers(std::make_shared<KillMarkers>(folder + "/profile")),
          keys(std::make_shared<DiskKeyStore>(folder + "/keys")),
          transfer(std::make_shared<ProfileMigrationWireTransfer>(std::weak_ptr<AppServices>(), keys)) {}

    std::shared_ptr<KillMarkers> markers;
    std::shared_ptr<DiskKeyStore> keys;
    std::shared_ptr<ProfileMigrationWireTransfer> transfer;
};

// The two devices' links on loopback: the source scans the code of
// `endpoint`, both confirm the comparison code, and each side opens its
// channel; what reaches the receiving side goes to `receiver`.
class MoveLink {
public:
    MoveLink(TimerFactory& timers, std::shared_ptr<ProfileMigrationEndpointHandle> endpoint,
             std::shared_ptr<ProfileMigrationReceiver> receiver)
        : m_receiverWire(timers, settings(m_receiverAddresses, "127.0.0.2")),
          m_sourceWire(timers, settings(m_sourceAddresses, "127.0.0.3")) {
        m_receiverLink = runTask(test::awaitResult(m_receiverWire.openLink(std::move(endpoint), [] { return true; })));
        m_listening = m_receiverLink->peers().listen(
            [this](const std::shared_ptr<ProfileTransferPeer>& peer) { m_incoming.push_back(peer); });
        const auto codes = runTask(test::awaitResult(m_receiverLink->showCodes()));
        m_sourceLink = runTask(
            test::awaitResult(m_sourceWire.openLink(runTask(ProfileTransferWire::createEndpoint()), [] { return true; })));
        const auto scanned = runTask(test::awaitResult(m_sourceLink->scan(codes.at(0))));
        EXPECT_TRUE(waitFor([&] { return m_incoming.size() == 1 && scanned->code() && m_incoming[0]->code(); }));
        runTask(test::awaitResult(scanned->compareCode(true)));
        runTask(test::awaitResult(m_incoming.at(0)->compareCode(true)));
        EXPECT_TRUE(waitFor([&] { return scanned->confirmed() && m_incoming[0]->confirmed(); }));
        ProfileTransferChannelCallbacks taking;
        taking.incoming = [receiver](const ProfileTransferFrame& frame) {
            return SharedResult<void>::fromTask(receiver->receive(ProfileMigrationFrame::decode(frame.body)));
        };
        taking.failed = [](std::exception_ptr) {};
        taking.accepted = [](const ProfileTransferFrame&) {};
        m_taking = ProfileTransferWire::openChannel(m_incoming[0], taking);
        ProfileTransferChannelCallbacks sending;
        sending.incoming = [](const ProfileTransferFrame&) {
            return SharedResult<void>::failed(StateError("Unexpected transfer frame"));
        };
        sending.failed = [](std::exception_ptr) {};
        sending.accepted = [](const ProfileTransferFrame&) {};
        sendingChannel = ProfileTransferWire::openChannel(scanned, sending);
        receiverFingerprint = *scanned->fingerprint();
    }
    ~MoveLink() {
        runTask(test::awaitResult(m_taking->close()));
        runTask(test::awaitResult(sendingChannel->close()));
        runTask(test::awaitResult(m_sourceLink->close()));
        runTask(test::awaitResult(m_receiverLink->close()));
    }

    std::shared_ptr<ProfileTransferChannel> sendingChannel;
    Bytes receiverFingerprint;

private:
    static ProfileMigrationLinkSettings settings(test::FakeInterfaces& interfaces, std::string address) {
        interfaces.addresses = {std::move(address)};
        ProfileMigrationLinkSettings made;
        made.interfaceAddresses = interfaces.operation();
        made.listLoopbackAliases = true;
        return made;
    }
    static bool waitFor(const std::function<bool()>& condition) {
        static SystemTimerFactory realTimers;
        return runTask(test::waitUntil(realTimers, condition, std::chrono::seconds(30)), std::chrono::seconds(40));
    }

    test::FakeInterfaces m_receiverAddresses;
    test::FakeInterfaces m_sourceAddresses;
    ProfileTransferWire m_receiverWire;
    ProfileTransferWire m_sourceWire;
    std::shared_ptr<ProfileTransferLink> m_receiverLink;
    std::shared_ptr<ProfileTransferLink> m_sourceLink;
    std::vector<std::shared_ptr<ProfileTransferPeer>> m_incoming;
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>>::Subscription m_listening;
    std::shared_ptr<ProfileTransferChannel> m_taking;
};

class ProfileMoveKillTest : public test::StorageTest {
protected:
    // The history of the receiving device in `folder`, every statement begun
    // a kill point.
    std::shared_ptr<DatabaseService> killHistory(const std::string& folder) {
        std::filesystem::create_directories(folder);
        auto history = std::make_shared<DatabaseService>(test::killHistoryOptions(folder));
        runTask(history->open());
        return history;
    }

    // The receiving device's start as the application makes it: in the
    // ordinary mode the flow clears the transfers it has no live one for.
    void startReceiving(ReceivingDevice& device) {
        const auto mode = runTask(device.markers->readMode());
        if (mode != ProfileMigrationMode::ordinary) return;
        auto services = std::make_shared<AppServices>();
        services->registerService(device.history);
        services->registerService<AttachmentStore>(std::make_shared<test::UnusedAttachmentStore>());
        services->registerService<ProfileMigrationMarkers>(device.markers);
        services->registerService(std::make_shared<LoginController>(*services, *device.preferences, mode));
        auto flow = std::make_shared<ProfileMigrationFlow>(
            services, []() -> QCoro::Task<void> { co_return; }, device.transfer);
        services->registerService(flow);
        runTask(flow->clearCompletedTransfer());
        runTask(test::awaitResult(services->reset()));
    }

    // The history of the receiving device in `folder`.
    static std::shared_ptr<DatabaseService> plainHistory(const std::string& folder) {
        std::filesystem::create_directories(folder);
        return test::openHistory(folder + "/history.db");
    }

    // The move ended on the receiving device: its profile is ordinary again
    // and holds the moved identity.
    static bool movedHere(ReceivingDevice& device) {
        return runTask(device.markers->readMode()) == ProfileMigrationMode::ordinary &&
               runTask(device.keys->containsKey(transport::kIdentityEntry));
    }

    // Runs `work` in a child once whole, to count its kill points (at least
    // `least`), then once killed at each of at most `most` of them spread
    // over the run, each in a folder of its own; `restarted` takes the
    // folder after each kill.
    void killAtPoints(const std::function<void(const std::string& folder)>& work, std::int64_t least,
                      std::int64_t most, const std::function<void(const std::string& folder)>& restarted) {
        test::KillPointRun whole;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            0, [&](int) { work(m_folder.file("whole")); }, [](std::int64_t) {}, whole));
        ASSERT_GE(whole.points, least);
        for (const std::int64_t at : test::spreadKillPoints(whole.points, most)) {
            SCOPED_TRACE("killed at point " + std::to_string(at) + " of " + std::to_string(whole.points));
            const std::string folder = m_folder.file("killed-at-" + std::to_string(at));
            test::KillPointRun outcome;
            ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
                at, [&](int) { work(folder); }, [](std::int64_t) {}, outcome));
            ASSERT_TRUE(outcome.killed);
            ASSERT_NO_FATAL_FAILURE(restarted(folder));
        }
    }

    SystemTimerFactory linkTimers;
};

// Killed at kill points spread over the whole installation (the identity
// into the key store, the messages into the history, the journal marked,
// the profile turned ordinary, the journal and the kept transfer removed).
TEST_F(ProfileMoveKillTest, AReceiverKilledDuringTheFinalInstallationEndsWithTheWholeProfileOnce) {
    if (!test::inFreshKillProcess(
            "ProfileMoveKillTest.AReceiverKilledDuringTheFinalInstallationEndsWithTheWholeProfileOnce")) {
        return;
    }
    const auto install = [this](const std::string& folder) {
        KillArming arming;
        ReceivingDevice device(killHistory(folder), folder);
        auto receiver = device.receiver(shownEndpoint());
        deliverSealed(*receiver);
        runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
        arming.arm();
        test::countFileCallsAsKillPoints();
        device.keys->killPoints = true;
        runTask(
            receiver->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(transferBinding(), account()))));
        test::stopCountingFileCalls();
        runTask(test::awaitResult(receiver->close()));
        runTask(device.history->closeAndWait());
    };
    // Every message is written: more points than messages.
    killAtPoints(install, kMessages + 1, 24, [this](const std::string& folder) {
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        ReceivingDevice device(killHistory(folder), folder);
        if (runTask(device.markers->readMode()) == ProfileMigrationMode::receiving) {
            // Still receiving: the page shows the kept endpoint's code and
            // the moved source sends its binding and proof again.
            const auto kept = runTask(device.transfer->keptReceiving());
            ASSERT_TRUE(kept.has_value() && kept->binding.has_value());
            auto receiver = device.receiver(kept->endpoint);
            runTask(receiver->resume(kept->offer, kept->binding));
            runTask(receiver->receive(ProfileMigrationRetirement(transferBinding())));
            runTask(receiver->receive(
                ProfileMigrationProof(ProfileMigrationActivation::sign(transferBinding(), account()))));
            EXPECT_TRUE(receiver->finished());
            runTask(test::awaitResult(receiver->close()));
        }
        ASSERT_NO_FATAL_FAILURE(expectMovedHere(device));
        startReceiving(device);
        expectNothingLeft(device);
        runTask(device.history->closeAndWait());
    });
}

// Both devices killed at every durable step from the source's retirement
// on: the proof kept, the source marked moved, the receiver's binding kept
// and marked, the identity installed, the profile turned ordinary, the
// kept entries of both removed.
TEST_F(ProfileMoveKillTest, ASourceKilledAfterItRetiredLeavesTheIdentityActiveOnExactlyOneDevice) {
    if (!test::inFreshKillProcess(
            "ProfileMoveKillTest.ASourceKilledAfterItRetiredLeavesTheIdentityActiveOnExactlyOneDevice")) {
        return;
    }
    const auto prepared = std::make_shared<const ProfileMigrationPreparedContent>(ProfileMigrationPreparedContent{
        transferId(), ProfileMigrationBinding::fingerprint(account().publicKeys()), transferDigest()});
    const auto move = [&](const std::string& folder) {
        KillArming arming;
        ReceivingDevice receiving(plainHistory(folder + "/receiver"), folder + "/receiver");
        SourceDevice source(folder + "/source");
        const auto endpoint = shownEndpoint();
        auto receiver = receiving.receiver(endpoint);
        deliverSealed(*receiver);
        {
            MoveLink link(linkTimers, endpoint, receiver);
            arming.arm();
            source.keys->killPoints = true;
            receiving.keys->killPoints = true;
            runTask(ProfileMigrationFlow::retireSource(source.transfer, source.markers,
                                                       std::make_shared<const MeshIdentity>(account().copy()),
                                                       link.sendingChannel, prepared, link.receiverFingerprint, {}),
                    std::chrono::seconds(60));
        }
        runTask(test::awaitResult(receiver->close()));
        runTask(receiving.history->closeAndWait());
    };
    // At least: the proof kept, the source moved, the proof forgotten.
    killAtPoints(move, 6, std::numeric_limits<std::int64_t>::max(), [this](const std::string& folder) {
        ReceivingDevice receiving(plainHistory(folder + "/receiver"), folder + "/receiver");
        SourceDevice source(folder + "/source");
        const ProfileMigrationMode sourceMode = runTask(source.markers->readMode());
        if (sourceMode == ProfileMigrationMode::moved && !movedHere(receiving)) {
            // Both started again: the receiver shows the code of the endpoint
            // it kept, and the moved source, resumed, sends what it kept.
            const auto kept = runTask(receiving.transfer->keptReceiving());
            ASSERT_TRUE(kept.has_value()) << "the receiver kept nothing to take the move up with";
            auto receiver = receiving.receiver(kept->endpoint);
            runTask(receiver->resume(kept->offer, kept->binding));
            {
                MoveLink link(linkTimers, kept->endpoint, receiver);
                EXPECT_TRUE(runTask(source.transfer->retireAgain(link.sendingChannel), std::chrono::seconds(60)))
                    << "the moved source kept no proof to hand the account over";
            }
            EXPECT_TRUE(receiver->finished());
            runTask(test::awaitResult(receiver->close()));
        }
        // The identity is active on exactly one device: the new one once the
        // source is moved, else still the old one, the new one neither
        // holding it nor bound to receive it.
        EXPECT_EQ(movedHere(receiving), sourceMode == ProfileMigrationMode::moved);
        if (sourceMode == ProfileMigrationMode::moved) {
            ASSERT_NO_FATAL_FAILURE(expectMovedHere(receiving));
        } else {
            EXPECT_EQ(runTask(receiving.markers->readMode()), ProfileMigrationMode::ordinary);
            EXPECT_FALSE(runTask(receiving.keys->containsKey(transport::kIdentityEntry)));
        }
        startReceiving(receiving);
        if (sourceMode == ProfileMigrationMode::moved) expectNothingLeft(receiving);
        runTask(receiving.history->closeAndWait());
    });
}

}  // namespace
}  // namespace ulvox::move_kill
