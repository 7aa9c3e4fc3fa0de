// PrivateMessageService: the one owner of private conversation traffic on
// this device, registered as the application's MessageService. It stores
// outgoing texts and files, keeps the private outbox, hands sends to the
// transport, applies incoming envelopes, passes acknowledgements to and from
// the acknowledgement service, and announces new and changed messages on its
// streams, from which controllers refresh screens and notifications.
//
// The service is a coordinator over companions: the record of its work in
// flight, the remembered file prompts and the file history gate; the
// sending, receiving and file stages run through them. This file holds the
// frame: how it starts, its readiness, its minute upkeep, and how it closes
// (every tracked operation is drained before the streams end, so no
// event follows the close).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QMetaObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/file_prompt_memory.h"
#include "ulvoxen_app/messaging/files/deferred_incoming_files.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/files/private_file_control.h"
#include "ulvoxen_app/messaging/files/private_file_upkeep.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/service/legacy_byte_road.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/message_work_tracker.h"
#include "ulvoxen_app/messaging/private_side_records.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/messaging/talkie/talkie_clip_reception.h"
#include "ulvoxen_app/messaging/talkie/talkie_opus_sending.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {

class ConnectionHealthManager;
class FileChunkInventory;
class FileHistoryOperation;
class IncomingPortableFiles;
class PortableFileStream;
class PrivateFiles;
struct IncomingFilePorts;
struct PortableFileStreamPorts;
class ConnectionService;
class EncryptionLifecycleService;
class ErrorHandlerService;
class LoggingService;
class LoginController;
class MessageRepository;
class Timer;
class TimerFactory;
struct NearbyPayload;
class WebCryptoEncryptionService;
enum class LogLevel : std::uint8_t;

class PrivateMessageService : public AppLifecycle, public MessageService, public PrivateFileFrame {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kMaintenancePeriod{60};

    PrivateMessageService(TimerFactory& timers, std::function<bool(const std::string&)> isBlacklisted,
                          PrivateMessageCollaborators dependencies, MessageServiceStages stages = {});
    ~PrivateMessageService() override;

    // Subscribes to the acknowledgement streams, starts the large-file
    // restore and the minute upkeep.
    void onInit() override;
    // Stops the timers, refuses new work, drains all work in flight, then
    // ends the streams.
    QCoro::Task<void> onClose() override;

    // Completes once the large-file state is restored; its failure is only
    // logged, so it always completes. Every read hands back the same result.
    SharedResult<void> ready();

    PrivateMessageStream& incomingMessages() override { return m_incomingMessages; }
    PrivateMessageStream& updatedMessages() override { return m_updatedMessages; }
    PrivateMessageStream& readyTalkies() { return m_readyTalkies; }
    void notifyMessageUpdated(const Message& message) override;
    void publishIncoming(const Message& message) override;
    void publishReadyTalkie(const Message& message) override;

    // A check that answers true while no erasure of the file history has
    // begun since the capture and none ran then.
    FileHistoryGate::Capture capturePrivateHistory() const { return m_fileHistoryGate.capture(); }

    // The running outbox check, or a new one; one runs at a time.
    SharedResult<void> checkOutbox();

    // A platform payload of a legacy peer: bytes payloads go to
    // onReceiveBytes, other kinds are not handled here.
    QCoro::Task<void> onReceiveMessage(std::string peer, NearbyPayload payload);
    // The raw bytes of a legacy peer; StateError "Messaging is closed" once
    // closing began. Receive failures are reported, not raised.
    QCoro::Task<void> onReceiveBytes(std::string peer, Bytes bytes);
    // Applies one received envelope inside the peer's file-history operation.
    QCoro::Task<void> applyEnvelope(std::string peer, MessageEnvelope envelope, FileHistoryOperation& operation,
                                    bool strict);

    // The companions and frame state that the sending, receiving and file
    // stages work through.
    bool isClosed() const override { return AppLifecycle::isClosed(); }
    QObject& connectionContext() override { return *this; }
    MessageWorkTracker& work() override { return m_work; }
    FilePromptMemory& filePrompts() { return m_filePrompts; }
    FileHistoryGate& fileHistoryGate() override { return m_fileHistoryGate; }
    OperationChain& storeChain() override { return m_storeChain; }
    std::set<std::string>& attemptingFiles() override { return m_attemptingFiles; }
    const PrivateMessageCollaborators& dependencies() const override { return m_dependencies; }
    const std::function<bool(const std::string&)>& isBlacklisted() const override { return m_isBlacklisted; }

