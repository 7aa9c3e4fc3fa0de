// The fixture of the file-road tests of the message service: a service over
// the real history, attachment store and large-file inbox, its file control
// bound with fake transport entries and fake sibling hooks that record
// their calls, two settable clocks, and helpers that store file messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

namespace ulvox::test {

inline constexpr const char* kOwn = "device-me";
inline constexpr const char* kSender = "device-sender";
inline constexpr const char* kAddressee = "device-peer";
// One byte more than 32 MiB (32 * 1024 * 1024 = 33,554,432). The upkeep tests offer files of this
// size to the large-file inbox.
inline constexpr std::int64_t kLarge = 33'554'433;

// The fakes write into three separate lists: transportCalls, hookCalls and statusWrites. A test
// can compare the order of entries within one list, but the lists say nothing about the order
// between them.
class PrivateFileRoadTest : public AttachmentTest {
protected:
    // The base runs first because the vault and the database used below come from it. The file
    // control is bound before onInit(), so work started there already finds its collaborators, and
    // settle() lets that work finish before the test body begins.
    void SetUp() override {
        AttachmentTest::SetUp();
        AttachmentStoreOptions options;
        options.documents = documents();
        // Reports 1 TiB free (1 << 40 bytes) for whatever path is asked, and the reservation below
        // does nothing, so the disk of the test machine has no say in the results.
        options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
        options.reserve = [](const std::string&, std::int64_t) {};
        m_store = std::make_shared<PlatformAttachmentStore>(*m_vault, std::move(options));
        // The empty deleter leaves ownership with m_database: dropping the last copy of this
        // pointer must not delete the database. Copies are therefore valid only as long as
        // m_database itself.
        m_history = std::shared_ptr<DatabaseService>(m_database.get(), [](DatabaseService*) {});

        PrivateMessageCollaborators dependencies;
        dependencies.logging = logs.service();
        // Records an entry such as "downloading failed" and leaves the message row untouched. What
        // statusOf() reads was therefore written to the database by other code and never by this
        // callback.
        dependencies.updateMessageStatus = [this](std::string uniqueId, MessageStatus status) -> QCoro::Task<void> {
            statusWrites.push_back(uniqueId + " " + std::string(messageStatusName(status)));
            co_return;
        };
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        // The lambda reads wallNow on each call, so a test moves the board's clock by assigning
        // the member.
        service->files().board().setWallClock([this] { return wallNow; });
        service->bindFileControl(collaborators());
        service->onInit();
        settle();
    }

    // The message service closes before the attachment store it was bound to, since its closing
    // may still need the store. The isClosed() check is for tests that have already closed the
    // service themselves.
    void closeServices() override {
        if (service && !service->isClosed()) run(service->onClose());
        service.reset();
        if (m_store) run(m_store->onClose());
        m_store.reset();
    }

    // Needs the service, the store and the history to exist, because the inbox is built on them.
    // Each call creates a new inbox and puts it in m_inbox, so after a second call inbox() means
    // the newer one. The flags, sets and clocks are read live through this, so changing a member
    // takes effect without binding again.
    FileControlCollaborators collaborators() {
        FileControlCollaborators bound;
        bound.database = m_history;
        bound.attachments = m_store;
        bound.largeFileInbox = createLargeFileInbox(
            *m_database, [this] { return protocolNow; }, *m_store, service->files());
        m_inbox = bound.largeFileInbox;
        bound.logging = logs.service();
        bound.protocolNow = [this] { return protocolNow; };
        bound.ownDeviceId = [] { return std::string(kOwn); };
        bound.profileMigrationReceiving = [this] { return migrating; };
        bound.isBlacklisted = [this](const std::string& peer) { return blocked.contains(peer); };
        auto& entries = bound.transport;
        // The call is recorded and cancelStarted completed before the wait, so a test can tell
        // that a cancel has begun while it is still held. cancelFails is read only after the gate
        // opens and can be set during the hold.
        entries.cancelFileTransfer = [this](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
            transportCalls.push_back("cancel " + peer + " " + uniqueId);
            cancelStarted.complete();
            // The copy keeps this call waiting on the gate that was set when it began, even if the
            // test puts another one into cancelGate meanwhile.
            const SharedResult<void> gate = cancelGate;
            co_await gate;
            if (cancelFails) throw StateError("link gone");
        };
        entries.notifyLargeFileReady = [this](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
            transportCalls.push_back("ready " + peer + " " + uniqueId);
            if (readyFails) throw StateError("no route");
            co_return;
        };
        entries.abortFileFastLane = [this](const std::string& peer, const std::string& uniqueId) {
            transportCalls.push_back("abort " + peer + " " + uniqueId);
        };
        entries.refreshPrivateInternet = [this] { transportCalls.push_back("refresh"); };
        entries.retireProtectedFileHistory = [this]() -> QCoro::Task<void> {
            transportCalls.push_back("retireHistory");
            co_return;
        };
        // Recorded in hookCalls although it is a transport entry, so expectations on
        // transportCalls do not list it.
        entries.stopDeferredIncomingFile = [this](std::string peer, std::string uniqueId) -> QCoro::Task<void> {
            hookCalls.push_back("stopDeferred " + peer + " " + uniqueId);
            co_return;
        };
        auto& hooks = bound.hooks;
        hooks.filePeerAllowed = [this](const std::string& peer) { return allowedPeers.contains(peer); };
        // No peer is recorded as "resume all", a given peer as "resume " and its id.
        hooks.resumeFileTransfers = [this](std::optional<std::string> peer) -> QCoro::Task<void> {
            hookCalls.push_back("resume " + peer.value_or("all"));
            co_return;
        };
        hooks.requestAttemptStop = [this](const std::string& id) { hookCalls.push_back("stopAttempt " + id); };
        // The exception is dropped: a test sees that an attempt was cancelled, but not with which
        // error.
        hooks.cancelAttemptOperation = [this](const std::string& id, std::exception_ptr) {
            hookCalls.push_back("cancelAttempt " + id);
        };
        hooks.retireProtectedSendAfterDrain = [this](const std::string& id) { hookCalls.push_back("retire " + id); };
        hooks.dropAssembler = [this](const std::string& id) { hookCalls.push_back("dropAssembler " + id); };
        hooks.clearAssemblers = [this] { hookCalls.push_back("clearAssemblers"); };
        hooks.closeIncomingTalkie = [this](const std::string& id, const std::string& peer) {
            hookCalls.push_back("closeTalkie " + id + " " + peer);
        };
        hooks.pruneIncomingTalkies = [this] { hookCalls.push_back("pruneTalkies"); };
        hooks.closeAllIncomingTalkies = [this] { hookCalls.push_back("closeTalkies"); };
        return bound;
    }

