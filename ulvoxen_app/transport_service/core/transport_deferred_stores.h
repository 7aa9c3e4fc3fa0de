// What deferred delivery asks of its stores and of the message service: the
// deferred text outbox (batches accepted from contacts, texts and files
// reserved for them), the deferred prekey inbox (the batches this device
// issued, and the deferred texts and file offers it receives), the deferred
// file inbox (deferred files being received), and the message service's
// deferred side. The transport service creates, opens, maintains and closes
// them; their own records and crypto live with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/deferred_file_metadata.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

class DeferredPrekeyStorage;
class MeshIdentity;

namespace transport {

using ulvox::DeferredFileExpired;
using ulvox::DeferredTextExpired;

using DeferredCheck = std::function<bool()>;

// A deferred text reserved for a contact: the frame sealed to one of the
// contact's prekeys.
class DeferredTextReservation {
public:
    virtual ~DeferredTextReservation() = default;
    virtual ProtocolTime expiresAt() const = 0;
    virtual const Bytes& reserved() const = 0;
    // Throws DeferredTextExpired unless the time left lies in (0, 24 h].
    std::chrono::microseconds remaining(ProtocolTime now) const;
};

enum class DeferredFileState : std::uint8_t { staged, offered, active, finishing, finished, stopping, stopped };

// A recoverable deferred incoming file as its inbox lists it.
struct DeferredRecoverableFile {
    std::string uniqueId;
    // The sender's public id.
    std::string peer;
    DeferredFileState state = DeferredFileState::staged;
    ProtocolTime createdAt;
};

class DeferredFileInbox {
public:
    virtual ~DeferredFileInbox() = default;
    virtual QCoro::Task<std::vector<DeferredRecoverableFile>> recoverable() = 0;
    // The file bound to the message's unique id. StateError "Missing durable
    // protected file completion" unless finishing or finished.
    virtual QCoro::Task<void> finish(std::string uniqueId) = 0;
    // The file bound to the message's unique id; nothing without one.
    virtual QCoro::Task<void> stop(std::string uniqueId) = 0;
    // Waits for its writes and destroys its keys.
    virtual QCoro::Task<void> close() = 0;
    // The public identity id of the sender of the incoming file bound to
    // the message's unique id; none without one (the default).
    virtual QCoro::Task<std::optional<std::string>> boundSender(std::string uniqueId);
};

// Files reserved for an absent contact: the reservation of one file (its
// offer sealed to one of the contact's prekeys together with a fresh
// transfer key) and the writer that seals the file's parts with that key
// while the reservation lasts.
struct DeferredFileReservation {
    DeferredFileMetadata metadata;
    std::string contactPublicId;
    ProtocolTime expiresAt;
    // The sealed file offer.
    Bytes offer;
};

class DeferredFileWriter {
public:
    virtual ~DeferredFileWriter() = default;
    virtual const DeferredFileReservation& reservation() const = 0;
    // False once closing began, the outbox closed, the borrower's check
    // failed or the reservation's deadline passed.
    virtual bool current() const = 0;
    // FeatureAdmissionCancelled unless current. Direct parts may be twice
    // as large.
    virtual QCoro::Task<Bytes> seal(Bytes frame, std::int64_t index, DeferredMediaPart part, bool direct = false) = 0;
    // Waits for the seals in flight, then destroys the key; every call
    // shares the first one's completion.
    virtual QCoro::Task<void> close() = 0;
};

// A signed batch of prekeys this device issued to a contact.
struct DeferredIssuedLot {
    std::int64_t number = 0;
    Bytes wire;
};

class DeferredTextOutbox {
public:
    virtual ~DeferredTextOutbox() = default;
    virtual QCoro::Task<bool> hasAcceptedLot() = 0;
    virtual QCoro::Task<void> acceptLot(Bytes lot, DeferredCheck current, ValueMap contactKeys) = 0;
    // ArgumentError "Invalid text identifier" for an id of 0 or more than
    // 128 characters. `skip` answers true when the path at hand delivers at
    // once (no new reservation then); `allowed` whether the work may go on.
    virtual QCoro::Task<std::shared_ptr<DeferredTextReservation>> reserve(DeferredCheck skip, DeferredCheck allowed,
                                                                          ValueMap contactKeys, std::string uniqueId,
                                                                          Bytes frame) = 0;
    // None withdraws every contact's batches.
    virtual QCoro::Task<void> withdraw(std::optional<std::string> contactPublicId) = 0;
    virtual QCoro::Task<DeferredCheck> captureTextLifetime(std::string textId) = 0;
    virtual QCoro::Task<bool> expired(std::string textId) = 0;
    virtual QCoro::Task<bool> fileExpired(std::string fileId) = 0;
    virtual QCoro::Task<void> discardExpired() = 0;
    virtual QCoro::Task<void> recoverFiles() = 0;
    virtual QCoro::Task<void> close() = 0;

