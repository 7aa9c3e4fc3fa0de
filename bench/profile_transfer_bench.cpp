// A whole profile moved between two devices over loopback, against its
// bound, in one run (bench/bound_ratio.h): the export of a profile with 1,000
// messages and a 64 MiB attachment from the source's history and attachment
// store, sent record by record and chunk by chunk through the receipted
// channel, and the receiver's journal and installer on the target's own
// history and store, up to the sealed journal. The bound moves the same
// bytes (every record and the attachment, in 16 KiB pieces) as plain
// records of a secure session between two links of the same kind, and
// writes as many bare SQLite transactions of the same rows into a history
// of the same kind: what the transfer cannot do without.
//
// Counter journal_commits_per_record: the durable commits of the journal
// for each record (one per record, one for the seal); each syncs the
// history once.
//
// Everything runs on the one event loop of this thread, as in the app; the
// histories' jobs run on their storage workers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "bench/loop_await.h"
#include "shell/process_heap.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/migration/profile_migration_export.h"
#include "ulvoxen_app/migration/profile_migration_file_installer.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace {

using namespace ulvox;

// The count also enters the bound's number of transactions, which is this plus a fixed 4. If the
// export gives more or fewer records besides these messages, that 4 has to change with it.
constexpr int kTransferMessages = 1000;
// The braces make the shift a 64-bit one: 64 << 20 is 67,108,864 bytes, or 4,096 full segments of
// kTransferSegment.
constexpr std::int64_t kTransferFile = std::int64_t{64} << 20;
constexpr std::int64_t kTransferSegment = 16384;
constexpr const char* kTransferSource = "device-source";
constexpr const char* kTransferPeer = "device-peer";

// One factory serves all four links of the bench. It is allocated once and never deleted, so it
// outlives the links, which are kept until the process ends.
VirtualTimerFactory& transferTimers() {
    static auto* timers = new VirtualTimerFactory;
    return *timers;
}


ProfileMigrationLinkSettings loopbackLink(std::string address) {
    ProfileMigrationLinkSettings settings;
    // The lambda keeps its own copy of the address, because the settings are used after this
    // function's parameter is gone. Its body has no co_await, so the capture is not read across a
    // suspension.
    settings.interfaceAddresses = [address]() -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{address};
    };
    settings.listLoopbackAliases = true;
    return settings;
}

// A device's history and attachment store in a folder of its own.
struct Device {
    // The folder is emptied before the history is opened, so rows and files left by an earlier run
    // cannot enter this one. Each device in a run therefore needs a name of its own; a second one
    // with the same name would delete the first one's files. The objects are then built bottom up,
    // each on the one before: database, features, vault, store.
    explicit Device(const std::string& name) : folder(std::filesystem::temp_directory_path() / ("ulvox-transfer-" + name)) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        database = test::openHistory((folder / "history.db").string());
        features = std::make_unique<FeatureStore>(*database);
        vault = std::make_unique<LocalFileVault>(*features, keys);
        AttachmentStoreOptions options;
        options.documents = [path = folder.string()]() -> QCoro::Task<std::string> { co_return std::string(path); };
        // Reports 1 << 40 bytes (1 TiB) for whatever path is asked, so the figure does not vary
        // with the machine. The disk must still have real room for the 64 MiB file on both the
        // source and the target.
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        store = std::make_unique<PlatformAttachmentStore>(*vault, std::move(options));
    }
    // The members stand in order of dependence. Destruction runs in reverse, so the store goes
    // before the vault, and the vault before the keys and the features it was built from.
    std::filesystem::path folder;
    test::FakeSecureKeyStore keys;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<FeatureStore> features;
    std::unique_ptr<LocalFileVault> vault;
    std::unique_ptr<PlatformAttachmentStore> store;
};

// Two links on loopback brought to a confirmed pair of peers. The constructor runs the event loop
// until both ends have confirmed, so a finished object can carry traffic at once. It must stay at
// one address while receiverLink can emit, because the signal handler holds this.
struct Confirmed {
    Confirmed(const char* receiverAddress, const char* sourceAddress) {
        auto always = [] { return true; };
        receiverLink = bench::awaitTask(ProfileMigrationLink::open(
            transferTimers(), bench::awaitTask(ProfileMigrationEndpoint::create()), always, loopbackLink(receiverAddress)));
        sourceLink = bench::awaitTask(ProfileMigrationLink::open(
            transferTimers(), bench::awaitTask(ProfileMigrationEndpoint::create()), always, loopbackLink(sourceAddress)));
        // Connected before any code is shown or scanned, so the receiver's peer cannot open
        // unnoticed. The signal is the only source of the receiver pointer, while the source's
        // peer comes back from scan itself.
        QObject::connect(receiverLink.get(), &ProfileMigrationLink::peerOpened,
                         [this](std::shared_ptr<ProfileMigrationPeer> peer) { receiver = std::move(peer); });
        const auto codes = bench::awaitTask(receiverLink->showCodes());
        source = bench::awaitTask(sourceLink->scan(codes.at(0)));
        // The receiver is tested first because it stays null until the signal has fired. Both ends
        // must have their code before either comparison is answered.
        bench::spinUntil([&] { return receiver && source->code() && receiver->code(); });
        bench::awaitVoid(source->compareCode(true));
        bench::awaitVoid(receiver->compareCode(true));
        bench::spinUntil([&] { return source->confirmed() && receiver->confirmed(); });
    }
    std::shared_ptr<ProfileMigrationLink> receiverLink;
    std::shared_ptr<ProfileMigrationLink> sourceLink;
    std::shared_ptr<ProfileMigrationPeer> receiver;
    std::shared_ptr<ProfileMigrationPeer> source;
};

