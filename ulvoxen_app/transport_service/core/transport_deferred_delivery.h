// TransportDeferredDelivery: the transport service's companion for offline
// delivery. It creates the deferred stores at start-up and opens the
// deferred prekey inbox once the identity is stored (checking the vault's
// token, so that batches issued with lost keys are withdrawn), offers and
// replenishes prekey batches over live mesh sessions, receives deferred
// packets from any path, reserves deferred texts for outgoing sends,
// withdraws a contact's batches until that succeeds, runs the maintenance
// round (at most once a minute, the expiry sweep at most once an hour) and
// answers the message service's questions about expiry. Batch offers,
// withdrawals, the inbox opening and the maintenance round are owned work:
// closing cancels the offers' mesh sends and waits for all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class DeferredPrekeyStorage;
class MeshIdentity;
class SecureSession;

namespace transport {

inline constexpr const char* kDeferredStorageUnavailable = "Deferred storage unavailable";
inline constexpr const char* kDeferredLotNeedsSession = "Deferred lot requires its negotiated session";
inline constexpr const char* kDeferredNamespace = "deferred_prekey_vault_v1";
inline constexpr std::chrono::seconds kDeferredMaintenanceGap{60};
inline constexpr std::chrono::hours kDeferredSweepGap{1};
inline constexpr std::chrono::hours kDeferredFileAge{24};

class TransportDeferredDelivery {
public:
    // How long a batch offer's mesh send may take.
    static constexpr std::chrono::seconds kLotLifetime{20};

    // A contact's mesh Noise session and its datagram token.
    struct MeshSession {
        SecureSession* session = nullptr;
        std::string token;
    };

    struct Hooks {
        std::function<bool()> closing;
        std::function<bool()> identityPersisted;
        std::function<bool()> started;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        // The contact's public id as the contact keys hold it.
        std::function<std::optional<std::string>(const std::string& contactId)> contactKey;
        std::function<std::vector<std::string>()> contactKeyValues;
        // The identity keys of a known contact.
        std::function<std::optional<ValueMap>(const std::string& contactId)> identityKeysOf;
        std::function<std::int64_t(const std::string& contactId)> contactRevision;
        // Permitted, consented and not blocked.
        std::function<bool(const std::string& contactId)> contactAllowed;
        std::function<std::string()> ownProfileId;
        std::function<std::shared_ptr<TransportDeferredMessages>()> messages;
        std::function<void(const std::string& text)> warn;
        // The envelope send's application frame encoder; absent, no text is
        // reserved.
        std::function<Bytes(const std::string& text)> encodeApplication;
        // The mesh private send's Noise session of a contact.
        std::function<std::optional<MeshSession>(const std::string& contactId)> meshSession;
        std::function<std::optional<std::string>(const std::string& contactId)> currentPublicProfileId;
        std::function<std::shared_ptr<const MeshIdentity>()> currentAlias;
        // The router send of a sealed lot (20 s lifetime, waiting for the
        // receipt, control priority), cancelled by `cancel`.
        std::function<QCoro::Task<void>(std::string profileId, std::shared_ptr<const MeshIdentity> alias,
                                        Bytes datagram, SharedResult<void> cancel, DeferredCheck current)>
            sendLot;
        // Private internet's start and its agreements' withdrawal.
        std::function<void()> startPrivateInternet;
        std::function<QCoro::Task<void>(std::string contactPublicId)> withdrawInternetAgreements;
        // The login controller's canCommunicate; a service that was not told
        // lends nothing.
        std::function<bool()> canCommunicate = [] { return false; };
        DeferredStoreFactories stores;
    };

    explicit TransportDeferredDelivery(std::shared_ptr<DeferredPrekeyStorage> vault);
    ~TransportDeferredDelivery();

    void bind(Hooks hooks);
    // Takes the "deferred" carriers contacts send: a private map (a lot
    // inside the contact's mesh Noise session, or a text sealed to this
    // device's prekeys, packed again as the frame it came in) and a direct
    // session's frame, for as long as the delivery lives.
    void receiveOn(PrivateFeatureReceivers& receivers, DirectDeferredReceivers& direct);

    // Creates the stores on the protocol clock and opens the inbox when it may.
    QCoro::Task<void> restore(ProtocolClockFunction now, bool identityStored);
    void startInbox();
    // Connection maintenance calls it every 10 seconds.
    void maintain();
    void offerLot(const PeerProfile& contact, SecureSession* session, std::int64_t revision,
                  std::optional<std::int64_t> replenishing = std::nullopt);
    QCoro::Task<void> receive(PeerProfile sender, Bytes bytes, DeferredCheck current, bool direct = false,
                              DeferredCheck fast = {}, DeferredCheck fileIngress = {},
                              SecureSession* session = nullptr);
    SharedResult<void> withdraw(const std::string& contactPublicId);
    QCoro::Task<std::shared_ptr<DeferredTextReservation>> reserveText(std::string contactId, std::string text,
                                                                      DeferredCheck current);
    // The lifetime of a send, cut to the reservation's remaining time;
    // DeferredTextExpired from an expired reservation.
    std::chrono::microseconds lifetime(const std::shared_ptr<DeferredTextReservation>& reservation,
                                       std::chrono::microseconds lifetime) const;
    QCoro::Task<DeferredCheck> captureTextLifetime(std::string textId);
    QCoro::Task<bool> textExpired(std::string textId);
    QCoro::Task<bool> fileExpired(std::string fileId);
    // The currency check of the contact's deferred files when it holds now;
    // none for a contact that is not known with identity keys.
    std::optional<DeferredCheck> borrowFileRetry(const std::string& contactId) const;

