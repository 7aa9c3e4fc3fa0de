// The social feature's side of contact moments on the transport: the one
// endpoint the moments runtime attaches, bound by a ContactMomentBinding that
// every operation runs under; one port per contact whose mesh private session
// is connected and sociable, or else whose direct (LAN) session is open with
// its committed channel and both sides announced sociable mode, on which the
// runtime synchronises; authors that sign a publication or withdrawal for one
// contact; and received moments, admitted as receipts only when they came
// straight from the contact: over one mesh link, under the policy captured
// before they were decrypted, or over the contact's own direct session, under
// the policy captured as the frame came in.
//
// A direct session's frame carries no lifetime of its own, so a moment sent
// over one names its remaining lifetime in its payload ("lifetime", in
// microseconds, above zero and at most a day); the receiver counts it down
// on its own clock.
//
// Every port, author and receipt is a record of hooks whose current check
// latches false; a change of the muted, hidden or blocked lists replaces the
// binding's policy token and so makes every one of them stale at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/social/contact_moment_send.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {

class CommittedChannel;
class MeshReceivedLifetime;
class SecureSession;
class SociableEndpoint;
struct MeshDirectIngress;
struct ReceivedSessionPacket;

namespace transport {

class TransportContactsPort;
class TransportDirectSessions;
class TransportLifePort;
class TransportMeshPort;

inline constexpr const char* kMomentEndpointUnavailable = "Moment endpoint unavailable";
inline constexpr const char* kMomentUpdateRequired = "Moment update required";
inline constexpr const char* kOriginalMomentReceiptUnavailable = "Original moment receipt unavailable";
inline constexpr const char* kInvalidDirectMomentLifetime = "Invalid direct moment lifetime";

struct ContactMomentPort;
struct ContactMomentReceipt;

// What the moments runtime attaches.
struct ContactMomentEndpoint {
    std::shared_ptr<SociableEndpoint> sociable;
    std::string ownerId;
    // A check captured now: the sociable runtime is current, its policy
    // generation unchanged and an age band known.
    std::function<std::function<bool()>()> audiencePolicy;
    std::function<QCoro::Task<void>(ContactMomentReceipt receipt)> receive;
    std::function<QCoro::Task<void>(ContactMomentPort port)> synchronize;
    std::function<QCoro::Task<void>(std::string contactId)> resumeReadyPeer;
};

struct ContactMomentPort {
    using Send = std::function<QCoro::Task<void>(SignedMoment moment, MomentSendLifetime::Lifetime lifetime,
                                                 std::function<bool()> guard)>;

    std::string contactId;
    PeerProfile localProfile;
    PeerProfile contactProfile;
    std::function<bool()> current;
    Send send;
    // The transport's record of the port: what ownership is checked on.
    std::shared_ptr<const void> handle;
};

struct ContactMomentAuthor {
    std::string contactId;
    PeerProfile localProfile;
    PeerProfile contactProfile;
    std::function<bool()> current;
    std::function<QCoro::Task<SignedMoment>(std::string momentId, std::string text, std::function<bool()> guard)>
        publish;
    std::function<QCoro::Task<SignedMoment>(SignedMoment moment, std::function<bool()> guard)> withdraw;
    std::shared_ptr<const void> handle;
};

struct ContactMomentReceipt {
    ContactMomentPort port;
    SignedMoment moment;
    std::shared_ptr<const ReceivedSessionPacket> packet;
    std::shared_ptr<const MeshReceivedLifetime> lifetime;
    std::shared_ptr<const void> handle;
    // A direct session's frame (no packet, no mesh lifetime): the lifetime
    // it named, counted down on the local clock.
    std::function<std::chrono::microseconds()> directRemaining;

    // The frame's remaining lifetime; zero once it has run out.
    std::chrono::microseconds remaining() const;
};

class TransportContactMoments {
public:
    // At most this many captured scopes wait for their datagram's frame; an
    // older one is gone and its moment is refused.
    static constexpr std::size_t kMaxPendingScopes = 64;
    // How long a moment waits for its contact's renewed session.
    static constexpr std::chrono::milliseconds kSessionRenewalWait{10000};
    // A direct session opened before sociable mode was on here is closed so
    // that it opens again with the sociable features, at most this often per
    // contact; what waits for the contact goes over the new session.
    static constexpr std::chrono::minutes kDirectRenewalInterval{10};
    static constexpr std::size_t kMaxDirectRenewals = 256;

