// The private message service with its texts over a real encrypted history
// on virtual time: the repository, the outbox's feature store, a scripted
// transport that records each envelope it is handed (and fails or holds
// sends on demand), a settable wall clock apart from the protocol clock,
// and the acknowledgement hooks recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/testing/storage_test_support.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/testing/unused_attachment_store.h"

namespace ulvox::test {

// The peer that send() addresses, so a private text sent through it is expected under this id.
inline constexpr const char* kTextPeer = "device-peer";

// One envelope handed to the transport.
struct HandedEnvelope {
    std::string peer;
    std::string text;
    // Kept exactly as the caller gave it; an empty value means the send named no lifetime.
    std::optional<std::chrono::microseconds> lifetime;
    // Set for sendConsentedText() and empty for sendEnvelope(), so a test can tell which of the
    // two entries carried the text.
    std::optional<std::string> fingerprint;
};

// Both text entries end in handOver(), which applies the script. The flags are read when an entry
// runs, so a test may change them between two sends on the same object.
class ScriptedTextTransport final : public MessageTransportEntries {
public:
    // The trailing callback is neither kept nor called, so nothing that depends on it will happen
    // in a test.
    QCoro::Task<void> sendEnvelope(std::string peer, std::string text,
                                   std::optional<std::chrono::microseconds> lifetime, std::function<void()>) override {
        return handOver(HandedEnvelope{std::move(peer), std::move(text), lifetime, std::nullopt});
    }
    QCoro::Task<void> sendConsentedText(std::string peer, std::string text, std::string fingerprint,
                                        std::optional<std::chrono::microseconds> lifetime) override {
        return handOver(HandedEnvelope{std::move(peer), std::move(text), lifetime, std::move(fingerprint)});
    }
    // The peer is ignored: a fingerprint in `consented` counts as a live session for whichever
    // peer is asked about.
    bool hasConsentedTextSession(const std::string&, const std::string& fingerprint) const override {
        return consented.contains(fingerprint);
    }
    bool canQueueSealed(const std::string&) const override { return sealed; }
    bool isSecureReady(const std::string&) const override { return secureReady; }
    bool usesMeshDelivery(const std::string&) const override { return mesh; }
    QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes) override {
        // Recorded before the failure check, so an attempt that fails still shows up here. Unlike
        // the text sends, it does not wait for `hold`.
        bytesSent.emplace_back(std::move(endpointId), std::string(bytes.begin(), bytes.end()));
        if (failSends) throw StateError("link down");
        co_return;
    }
    QCoro::Task<void> recordLocalMessage(std::string peer, std::optional<ProtocolTime>) override {
        activity.push_back(peer);
        co_return;
    }
    QCoro::Task<bool> isDeferredTextExpired(std::string uniqueId) override {
        // Each question is noted, whatever the answer and however often the same id is asked, so a
        // test can count the lookups. File questions are answered without being noted.
        expiryQuestions.push_back(uniqueId);
        co_return expiredTexts.contains(uniqueId);
    }
    QCoro::Task<bool> isDeferredFileExpired(std::string uniqueId) override {
        co_return expiredFiles.contains(uniqueId);
    }

    // In the order of the calls, with sends that failed or are still held included.
    std::vector<HandedEnvelope> sends;
    std::vector<std::string> activity;
    std::vector<std::pair<std::string, std::string>> bytesSent;
    std::set<std::string> consented;
    // Deferred texts and files the outbox holds as expired, and the text ids
    // asked about.
    std::set<std::string> expiredTexts;
    std::set<std::string> expiredFiles;
    std::vector<std::string> expiryQuestions;
    bool sealed = true;
    bool secureReady = false;
    bool mesh = false;
    bool failSends = false;
    // While set, each send waits for it.
    std::optional<SharedResult<void>> hold;

private:
    // The order is record, wait, then fail. With `hold` set, one send leaves sends.size() at 1
    // while its task is pending; setting failSends before the gate opens then makes that same send
    // throw.
    QCoro::Task<void> handOver(HandedEnvelope envelope) {
        sends.push_back(std::move(envelope));
        if (hold) {
            // The coroutine waits on its own copy of the gate, so a test can clear or replace
            // `hold` for later sends while this one is still waiting.
            const auto gate = *hold;
            co_await gate;
        }
        if (failSends) throw StateError("link down");
    }
};

// Gives the same id and name as ownDeviceId and ownDisplayName in start(); change them together,
// or the services and the texts will disagree about who the local user is.
class TextProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

class NoAttachments final : public UnusedAttachmentStore {};