    // Files for an absent contact. The offer of the file message `text` to
    // the contact, sealed to one of its prekeys, or none when the file goes
    // the ordinary way (`ordinaryRoute` answers true, no outbox, no usable
    // lot, not a known contact with identity keys).
    QCoro::Task<std::optional<DeferredFileReservation>> reserveFile(std::string contactId, std::string text,
                                                                    DeferredCheck ordinaryRoute, DeferredCheck current);
    // The writer of the file's active reservation, or none.
    // MessageAdmissionCancelled unless the contact is known with identity
    // keys.
    QCoro::Task<std::shared_ptr<DeferredFileWriter>> borrowFile(std::string contactId, DeferredFileMetadata metadata,
                                                                DeferredCheck current);
    // A part sealed by the writer; the finishing part once for the file.
    QCoro::Task<Bytes> sealFilePart(std::shared_ptr<DeferredFileWriter> writer, Bytes frame, bool finish,
                                    std::int64_t offset, bool direct);
    // Whether a file may be offered to the absent contact: an accepted lot
    // is held for it, or the file is already active for it.
    QCoro::Task<bool> holdsFile(std::string contactId, std::string uniqueId);
    QCoro::Task<void> retireFile(std::string uniqueId);
    // Stops the incoming deferred file bound to the unique id when the
    // contact sent it; nothing otherwise.
    QCoro::Task<void> stopIncomingFile(std::string contactId, std::string uniqueId);
    // An erased file history: every outgoing deferred file is retired and
    // every unfinished incoming one stopped.
    QCoro::Task<void> retireFileHistory();

    // Cancels the batch offers' sends, waits for the owned work and closes
    // the stores.
    QCoro::Task<void> close();

    DeferredPrekeyStorage* vault() const { return m_vault.get(); }
    bool inboxAllowed() const { return m_inboxAllowed; }
    const std::shared_ptr<DeferredPrekeyInbox>& inbox() const { return m_inbox; }
    const std::shared_ptr<DeferredTextOutbox>& outbox() const { return m_outbox; }
    const std::shared_ptr<DeferredFileInbox>& fileInbox() const { return m_fileInbox; }
    const std::optional<std::string>& inboxOwner() const { return m_inboxOwner; }
    const std::set<std::string>& withdrawnContacts() const { return m_withdrawn; }
    bool offering(const std::string& contactId) const { return m_lotPeers.contains(contactId); }

private:
    bool closing() const { return m_hooks.closing && m_hooks.closing(); }
    QCoro::Task<void> receiveMap(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    void warn(const std::string& text) const;
    bool keyed(const std::string& contactPublicId) const;
    // Whether work on a deferred file of the contact may go on: `check`
    // holds, the service stays open, the user may communicate, the contact
    // stays permitted, consented and unblocked with the same revision and
    // identity fingerprint, and no withdrawal of its prekeys is pending.
    DeferredCheck fileCurrent(const std::string& contactId, const std::string& publicId, DeferredCheck check) const;
    std::shared_ptr<TransportDeferredMessages> messages() const;
    QCoro::Task<void> openInbox(std::shared_ptr<DeferredTextOutbox> outbox);
    QCoro::Task<void> round(bool sweep);
    QCoro::Task<void> runWithdrawal(std::string contactPublicId);
    QCoro::Task<void> runOffer(PeerProfile contact, MeshSession mesh, std::string publicId, ValueMap keys,
                               std::optional<std::int64_t> replenishing, DeferredCheck current);

    std::shared_ptr<DeferredPrekeyStorage> m_vault;
    Hooks m_hooks;
    ProtocolClockFunction m_clock;
    std::shared_ptr<DeferredTextOutbox> m_outbox;
    std::shared_ptr<DeferredFileInbox> m_fileInbox;
    std::shared_ptr<DeferredPrekeyInbox> m_inbox;
    std::optional<std::string> m_inboxOwner;
    bool m_inboxAllowed = false;
    bool m_opening = false;
    bool m_maintaining = false;
    std::optional<ProtocolTime> m_checkedAt;
    std::optional<ProtocolTime> m_sweepAt;
    std::set<std::string> m_withdrawn;
    std::map<std::string, SharedResult<void>> m_withdrawals;
    std::set<std::string> m_lotPeers;
    std::vector<SharedResult<void>> m_lotWaiters;
    TaskOwner m_work;
    PrivateFeatureReceivers::Registration m_receiving;
    DirectDeferredReceivers::Registration m_directReceiving;
};

}  // namespace transport
}  // namespace ulvox
