// The private message service's frame: start, readiness, upkeep, closing.
#include "ulvoxen_app/messaging/service/private_message_service.h"

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/portable_file_stream.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

// Gives every optional dependency tested here a working default, so that later code can call it
// unchecked; only updateMessageStatus may stay empty. The two file companions start with empty
// ports, so their pointers are never null, and are replaced when real ports are bound.
PrivateMessageService::PrivateMessageService(TimerFactory& timers,
                                             std::function<bool(const std::string&)> isBlacklisted,
                                             PrivateMessageCollaborators dependencies, MessageServiceStages stages)
    : m_timers(timers),
      m_isBlacklisted(std::move(isBlacklisted)),
      m_dependencies(std::move(dependencies)),
      m_stages(std::move(stages)),
      m_fileStream(std::make_unique<PortableFileStream>(m_files, PortableFileStreamPorts{})),
      m_incomingFiles(std::make_unique<IncomingPortableFiles>(m_files, IncomingFilePorts{})),
      m_watchers(MessageWorkTracker::kClosed) {
    // Set ahead of fillDefaults, which then finds this stage already filled with the service's own
    // clip reception.
    if (!m_stages.clearIncomingTalkies) m_stages.clearIncomingTalkies = [this] { m_talkieClips.clear(); };
    m_stages.fillDefaults();
    bindTalkieSending({});
    // The stream reaches its sibling file companions from the start.
    bindFileStream({});
    // Without a supplied check nobody is blacklisted.
    if (!m_isBlacklisted) m_isBlacklisted = [](const std::string&) { return false; };
    if (!m_dependencies.transport) {
        // The fallback builds a new entries object at each call, so nothing set on one is seen
        // through the next.
        m_dependencies.transport = [] { return std::make_shared<MessageTransportEntries>(); };
    }
    // A supplied writer wins over the repository. With neither, the member stays empty, which is
    // why the acknowledgement handler tests it before writing.
    if (!m_dependencies.updateMessageStatus && m_dependencies.repository) {
        m_dependencies.updateMessageStatus = [repository = m_dependencies.repository](std::string uniqueId,
                                                                                      MessageStatus status) {
            return repository->updateMessageStatus(std::move(uniqueId), status);
        };
    }
}

// Defined here because the header only forward-declares types held by unique_ptr, and destroying
// them needs their full definitions.
PrivateMessageService::~PrivateMessageService() = default;

void PrivateMessageService::log(LogLevel level, const std::string& text) const {
    if (m_dependencies.logging) m_dependencies.logging->logger().log(level, text);
}

// Acknowledgements are connected before the restore begins, so a receipt arriving meanwhile is not
// missed. The result of ready() may be dropped here, as m_ready keeps it for later callers.
void PrivateMessageService::onInit() {
    subscribeToAcknowledgements();
    m_sideRecords.start();
    ready();
    m_maintenanceTimer = m_timers.createPeriodic(kMaintenancePeriod);
    QObject::connect(m_maintenanceTimer.get(), &Timer::fired, this, [this] { maintain(); });
    m_maintenanceTimer->start();
}

// Without an acknowledgement service both connections stay default-constructed, and disconnecting
// those in onClose does nothing.
void PrivateMessageService::subscribeToAcknowledgements() {
    if (!m_dependencies.ackService) return;
    m_statusSubscription = QObject::connect(
        m_dependencies.ackService.get(), &AckServiceStreams::messageStatusUpdates, this,
        [this](const Message& message, bool stored) {
            // Closing marks the service closed well before it disconnects these handlers, with
            // awaits in between; this test turns away what arrives in that gap.
            if (isClosed()) return;
            // Shown first, so the screen does not wait for the disk.
            notifyMessageUpdated(message);
            // A status the acknowledgement service stored itself would only
            // be written again: one more storage job per receipt for nothing.
            if (!stored && m_dependencies.updateMessageStatus) {
                m_work.trackStatusWrite(m_dependencies.updateMessageStatus(message.uniqueId, message.status));
            }
        });
    m_retrySubscription = QObject::connect(
        m_dependencies.ackService.get(), &AckServiceStreams::messagesToRetry, this, [this](const Message& message) {
            if (isClosed()) return;
            // Owned as incoming work, so onClose waits for a retry already begun, and watched,
            // because nobody here awaits its outcome.
            watch(m_work.ownIncoming([this, message] { return m_stages.retryMessage(message); }),
                  "Automatic retry failed: ");
        });
}

