// Sending private files on the texts' fixture: an in-memory attachment store
// that can fail its writes and reports what is left in it, sources of any
// size that never hold their bytes, a scripted file transport (routes,
// lanes, offers, inventories) and a scripted stream that records what each
// attempt handed it and can hold or fail it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/messaging/testing/private_text_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox::test {

// Used both for the hash the store reports and for the prepared hash in the outbox record, so the
// two agree for a file made by storeFile.
inline std::string sha256Hex(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

// Bytes of a plain document: no picture or video header.
inline Bytes documentBytes(std::size_t size) {
    Bytes bytes(size, 0x61);
    return bytes;
}

// A source of `size` bytes of 'a' whose whole read is refused above 32 MiB,
// so a test proves large files are never read whole.
class SizedSource final : public AttachmentSource {
public:
    SizedSource(std::int64_t size, std::string name = "notes.txt") : m_size(size), m_name(std::move(name)) {}
    std::string name() const override { return m_name; }
    QCoro::Task<std::int64_t> length() const override { co_return m_size; }
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override {
        // The range is cut at the source's size, and a start beyond it gives no bytes. With a size
        // of 10, read(8, 20) returns 2 bytes, and read(12, 20) gives max(0, 10 - 12) = 0.
        co_return documentBytes(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(end, m_size) - start)));
    }
    QCoro::Task<Bytes> readAsBytes() const override {
        // Exactly 33,554,432 bytes may still be read whole; one byte more is refused.
        if (m_size > 33'554'432) throw StateError("read whole");
        co_return documentBytes(static_cast<std::size_t>(m_size));
    }

private:
    std::int64_t m_size;
    std::string m_name;
};

// Attachments in memory under "/attachments/<owner>/<name>".
class MemoryFileStore final : public UnusedAttachmentStore {
public:
    struct Held {
        Bytes bytes;
        // Kept apart from bytes because an imported file has a size but no stored content.
        std::int64_t size = 0;
        std::string hash;
    };

    QCoro::Task<std::string> store(std::string owner, std::string name, Bytes bytes) override {
        // Refused before anything is written, so a failed store leaves no entry behind.
        if (failStore) throw StateError("disk full");
        auto path = "/attachments/" + owner + "/" + name;
        const auto size = static_cast<std::int64_t>(bytes.size());
        // The same owner and name give the same path, so a second store replaces the first.
        files[path] = Held{bytes, size, sha256Hex(bytes)};
        // The entry already exists but the caller does not know its path yet. A test can step in
        // here to cancel or change something between the write and the rest of the admission.
        if (afterStore) afterStore();
        co_return path;
    }
    QCoro::Task<StoredAttachment> importFile(std::string owner, std::string name, std::shared_ptr<PickedFile> picked,
                                             bool requireLocationRemoval) override {
        importedWithLocationRemoval = requireLocationRemoval;
        auto path = "/attachments/" + owner + "/" + name;
        // The content is not read: a large file stays out of memory.
        const auto size = picked->length();
        // A fixed text, not a hash of the content, so any two imported files report the same one.
        const std::string hash(64, 'c');
        files[path] = Held{{}, size, hash};
        ++imports;
        if (afterStore) afterStore();
        co_return StoredAttachment{path, hash, size, std::nullopt};
    }
    // For an imported file this gives empty bytes although length reports its full size; its
    // content is available through readRange only.
    QCoro::Task<Bytes> read(std::string path) override { co_return held(path).bytes; }
    QCoro::Task<Bytes> readRange(std::string path, std::int64_t start, std::int64_t end) override {
        const auto& bytes = held(path).bytes;
        // Held bytes are empty after an import, so the asked range is filled with made-up content.
        // Here the range is not cut at the file's size, so the caller keeps end within it.
        if (bytes.empty()) co_return documentBytes(static_cast<std::size_t>(end - start));
        // Only end is cut at the stored size; start must already lie inside the content.
        co_return Bytes(bytes.begin() + start,
                        bytes.begin() + std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size())));
    }
    QCoro::Task<std::int64_t> length(std::string path) override { co_return held(path).size; }
    QCoro::Task<StoredAttachment> inspect(std::string path) override {
        const auto& file = held(path);
        co_return StoredAttachment{path, file.hash, file.size, std::nullopt};
    }
    QCoro::Task<void> remove(std::string path) override {
        // Removing a path that is not there passes quietly, so a repeated cleanup does not fail.
        files.erase(path);
        co_return;
    }

    // Throws for an unknown path, which inside the coroutines above reaches the caller when the
    // task is awaited. The reference stays good until that path is removed.
    const Held& held(const std::string& path) const {
        const auto found = files.find(path);
        if (found == files.end()) throw StateError("Attachment missing");
        return found->second;
    }

    std::map<std::string, Held> files;
    bool failStore = false;
    int imports = 0;
    // Empty until the first import, which tells "not imported" from "imported without removal".
    std::optional<bool> importedWithLocationRemoval;
    // Runs after a write, before the admission goes on.
    std::function<void()> afterStore;
};

