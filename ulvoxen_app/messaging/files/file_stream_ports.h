// What the portable file stream reaches beyond itself while its neighbours
// are still being built: the transport's file entries (the offer, the
// receipted envelope sends with their bulk and size flags, the protected
// parts of a file offered to an absent contact, the disk segments of large
// files, the route question) and the message service's members of the
// attempt and of transfer control that the stream calls (the receiver's
// inventory, the integrity failure, failing a message, stopping a file,
// scheduling the next attempt, tracking the delivery acknowledgement). Each
// comes with an inert answer, so the stream runs without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class AttachmentReader;
class FileHistoryOperation;

// How one envelope of the stream is sent: every send waits for the
// receiver's receipt; `bulk` marks the chunks of a transfer, `large` a file
// above 256 KiB.
struct FileEnvelopeFlags {
    bool waitForReceipt = true;
    bool bulk = false;
    bool large = false;

    bool operator==(const FileEnvelopeFlags&) const = default;
};

// The writer the transport lends for a file offered to an absent contact:
// every chunk and the closing message of that file are sealed by it.
class ProtectedFileWriter {
public:
    virtual ~ProtectedFileWriter() = default;
    // Whether the writer's reservation still holds; the stream adds its own
    // conditions (operation, service, stop, media policy).
    virtual bool current() const = 0;
    virtual QCoro::Task<void> close() = 0;
};

// The file a protected writer is borrowed for.
struct ProtectedFileRequest {
    std::string uniqueId;
    std::int64_t fileSize = 0;
    std::string digest;
};

struct PortableFileStreamPorts {
    // FIXME: the transport's file entries fill these (sendFileOffer,
    // sendEnvelope with its receipt, bulk and size flags,
    // borrowProtectedFile, sendProtectedFilePart, _sendFileSegment,
    // hasFastRoute). Inert: every send fails with StateError "Transport
    // unavailable", no writer is lent and no peer has a fast route.
    std::function<QCoro::Task<void>(std::string peer, std::string envelope, AdmissionCheck check, bool large)>
        sendFileOffer;
    std::function<QCoro::Task<void>(std::string peer, std::string envelope, FileEnvelopeFlags flags)> sendFileEnvelope;
    std::function<QCoro::Task<std::shared_ptr<ProtectedFileWriter>>(std::string peer, ProtectedFileRequest file,
                                                                    std::function<bool()> check)>
        borrowProtectedFile;
    std::function<QCoro::Task<void>(std::string peer, std::string envelope, std::shared_ptr<ProtectedFileWriter> writer,
                                    bool finish, bool large, std::int64_t offset)>
        sendProtectedFilePart;
    std::function<QCoro::Task<void>(std::string peer, std::string uniqueId, std::int64_t offset, Bytes bytes,
                                    bool committed, std::shared_ptr<ProtectedFileWriter> writer)>
        sendFileSegment;
    std::function<bool(const std::string& peer)> hasFastRoute;

    // FIXME: the message service's members beside the stream fill these:
    // the receiver's inventory through the transfer control (_fileInventory,
    // raising FileReceiverBusy for a busy receiver), the integrity failure
    // (_integrityFailure), failing an outgoing message (_failOutgoing),
    // stopping a file (cancelFile), scheduling the next attempt
    // (_scheduleFileAttempt) and the acknowledgement service's tracking of a
    // sent file (addPendingMessage without automatic retry). Inert: no
    // inventory, the message is returned as given, nothing is stopped,
    // scheduled or tracked.
    std::function<QCoro::Task<std::optional<FileChunkInventory>>(FileHistoryOperation& operation, std::string peer,
                                                                 std::string uniqueId, std::int64_t fileSize,
                                                                 std::string digest)>
        fileInventory;
    std::function<QCoro::Task<Message>(Message message)> integrityFailure;
    std::function<QCoro::Task<Message>(Message message)> failOutgoing;
    std::function<QCoro::Task<void>(std::string uniqueId, bool notifyRemote)> cancelFile;
    std::function<QCoro::Task<void>(std::string uniqueId, std::int64_t retryCount)> scheduleFileAttempt;
    std::function<void(Message message)> addPendingFile;

    // The attachment store's reader of a stored file (openReader), for
    // files above 32 MiB, which are read block by block. Without a store:
    // StateError "Attachment store unavailable".
    std::function<QCoro::Task<std::shared_ptr<AttachmentReader>>(std::string path)> openReader;

    // Fills every missing member with its inert default.
    void fillDefaults();
};

}  // namespace ulvox
