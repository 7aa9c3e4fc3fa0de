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
#include "ulvoxen_app/storage/testing/storage_test_support.h"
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
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox::test {

inline constexpr const char* kTextPeer = "device-peer";

// One envelope handed to the transport.
struct HandedEnvelope {
    std::string peer;
    std::string text;
    std::optional<std::chrono::microseconds> lifetime;
    std::optional<std::string> fingerprint;
};

class ScriptedTextTransport final : public MessageTransportEntries {
public:
    ScriptedTextTransport();
    ~ScriptedTextTransport() override;

    QCoro::Task<void> sendEnvelope(std::string peer, MessageEnvelope envelope,
                                   std::optional<std::chrono::microseconds> lifetime, std::function<void()>) override;
    QCoro::Task<void> sendConsentedText(std::string peer, MessageEnvelope envelope, std::string fingerprint,
                                        std::optional<std::chrono::microseconds> lifetime) override;
    bool hasConsentedTextSession(const std::string&, const std::string& fingerprint) const override;
    bool canQueueSealed(const std::string&) const override;
    bool isSecureReady(const std::string&) const override;
    bool usesMeshDelivery(const std::string&) const override;
    QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes) override;
    QCoro::Task<void> recordLocalMessage(std::string peer, std::optional<ProtocolTime>) override;
    QCoro::Task<bool> isDeferredTextExpired(std::string uniqueId) override;
    QCoro::Task<bool> isDeferredFileExpired(std::string uniqueId) override;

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
    QCoro::Task<void> handOver(HandedEnvelope envelope);
};

class TextProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override;
    std::string localNickname() const override;
};

class NoAttachments final : public UnusedAttachmentStore {};

class PrivateTextTest : public AsyncTest {
protected:
    PrivateTextTest();
    ~PrivateTextTest() override;

    void SetUp() override;
    void TearDown() override;

    // The service, started; `prepare` may change its collaborators first.
    void start();

    std::optional<Message> stored(const std::string& uniqueId);
    std::optional<PrivateOutboxRecord> outboxRecord(const std::string& uniqueId);
    void writeOutbox(const std::string& uniqueId, const std::string& text);
    std::optional<Message> send(const std::string& text, PrivateSendOptions options = {});

    TemporaryFolder folder;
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