    // Files reserved for absent contacts. The defaults keep no file: every
    // file goes the ordinary way.
    using FinishSealer = std::function<QCoro::Task<Bytes>()>;
    // None when the file goes the ordinary way (`ordinaryRoute` answers
    // true, no vault, no available batch).
    virtual QCoro::Task<std::optional<DeferredFileReservation>> reserveFile(DeferredCheck ordinaryRoute, Bytes frame,
                                                                            DeferredCheck current,
                                                                            DeferredFileMetadata metadata,
                                                                            ValueMap contactKeys);
    virtual QCoro::Task<std::optional<DeferredFileReservation>> resumeFile(DeferredFileMetadata metadata,
                                                                           std::string contactPublicId);
    virtual QCoro::Task<std::shared_ptr<DeferredFileWriter>> borrowFile(DeferredFileReservation reservation,
                                                                        DeferredCheck current, ValueMap contactKeys);
    // The finishing part, sealed once and stored; later calls return it.
    virtual QCoro::Task<Bytes> reserveFileFinish(DeferredFileReservation reservation, FinishSealer sealer,
                                                 DeferredCheck current);
    virtual QCoro::Task<void> retireFile(std::string uniqueId);
    virtual QCoro::Task<void> retireAllFiles();
    virtual QCoro::Task<bool> hasActiveFile(std::string uniqueId, std::string contactPublicId);
    virtual QCoro::Task<bool> hasFileLot(std::string contactPublicId);
    virtual QCoro::Task<bool> ownsProtectedFile(std::string uniqueId, std::string contactPublicId);
};

// An opened file offer as the prekey inbox hands it to the message service.
// The inbox wipes the transfer key once the message service is done with it.
struct DeferredFileOfferAdmission {
    ValueMap map;
    DeferredApplicationAdmission admission;
    DeferredFileMetadata metadata;
    // The lower-case hexadecimal SHA-256 of the sealed offer: the file id.
    std::string offerDigest;
    SecretBytes transferKey;
};

class DeferredPrekeyInbox {
public:
    // Hands an opened text (its map and its admission, whose commit step
    // records the consumed prekey inside the message's transaction) to the
    // message service.
    using TextAcceptor = std::function<QCoro::Task<void>(ValueMap map, DeferredApplicationAdmission admission)>;
    using OfferAcceptor = std::function<QCoro::Task<void>(DeferredFileOfferAdmission& offer)>;
    using Repeater = std::function<QCoro::Task<void>(std::string uniqueId)>;
    using OfferRepeater = std::function<QCoro::Task<void>(std::string uniqueId, std::string offerDigest)>;

