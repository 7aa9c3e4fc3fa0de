// TransportFileEntries: the transport service's companion that answers the
// file road of the message service. It decides whether a contact may take
// files now, asks the contact what it supports and what it already holds of
// a file (over the private transfer control channel, with the answers about
// support kept per contact), sends disk segments of large files over a
// direct fast link, cancels transfers, tells a sender that its large file
// may come, and revokes a contact's file access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class AuthenticatedFastLane;
class CommittedChannel;
class FileChunkInventory;
class MeshIdentity;

namespace transport {

enum class DeferredFileState : std::uint8_t;
class DeferredFileWriter;
class TransportSendRoutes;

class TransportFileEntries {
public:
    static constexpr std::int64_t kSegmentBytes = 16384;
    static constexpr std::int64_t kMaxFileBytes = 2'000'000'000;
    static constexpr std::int64_t kLargeFileBytes = 33'554'432;
    static constexpr std::int64_t kChunkBytes = 6144;
    static constexpr std::size_t kMaxUniqueIdLength = 128;
    static constexpr std::uint64_t kSegmentTag = 22;

    // A contact's direct session with its committed channel, and whether
    // that pair is still the one registered and connected.
    struct DirectChannel {
        std::shared_ptr<CommittedChannel> channel;
        std::function<bool()> live;
    };

    // A file part sealed for an absent contact: the bytes sent in place of
    // the envelope, until when and while what they may go.
    struct ProtectedSend {
        Bytes bytes;
        ProtocolTime until{};
        std::function<bool()> current;
        // The sealed offer of the file, which may take the tunnel.
        bool offer = false;
    };

    struct Hooks {
        std::function<bool()> closed;
        // The login controller's canCommunicate.
        std::function<bool()> canCommunicate;
        std::function<bool(const std::string& peerId)> consented;
        // Permitted under the contact access restriction and not blocked.
        std::function<bool(const std::string& peerId)> permitted;
        // The transfer control channel's request.
        std::function<QCoro::Task<std::optional<ValueMap>>(std::string peerId, std::string method, ValueMap body)>
            request;
        // Forgets the hotspot approvals of the file, when they exist.
        std::function<void(const std::string& peerId, const std::string& uniqueId)> forgetFileApprovals;
        // The contact's authenticated fast lane while it is connected.
        std::function<std::shared_ptr<AuthenticatedFastLane>(const std::string& peerId)> connectedLane;
        // The fast-lane coordinator's cancelFile, when a coordinator exists.
        std::function<QCoro::Task<void>(std::string peerId, std::string uniqueId)> cancelLaneFile;
        std::function<std::optional<DirectChannel>(const std::string& peerId)> directChannel;
        std::function<bool(const std::string& peerId)> canQueueSealed;
        std::function<bool(const std::string& peerId)> hasKnownIdentity;
        // The group media links of the contact end while its file access is
        // revoked. The group entries attach it; inert: nothing to end.
        std::function<QCoro::Task<void>(std::string peerId)> revokeGroupMedia;
        // The message service's revokeIncomingFiles; inert: nothing.
        std::function<QCoro::Task<void>(std::string peerId)> revokeIncomingFiles;
        // The deferred stores' file members (the deferred file inbox's
        // boundTo, the outbox's hasFileLot/hasActiveFile, retireFile and
        // retireAllFiles with the recovery of deferred incoming files).
        // Inert: nothing is bound or held, nothing to retire.
        // The sealed offer of a file message for a contact that no live
        // route reaches; none sends the offer the ordinary way.
        std::function<QCoro::Task<std::optional<ProtectedSend>>(std::string peerId, std::string envelopeText)>
            reserveFileOffer;
        std::function<QCoro::Task<std::optional<DeferredFileState>>(std::string uniqueId)> boundDeferredFileState;
        std::function<QCoro::Task<bool>(std::string peerId, std::string uniqueId)> outboxHoldsFile;
        std::function<QCoro::Task<void>(std::string uniqueId)> retireOutgoingFile;
        std::function<QCoro::Task<void>()> retireProtectedFiles;
        // The identity and whether it was loaded or created as this
        // profile's own and persisted.
        std::function<std::shared_ptr<MeshIdentity>()> identity;
        std::function<bool()> identityPersisted;
        // The capability caches, kept on the mesh privacy companion so that
        // forgetting a contact forgets them.
        std::function<std::map<std::string, bool>&()> fileInventorySupport;
        std::function<std::map<std::string, bool>&()> largeFileSupport;
    };