    struct Ports {
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        // The attached sociable endpoint, or none.
        std::function<std::shared_ptr<SociableEndpoint>()> sociable;
        // The device id of the login, and the id of the profile announced.
        std::function<std::string()> deviceId;
        std::function<std::string()> announcedId;
        std::function<bool()> contactsRestricted;
        std::function<FindingAccessRevision(const std::string& contactId)> accessRevision;
        std::function<bool(const std::string& contactId)> showsProfile;
        ContactMomentBinding::PolicyObservation observePolicy;
        std::function<QCoro::Task<void>(std::string contactId)> prepareMeshSend;
        // Asks for a new private mesh session with the contact in place of
        // the open one; false when the contact cannot be asked.
        std::function<QCoro::Task<bool>(std::string contactId)> renewMeshSession;
        // Logs a warning.
        std::function<void(const std::string& text)> warn;
        // Where the feature takes the "moment" maps contacts send, for as
        // long as it lives; none when a test drives it directly.
        PrivateFeatureReceivers* receivers = nullptr;
        // Where it captures a session's scope as a datagram of it comes in,
        // likewise.
        SessionScopeCaptures* scopes = nullptr;
        // The direct sessions whose committed channels carry moments to a
        // contact without a private mesh session; none: the mesh only.
        TransportDirectSessions* directSessions = nullptr;
    };

    explicit TransportContactMoments(Ports ports);
    ~TransportContactMoments();
    TransportContactMoments(const TransportContactMoments&) = delete;
    TransportContactMoments& operator=(const TransportContactMoments&) = delete;

    // StateError kMomentEndpointUnavailable unless the service is open, no
    // binding exists, the endpoint's sociable is the attached one and its
    // owner is this device. The detach waits for the binding's close.
    std::function<QCoro::Task<void>()> attach(std::shared_ptr<ContactMomentEndpoint> endpoint);
    const std::shared_ptr<ContactMomentBinding>& binding() const { return m_binding; }
    // Whether the binding belongs to this sociable endpoint.
    bool runsOn(const SociableEndpoint& sociable) const;

    std::optional<ContactMomentPort> connectedPort(const std::shared_ptr<ContactMomentEndpoint>& endpoint,
                                                   const std::string& contactId);
    QCoro::Task<std::optional<ContactMomentPort>> preparePort(std::shared_ptr<ContactMomentEndpoint> endpoint,
                                                              std::string contactId, std::function<bool()> stillWanted);
    bool ownsPort(const std::shared_ptr<ContactMomentEndpoint>& endpoint, const ContactMomentPort& port) const;
    // MomentOperationCancelled when not current or the guard fails.
    std::optional<ContactMomentAuthor> prepareAuthor(const std::shared_ptr<ContactMomentEndpoint>& endpoint,
                                                     const std::string& contactId, std::function<bool()> guard);
    bool ownsAuthor(const std::shared_ptr<ContactMomentEndpoint>& endpoint, const ContactMomentAuthor& author) const;
    bool ownsReceipt(const ContactMomentReceipt& receipt) const;

