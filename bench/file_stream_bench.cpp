// A 32 MiB private file from the sender's stream to the receiver's
// committed attachment, between two message services over an in-memory
// link, against the raw cost of the receiver's durable work in the same run
// (bench/bound_ratio.h):
//
// - ours: PrivateMessageService::transmitPortableFile on A (the offer, the
//   receiver's inventory, the chunks in batches of 4 and waves of 8, the
//   closing message), each envelope handed as JSON text to B's
//   authenticated receive entry and awaited as a receipt would be; B admits
//   the metadata, persists every batch in its encrypted history, assembles
//   and checks the file against its SHA-256, stores it in its attachment
//   store and commits the message delivered;
// - bound: the SHA-256 of the same 32 MiB plus raw INSERTs of the same 6144
//   byte chunks into an encrypted history keyed and configured as the
//   service's, four to a transaction as the batches go.
//
// Both histories write through the write-ahead log with every commit synced,
// as the service's do, so the commits dominate both sides on a slow disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/files/file_stream_ports.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox::file_stream_bench {

constexpr const char* kSender = "5a1e0c9d8b7a6f5e4d3c2b1a0f9e8d7c";
constexpr const char* kReceiver = "c7d8e9f0a1b2c3d4e5f60718293a4b5c";
constexpr std::int64_t kFileBytes = 33'554'432;
constexpr std::size_t kChunksPerBatch = 4;

Bytes historyKey(std::uint8_t seed) {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) {
        key[index] = static_cast<std::uint8_t>(index * 11 + seed);
    }
    return key;
}

class DeviceProfile final : public LocalProfileSource {
public:
    explicit DeviceProfile(std::string id) : m_id(std::move(id)) {}
    std::string localDeviceId() const override { return m_id; }
    std::string localNickname() const override { return m_id.substr(0, 4); }

private:
    std::string m_id;
};

// The transport as the receiver asks it: the sender is a secure peer.
class SecurePeer final : public MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return true; }
};

QCoro::Task<void> resetServices(AppServices& services) {
    auto resetting = services.reset();
    co_await resetting;
}

// One device: its encrypted history, its attachment store (over the
// fixture's own history and vault) and its message service.
struct FileDevice {
    FileDevice(const std::string& id, std::uint8_t seed) : attachments("ulvoxen-file-stream") {
        database = std::make_shared<DatabaseService>(encryptedHistoryOptions(
            (std::filesystem::path(attachments.folder) / "messages.db").string(), SecretBytes(historyKey(seed))));
        bench::runOnLoop(database->open());
        services->registerService<DatabaseService>(database);
        services->registerService<LocalProfileSource>(std::make_shared<DeviceProfile>(id));
        services->registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        repository = services->registerService(std::make_shared<MessageRepository>(*services));
        PrivateMessageCollaborators dependencies;
        dependencies.repository = repository;
        dependencies.transport = [transport = std::make_shared<SecurePeer>()] { return transport; };
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.ownDeviceId = [id] { return id; };
        texts.ownDisplayName = [id] { return id.substr(0, 4); };
        texts.canCommunicate = [] { return true; };
        texts.hooks.filePeerPermitted = [](const std::string&) { return true; };
        // The receipt of a delivered file is not this path's concern.
        texts.hooks.sendDeliveredAck = [](Message) -> QCoro::Task<void> { co_return; };
        service->bindTexts(std::move(texts));
    }
    ~FileDevice() {
        bench::runOnLoop(service->onClose());
        service.reset();
        bench::runOnLoop(resetServices(*services));
        repository.reset();
        services.reset();
        bench::runOnLoop(database->closeAndWait());
        database.reset();
    }

    std::shared_ptr<AttachmentStore> store() {
        return std::shared_ptr<AttachmentStore>(attachments.store.get(), [](AttachmentStore*) {});
    }

    bench::AttachmentStoreFixture attachments;
    SystemTimerFactory timers;
    std::shared_ptr<DatabaseService> database;
    std::unique_ptr<AppServices> services = std::make_unique<AppServices>();
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<PrivateMessageService> service;
};

