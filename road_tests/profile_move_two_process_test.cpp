// A profile moved to a second process over loopback: the test starts
// another process of this executable as the receiving device, with its own
// history, attachment store and link, and is the source itself. They share
// nothing but the loopback network and the lines the receiver prints: its
// transfer code and its comparison code (which the source checks against
// its own before it approves, as a user would), and at the end what its
// journal holds. 3 contacts (one blocked), 1,000 messages of every status,
// attachments of 0 B, 1 B, 16385 B and 20 MiB. The source moves with the
// application's own move step over its marker file and key store; started
// again, it is moved and turns its discovery off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include <QCoreApplication>
#include <QCoroTask>
#include <QProcess>
#include <QProcessEnvironment>

#include "test_support/temporary_folder.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/migration/testing/profile_migration_bed.h"
#include "ulvoxen_app/app/file_profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"
#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/migration/testing/profile_transfer_test_support.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"

namespace ulvox {
namespace {

using test::kAlice;
using test::kBlocked;
using test::kBob;
using test::kSourceDevice;

// Only the presence of this environment variable counts, not its value: set, the process is the
// receiving device; unset, it is the source that starts the other one.
constexpr const char* kReceiverRole = "ULVOX_PROFILE_TRANSFER_RECEIVER";
// The expected status counts further down are derived from this number. It is a multiple of the 8
// statuses, so each gets 1000 / 8 = 125 messages; another number means new expected counts.
constexpr int kProcessMessages = 1000;
constexpr std::int64_t kProcessLargeFile = 20 * 1024 * 1024;

// One line per message, ended by the newline the source splits on. The flush matters: standard
// output into a pipe is usually buffered in blocks, so without it the code could stay in the
// buffer while both processes wait for each other.
void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

class ProfileMigrationTwoProcessTest : public test::AsyncTest {
protected:
    // The link runs over real sockets between two processes, so its channel
    // keeps real time: on the fixture's virtual clock, which nothing moves
    // here, a delivery that waits on one of its timers would wait for ever.
    SystemTimerFactory linkTimers;

    // The outer limit is 10 seconds longer than the inner one, so a condition that never holds
    // ends as `false` from the wait itself, which the caller can assert on, before the surrounding
    // task runs out of time.
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return test::runTask(test::waitUntil(timers, condition, limit), limit + std::chrono::seconds(10));
    }

