// SessionIdentityExchange: after mutual consent each side of a secure
// session shows its private profile and its current discovery identity, both
// signed over the handshake transcript. An in-person add then records the
// peer as a contact, confirmed by both users, before the session connects.
// It also answers what the peer's identity negotiated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class SecureSession;
struct SessionIdentity;

class SessionIdentityExchange {
public:
    explicit SessionIdentityExchange(SecureSession& session);

    QCoro::Task<void> sendIdentity();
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
    static QCoro::Task<void> confirmThrough(QPointer<SecureSession> session, std::shared_ptr<bool> used,
                                            std::function<bool()> gesture);
    QCoro::Task<void> confirmContactRecording(std::shared_ptr<bool> used, std::function<bool()> gesture);

    SecureSession& m_session;
    std::optional<PeerProfile> m_peerDiscoveryProfile;
    std::int64_t m_peerDiscoveryGeneration = 0;
    PeerCapabilities m_peer;
    SharedResult<bool> m_peerConfirmation;
    std::optional<SharedResult<void>> m_localRecording;
    Recording m_recording = Recording::none;
};

}  // namespace ulvox
