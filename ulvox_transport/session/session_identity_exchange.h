// SessionIdentityExchange: after mutual consent each side of a secure
// session shows its private profile and its current discovery identity, both
// signed over the handshake transcript. An in-person add then records the
// peer as a contact, confirmed by both users, before the session connects.
// It also answers what the peer's identity negotiated. What it needs of its
// session is its Host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class MeshIdentity;
class SecureSession;
class SessionConsentExchange;
class SessionRecordChannel;
class SessionWavePhotos;
class SessionWaves;
class TaskOwner;
enum class SealOutcome;
struct SecureSessionOptions;
struct SessionIdentity;

class SessionIdentityExchange {
public:
    // What the identity exchange asks of its session.
    class Host {
    public:
        virtual bool sessionClosed() const = 0;
        virtual bool sessionLive() const = 0;
        virtual SessionState sessionState() const = 0;
        virtual bool gatheringCurrent() const = 0;
        virtual std::string connectionId() const = 0;
        virtual void closeSession(std::string reason) = 0;
        // Connects the session once everything it waits for is done.
        virtual void markConnected() = 0;
        // The public session: the contact recorder is handed it, and the
        // confirmation's predicate asks it while it lives.
        virtual SecureSession& publicSession() = 0;
        // This side's private profile, the announced public identity and
        // profile, and the device identity that signs the private proof.
        virtual const PeerProfile& localProfile() const = 0;
        virtual const std::shared_ptr<const MeshIdentity>& publicIdentity() const = 0;
        virtual const PeerProfile& publicLocalProfile() const = 0;
        virtual const std::shared_ptr<const MeshIdentity>& deviceIdentity() const = 0;
        virtual const std::optional<PeerProfile>& peerHelloProfile() const = 0;
        // Replaces the peer's hello profile by its private one.
        virtual void acceptPeerProfile(PeerProfile profile) = 0;
        virtual SessionRecordChannel& channel() const = 0;
        virtual SessionConsentExchange& consentExchange() const = 0;
        virtual SessionWaves& waves() const = 0;
        virtual SessionWavePhotos& wavePhotos() const = 0;

    protected:
        ~Host() = default;
    };

    SessionIdentityExchange(Host& host, const SecureSessionOptions& options, TaskOwner& tasks);

    // A retired wave is the outcome, not a failure.
    QCoro::Task<SealOutcome> sendIdentity();
    QCoro::Task<void> receiveIdentity(SessionIdentity identity);

    const std::optional<PeerProfile>& peerDiscoveryProfile() const { return m_peerDiscoveryProfile; }
    std::int64_t peerDiscoveryGeneration() const { return m_peerDiscoveryGeneration; }

    bool deferredPrekeysNegotiated() const;
    bool privateInternetNegotiated() const;
    bool privateReactionsNegotiated() const;
    bool contactCardsNegotiated() const;
    bool bleTalkieLiveNegotiated() const;
    bool meshRelayReady() const;

    // --- contact recording
    bool offersContactRecording() const;
    bool supportsContactRecording() const;
    bool contactRecordingRequired() const;
    bool canRecordContact() const;
    bool waitingForLocalContactRecording() const;
    bool canActivateRecordedContact() const;
    bool recordedContactCodeApproved() const;
    bool contactRecorded() const { return m_recording == Recording::recorded; }
    void startLocalContactRecording();
    void receiveContactRecorded();
    // The peer's first data may wait for the local confirmation; the
    // recording's own failure has closed the session already.
    QCoro::Task<void> awaitLocalRecordingForData();
    // Closing waits for a recording under way, whatever it ends with.
    QCoro::Task<void> awaitLocalRecordingQuietly();
    void onClosed();

private:
    // What the peer's identity offered.
    struct PeerCapabilities {
        bool deferredPrekeys = false;
        bool privateInternet = false;
        bool privateReactions = false;
        bool contactCards = false;
        bool bleTalkieLive = false;
    };
    // The local side of a contact recording.
    enum class Recording { none, confirmed, recorded };

    QCoro::Task<void> runLocalContactRecording(SharedResult<void> done);
    static QCoro::Task<void> confirmThrough(QPointer<SecureSession> session, SessionIdentityExchange* exchange,
                                            std::shared_ptr<bool> used, std::function<bool()> gesture);
    QCoro::Task<void> confirmContactRecording(std::shared_ptr<bool> used, std::function<bool()> gesture);

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
    std::optional<PeerProfile> m_peerDiscoveryProfile;
    std::int64_t m_peerDiscoveryGeneration = 0;
    PeerCapabilities m_peer;
    SharedResult<bool> m_peerConfirmation;
    std::optional<SharedResult<void>> m_localRecording;
    Recording m_recording = Recording::none;
};

}  // namespace ulvox