    // --- private texts: sending and the outbox, transmission, receiving.
    // Their collaborators are bound before the service starts.
    // The file receivers fill the texts' incoming-file hooks left empty.
    void bindTexts(PrivateTextCollaborators collaborators);
    PrivateTexts& texts() override { return m_texts; }
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string peer, std::string peerName,
                                                    PrivateSendOptions options = {}) {
        return m_texts.sender().sendMessage(std::move(text), std::move(peer), std::move(peerName), std::move(options));
    }
    QCoro::Task<void> retryMessage(Message message, PrivateRetryOptions options = {}) {
        return m_texts.sender().retryMessage(std::move(message), options);
    }
    std::function<void()> beginContactIdentityChange(const std::string& peer) {
        return m_texts.continuity().beginContactIdentityChange(peer);
    }
    QCoro::Task<void> retainUnsentContactHistory(std::string peer, std::function<bool()> authorized) {
        return m_texts.sender().retainUnsentContactHistory(std::move(peer), std::move(authorized));
    }
    QCoro::Task<void> queueNotification(Message message, AdmissionCheck canAdmit, ProtocolTime activityAt) {
        return m_texts.sender().queueNotification(std::move(message), std::move(canAdmit), activityAt);
    }
    QCoro::Task<void> sendHeartbeatMessage(std::string peer, std::string heartbeat) {
        return m_texts.sender().sendHeartbeatMessage(std::move(peer), std::move(heartbeat));
    }
    bool canExchangeTranslationPack(const std::string& peer) const {
        return m_texts.sender().canExchangeTranslationPack(peer);
    }
    QCoro::Task<Message> queueControl(Message message, PrivateControlOptions options = {}) {
        return m_texts.transmission().queueControl(std::move(message), std::move(options));
    }
    QCoro::Task<void> resumeAfterSessionLoss(std::string peer, bool consentOnly = false) {
        return m_texts.transmission().resumeAfterSessionLoss(std::move(peer), consentOnly);
    }
    QCoro::Task<void> resumePendingMessages(std::string peer, bool consentOnly = false, bool pendingOnly = false) {
        return m_texts.transmission().resumePendingMessages(std::move(peer), consentOnly, pendingOnly);
    }
    QCoro::Task<void> onReceiveApplication(std::string peer, Value map, PrivateReceiveOptions options = {}) {
        return m_texts.receiver().onReceiveApplication(std::move(peer), std::move(map), std::move(options));
    }
    QCoro::Task<void> repeatDeferredTextReceipt(std::string peer, std::string uniqueId, AdmissionCheck allowed) {
        return m_texts.receiver().repeatDeferredTextReceipt(std::move(peer), std::move(uniqueId), std::move(allowed));
    }
    // Resumes after a lost session without the caller waiting; a failure
    // is only logged.
    void startSessionLossResumption(std::string peer);

    // --- reactions, quotes and side records; their ports are bound before
    // the service starts.
    PrivateSideRecords& sideRecords() { return m_sideRecords; }
    void bindSideRecords(PrivateSideRecordPorts ports) { m_sideRecords.bind(std::move(ports)); }
    QCoro::Task<void> sendPrivateReaction(std::string peer, std::string target,
                                          std::optional<PrivateReactionChoice> choice, AdmissionCheck canAdmit) {
        return m_sideRecords.sendPrivateReaction(std::move(peer), std::move(target), choice, std::move(canAdmit));
    }
    QCoro::Task<void> receivePrivateReaction(std::string peer, PrivateReaction reaction, AdmissionCheck canAdmit) {
        return m_sideRecords.receivePrivateReaction(std::move(peer), std::move(reaction), std::move(canAdmit));
    }
    QCoro::Task<std::optional<Message>> getPrivateQuoteTarget(std::string peer, std::string target) {
        return m_sideRecords.getPrivateQuoteTarget(std::move(peer), std::move(target));
    }
    QCoro::Task<void> withPrivateContactCardHistory(std::string peer, ContactCardHistoryOperation operation,
                                                    AdmissionCheck authorized) {
        return m_sideRecords.withPrivateContactCardHistory(std::move(peer), std::move(operation),
                                                           std::move(authorized));
    }
    QCoro::Task<void> storePrivateContactCard(PeerProfile profile, ContactCard card, AdmissionCheck canAdmit,
                                              bool outgoing) {
        return m_sideRecords.storePrivateContactCard(std::move(profile), std::move(card), std::move(canAdmit),
                                                     outgoing);
    }
    QCoro::Task<void> withReceivedTranslationPack(Message message, AdmissionCheck canAdmit,
                                                  TranslationPackConsumer consume) {
        return m_sideRecords.withReceivedTranslationPack(std::move(message), std::move(canAdmit), std::move(consume));
    }

    // --- the application's MessageService.
    // A text sent from a screen: the draft's unique id, time, quote,
    // express code and location are kept.
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string addressee, std::string addresseeName,
                                                    PrivateTextSend options) override;
    QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) override;
    QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource> source, std::string addressee,
                                       std::string addresseeName, PortableFileSend options) override;
    void runOrphanFileCleanup() { m_fileUpkeep.runOrphanFileCleanup(); }

    // --- sending private files: admission, attempts and their schedule,
    // over the file road's shared state. Their collaborators are bound
    // before the service starts.
    PrivateFiles& files() { return m_files; }
    PortableFileSending& fileSending() override { return m_fileSending; }
    // The file road's companions reach each other through hooks; a bind
    // fills the hooks it leaves empty with the siblings' members.
    void bindFiles(PortableFileCollaborators collaborators);
    // The stored file message in its latest state.
    QCoro::Task<Message> sendPortableFile(std::shared_ptr<const AttachmentSource> file, std::string peer,
                                          std::string peerName, PortableFileOptions options) override {
        return m_fileSending.admission().sendPortableFile(std::move(file), std::move(peer), std::move(peerName),
                                                          std::move(options));
    }
    QCoro::Task<void> resumeFileTransfers(std::optional<std::string> peer = std::nullopt) {
        return m_fileSending.attempts().resumeFileTransfers(std::move(peer));
    }
    QCoro::Task<void> revokeIncomingFiles(std::string contactId);

    // --- the sending stream and the incoming files. Their ports are bound
    // before the service starts.
    PortableFileStream& fileStream() { return *m_fileStream; }
    IncomingPortableFiles& incomingFiles() override { return *m_incomingFiles; }
    void bindFileStream(PortableFileStreamPorts ports);
    void bindIncomingFiles(IncomingFilePorts ports);
    // The stream of one attempt (see PortableFileStream).
    QCoro::Task<Message> transmitPortableFile(Message message, std::shared_ptr<const Bytes> bytes, std::string digest,
                                              FileHistoryOperation& operation, bool resumeVerified,
                                              std::optional<FileChunkInventory> inventory, bool mediaPolicy);

    // --- file transfer control and large-file upkeep; their collaborators
    // are bound before the service starts.
    PrivateFileControl& fileControl() override { return m_fileControl; }
    PrivateFileUpkeep& fileUpkeep() { return m_fileUpkeep; }
    void bindFileControl(FileControlCollaborators collaborators);
    QCoro::Task<void> cancelFile(std::string uniqueId, bool notifyRemote = true) {
        return m_fileControl.cancelFile(std::move(uniqueId), notifyRemote);
    }
    QCoro::Task<void> acceptLargeFile(std::string uniqueId) {
        return m_fileControl.acceptLargeFile(std::move(uniqueId));
    }
    bool erasingFileHistory() const override { return m_fileHistoryGate.erasing(); }

    // --- push-to-talk clips: their admission, the reassembly of incoming
    // Opus clips and the repair send of outgoing ones. Their ports are
    // bound before the service starts; the members left empty reach the
    // sibling companions.
    TalkieClipReception& talkieClips() { return m_talkieClips; }
    TalkieOpusSending& talkieSending() { return m_talkieSending; }
    void bindTalkieClips(TalkieClipPorts ports) { m_talkieClips.bind(std::move(ports)); }
    void bindTalkieSending(TalkieOpusSendingPorts ports);
    QCoro::Task<bool> admitTalkieClip(LocalAacClip clip, AdmissionCheck current, std::string peer,
                                      std::string peerName) {
        return m_talkieClips.admitTalkieClip(std::move(clip), std::move(current), std::move(peer),
                                             std::move(peerName));
    }
    QCoro::Task<bool> admitTalkieOpus(Bytes archive, AdmissionCheck current, std::string peer, std::string peerName,
                                      std::string uniqueId) {
        return m_talkieClips.admitTalkieOpus(std::move(archive), std::move(current), std::move(peer),
                                             std::move(peerName), std::move(uniqueId));
    }
    QCoro::Task<std::optional<TalkieOpusMissing>> receiveTalkieOpusOffer(std::string peer, TalkieOpusOffer offer,
                                                                         AdmissionCheck current,
                                                                         QPointer<QObject> session,
                                                                         std::string peerName) {
        return m_talkieClips.receiveTalkieOpusOffer(std::move(peer), std::move(offer), std::move(current),
                                                    std::move(session), std::move(peerName));
    }
    QCoro::Task<void> receiveTalkieOpusPackets(std::string peer, TalkieOpusPackets packets, AdmissionCheck current,
                                               QPointer<QObject> session) {
        return m_talkieClips.receiveTalkieOpusPackets(std::move(peer), std::move(packets), std::move(current),
                                                      std::move(session));
    }

    // --- files sealed to this device's deferred prekeys (see
    // DeferredIncomingFiles); the transport hands them its file inbox.
    DeferredIncomingFiles& deferredFiles() { return m_deferredFiles; }
    QCoro::Task<void> receiveDeferredFileOffer(std::string sender, transport::DeferredFileOfferAdmission& offer,
                                               AdmissionCheck fileCurrent, std::shared_ptr<DeferredFileInbox> inbox,
                                               std::string senderPublicId) {
        return m_deferredFiles.receiveOffer(std::move(sender), offer, std::move(fileCurrent), std::move(inbox),
                                            std::move(senderPublicId));
    }
    QCoro::Task<void> repeatDeferredFileOffer(std::string sender, std::string uniqueId, std::string fileId,
                                              AdmissionCheck fileCurrent, std::shared_ptr<DeferredFileInbox> inbox,
                                              std::string senderPublicId) {
        return m_deferredFiles.repeatOffer(std::move(sender), std::move(uniqueId), std::move(fileId),
                                           std::move(fileCurrent), std::move(inbox), std::move(senderPublicId));
    }
    QCoro::Task<void> receiveDeferredFilePart(std::string sender, Bytes packet, std::string digest,
                                              AdmissionCheck fileCurrent, bool direct, AdmissionCheck fast,
                                              std::shared_ptr<DeferredFileInbox> inbox,
                                              DeferredIncomingFiles::OpenStep open, std::string senderPublicId) {
        return m_deferredFiles.receivePart(std::move(sender), std::move(packet), std::move(digest),
                                           std::move(fileCurrent), direct, std::move(fast), std::move(inbox),
                                           std::move(open), std::move(senderPublicId));
    }
    QCoro::Task<void> recoverDeferredFiles(std::shared_ptr<DeferredFileInbox> inbox,
                                           std::function<bool(const std::string&)> permitted, bool erase = false) {
        return m_deferredFiles.recover(std::move(inbox), std::move(permitted), erase);
    }