// The first call starts the restore and stores its result; later calls get the same one, so the
// restore runs once however many callers ask.
SharedResult<void> PrivateMessageService::ready() {
    if (m_ready) return *m_ready;
    // The body catches the restore's own exceptions, so a result that has failed at once stands
    // for work the tracker refused.
    auto restore = m_work.ownIncoming([this]() -> QCoro::Task<void> {
        try {
            co_await m_stages.restoreLargeFiles();
        } catch (const std::exception& error) {
            log(LogLevel::warning, std::string("Large file restore failed: ") + error.what());
        }
    });
    // A service closed before its first read has nothing left to restore.
    m_ready = restore.isFailed() ? SharedResult<void>::completed() : restore;
    return *m_ready;
}

// One tick starts three independent jobs. The last two are only watched, so a slow or failing one
// delays neither the other nor the next tick.
void PrivateMessageService::maintain() {
    if (isClosed()) return;
    m_stages.cleanupStaleFileTransfers();
    watch(m_work.ownIncoming([this] {
        return m_fileHistoryGate.run(
            std::string(), [this](FileHistoryOperation& operation) { return m_stages.maintainLargeFiles(operation); });
    }),
          "Large file upkeep failed: ");
    // A check still running from an earlier tick is not started again.
    if (!m_outboxCheck.isRunning()) watch(checkOutbox(), "Outbox check failed: ");
}

// Callers arriving during a check share its result, including its failure. That is why maintain()
// tests isRunning first: a second watcher on the same result would log one failure twice.
SharedResult<void> PrivateMessageService::checkOutbox() {
    return m_outboxCheck.run([this] { return m_stages.checkOutbox(); });
}

// Other payload kinds complete quietly without an error, so a caller cannot tell from the result
// that nothing was handled.
QCoro::Task<void> PrivateMessageService::onReceiveMessage(std::string peer, NearbyPayload payload) {
    if (payload.type != NearbyPayloadType::bytes) co_return;
    auto receiving = onReceiveBytes(std::move(peer), std::move(payload.bytes));
    co_await std::move(receiving);
}

// The payload passes three layers: the work tracker, so that closing waits for it; the history
// gate, which supplies the peer's operation; and the legacy road, which parses and applies it. The
// road reports its own failures, so an exception seen by the caller comes from the outer layers,
// such as the refusal after closing.
QCoro::Task<void> PrivateMessageService::onReceiveBytes(std::string peer, Bytes bytes) {
    auto receiving = m_work.ownIncoming([this, peer, bytes = std::move(bytes)] {
        // The payload may still be read during an erasure; only what it
        // would store is held back.
        return m_fileHistoryGate.run(
            peer,
            [this, peer, bytes](FileHistoryOperation& operation) {
                return m_legacyRoad.receive(peer, bytes, operation);
            },
            FileHistoryGate::RunOptions{.allowParsingDuringErasure = true});
    });
    co_await receiving;
}

// The operation is held by reference across the await, so the caller must keep it alive until this
// task ends.
QCoro::Task<void> PrivateMessageService::applyEnvelope(std::string peer, MessageEnvelope envelope,
                                                       FileHistoryOperation& operation, bool strict) {
    auto applying = m_stages.applyEnvelope(std::move(peer), std::move(envelope), operation, strict);
    co_await std::move(applying);
}

// The result and the prefix are captured by copy, since the caller's own are gone by the time the
// work ends. SharedResult can be awaited by several parties, so watching does not take the outcome
// from anyone else.
void PrivateMessageService::watch(SharedResult<void> work, std::string failure) {
    m_watchers.start([this, work, failure]() -> QCoro::Task<void> {
        try {
            co_await work;
        } catch (const std::exception& error) {
            log(LogLevel::warning, failure + error.what());
        }
    });
}

