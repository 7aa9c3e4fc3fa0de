// The bindings of the private message service to the acknowledgement
// service and the transport.
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/files/portable_file_transport_binding.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/transport_message_entries.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/messaging/talkie/opus_repair_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet_delivery.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Stores a reaction a peer sent; `check` is asked around every wait.
transport::TransportPrivateReactions::ReactionReceiver privateReactionReceiver(
    std::weak_ptr<PrivateMessageService> messages) {
    // The service is locked before the first wait, and the local pointer then keeps it alive until
    // the reaction is stored. If it is already gone, the exception travels in the returned task,
    // so the awaiting side sees a cancelled admission and not a finished store.
    return [messages](std::string peer, PrivateReaction reaction, std::function<bool()> check) -> QCoro::Task<void> {
        const auto service = messages.lock();
        if (!service) throw MessageAdmissionCancelled();
        auto receiving = service->sideRecords().receivePrivateReaction(std::move(peer), std::move(reaction),
                                                                       std::move(check));
        co_await std::move(receiving);
    };
}

}  // namespace

namespace {

// The transport's reaction channel of a peer as the side records use it.
class TransportReactionChannel final : public PrivateReactionChannel {
public:
    // Takes over the port's functions by move. The object keeps no pointer to the transport
    // itself, so whether the channel is still usable is known only by asking the port.
    explicit TransportReactionChannel(transport::PrivateReactionPort port) : m_port(std::move(port)) {}

    // Asked anew on each call, so a channel that was open when it was handed out can answer false
    // later. A port without a `current` function counts as closed.
    bool isOpen() const override { return m_port.current && m_port.current(); }
    QCoro::Task<void> send(PrivateReaction reaction, AdmissionCheck admission, CancellationToken cancelled) override {
        // The open state is not tested here. The admission check and the cancellation token go on
        // to the port together with the reaction.
        auto sending = m_port.send(std::move(reaction), std::move(admission), std::move(cancelled));
        co_await std::move(sending);
    }

private:
    transport::PrivateReactionPort m_port;
};

// Looks a service up without requiring it: `read` is reached only after `contains` has said yes,
// and a missing registration gives a null pointer. The binding code below therefore hands on
// collaborators that may be null.
template <typename Service>
std::shared_ptr<Service> registered(AppServices& services) {
    return services.contains<Service>() ? services.read<Service>() : nullptr;
}

// Binds the service's file control: the history, the attachment store and
// the login controller are read from `services` where registered.
void bindFileControl(PrivateMessageService& messages, AppServices& services,
                     std::weak_ptr<transport::TransportService> transport, std::shared_ptr<DatabaseService> database,
                     std::function<bool(const std::string&)> isBlacklisted) {
    FileControlCollaborators collaborators;
    collaborators.database = database;
    collaborators.attachments = registered<AttachmentStore>(services);
    collaborators.logging = registered<LoggingService>(services);
    collaborators.errorHandler = registered<ErrorHandlerService>(services);
    // The clock is looked up on each call, so the time follows the transport while it lives and
    // falls back to the system wall clock once it is gone. The closure has its own weak copy,
    // which is why `transport` can still be moved away further down.
    collaborators.protocolNow = [transport] {
        const auto service = transport.lock();
        return service ? service->now() : ProtocolClock::systemWallClock();
    };
    // The inbox dereferences both the database and the attachment store, so it is created only
    // when both exist; otherwise `largeFileInbox` stays as it was default-initialised. It also
    // reads `messages.files()`, so `bindFiles` belongs before this function, as the builder below
    // has it.
    if (database && collaborators.attachments) {
        collaborators.largeFileInbox =
            createLargeFileInbox(*database, collaborators.protocolNow, *collaborators.attachments, messages.files());
    }
    const std::shared_ptr<LoginController> login = registered<LoginController>(services);
    // The user id is read at call time, so a login that happens after binding is seen. Without a
    // controller the id is the empty string. The closure shares ownership of the login controller,
    // unlike the weak hold on the transport.
    collaborators.ownDeviceId = [login] { return login ? login->userId.value().toStdString() : std::string(); };
    // True only while the migration mode is `receiving`; any other mode, or no login controller at
    // all, gives false.
    collaborators.profileMigrationReceiving = [login] {
        return login && login->migrationMode() == ProfileMigrationMode::receiving;
    };
    collaborators.isBlacklisted = std::move(isBlacklisted);
    collaborators.transport = fileControlTransport(std::move(transport));
    messages.bindFileControl(std::move(collaborators));
}

}  // namespace

