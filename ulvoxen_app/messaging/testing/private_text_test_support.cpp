/*
 * Runs a real private message service against a scripted transport, with an encrypted history in a
 * temporary folder. SetUp builds the database and the services around it; a test may then adjust
 * the fixture, and start() builds the message service, binds its text collaborators and begins
 * recording. What the service sends ends up in the transport's lists, and what it announces or
 * asks of its hooks in the fixture's lists. The helpers at the end read and write the history
 * directly or go through the running service.
 */
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

namespace {

// The fixture's offer, as it stands at each text.
class FixedOffer final : public TextConversationOffers {
public:
    explicit FixedOffer(const std::optional<TextConversationOffer>& offer) : m_offer(offer) {}
    std::optional<TextConversationOffer> captureConversationOffer(const std::string&) override { return m_offer; }

private:
    // A reference, not a copy, so a change to the fixture's offer shows at the next capture; the
    // fixture must outlive this object.
    const std::optional<TextConversationOffer>& m_offer;
};

}  // namespace

ScriptedTextTransport::ScriptedTextTransport() = default;
ScriptedTextTransport::~ScriptedTextTransport() = default;

QCoro::Task<void> ScriptedTextTransport::sendEnvelope(std::string peer, MessageEnvelope envelope,
                                                      std::optional<std::chrono::microseconds> lifetime,
                                                      std::function<void()>) {
    // The envelope is kept as JSON with no fingerprint, which is how a test tells this road from
    // sendConsentedText. The callback argument is left unnamed and is not called.
    return handOver(HandedEnvelope{std::move(peer), envelope.toJson(), lifetime, std::nullopt});
}

QCoro::Task<void> ScriptedTextTransport::sendConsentedText(std::string peer, MessageEnvelope envelope,
                                                           std::string fingerprint,
                                                           std::optional<std::chrono::microseconds> lifetime) {
    return handOver(HandedEnvelope{std::move(peer), envelope.toJson(), lifetime, std::move(fingerprint)});
}

bool ScriptedTextTransport::hasConsentedTextSession(const std::string&, const std::string& fingerprint) const {
    // Only the fingerprint decides; the peer is ignored.
    return consented.contains(fingerprint);
}

bool ScriptedTextTransport::canQueueSealed(const std::string&) const { return sealed; }
bool ScriptedTextTransport::isSecureReady(const std::string&) const { return secureReady; }
bool ScriptedTextTransport::usesMeshDelivery(const std::string&) const { return mesh; }

QCoro::Task<void> ScriptedTextTransport::sendBytes(std::string endpointId, Bytes bytes) {
    // Noted before the failure check, so an attempt that fails is listed too.
    bytesSent.emplace_back(std::move(endpointId), std::string(bytes.begin(), bytes.end()));
    if (failSends) throw StateError("link down");
    co_return;
}

QCoro::Task<void> ScriptedTextTransport::recordLocalMessage(std::string peer, std::optional<ProtocolTime>) {
    activity.push_back(peer);
    co_return;
}

QCoro::Task<bool> ScriptedTextTransport::isDeferredTextExpired(std::string uniqueId) {
    expiryQuestions.push_back(uniqueId);
    co_return expiredTexts.contains(uniqueId);
}

QCoro::Task<bool> ScriptedTextTransport::isDeferredFileExpired(std::string uniqueId) {
    co_return expiredFiles.contains(uniqueId);
}

QCoro::Task<void> ScriptedTextTransport::handOver(HandedEnvelope envelope) {
    // The send is listed before any wait or failure, so a test can see it while it is still held.
    // The gate is copied to a local so that `hold` may be changed or cleared during the wait, and
    // failSends is read after it, so a held send can still be made to fail.
    sends.push_back(std::move(envelope));
    if (hold) {
        const auto gate = *hold;
        co_await gate;
    }
    if (failSends) throw StateError("link down");
}

std::string TextProfile::localDeviceId() const { return kMe; }
std::string TextProfile::localNickname() const { return "Me"; }

PrivateTextTest::PrivateTextTest() = default;
PrivateTextTest::~PrivateTextTest() = default;