// The three publishers test the stream flag and not isClosed(), because work admitted before the
// close may still finish and announce its messages while onClose drains it.
void PrivateMessageService::notifyMessageUpdated(const Message& message) {
    if (streamsOpen()) m_updatedMessages.publish(message);
}

void PrivateMessageService::publishIncoming(const Message& message) {
    if (streamsOpen()) m_incomingMessages.publish(message);
}

void PrivateMessageService::publishReadyTalkie(const Message& message) {
    if (streamsOpen()) m_readyTalkies.publish(message);
}

// Shuts down in a fixed order: stop the sources of new work, refuse more, drain what runs, then
// end the streams. No await stands between this first test and closeLifecycle(), so two calls
// cannot both get through; the second returns at once without waiting for the first. Failures of
// the file work, the outbox check, an erasure and the inbox are caught, so that one of them does
// not keep the later steps from running.
QCoro::Task<void> PrivateMessageService::onClose() {
    if (isClosed()) co_return;
    m_maintenanceTimer.reset();
    m_filePrompts.cancelRetry();
    m_fileSending.schedule().stop();
    // From here ownIncoming yields a failed result instead of starting work; what was admitted
    // earlier runs on until drained.
    m_work.refuse();
    closeLifecycle();
    // Reaction work in flight ends at its next check; the drain below waits for it.
    m_sideRecords.close();
    m_filePrompts.forgetPrompts();

    // Fast lanes of outgoing files are aborted before their attempts are
    // awaited, so those attempts end soon.
    if (!m_attemptingFiles.empty() && m_dependencies.repository) {
        // Iterates over a copy, because attempts can end and change the set while this loop is
        // suspended on a read.
        const auto attempting = m_attemptingFiles;
        for (const auto& uniqueId : attempting) {
            try {
                auto reading = m_dependencies.repository->getMessageByUniqueId(uniqueId);
                const auto message = co_await std::move(reading);
                // A message no longer stored is skipped. A failed read is logged for that file
                // alone, and the loop goes on to the next.
                if (message) m_dependencies.transport()->abortFileFastLane(message->toDeviceId, uniqueId);
            } catch (const std::exception& error) {
                log(LogLevel::warning, std::string("File fast lane not aborted: ") + error.what());
            }
        }
    }
    QObject::disconnect(m_statusSubscription);
    QObject::disconnect(m_retrySubscription);

    // Incoming work covers received payloads, the restore, retries and large-file upkeep. It ends
    // first because it still uses the stages and the history gate that are wound up below.
    auto incoming = m_work.drainIncoming();
    co_await std::move(incoming);
    auto files = m_stages.drainFileWork();
    try {
        co_await std::move(files);
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("File work ended with: ") + error.what());
    }
    // Cleared only after incoming work has ended, so a payload finishing late cannot leave a clip
    // behind.
    m_stages.clearIncomingTalkies();
    // Failures of the store chain reached their callers; only its end counts.
    auto stored = m_storeChain.drained();
    co_await stored;
    // The outbox check runs outside the work tracker, so the drains above do not cover it. The
    // optional is empty when no check is running.
    if (const auto running = m_outboxCheck.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
            // Already logged by its watcher.
        }
    }
    auto attempts = m_work.waitForAttempts();
    co_await std::move(attempts);
    // These are the writes the acknowledgement handler started for statuses not yet stored;
    // waiting for them keeps the last receipts from being lost.
    auto statusWrites = m_work.drainStatusWrites();
    co_await std::move(statusWrites);
    // An erasure in progress is awaited, not cut short, and its failure is logged without stopping
    // the close.
    if (m_fileHistoryGate.erasing()) {
        if (const auto erasure = m_fileHistoryGate.erasure()) {
            try {
                co_await *erasure;
            } catch (const std::exception& error) {
                log(LogLevel::warning, std::string("History erasure ended with: ") + error.what());
            }
        }
    }
    // Comes after the incoming drain, since large-file upkeep and the restore run as incoming work
    // and may need the inbox until then.
    auto inbox = m_stages.closeLargeInbox();
    try {
        co_await std::move(inbox);
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("Large file inbox closed with: ") + error.what());
    }
    // The watchers go last among the drains: they wait for results settled above and still have to
    // log the failures among them.
    auto watchers = m_watchers.close();
    co_await std::move(watchers);
    // The flag is set before the disconnects, so a late publish is ignored and not sent into a
    // stream being taken down.
    m_streamsClosed = true;
    m_incomingMessages.disconnect();
    m_updatedMessages.disconnect();
    m_readyTalkies.disconnect();
}