// Gives the acknowledgement service its view of the transport without owning it: each entry locks
// the weak pointer when it is called. Once the transport is gone the questions answer false, the
// sends report false, and the clock falls back to the system wall clock.
AckTransportEntries transportAckEntries(std::weak_ptr<transport::TransportService> transport) {
    // Builds one closure from a pointer to a const member function. For example,
    // `asking(&TransportService::isSecureReady)` called with a peer locks the transport and
    // returns `isSecureReady(peer)`. The explicit dereference is needed because `std::shared_ptr`
    // has no `->*` operator.
    const auto asking = [transport](bool (transport::TransportService::*member)(const std::string&) const) {
        return [transport, member](const std::string& peer) {
            const auto service = transport.lock();
            return service && ((*service).*member)(peer);
        };
    };
    AckTransportEntries entries;
    entries.isSecureReady = asking(&transport::TransportService::isSecureReady);
    entries.canQueueSealed = asking(&transport::TransportService::canQueueSealed);
    entries.canQueuePrivateInternetText = asking(&transport::TransportService::canQueuePrivateInternetText);
    // Written out by hand because the question goes to the contact book, not to a member of the
    // transport that `asking` could point at.
    entries.hasKnownIdentity = [transport](const std::string& peer) {
        const auto service = transport.lock();
        return service && service->contactBook().hasKnownIdentity(peer);
    };
    // The result false covers both a transport that is gone and a send that itself reports false;
    // the caller cannot tell them apart. The locked pointer stays in the coroutine, so the
    // transport outlives the wait.
    entries.sendApplicationReceipt = [transport](std::string peer, std::string text) -> QCoro::Task<bool> {
        const auto service = transport.lock();
        if (!service) co_return false;
        auto sending = service->sendApplicationReceipt(std::move(peer), std::move(text));
        co_return co_await std::move(sending);
    };
    entries.now = [transport] {
        const auto service = transport.lock();
        return service ? service->now() : ProtocolClock::systemWallClock();
    };
    // Answers false without a transport, so a file receipt is then not acknowledged on the
    // strength of an unanswered question.
    entries.canAcknowledgeFileReceipt = [transport](std::string uniqueId) -> QCoro::Task<bool> {
        const auto service = transport.lock();
        if (!service) co_return false;
        auto checking = service->canAcknowledgeFileReceipt(std::move(uniqueId));
        co_return co_await std::move(checking);
    };
    return entries;
}

