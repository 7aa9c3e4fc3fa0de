// What the transport service uses of private internet's own objects: the
// agreements two contacts make while near each other, the catalog of the
// routes they agreed on, the relay gateway, the store of relay events, the
// Nostr gift wrap, the sealing of packets and the reminders. The transport
// service builds them when private internet starts, binds contacts' mesh
// Noise sessions to the agreements and sends and receives parcels through
// them; their own records, crypto and relay connections live with them.
//
// The application fills PrivateInternetFactories with private internet's
// own objects (ulvoxen_app/private_internet); without them, as in a bare
// service, private internet does not start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class DeferredPrekeyStorage;
class MeshIdentity;
class SqlTransaction;
class SecureSession;

namespace transport {

class PrivateInternetSocket;

// The platform's secp256k1 curve (createPrivateInternetCurve), handed
// through to private internet's own objects; the transport service itself
// only needs to know whether there is one. A stand-in without a curve
// holds none.
class NativeCurve {
public:
    NativeCurve() = default;
    explicit NativeCurve(std::shared_ptr<const private_internet::PrivateInternetCurve> curve)
        : m_curve(std::move(curve)) {}
    virtual ~NativeCurve() = default;

    const std::shared_ptr<const private_internet::PrivateInternetCurve>& curve() const { return m_curve; }

private:
    std::shared_ptr<const private_internet::PrivateInternetCurve> m_curve;
};

using PrivateInternetCheck = std::function<bool()>;

// The longest sealed packet a relay parcel carries.
inline constexpr std::size_t kPrivateInternetParcelLimit = 10525;
// The longest agreement message that travels inside a mesh Noise session.
inline constexpr std::size_t kPrivateInternetAgreementLimit = 16384;
// How long a route lives after it was established.
inline constexpr std::chrono::seconds kPrivateInternetRouteLifetime{604800};

// One side's proposal of relays, with the two public keys (hex of 32 bytes
// each) the side publishes and receives under.
struct PrivateInternetProposal {
    std::string id;
    std::vector<std::string> relays;
    std::string authorKey;
    std::string receivingKey;

    // The normalized secure WebSocket address of a relay; FormatError
    // "Invalid secure relay address" or "Relay needs a public DNS name".
    static std::string endpoint(std::string_view address);
};

// A route two contacts agreed on: alive from `establishedAt` for
// kPrivateInternetRouteLifetime.
struct PrivateInternetRoute {
    std::string contactKey;
    PrivateInternetProposal own;
    PrivateInternetProposal peer;
    ProtocolTime establishedAt;
};
using PrivateInternetRouteRef = std::shared_ptr<const PrivateInternetRoute>;

// A contact's mesh Noise session bound to the agreements: the only way
// agreement messages travel.
struct PrivateInternetNoiseBinding {
    std::string contactKey;
    QPointer<SecureSession> session;
    PrivateInternetCheck current;
    // Sends agreement bytes inside the session; FeatureAdmissionCancelled
    // when the check fails before sealing or before sending.
    std::function<QCoro::Task<void>(Bytes bytes, PrivateInternetCheck current, SharedResult<void> cancel)> send;
};

class PrivateInternetRouteCatalog {
public:
    virtual ~PrivateInternetRouteCatalog() = default;
    virtual QCoro::Task<void> restore() = 0;
    virtual QCoro::Task<void> close() = 0;
    // The contact's route when the catalog owns it.
    virtual PrivateInternetRouteRef active(const std::string& contactKey) const = 0;
    // Open, the contact's current route, its relays allowed, alive, and the
    // contact current.
    virtual bool owns(const PrivateInternetRouteRef& route) const = 0;
    // The default relays and the configured one.
    virtual std::vector<std::string> offeredRelays() const = 0;
    virtual std::vector<std::string> contactsOffering(const std::string& relay) const = 0;
    virtual QCoro::Task<void> withdraw(std::string contactKey) = 0;
    // This device's 32-byte private key of the route (the receiving key when
    // `receiving`, else the author key), or nothing; the caller wipes it.
    virtual QCoro::Task<std::optional<SecretBytes>> borrowKey(PrivateInternetRouteRef route,
                                                              PrivateInternetCheck current, bool receiving) = 0;
};

class PrivateInternetAgreements {
public:
    virtual ~PrivateInternetAgreements() = default;
    virtual PrivateInternetRouteCatalog& catalog() const = 0;
    // FeatureAdmissionCancelled unless switched on, current and `proposalId`
    // is that of the unreviewed proposal.
    virtual QCoro::Task<void> request(PrivateInternetNoiseBinding binding, PrivateInternetCheck current,
                                      std::optional<std::string> proposalId) = 0;
    // Cancels the pending agreement (without discarding it), withdraws the
    // route and calls the change callback.
    virtual QCoro::Task<void> withdraw(std::string contactKey) = 0;
    virtual QCoro::Task<void> sendWithdrawals(PrivateInternetNoiseBinding binding) = 0;
    virtual bool requestedByPeer(const std::string& contactKey) const = 0;
    virtual bool waitingForPeer(const std::string& contactKey) const = 0;
    virtual std::optional<PrivateInternetProposal> relayProposalToReview(const std::string& contactKey) const = 0;
    // A proposal, confirmation or withdrawal from the bound contact.
    virtual QCoro::Task<void> receive(PrivateInternetNoiseBinding binding, Bytes bytes) = 0;
    virtual void sessionClosed(const std::string& contactKey, const SecureSession& session) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// A Nostr event as the relays carry it (for parcels, the signed kind 1059
// gift wrap).
using NostrEvent = private_internet::NostrEvent;

// The one-time secrets of one gift wrap: the borrowed author key and five
// fresh random values. They live for one wrap and are wiped after it,
// whether it succeeded or not.
struct NostrWrapSecrets {
    SecretBytes oneTimeKey;
    SecretBytes sealNonce;
    SecretBytes sealSignature;
    SecretBytes wrapNonce;
    SecretBytes wrapSignature;
    SecretBytes authorKey;