QCoro::Task<void> receiveEnvelope(std::weak_ptr<PrivateMessageService> to, std::string text) {
    const auto receiver = to.lock();
    if (!receiver) throw StateError("Receiver gone");
    auto receiving = receiver->onReceiveApplication(kSender, parseJson(text));
    co_await std::move(receiving);
}

// The receiver's inventory as the transport reads its "fileInventory"
// answer: chunk units, batches accepted.
QCoro::Task<std::optional<FileChunkInventory>> askInventory(std::shared_ptr<DatabaseService> history,
                                                            std::string uniqueId, std::int64_t size,
                                                            std::string digest) {
    // What the receiver's transfer control answers for a file up to 32 MiB.
    auto asking =
        PrivateIncomingFiles(*history).incomingFileInventory(digest, std::move(uniqueId), kReceiver, kSender, size);
    const FileChunkInventory held = co_await std::move(asking);
    InventoryDecodeOptions options;
    options.supportsChunkBatches = true;
    options.blockBytes = kFileChunkBytes;
    co_return FileChunkInventory::decode(digest, held.encode(), size, options);
}

// A sends to B: the stream's transport entries deliver each envelope to B's
// receive entry and complete when B has applied it.
struct StreamPair {
    StreamPair() : sender(kSender, 3), receiver(kReceiver, 9) {
        IncomingFilePorts incoming;
        incoming.attachments = receiver.store();
        incoming.hasFastRoute = [](const std::string&) { return true; };
        incoming.hasDirectFastRoute = [](const std::string&) { return true; };
        receiver.service->bindIncomingFiles(std::move(incoming));
        receiver.service->onInit();

        PortableFileStreamPorts stream;
        const std::weak_ptr<PrivateMessageService> to = receiver.service;
        stream.sendFileOffer = [to](std::string, std::string envelope, AdmissionCheck, bool) {
            return receiveEnvelope(to, std::move(envelope));
        };
        stream.sendFileEnvelope = [to](std::string, std::string envelope, FileEnvelopeFlags) {
            return receiveEnvelope(to, std::move(envelope));
        };
        stream.hasFastRoute = [](const std::string&) { return true; };
        stream.fileInventory = [history = receiver.database](FileHistoryOperation&, std::string, std::string uniqueId,
                                                             std::int64_t size, std::string digest) {
            return askInventory(history, std::move(uniqueId), size, std::move(digest));
        };
        stream.scheduleFileAttempt = [](std::string, std::int64_t) -> QCoro::Task<void> { co_return; };
        sender.service->bindFileStream(std::move(stream));
        sender.service->onInit();
    }

    // The outgoing file as an attempt hands it to the stream, stored on A.
    Message storeOutgoing(const std::string& uniqueId) {
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = kSender;
        message.fromDisplayName = "A";
        message.toDeviceId = kReceiver;
        message.toDisplayName = "B";
        message.messageType = MessageType::file;
        message.fileName = "archive.bin";
        message.fileSize = kFileBytes;
        message.filePath = "/owned/" + uniqueId;
        message.status = MessageStatus::sending;
        message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000));
        bench::runOnLoop(sender.repository->saveMessage(message));
        return message;
    }

    Message transmit(const Message& message, const std::shared_ptr<const Bytes>& bytes, const std::string& digest) {
        FileHistoryOperation operation(kReceiver);
        return bench::runOnLoop(
            sender.service->transmitPortableFile(message, bytes, digest, operation, false, std::nullopt, false));
    }

    std::optional<Message> received(const std::string& uniqueId) {
        return bench::runOnLoop(MessageRows(*receiver.database).readMessageByUniqueId(uniqueId));
    }

    FileDevice sender;
    FileDevice receiver;
};

// --- the bound -------------------------------------------------------------------