    // The same seed gives the same 64 hex digits. Messages use their id as the seed, so the hash
    // is stable and distinct per id but does not belong to any file content.
    static std::string hashOf(const std::string& seed) {
        return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size())));
    }

    // The part that both directions share. The caller still has to fill in the devices and the
    // status. The time is the same second as wallNow and lies 123,456 microseconds before
    // protocolNow.
    static Message fileMessage(const std::string& uniqueId, std::int64_t size) {
        Message message;
        message.uniqueId = uniqueId;
        message.messageType = MessageType::file;
        message.fileName = uniqueId + ".bin";
        message.fileSize = size;
        message.fileHash = hashOf(uniqueId);
        message.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000));
        return message;
    }
    static Message outgoingFile(const std::string& uniqueId, std::int64_t size,
                                const std::string& addressee = kAddressee) {
        Message message = fileMessage(uniqueId, size);
        message.sent = true;
        message.fromDeviceId = kOwn;
        message.toDeviceId = addressee;
        message.status = MessageStatus::sending;
        return message;
    }
    static Message incomingFile(const std::string& uniqueId, std::int64_t size) {
        Message message = fileMessage(uniqueId, size);
        message.fromDeviceId = kSender;
        message.toDeviceId = kOwn;
        message.status = MessageStatus::waitingForFile;
        return message;
    }

    // Inserts the row past the service, so storing a message leaves no entry in the recorded
    // calls.
    void store(const Message& message) { run(MessageRows(*m_database).insertMessage(message, AdmissionCheck())); }
    std::optional<Message> messageOf(const std::string& uniqueId) {
        return run(MessageRows(*m_database).readMessageByUniqueId(uniqueId));
    }
    // Gives no value when the row is missing, so a comparison with an expected status fails
    // instead of reading an empty optional.
    std::optional<MessageStatus> statusOf(const std::string& uniqueId) {
        const auto message = messageOf(uniqueId);
        return message ? std::optional(message->status) : std::nullopt;
    }
    // A new object over the same database on each call, so what one call wrote reaches the next
    // through the database.
    PrivateIncomingFiles incoming() { return PrivateIncomingFiles(*m_database); }
    PrivateOutbox outbox() {
        return PrivateOutbox(m_history, [this] { return protocolNow; });
    }
    LargeFileInbox& inbox() { return *m_inbox; }
    static QCoro::Task<void> noWork() { co_return; }
    // Turns a shared result into a task that run() accepts. The parameter is taken by value, so
    // the coroutine holds its own copy while it is suspended.
    static QCoro::Task<void> waitFor(SharedResult<void> result) { co_await result; }

    LogCapture logs;
    std::shared_ptr<PrivateMessageService> service;
    ProtocolTime protocolNow{std::chrono::microseconds(1'714'566'645'123'456)};
    std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1'714'566'645)};
    bool migrating = false;
    bool cancelFails = false;
    bool readyFails = false;
    // Starts out completed, so cancels pass straight through. A test that wants to hold them
    // assigns a fresh SharedResult before the cancel begins.
    SharedResult<void> cancelGate = SharedResult<void>::completed();
    SharedResult<void> cancelStarted;
    std::set<std::string> allowedPeers{kSender, kAddressee};
    std::set<std::string> blocked;
    std::vector<std::string> transportCalls;
    std::vector<std::string> hookCalls;
    std::vector<std::string> statusWrites;

private:
    std::shared_ptr<PlatformAttachmentStore> m_store;
    std::shared_ptr<DatabaseService> m_history;
    std::shared_ptr<LargeFileInbox> m_inbox;
};

}  // namespace ulvox::test