    void wipe();
    bool wiped() const;
};

class Nip44V2 {
public:
    virtual ~Nip44V2() = default;
    virtual std::size_t maximumEncodedLength() const = 0;
};

class NostrGiftWrap {
public:
    virtual ~NostrGiftWrap() = default;
    // The kind 1059 event; "Nostr parcel exceeds its limit" outside 1 to
    // the parcel limit, "Invalid Nostr parcel reservation" for an expiration
    // not after `now` or more than a day after it.
    virtual QCoro::Task<NostrEvent> wrap(std::int64_t expiration, std::int64_t now, Bytes parcel,
                                         std::shared_ptr<const NostrWrapSecrets> secrets, Bytes recipientKey,
                                         std::int64_t sealTime, std::int64_t wrapTime) = 0;
};

struct PrivateInternetOutgoing {
    bool deposited = false;
    NostrEvent event;
};

// A parcel a relay delivered: its event id, its expiration (Unix seconds)
// and the sealed packet.
struct PrivateInternetParcel {
    std::string eventId;
    std::int64_t expiration = 0;
    Bytes packet;
};

class PrivateInternetEventStore {
public:
    using Prepare = std::function<QCoro::Task<NostrEvent>()>;
    virtual ~PrivateInternetEventStore() = default;
    // The stored publication of the label on the route, prepared once;
    // FeatureAdmissionCancelled for one stored with another expiration.
    virtual QCoro::Task<PrivateInternetOutgoing> outgoing(PrivateInternetCheck current, std::int64_t expiration,
                                                          Prepare prepare, std::string label,
                                                          PrivateInternetRouteRef route) = 0;
    virtual QCoro::Task<std::optional<std::int64_t>> receivedExpiration(PrivateInternetRouteRef route,
                                                                        std::string messageId) = 0;
    virtual QCoro::Task<void> recordDeposit(PrivateInternetRouteRef route, std::string label, NostrEvent event,
                                            PrivateInternetCheck current) = 0;
    // An unexpired publication of that text exists.
    virtual QCoro::Task<bool> publishedMessage(PrivateInternetRouteRef route, std::string uniqueId) = 0;
    // Seen and not finished.
    virtual QCoro::Task<bool> staged(PrivateInternetParcel parcel) = 0;
    virtual QCoro::Task<void> stage(PrivateInternetRouteRef route, PrivateInternetParcel parcel, std::string uniqueId,
                                    PrivateInternetCheck current) = 0;
    // The same staging as a step of the received text's own transaction,
    // so that the text and its staging land together or not at all. It runs
    // on the storage worker and touches nothing of the event loop.
    virtual void stageIn(SqlTransaction& transaction, const PrivateInternetRoute& route,
                         const PrivateInternetParcel& parcel, const std::string& uniqueId,
                         std::int64_t updatedMilliseconds) const = 0;
    virtual QCoro::Task<void> finish(PrivateInternetParcel parcel, PrivateInternetCheck current) = 0;
    // Finished before: the inbox remembers such a parcel without handing it
    // on again.
    virtual QCoro::Task<bool> admitted(PrivateInternetParcel parcel) = 0;
    virtual QCoro::Task<void> close() = 0;
};

class PrivateInternetGateway {
public:
    virtual ~PrivateInternetGateway() = default;
    // False at once while another publication runs, when the route is not
    // owned or the check fails.
    virtual QCoro::Task<bool> publish(PrivateInternetRouteRef route, NostrEvent event,
                                      PrivateInternetCheck current) = 0;
    virtual void cancelPublicationIfRetired() = 0;
    // Opens or closes relay connections for the active routes while the
    // connect test holds.
    virtual void reconcile() = 0;
    virtual QCoro::Task<void> close() = 0;
};

class PrivateInternetReminders {
public:
    virtual ~PrivateInternetReminders() = default;
    virtual void update() = 0;
    virtual QCoro::Task<void> close() = 0;
};

enum class PrivateInternetPacketKind { text, receipt };

// The sealing of packets between the two sides of a route.
class PrivateInternetPackets {
public:
    virtual ~PrivateInternetPackets() = default;
    virtual QCoro::Task<Bytes> seal(PeerProfile sender, std::string senderProposalId,
                                    std::shared_ptr<const MeshIdentity> identity, Bytes packet, PeerProfile recipient,
                                    std::string recipientProposalId, std::string senderAliasId) = 0;
    // FormatError or AuthenticationError for what does not open.
    virtual QCoro::Task<Bytes> open(PeerProfile sender, std::string senderProposalId,
                                    std::shared_ptr<const MeshIdentity> identity, Bytes sealed, std::string ownId,
                                    std::string ownProposalId) = 0;
    // FormatError "Application outside private Internet delivery" for
    // anything but a deferred text frame or an application receipt.
    virtual PrivateInternetPacketKind type(const Bytes& packet) const = 0;
};

// What each object is built with.
struct PrivateInternetCatalogSetup {
    std::string deviceId;
    std::vector<std::string> defaultRelays;
    ProtocolClockFunction clock;
    std::function<std::optional<std::string>()> configuredRelay;
    std::function<bool(const std::string& contactKey)> contactCurrent;
    std::shared_ptr<NativeCurve> curve;
    DeferredPrekeyStorage* vault = nullptr;
    std::optional<std::string> ownerId;
};

struct PrivateInternetAgreementsSetup {
    std::vector<std::string> defaultRelays;
    std::shared_ptr<PrivateInternetRouteCatalog> catalog;
    std::function<void()> changed;
    std::function<bool()> switchedOn;
    std::function<void(const std::string& warning)> warn;
};

struct PrivateInternetEventStoreSetup {
    ProtocolClockFunction clock;
    std::string ownerId;
    std::size_t maximumEncodedLength = 0;
};

struct PrivateInternetGatewaySetup {
    std::function<QCoro::Task<bool>(PrivateInternetRouteRef route, PrivateInternetParcel parcel,
                                    PrivateInternetCheck current)>
        receiver;
    std::function<QCoro::Task<bool>(PrivateInternetParcel parcel)> admitted;
    std::shared_ptr<PrivateInternetRouteCatalog> catalog;
    std::shared_ptr<NostrGiftWrap> giftWrap;
    // A relay socket (ulvox_transport/nostr) for a relay address and the
    // relay client's current-check.
    std::function<std::shared_ptr<PrivateInternetSocket>(std::string address, PrivateInternetCheck current)>
        openSocket;
    std::function<bool()> connect;
    std::function<void(const std::string& warning)> warn;
};

struct PrivateInternetRemindersSetup {
    std::string deviceId;
    std::shared_ptr<PrivateInternetRouteCatalog> catalog;
    std::function<void(const std::string& warning)> warn;
    // The reminder notifications' schedule and cancel.
    std::function<QCoro::Task<bool>(std::int64_t id, ProtocolTime due, std::function<bool()> current)> schedule;
    std::function<void(std::int64_t id)> cancel;
};

// Private internet's own objects; absent, the start does nothing.
struct PrivateInternetFactories {
    std::function<std::shared_ptr<PrivateInternetRouteCatalog>(PrivateInternetCatalogSetup setup)> routeCatalog;
    std::function<std::shared_ptr<PrivateInternetAgreements>(PrivateInternetAgreementsSetup setup)> agreements;
    std::function<std::shared_ptr<Nip44V2>(std::shared_ptr<NativeCurve> curve)> nip44;
    std::function<std::shared_ptr<NostrGiftWrap>(std::shared_ptr<NativeCurve> curve, std::shared_ptr<Nip44V2> nip44,
                                                 std::size_t parcelLimit)>
        giftWrap;
    std::function<std::shared_ptr<PrivateInternetEventStore>(PrivateInternetEventStoreSetup setup)> eventStore;
    std::function<std::shared_ptr<PrivateInternetGateway>(PrivateInternetGatewaySetup setup)> gateway;
    std::function<std::shared_ptr<PrivateInternetReminders>(PrivateInternetRemindersSetup setup)> reminders;
    std::shared_ptr<PrivateInternetPackets> packets;

    bool complete() const {
        return routeCatalog && agreements && nip44 && giftWrap && eventStore && gateway && reminders && packets;
    }
};

}  // namespace transport
}  // namespace ulvox
