// MeshPairingExchange: the companion of the transport service that pairs
// two devices reaching each other through the mesh. They run one secure
// session whose frames travel inside pairing messages the mesh router
// carries. The companion decides which device starts, passes each received
// message through its gates, sets a pairing session up with its options and
// bookkeeping, times it, and ends it when the session fails or closes; what
// happens when the session is ready for consent or connected is the
// promotion's (MeshPairingPromotion).
//
// Received messages of one peer run strictly one after another on a chain
// of their own; messages of different peers interleave at waits. Every
// callback of a pairing re-checks that it is still the alias's pairing (and
// its offer and in-person window) after each wait instead of holding locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <QCoroTask>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvox_transport/session/session_types.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"
#include "ulvoxen_app/transport_service/contacts/declined_sessions.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_ports.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"

namespace ulvox {

class MeshIdentity;
class SecureSession;
class Timer;

namespace transport {

class MeshPairingExchange;
class ContactIdentityChanges;
class TransportContactsPort;
class TransportDeferredDelivery;
struct TransportDependencies;
class TransportDirectLinks;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
struct ContactIdentityChangeRecord;
struct TransportMeshPairing;

inline constexpr const char* kMeshPairingRejected = "Mesh pairing rejected: ";
inline constexpr const char* kMeshAuthenticationFailed = "Mesh authentication failed: ";
inline constexpr const char* kNoiseSessionClosed = "Noise session closed";

// Keys to values in the order they were first stored, at most `limit`: a
// new key beyond the limit pushes the oldest out; a stored key is updated
// in place.
template <typename V>
class BoundedKeyMap {
public:
    explicit BoundedKeyMap(std::size_t limit) : m_limit(limit) {}

    const V* find(const std::string& key) const {
        const auto found = m_values.find(key);
        return found == m_values.end() ? nullptr : &found->second;
    }
    bool contains(const std::string& key) const { return m_values.contains(key); }
    void set(const std::string& key, V value) {
        if (const auto found = m_values.find(key); found != m_values.end()) {
            found->second = std::move(value);
            return;
        }
        if (m_values.size() >= m_limit && !m_order.empty()) {
            m_values.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(key);
        m_values.emplace(key, std::move(value));
    }
    bool erase(const std::string& key) {
        if (m_values.erase(key) == 0) return false;
        std::erase(m_order, key);
        return true;
    }
    std::size_t size() const { return m_values.size(); }
    const std::deque<std::string>& keys() const { return m_order; }

private:
    std::size_t m_limit;
    std::unordered_map<std::string, V> m_values;
    std::deque<std::string> m_order;
};

// The link a mesh pairing's session runs over. Writes go out as pairing
// messages through the writer; received frames are handed to the session
// directly with the ingress they came over, so the link itself carries
// nothing in. Closing it ends the session's stream.
class MeshPairingLink final : public FrameLink {
    Q_OBJECT
public:
    using Writer = std::function<QCoro::Task<void>(Bytes frame)>;
    explicit MeshPairingLink(Writer writer);
    ~MeshPairingLink() override;

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override { return !hasEnded() && !m_closed; }

private:
    Writer m_writer;
    bool m_closed = false;
};

// The state of one mesh pairing, shared by the callbacks of its session.
struct MeshPairingAttempt {
    MeshPeer peer;
    std::string alias;
    std::string sessionId;
    bool initiator = false;
    bool inPerson = false;
    bool verificationOnly = false;
    bool requestedByUser = false;
    std::optional<ProtocolTime> requestedConversationAt;
    // The accepted identity change this pairing renews, if any, and while
    // it does, whether the change is still this pairing's to renew.
    std::shared_ptr<ContactIdentityChangeRecord> identityChange;
    std::function<bool()> localConsentCurrent;
    // The offer stored for the peer when the pairing started, if any.
    std::shared_ptr<const PairingConversationOffer> offer;
    // The in-person window the pairing started in, if one was open.
    std::optional<std::uint64_t> inPersonGeneration;
    // Copies of the contact and verification generations at the start.
    std::unordered_map<std::string, std::uint64_t> contactGenerations;
    std::unordered_map<std::string, std::uint64_t> verificationGenerations;
    // The discovery identity current at the start, which signs the messages
    // and which the session announces.
    std::shared_ptr<const MeshIdentity> discovery;
    std::string localDeviceId;
    // In-person pairings: the direct link every frame goes over.
    std::optional<MeshDirectEgress> exactLink;
    // The direct ingress of the peer's latest frame that came over a direct
    // link. The router's table of announced peers keeps none, so this is
    // where a changed identity noticed in person finds its link.
    std::shared_ptr<MeshDirectIngress> directIngress;
    ContactRecordingPresentation presentation;
    bool presentationCaptured = false;
    // The sociable scope and photo link of the pairing, when it has them.
    std::shared_ptr<void> wave;
    std::shared_ptr<MeshPairingLink> input;
    std::shared_ptr<SecureSession> session;
    SharedResult<void> completion;
    // The session's states, handled one at a time in order.
    OperationChain states;

