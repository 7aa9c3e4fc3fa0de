// ContactCardTransport: the transport service's companion that exchanges
// contact cards with a contact, privately and only over a direct link: the
// LAN session with the contact and its committed channel, or the contact's
// private mesh session carried over a direct Bluetooth link. A card never takes
// the mesh router's multi-hop delivery, the message outbox or the ordinary
// message envelope. Each card travels as one receipted committed message;
// the receiver stores it before its receipt goes back, and the sender stores
// its own copy once the receipt came, so the sender keeps a copy only of a
// card the receiver stored.
//
// It answers whether a card exchange is allowed and possible, builds the
// senders for the conversation screen and for an in-person addition, and
// admits received cards. Every check copies what it depends on and latches:
// once false, the send or receive it guards fails at its next step.
//
// Over Bluetooth, a card port (a committed channel whose writes are sealed
// as datagrams of the private mesh session and sent over one direct link) is
// kept per session and link and reused for later cards; it is dropped, its
// channel closed, at the next lookup after it stopped being current, and
// with its session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class CommittedChannel;
class MeshIdentity;
class SecureSession;

namespace transport {

class InPersonAddition;
class TransportContactsPort;
class TransportDirectSessions;
class TransportLifePort;
class TransportMeshPort;
struct TransportDependencies;

enum class ContactCardReadiness : std::uint8_t {
    // A card can be exchanged now.
    ready,
    // No usable direct path: the person must be nearby.
    nearbyRequired,
    // A direct path exists, but the contact's application did not negotiate
    // contact cards.
    updateRequired,
};

// A card sender bound to one contact and one path: whether a card can be
// sent now, and the send, which completes once the card was delivered and
// stored on both sides.
struct ContactCardSender {
    using Check = std::function<bool()>;
    Check current;
    std::function<QCoro::Task<void>(ContactCard card, Check current, CancellationToken cancelled)> send;
};

// What the message service does with cards: runs work inside the contact's
// card history admission (handing it a commit check), and stores a card.
struct ContactCardHistory {
    using Check = std::function<bool()>;
    using Work = std::function<QCoro::Task<void>(Check mayCommit)>;
    std::function<QCoro::Task<void>(std::string contactId, Work work, Check check)> withHistory;
    std::function<QCoro::Task<void>(PeerProfile profile, ContactCard card, Check check, bool outgoing)> store;
};

class ContactCardTransport : public QObject {
    Q_OBJECT
    Q_PROPERTY(quint64 inPersonSenderRevision READ inPersonSenderRevision NOTIFY inPersonSenderRevisionChanged
                   BINDABLE bindableInPersonSenderRevision)

public:
    static constexpr const char* kLanPrefix = "lan:";
    // The lifetime and deadline of one Bluetooth card write, and the receipt
    // wait of a Bluetooth card channel.
    static constexpr std::chrono::seconds kBluetoothCardLifetime{20};
    static constexpr const char* kExpectedPrivateCardCommit = "Expected private card commit";
    static constexpr const char* kInvalidPrivateContactCard = "Invalid private contact card";

    using Check = std::function<bool()>;

    // What the cards read of the transport: its collaborators, life,
    // contacts and mesh, the direct sessions whose committed channels carry
    // LAN cards, and the in-person window whose senders they offer. Each
    // must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        InPersonAddition& inPerson;
        // Where the cards take the committed messages of a contact's private
        // mesh session, for as long as they live; none when a test drives
        // them directly.
        PrivateFrameReceivers* frames = nullptr;
    };

    explicit ContactCardTransport(Ports ports);
    ~ContactCardTransport() override;

    bool canExchangePrivateContactCard(const std::string& contactId) const;
    ContactCardReadiness privateContactCardReadiness(const std::string& contactId) const;
    std::optional<ContactCardSender> privateContactCardSender(const std::string& contactId) const;
    // The sender an in-person addition offered for the contact while it is
    // current. Reads the sender revision, so a binding that shows it is
    // rebuilt when the senders change.
    std::optional<ContactCardSender> inPersonContactCardSender(const std::string& contactId) const;

    // Offers a sender for the contact over the session, when the in-person
    // addition of `generation` is still open and the contact is verified and
    // authorized on a session with mutual manual consent.
    void offerInPersonContactCard(std::optional<std::uint64_t> generation, const std::string& contactId,
                                  SecureSession& session);
    // Drops every in-person sender: the addition ended.
    void clearInPersonSenders();