// SetUp() readies the storage and services but not the message service. A test adjusts the members
// or seeds the outbox first, then calls start(); send() and outboxRecord() need that call, while
// stored() and writeOutbox() do not.
class PrivateTextTest : public AsyncTest {
protected:
    void SetUp() override {
        // The database reads `wallClock` through the fixture on each call, so assigning the member
        // in mid-test changes the time it sees.
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder.path() / "history.db").string(), historyKey()),
            [this] { return wallClock; });
        runTask(database->open());
        services.registerService<DatabaseService>(database);
        errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        services.registerService<LocalProfileSource>(std::make_shared<TextProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        services.registerService<AttachmentStore>(std::make_shared<NoAttachments>());
        // The repository is handed the container instead of separate collaborators, so it is built
        // after they have been registered.
        repository = services.registerService(std::make_shared<MessageRepository>(services));
        protocolClock = std::make_shared<ProtocolClock>(makeProtocolClock(timers, [this] { return wallClock; }));
    }
    // Closes from the user down to what it uses: the message service, the container, then the
    // database, which the fixture's own pointer keeps alive until here. The base comes last
    // because the timers belong to it.
    void TearDown() override {
        // A test may never have called start(), or may have closed the service itself; both cases
        // skip this close.
        if (service && !service->isClosed()) run(service->onClose());
        service.reset();
        runTask(awaitResult(services.reset()));
        runTask(database->closeAndWait());
        AsyncTest::TearDown();
    }

    // The service, started; `prepare` may change its collaborators first.
    void start() {
        // Members copied here, such as `repository` and `connections`, are fixed for the service's
        // life. Those read through `this`, such as `restricted`, `offer` and `wallClock`, can
        // still be changed afterwards.
        PrivateMessageCollaborators dependencies;
        dependencies.logging = logs.service();
        dependencies.errorHandler = errors;
        dependencies.repository = repository;
        // Captures the pointer by value: flags set on the scripted transport later take effect,
        // but assigning a new transport to the member does not.
        dependencies.transport = [transport = transport] { return transport; };
        dependencies.connectionService = connections;
        // Runs after the defaults are filled in, so it can override them.
        if (prepareDependencies) prepareDependencies(dependencies);
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.protocolNow = [clock = protocolClock] { return clock->now(); };
        texts.wallNow = [this] { return wallClock; };
        texts.ownDeviceId = [] { return std::string(kMe); };
        texts.ownDisplayName = [] { return std::string("Me"); };
        texts.canCommunicate = [] { return true; };
        texts.contactsRestricted = [this] { return restricted; };
        texts.hooks.addPendingMessage = [this](Message message) { pendingAcks.push_back(message.uniqueId); };
        texts.hooks.sendDeliveredAck = [this](Message message) -> QCoro::Task<void> {
            // Both kinds of receipt share one list, so their relative order can be checked:
            // "delivered m1" followed by "read m1".
            receipts.push_back("delivered " + message.uniqueId);
            co_return;
        };
        texts.hooks.sendReadAck = [this](Message message) -> QCoro::Task<void> {
            receipts.push_back("read " + message.uniqueId);
            co_return;
        };
        texts.hooks.filePeerPermitted = [this](const std::string&) { return translationPeers; };
        texts.hooks.captureConversationOffer = [this](const std::string&) { return offer; };
        if (prepareTexts) prepareTexts(texts);
        service->bindTexts(std::move(texts));
        // Connected before onInit(), so that updates published during start-up are caught too. An
        // entry is the id, a space and the status name.
        QObject::connect(&service->updatedMessages(), &PrivateMessageStream::published, [this](const Message& m) {
            updated.push_back(m.uniqueId + " " + std::string(messageStatusName(m.status)));
        });
        QObject::connect(&service->incomingMessages(), &PrivateMessageStream::published,
                         [this](const Message& m) { incoming.push_back(m.uniqueId); });
        // Comes last because the texts must be bound and both streams watched before the service
        // begins its work.
        service->onInit();
    }

    std::optional<Message> stored(const std::string& uniqueId) {
        return runTask(MessageRows(*database).readMessageByUniqueId(uniqueId));
    }
    std::optional<PrivateOutboxRecord> outboxRecord(const std::string& uniqueId) {
        return runTask(service->texts().outbox().record(uniqueId));
    }
    // Writes the raw text under the outbox's namespace without going through PrivateOutbox, so a
    // test can plant any content, even before start().
    void writeOutbox(const std::string& uniqueId, const std::string& text) {
        runTask(FeatureStore(*database).put(PrivateOutbox::kNamespace, uniqueId, text));
    }
    std::optional<Message> send(const std::string& text, PrivateSendOptions options = {}) {
        return runTask(service->sendMessage(text, kTextPeer, "Peer", std::move(options)));
    }

    // Declared ahead of the database so that it is destroyed after it: members go in reverse
    // order, and the history file lies in this folder.
    TemporaryFolder folder;
    // Stands still until a test assigns it; advancing the virtual timers does not move this
    // member.
    MessageTime wallClock{std::chrono::microseconds(1'714'566'645'000'000)};
    std::shared_ptr<ProtocolClock> protocolClock;
    LogCapture logs;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<ScriptedTextTransport> transport = std::make_shared<ScriptedTextTransport>();
    std::shared_ptr<PrivateMessageService> service;
    std::shared_ptr<ConnectionService> connections;
    std::optional<TextConversationOffer> offer;
    // Changes the texts' collaborators before they are bound.
    std::function<void(PrivateTextCollaborators&)> prepareTexts;
    // Changes the service's collaborators before it is built.
    std::function<void(PrivateMessageCollaborators&)> prepareDependencies;
    bool restricted = false;
    bool translationPeers = false;
    std::vector<std::string> pendingAcks;
    std::vector<std::string> receipts;
    std::vector<std::string> updated;
    std::vector<std::string> incoming;
};

}  // namespace ulvox::test