private:
    void subscribeToAcknowledgements();
    void maintain();
    // Logs a failure of work the service does not wait for.
    void watch(SharedResult<void> work, std::string failure);
    void log(LogLevel level, const std::string& text) const;
    bool streamsOpen() const { return !m_streamsClosed; }

    TimerFactory& m_timers;
    std::function<bool(const std::string&)> m_isBlacklisted;
    PrivateMessageCollaborators m_dependencies;
    MessageServiceStages m_stages;

    PrivateMessageStream m_incomingMessages;
    PrivateMessageStream m_updatedMessages;
    PrivateMessageStream m_readyTalkies;
    bool m_streamsClosed = false;

    std::unique_ptr<Timer> m_maintenanceTimer;
    QMetaObject::Connection m_statusSubscription;
    QMetaObject::Connection m_retrySubscription;
    FilePromptMemory m_filePrompts;
    FileHistoryGate m_fileHistoryGate;
    std::optional<SharedResult<void>> m_ready;
    OperationChain m_storeChain;
    SingleFlight<void> m_outboxCheck;
    std::set<std::string> m_attemptingFiles;
    // The file road's shared state and the sending of files; before the
    // work tracker, whose work reaches them.
    PrivateFiles m_files{*this};
    PortableFileSending m_fileSending{m_files, m_timers};
    // The texts' companions; after the stages, which they may fill, and
    // before the work tracker, which ends first.
    PrivateTexts m_texts{*this, m_stages};
    // Reactions and side records; after the texts, whose collaborators they
    // read, and before the work tracker, whose incoming work runs them.
    PrivateSideRecords m_sideRecords{*this, m_texts};
    LegacyByteRoad m_legacyRoad{*this};
    // The file road's stream and incoming files; after the texts, whose
    // hooks reach them, and before the work tracker, whose work may still
    // use them while it drains.
    std::unique_ptr<PortableFileStream> m_fileStream;
    std::unique_ptr<IncomingPortableFiles> m_incomingFiles;
    // --- file transfer control and large-file upkeep; after the stages,
    // which the upkeep may fill.
    PrivateFileControl m_fileControl{m_files};
    PrivateFileUpkeep m_fileUpkeep{m_fileControl, m_stages};
    // --- push-to-talk clips; after the incoming files and the stream, whose
    // members they reach, and before the work tracker, whose work runs them.
    TalkieClipReception m_talkieClips{m_files};
    TalkieOpusSending m_talkieSending{m_files, {}};
    DeferredIncomingFiles m_deferredFiles{m_files};
    MessageWorkTracker m_work;
    // The watchers of unawaited work; last, so it goes first.
    TaskOwner m_watchers;
};

}  // namespace ulvox