// One send the file transport was handed.
struct FileSendRecord {
    std::string peer;
    bool offer = false;
    bool bulk = false;
    bool large = false;
    std::string text;
};

// SetUp prepares only the base. A test calls startFiles itself and can set up members beforehand
// or change them later, because the ports read them at each call.
class PortableFileTest : public PrivateTextTest {
protected:
    void SetUp() override {
        PrivateTextTest::SetUp();
        transport->secureReady = true;
    }

    // The service with its files bound to the scripted transport and stream.
    void startFiles() {
        // The service has to be started before the files are bound to it at the end.
        start();
        PortableFileCollaborators files;
        auto& port = files.transport;
        port.isOpen = [this] { return transportOpen; };
        port.hasFastRoute = [this](const std::string&) { return fastRoute; };
        port.hasDirectFastRoute = [this](const std::string&) { return directRoute; };
        port.canPrepareFileFastLane = [this]() -> QCoro::Task<bool> {
            ++laneQuestions;
            co_return canPrepareLane;
        };
        port.fastLaneBusy = [this] { return laneBusy; };
        port.isSecureReady = [this](const std::string&) { return transport->secureReady; };
        port.hasConversationConsent = [this](const std::string&) { return consent; };
        port.verifiedAuthorizedContact = [this](const std::string&) { return authorized; };
        port.supportsLargeFileTransfers = [this](std::string) -> QCoro::Task<bool> { co_return largeSupported; };
        port.canOfferProtectedFile = [this](std::string, std::string) -> QCoro::Task<bool> { co_return holdsLot; };
        port.sendFileOffer = [this](std::string peer, std::string text, std::function<bool()>,
                                    bool large) -> QCoro::Task<void> {
            // Noted before the hold and the failure, so an offer that never succeeds is still on
            // record.
            fileSends.push_back({peer, true, false, large, text});
            // The signal is completed once only; later offers find it finished and leave it alone.
            if (!offerReached.isFinished()) offerReached.complete();
            if (offerHold) {
                // The copy lives in the coroutine's frame, so the wait does not depend on the
                // optional while the test changes or clears it.
                const auto hold = *offerHold;
                co_await hold;
            }
            // Thrown after the hold, so a test can wait for offerReached, choose the outcome and
            // then let the offer go on.
            if (offerFailure) std::rethrow_exception(offerFailure);
        };
        port.requestFileInventory = [this](std::string, std::string uniqueId, std::int64_t size,
                                           std::string hash) -> QCoro::Task<std::optional<FileChunkInventory>> {
            ++inventoryQuestions;
            if (!inventoryReached.isFinished()) inventoryReached.complete();
            if (inventoryHold) {
                const auto hold = *inventoryHold;
                co_await hold;
            }
            // The test's function gets the id, size and hash of the question, so it can build an
            // answer that fits the file or contradicts it.
            if (inventory) co_return inventory(uniqueId, size, hash);
            co_return std::nullopt;
        };
        port.openFileFastLane = [this](std::string, std::string, std::int64_t, std::string,
                                       FileLaneRequest request) -> QCoro::Task<std::shared_ptr<FastLaneLease>> {
            laneRequests.push_back(request);
            if (!laneReached.isFinished()) laneReached.complete();
            // Called before the hold, so a held lane counts as being prepared and not as merely
            // asked for. The callback may be empty.
            if (request.onPreparationStarted) request.onPreparationStarted();
            if (laneHold) {
                const auto hold = *laneHold;
                co_await hold;
            }
            // The lease is null, so a lane can be requested and held here but is never obtained.
            co_return std::shared_ptr<FastLaneLease>();
        };
        port.recordLocalMessage = [this](std::string peer) -> QCoro::Task<void> {
            transport->activity.push_back(peer);
            co_return;
        };
        port.retireOutgoingProtectedFile = [this](std::string uniqueId) -> QCoro::Task<void> {
            retiredFiles.push_back(uniqueId);
            // Runs after the id is noted and before the caller continues, which lets a test change
            // the state in the middle of a retirement.
            if (afterRetire) afterRetire(uniqueId);
            co_return;
        };
        port.borrowDeferredFileRetry = [this](const std::string&) -> std::optional<std::function<bool()>> {
            if (!deferredRetry) return std::nullopt;
            // The permission is not fixed when it is lent: the returned check reads deferredRetry
            // again at each call, so clearing the flag later withdraws it.
            return [this] { return deferredRetry; };
        };
        // Takes the stream's place behind an attempt. It notes the transmission, signals, waits if
        // held, then either fails or marks the message sent and returns it as stored.
        files.road.transmitPortableFile = [this](PortableFileTransmission transmission,
                                                 FileHistoryOperation& operation) -> QCoro::Task<Message> {
            streamed.push_back(transmission);
            if (!streamReached.isFinished()) streamReached.complete();
            if (streamHold) {
                // The stream's waits end with its operation's cancellation.
                auto wait = [hold = *streamHold]() -> QCoro::Task<void> { co_await hold; };
                auto waiting = operation.network(std::move(wait));
                co_await std::move(waiting);
            }
            if (streamFailure) {
                // The test decides for each message: a null pointer means this one succeeds.
                if (auto failure = streamFailure(transmission.message)) std::rethrow_exception(failure);
            }
            // The status is written first and the row read back, so the returned message and the
            // repository agree.
            auto marking = repository->updateMessageStatus(transmission.message.uniqueId, MessageStatus::sent);
            co_await std::move(marking);
            auto reading = repository->getMessageByUniqueId(transmission.message.uniqueId);
            co_return *co_await std::move(reading);
        };
        files.prepareAttachment = [this](std::shared_ptr<const AttachmentSource> source, bool withoutFileRoute,
                                         bool) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
            preparations.push_back(withoutFileRoute);
            // Without a prepare function the source passes through unchanged, as one that needs no
            // preparation.
            if (prepare) co_return co_await prepare(source, withoutFileRoute);
            co_return source;
        };
        files.attachments = store;
        service->bindFiles(std::move(files));
    }

    // A pending outgoing file as admission leaves it: its copy in the store
    // and its outbox record with the prepared hash.
    Message storeFile(const std::string& uniqueId, const Bytes& bytes, std::string name = "notes.txt",
                      std::optional<bool> videoSafe = std::nullopt, bool withHash = true) {
        // Goes through the store itself, so failStore and afterStore take effect here too.
        const auto path = runTask(store->store(uniqueId, name, bytes));
        const auto size = static_cast<std::int64_t>(bytes.size());
        return saveFile(uniqueId, name, path, size, withHash ? std::optional(sha256Hex(bytes)) : std::nullopt,
                        videoSafe);
    }
    // The stored message and outbox record of a file whose copy is at path.
    Message saveFile(const std::string& uniqueId, const std::string& name, const std::string& path, std::int64_t size,
                     std::optional<std::string> preparedHash, std::optional<bool> videoSafe) {
        // Nothing is read at path, so a file of any size can be set up without its bytes.
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = kMe;
        message.fromDisplayName = "Me";
        message.toDeviceId = kTextPeer;
        message.toDisplayName = "Peer";
        message.messageType = MessageType::file;
        message.fileName = name;
        message.filePath = path;
        message.fileSize = size;
        // Copied here because the same hash is moved into the outbox facts further down; the copy
        // has to come first.
        message.fileHash = preparedHash;
        message.dateTime = wallClock;
        message.status = MessageStatus::pending;
        message = Message::create(message);
        EXPECT_TRUE(runTask(repository->saveMessage(message)).has_value());
        OutboxRestart facts;
        facts.preparedFileHash = std::move(preparedHash);
        facts.preparedVideoSafe = videoSafe;
        // Needs the started service, so startFiles comes before storeFile and saveFile.
        runTask(service->texts().outbox().restart(uniqueId, facts));
        return message;
    }
    // Changes the stored outbox record of a file.
    void editRecord(const std::string& uniqueId, const std::function<void(ValueMap&)>& edit) {
        const auto record = outboxRecord(uniqueId);
        // A failed assertion returns from this helper only, and the calling test runs on.
        ASSERT_TRUE(record.has_value());
        runTask(service->texts().outbox().write(uniqueId, file_keys::edited(*record, edit)));
    }
    void setRetryCount(const std::string& uniqueId, std::int64_t count) {
        // Written straight to the row, so no retry logic reacts to the new count.
        runTask(MessageRows(*database).updateRetryCount(uniqueId, count));
    }
    std::optional<ProtocolTime> nextAttempt(const std::string& uniqueId) {
        const auto record = outboxRecord(uniqueId);
        // Empty both when the file has no record and when its record names no next attempt.
        return record ? file_keys::time(*record, file_keys::kFileNextAttempt) : std::nullopt;
    }
    // Seconds from the protocol clock's now to the file's next attempt.
    std::int64_t secondsToNextAttempt(const std::string& uniqueId) {
        const auto next = nextAttempt(uniqueId);
        // Stands for no planned attempt. A planned one is cut to whole seconds, so 4.9 s gives 4.
        if (!next) return -1;
        return std::chrono::duration_cast<std::chrono::seconds>(*next - protocolClock->now()).count();
    }
    Message attempt(const Message& message, PortableFileAttempt::Options options) {
        return runTask(service->fileSending().attempts().attemptPortableFile(message, std::move(options)));
    }
    Message attempt(const Message& message) { return attempt(message, PortableFileAttempt::Options{}); }
    MessageStatus statusOf(const std::string& uniqueId) {
        const auto message = stored(uniqueId);
        // A message that is not stored reads as pending as well.
        return message ? message->status : MessageStatus::pending;
    }

    std::shared_ptr<MemoryFileStore> store = std::make_shared<MemoryFileStore>();
    // By default the contact is reachable, consenting and authorized on a fast route. Preparing a
    // lane and the protected lot are off, so a test switches those on when it needs them.
    bool transportOpen = true;
    bool fastRoute = true;
    bool directRoute = true;
    bool canPrepareLane = false;
    bool laneBusy = false;
    bool consent = true;
    bool authorized = true;
    bool largeSupported = true;
    bool holdsLot = false;
    int laneQuestions = 0;
    int inventoryQuestions = 0;
    std::exception_ptr offerFailure;
    std::function<std::optional<FileChunkInventory>(const std::string&, std::int64_t, const std::string&)> inventory;
    // An unset hold lets its port run straight through. A set one keeps it suspended until the
    // test completes it, which allows changes at a known point.
    std::optional<SharedResult<void>> laneHold;
    std::optional<SharedResult<void>> offerHold;
    std::optional<SharedResult<void>> inventoryHold;
    std::optional<SharedResult<void>> streamHold;
    std::function<std::exception_ptr(const Message&)> streamFailure;
    std::function<QCoro::Task<std::shared_ptr<const AttachmentSource>>(std::shared_ptr<const AttachmentSource>, bool)>
        prepare;
    // One entry per preparation, holding its withoutFileRoute flag.
    std::vector<bool> preparations;
    std::vector<FileSendRecord> fileSends;
    // The deferred files retired through the transport, and what runs then.
    std::vector<std::string> retiredFiles;
    std::function<void(const std::string&)> afterRetire;
    // Whether the contact's deferred files may be retried.
    bool deferredRetry = true;
    std::vector<FileLaneRequest> laneRequests;
    std::vector<PortableFileTransmission> streamed;
    // Completed when the stream is first reached.
    SharedResult<void> streamReached;
    // These signals finish at the first arrival and stay finished, so they tell a test nothing
    // about a second attempt.
    SharedResult<void> laneReached;
    SharedResult<void> offerReached;
    SharedResult<void> inventoryReached;
};

}  // namespace ulvox::test