// The early return keeps a call after closing from being refused by the tracker and logged as a
// failed resumption. Started work is tracked, so onClose waits for it.
void PrivateMessageService::startSessionLossResumption(std::string peer) {
    if (isClosed()) return;
    watch(m_work.ownIncoming([this, peer = std::move(peer)] { return resumeAfterSessionLoss(peer); }),
          "Resumption after a lost session failed: ");
}

QCoro::Task<std::optional<Message>> PrivateMessageService::sendMessage(std::string text, std::string addressee,
                                                                       std::string addresseeName,
                                                                       PrivateTextSend options) {
    PrivateSendOptions send;
    send.canAdmit = std::move(options.canAdmit);
    if (options.draft) {
        // The screen's draft names what it shows; who sends what to whom
        // and the delivery state are this device's own.
        Message draft = *options.draft;
        // Reads this device's id and name from the bound texts, so bindTexts must have run before
        // a draft is sent.
        const auto& texts = m_texts.collaborators();
        draft.sent = true;
        draft.fromDeviceId = texts.ownDeviceId();
        draft.fromDisplayName = texts.ownDisplayName();
        draft.toDeviceId = addressee;
        draft.toDisplayName = addresseeName;
        draft.message = text;
        draft.status = MessageStatus::pending;
        // A draft is a fresh send whatever it carried: one copied from a message with a retryCount
        // of 3 starts again at 0 and pending.
        draft.retryCount = 0;
        send.draft = std::move(draft);
    }
    send.onInternetSizeLimit = std::move(options.onInternetSizeLimit);
    send.requestConversation = options.requestConversation;
    // Calls the overload taking PrivateSendOptions, not itself. The strings are moved only now
    // because the draft above copied them.
    return sendMessage(std::move(text), std::move(addressee), std::move(addresseeName), std::move(send));
}

QCoro::Task<void> PrivateMessageService::duringFileHistoryErasure(ErasureBody body) {
    auto erasing = m_fileUpkeep.duringFileHistoryErasure(std::move(body));
    co_await std::move(erasing);
}

// The admission returns the stored message, which this overload drops; callers needing it use the
// one taking PortableFileOptions. The release callback is moved along with the source.
QCoro::Task<void> PrivateMessageService::sendPortableFile(std::shared_ptr<const AttachmentSource> source,
                                                          std::string addressee, std::string addresseeName,
                                                          PortableFileSend options) {
    PortableFileOptions file;
    file.imageHint = options.imageHint;
    file.allowVideoMetadata = options.allowVideoMetadata;
    file.releaseSource = std::move(options.releaseSource);
    auto sending = m_fileSending.admission().sendPortableFile(std::move(source), std::move(addressee),
                                                              std::move(addresseeName), std::move(file));
    co_await std::move(sending);
}

QCoro::Task<void> PrivateMessageService::revokeIncomingFiles(std::string contactId) {
    auto revoking = m_incomingFiles->revokeIncomingFiles(std::move(contactId));
    co_await std::move(revoking);
}