// Creates the message service, gives it its ports, and only then hooks it into the transport.
// `transport` and `acks` must not be null, as both are dereferenced unconditionally; the
// collaborators looked up in `services` may be. The hooks set here refer to the new service
// weakly, so the caller has to hold the returned pointer to keep it working.
std::shared_ptr<PrivateMessageService> buildPrivateMessageService(
    AppServices& services, TimerFactory& timers, const std::shared_ptr<transport::TransportService>& transport,
    const std::shared_ptr<PrivateAckService>& acks, std::shared_ptr<DatabaseService> database,
    ProtocolClockFunction wallClock, std::function<bool(const std::string&)> isBlacklisted) {
    // The closures below capture this weak pointer, so nothing bound into the message service
    // through them prolongs the life of the transport.
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    PrivateMessageCollaborators collaborators;
    collaborators.ackService = acks->streams();
    collaborators.logging = registered<LoggingService>(services);
    collaborators.errorHandler = registered<ErrorHandlerService>(services);
    collaborators.loginController = registered<LoginController>(services);
    collaborators.repository = registered<MessageRepository>(services);
    collaborators.connectionService = registered<ConnectionService>(services);
    collaborators.healthManager = registered<ConnectionHealthManager>(services);
    collaborators.encryptionLifecycle = registered<EncryptionLifecycleService>(services);
    collaborators.encryption = registered<WebCryptoEncryptionService>(services);
    // One entries object is made up front and shared: each call of the closure returns the same
    // instance. It is there even when the transport has gone, since it holds the transport only
    // weakly.
    const auto entries = std::make_shared<TransportMessageEntries>(weakTransport);
    collaborators.transport = [entries]() -> std::shared_ptr<MessageTransportEntries> { return entries; };
    // `isBlacklisted` is copied here, not moved, because the file control binding near the end
    // takes the same function.
    auto messages = std::make_shared<PrivateMessageService>(timers, isBlacklisted, std::move(collaborators));
    PrivateTextCollaborators texts;
    texts.database = database;
    // The texts work with two clocks. `wallNow` is the function the caller supplied, while
    // `protocolNow` asks the transport and uses the system wall clock only when the transport is
    // gone.
    texts.wallNow = std::move(wallClock);
    texts.protocolNow = [weakTransport] {
        const auto service = weakTransport.lock();
        return service ? service->now() : ProtocolClock::systemWallClock();
    };
    // Fills the acknowledgement members of the hooks in place. `conversationOffers` is not among
    // them and comes from the transport in the next step; both must be set before `texts` is moved
    // into the service.
    bindAcknowledgementHooks(texts.hooks, acks);
    texts.hooks.conversationOffers = transportConversationOffers(weakTransport);
    messages->bindTexts(std::move(texts));
    PortableFileCollaborators files;
    // The attachment store is looked up separately for the files, the file stream, the incoming
    // files and the side records. Each of these ports gets a null pointer if no store is
    // registered.
    files.transport = portableFileTransport(weakTransport);
    files.attachments = registered<AttachmentStore>(services);
    messages->bindFiles(std::move(files));
    PortableFileStreamPorts stream = fileStreamTransport(weakTransport, registered<AttachmentStore>(services));
    // A sent file waits for its receipt without automatic retries: its own
    // attempts resend what is missing.
    stream.addPendingFile = [weakAcks = std::weak_ptr<PrivateAckService>(acks)](Message message) {
        if (const auto service = weakAcks.lock()) service->addPendingMessage(message, false);
    };
    messages->bindFileStream(std::move(stream));
    // `incomingFileTransport` supplies the transport's part of the ports; the cancelling function
    // is added here because it leads back into the message service.
    IncomingFilePorts incoming = incomingFileTransport(weakTransport, registered<AttachmentStore>(services));
    // Revoking a contact's files cancels each as transfer control does.
    incoming.cancelIncomingFile = [weakMessages = std::weak_ptr<PrivateMessageService>(messages)](
                                      std::string peer, std::string uniqueId) -> QCoro::Task<void> {
        // The service is captured weakly since the closure is handed to that very service; a
        // strong pointer kept there would make it own itself and never be destroyed.
        // `fileControl()` is reached at call time, which matters because file control is bound
        // only further down. With the service gone there is nothing to cancel and the task simply
        // ends.
        const auto service = weakMessages.lock();
        if (!service) co_return;
        auto cancelling = service->fileControl().cancelIncomingFile(std::move(peer), std::move(uniqueId));
        co_await std::move(cancelling);
    };
    messages->bindIncomingFiles(std::move(incoming));
    PrivateSideRecordPorts sideRecords;
    // Opens a channel for one peer, or returns null when the transport is gone or closed, has no
    // reactions part, or offers no port for that peer. The raw `reactions` pointer is used only
    // while `service` holds the transport.
    sideRecords.privateReactionChannel = [weakTransport](const std::string& peer) {
        const auto service = weakTransport.lock();
        std::optional<transport::PrivateReactionPort> port;
        const auto* reactions = service ? transport::privateReactionsOf(*service) : nullptr;
        if (reactions != nullptr && !service->closed()) port = reactions->privateReactionChannel(peer);
        // Both returns spell out the same pointer type because the lambda's return type is
        // deduced, and differing types would not compile.
        if (!port) return std::shared_ptr<PrivateReactionChannel>();
        return std::shared_ptr<PrivateReactionChannel>(std::make_shared<TransportReactionChannel>(std::move(*port)));
    };
    // An unknown answer counts as no: without a transport the contact is not authorized.
    sideRecords.isAuthorizedContact = [weakTransport](const std::string& contactId) {
        const auto service = weakTransport.lock();
        return service && service->contactBook().isAuthorizedContact(contactId);
    };
    sideRecords.attachments = registered<AttachmentStore>(services);
    messages->bindSideRecords(std::move(sideRecords));
    // This is the last use of `isBlacklisted`, so it can be moved. It has to follow `bindFiles`,
    // whose result is read when the large file inbox is created.
    bindFileControl(*messages, services, weakTransport, database, std::move(isBlacklisted));
    bindTalkieRepair(*transport, messages, acks);
    // Comes after the text, file, stream, side record and file control bindings, so an incoming
    // message that arrives through these hooks meets a service whose ports are already set. Moving
    // it up would let the transport call into a half-bound service.
    transport->bindMessageHooks(transportMessageHooks(messages));
    // The reactions the peers send are stored as the messages' side records.
    if (auto* reactions = transport::privateReactionsOf(*transport)) {
        // The transport may have no reactions part; then no receiver is set, and the channel
        // function above returns null for the same reason.
        reactions->receiveReaction = privateReactionReceiver(messages);
    }
    bindPrivateInternetHistory(*transport, messages, database);
    return messages;
}