    virtual ~DeferredPrekeyInbox() = default;
    virtual std::shared_ptr<DeferredFileInbox> fileInbox() const = 0;
    virtual QCoro::Task<void> maintain(std::function<bool(const std::string& contactPublicId)> permitted) = 0;
    // None when nothing may be issued.
    virtual QCoro::Task<std::optional<DeferredIssuedLot>> issue(DeferredCheck current, ValueMap contactKeys,
                                                                std::optional<std::int64_t> replenishing) = 0;
    virtual QCoro::Task<void> confirm(DeferredCheck current, std::int64_t number, std::string contactPublicId) = 0;
    // The number of a batch to replenish, or none.
    virtual QCoro::Task<std::optional<std::int64_t>> receiveText(Bytes packet, TextAcceptor accept,
                                                                 DeferredCheck current, Repeater repeat,
                                                                 ValueMap senderKeys) = 0;
    virtual QCoro::Task<std::optional<std::int64_t>> receiveFileOffer(Bytes packet, OfferAcceptor accept,
                                                                      DeferredCheck current, std::string ownProfileId,
                                                                      OfferRepeater repeat, ValueMap senderKeys,
                                                                      std::string senderId) = 0;
    virtual QCoro::Task<void> withdraw(std::string contactPublicId) = 0;
    virtual QCoro::Task<void> close(bool closeFiles) = 0;
    // Whether the payload is a plain text deferred delivery may carry.
    static bool isPlainText(const ValueMap& payload);
};

// The application binds the receiving stores over the feature store and the
// vault (messaging/deferred).
struct DeferredStoreFactories {
    std::function<std::shared_ptr<DeferredTextOutbox>(
        ProtocolClockFunction clock, std::shared_ptr<const MeshIdentity> identity, DeferredPrekeyStorage* vault)>
        textOutbox;
    std::function<std::shared_ptr<DeferredFileInbox>(DeferredPrekeyStorage& vault, std::string deviceId,
                                                     ProtocolClockFunction clock)>
        fileInbox;
    std::function<std::shared_ptr<DeferredPrekeyInbox>(
        ProtocolClockFunction clock, std::shared_ptr<DeferredFileInbox> fileInbox,
        std::shared_ptr<const MeshIdentity> identity, DeferredPrekeyStorage& vault)>
        prekeyInbox;
    // The vault token the inbox was last opened with, per device identity.
    std::function<QCoro::Task<std::optional<std::string>>(std::string deviceId)> readVaultToken;
    std::function<QCoro::Task<void>(std::string deviceId, std::string token)> storeVaultToken;
};

// The message service's deferred side. The defaults are inert answers that
// keep every file and admit nothing, for a transport without messaging.
class TransportDeferredMessages {
public:
    virtual ~TransportDeferredMessages() = default;
    // Recovers or retires each recoverable deferred incoming file, keeping
    // those whose peer passes `keep`; `erase` stops every unfinished one.
    virtual QCoro::Task<void> recoverDeferredFiles(std::shared_ptr<DeferredFileInbox> inbox,
                                                   std::function<bool(const std::string& peer)> keep,
                                                   bool erase = false);
    // A deferred text carries its admission, whose commit step the message
    // service runs inside the transaction that stores the text; a receipt
    // that came by a relay carries none.
    virtual QCoro::Task<void> onReceiveApplication(std::string peerId, ValueMap map, DeferredCheck canAdmit,
                                                   std::optional<DeferredApplicationAdmission> deferred);
    virtual QCoro::Task<void> repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                                        DeferredCheck current);
    virtual QCoro::Task<void> receiveDeferredFileOffer(std::string peerId, DeferredFileOfferAdmission& offer,
                                                       DeferredCheck fileCurrent,
                                                       std::shared_ptr<DeferredFileInbox> inbox,
                                                       std::string senderPublicId);
    virtual QCoro::Task<void> repeatDeferredFileOffer(std::string peerId, std::string uniqueId, std::string fileId,
                                                      DeferredCheck fileCurrent,
                                                      std::shared_ptr<DeferredFileInbox> inbox,
                                                      std::string senderPublicId);
    // `fast` answers whether the part came directly or over a fast lane;
    // `open` decrypts the packet with the file's transfer key.
    using MediaOpener = std::function<Bytes(const SecretBytes& transferKey)>;
    virtual QCoro::Task<void> receiveDeferredFilePart(std::string peerId, Bytes packet, std::string digest,
                                                      DeferredCheck current, bool direct, DeferredCheck fast,
                                                      MediaOpener open, std::shared_ptr<DeferredFileInbox> inbox,
                                                      std::string senderPublicId);
};

}  // namespace transport
}  // namespace ulvox