// Three sources fill the hooks in order of precedence: the caller's own, then those from the file
// sending, then the incoming file receivers below for what is still empty. Each lambda reads
// m_incomingFiles when called, so it follows a later bindIncomingFiles.
void PrivateMessageService::bindTexts(PrivateTextCollaborators collaborators) {
    m_fileSending.serveTextHooks(collaborators.hooks);
    auto& hooks = collaborators.hooks;
    if (!hooks.receivePortableChunk) {
        hooks.receivePortableChunk = [this](std::string peer, ValueMap payload,
                                            FileHistoryOperation& operation) -> QCoro::Task<void> {
            // The check captures the operation by reference. That holds because the hook awaits
            // the receiver to its end, within the operation's life.
            auto receiving = m_incomingFiles->receivePortableChunk(std::move(peer), std::move(payload),
                                                                   [&operation] { return !operation.cancelled(); });
            co_await std::move(receiving);
        };
    }
    if (!hooks.handleFileMetadata) {
        hooks.handleFileMetadata = [this](Message message, FileHistoryOperation& operation) -> QCoro::Task<void> {
            // Copied out first, because the message itself is moved in the same call that needs
            // its sender.
            auto sender = message.fromDeviceId;
            auto handling = m_incomingFiles->handleFileMetadata(std::move(sender), std::move(message),
                                                                [&operation] { return !operation.cancelled(); });
            co_await std::move(handling);
        };
    }
    m_texts.bind(std::move(collaborators));
}

// Hooks already set by the caller are kept. The reference points into collaborators, so the
// filling has to be finished before the final bind moves that object away.
void PrivateMessageService::bindFiles(PortableFileCollaborators collaborators) {
    PortableFileRoadHooks& road = collaborators.road;
    if (!road.transmitPortableFile) {
        road.transmitPortableFile = [this](PortableFileTransmission transmission,
                                           FileHistoryOperation& operation) -> QCoro::Task<Message> {
            // Stays null when the transmission carries no bytes, which keeps "none" distinct from
            // an empty file, whose pointer is set.
            std::shared_ptr<const Bytes> bytes;
            if (transmission.bytes) bytes = std::make_shared<const Bytes>(std::move(*transmission.bytes));
            auto streaming = transmitPortableFile(std::move(transmission.message), std::move(bytes),
                                                  std::move(transmission.digest), operation,
                                                  transmission.resumeVerified, std::move(transmission.inventory),
                                                  transmission.mediaPolicy);
            co_return co_await std::move(streaming);
        };
    }
    if (!road.cancelFile) {
        road.cancelFile = [this](std::string uniqueId, bool notifyRemote) {
            return m_fileControl.cancelFile(std::move(uniqueId), notifyRemote);
        };
    }
    if (!road.transmitTalkieOpus) {
        road.transmitTalkieOpus = [this](Message message, Bytes bytes, std::string digest,
                                         FileHistoryOperation& operation) {
            return m_talkieSending.transmitTalkieOpus(std::move(message), std::move(bytes), std::move(digest),
                                                      operation);
        };
    }
    m_fileSending.bind(std::move(collaborators));
}

// Links the file control to its siblings: sending, texts, incoming files and clips. The lambdas
// look the siblings up through this service at call time, so the order of the bind calls does not
// matter to them.
void PrivateMessageService::bindFileControl(FileControlCollaborators collaborators) {
    FileControlHooks& hooks = collaborators.hooks;
    if (!hooks.filePeerAllowed) {
        hooks.filePeerAllowed = [this](const std::string& peer) {
            return m_fileSending.routines().filePeerAllowed(peer);
        };
    }
    if (!hooks.resumeFileTransfers) {
        hooks.resumeFileTransfers = [this](std::optional<std::string> peer) {
            return m_fileSending.attempts().resumeFileTransfers(std::move(peer));
        };
    }
    if (!hooks.cancelAttemptOperation) {
        hooks.cancelAttemptOperation = [this](const std::string& uniqueId, std::exception_ptr error) {
            // The attempt may have ended already, or its entry may hold no operation; in both
            // cases there is nothing to cancel.
            const auto running = m_files.fileOperations().find(uniqueId);
            if (running != m_files.fileOperations().end() && running->second) running->second->cancel(error);
        };
    }
    if (!hooks.retireProtectedSendAfterDrain) {
        hooks.retireProtectedSendAfterDrain = [this](const std::string& uniqueId) {
            m_texts.sender().retireProtectedSendAfterDrain(uniqueId);
        };
    }
    if (!hooks.dropAssembler) {
        hooks.dropAssembler = [this](const std::string& uniqueId) { m_incomingFiles->dropAssembler(uniqueId); };
    }
    if (!hooks.closeIncomingTalkie) {
        hooks.closeIncomingTalkie = [this](const std::string& uniqueId, const std::string& peer) {
            m_talkieClips.remove(uniqueId, peer);
        };
    }
    // Pruning and clearing are separate hooks: the first leaves it to the reception which clips
    // go, the second drops them all.
    if (!hooks.pruneIncomingTalkies) hooks.pruneIncomingTalkies = [this] { m_talkieClips.prune(); };
    if (!hooks.closeAllIncomingTalkies) hooks.closeAllIncomingTalkies = [this] { m_talkieClips.clear(); };
    m_fileControl.bind(std::move(collaborators));
}

