// What the private message service reaches beyond itself while its
// neighbours are still being built: the transport's members it calls, the
// streams of the acknowledgement service, and the file, outbox and side
// record work of its own later stages. Each comes with an inert answer, so
// the service runs, starts and closes without them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/legacy/legacy_transport_entries.h"

namespace ulvox {

class FileHistoryOperation;

// FIXME: the transport service's members that the message service calls;
// the transport service implements them once its envelope sends and file
// fast lanes are built. Inert: no fast lane is ever open, so there is none
// to abort; every peer answers as the legacy entries' defaults do.
class MessageTransportEntries : public LegacyTransportEntries {
public:
    // Aborts the file fast lane of one outgoing file to the peer.
    virtual void abortFileFastLane(const std::string& peer, const std::string& uniqueId) {
        static_cast<void>(peer);
        static_cast<void>(uniqueId);
    }

    // --- the sends of private texts and their questions about a peer.
    // FIXME: the transport service's members of the same names fill these
    // (sendEnvelope, sendConsentedText, hasConsentedTextSession,
    // canQueuePrivateInternetText, usesMeshDelivery, recordLocalMessage,
    // encodeEnvelope, sendBytes, isDeferredTextExpired,
    // isDeferredFileExpired, retireOutgoingProtectedFile, isOpen). Inert:
    // every send fails as unavailable, no road, session or deposit exists,
    // and nothing deferred has expired.
    static constexpr const char* kTransportUnavailable = "Transport unavailable";
    // The envelope goes down as it is, written as text only where a path
    // carries text.
    virtual QCoro::Task<void> sendEnvelope(std::string peer, MessageEnvelope envelope,
                                           std::optional<std::chrono::microseconds> meshLifetime,
                                           std::function<void()> onInternetSizeLimit);
    // Completes once the peer's receipt arrived over the consented session.
    virtual QCoro::Task<void> sendConsentedText(std::string peer, MessageEnvelope envelope, std::string fingerprint,
                                                std::optional<std::chrono::microseconds> meshLifetime);
    virtual bool hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const;
    virtual bool canQueuePrivateInternetText(const std::string& peer) const;
    virtual bool usesMeshDelivery(const std::string& peer) const;
    virtual bool isOpen() const { return false; }
    virtual QCoro::Task<void> recordLocalMessage(std::string peer, std::optional<ProtocolTime> activityAt);
    // The envelope's text as the peer's road reads it.
    virtual std::string encodeEnvelope(const std::string& peer, const MessageEnvelope& envelope) const;
    virtual QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes);
    virtual QCoro::Task<bool> isDeferredTextExpired(std::string uniqueId);
    // The check that holds while the deferred copy of an own text may still
    // be delivered. Inert: it always holds.
    virtual QCoro::Task<std::function<bool()>> captureDeferredTextLifetime(std::string uniqueId);
    virtual QCoro::Task<bool> isDeferredFileExpired(std::string uniqueId);
    virtual QCoro::Task<void> retireOutgoingProtectedFile(std::string uniqueId);
};

// FIXME: the acknowledgement service's two streams; the acknowledgement
// service emits them once it is built. Until then nothing is emitted.
class AckServiceStreams : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // A sent message whose status an acknowledgement changed. `stored`: the
    // new status is already in the history, so only the screen needs it;
    // otherwise the message service writes it.
    void messageStatusUpdates(const ulvox::Message& message, bool stored = false);
    // A message whose acknowledgement did not come in time, to send again.
    void messagesToRetry(const ulvox::Message& message);
};

// FIXME: the work of the message service's later stages that its frame
// runs: the outbox check and retries of texts, the large-file restore and
// upkeep, the stale-transfer sweep, and the file and talkie state that
// closing waits for or clears. Each default does nothing and completes at
// once.
struct MessageServiceStages {
    std::function<QCoro::Task<void>()> restoreLargeFiles;
    std::function<QCoro::Task<void>(FileHistoryOperation& operation)> maintainLargeFiles;
    std::function<void()> cleanupStaleFileTransfers;
    std::function<QCoro::Task<void>()> checkOutbox;
    // An automatic retry of a message whose acknowledgement did not come.
    std::function<QCoro::Task<void>(Message message)> retryMessage;
    // Waits for the per-file chains and the admissions of files.
    std::function<QCoro::Task<void>()> drainFileWork;
    std::function<void()> clearIncomingTalkies;
    std::function<QCoro::Task<void>()> closeLargeInbox;
    // Applies one received envelope by its type; `strict` refuses what the
    // lenient legacy road drops. Inert: the envelope is dropped.
    std::function<QCoro::Task<void>(std::string peer, MessageEnvelope envelope, FileHistoryOperation& operation,
                                    bool strict)>
        applyEnvelope;

    // Fills every missing member with its inert default.
    void fillDefaults();
};

}  // namespace ulvox
