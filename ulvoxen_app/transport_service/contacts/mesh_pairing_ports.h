// What the mesh pairing exchange asks of the concerns around it that are
// built elsewhere: the pairing requests shown to the user and their
// bookkeeping, conversation offers, the message service, and the
// neighbouring subsystems (the Bluetooth transport's field attempts, the
// group engine's recognition tags, gatherings and private internet). Every
// member has an inert answer, so a service without the concern still pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class MeshIdentity;
class PeerConnectionRequest;
class SecureSession;
class WavePhotoChannel;
struct SecureSessionOptions;

namespace transport {

// What the exchange reads and writes of the pairing requests, which own it
// (the transport service binds them): the awaited invites, the claimed
// handshake slots, the times of the user's conversation gestures, the
// conversation offers, the parked verification messages, the requests shown
// to the user and their removal, and the count of pending pairings. The
// defaults answer as a device on which nobody asked for anything; the
// removal of a request defaults to ending the pairing alone.
struct PairingRequestHooks {
    // Pairings pending across pairing sessions, awaited invites, sociable
    // set-ups and gathering exchanges; absent counts the pairing sessions.
    std::function<std::size_t()> pendingPairingCount;
    std::function<bool(const std::string& alias)> awaitingInvite = [](const std::string&) { return false; };
    // Removes the alias from the awaited invites.
    std::function<void(const std::string& alias)> dropAwaitedInvite = [](const std::string&) {};
    // Takes the alias out of the peers whose handshake slot was claimed by
    // the request; answers whether it was there.
    std::function<bool(const std::string& alias)> takeOutgoingRequest = [](const std::string&) { return false; };
    // Whether the user asked for a conversation with the alias, and takes
    // the time of that gesture.
    std::function<bool(const std::string& alias)> conversationRequested = [](const std::string&) { return false; };
    std::function<std::optional<ProtocolTime>(const std::string& alias)> takeRequestedConversationTime =
        [](const std::string&) -> std::optional<ProtocolTime> { return std::nullopt; };
    // The offer stored for the alias; the same pointer while it stands.
    std::function<std::shared_ptr<const PairingConversationOffer>(const std::string& alias)> conversationOffer =
        [](const std::string&) -> std::shared_ptr<const PairingConversationOffer> { return nullptr; };
    // Keeps the first verification-only message that arrived while another
    // pairing with the alias runs, to hand it back once that pairing's
    // request is removed.
    std::function<void(const std::string& alias, MeshPeer peer, MeshPairingMessage message,
                       std::shared_ptr<const MeshReceivedLifetime> lifetime)>
        parkPairingMessage =
            [](const std::string&, MeshPeer, MeshPairingMessage, std::shared_ptr<const MeshReceivedLifetime>) {};
    // Stores the request under the alias and lists it for the user.
    std::function<void(const std::string& alias, std::shared_ptr<PeerConnectionRequest> request)> storeRequest =
        [](const std::string&, std::shared_ptr<PeerConnectionRequest>) {};
    // Accepts the stored request of the alias; absent runs its accept action.
    std::function<QCoro::Task<void>(const std::string& alias, std::shared_ptr<PeerConnectionRequest> request)>
        acceptRequest;
    // Removes the alias's request, telling the peer when asked; absent ends
    // the pairing alone.
    std::function<QCoro::Task<void>(std::string alias, bool notifyPeer)> removeRequest;
    // The generation of the in-person addition window, raised each time a
    // window ends.
    std::function<std::uint64_t()> inPersonAdditionGeneration = [] { return std::uint64_t{0}; };
    // Retires the wave request of a sociable session.
    std::function<QCoro::Task<void>(SecureSession& session)> retireWaveRequest =
        [](SecureSession&) -> QCoro::Task<void> { co_return; };
};

// What a promotion hands the concerns around it: the message service's
// resumption, deferred delivery's prekey lot, private internet's withdrawals,
// contact moments' refresh and the file-support memory are bound. FIXME: the
// Bluetooth field diagnostics' Noise count stays absent until it exists.
struct PairingPromotionHooks {
    // Lets the message service resume what waited for a session with the
    // contact.
    std::function<QCoro::Task<void>(std::string contactId, bool consentOnly)> resumeAfterSessionLoss =
        [](std::string, bool) -> QCoro::Task<void> { co_return; };
    // Offers the contact a fresh set of deferred prekeys over the session.
    std::function<QCoro::Task<void>(PeerProfile contact, SecureSession& session, std::uint64_t generation)>
        offerDeferredLot = [](PeerProfile, SecureSession&, std::uint64_t) -> QCoro::Task<void> { co_return; };
    std::function<QCoro::Task<void>(std::string contactId)> sendPrivateInternetWithdrawals =
        [](std::string) -> QCoro::Task<void> { co_return; };
    std::function<QCoro::Task<void>()> refreshMomentConnections;
    // Forgets what the contact's last session said about file resumption.
    std::function<void(const std::string& contactId)> forgetFileSupport;
    // The field diagnostics saw the Noise stage of a Bluetooth attempt;
    // answers whether it was counted.
    std::function<bool(std::int64_t attempt, bool foreground)> bluetoothNoise;
};

// The field-test attempt behind a Bluetooth link is answered once the
// transport has its Bluetooth and a recorder (start-up installs it).
// FIXME: the neighbouring subsystems answer the rest once they exist: the
// group engine's recognition tags and protected deliveries, the gathering
// exchanges and the private-internet gateway. The defaults answer as a
// device without those features.
struct PairingNeighbourPorts {
    // The field-diagnostics attempt that owns the live Bluetooth link to the
    // alias, or none.
    std::function<std::optional<std::int64_t>(const std::string& linkId, const std::string& alias)>
        fieldAttemptForIngress =
            [](const std::string&, const std::string&) -> std::optional<std::int64_t> { return std::nullopt; };
    // The recognition tags of the local gathering and fixed-group routes to
    // announce in the public profile.
    std::function<std::vector<std::string>(const std::string& publicId, bool includeFixedGroups)>
        gatheringRecognitionTags = [](const std::string&, bool) { return std::vector<std::string>{}; };
    // Whether the group engine is ready to be asked for tags.
    std::function<bool()> groupEngineReady = [] { return false; };
    std::function<QCoro::Task<void>()> retireProtectedDeliveries = []() -> QCoro::Task<void> { co_return; };
    // Gathering exchanges in progress; they count toward the pairing slots.
    std::function<std::size_t()> gatheringPairings = [] { return std::size_t{0}; };
    // Run each time a pairing slot frees.
    std::function<void()> wakeGatheringResumes = [] {};
    std::function<QCoro::Task<void>()> closeGatherings = []() -> QCoro::Task<void> { co_return; };
    // Retires the private-internet publication when its relay is no longer
    // active; absent without a gateway.
    std::function<void()> cancelPublicationIfRetired;
    // Whether this device offers private internet in its sessions.
    std::function<bool()> privateInternetCapable = [] { return false; };
};

// The sociable side of a mesh pairing, answered by the sociable waves: the
// wave scope and photo link a pairing starts with, what they set on its
// session, their registration under the session, what the promotion asks
// of them and their end with the request. The defaults answer as a device
// without a sociable endpoint: no pairing carries a wave.
struct PairingWaveHooks {
    // Takes the alias's outgoing wave or captures a receiving scope, with
    // its photo link; none without an endpoint. Sets `refused` when the
    // outgoing wave belongs to another endpoint: the start then ends.
    std::function<std::shared_ptr<void>(const MeshPeer& peer, const std::string& sessionId, bool verificationOnly,
                                        bool inPerson, std::shared_ptr<const MeshIdentity> discovery, bool& refused)>
        begin;
    std::function<void(const std::shared_ptr<void>& wave, SecureSessionOptions& options,
                       std::function<bool()> additionStillAllowed)>
        configure;
    std::function<void(const std::shared_ptr<void>& wave, const std::string& alias,
                       const std::shared_ptr<SecureSession>& session)>
        registerSession;
    // The session's scope has a current band.
    std::function<bool(const SecureSession& session)> bandCurrent = [](const SecureSession&) { return false; };
    std::function<std::shared_ptr<WavePhotoChannel>(const SecureSession& session)> channel =
        [](const SecureSession&) -> std::shared_ptr<WavePhotoChannel> { return nullptr; };
    // Announces the waver's photo once its request is shown.
    std::function<QCoro::Task<void>(SecureSession& session)> announce = [](SecureSession&) -> QCoro::Task<void> {
        co_return;
    };
    // The request ended: retires the session's scope and closes its channel.
    std::function<void(const SecureSession& session)> forget = [](const SecureSession&) {};
};

}  // namespace transport
}  // namespace ulvox