// The source device with its profile: 1,000 messages and one 64 MiB file.
struct Source {
    Source() : device("source") {
        for (int number = 0; number < kTransferMessages; ++number) {
            Message message;
            // Even numbers are sent and odd ones received: message 0 goes from device-source to
            // device-peer, message 1 the other way, which makes 500 in each direction.
            message.sent = number % 2 == 0;
            message.fromDeviceId = message.sent ? kTransferSource : kTransferPeer;
            message.toDeviceId = message.sent ? kTransferPeer : kTransferSource;
            message.fromDisplayName = "From";
            message.toDisplayName = "To";
            message.message = "message number " + std::to_string(number) + " of the moved history";
            message.status = MessageStatus::delivered;
            message.uniqueId = "unique-" + std::to_string(number);
            // The times are one millisecond apart, from 1700000000000 to 1700000000999, so no two
            // messages share one. The file message at 1700000002000 comes after them all.
            message.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
            bench::awaitTask(MessageRows(*device.database).insertMessage(Message::create(message), [] { return true; }));
        }
        Message file;
        file.sent = true;
        file.fromDeviceId = kTransferSource;
        file.toDeviceId = kTransferPeer;
        file.fromDisplayName = "From";
        file.toDisplayName = "To";
        file.status = MessageStatus::delivered;
        file.messageType = MessageType::file;
        file.uniqueId = "unique-file";
        file.fileName = "large.bin";
        file.dateTime = MessageTime(std::chrono::milliseconds(1700000002000));
        // The file is stored first, because the row inserted next needs the path that the store
        // returns.
        file.filePath = bench::awaitTask(device.store->store("owner-file", "large.bin",
                                                          test::patterned(static_cast<std::size_t>(kTransferFile), 3)));
        bench::awaitTask(MessageRows(*device.database).insertMessage(Message::create(file), [] { return true; }));
        // The contact has the id used as the other party in all the messages. Its identity is made
        // on the spot and only the public keys are kept.
        contact.id = kTransferPeer;
        contact.name = "Peer";
        contact.identity = MeshIdentity::create().publicKeys();
    }
    Device device;
    MeshIdentity account = MeshIdentity::create();
    PeerProfile contact;
};

// The records as the export gives them, and the attachment's chunks, for
// the bound.
std::vector<Bytes> exportedPieces(Source& source) {
    ProfileMigrationExportSource from;
    from.identity = &source.account;
    from.attachments = source.device.store.get();
    from.contacts = {source.contact};
    from.guard = [] { return true; };
    from.deviceId = kTransferSource;
    from.history = source.device.database.get();
    from.includeFiles = true;
    from.includeHistory = true;
    from.nickname = "Source Person";
    ProfileMigrationExport records(std::move(from));
    std::vector<Bytes> pieces;
    // An empty result from next ends the export. A record's file is read to its end before the
    // next record is asked for, so the chunks directly follow their record in the list.
    while (auto record = bench::awaitTask(records.next())) {
        pieces.push_back(record->bytes);
        if (record->file) {
            while (auto chunk = bench::awaitTask(record->file->next())) pieces.push_back(std::move(*chunk));
        }
    }
    return pieces;
}

