// What the direct sessions (LAN WebSocket and Nearby sessions attached to the
// transport service) ask of the concerns around them: the pairing decisions
// of contact pairing, the features that take routed application frames, and
// the connection request shown to the user. Every member has an inert answer
// (absent, false, nothing done), so a service graph without the concern
// still attaches, routes and admits sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class CommittedChannel;
class PeerConnectionRequest;
class SecureSession;
struct ContactIdentityChange;

namespace transport {

class TransportFeatures;

// The check of a contact recording's visible presentation, captured once per
// attachment; opaque to the direct sessions.
using ContactRecordingPresentation = std::shared_ptr<const void>;

// The contact pairing the direct sessions call: connection requests, consent
// gestures, wave requests, identity changes, in-person additions, contact
// cards and introductions. The transport service binds its
// ContactPairingDirectPort; the answers here are those of a device without
// pairing features.
class DirectPairingPort {
public:
    virtual ~DirectPairingPort() = default;

    virtual bool inPersonAdditionActive() const { return false; }
    // The pending identity change whose renewal session is `session`.
    virtual std::shared_ptr<ContactIdentityChange> identityChangeFor(const SecureSession&) { return nullptr; }
    virtual void retireIdentityChange(const std::shared_ptr<ContactIdentityChange>&, bool /*close*/,
                                      bool /*reportFailure*/) {}
    virtual QCoro::Task<std::uint64_t> replaceContactFromPairing(std::shared_ptr<ContactIdentityChange>, SecureSession&,
                                                                 std::optional<ProtocolTime>, std::function<bool()>) {
        co_return std::uint64_t{0};
    }
    // A sociable session that is not connected, not closed and still has a
    // wave band or no pairing code.
    virtual bool keepNeutralRequest(const SecureSession&) const { return false; }
    // Whether the session has a wave request scope, and its current band.
    virtual bool hasWaveRequest(const SecureSession&) const { return false; }
    virtual bool waveRequestCurrent(const SecureSession&) const { return false; }
    virtual QCoro::Task<void> retireWaveRequest(SecureSession&) { co_return; }
    // Drops the session's wave request scope when it closes.
    virtual void dropWaveRequest(const SecureSession&) {}
    virtual std::optional<ProtocolTime> ordinaryConsentGesture(const SecureSession&,
                                                               std::optional<ProtocolTime>) const {
        return std::nullopt;
    }
    virtual bool canRecordOrdinaryConsentGesture(const SecureSession&) const { return false; }
    virtual ContactRecordingPresentation captureContactRecordingPresentation(const SecureSession&) { return nullptr; }
    struct RecordingAdmission {
        std::function<QCoro::Task<void>(std::function<bool()>)> commit;
        std::optional<ProtocolTime> consentGestureAt;
        std::shared_ptr<ContactIdentityChange> identityChange;
        bool codeApprovalRequired = false;
        ContactRecordingPresentation presentation;
        std::string endpointId;
        std::uint64_t revision = 0;
        std::uint64_t restrictedRevision = 0;
        std::function<bool()> current;
    };
    virtual QCoro::Task<void> admitContactRecording(SecureSession&, RecordingAdmission) { co_return; }
    virtual QCoro::Task<void> declineConversation(SecureSession&) { co_return; }
    virtual QCoro::Task<void> blockRequest(SecureSession&) { co_return; }
    virtual QCoro::Task<void> resetRequest(SecureSession&) { co_return; }
    // Removes what is bound to the endpoint's request besides the request
    // itself (wave scope, identity change, timers).
    virtual void removeRequest(const std::string& /*endpointId*/) {}
    virtual void finishContactConfirmation(SecureSession&) {}
    virtual void markConversationResumed(SecureSession&) {}
    virtual QCoro::Task<void> offerInPersonContactCard(std::optional<std::uint64_t>, std::string, SecureSession&) {
        co_return;
    }
    virtual bool cancelledVerification(const SecureSession&) const { return false; }
    // A committed contact card in a packet.
    virtual bool committedContactCard(const Bytes&) const { return false; }
    virtual QCoro::Task<void> receiveLanContactCard(Bytes, std::string, SecureSession&, CommittedChannel&,
                                                    std::function<bool()>) {
        co_return;
    }
    virtual QCoro::Task<void> receiveDirectIntroduction(PeerProfile, ValueMap, std::function<bool()>) { co_return; }
    virtual void expireConversationConsents() {}
    virtual QCoro::Task<void> refreshInPersonPeers() { co_return; }
};

// The feature receivers of routed application frames: the features register
// by the frame's "type"; the rest goes to the one dispatch.
struct DirectFeatureHooks {
    using Check = std::function<bool()>;
    // The application dispatch.
    std::function<QCoro::Task<void>(std::string peerId, ValueMap map, SecureSession* social, SecureSession* monitor)>
        receiveApplicationData;
    std::function<QCoro::Task<void>(PeerProfile peer, Bytes packet, Check reactionIngress)> receiveFeature;
    // Deferred delivery, under "deferred".
    DirectDeferredReceivers deferred;
    // The feature registration, read before the rows below; none when a
    // test drives the sessions alone.
    TransportFeatures* registered = nullptr;
    // Private live video, under "liveVideo".
    DirectLiveVideoReceivers liveVideo;
    // Live talkie signals, under "talkieLive".
    DirectTalkieReceivers talkie;
    // The live media admission, filled by the feature ports.
    std::function<bool(const std::string& peerId)> localLiveMediaContactAllowed;
    // The fast lanes: the peer has a connected authenticated fast lane.
    std::function<bool(const std::string& peerId)> fastLaneConnected;
};

}  // namespace transport
}  // namespace ulvox
