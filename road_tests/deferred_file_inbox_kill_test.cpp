// Kill safety of the receiving road of deferred files. A child stages a file
// whose offer never reached its message, lets a day pass, issues a lot to
// the sender, and then receives the sealed offer, the blocks and the finish
// of one file and the offer and first block of another, and runs a
// recovery pass; it dies with SIGKILL at a kill point the test chose (each
// statement begun and each step of a secret's write or removal is one):
// every point of the first file and of the recovery pass, and points spread
// over the whole run. After a restart and the next recovery: the history is
// sound, no transfer key lies in the vault without its record, a message is
// stored exactly when its proof is, a complete file's message holds its
// data whole and its record is finished, nothing acknowledged is lost, and
// the file staged a day before is stopped with its key. A redelivery of
// each offer and its parts then completes each file exactly once; and a
// day later the sweep leaves every file finished or stopped and no key.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "road_tests/deferred_kill_test_support.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"
#include "ulvoxen_app/messaging/files/deferred_incoming_files.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {
// Its own namespace: the test sources are compiled in batches.
namespace file_inbox_kill {

using test::KillPoints;
using test::kMe;

constexpr const char* kSenderDevice = "device-peer";
constexpr std::int64_t kStartMs = 1'767'225'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
// The child moves this far past the staging of the file that never got its
// message: a minute past its day.
constexpr std::int64_t kLaterMs = kStartMs + kDayMs + 60'000;
constexpr int kFiles = 2;
constexpr std::int64_t kSpreadKills = 14;
constexpr const char* kOldUniqueId = "deferred-old";

enum class FileStep : std::int64_t {
    staged = 0,
    offered = 1,
    block = 2,
    finished = 3,
    acknowledged = 4,
    recovered = 5,
    // The points passed at the start and end of the first file and of the
    // recovery pass, in that order.
    mark = 6,
};

std::string uniqueIdOf(int index) { return "deferred-file-" + std::to_string(index); }

std::int64_t sizeOf(int index) { return index == 0 ? 2 * kFileChunkBytes + 712 : kFileChunkBytes + 300; }

Bytes contentOf(int index) {
    Bytes bytes(static_cast<std::size_t>(sizeOf(index)));
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<std::uint8_t>((at * 13 + at / 97 + static_cast<std::size_t>(index) * 7) & 0xff);
    }
    return bytes;
}

std::string digestOf(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

std::vector<std::int64_t> offsetsOf(int index) {
    std::vector<std::int64_t> offsets;
    for (std::int64_t offset = 0; offset < sizeOf(index); offset += kFileChunkBytes) offsets.push_back(offset);
    return offsets;
}

SecretBytes transferKeyOf(int index) { return SecretBytes(Bytes(32, static_cast<std::uint8_t>(0x40 + index))); }

// The sender's secure link: the received file needs it for nothing but
// the question.
class SecureFileTransport final : public MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return true; }
};

