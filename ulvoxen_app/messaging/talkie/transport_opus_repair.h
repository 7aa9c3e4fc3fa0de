// TransportOpusRepair: how a talkie clip is completed at a contact over the
// contact's mesh private session. The sending side borrows a repair lease
// for one contact: its request offers the whole clip over the private
// transfer control and reads the listener's missing packet ranges, its send
// hands a run of the clip's packets to the mesh router as a sealed datagram
// of that session. The receiving side takes those two kinds of traffic off
// the mesh and hands them to the message service.
//
// A lease copies the contact's session, public profile and the discovery
// identity when it is lent; its live check latches, so once any of them
// changed (or the caller stopped wanting the work) the lease stays unusable
// and every use fails with FilePeerUnavailable. The state it reads is
// reached through hooks, so the transport binds them and tests fake them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {

class MeshReceivedLifetime;
class SecureSession;
struct TalkieOpusRepair;

namespace transport {

inline constexpr const char* kOpusRepairMethod = "talkieOpusTransfer";
inline constexpr const char* kOpusRepairDiffers = "Opus repair response differs from offer";
inline constexpr const char* kOpusRepairExpectsPackets = "Opus repair expects original packets";

class TransportOpusRepair {
public:
    using Current = std::function<bool()>;
    using ControlSend = std::function<QCoro::Task<void>(std::string peerId, ValueMap map)>;
    // Answers a served control request: the answer body, or none.
    using ControlHandler = std::function<QCoro::Task<std::optional<ValueMap>>(std::string peerId, std::string method,
                                                                              ValueMap body, Current current)>;

    // A contact's mesh private session as the repair sees it: the session
    // object (its identity; held weakly by a lease) and its datagram token.
    struct MeshSession {
        std::shared_ptr<const void> session;
        std::string token;
    };

    // One repair send: the map to frame and seal as a datagram of the
    // session, for the contact's public profile, from the discovery identity.
    struct RepairSend {
        std::string contactId;
        std::string profileId;
        MeshSession session;
        ValueMap frame;
        bool bulk = false;
        // Asked before sealing, after it and by the router until the receipt.
        Current current;
    };

    struct Hooks {
        std::function<bool()> closed;
        // The live Bluetooth talkie profile is present.
        std::function<bool()> talkieProfile;
        std::function<bool(const std::string& contactId)> filePeerPermitted;
        std::function<bool()> canCommunicate;
        std::function<std::optional<MeshSession>(const std::string& contactId)> meshSession;
        // Whether the session negotiated live Bluetooth talkie.
        std::function<bool(const void* session)> negotiatedLiveTalkie;
        std::function<std::optional<std::string>(const std::string& contactId)> publicProfileId;
        // Whether a received packet still has mesh lifetime left; by default
        // the lifetime's own sample.
        std::function<bool(const std::shared_ptr<const MeshReceivedLifetime>& lifetime)> lifetimeLeft;
        // The current discovery identity object.
        std::function<std::shared_ptr<const void>()> discoveryIdentity;
        // Seals and sends the frame through the mesh router, waiting for its
        // receipt; ends early when the session closes.
        std::function<QCoro::Task<void>(RepairSend send)> sendFrame;
        // The private transfer control: a request whose envelope goes out
        // through `send`, and the serving of a received request.
        std::function<QCoro::Task<std::optional<ValueMap>>(std::string peerId, std::string method, ValueMap body,
                                                           ControlSend send)>
            request;
        std::function<QCoro::Task<bool>(std::string peerId, ValueMap map, Current current, ControlHandler handler,
                                        ControlSend send)>
            serve;
        // The message service's receiving side.
        std::function<QCoro::Task<std::optional<TalkieOpusMissing>>(std::string peer, TalkieOpusOffer offer,
                                                                    Current current, QPointer<SecureSession> session,
                                                                    std::string peerName)>
            receiveOffer;
        std::function<QCoro::Task<void>(std::string peer, TalkieOpusPackets packets, Current current,
                                        QPointer<SecureSession> session)>
            receivePackets;
    };

    explicit TransportOpusRepair(Hooks hooks);
    ~TransportOpusRepair();
    TransportOpusRepair(const TransportOpusRepair&) = delete;
    TransportOpusRepair& operator=(const TransportOpusRepair&) = delete;

    // The lease for the contact, or null without a mesh private session or
    // when its live check fails at once.
    std::shared_ptr<TalkieOpusRepair> borrowTalkieOpusRepair(const std::string& contactId, Current current);
    // The talkie profile is present, the contact may exchange files, the
    // user may communicate, and the contact's mesh private session is
    // exactly `session` and negotiated live Bluetooth talkie.
    bool opusRepairAllowed(const std::string& contactId, const void* session) const;

    // The listener's answer to an offer: none once it holds the clip.
    // FileReceiverBusy for a busy listener; FilePeerUnavailable for another
    // digest; FormatError "Opus repair response differs from offer" for
    // anything but missing ranges of this clip within its packets.
    static std::optional<TalkieOpusMissing> readAnswer(const TalkieOpusOffer& offer,
                                                       const std::optional<ValueMap>& response);
    // The answer this device gives to an offer.
    static ValueMap answerOf(const TalkieOpusOffer& offer, const std::optional<TalkieOpusMissing>& missing);

    // The receive path's two rows: a control request carrying an offer,
    // and a frame carrying packets. Each answers true once taken;
    // MessageAdmissionCancelled when the delivery does not qualify.
    QCoro::Task<bool> receiveRepair(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    QCoro::Task<bool> receivePackets(PeerProfile sender, ValueMap map, PrivateDelivery delivery);

    // Retires every lease lent so far.
    void close();

    // Registers the repair's two rows (requests under kOpusRepairRequest,
    // packets under their "type"). The registrations hold the repair: the
    // receive path keeps it while it is registered, and a later repair
    // registered over it lets it go. The repair holds the registrations, so
    // they end with it.
    static void receiveOn(const std::shared_ptr<TransportOpusRepair>& repair, PrivateFeatureAdmissions& admissions);

private:
    struct Lease;

    std::shared_ptr<Lease> lend(const std::string& contactId, Current current);
    QCoro::Task<std::optional<TalkieOpusMissing>> request(std::shared_ptr<Lease> lease, TalkieOpusOffer offer);
    QCoro::Task<void> send(std::shared_ptr<Lease> lease, TalkieOpusPackets packets);
    QCoro::Task<void> repairSend(std::shared_ptr<Lease> lease, ValueMap frame, bool bulk);
    QCoro::Task<std::optional<ValueMap>> answerOffer(std::string peer, std::string peerName, ValueMap body,
                                                     Current current, QPointer<SecureSession> session);
    bool live(Lease& lease) const;
    bool qualifies(const std::string& peer, const PrivateDelivery& delivery) const;

    Hooks m_hooks;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    PrivateFeatureAdmissions::Registration m_requestReceiving;
    PrivateFeatureAdmissions::Registration m_packetReceiving;
};

}  // namespace transport
}  // namespace ulvox