// Connects the two directions of clip repair. Offers and packets go from the transport to the
// message service through `messageSide`, and the message service borrows the repair through
// `sending`. Attaching comes first because it yields the repair pointer that the sending ports
// capture.
void bindTalkieRepair(transport::TransportService& transport, const std::shared_ptr<PrivateMessageService>& messages,
                      std::weak_ptr<PrivateAckService> acks) {
    const std::weak_ptr<PrivateMessageService> weakMessages = messages;
    transport::TransportOpusRepair::Hooks messageSide;
    messageSide.receiveOffer = [weakMessages](std::string peer, TalkieOpusOffer offer, std::function<bool()> current,
                                              QPointer<SecureSession> session,
                                              std::string peerName) -> QCoro::Task<std::optional<TalkieOpusMissing>> {
        const auto service = weakMessages.lock();
        if (!service) throw MessageAdmissionCancelled();
        // The session is rewrapped as `QPointer<QObject>`, so the message side does not depend on
        // the session type yet still sees null once the session object is destroyed. The pointer
        // can be null already at this step.
        auto receiving = service->receiveTalkieOpusOffer(std::move(peer), std::move(offer), std::move(current),
                                                         QPointer<QObject>(session.data()), std::move(peerName));
        co_return co_await std::move(receiving);
    };
    messageSide.receivePackets = [weakMessages](std::string peer, TalkieOpusPackets packets,
                                                std::function<bool()> current,
                                                QPointer<SecureSession> session) -> QCoro::Task<void> {
        const auto service = weakMessages.lock();
        // As with offers, a missing service cancels the admission by exception, so packets that
        // were not stored are not taken for received ones.
        if (!service) throw MessageAdmissionCancelled();
        auto receiving = service->receiveTalkieOpusPackets(std::move(peer), std::move(packets), std::move(current),
                                                           QPointer<QObject>(session.data()));
        co_await std::move(receiving);
    };
    // Held weakly: when the repair is gone, borrowing gives null, and the sender has to be ready
    // for that answer.
    const std::weak_ptr<transport::TransportOpusRepair> repair =
        transport::attachOpusRepair(transport, std::move(messageSide));
    TalkieOpusSendingPorts sending;
    sending.borrowTalkieOpusRepair = [repair](const std::string& peer, std::function<bool()> current) {
        const auto lender = repair.lock();
        return lender ? lender->borrowTalkieOpusRepair(peer, std::move(current)) : nullptr;
    };
    // A clip waits for its receipt without automatic retries, as every file.
    sending.addPendingFile = [acks = std::move(acks)](Message message) {
        if (const auto service = acks.lock()) service->addPendingMessage(message, false);
    };
    messages->bindTalkieSending(std::move(sending));
}