    // Offers go as private envelopes over the routes, waiting for the
    // receipt; without routes they fail with StateError "Transport
    // unavailable". The routes must outlive the entries.
    explicit TransportFileEntries(Hooks hooks, TransportSendRoutes* routes = nullptr);
    ~TransportFileEntries();
    TransportFileEntries(const TransportFileEntries&) = delete;
    TransportFileEntries& operator=(const TransportFileEntries&) = delete;

    // `_filePeerPermitted`: open, consent, permitted and not blocked.
    bool filePeerPermitted(const std::string& peerId) const;
    // Whether the contact's direct session with its committed channel is
    // connected and current.
    bool directChannelLive(const std::string& peerId) const;
    QCoro::Task<void> sendFileOffer(std::string peerId, std::string envelopeText, bool large);
    QCoro::Task<void> retireOutgoingProtectedFile(std::string uniqueId);
    // `_sendFileSegment`. With `protectedWriter` (the file goes to an
    // absent contact) the segment frame is sealed by the writer as a direct
    // block at `offset`, and the sealed packet goes only while the writer
    // and the road it was put on stay current. ArgumentError "Invalid disk
    // segment"; StateError "Unapproved disk recipient", "Direct fast link
    // required for disk segments"; the writer's FeatureAdmissionCancelled.
    QCoro::Task<void> sendFileSegment(std::string peerId, std::string uniqueId, std::int64_t offset, Bytes bytes,
                                      bool committed, std::shared_ptr<DeferredFileWriter> protectedWriter = nullptr);
    QCoro::Task<bool> supportsLargeFileTransfers(std::string peerId);
    // Nothing when the contact cannot resume the file; FileReceiverBusy;
    // StateError "Attachment inventory unavailable" for an answer that does
    // not match the request.
    QCoro::Task<std::optional<FileChunkInventory>> requestFileInventory(std::string peerId, std::string uniqueId,
                                                                        std::int64_t fileSize, std::string fileHash);
    QCoro::Task<bool> canOfferProtectedFile(std::string peerId, std::string uniqueId);
    QCoro::Task<void> cancelFileTransfer(std::string peerId, std::string uniqueId);
    QCoro::Task<void> notifyLargeFileReady(std::string peerId, std::string uniqueId);
    QCoro::Task<bool> canAcknowledgeFileReceipt(std::string uniqueId);
    QCoro::Task<void> retireProtectedFileHistory();
    // `_revokeFileAccess`.
    QCoro::Task<void> revokeFileAccess(std::string peerId);
    // The group entries bind the attached transfer's revoke hook here once
    // they exist; none keeps the inert hook.
    void bindGroupMediaRevoke(std::function<QCoro::Task<void>(std::string peerId)> revoke);
    // While a revocation of the contact runs, its group media links are
    // refused.
    bool revokingFileAccess(const std::string& peerId) const { return m_revocations.contains(peerId); }
    // StateError "Original profile could not be read".
    std::shared_ptr<MeshIdentity> profileMigrationAccount() const;

    // The file segment frame: an application frame of {"type": "file",
    // "payload": {"uniqueId", "offset", "fileSegment"}}, the segment a byte
    // string tagged 22. Validates as sendFileSegment.
    static Bytes fileSegmentFrame(const std::string& uniqueId, std::int64_t offset, const Bytes& bytes);

private:
    QCoro::Task<void> queryCapabilities(std::string peerId);

    Hooks m_hooks;
    TransportSendRoutes* m_routes = nullptr;
    std::map<std::string, std::int64_t> m_revocations;
};

}  // namespace transport
}  // namespace ulvox