    // The card a committed LAN packet holds: none for a packet over 4160
    // bytes, another frame, or data that is no valid card.
    static std::optional<ContactCard> committedContactCard(ByteView bytes);
    // Stores a card that came as a committed packet on a LAN session before
    // its receipt goes back. MessageAdmissionCancelled without an
    // authenticated peer or a current LAN path.
    QCoro::Task<void> receiveLanContactCard(Bytes packet, std::string endpointId, SecureSession& session,
                                            CommittedChannel& channel, Check attachCheck);
    // Takes a committed frame (a card or a receipt) that came inside the
    // contact's private mesh session over a direct Bluetooth link, through
    // the port of that session and link. MessageAdmissionCancelled without
    // the session and ingress, when the session is not the contact's private
    // mesh session, or without a port; FormatError "Invalid private contact
    // card" for committed data that is no card.
    QCoro::Task<void> receiveBleContactCard(PeerProfile sender, Bytes frame, QPointer<SecureSession> session,
                                            std::shared_ptr<const MeshDirectIngress> ingress);
    // Drops the Bluetooth card ports of a session that closes, closing their
    // channels.
    void closeContactCards(const SecureSession& session);
    // The channels of the Bluetooth card ports kept for the contact's
    // current private mesh session, one per link.
    std::vector<std::weak_ptr<CommittedChannel>> bleCardChannels(const std::string& contactId) const;

    quint64 inPersonSenderRevision() const { return m_senderRevision.value(); }
    QBindable<quint64> bindableInPersonSenderRevision() { return QBindable<quint64>(&m_senderRevision); }
    std::size_t inPersonSenderCount() const { return m_inPersonSenders.size(); }

    // Bound by the message service; without it no card is sent or stored.
    ContactCardHistory history;

Q_SIGNALS:
    void inPersonSenderRevisionChanged();

private:
    struct Port {
        std::weak_ptr<CommittedChannel> channel;
        Check current;
        PeerProfile recipient;
    };

    // The Bluetooth card ports of one private mesh session, by link id.
    struct BlePort {
        std::shared_ptr<CommittedChannel> channel;
        Port port;
    };
    using BlePorts = std::map<std::string, BlePort>;
    // What a Bluetooth card write needs: the session and its datagram token,
    // the contact's public profile, the one link, the discovery key the port
    // was made under, and the port's check.
    struct BleRoute {
        std::weak_ptr<SecureSession> session;
        std::string token;
        PeerProfile publicProfile;
        MeshDirectIngress egress;
        std::weak_ptr<const MeshIdentity> key;
        Check check;
    };

    Check sessionCurrent(const std::string& contactId, QPointer<SecureSession> session, Check linkCheck,
                         bool requireCapability) const;
    Check lanCurrent(const std::string& contactId, const std::string& endpointId, SecureSession& session,
                     std::weak_ptr<CommittedChannel> channel, bool requireCapability) const;
    std::optional<Port> lanPort(const std::string& contactId, SecureSession* session) const;
    // The first direct Bluetooth link to the peer (only `linkId` when given)
    // with a guarded writer.
    std::optional<MeshDirectIngress> bluetoothPath(const std::string& peerId,
                                                   const std::optional<std::string>& linkId) const;
    std::optional<Port> blePort(const std::string& contactId, SecureSession* expectedSession,
                                const MeshDirectIngress* ingress) const;
    QCoro::Task<void> bleWrite(BleRoute route, Bytes bytes, TransmissionPriority priority, Check caller) const;
    std::optional<ContactCardSender> cardSender(const std::string& contactId, Check scope,
                                                SecureSession* session) const;
    QCoro::Task<void> withAdmission(std::string contactId, Check check, ContactCardHistory::Work work) const;
    std::string localDeviceId() const;
    void raiseSenderRevision();

    Ports m_ports;
    PrivateFrameReceivers::Registration m_receiving;
    std::map<std::string, ContactCardSender> m_inPersonSenders;
    // Keyed by the session's identity, never its address; an entry whose
    // session is gone is dropped at the next lookup. A cache of the
    // lookups, hence mutable.
    mutable std::map<std::weak_ptr<SecureSession>, BlePorts, std::owner_less<>> m_bleCardPorts;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ContactCardTransport, quint64, m_senderRevision, 0,
                                         &ContactCardTransport::inPersonSenderRevisionChanged)
};

}  // namespace transport
}  // namespace ulvox