    // The receiving device: prints its codes, approves once its comparison
    // code shows, receives into its own journal and store, and prints what
    // the completion read back.
    void receive() {
        test::TransferDevice device;
        device.open();
        test::FakeInterfaces interfaces;
        interfaces.addresses = {"127.0.0.2"};
        ProfileMigrationLinkSettings settings;
        settings.interfaceAddresses = interfaces.operation();
        settings.listLoopbackAliases = true;
        auto link = test::runTask(
            ProfileMigrationLink::open(linkTimers, test::runTask(ProfileMigrationEndpoint::create()), [] { return true; },
                                       std::move(settings)));
        std::shared_ptr<ProfileMigrationPeer> incoming;
        // Connected before the codes are shown: a source can only scan a code it has read, so the
        // signal for its peer can't come before this handler is in place.
        QObject::connect(link.get(), &ProfileMigrationLink::peerOpened,
                         [&](std::shared_ptr<ProfileMigrationPeer> peer) { incoming = std::move(peer); });
        const auto codes = test::runTask(link->showCodes());
        // A failed assertion returns from `receive` only; the process then runs to its end. The
        // source notices this because its wait for a line also stops when the child is no longer
        // running.
        ASSERT_FALSE(codes.empty());
        say("CODE " + codes.front());
        ASSERT_TRUE(waitFor([&] { return incoming && incoming->code(); }));
        // Printed before the approval, because the source holds back its own approval until it has
        // read this line.
        say("COMPARE " + *incoming->code());
        test::runTask(incoming->compareCode(true));
        ASSERT_TRUE(waitFor([&] { return incoming->confirmed(); }));
        auto hooks = std::make_shared<test::RecordingHooks>();
        // The receiver is given the fingerprint of its own link endpoint. The source reads the
        // same identity's fingerprint from its peer and names it as the receiving side when it
        // retires.
        auto receiver =
            test::makeReceiver(device, ProfileMigrationBinding::fingerprint(link->endpoint()->identity()->publicKeys()),
                               hooks);
        // Set by the channel's failure callback, so that the wait below ends at once on a broken
        // channel and not after its full 240 seconds.
        bool failed = false;
        const auto channel = ProfileMigrationChannel::create(
            incoming, {}, [&](std::exception_ptr) { failed = true; },
            [receiver](ProfileMigrationFrame frame) -> QCoro::Task<void> { co_await receiver->receive(std::move(frame)); });
        ASSERT_TRUE(waitFor([&] { return receiver->finished() || failed; }, std::chrono::seconds(240)));
        ASSERT_FALSE(failed);
        say("IDENTITY " + hexEncode(*hooks->completedFingerprint));
        std::map<std::string, int> statuses;
        // Records are printed in the order the completion got them. The source compares contacts
        // and file hashes as ordered lists, so this order is part of what is tested.
        for (const auto& record : hooks->completedRecords) {
            if (record.type == ProfileMigrationRecordType::contact) {
                say("CONTACT " + ProfileMigrationContact::decode(record.bytes).peerId());
            }
            if (record.type != ProfileMigrationRecordType::message) continue;
            // The descriptor is read first because decoding a message with an attachment needs the
            // installed file's hash and size, and these come from the record itself.
            const auto descriptor = ProfileMigrationMessage::descriptor(record.bytes);
            std::optional<ProfileMigrationInstalledFile> file;
            if (record.installedAttachment) {
                file = ProfileMigrationInstalledFile{*record.installedAttachment, *descriptor.fileHash,
                                                     *descriptor.fileSize};
            }
            const Message message = ProfileMigrationMessage::decode(record.bytes, kSourceDevice, file);
            // Counted after decoding, so the figure is the status the message has on the new
            // device. The four file messages are counted here too.
            ++statuses[std::string(messageStatusName(message.status))];
            // The hash comes from the store's inspection of the installed file, not from the
            // descriptor, so it speaks for the content that arrived.
            if (file) say("FILE " + test::runTask(device.store->inspect(*message.filePath)).fileHash);
        }
        for (const auto& [status, count] : statuses) say("STATUS " + status + " " + std::to_string(count));
        // Nothing the source evaluates is printed after this line: once it has read it, its list
        // of lines is complete.
        say("END");
        // The source closes the session once it read the end.
        waitFor([&] { return !incoming->confirmed(); }, std::chrono::seconds(30));
        receiver.reset();
        // `close` gives a shared result, while `runTask` takes a task; the small coroutine turns
        // one into the other.
        test::runTask([](SharedResult<void> closing) -> QCoro::Task<void> { co_await closing; }(link->close()));
        device.shut();
    }
};

TEST_F(ProfileMigrationTwoProcessTest, AProfileMovesToASecondProcessOverLoopback) {
    // Both processes run this same test, so the role is decided before anything else. The early
    // return also keeps the child from starting a child of its own.
    if (std::getenv(kReceiverRole) != nullptr) {
        receive();
        return;
    }
    test::TransferDevice source;
    source.open();
    const std::vector<MessageStatus> statuses = {MessageStatus::pending,   MessageStatus::sending, MessageStatus::sent,
                                                 MessageStatus::delivered, MessageStatus::read,    MessageStatus::failed,
                                                 MessageStatus::decrypted, MessageStatus::cancelled};
    for (int number = 0; number < kProcessMessages; ++number) {
        Message draft;
        // Direction and status are tied together, since 8 is even: messages with an even number
        // are sent and take pending, sent, read or decrypted; those with an odd number are
        // received and take the other four.
        draft.sent = number % 2 == 0;
        // Every third message belongs to Alice (334 of 1000), the others to Bob (666). The blocked
        // contact has none.
        const std::string peer = number % 3 == 0 ? kAlice : kBob;
        draft.fromDeviceId = draft.sent ? kSourceDevice : peer;
        draft.toDeviceId = draft.sent ? peer : kSourceDevice;
        draft.fromDisplayName = "From";
        draft.toDisplayName = "To";
        draft.message = "message " + std::to_string(number);
        // The statuses go round in turn: message 10 gets index 10 % 8 = 2, which is `sent`.
        draft.status = statuses[static_cast<std::size_t>(number) % statuses.size()];
        draft.uniqueId = "unique-" + std::to_string(number);
        draft.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        source.storeMessage(draft);
    }
    const std::vector<Bytes> files = {{}, Bytes{1}, test::patterned(16385), test::patterned(kProcessLargeFile, 9)};
    for (std::size_t index = 0; index < files.size(); ++index) {
        Message draft;
        draft.sent = true;
        draft.fromDeviceId = kSourceDevice;
        draft.toDeviceId = kBob;
        draft.fromDisplayName = "From";
        draft.toDisplayName = "To";
        draft.status = MessageStatus::read;
        draft.messageType = MessageType::file;
        draft.uniqueId = "file-" + std::to_string(index);
        draft.fileName = "file-" + std::to_string(index) + ".bin";
        // Each file is stored under an owner of its own, as all of them have the same stored name,
        // "f.bin"; the name shown in the message is set separately above.
        draft.filePath = source.storeFile("owner-" + std::to_string(index), "f.bin", files[index]);
        // The text messages end 999 ms after their base time and these start 100,000 ms after it,
        // so the files are the newest messages, in the order of `files`.
        draft.dateTime = MessageTime(std::chrono::milliseconds(1700000100000 + static_cast<std::int64_t>(index)));
        source.storeMessage(draft);
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the environment that goes to the child alone; in this process the
    // variable stays unset.
    environment.insert(QString::fromLatin1(kReceiverRole), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // The child's errors go straight to this process's error output, while its standard output
    // stays readable here as the line protocol.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The filter makes the child run this test and no other. Lines the test framework prints
    // itself do no harm, as lines are looked up by their prefix.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ProfileMigrationTwoProcessTest.*"), QStringLiteral("--gtest_brief=1")});
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    std::vector<std::string> lines;
    std::string pending;
    // A read may end in the middle of a line, so the rest waits in `pending`: "CODE ab" followed
    // by "c\nEND\n" gives the lines "CODE abc" and "END".
    const auto readLines = [&] {
        pending += child.readAllStandardOutput().toStdString();
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    };
    // Gives the first matching line without its prefix. For "END" that is an empty string, which
    // still counts as found.
    const auto lineStarting = [&](const std::string& prefix) -> std::optional<std::string> {
        for (const auto& line : lines) {
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        return std::nullopt;
    };
    // The wait also ends when the child has stopped, so the line is looked up once more
    // afterwards: a child that ended without printing it gives `false` early.
    const auto awaitLine = [&](const std::string& prefix, std::chrono::seconds limit) {
        return waitFor([&] {
            readLines();
            return lineStarting(prefix).has_value() || child.state() == QProcess::NotRunning;
        }, limit) && lineStarting(prefix).has_value();
    };

    // The source's side of the page: the wire's link, peer and channel.
    test::FakeInterfaces interfaces;
    interfaces.addresses = {"127.0.0.3"};
    ProfileMigrationLinkSettings settings;
    settings.interfaceAddresses = interfaces.operation();
    settings.listLoopbackAliases = true;
    ProfileTransferWire wire(linkTimers, std::move(settings));
    auto link = test::runTask(test::awaitResult(
        wire.openLink(test::runTask(ProfileTransferWire::createEndpoint()), [] { return true; })));
    ASSERT_TRUE(awaitLine("CODE ", std::chrono::seconds(60)));
    const auto peer = test::runTask(test::awaitResult(link->scan(*lineStarting("CODE "))));
    ASSERT_TRUE(awaitLine("COMPARE ", std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return peer->code().has_value(); }));
    // The user compares both codes before approving.
    EXPECT_EQ(peer->code()->toStdString(), *lineStarting("COMPARE "));
    test::runTask(test::awaitResult(peer->compareCode(true)));
    ASSERT_TRUE(waitFor([&] { return peer->confirmed(); }));
    const Bytes receiverFingerprint = *peer->fingerprint();

    ProfileTransferChannelCallbacks callbacks;
    // The source expects no frames from the receiver in this move, so any that comes is answered
    // with an error.
    callbacks.incoming = [](const ProfileTransferFrame&) {
        return SharedResult<void>::failed(StateError("Unexpected transfer frame"));
    };
    callbacks.failed = [](std::exception_ptr) {};
    callbacks.accepted = [](const ProfileTransferFrame&) {};
    const auto sending = ProfileTransferWire::openChannel(peer, callbacks);
    const auto account = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    ProfileMigrationExportSource from;
    // Identity, attachments and history are passed as plain pointers; `account` and `source` are
    // declared before the export and so outlive it.
    from.identity = account.get();
    from.attachments = source.store.get();
    from.contacts = {test::contactProfile(kAlice, "Alice"), test::contactProfile(kBlocked, "Blocked"),
                     test::contactProfile(kBob, "Bob")};
    from.guard = [] { return true; };
    from.deviceId = kSourceDevice;
    from.history = &source.database();
    // Three contacts are offered, but this filter turns the blocked one away, so two are exported.
    from.admitContact = [](const std::string& id) { return id != kBlocked; };
    from.includeFiles = true;
    from.includeHistory = true;
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    const auto sink = profileMigrationChannelSink(ProfileTransferWire::channelOf(*sending));
    const Bytes transferId(18, 0x61);
    const Bytes accountFingerprint = ProfileMigrationBinding::fingerprint(account->publicKeys());
    const auto prepared = test::runTask(
        prepareProfileMigration(*sink, [] { return true; }, {}, records, transferId, accountFingerprint),
        std::chrono::minutes(5));
    // One profile, two admitted contacts, 1000 text messages and 4 file messages: 1007 records.
    EXPECT_EQ(prepared.entries(), 1 + 2 + kProcessMessages + 4);
    // The move's storage step, as the application runs it once its graph
    // let go: the proof kept, this device marked moved, then the binding
    // and the proof sent.
    const test::TemporaryFolder profile;
    const std::string sourceFolder = profile.file("profile");
    auto markers = std::make_shared<FileProfileMigrationMarkers>(sourceFolder);
    // Kept in a variable of its own, because its entries are looked at after the move.
    auto secrets = std::make_shared<test::FakeSecureKeyStore>();
    test::runTask(ProfileMigrationFlow::retireSource(
                      std::make_shared<ProfileMigrationWireTransfer>(std::weak_ptr<AppServices>(), secrets), markers,
                      account, sending,
                      std::make_shared<const ProfileMigrationPreparedContent>(
                          ProfileMigrationPreparedContent{transferId, accountFingerprint, prepared.digest()}),
                      receiverFingerprint, {}),
                  std::chrono::seconds(120));
    ASSERT_TRUE(awaitLine("END", std::chrono::seconds(120)));

    EXPECT_EQ(lineStarting("IDENTITY "), hexEncode(accountFingerprint));
    std::vector<std::string> contacts;
    std::vector<std::string> hashes;
    std::map<std::string, int> counted;
    for (const auto& line : lines) {
        if (line.starts_with("CONTACT ")) contacts.push_back(line.substr(8));
        if (line.starts_with("FILE ")) hashes.push_back(line.substr(5));
        if (line.starts_with("STATUS ")) {
            // The words are split at spaces: "STATUS read 129" becomes the status "read" and the
            // count 129.
            std::istringstream words(line.substr(7));
            std::string status;
            int count = 0;
            words >> status >> count;
            counted[status] = count;
        }
    }
    EXPECT_EQ(contacts, (std::vector<std::string>{kAlice, kBob}));
    std::vector<std::string> expected;
    for (const Bytes& content : files) expected.push_back(test::sha256Hex(content));
    EXPECT_EQ(hashes, expected);
    // 125 of each status; pending, sending and failed arrive cancelled.
    EXPECT_EQ(counted, (std::map<std::string, int>{
                           {"cancelled", 500}, {"decrypted", 125}, {"delivered", 125}, {"read", 129}, {"sent", 125}}));

    // Closed before waiting for the child, which holds its session open until the source leaves or
    // 30 seconds have passed.
    test::runTask(test::awaitResult(sending->close()));
    test::runTask(test::awaitResult(link->close()));
    ASSERT_TRUE(waitFor([&] { return child.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // The child's own assertions count through its exit code; the exit status before it tells a
    // crash from a regular end.
    EXPECT_EQ(child.exitCode(), 0);
    source.shut();

    // The receiver confirmed the proof: the source keeps nothing to send
    // again. Started again, it reads its markers before its services start:
    // moved, and its discovery turned off.
    EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kProofEntry));
    PlatformChannels channels;
    std::vector<Value> eligibility;
    channels.setNativeHandler(kDiscoveryChannel, [&eligibility](std::string method, Value arguments) -> QCoro::Task<Value> {
        if (method == "eligibility") eligibility.push_back(arguments);
        co_return Value();
    });
    AndroidDiscoveryService discovery(channels, timers, true);
    // A new object over the same folder, so the mode is read from what the move left on disk and
    // not from the object that wrote it.
    FileProfileMigrationMarkers started(sourceFolder);
    EXPECT_EQ(test::runTask(readMigrationModeBeforeStartup(started, discovery)), ProfileMigrationMode::moved);
    // Fatal, since the next line reads the first entry; it also shows that discovery was told
    // exactly once.
    ASSERT_EQ(eligibility.size(), 1u);
    EXPECT_EQ(eligibility[0], Value(ValueMap{{"eligible", false}}));
}

}  // namespace
}  // namespace ulvox