// Lets the transport's private internet part ask about stored messages and running erasures. It
// holds the message service and the database weakly and sets the hooks in place through references
// to the transport's own objects.
void bindPrivateInternetHistory(transport::TransportService& transport, std::weak_ptr<PrivateMessageService> messages,
                                std::weak_ptr<DatabaseService> database) {
    auto& delivery = transport.privateInternetDelivery().hooks;
    // A parcel or a relay send captured before an erasure (or with no
    // message service) is not current afterwards.
    delivery.historyCapture = [messages]() -> std::function<bool()> {
        const auto service = messages.lock();
        if (!service) return [] { return false; };
        // `capturePrivateHistory` runs now, while its result is asked later. If the service is
        // destroyed in between, `expired()` is true and the answer is false without `capture`
        // being called. If the service lives, an empty capture also gives false, and otherwise
        // `capture()` decides.
        return [messages, capture = service->capturePrivateHistory()] {
            return !messages.expired() && capture && capture();
        };
    };
    // A database that is gone and an id without a row both give `nullopt`. The local `history`
    // pointer keeps the database alive across the wait for the row.
    delivery.readMessage = [database](std::string uniqueId)
        -> QCoro::Task<std::optional<transport::TransportPrivateInternetDelivery::SentMessage>> {
        const auto history = database.lock();
        if (!history) co_return std::nullopt;
        auto reading = MessageRows(*history).readMessageByUniqueId(std::move(uniqueId), true);
        const std::optional<Message> message = co_await std::move(reading);
        if (!message) co_return std::nullopt;
        // Only the fields the delivery needs are copied, so the message text does not leave the
        // history by this way. Note the renaming: `sent` on the row becomes `sentByThisDevice`,
        // and `toDeviceId` becomes `recipient`.
        transport::TransportPrivateInternetDelivery::SentMessage sent;
        sent.historyOnly = message->historyOnly;
        sent.sentByThisDevice = message->sent;
        sent.recipient = message->toDeviceId;
        sent.delivered = message->isDelivered;
        sent.read = message->isRead;
        co_return sent;
    };
    // This hook sits on the private internet object, not on its delivery as the two above. Without
    // a message service no erasure is reported.
    transport.privateInternet().hooks.fileHistoryErasing = [messages] {
        const auto service = messages.lock();
        return service && service->erasingFileHistory();
    };
}

// Forwards the text hooks to the acknowledgement service, held weakly. Once that service is gone
// the hooks do nothing: tasks end normally instead of throwing, so text handling carries on
// without receipts.
void bindAcknowledgementHooks(PrivateTextHooks& hooks, std::weak_ptr<PrivateAckService> acks) {
    // Uses the default of the second parameter of `addPendingMessage`, whereas the file and clip
    // ports pass false there. Texts and files thus enter the same pending store under different
    // retry rules.
    hooks.addPendingMessage = [acks](Message message) {
        if (const auto service = acks.lock()) service->addPendingMessage(message);
    };
    hooks.processAck = [acks](ValueMap payload, std::string peer, AdmissionCheck canAdmit,
                              bool strict) -> QCoro::Task<void> {
        const auto service = acks.lock();
        if (!service) co_return;
        auto processing = service->processAck(std::move(payload), std::move(peer), std::move(canAdmit), strict);
        co_await std::move(processing);
    };
    hooks.sendDeliveredAck = [acks](Message message) -> QCoro::Task<void> {
        const auto service = acks.lock();
        if (!service) co_return;
        auto sending = service->sendDeliveredAck(std::move(message));
        co_await std::move(sending);
    };
    // Runs without a coroutine and returns a function to be run on the database handle. The result
    // may be empty, and calling an empty `std::function` throws, so it must be tested first.
    hooks.deliveredReceiptInJob = [acks](const Message& message, const DatabaseService& history) {
        const auto service = acks.lock();
        return service ? service->deliveredReceiptInJob(message, history) : std::function<void(SqlDatabase&)>();
    };
    hooks.sendReadAck = [acks](Message message) -> QCoro::Task<void> {
        const auto service = acks.lock();
        if (!service) co_return;
        auto sending = service->sendReadAck(std::move(message));
        co_await std::move(sending);
    };
}

// Turns the transport's captured offer into the form the texts use. `complete` is set only if the
// capture carries a request, so an offer can have a fingerprint and still nothing to complete;
// test `complete` before calling it.
TextConversationOffer textConversationOffer(CapturedConversationOffer captured) {
    TextConversationOffer offer;
    offer.fingerprint = std::move(captured.fingerprint);
    if (captured.request) {
        // The outcome of the request is dropped on purpose by the cast, so the caller learns only
        // that it has finished. An exception from the request still reaches whoever awaits
        // `complete`.
        offer.complete = [request = std::move(captured.request)]() -> QCoro::Task<void> {
            auto requesting = request();
            static_cast<void>(co_await std::move(requesting));
        };
    }
    return offer;
}