// An encrypted history keyed and configured as the service's, with the same
// schema, and one prepared INSERT of a chunk.
struct RawChunks {
    explicit RawChunks(const std::string& path) : database(SqlDatabase::open(path)) {
        database->execute("PRAGMA cipher_log_level = NONE");
        database->applyKey(historyKey(17));
        database->execute("PRAGMA temp_store = MEMORY");
        applyHistoryJournal(*database);
        SqlTransaction transaction(*database);
        HistorySchema::createTables(*database);
        database->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
        sqlite3_prepare_v2(database->handle(), "INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES (?1, ?2, ?3)",
                           -1, &statement, nullptr);
    }
    ~RawChunks() { sqlite3_finalize(statement); }

    void insertAll(const std::string& id, const Bytes& bytes) {
        const auto size = static_cast<std::int64_t>(bytes.size());
        std::size_t inBatch = 0;
        for (std::int64_t offset = 0; offset < size; offset += kFileChunkBytes) {
            if (inBatch == 0) database->execute("BEGIN IMMEDIATE");
            const auto length = std::min<std::int64_t>(kFileChunkBytes, size - offset);
            sqlite3_bind_text64(statement, 1, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            sqlite3_bind_int64(statement, 2, offset);
            sqlite3_bind_blob64(statement, 3, bytes.data() + offset, static_cast<sqlite3_uint64>(length),
                                SQLITE_STATIC);
            if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
            sqlite3_reset(statement);
            if (++inBatch == kChunksPerBatch || offset + kFileChunkBytes >= size) {
                database->execute("COMMIT");
                inBatch = 0;
            }
        }
    }

    std::unique_ptr<SqlDatabase> database;
    sqlite3_stmt* statement = nullptr;
};

void BM_File32MiBStreamToCommittedAttachment(benchmark::State& state) {
    StreamPair pair;
    const auto bytes = std::make_shared<const Bytes>(bench::pseudoRandomContent(static_cast<std::size_t>(kFileBytes)));
    const std::string digest = hexEncode(crypto::sha256(*bytes));
    // The path must end delivered with the very bytes, before it is timed.
    const auto first = pair.storeOutgoing("file-check");
    const auto sent = pair.transmit(first, bytes, digest);
    const auto arrived = pair.received("file-check");
    if (sent.status != MessageStatus::sent || !arrived || arrived->status != MessageStatus::delivered ||
        !arrived->filePath ||
        hexEncode(crypto::sha256(bench::runOnLoop(pair.receiver.store()->read(*arrived->filePath)))) != digest) {
        state.SkipWithError("the file did not arrive whole");
        return;
    }
    bench::runOnLoop(pair.receiver.store()->remove(*arrived->filePath));

    bench::TempFolder folder;
    RawChunks raw(folder.file("raw.db"));
    int next = 0;
    std::optional<Message> outgoing;
    std::string received;
    bench::runAgainstBoundWithSetup(
        state,
        [&](bool ours) {
            if (ours) {
                // The previous copy goes, so the disk holds one file at a time.
                if (!received.empty()) bench::runOnLoop(pair.receiver.store()->remove(received));
                outgoing = pair.storeOutgoing("file-" + std::to_string(next++));
            } else {
                raw.database->execute("DELETE FROM incoming_chunks");
            }
        },
        [&] {
            const auto result = pair.transmit(*outgoing, bytes, digest);
            benchmark::DoNotOptimize(result);
            received = pair.received(outgoing->uniqueId).value_or(Message{}).filePath.value_or("");
        },
        [&] {
            const auto hash = crypto::sha256(*bytes);
            benchmark::DoNotOptimize(hash);
            raw.insertAll("raw", *bytes);
        });
    if (received.empty()) state.SkipWithError("a file did not arrive");
    const double oursMs = state.counters["ours_ms"];
    state.counters["ours_MiB_per_s"] = oursMs > 0 ? 32.0 / (oursMs / 1000.0) : 0.0;
}
BENCHMARK(BM_File32MiBStreamToCommittedAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace ulvox::file_stream_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
