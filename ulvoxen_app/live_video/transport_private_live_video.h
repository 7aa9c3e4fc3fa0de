// TransportPrivateLiveVideo: live video between two contacts, negotiated
// over a connected direct LAN session between them on which both announced
// live video. It hands the live-video surface a LiveVideoContact for a
// contact (the signal port and the hook that sends an invitation), keeps
// the invitations received from contacts as pending offers (at most 16,
// one per contact), and admits the signals and invitations that arrive.
//
// A contact's port latches: it copies the own device id, the age gate and
// its decision, the contact's revisions and fingerprint, the contact-policy
// revision and the contact restriction, and once any changed, or the
// session stopped being the one registered and current, it is stale for
// good.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>
#include <QProperty>

#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {

class CommittedChannel;
class LanLiveVideoPeer;
class SecureSession;

namespace transport {

class TransportContactsPort;
struct TransportDependencies;
class TransportDirectSessions;
class TransportFeatureModel;
class TransportLifePort;
class TransportMeshPort;

struct LiveVideoPort {
    using Check = std::function<bool()>;
    // The carrying direct session of a contact's port.
    QPointer<SecureSession> link;
    Check current;
    FeatureStream<LiveVideoSignal> signals;
    std::function<QCoro::Task<void>(LiveVideoSignal signal, Check current)> send;
    // The connection that carries a port without a direct session (the LAN
    // peer of an alias port), kept for as long as the port.
    std::shared_ptr<QObject> carrier;

    // The port over a LAN peer: its current check, its signals (which end
    // when the peer goes) and its send.
    static LiveVideoPort alias(std::shared_ptr<LanLiveVideoPeer> lanPeer);
    // Whether both ports ride the same connection; a gone session is no
    // connection at all.
    bool sameLink(const LiveVideoPort& other) const;
};

struct LiveVideoContact {
    LiveVideoPort port;
    // Sends the invitation (or its withdrawal) to the contact.
    std::function<QCoro::Task<void>(LiveVideoInvitation invitation, LiveVideoPort::Check current)> open;
};

struct PrivateLiveVideoOffer {
    // Bound to the session that carried the invitation.
    LiveVideoContact contact;
    std::string id;
};

class TransportPrivateLiveVideo {
public:
    static constexpr std::size_t kMaxOffers = 16;

    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        TransportFeatureModel& model;
        // Whether the contact's conversation consent has expired.
        std::function<bool(const std::string& contactId)> consentExpired;
        // Where it takes the live video frames of direct sessions, for as
        // long as it lives; none when a test drives it directly.
        DirectLiveVideoReceivers* receivers = nullptr;
    };

    explicit TransportPrivateLiveVideo(Ports ports);
    ~TransportPrivateLiveVideo();
    TransportPrivateLiveVideo(const TransportPrivateLiveVideo&) = delete;
    TransportPrivateLiveVideo& operator=(const TransportPrivateLiveVideo&) = delete;

    // The first direct session in table order that passes the session check;
    // none when local live media is not allowed or none passes.
    std::optional<LiveVideoContact> privateLiveVideo(const std::string& contactId);
    // The contact's pending offer while its port is current; a stale one is
    // left in place and not returned.
    std::optional<PrivateLiveVideoOffer> privateLiveVideoOffer(const std::string& contactId) const;
    bool canRenewPrivateLiveVideo(const std::string& contactId) const;
    // Grows by one whenever an offer is stored or withdrawn; screens that
    // show an offer watch it through its bindable.
    std::int64_t offerRevision() const { return m_offerRevision.value(); }
    QBindable<std::int64_t> bindableOfferRevision() { return QBindable<std::int64_t>(&m_offerRevision); }
    std::size_t pendingOffers() const { return m_offers.size(); }

    // A "liveVideo" or "liveVideoInvitation" payload that came on a direct
    // session. Whatever does not qualify or does not parse is dropped.
    void receive(const std::string& endpointId, SecureSession& session, const Value& payload, bool invitation);

    // Not verification-only, both sides announced live video, the peer is
    // the contact with the fingerprint of its identity keys, the age
    // decision is settled, local live media holds, no binding job runs, and
    // the session and channel are the ones registered, connected, on a mesh
    // link.
    bool sessionCurrent(const std::string& contactId, const std::string& key, const SecureSession& session,
                        const CommittedChannel* channel) const;

private:
    LiveVideoContact build(const std::string& contactId, const std::string& key, SecureSession& session,
                           const std::shared_ptr<CommittedChannel>& channel);

    Ports m_ports;
    std::map<std::string, PrivateLiveVideoOffer> m_offers;
    QProperty<std::int64_t> m_offerRevision{0};
    DirectLiveVideoReceivers::Registration m_receiving;
};

}  // namespace transport
}  // namespace ulvox
