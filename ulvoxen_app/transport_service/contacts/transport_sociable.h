// TransportSociable: the transport service's side of sociable mode. The
// sociable runtime attaches one endpoint; from it the service captures a
// scope for every outgoing wave and for the receiving side of every
// sociable or mesh pairing session, decides whether a wave may be sent or is
// still pending, sends waves as mesh pairing requests, sets up the sociable
// sessions of direct links that accept strangers, gives each mesh pairing
// that carries a scope its wave photo link and channel, and retires waves
// (the session stays open as a neutral one) when they stop being current.
//
// Sessions are keyed by the session object while it lives: an entry goes
// when its session is destroyed, so a reused address never finds it.
// Everything runs on the event loop; loops over the tables run over copies
// because retiring changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvox_transport/session/sociable_session_setup.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

namespace ulvox {

class MeshIdentity;
class PairingRequests;
struct PairingHooks;
class SecureSession;
class WavePhotoChannel;
class WavePhotoMeshLink;
struct SecureSessionOptions;

namespace transport {

class MeshPairingExchange;
class TransportContactsPort;
struct TransportDependencies;
class TransportDirectSessions;
struct TransportLifeHooks;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
class TransportSendRoutes;

inline constexpr const char* kSociableEndpointUnavailable = "Sociable endpoint unavailable";

class TransportSociable {
public:
    static constexpr std::size_t kPairingCapacity = 4;

    // What a mesh pairing starts with: the endpoint current at its start, its
    // scope and its photo link (each may be absent).
    struct WavePairing {
        std::shared_ptr<SociableEndpoint> endpoint;
        std::shared_ptr<SociableRequestScope> scope;
        std::shared_ptr<WavePhotoMeshLink> link;
        // The session, once registered, for the hooks set before it existed.
        QPointer<SecureSession> session;
    };

    // Binds the pairing, exchange, direct-session and life hooks it answers.
    // What sociable mode reads of the transport: its collaborators, life,
    // contacts and mesh, the siblings whose sessions and requests a wave
    // goes through, and the send routes its photo links write to. Each must
    // outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportLifeHooks& lifeHooks;
        TransportDirectSessions& directSessions;
        PairingRequests& pairingRequests;
        PairingHooks& pairingHooks;
        MeshPairingExchange& meshPairing;
        TransportMeshPrivateChannel& meshPrivate;
        TransportSendRoutes& sendRoutes;
    };

    explicit TransportSociable(Ports ports);
    ~TransportSociable();
    TransportSociable(const TransportSociable&) = delete;
    TransportSociable& operator=(const TransportSociable&) = delete;

    // The photo network of the attached social-profile endpoint (bound by
    // the social feature); none while no such endpoint is attached.
    std::function<std::shared_ptr<ProfilePhotoNetwork>()> socialPhotoNetwork = [] {
        return std::shared_ptr<ProfilePhotoNetwork>();
    };
    // Whether the contact moments' binding runs on the endpoint, and its
    // close (bound by the social feature).
    std::function<bool(const SociableEndpoint& endpoint)> momentBindingRunsOn = [](const SociableEndpoint&) {
        return false;
    };
    std::function<QCoro::Task<void>()> closeMomentBinding = []() -> QCoro::Task<void> { co_return; };

    // StateError kSociableEndpointUnavailable when the service is closed or
    // disposed, an endpoint is attached or the endpoint's network is not the
    // social profile's. Answers the detach operation.
    std::function<QCoro::Task<void>()> attachSociable(std::shared_ptr<SociableEndpoint> endpoint);
    bool attached() const { return sociableEndpoint != nullptr; }

    bool canRequestWave(const std::string& deviceId);
    // False, never an error, when a precondition does not hold.
    QCoro::Task<bool> requestWave(std::string deviceId, std::function<bool()> gestureCheck = {});
    bool wavePending(const std::string& deviceId);
    void refreshSociableRequests();

    // None without an endpoint; StateError "Pairing capacity reached" when the
    // service is closed or four pairings are pending.
    std::unique_ptr<SociableSessionSetup> createSociableSession(std::optional<std::string> expectedDeviceId = {});

    bool waveProfileAllowed(const std::optional<PeerProfile>& profile, bool ignoreSuppression = false);
    bool wavePeerAllowed(const std::string& id, bool ignoreSuppression = false);
    static bool waveGestureCurrent(const std::function<bool()>& check);

    // Retires the session's scope and wave, drops the requests shown for it
    // and closes its photo channel; the session stays open.
    SharedResult<void> retireWaveRequest(SecureSession& session);
    void trackWaveClosure(SharedResult<void> operation);

    // The mesh pairing's part.
    std::shared_ptr<WavePairing> beginPairing(const std::string& alias, const PeerProfile& peer,
                                              const std::string& sessionId, bool verificationOnly, bool inPerson,
                                              std::shared_ptr<const MeshIdentity> discovery, bool& refused);
    void configurePairing(const std::shared_ptr<WavePairing>& wave, SecureSessionOptions& options,
                          std::function<bool()> additionStillAllowed);
    void registerPairing(const std::shared_ptr<WavePairing>& wave, const std::string& alias,
                         const std::shared_ptr<SecureSession>& session);
    QCoro::Task<void> announce(SecureSession& session);
    // The request of the session ended: its scope retires and its channel
    // closes.
    void forgetSession(const SecureSession& session);

    std::shared_ptr<SociableRequestScope> scopeOf(const SecureSession& session) const;
    std::shared_ptr<WavePhotoChannel> channelOf(const SecureSession& session) const;

    // Shutdown: the endpoint retires, outgoing waves retire and go, every
    // sociable session's wave retires and the endpoint detaches; later the
    // tracked closings are awaited and the tables cleared.
    QCoro::Task<void> closeEndpoint();
    QCoro::Task<void> settleWaves();

    // --- state
    std::shared_ptr<SociableEndpoint> sociableEndpoint;
    struct SessionScope {
        QPointer<SecureSession> session;
        std::shared_ptr<SociableRequestScope> scope;
        QMetaObject::Connection destroyed;
    };
    std::map<const SecureSession*, SessionScope> sociableScopes;
    // Entries live as long as their scope.
    std::vector<std::pair<std::weak_ptr<SociableRequestScope>, WaveTarget>> waveTargets;
    struct SessionChannel {
        QPointer<SecureSession> session;
        std::shared_ptr<WavePhotoChannel> channel;
        QMetaObject::Connection destroyed;
    };
    std::map<const SecureSession*, SessionChannel> wavePhotoChannels;
    std::map<std::uint64_t, SharedResult<void>> waveClosures;
    std::set<std::uint64_t> sociableSetups;

private:
    bool serviceClosed() const;
    std::string accountId() const;
    std::shared_ptr<const MeshIdentity> discoveryKey() const;
    std::size_t pendingPairingCount() const;
    std::optional<std::string> resolvedContact(const PeerProfile& profile) const;
    std::optional<WaveTarget> targetOf(const SociableRequestScope* scope);
    void setScope(SecureSession& session, std::shared_ptr<SociableRequestScope> scope);
    void setChannel(SecureSession& session, std::shared_ptr<WavePhotoChannel> channel);
    QCoro::Task<void> detach(std::shared_ptr<SociableEndpoint> endpoint);
    void bindHooks();

    Ports m_ports;
    std::uint64_t m_nextToken = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