void PrivateMessageService::bindTalkieSending(TalkieOpusSendingPorts ports) {
    if (!ports.filePeerAllowed) {
        ports.filePeerAllowed = [this](const std::string& peer) {
            return m_fileSending.routines().filePeerAllowed(peer);
        };
    }
    if (!ports.addPendingFile) {
        // Fetches the stream's ports at each call. The constructor runs this bind before the first
        // bindFileStream, and a captured reference would dangle once that call replaces the
        // stream.
        ports.addPendingFile = [this](Message message) { m_fileStream->ports().addPendingFile(std::move(message)); };
    }
    m_talkieSending.bind(std::move(ports));
}

// Empty ports are led to the sending routines, the text sender, the file control and the schedule.
// The constructor calls this with all ports empty, so the stream works with its siblings even if
// no later bind follows.
void PrivateMessageService::bindFileStream(PortableFileStreamPorts ports) {
    if (!ports.fileInventory) {
        ports.fileInventory = [this](FileHistoryOperation& operation, std::string peer, std::string uniqueId,
                                     std::int64_t fileSize, std::string digest) {
            return m_fileSending.routines().fileInventory(operation, std::move(peer), std::move(uniqueId), fileSize,
                                                          std::move(digest));
        };
    }
    if (!ports.integrityFailure) {
        ports.integrityFailure = [this](Message message) {
            return m_fileSending.routines().integrityFailure(std::move(message));
        };
    }
    if (!ports.failOutgoing) {
        ports.failOutgoing = [this](Message message) { return m_texts.sender().failOutgoing(std::move(message)); };
    }
    if (!ports.cancelFile) {
        ports.cancelFile = [this](std::string uniqueId, bool notifyRemote) {
            return m_fileControl.cancelFile(std::move(uniqueId), notifyRemote);
        };
    }
    if (!ports.scheduleFileAttempt) {
        ports.scheduleFileAttempt = [this](std::string uniqueId, std::int64_t retryCount) {
            return m_fileSending.schedule().scheduleFileAttempt(std::move(uniqueId), retryCount);
        };
    }
    // Replaces the whole stream and destroys the old one. References taken earlier from
    // fileStream() end here, so bind before any transmission starts.
    m_fileStream = std::make_unique<PortableFileStream>(m_files, std::move(ports));
}

// Unlike the other binds this fills no empty port, so the caller must supply those the receivers
// need. The previous object is destroyed, along with any state it held.
void PrivateMessageService::bindIncomingFiles(IncomingFilePorts ports) {
    m_incomingFiles = std::make_unique<IncomingPortableFiles>(m_files, std::move(ports));
}

// The operation is a reference used until the stream ends and must outlive this task. Null bytes
// are allowed, as the hook from bindFiles passes them when a transmission has none.
QCoro::Task<Message> PrivateMessageService::transmitPortableFile(Message message, std::shared_ptr<const Bytes> bytes,
                                                                 std::string digest, FileHistoryOperation& operation,
                                                                 bool resumeVerified,
                                                                 std::optional<FileChunkInventory> inventory,
                                                                 bool mediaPolicy) {
    auto streaming = m_fileStream->transmitPortableFile(std::move(message), std::move(bytes), std::move(digest),
                                                        operation, resumeVerified, std::move(inventory), mediaPolicy);
    co_return co_await std::move(streaming);
}

}  // namespace ulvox