namespace {

class TransportConversationOffers final : public TextConversationOffers {
public:
    explicit TransportConversationOffers(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    // Each call captures afresh from the pairing consent. `nullopt` means either that the
    // transport is gone or that there is no offer for this peer.
    std::optional<TextConversationOffer> captureConversationOffer(const std::string& peer) override {
        const auto service = m_transport.lock();
        if (!service) return std::nullopt;
        auto captured = service->pairing().consent().captureConversationOffer(peer);
        if (!captured) return std::nullopt;
        return textConversationOffer(std::move(*captured));
    }

private:
    std::weak_ptr<transport::TransportService> m_transport;
};

}  // namespace

// The returned pointer is not null even if the transport is already gone; that shows only later,
// as `nullopt` from each capture.
std::shared_ptr<TextConversationOffers> transportConversationOffers(std::weak_ptr<transport::TransportService> transport) {
    return std::make_shared<TransportConversationOffers>(std::move(transport));
}

// The way a missing service is reported depends on what the transport needs to know. Resuming work
// just ends, since there is nothing to resume; receiving or storing throws, because a normal
// return would look like a completed store.
transport::TransportMessageHooks transportMessageHooks(std::weak_ptr<PrivateMessageService> messages) {
    transport::TransportMessageHooks hooks;
    hooks.resumePendingMessages = [messages](std::string peer) -> QCoro::Task<void> {
        const auto service = messages.lock();
        // A service can be closed while something still holds it, so a successful lock is not
        // enough to resume.
        if (!service || service->isClosed()) co_return;
        auto resuming = service->resumePendingMessages(std::move(peer));
        co_await std::move(resuming);
    };
    hooks.resumeAfterSessionLoss = [messages](std::string peer, bool consentOnly) -> QCoro::Task<void> {
        const auto service = messages.lock();
        if (!service || service->isClosed()) co_return;
        auto resuming = service->resumeAfterSessionLoss(std::move(peer), consentOnly);
        co_await std::move(resuming);
    };
    hooks.startSessionLossResumption = [messages](const std::string& peer) {
        if (const auto service = messages.lock()) service->startSessionLossResumption(peer);
    };
    // Immediate reception sets only `onTextStored` in the options. The admission check and the
    // deferred admission stay at their defaults here; the deferred path below fills those instead.
    hooks.receiveMessage = [messages](std::string peer, ValueMap map,
                                      std::function<void()> onTextStored) -> QCoro::Task<void> {
        const auto service = messages.lock();
        if (!service) throw StateError(MessageWorkTracker::kClosed);
        PrivateReceiveOptions options;
        options.onTextStored = std::move(onTextStored);
        auto receiving = service->onReceiveApplication(std::move(peer), Value(std::move(map)), std::move(options));
        co_await std::move(receiving);
    };
    // Passes the work on to the side records, which receive it together with the contact and the
    // check. When the service is gone the exception comes before `work` is handed over, so it does
    // not run.
    hooks.withPrivateContactCardHistory = [messages](std::string contactId,
                                                     std::function<QCoro::Task<void>(std::function<bool()>)> work,
                                                     std::function<bool()> check) -> QCoro::Task<void> {
        const auto service = messages.lock();
        if (!service) throw MessageAdmissionCancelled();
        auto running = service->sideRecords().withPrivateContactCardHistory(std::move(contactId), std::move(work),
                                                                           std::move(check));
        co_await std::move(running);
    };
    hooks.storePrivateContactCard = [messages](PeerProfile profile, ContactCard card, std::function<bool()> check,
                                               bool outgoing) -> QCoro::Task<void> {
        const auto service = messages.lock();
        if (!service) throw MessageAdmissionCancelled();
        auto storing = service->sideRecords().storePrivateContactCard(std::move(profile), std::move(card),
                                                                     std::move(check), outgoing);
        co_await std::move(storing);
    };
    // Returns the function the message service gives for this change, or an empty one when the
    // service is gone. The receiver has to test it before calling.
    hooks.beginContactIdentityChange = [messages](const std::string& peer) -> std::function<void()> {
        const auto service = messages.lock();
        if (!service) return {};
        return service->beginContactIdentityChange(peer);
    };
    return hooks;
}

// The service is fetched through `m_messages` on each call. An unset function and a null result
// are treated alike: both throw the closed error, so the deferred message is not taken for
// delivered.
QCoro::Task<void> MessageServiceDeferredMessages::onReceiveApplication(
    std::string peerId, ValueMap map, transport::DeferredCheck canAdmit,
    std::optional<DeferredApplicationAdmission> deferred) {
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    PrivateReceiveOptions options;
    options.canAdmit = std::move(canAdmit);
    options.deferred = std::move(deferred);
    auto receiving = service->onReceiveApplication(std::move(peerId), Value(std::move(map)), std::move(options));
    co_await std::move(receiving);
}

QCoro::Task<void> MessageServiceDeferredMessages::repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                                                            transport::DeferredCheck current) {
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    auto repeating = service->repeatDeferredTextReceipt(std::move(peerId), std::move(uniqueId), std::move(current));
    co_await std::move(repeating);
}