void PrivateTextTest::SetUp() {
    database = std::make_shared<DatabaseService>(
        encryptedHistoryOptions((folder.path() / "history.db").string(), historyKey()),
        [this] { return wallClock; });
    runTask(database->open());
    services.registerService<DatabaseService>(database);
    errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
    services.registerService<LocalProfileSource>(std::make_shared<TextProfile>());
    services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
    services.registerService<AttachmentStore>(std::make_shared<NoAttachments>());
    repository = services.registerService(std::make_shared<MessageRepository>(services));
    protocolClock = std::make_shared<ProtocolClock>(makeProtocolClock(timers, [this] { return wallClock; }));
}

void PrivateTextTest::TearDown() {
    // start() does not register the message service in the graph, so it is closed here by hand,
    // unless no test started it or it is closed already. It goes before the graph and the database
    // because it works with both.
    if (service && !service->isClosed()) run(service->onClose());
    service.reset();
    runTask(awaitResult(services.reset()));
    runTask(database->closeAndWait());
    AsyncTest::TearDown();
}

void PrivateTextTest::start() {
    PrivateMessageCollaborators dependencies;
    dependencies.logging = logs.service();
    dependencies.errorHandler = errors;
    dependencies.repository = repository;
    // Captures the transport as it is now; replacing the fixture's pointer after start() does not
    // reach the service.
    dependencies.transport = [transport = transport] { return transport; };
    dependencies.connectionService = connections;
    // Called after the defaults are set and before the service is built, so a test can override a
    // single collaborator. prepareTexts below does the same for the text collaborators.
    if (prepareDependencies) prepareDependencies(dependencies);
    service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
    PrivateTextCollaborators texts;
    texts.database = database;
    texts.protocolNow = [clock = protocolClock] { return clock->now(); };
    texts.wallNow = [this] { return wallClock; };
    // Must agree with TextProfile, which gives the same id and name to the services that ask the
    // graph.
    texts.ownDeviceId = [] { return std::string(kMe); };
    texts.ownDisplayName = [] { return std::string("Me"); };
    texts.canCommunicate = [] { return true; };
    texts.contactsRestricted = [this] { return restricted; };
    texts.hooks.addPendingMessage = [this](Message message) { pendingAcks.push_back(message.uniqueId); };
    texts.hooks.sendDeliveredAck = [this](Message message) -> QCoro::Task<void> {
        receipts.push_back("delivered " + message.uniqueId);
        co_return;
    };
    texts.hooks.sendReadAck = [this](Message message) -> QCoro::Task<void> {
        receipts.push_back("read " + message.uniqueId);
        co_return;
    };
    texts.hooks.filePeerPermitted = [this](const std::string&) { return translationPeers; };
    texts.hooks.conversationOffers = std::make_shared<FixedOffer>(offer);
    if (prepareTexts) prepareTexts(texts);
    service->bindTexts(std::move(texts));
    // Both streams are connected before onInit(), so anything published during start-up is
    // recorded as well. An entry holds the id, a space and the status name.
    QObject::connect(&service->updatedMessages(), &PrivateMessageStream::published, [this](const Message& m) {
        updated.push_back(m.uniqueId + " " + std::string(messageStatusName(m.status)));
    });
    QObject::connect(&service->incomingMessages(), &PrivateMessageStream::published,
                     [this](const Message& m) { incoming.push_back(m.uniqueId); });
    service->onInit();
}

std::optional<Message> PrivateTextTest::stored(const std::string& uniqueId) {
    // Reads the row straight from the database, past the repository and the service.
    return runTask(MessageRows(*database).readMessageByUniqueId(uniqueId));
}

std::optional<PrivateOutboxRecord> PrivateTextTest::outboxRecord(const std::string& uniqueId) {
    // Needs a started service, since the outbox is reached through it.
    return runTask(service->texts().outbox().record(uniqueId));
}

void PrivateTextTest::writeOutbox(const std::string& uniqueId, const std::string& text) {
    // Writes the raw text under the outbox's namespace without the service, so it also works
    // before start(): a test can leave a record, even one that does not decode, for the service to
    // find.
    runTask(FeatureStore(*database).put(PrivateOutbox::kNamespace, uniqueId, text));
}

std::optional<Message> PrivateTextTest::send(const std::string& text, PrivateSendOptions options) {
    return runTask(service->sendMessage(text, kTextPeer, "Peer", std::move(options)));
}

}  // namespace ulvox::test
