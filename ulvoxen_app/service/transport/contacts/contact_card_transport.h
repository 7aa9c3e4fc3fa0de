// ContactCardTransport: the transport service's companion that exchanges
// contact cards with a contact, privately and only over a direct link: the
// LAN session with the contact and its committed channel. A card never takes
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/contact_card.h"

namespace ulvox {

class CommittedChannel;
class SecureSession;

namespace transport {

class TransportService;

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

    using Check = std::function<bool()>;

    // The service must outlive the companion.
    explicit ContactCardTransport(TransportService& service);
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

    Check sessionCurrent(const std::string& contactId, QPointer<SecureSession> session, Check linkCheck,
                         bool requireCapability) const;
    Check lanCurrent(const std::string& contactId, const std::string& endpointId, SecureSession& session,
                     std::weak_ptr<CommittedChannel> channel, bool requireCapability) const;
    std::optional<Port> lanPort(const std::string& contactId, SecureSession* session) const;
    std::optional<ContactCardSender> cardSender(const std::string& contactId, Check scope,
                                                SecureSession* session) const;
    QCoro::Task<void> withAdmission(std::string contactId, Check check, ContactCardHistory::Work work) const;
    std::string localDeviceId() const;
    void raiseSenderRevision();

    TransportService& m_service;
    std::map<std::string, ContactCardSender> m_inPersonSenders;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ContactCardTransport, quint64, m_senderRevision, 0,
                                         &ContactCardTransport::inPersonSenderRevisionChanged)
};

}  // namespace transport
}  // namespace ulvox