void BM_ProfileTransfer(benchmark::State& state) {
    // The devices and pairs are made on the first call and kept, so their cost stays out of the
    // timed runs. Being plain pointers, they are not destroyed at exit, when the QCoreApplication
    // in main is already gone.
    static Source* source = new Source;
    static Device* target = new Device("target");
    static Device* boundTarget = new Device("bound");
    static Confirmed* pair = new Confirmed("127.0.0.2", "127.0.0.3");
    static Confirmed* plain = new Confirmed("127.0.0.4", "127.0.0.5");
    static const std::vector<Bytes> pieces = exportedPieces(*source);
    // The sum over all pieces tells the bound when its last byte has arrived.
    std::int64_t pieceBytes = 0;
    std::int64_t records = 0;
    for (const Bytes& piece : pieces) pieceBytes += static_cast<std::int64_t>(piece.size());
    std::int64_t received = 0;
    QObject::connect(plain->receiver->session(), &SecureSession::packetReceived,
                     [&](const Bytes& packet) { received += static_cast<std::int64_t>(packet.size()); });
    // One channel each way for every run; each run has a receiver of its own.
    static std::shared_ptr<ProfileMigrationReceiver> current;
    static const auto taker = ProfileMigrationChannel::create(
        pair->receiver, {}, [](std::exception_ptr) { std::fprintf(stderr, "receiver failed\n"); },
        [](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            // The local copy keeps the receiver alive across the co_await, even if the run resets
            // current meanwhile. A frame that comes while current is empty is dropped.
            const auto receiver = current;
            if (receiver) co_await receiver->receive(std::move(frame));
        });
    static const auto sender = ProfileMigrationChannel::create(
        pair->source, {}, [](std::exception_ptr) { std::fprintf(stderr, "sender failed\n"); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    int run = 0;
    bench::runAgainstBound(
        state,
        [&] {
            ++run;
            // The id is 18 bytes of the run's number, so run 1 has eighteen ones and run 2
            // eighteen twos. The target's history is kept between runs, and the new id sets each
            // transfer apart. The cast to one byte repeats ids after 256 runs.
            const Bytes transferId(18, static_cast<std::uint8_t>(run));
            ProfileMigrationReceiver::Options options;
            options.ownFingerprint = Bytes(32, 1);
            DatabaseService* database = target->database.get();
            options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
                co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
            };
            options.installer = std::make_shared<ProfileMigrationStoreInstaller>(*target->store);
            options.guard = [] { return true; };
            auto receiver = std::make_shared<ProfileMigrationReceiver>(std::move(options));
            // Must be set before the export starts to send, since the taker drops frames while
            // there is no current receiver.
            current = receiver;
            ProfileMigrationExportSource from;
            from.identity = &source->account;
            from.attachments = source->device.store.get();
            from.contacts = {source->contact};
            from.guard = [] { return true; };
            from.deviceId = kTransferSource;
            from.history = source->device.database.get();
            from.includeFiles = true;
            from.includeHistory = true;
            from.nickname = "Source Person";
            ProfileMigrationExport exported(std::move(from));
            const auto sink = profileMigrationChannelSink(sender);
            const auto prepared =
                bench::awaitTask(prepareProfileMigration(*sink, [] { return true; }, {}, exported, transferId,
                                                      ProfileMigrationBinding::fingerprint(source->account.publicKeys())));
            records = prepared.entries();
            if (!receiver->sealed()) std::fprintf(stderr, "the journal was not sealed\n");
            // Cleared before the close, so that a late frame is dropped and not handed to a
            // closing receiver. The local pointer still holds the object for close.
            current.reset();
            // Wraps the void result in a task that yields a value, which awaitTask can return. The
            // result is passed as a parameter, so the coroutine owns it while suspended.
            bench::awaitTask([](SharedResult<void> closing) -> QCoro::Task<bool> {
                co_await closing;
                co_return true;
            }(receiver->close()));
        },
        [&] {
            // The packet handler adds to this count across runs, so it must start at zero for the
            // wait below to mean this run's bytes.
            received = 0;
            auto* session = plain->source->session();
            for (const Bytes& piece : pieces) {
                // A piece of 40,000 bytes goes out as 16,384, 16,384 and 7,232. An empty piece
                // sends nothing.
                for (std::size_t offset = 0; offset < piece.size(); offset += kTransferSegment) {
                    const std::size_t end = std::min(piece.size(), offset + static_cast<std::size_t>(kTransferSegment));
                    bench::awaitVoid(session->send(Bytes(piece.begin() + static_cast<std::ptrdiff_t>(offset),
                                                          piece.begin() + static_cast<std::ptrdiff_t>(end))));
                }
            }
            // A finished send does not show that the other end has the bytes, so the bound also
            // waits for their arrival.
            bench::spinUntil([&] { return received >= pieceBytes; });
            // The journal's commits without the journal: one bare
            // transaction per record and one for the seal.
            const std::size_t commits = static_cast<std::size_t>(kTransferMessages + 4);
            // 1,004 transactions, each awaited before the next is queued, so no two share a
            // commit. If there are fewer pieces than that, the last one is written again for the
            // rest.
            for (std::size_t index = 0; index < commits; ++index) {
                const std::string text = base64Encode(pieces[std::min(index, pieces.size() - 1)]);
                bench::awaitVoid(boundTarget->database->run([index, text](SqlDatabase& db) {
                    SqlTransaction transaction(db);
                    // Every run uses the ids 0 to 1003 again; OR REPLACE lets a later run
                    // overwrite the rows where a plain insert would hit a key conflict.
                    db.prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES "
                               "('bound', ?1, ?2, 0)")
                        .bindAll(std::to_string(index), text)
                        .run();
                    transaction.commit();
                }));
            }
        });
    // Worked out from the entry count of the last run, not counted at the database: 1,003 entries
    // would give 1004 / 1003, about 1.001. The test avoids a division by zero if no run has set
    // the count.
    state.counters["journal_commits_per_record"] =
        records > 0 ? static_cast<double>(records + 1) / static_cast<double>(records) : 0.0;
    state.counters["records"] = static_cast<double>(records);
}
// The count is fixed, so the library does not repeat this long transfer until its usual minimum
// time is reached.
BENCHMARK(BM_ProfileTransfer)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    // Must exist before the benchmarks run, since their setup already turns the event loop.
    QCoreApplication application(argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever is left for the next line is
    // unknown and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