namespace {

// Narrows the transport's inbox interface to this application's own class, sharing ownership with
// the original pointer. A null inbox, or one of another class, fails with the storage error
// instead of passing null into the message service.
std::shared_ptr<DeferredFileInbox> ownFileInbox(const std::shared_ptr<transport::DeferredFileInbox>& inbox) {
    auto own = std::dynamic_pointer_cast<DeferredFileInbox>(inbox);
    if (!own) throw StateError(transport::kDeferredStorageUnavailable);
    return own;
}

}  // namespace

QCoro::Task<void> MessageServiceDeferredMessages::recoverDeferredFiles(
    std::shared_ptr<transport::DeferredFileInbox> inbox, std::function<bool(const std::string&)> keep, bool erase) {
    // Without the message service nothing is received, so nothing is left
    // to recover; the next round finds the files again.
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service || service->isClosed()) co_return;
    // The inbox is converted only after the service check. With a closed service and an unusable
    // inbox the call therefore returns quietly; with an open service the same inbox throws.
    auto recovering = service->recoverDeferredFiles(ownFileInbox(inbox), std::move(keep), erase);
    co_await std::move(recovering);
}

// `offer` is passed by reference right through the wait, so the caller must keep it alive until
// the returned task has finished. The other arguments are moved or shared.
QCoro::Task<void> MessageServiceDeferredMessages::receiveDeferredFileOffer(
    std::string peerId, transport::DeferredFileOfferAdmission& offer, transport::DeferredCheck fileCurrent,
    std::shared_ptr<transport::DeferredFileInbox> inbox, std::string senderPublicId) {
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    auto receiving = service->receiveDeferredFileOffer(std::move(peerId), offer, std::move(fileCurrent),
                                                       ownFileInbox(inbox), std::move(senderPublicId));
    co_await std::move(receiving);
}

// Unlike the first receipt of an offer, this one names the file by its unique id and file id and
// needs no admission object.
QCoro::Task<void> MessageServiceDeferredMessages::repeatDeferredFileOffer(
    std::string peerId, std::string uniqueId, std::string fileId, transport::DeferredCheck fileCurrent,
    std::shared_ptr<transport::DeferredFileInbox> inbox, std::string senderPublicId) {
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    auto repeating = service->repeatDeferredFileOffer(std::move(peerId), std::move(uniqueId), std::move(fileId),
                                                      std::move(fileCurrent), ownFileInbox(inbox),
                                                      std::move(senderPublicId));
    co_await std::move(repeating);
}

QCoro::Task<void> MessageServiceDeferredMessages::receiveDeferredFilePart(
    std::string peerId, Bytes packet, std::string digest, transport::DeferredCheck current, bool direct,
    transport::DeferredCheck fast, MediaOpener open, std::shared_ptr<transport::DeferredFileInbox> inbox,
    std::string senderPublicId) {
    const auto service = m_messages ? m_messages() : nullptr;
    if (!service) throw StateError(MessageWorkTracker::kClosed);
    // The order differs from this method's own parameters: the inbox goes before `open`. `current`
    // and `fast` have the same type, so swapping them would compile unnoticed; `current` stands
    // before `direct` and `fast` after it.
    auto receiving = service->receiveDeferredFilePart(std::move(peerId), std::move(packet), std::move(digest),
                                                      std::move(current), direct, std::move(fast), ownFileInbox(inbox),
                                                      std::move(open), std::move(senderPublicId));
    co_await std::move(receiving);
}

}  // namespace ulvox