// Finished files on disk, each written whole or not at all, with a kill
// point before and after the write.
class DurableAttachments final : public test::UnusedAttachmentStore {
public:
    explicit DurableAttachments(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override {
        KillPoints::pass();
        const auto path = m_folder / attachmentFileName(ownerKey, fileName);
        test::writeWhole(path, bytes);
        KillPoints::pass();
        co_return path.string();
    }

private:
    std::filesystem::path m_folder;
};

// The receiving device of one run over its folder: the history (each
// statement a kill point), the vault, the prekey inbox with its file inbox,
// and the message service that stores the files. `acknowledged` hears each
// delivery receipt sent.
class FileKillDevice {
public:
    FileKillDevice(const std::filesystem::path& folder, TimerFactory& timers, std::shared_ptr<std::int64_t> nowMs,
                   std::shared_ptr<const MeshIdentity> identity,
                   std::function<void(const std::string& uniqueId)> acknowledged)
        : vault(folder / "vault") {
        const ProtocolClockFunction clock = [nowMs] { return ProtocolTime(std::chrono::milliseconds(*nowMs)); };
        HistoryDatabaseOptions options = test::killHistoryOptions(folder);
        options.configure = [configure = options.configure](SqlDatabase& history) {
            configure(history);
            // A kill keeps whatever the process handed the kernel; the syncs
            // guard against a power cut only, and would make each of the
            // many runs slow.
            history.execute("PRAGMA synchronous = OFF");
        };
        database = std::make_shared<DatabaseService>(std::move(options), clock, clock);
        test::runTask(database->open());
        services.registerService<DatabaseService>(database);
        auto errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        services.registerService<LocalProfileSource>(std::make_shared<test::TextProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        auto attachments = std::make_shared<DurableAttachments>(folder / "attachments");
        services.registerService<AttachmentStore>(attachments);
        auto repository = services.registerService(std::make_shared<MessageRepository>(services));

        PrivateMessageCollaborators dependencies;
        dependencies.logging = logs.service();
        dependencies.errorHandler = errors;
        dependencies.repository = repository;
        dependencies.transport = [transport = std::make_shared<SecureFileTransport>()] { return transport; };
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.protocolNow = clock;
        texts.wallNow = [nowMs] { return MessageTime(std::chrono::milliseconds(*nowMs)); };
        texts.ownDeviceId = [] { return std::string(kMe); };
        texts.ownDisplayName = [] { return std::string("Me"); };
        texts.canCommunicate = [] { return true; };
        texts.contactsRestricted = [] { return false; };
        texts.hooks.addPendingMessage = [](Message) {};
        texts.hooks.sendDeliveredAck = [acknowledged](Message message) -> QCoro::Task<void> {
            acknowledged(message.uniqueId);
            co_return;
        };
        texts.hooks.sendReadAck = [](Message) -> QCoro::Task<void> { co_return; };
        texts.hooks.filePeerPermitted = [](const std::string&) { return true; };
        service->bindTexts(std::move(texts));
        service->onInit();
        IncomingFilePorts ports;
        ports.attachments = attachments;
        service->bindIncomingFiles(std::move(ports));

        prekeys = std::make_shared<DeferredPrekeyInbox>(clock, nullptr, std::move(identity), FeatureStore(*database),
                                                        vault);
        files = prekeys->files();
    }
    ~FileKillDevice() {
        const auto quietly = [](auto task) {
            try {
                test::runTask(std::move(task));
            } catch (...) {
                // A part that does not close does not keep the rest open.
            }
        };
        quietly(prekeys->close(true));
        if (!service->isClosed()) quietly(service->onClose());
        service.reset();
        quietly(test::awaitResult(services.reset()));
        quietly(database->closeAndWait());
        // The service goes with a deferred delete and holds the history
        // until then: the storage thread must be gone before the next fork.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<DatabaseService> database;
    test::KillVault vault;
    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<PrivateMessageService> service;
    std::shared_ptr<DeferredPrekeyInbox> prekeys;
    std::shared_ptr<DeferredFileInbox> files;
};

class DeferredFileInboxKillTest : public test::AsyncTest {
protected:
    struct Reports {
        std::map<FileStep, std::set<std::int64_t>> steps;
        std::vector<std::int64_t> marks;
        bool has(FileStep step, std::int64_t value) const {
            const auto found = steps.find(step);
            return found != steps.end() && found->second.contains(value);
        }
    };
    using Tell = std::function<void(FileStep, std::int64_t)>;

    static transport::DeferredCheck allowed() {
        return [] { return true; };
    }
    std::string senderPublicId() const { return MeshIdentity::publicId(sender.publicKeys()); }
    static std::string oldFileId() { return digestOf(asBytes(std::string(kOldUniqueId))); }
    static std::filesystem::path packetPath(const std::filesystem::path& folder, int index, const std::string& part) {
        return folder / "packets" / (uniqueIdOf(index) + "-" + part);
    }
    static std::string blockName(std::int64_t offset) { return "block-" + std::to_string(offset); }

    // The sender's side: the offer of each file sealed to a prekey of the
    // lot, and its blocks and finish sealed with its transfer key, kept on
    // disk so the test can send the same bytes again.
    void sealPackets(const std::filesystem::path& folder, const transport::DeferredIssuedLot& lot) const {
        std::filesystem::create_directories(folder / "packets");
        const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), sender);
        for (int index = 0; index < kFiles; ++index) {
            const std::string uniqueId = uniqueIdOf(index);
            const Bytes content = contentOf(index);
            Message message;
            message.uniqueId = uniqueId;
            message.fromDeviceId = kSenderDevice;
            message.toDeviceId = kMe;
            message.messageType = MessageType::file;
            message.fileName = uniqueId + ".bin";
            message.fileSize = sizeOf(index);
            message.fileHash = digestOf(content);
            message.dateTime = MessageTime(std::chrono::microseconds(1'767'000'000'000'000));
            const Bytes offer = DeferredFileOffer::seal(
                encodeApplicationEnvelope(ValueMap{{"type", "file"}, {"payload", message.toJson()}}),
                bundle.prekeys().at(static_cast<std::size_t>(index)), DeferredPrekeyLevel::oneTime, bundle.number(),
                device->publicKeys(), sender, transferKeyOf(index));
            const Bytes transferId = crypto::sha256(offer);
            const auto sealPart = [&](const ValueMap& payload, DeferredMediaPart part, std::int64_t at) {
                return DeferredMediaPacket::seal(encodeApplicationEnvelope(ValueMap{{"type", "file"}, {"payload", payload}}),
                                                 false, transferId, at, part, device->publicKeys(), sender.publicKeys(),
                                                 transferKeyOf(index));
            };
            for (const std::int64_t offset : offsetsOf(index)) {
                const auto length = std::min<std::int64_t>(kFileChunkBytes, sizeOf(index) - offset);
                const Bytes slice(content.begin() + offset, content.begin() + offset + length);
                test::writeWhole(packetPath(folder, index, blockName(offset)),
                                   sealPart(PortableFilePart::chunk(uniqueId, offset, slice).write(),
                                            DeferredMediaPart::block, offset));
            }
            test::writeWhole(packetPath(folder, index, "finish"),
                               sealPart(PortableFilePart::done(uniqueId, digestOf(content)).write(),
                                        DeferredMediaPart::finish, 0));
            // The offer last: a test that finds it finds every part.
            test::writeWhole(packetPath(folder, index, "offer"), offer);
        }
    }

    // The transport's binding of a received offer to the message service.
    QCoro::Task<std::optional<std::int64_t>> deliverOffer(FileKillDevice& on, Bytes packet) const {
        const std::string publicId = senderPublicId();
        transport::DeferredPrekeyInbox::OfferAcceptor accept =
            [service = on.service, files = on.files, publicId](transport::DeferredFileOfferAdmission& offer) {
                return service->receiveDeferredFileOffer(kSenderDevice, offer, allowed(), files, publicId);
            };
        transport::DeferredPrekeyInbox::OfferRepeater repeat = [service = on.service, files = on.files, publicId](
                                                                   std::string uniqueId, std::string fileId) {
            return service->repeatDeferredFileOffer(kSenderDevice, std::move(uniqueId), std::move(fileId), allowed(),
                                                    files, publicId);
        };
        return on.prekeys->receiveFileOffer(std::move(packet), accept, allowed(), kMe, repeat, sender.publicKeys(),
                                            kSenderDevice);
    }
    QCoro::Task<void> deliverPart(FileKillDevice& on, Bytes packet) const {
        DeferredIncomingFiles::OpenStep open = [packet, own = device, senderKeys = sender.publicKeys()](
                                                   const SecretBytes& key) {
            return DeferredMediaPacket::read(packet, false).open(own->publicKeys(), senderKeys, key);
        };
        const std::string digest = digestOf(packet);
        return on.service->receiveDeferredFilePart(kSenderDevice, std::move(packet), digest, allowed(), false,
                                                   [] { return false; }, on.files, std::move(open), senderPublicId());
    }

    // The child's work; reports carry the step in their low three bits.
    void work(const std::filesystem::path& folder, int channel) {
        const Tell tell = [channel](FileStep step, std::int64_t value) {
            test::tellKillReport(channel, value * 8 + static_cast<std::int64_t>(step));
        };
        const auto mark = [&tell] { tell(FileStep::mark, KillPoints::passed.load()); };
        auto nowMs = std::make_shared<std::int64_t>(kStartMs);
        FileKillDevice on(folder, timers, nowMs, device, [&tell](const std::string& uniqueId) {
            for (int index = 0; index < kFiles; ++index) {
                if (uniqueId == uniqueIdOf(index)) tell(FileStep::acknowledged, index);
            }
        });
        // An offer that failed before its message was stored leaves its file
        // staged; a day passes.
        test::runTask(on.files->stage(allowed(), SecretBytes(Bytes(32, 9)),
                                      DeferredFileMetadata{kOldUniqueId, 100, std::string(64, 'a')}, oldFileId(),
                                      senderPublicId()));
        tell(FileStep::staged, 0);
        *nowMs = kLaterMs;
        const auto lot = test::runTask(on.prekeys->issue(allowed(), sender.publicKeys(), std::nullopt));
        if (!lot) throw StateError("No lot issued");
        test::runTask(on.prekeys->confirm(allowed(), lot->number, senderPublicId()));
        sealPackets(folder, *lot);

        for (int index = 0; index < kFiles; ++index) {
            if (index == 0) mark();
            test::runTask(deliverOffer(on, *test::readWhole(packetPath(folder, index, "offer"))));
            tell(FileStep::offered, index);
            // The second file gets its first block only.
            const auto offsets = offsetsOf(index);
            const std::size_t blocks = index == 0 ? offsets.size() : 1;
            for (std::size_t block = 0; block < blocks; ++block) {
                test::runTask(deliverPart(on, *test::readWhole(packetPath(folder, index, blockName(offsets[block])))));
                tell(FileStep::block, index);
            }
            if (index == 0) {
                test::runTask(deliverPart(on, *test::readWhole(packetPath(folder, index, "finish"))));
                tell(FileStep::finished, index);
                mark();
            }
        }
        mark();
        test::runTask(on.service->recoverDeferredFiles(on.files, [](const std::string&) { return true; }));
        tell(FileStep::recovered, 0);
        mark();
    }

    void runOnce(const std::filesystem::path& folder, std::int64_t killAt, Reports& reports,
                 test::KillPointRun& outcome) {
        ASSERT_TRUE(test::awaitLoneThread(std::chrono::seconds(5))) << "a thread outlived the last device";
        test::runToKillPoint(
            killAt, [&](int channel) { work(folder, channel); },
            [&](std::int64_t word) {
                const auto step = static_cast<FileStep>(word % 8);
                if (step == FileStep::mark) {
                    reports.marks.push_back(word / 8);
                } else {
                    reports.steps[step].insert(word / 8);
                }
            },
            outcome);
    }

    std::map<std::string, DeferredIncomingFile> recordsOf(FileKillDevice& on) {
        std::map<std::string, DeferredIncomingFile> records;
        for (auto& file : run(on.files->files())) records.emplace(file.uid, std::move(file));
        return records;
    }
    std::int64_t messageCount(FileKillDevice& on, const std::string& uniqueId) {
        return run(on.database->run([uniqueId](SqlDatabase& database) {
            auto statement = database.prepare("SELECT COUNT(*) FROM messages WHERE uniqueId = ?1");
            statement.bindAll(uniqueId);
            statement.step();
            return statement.integer(0);
        }));
    }
    std::set<std::string> provenOf(FileKillDevice& on) {
        std::set<std::string> proven;
        for (const auto& entry : run(FeatureStore(*on.database).list(on.prekeys->proofsNamespace()))) {
            proven.insert(ConsumptionProof::decode(entry.data).uid);
        }
        return proven;
    }
    static bool complete(const std::optional<Message>& message) {
        return message && message->filePath && !message->filePath->empty();
    }

    // No transfer key without its record; once recovery ran, none of a
    // record past its reception and none missing from one still received.
    void expectKeysOwned(FileKillDevice& on, const std::map<std::string, DeferredIncomingFile>& records,
                         bool recovered) {
        const std::string prefix = DeferredFileInbox::kSlotPrefix;
        std::map<std::string, const DeferredIncomingFile*> bySlot;
        for (const auto& [uniqueId, file] : records) bySlot.emplace(on.files->slot(file.fileId), &file);
        for (const auto& name : on.vault.names()) {
            if (!name.starts_with(prefix)) continue;
            const auto found = bySlot.find(name);
            ASSERT_NE(found, bySlot.end()) << "a transfer key without its record: " << name;
            const IncomingFileState state = found->second->state;
            EXPECT_NE(state, IncomingFileState::finished) << found->second->uid;
            EXPECT_NE(state, IncomingFileState::stopped) << found->second->uid;
            if (recovered) {
                EXPECT_TRUE(state == IncomingFileState::staged || state == IncomingFileState::offered ||
                            state == IncomingFileState::active)
                    << found->second->uid << " keeps its key past recovery";
            }
        }
        if (!recovered) return;
        for (const auto& [uniqueId, file] : records) {
            EXPECT_NE(file.state, IncomingFileState::finishing) << uniqueId << " stayed finishing";
            EXPECT_NE(file.state, IncomingFileState::stopping) << uniqueId << " stayed stopping";
            if (file.state == IncomingFileState::offered || file.state == IncomingFileState::active) {
                EXPECT_TRUE(on.vault.holds(on.files->slot(file.fileId))) << uniqueId << " lost its key";
            }
        }
    }

    // A message lands with its proof and its record; a complete one holds
    // its data whole and its record is finishing or finished; a receipt
    // the child sent is never lost.
    void expectFilesSound(FileKillDevice& on, const std::map<std::string, DeferredIncomingFile>& records,
                          const Reports& reports) {
        const std::set<std::string> proven = provenOf(on);
        for (int index = 0; index < kFiles; ++index) {
            const std::string uniqueId = uniqueIdOf(index);
            SCOPED_TRACE(uniqueId);
            const std::int64_t count = messageCount(on, uniqueId);
            EXPECT_EQ(count, proven.contains(uniqueId) ? 1 : 0) << "a message without its proof or a proof alone";
            if (reports.has(FileStep::offered, index)) {
                EXPECT_EQ(count, 1) << "an offer the child was told of is lost";
            }
            const auto message = run(MessageRows(*on.database).readMessageByUniqueId(uniqueId));
            const auto record = records.find(uniqueId);
            if (message) {
                ASSERT_NE(record, records.end()) << "a message without its file record";
                EXPECT_NE(record->second.state, IncomingFileState::staged) << "a message of a staged file";
            }
            if (reports.has(FileStep::acknowledged, index)) {
                EXPECT_TRUE(complete(message)) << "an acknowledged file is lost";
            }
            if (record != records.end() && (record->second.state == IncomingFileState::finishing ||
                                            record->second.state == IncomingFileState::finished)) {
                EXPECT_TRUE(complete(message)) << "a file finished without its message";
            }
            if (!complete(message)) continue;
            EXPECT_EQ(message->status, MessageStatus::delivered);
            EXPECT_EQ(test::readWhole(*message->filePath), contentOf(index)) << "the stored file is not whole";
            ASSERT_NE(record, records.end());
            EXPECT_TRUE(record->second.state == IncomingFileState::finishing ||
                        record->second.state == IncomingFileState::finished);
            EXPECT_TRUE(record->second.finalDigest.has_value());
        }
    }

    // The sender sends the offer and every part again: the file completes
    // once, and its finish, sent once more, is only acknowledged again.
    void expectRedeliveryCompletes(const std::filesystem::path& folder, FileKillDevice& on, int index,
                                   const std::map<std::string, int>& acknowledgements) {
        const std::string uniqueId = uniqueIdOf(index);
        SCOPED_TRACE("redelivery of " + uniqueId);
        const auto offer = test::readWhole(packetPath(folder, index, "offer"));
        if (!offer) return;
        const auto acknowledged = [&] {
            const auto found = acknowledgements.find(uniqueId);
            return found == acknowledgements.end() ? 0 : found->second;
        };
        const bool wasComplete = complete(run(MessageRows(*on.database).readMessageByUniqueId(uniqueId)));
        run(deliverOffer(on, *offer));
        for (const std::int64_t offset : offsetsOf(index)) {
            const auto block = test::readWhole(packetPath(folder, index, blockName(offset)));
            ASSERT_TRUE(block);
            if (wasComplete) {
                test::expectTaskError<StateError>(deliverPart(on, *block), DeferredIncomingFiles::kFinishRequired);
            } else {
                run(deliverPart(on, *block));
            }
        }
        const auto finish = test::readWhole(packetPath(folder, index, "finish"));
        ASSERT_TRUE(finish);
        const int before = acknowledged();
        run(deliverPart(on, *finish));
        EXPECT_EQ(acknowledged(), before + 1);
        const auto message = run(MessageRows(*on.database).readMessageByUniqueId(uniqueId));
        ASSERT_TRUE(complete(message));
        EXPECT_EQ(message->status, MessageStatus::delivered);
        EXPECT_EQ(test::readWhole(*message->filePath), contentOf(index));
        EXPECT_EQ(messageCount(on, uniqueId), 1);
        EXPECT_TRUE(provenOf(on).contains(uniqueId));
        const auto record = run(on.files->boundTo(uniqueId));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, IncomingFileState::finished);
        EXPECT_EQ(record->finalDigest, digestOf(*finish));
        EXPECT_FALSE(on.vault.holds(on.files->slot(record->fileId)));

        run(deliverPart(on, *finish));
        EXPECT_EQ(acknowledged(), before + 2);
        EXPECT_EQ(run(MessageRows(*on.database).readMessageByUniqueId(uniqueId))->filePath, message->filePath);
        EXPECT_EQ(run(on.files->boundTo(uniqueId))->state, IncomingFileState::finished);
    }

    // A day after the run, the sweep leaves no file unfinished or unstopped,
    // no transfer key, and every complete file whole.
    void expectSweptADayLater(const std::filesystem::path& folder, const Reports& reports) {
        auto nowMs = std::make_shared<std::int64_t>(kLaterMs + kDayMs);
        FileKillDevice on(folder, timers, nowMs, device, [](const std::string&) {});
        run(on.service->recoverDeferredFiles(on.files, [](const std::string&) { return true; }));
        const auto records = recordsOf(on);
        for (const auto& [uniqueId, file] : records) {
            EXPECT_TRUE(file.state == IncomingFileState::finished || file.state == IncomingFileState::stopped)
                << uniqueId << " outlived its day unstopped";
        }
        for (const auto& name : on.vault.names()) {
            EXPECT_FALSE(name.starts_with(DeferredFileInbox::kSlotPrefix)) << "a transfer key outlived the sweep";
        }
        ASSERT_NO_FATAL_FAILURE(expectFilesSound(on, records, reports));
    }

    // What must hold after a run that ended at any point.
    void expectRecovered(const std::filesystem::path& folder, const Reports& reports) {
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        const auto later = folder.parent_path() / (folder.filename().string() + "-later");
        std::filesystem::copy(folder, later, std::filesystem::copy_options::recursive);
        {
            SCOPED_TRACE("a day later");
            ASSERT_NO_FATAL_FAILURE(expectSweptADayLater(later, reports));
        }

        std::map<std::string, int> acknowledgements;
        auto nowMs = std::make_shared<std::int64_t>(kLaterMs);
        FileKillDevice on(folder, timers, nowMs, device,
                          [&acknowledgements](const std::string& uniqueId) { ++acknowledgements[uniqueId]; });
        {
            SCOPED_TRACE("as the restart finds it");
            const auto records = recordsOf(on);
            ASSERT_NO_FATAL_FAILURE(expectKeysOwned(on, records, false));
            ASSERT_NO_FATAL_FAILURE(expectFilesSound(on, records, reports));
        }
        run(on.service->recoverDeferredFiles(on.files, [](const std::string&) { return true; }));
        {
            SCOPED_TRACE("after recovery");
            const auto records = recordsOf(on);
            ASSERT_NO_FATAL_FAILURE(expectKeysOwned(on, records, true));
            ASSERT_NO_FATAL_FAILURE(expectFilesSound(on, records, reports));
            const auto old = records.find(kOldUniqueId);
            if (reports.has(FileStep::staged, 0)) {
                ASSERT_NE(old, records.end()) << "the staged file is lost";
            }
            if (old != records.end()) {
                EXPECT_EQ(old->second.state, IncomingFileState::stopped) << "a file staged a day ago is kept";
                EXPECT_FALSE(on.vault.holds(on.files->slot(old->second.fileId)));
            }
        }
        for (int index = 0; index < kFiles; ++index) {
            ASSERT_NO_FATAL_FAILURE(expectRedeliveryCompletes(folder, on, index, acknowledgements));
        }
    }

    test::TemporaryFolder folders;
    std::shared_ptr<const MeshIdentity> device = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    MeshIdentity sender = MeshIdentity::create();
};

TEST_F(DeferredFileInboxKillTest, AKillAtAnyPointOfTheReceivingRoadLosesNothingAcknowledgedAndLeavesNoStrayKey) {
    if (!test::inFreshKillProcess("DeferredFileInboxKillTest.*")) return;
    // A whole run first, to learn the kill points it passes.
    Reports whole;
    test::KillPointRun outcome;
    const auto first = folders.path() / "whole";
    ASSERT_NO_FATAL_FAILURE(runOnce(first, 0, whole, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_TRUE(whole.has(FileStep::acknowledged, 0));
    ASSERT_TRUE(whole.has(FileStep::recovered, 0));
    ASSERT_EQ(whole.marks.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(expectRecovered(first, whole));

    // Every point of the first file and of the recovery pass, and points
    // spread over the whole run.
    std::set<std::int64_t> points;
    for (std::int64_t point = whole.marks[0] + 1; point <= whole.marks[1] + 1; ++point) points.insert(point);
    for (std::int64_t point = whole.marks[2] + 1; point <= whole.marks[3] + 1; ++point) points.insert(point);
    for (const auto point : test::spreadKillPoints(outcome.points, kSpreadKills)) points.insert(point);
    for (const auto point : points) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        Reports reports;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runOnce(folder, point, reports, killed));
        if (point <= outcome.points) {
            EXPECT_TRUE(killed.killed);
        }
        ASSERT_NO_FATAL_FAILURE(expectRecovered(folder, reports));
    }
}

}  // namespace file_inbox_kill
}  // namespace
}  // namespace ulvox