    std::uint64_t capturedContactGeneration(const std::string& contactId) const;
    std::uint64_t capturedVerificationGeneration(const std::string& contactId) const;
};

// What a pairing start may be given besides its flags.
struct MeshPairingStart {
    bool conversationRequested = false;
    std::optional<ProtocolTime> requestedConversationAt;
    // The accepted identity change the pairing renews.
    std::shared_ptr<ContactIdentityChangeRecord> identityChange;
};

class MeshPairingExchange {
public:
    static constexpr std::size_t kMaxPendingPairings = 4;
    static constexpr std::size_t kCooldownKeys = 256;
    static constexpr std::size_t kPairedAliasKeys = 256;
    static constexpr std::size_t kRetiredSessionIds = 128;
    // Messages of one peer waiting on its chain; more are dropped.
    static constexpr std::size_t kQueuedMessagesPerPeer = 32;
    static constexpr std::chrono::seconds kCooldown{30};
    static constexpr std::chrono::seconds kPairingDeadline{120};
    static constexpr std::chrono::seconds kInitiatorHandshake{10};
    static constexpr std::chrono::seconds kResponderHandshake{20};
    static constexpr std::chrono::seconds kMessageLifetime{20};

    // What the exchange reads of the transport: its collaborators, life,
    // contacts and mesh, the direct links, the private channel and deferred
    // stores a pairing offers, whether live Bluetooth talkie is offered, and
    // the identity changes (built after it) a pairing may replace. Each must
    // outlive the exchange.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& directLinks;
        TransportMeshPrivateChannel& meshPrivate;
        TransportDeferredDelivery& deferredDelivery;
        bool bleTalkieLive;
        std::function<ContactIdentityChanges&()> identityChanges;
    };

    explicit MeshPairingExchange(Ports ports);
    ~MeshPairingExchange();
    MeshPairingExchange(const MeshPairingExchange&) = delete;
    MeshPairingExchange& operator=(const MeshPairingExchange&) = delete;

    PairingRequestHooks requests;
    PairingPromotionHooks promotion;
    PairingNeighbourPorts neighbours;
    PairingWaveHooks waves;
    // The contact pairing port the direct sessions use, for the members the
    // mesh pairing shares with them (declining, blocking, resetting, the
    // consent gesture and in-person additions).
    std::function<DirectPairingPort&()> directPairing;

    // --- pairing state, keyed by the peer's mesh alias
    std::map<std::string, std::shared_ptr<SecureSession>> pairingSessions;
    std::map<std::string, std::shared_ptr<MeshPairingLink>> pairingInputs;
    std::map<std::string, std::string> pairingSessionIds;
    std::map<std::string, SharedResult<void>> pairingCompletions;
    std::map<std::string, std::unique_ptr<Timer>> pairingTimers;
    std::set<std::string> inPersonPeers;
    // Invites and first frames from a key are ignored until its instant.
    BoundedKeyMap<ProtocolTime> inviteCooldowns{kCooldownKeys};
    // Contact id to the local discovery id, ":" and the peer's alias of the
    // contact's last completed pairing.
    BoundedKeyMap<std::string> pairedAliases{kPairedAliasKeys};
    // Ids of ended pairings, oldest first.
    std::deque<std::string> retiredPairingSessions;
    // Sessions the user declined; their later events are ignored.
    DeclinedSessions declinedSessions;
    KeyedOperationChain<std::string> receivedPairingChains;

    // Fills the mesh receive path's pairing port from these members.
    void bindReceivePath(TransportMeshPairing& port);

    // Queues a received pairing map on the alias's chain; a failure is
    // logged, never raised.
    void enqueuePairing(MeshPeer peer, ValueMap exchange, std::shared_ptr<const MeshReceivedLifetime> lifetime);
    // Handles one received pairing message; malformed ones are dropped.
    QCoro::Task<void> receivePairing(MeshPeer peer, MeshPairingMessage message,
                                     std::shared_ptr<const MeshReceivedLifetime> lifetime);
    QCoro::Task<void> sendPairing(std::string alias, MeshPairingMessage message, std::function<bool()> current,
                                  std::optional<MeshDirectEgress> exactLink, bool inPerson,
                                  TransmissionPriority priority, std::optional<PeerProfile> recipient,
                                  std::shared_ptr<const MeshIdentity> signer);
    // The started session, or none when a gate refuses.
    QCoro::Task<std::shared_ptr<SecureSession>> beginMeshPairing(MeshPeer peer, std::string sessionId, bool initiator,
                                                                 bool inPerson, bool verificationOnly,
                                                                 MeshPairingStart start = {});

