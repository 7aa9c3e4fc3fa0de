// What sending private files reaches beyond its own companions: the
// transport's file members, the media preparation, the attachment store,
// and the parts of the file road built beside it (the stream that moves
// the bytes, the talkie repair, the stopping of a file). Each member comes
// with an inert answer (no route, no peer, nothing sent), so admissions and
// attempts run, and fail cleanly, without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AttachmentSource;
class AttachmentStore;
class FastLaneLease;
class FileHistoryOperation;

// How a fast lane for one file is asked for.
struct FileLaneRequest {
    bool userInitiated = false;
    std::optional<std::string> networkPromptId;
    std::function<bool()> stillWanted;
    std::function<void()> onPreparationStarted;
};

// FIXME: the transport service's members of the same names fill these
// (hasFastRoute, hasDirectFastRoute, canPrepareFileFastLane, fastLaneBusy,
// isSecureReady, openFileFastLane, recordLocalMessage, the contact book's
// conversation consent and verified authorized contacts, and the file
// entries supportsLargeFileTransfers, sendFileOffer, requestFileInventory,
// canOfferProtectedFile, retireOutgoingProtectedFile, sendEnvelope with a
// receipt wait and the bulk and large flags). Inert: the transport is
// closed, no route or lane exists, every send fails as unavailable.
struct PortableFileTransport {
    std::function<bool()> isOpen;
    std::function<bool(const std::string& peer)> hasFastRoute;
    std::function<bool(const std::string& peer)> hasDirectFastRoute;
    std::function<QCoro::Task<bool>()> canPrepareFileFastLane;
    std::function<bool()> fastLaneBusy;
    std::function<bool(const std::string& peer)> isSecureReady;
    std::function<bool(const std::string& peer)> hasConversationConsent;
    // A verified identity that is an authorized contact.
    std::function<bool(const std::string& peer)> verifiedAuthorizedContact;
    std::function<QCoro::Task<bool>(std::string peer)> supportsLargeFileTransfers;
    std::function<QCoro::Task<bool>(std::string peer, std::string uniqueId)> canOfferProtectedFile;
    // Both complete once the peer's receipt arrived.
    std::function<QCoro::Task<void>(std::string peer, std::string text, bool bulk, bool large)> sendEnvelope;
    std::function<QCoro::Task<void>(std::string peer, std::string text, std::function<bool()> stillWanted, bool large)>
        sendFileOffer;
    // None when the peer does not resume files; FileReceiverBusy when it
    // cannot answer now.
    std::function<QCoro::Task<std::optional<FileChunkInventory>>(std::string peer, std::string uniqueId,
                                                                 std::int64_t size, std::string fileHash)>
        requestFileInventory;
    std::function<QCoro::Task<std::shared_ptr<FastLaneLease>>(std::string peer, std::string uniqueId, std::int64_t size,
                                                              std::string fileHash, FileLaneRequest request)>
        openFileFastLane;
    // Whether the lease's lane is connected; by default its authenticated
    // lane's own answer.
    std::function<bool(const FastLaneLease& lease)> laneConnected;
    std::function<QCoro::Task<void>(std::string peer)> recordLocalMessage;
    std::function<QCoro::Task<void>(std::string uniqueId)> retireOutgoingProtectedFile;
    // While a current contact's deferred files may be retried, a check that
    // says so at each later moment; none for a peer that is no longer a
    // current contact.
    std::function<std::optional<std::function<bool()>>(const std::string& peer)> borrowDeferredFileRetry;

    void fillDefaults();
};

// What an attempt hands to the stream.
struct PortableFileTransmission {
    // Status sending, the attempt's retry number as its retry count.
    Message message;
    // The whole file up to 32 MiB; none above.
    std::optional<Bytes> bytes;
    std::string digest;
    bool resumeVerified = false;
    std::optional<FileChunkInventory> inventory;
    // A video not cleared for restricted contacts.
    bool mediaPolicy = false;
};

struct PortableFileRoadHooks {
    // FIXME: the file stream (_transmitPortableFile) fills this. Inert: the
    // peer counts as unavailable, so the file waits for a later attempt.
    std::function<QCoro::Task<Message>(PortableFileTransmission transmission, FileHistoryOperation& operation)>
        transmitPortableFile;
    // FIXME: the talkie clip transfer (_transmitTalkieOpus) fills this.
    // Inert: the peer counts as unavailable.
    std::function<QCoro::Task<Message>(Message message, Bytes bytes, std::string digest,
                                       FileHistoryOperation& operation)>
        transmitTalkieOpus;
    // FIXME: transfer control's cancelFile and its stops under way fill
    // these. Inert: nothing is stopped, no stop runs.
    std::function<QCoro::Task<void>(std::string uniqueId, bool notifyRemote)> cancelFile;
    std::function<std::optional<SharedResult<void>>(const std::string& uniqueId)> stopUnderWay;

    void fillDefaults();
};

// FIXME: the media preparation (MediaOptimizationService::prepareAttachment,
// in the media library above this one) fills this. Inert: the file passes
// unchanged.
using AttachmentPreparation = std::function<QCoro::Task<std::shared_ptr<const AttachmentSource>>(
    std::shared_ptr<const AttachmentSource> source, bool withoutFileRoute, bool imageHint)>;

struct PortableFileCollaborators {
    PortableFileTransport transport;
    PortableFileRoadHooks road;
    AttachmentPreparation prepareAttachment;
    // Without a store every admission and attempt fails as unavailable
    // storage.
    std::shared_ptr<AttachmentStore> attachments;
    // The network prompt ids; 24-character tokens by default.
    std::function<std::string()> newPromptId;

    void fillDefaults();
};

}  // namespace ulvox