    // Ports for every sociable mesh private session, each synchronised once.
    void refreshConnections();
    // The scope of a datagram arriving on the session, or none.
    std::optional<std::int64_t> captureIngress(SecureSession& session);
    // A "moment" frame from an approved contact.
    QCoro::Task<void> receive(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    // The payload key of a direct frame's lifetime.
    static constexpr const char* kDirectLifetimeKey = "lifetime";

    // The contact lost its mesh private session: the runtime resumes.
    void resumeReadyPeer(const std::string& contactId);

    // Closes the binding and empties the slot.
    QCoro::Task<void> close();

    struct PortRecord;
    struct AuthorRecord;
    struct Scope;

private:
    bool serviceClosed() const;
    bool contactAdmitted(const std::string& contactId) const;
    std::optional<PeerProfile> knownContact(const std::string& contactId) const;
    PeerProfile localProfile() const;
    static PeerProfile momentProfile(const PeerProfile& contact);
    std::optional<ContactMomentPort> makePort(const std::shared_ptr<ContactMomentBinding>& binding,
                                              const std::string& contactId, const SecureSession* expectedSession,
                                              std::shared_ptr<const MeshDirectIngress> ingress,
                                              std::function<bool()> originalPolicy);
    // The contact's open direct session with its committed channel, both
    // sides in sociable mode, or none.
    struct DirectRoute;
    std::optional<DirectRoute> directRoute(const std::string& contactId, const SecureSession* expectedSession) const;
    std::optional<ContactMomentPort> makeDirectPort(const std::shared_ptr<ContactMomentBinding>& binding,
                                                    const std::string& contactId, const SecureSession* expectedSession,
                                                    std::function<bool()> originalPolicy);
    bool directCurrent(const PortRecord& record) const;
    // Closes the contact's direct session when it lacks the sociable
    // features this side now offers (and none was closed lately); true when
    // it did.
    bool renewStaleDirectSession(const std::string& contactId);
    QCoro::Task<void> receiveDirect(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    bool portCurrent(const PortRecord& record) const;
    bool authorCurrent(const AuthorRecord& record) const;
    std::shared_ptr<PortRecord> recordOf(const std::shared_ptr<const void>& handle) const;
    void synchronize(ContactMomentPort port);
    // The contact's private mesh session is open without the sociable
    // features while this side's endpoint now offers them.
    bool staleSociableSession(const std::string& contactId) const;
    // Renews it and waits, at most kSessionRenewalWait, for the new one.
    static QCoro::Task<void> renewedSession(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                            std::string contactId);
    static QCoro::Task<void> sendOnPort(std::shared_ptr<PortRecord> record, SignedMoment moment,
                                        MomentSendLifetime::Lifetime lifetime, std::function<bool()> guard);
    static QCoro::Task<std::optional<ContactMomentPort>> preparedPort(TransportContactMoments* self,
                                                                      std::weak_ptr<bool> alive,
                                                                      std::shared_ptr<ContactMomentBinding> binding,
                                                                      std::string contactId,
                                                                      std::function<bool()> policy,
                                                                      std::function<bool()> preparing);
    static QCoro::Task<SignedMoment> signedPublication(std::shared_ptr<AuthorRecord> record,
                                                       std::function<void(const std::function<bool()>&)> guarded,
                                                       std::string momentId, std::string text,
                                                       std::function<bool()> check);
    static QCoro::Task<SignedMoment> signedWithdrawal(std::shared_ptr<AuthorRecord> record,
                                                      std::function<void(const std::function<bool()>&)> guarded,
                                                      SignedMoment moment, std::function<bool()> check);
    static QCoro::Task<void> runLogged(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                       std::shared_ptr<ContactMomentBinding> binding,
                                       std::function<QCoro::Task<void>()> operation, std::string failure);
    static QCoro::Task<void> detachBinding(TransportContactMoments* self, std::weak_ptr<bool> alive,
                                           std::shared_ptr<ContactMomentBinding> binding);
    static QCoro::Task<void> receiveOn(TransportContactMoments* self, std::shared_ptr<ContactMomentBinding> binding,
                                       ContactMomentReceipt receipt);

    Ports m_ports;
    PrivateFeatureReceivers::Registration m_receiving;
    SessionScopeCaptures::Registration m_capturing;
    std::shared_ptr<ContactMomentEndpoint> m_endpoint;
    std::shared_ptr<ContactMomentBinding> m_binding;
    std::map<std::string, ContactMomentPort> m_portsByContact;
    std::vector<std::weak_ptr<PortRecord>> m_records;
    std::vector<std::weak_ptr<AuthorRecord>> m_authors;
    std::deque<std::pair<std::int64_t, std::shared_ptr<Scope>>> m_scopes;
    std::map<std::string, ProtocolTime> m_directRenewals;
    std::int64_t m_nextScope = 1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