    static bool isSessionCommit(ByteView bytes) { return MeshPairingMessage::isSessionCommit(bytes); }
    // Bluetooth and LAN links are in person.
    static bool inPersonLink(const std::string& linkId);
    bool hasDirectAdditionRoute(const std::string& alias) const;
    std::optional<std::int64_t> bluetoothIngress(const std::string& alias,
                                                 const std::shared_ptr<const MeshReceivedLifetime>& lifetime) const;
    // The public profile this device announces, with the gathering tags of
    // the group engine when it may be asked.
    PeerProfile publicProfile(bool includeFixedGroups = true) const;
    // The gathering tags that profile carries: none until the group engine
    // may be asked and while the user may not communicate.
    std::vector<std::string> groupRecognitionTags(bool includeFixedGroups = true) const;
    bool keepNeutralRequest(const SecureSession& session) const;
    // The reject action of a verification-only request.
    QCoro::Task<void> cancelVerification(std::shared_ptr<SecureSession> session, std::string contactId,
                                         bool keepVerification);

    bool pairingInProgress(const std::string& alias) const { return pairingSessions.contains(alias); }
    std::shared_ptr<MeshPairingAttempt> attempt(const std::string& alias) const;
    // Takes over an ended pairing's session; `closeInput` closes the
    // pairing's input of received frames once the session is done with.
    using PairingHandover =
        std::function<void(std::shared_ptr<SecureSession> session, std::function<QCoro::Task<void>()> closeInput)>;
    // The pairing part of removing the alias's request: drops the pairing
    // from every table, completes its completion signal, retires its session
    // id, and closes its session unless it became a private mesh session.
    // With `handOver`, the session and its input go there instead of being
    // closed here (an in-person pairing ends by telling its peer).
    void forgetPairing(const std::string& alias, const PairingHandover& handOver = {});
    bool retiredSession(const std::string& sessionId) const;
    void retireSession(const std::string& sessionId);
    // One timer per alias: the invite timer before the start, the pairing
    // deadline after it. Arming replaces the alias's timer.
    void armPairingTimer(const std::string& alias, std::chrono::milliseconds after, std::function<void()> action);
    void cancelPairingTimer(const std::string& alias);
    // Removes the alias's request through the request hooks.
    QCoro::Task<void> removeRequest(std::string alias, bool notifyPeer = false);

    // Checks of a pairing.
    bool offerCurrent(const MeshPairingAttempt& attempt) const;
    bool additionStillAllowed(const MeshPairingAttempt& attempt) const;
    bool stillPairing(const MeshPairingAttempt& attempt) const;

    // Called by the promotion to hand over the pairing state handling.
    std::function<QCoro::Task<void>(std::shared_ptr<MeshPairingAttempt>, SessionState)> handleState;

private:
    void warn(const std::string& text) const;
    bool contactsRestricted() const;
    bool uiShown() const;
    bool inPersonAdditionActive() const;
    std::size_t pendingPairingCount() const;
    std::string localDiscoveryId() const;
    std::optional<PeerProfile> resolveProfile(const std::string& alias, const PeerProfile& fallback) const;
    // Applies the cooldown of `key`: false when it holds.
    bool passCooldown(const std::string& key, bool aliasChanged);
    QCoro::Task<void> writePairingFrame(std::weak_ptr<MeshPairingAttempt> attempt, Bytes frame,
                                        std::function<bool()> current, std::optional<MeshDirectEgress> exactLink,
                                        TransmissionPriority priority);
    void listen(const std::shared_ptr<MeshPairingAttempt>& attempt);
    QCoro::Task<void> onState(std::shared_ptr<MeshPairingAttempt> attempt, SessionState state);
    QCoro::Task<void> onClosed(std::shared_ptr<MeshPairingAttempt> attempt);
    QCoro::Task<void> afterClosed(std::shared_ptr<MeshPairingAttempt> attempt);
    QCoro::Task<void> onFailure(std::shared_ptr<MeshPairingAttempt> attempt, std::string error);
    QCoro::Task<bool> admitPeer(std::weak_ptr<MeshPairingAttempt> attempt, PeerProfile hello);
    QCoro::Task<bool> verifyPeer(std::weak_ptr<MeshPairingAttempt> attempt, PeerProfile hello, PeerProfile identity,
                                 bool automatic);
    // The session's in-person recording of the contact.
    QCoro::Task<void> recordContact(std::weak_ptr<MeshPairingAttempt> attempt, SecureSession& session,
                                    std::function<QCoro::Task<void>(std::function<bool()>)> confirm);
    QCoro::Task<void> handleQueued(MeshPeer peer, ValueMap exchange,
                                   std::shared_ptr<const MeshReceivedLifetime> lifetime);

    Ports m_ports;
    std::map<std::string, std::shared_ptr<MeshPairingAttempt>> m_attempts;
    std::map<std::string, std::size_t> m_queued;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Cancelled when the exchange goes: the attempts outlive it, and a state
    // change queued on an attempt's chain must not start into it then.
    CancellationSource m_leaving;
};

}  // namespace transport
}  // namespace ulvox
